#include "telemetry/upstream_health.h"
#include "telemetry/current_policy.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "apply/apply.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "dnscheck/dial.h"
#include "nginxrender/render.h"
#include "nginxtelemetry/nginxtelemetry.h"

namespace nv::telemetry {

std::string upstreamAddress(const nginxpolicy::ProxyNode& node) {
  if (node.host.empty()) return "";
  std::int64_t port = node.port ? *node.port : (node.scheme == "https" ? 443 : 80);
  if (node.host.find(':') != std::string::npos) {
    return "[" + node.host + "]:" + std::to_string(port);
  }
  return node.host + ":" + std::to_string(port);
}

UpstreamProbe probeSocket(const Context& ctx, const std::string& address,
                          std::chrono::milliseconds limit, const dnscheck::ResolveAddrs& resolve) {
  const auto start = std::chrono::steady_clock::now();
  Context pctx = ctx.WithTimeout(limit);
  std::string host, port_text;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find("]:");
    if (close == std::string::npos) return {};
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return {};
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  const auto port = ParseDigits<std::uint16_t>(port_text);
  if (!port) return {};
  // The probe reaches only what nginx may: a written address as the render
  // judges it, a name's answers as a name's (its lookup now, not the
  // render's, is what this connection follows), and nothing of a name with
  // any answer refused, which the render leaves out whole. Otherwise a
  // customer's node would map the node's inside and its metadata service.
  std::vector<std::string> targets;
  const auto never_local = [](const IPAddr&) -> Result<bool> { return false; };
  if (auto ip = ParseIP(host)) {
    auto why = nginxrender::UpstreamAddressProblem(*ip, *port, false, never_local);
    if (!why || !why->empty()) return {};
    targets.push_back(host);
  } else {
    auto addrs = resolve ? resolve(pctx, host) : dnscheck::DefaultResolveAddrs(pctx, host);
    if (!addrs) return {};
    for (const auto& text : *addrs) {
      std::string_view t = TrimSpace(text);
      if (t.empty()) continue;
      auto answered = ParseIP(t);
      if (!answered) return {};
      auto why =
          nginxrender::UpstreamAddressProblem(*answered, *port, true, dnscheck::IsLocalDestination);
      if (!why || !why->empty()) return {};
      targets.push_back(FormatIP(*answered));
    }
  }
  bool reached = false;
  for (const auto& t : targets) {
    if (dnscheck::DialTCP(pctx, t, port_text, resolve)) {
      reached = true;
      break;
    }
    if (pctx.Done()) break;
  }
  if (!reached) return {};
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return {true, static_cast<double>(ns / 1000) / 1000.0};
}

std::vector<endpoint::TelemetrySample> UpstreamHealthSamples(const Context& ctx,
                                                             const std::string& ts,
                                                             const std::string& bundle_path,
                                                             const UpstreamHealthOptions& opts) {
  const auto held = CurrentPolicy(bundle_path, opts.bundle.get());
  const Result<nginxpolicy::Policy>& policy = *held;
  if (!policy || !policy->proxy || !policy->proxy->upstreams) return {};
  struct Job {
    std::string address, upstream;
    UpstreamProbe result;
  };
  std::vector<Job> jobs;
  std::set<std::string> seen;
  for (const auto& [name, up] : *policy->proxy->upstreams) {
    for (const auto& node : nginxpolicy::Items(up.nodes)) {
      std::string addr = upstreamAddress(node);
      if (addr.empty() || !seen.insert(addr).second) continue;
      jobs.push_back({addr, name, {}});
    }
  }
  if (jobs.empty()) return {};

  Context budget = ctx.WithTimeout(opts.budget);
  UpstreamProber probe = opts.probe ? opts.probe : [](const Context& c, const std::string& a) {
    return probeSocket(c, a);
  };
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      // A probe that the budget leaves no time for counts as down.
      if (!budget.Done()) jobs[i].result = probe(budget, jobs[i].address);
    }
  };
  {
    std::size_t n = std::min(std::max<std::size_t>(opts.parallel, 1), jobs.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
    work();
  }
  std::vector<endpoint::TelemetrySample> out;
  for (const Job& j : jobs) {
    endpoint::AnyMap labels{{"socket", j.address}, {"upstream", j.upstream}};
    out.push_back(nginxtelemetry::Sample("norvale_upstream_up", j.result.up ? 1 : 0, ts, labels));
    if (j.result.up) {
      out.push_back(
          nginxtelemetry::Sample("norvale_upstream_latency_ms", j.result.latency_ms, ts, labels));
    }
  }
  return out;
}

}  // namespace nv::telemetry
