// The manual blocklist as both of its enforcers see it. nginx denies the
// entries itself while the list is small; from a threshold on, the
// firewall's kernel sets carry it and nginx leaves it out. Both sides take
// that decision from the one normalised list below, so a list is never
// dropped by one side while the other expects it to enforce.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"

namespace nv::nginxpolicy {

struct Policy;

// From this many normalised entries on, the blocklist lives in the kernel's
// sets and nginx writes no deny rule.
inline constexpr std::size_t kBlocklistSetThreshold = 1000;

struct NormalizedBlocklist {
  // Canonical addresses and prefixes ("192.0.2.0/24", "2001:db8::1"), no
  // repeats and none inside another entry, in ascending byte order.
  std::vector<std::string> entries;
  // Entries that are neither an address nor a prefix; they are left out.
  std::size_t invalid = 0;
  // The kernel's sets carry the list (and nginx omits its deny rules).
  bool InSets() const { return entries.size() >= kBlocklistSetThreshold; }
};

// Parses every entry (surrounding white space removed, blank ones skipped)
// with the one address parser (nv::ParsePrefix): an IPv4 or IPv6 address,
// optionally with a prefix length, written back in canonical form with the
// host bits cleared; an IPv4-mapped one as the IPv4 address it maps. Anything else is counted and
// dropped, so no entry can carry nft syntax or an ipset option. Entries
// inside another entry's prefix are dropped too: an interval set refuses
// overlapping elements, and they are blocked anyway.
NormalizedBlocklist NormalizeBlocklist(const std::vector<std::string>& entries);

// The canonical form of one address or prefix; nullopt when it is neither.
std::optional<std::string> CanonicalCIDR(std::string_view entry);

// Why nginx must not deny a prefix, empty when it may. The node never denies
// itself: whatever the host, nothing that holds a loopback address (so
// neither 0.0.0.0/0 nor ::/0: every site's clients would be refused); on a
// host that lists them, nothing that meets its own prefixes either (its
// addresses, its networks, the peers it is reached from), as the firewall's
// sets guard them.
std::string RefusesDeny(const IPPrefix& p, const std::vector<IPPrefix>& host_guarded);

// The blocklist items a policy enables: "cidr" of every enabled item,
// trimmed, blank ones left out, in item order with repeats kept; none when
// the blocklist is absent or switched off.
std::vector<std::string> EnabledBlocklistEntries(const Policy& policy);

}  // namespace nv::nginxpolicy
