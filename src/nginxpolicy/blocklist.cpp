#include "nginxpolicy/blocklist.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/netaddr.h"
#include "base/text.h"
#include "nginxpolicy/policy.h"

namespace nv::nginxpolicy {

std::optional<std::string> CanonicalCIDR(std::string_view entry) {
  auto p = ParsePrefix(TrimSpace(entry));
  if (!p) return std::nullopt;
  return FormatPrefixShort(*p);
}

NormalizedBlocklist NormalizeBlocklist(const std::vector<std::string>& entries) {
  NormalizedBlocklist out;
  std::vector<IPPrefix> prefixes;
  prefixes.reserve(entries.size());
  for (const std::string& e : entries) {
    std::string_view t = TrimSpace(e);
    if (t.empty()) continue;
    if (auto p = ParsePrefix(t)) {
      prefixes.push_back(*p);
    } else {
      ++out.invalid;
    }
  }
  // In address order a prefix comes right before everything it holds; IPv4
  // (held IPv4-mapped) never holds IPv6 nor the reverse, so the families
  // are kept apart.
  std::sort(prefixes.begin(), prefixes.end(), [](const IPPrefix& a, const IPPrefix& b) {
    if (a.IsV4() != b.IsV4()) return a.IsV4();
    if (a.addr.bytes != b.addr.bytes) return a.addr.bytes < b.addr.bytes;
    return a.bits < b.bits;
  });
  const IPPrefix* cover = nullptr;
  for (const IPPrefix& p : prefixes) {
    if (cover != nullptr && cover->IsV4() == p.IsV4() && cover->Contains(p)) continue;
    cover = &p;
    out.entries.push_back(FormatPrefixShort(p));
  }
  std::sort(out.entries.begin(), out.entries.end());
  return out;
}

namespace {

bool Overlap(const IPPrefix& a, const IPPrefix& b) { return a.Contains(b) || b.Contains(a); }

}  // namespace

std::string RefusesDeny(const IPPrefix& p, const std::vector<IPPrefix>& host_guarded) {
  static const IPPrefix kLoopback4 = *ParsePrefix("127.0.0.0/8");
  static const IPPrefix kLoopback6 = *ParsePrefix("::1");
  if (Overlap(p, kLoopback4) || Overlap(p, kLoopback6)) return "loopback";
  for (const IPPrefix& g : host_guarded) {
    if (Overlap(p, g)) return fmt::format("the node's own {}", FormatPrefixShort(g));
  }
  return "";
}

std::vector<std::string> EnabledBlocklistEntries(const Policy& policy) {
  std::vector<std::string> out;
  if (!policy.blocklists || !policy.blocklists->enable) return out;
  for (const BlocklistItem& item : Items(policy.blocklists->items)) {
    if (!item.enable) continue;
    std::string_view cidr = TrimSpace(item.cidr);
    if (!cidr.empty()) out.emplace_back(cidr);
  }
  return out;
}

}  // namespace nv::nginxpolicy
