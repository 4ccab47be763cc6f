#include "dnscheck/dnscheck.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <thread>

#include "base/netaddr.h"
#include "base/text.h"
#include "base/time.h"

namespace nv::dnscheck {
namespace {

// Expects a context whose lookup has not started; nullopt while it is live.
std::optional<Error> EndedBeforeLookup(const Context& ctx, const std::string& name) {
  if (auto err = ctx.Err()) return Wrap(*err, "lookup {}", name);
  return std::nullopt;
}

std::vector<std::string> Sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

template <typename Json>
void PutList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

std::string_view PublicationStateText(PublicationState s) {
  switch (s) {
    case PublicationState::kPublished:
      return "published";
    case PublicationState::kPartial:
      return "partial";
    case PublicationState::kUnexpected:
      return "unexpected";
    case PublicationState::kNotPublished:
      return "not_published";
  }
  return "not_published";
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  j = nlohmann::ordered_json::object();
  j["name"] = r.name;
  j["ok"] = r.ok;
  // No addresses is written as null, as the control plane has always seen it.
  j["addrs"] = r.addrs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.addrs);
  if (!r.error.empty()) j["error"] = r.error;
}

void to_json(nlohmann::ordered_json& j, const PublicationResult& r) {
  j = nlohmann::ordered_json::object();
  j["hostname"] = r.hostname;
  PutList(j, "addrs", r.addrs);
  j["state"] = std::string(PublicationStateText(r.state));
  PutList(j, "missing_ips", r.missing_ips);
  PutList(j, "unexpected_ips", r.unexpected_ips);
  if (!r.error.empty()) j["error"] = r.error;
}

Error LookupBudgetSpent(const std::string& name, std::chrono::milliseconds budget) {
  return Errorf(ErrorCode::kTimeout, "lookup {}: no answer within the {} all lookups share", name,
                FormatDuration(budget));
}

std::string PrepareName(std::string_view name) {
  std::string out = LowerASCII(TrimSpace(name));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string NormalizeIP(std::string_view addr) {
  std::string_view s = TrimSpace(addr);
  auto ip = ParseIP(s);
  if (!ip) return std::string(s);
  return FormatIP(*ip);
}

std::vector<nv::Result<std::vector<std::string>>> LookupAll(const Context& ctx,
                                                            const std::vector<std::string>& hosts,
                                                            const ResolveAddrs& resolve,
                                                            const LookupLimits& limits) {
  std::vector<nv::Result<std::vector<std::string>>> out(hosts.size(), std::vector<std::string>{});
  if (hosts.empty()) return out;
  if (!resolve) return ResolveTogether(ctx, hosts, "", AF_UNSPEC, kLookupTimeout, limits.budget);
  const Context budget = ctx.WithTimeout(limits.budget);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < hosts.size(); i = next++) {
      const std::string& host = hosts[i];
      if (auto err = EndedBeforeLookup(ctx, host)) {
        out[i] = Fail(*err);
        continue;
      }
      if (budget.Done()) {
        out[i] = Fail(LookupBudgetSpent(host, limits.budget));
        continue;
      }
      Context one = budget.WithTimeout(kLookupTimeout);
      out[i] = resolve(one, host);
      one.Cancel();
      // The budget, not the caller, cut it short: say so rather than pass on
      // a deadline the caller never set.
      if (!out[i] && budget.Done() && !ctx.Done())
        out[i] = Fail(LookupBudgetSpent(host, limits.budget));
    }
  };
  {
    const std::size_t n = std::min(std::max<std::size_t>(limits.parallel, 1), hosts.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
    work();
  }
  budget.Cancel();
  return out;
}

std::vector<Result> CheckARecords(const Context& ctx, const std::vector<std::string>& names,
                                  const ResolveAddrs& resolver) {
  std::vector<std::string> prepared;
  for (const auto& raw : names) {
    std::string name = PrepareName(raw);
    if (!name.empty()) prepared.push_back(std::move(name));
  }
  auto answers = resolver ? LookupAll(ctx, prepared, resolver)
                          : ResolveTogether(ctx, prepared, std::string(kDefaultDNSServer), AF_INET,
                                            kLookupTimeout, kLookupBudget);
  std::vector<Result> out;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    Result r;
    r.name = prepared[i];
    auto& addrs = answers[i];
    if (!addrs) {
      r.error = addrs.error().message();
      out.push_back(std::move(r));
      continue;
    }
    std::set<std::string> seen;
    for (const auto& a : *addrs) {
      std::string t(TrimSpace(a));
      if (!t.empty() && seen.insert(t).second) r.addrs.push_back(std::move(t));
    }
    r.ok = !r.addrs.empty();
    if (!r.ok) r.error = "no A records";
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> ResolvedNames(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (r.ok) out.push_back(r.name);
  }
  return out;
}

std::vector<std::string> ExcludedNames(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (!r.ok) out.push_back(r.name);
  }
  return out;
}

std::vector<PublicationResult> CheckAgainstIPs(const Context& ctx,
                                               const std::vector<std::string>& names,
                                               const std::vector<std::string>& expected,
                                               const ResolveAddrs& resolver) {
  std::set<std::string> want;
  for (const auto& e : expected) {
    if (!TrimSpace(e).empty()) want.insert(NormalizeIP(e));
  }
  std::vector<std::string> prepared;
  for (const auto& raw : names) {
    std::string name = PrepareName(raw);
    if (!name.empty()) prepared.push_back(std::move(name));
  }
  auto answers = LookupAll(ctx, prepared, resolver);
  std::vector<PublicationResult> out;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    PublicationResult r;
    r.hostname = prepared[i];
    auto& addrs = answers[i];
    std::set<std::string> got;
    if (addrs) {
      for (const auto& a : *addrs) {
        if (!TrimSpace(a).empty()) got.insert(NormalizeIP(a));
      }
    }
    if (!addrs || got.empty()) {
      r.state = PublicationState::kNotPublished;
      r.error = addrs ? "no addresses" : addrs.error().message();
      r.missing_ips = Sorted(want);
      out.push_back(std::move(r));
      continue;
    }
    r.addrs = Sorted(got);
    if (want.empty()) {
      r.state = PublicationState::kPublished;
      out.push_back(std::move(r));
      continue;
    }
    for (const auto& w : want) {
      if (!got.count(w)) r.missing_ips.push_back(w);
    }
    for (const auto& g : got) {
      if (!want.count(g)) r.unexpected_ips.push_back(g);
    }
    if (r.missing_ips.empty()) {
      r.state = PublicationState::kPublished;
    } else if (r.missing_ips.size() < want.size()) {
      r.state = PublicationState::kPartial;
    } else {
      r.state = PublicationState::kUnexpected;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace nv::dnscheck
