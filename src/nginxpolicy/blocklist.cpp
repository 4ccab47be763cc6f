#include "nginxpolicy/blocklist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "nginxpolicy/policy.h"

namespace nv::nginxpolicy {
namespace {

struct Prefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // IPv4 in the first four bytes
  int bits = 0;
};

std::optional<Prefix> ParsePrefix(std::string_view text) {
  Prefix p;
  std::string_view host = text;
  int bits = -1;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    host = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
  }
  // inet_pton refuses zones, ports, brackets, leading zeros and blanks.
  const std::string h(host);
  p.v6 = h.find(':') != std::string::npos;
  if (inet_pton(p.v6 ? AF_INET6 : AF_INET, h.c_str(), p.addr.data()) != 1) return std::nullopt;
  const int max_bits = p.v6 ? 128 : 32;
  if (bits > max_bits) return std::nullopt;
  p.bits = bits < 0 ? max_bits : bits;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(p.bits - i * 8, 0, 8);
    p.addr[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return p;
}

std::string Format(const Prefix& p) {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(p.v6 ? AF_INET6 : AF_INET, p.addr.data(), buf, sizeof buf);
  std::string out(buf);
  if (p.bits != (p.v6 ? 128 : 32)) out += "/" + std::to_string(p.bits);
  return out;
}

// True when outer's prefix holds inner (same family, outer.bits <= inner.bits).
bool Contains(const Prefix& outer, const Prefix& inner) {
  if (outer.v6 != inner.v6 || outer.bits > inner.bits) return false;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(outer.bits - i * 8, 0, 8);
    const auto mask = static_cast<std::uint8_t>(0xff00 >> keep);
    if ((inner.addr[i] & mask) != outer.addr[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> CanonicalCIDR(std::string_view entry) {
  auto p = ParsePrefix(TrimSpace(entry));
  if (!p) return std::nullopt;
  return Format(*p);
}

NormalizedBlocklist NormalizeBlocklist(const std::vector<std::string>& entries) {
  NormalizedBlocklist out;
  std::vector<Prefix> prefixes;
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
  // In address order a prefix comes right before everything it holds.
  std::sort(prefixes.begin(), prefixes.end(), [](const Prefix& a, const Prefix& b) {
    if (a.v6 != b.v6) return !a.v6;
    if (a.addr != b.addr) return a.addr < b.addr;
    return a.bits < b.bits;
  });
  const Prefix* cover = nullptr;
  for (const Prefix& p : prefixes) {
    if (cover != nullptr && Contains(*cover, p)) continue;
    cover = &p;
    out.entries.push_back(Format(p));
  }
  std::sort(out.entries.begin(), out.entries.end());
  return out;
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
