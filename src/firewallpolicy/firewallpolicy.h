// The node's host firewall as the bundle describes it under "firewall": the
// decoded object, its validated form with every default filled in, and the
// SSH lock-out test that both the policy check and the safe apply rely on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv::firewallpolicy {

struct Zone {
  std::vector<std::string> Interfaces;
};

struct Rule {
  std::string Name;
  std::string SourceZone;
  std::string Destination;
  std::string Protocol;
  std::vector<std::int64_t> Ports;
  std::string Action;
};

struct Meter {
  std::string Name;
  std::optional<bool> Enabled;
  std::string Kind;
  std::string Protocol;
  std::vector<std::int64_t> Ports;
  double Rate = 0;
  std::string RateUnit;
  std::string ByteUnit;
  bool MatchNewOnly = false;
  std::string Key;
  std::string OnExceed;
  std::string Comment;
};

struct Firewall {
  std::string Profile;
  std::string DefaultInputPolicy;
  std::string DefaultForwardPolicy;
  std::optional<bool> AllowEstablished;
  std::optional<bool> AllowLoopback;
  std::optional<bool> AllowICMP;
  // Shared, not copied, between a policy and its normalized form.
  std::shared_ptr<const std::map<std::string, Zone>> Zones;
  std::vector<Rule> Rules;
  std::vector<Meter> Meters;
  bool AcknowledgeNoSSHPath = false;

  // The zone of that exact name, or nullptr.
  const Zone* FindZone(std::string_view name) const;

  // A new policy with defaults filled in and every value checked; the first
  // violation is an error beginning "firewallpolicy: ". The input is left
  // as it is.
  Result<Firewall> Normalized() const;
};

// Decodes the "firewall" member of a bundle document (names matched exactly,
// then without regard to ASCII case). Empty input, an absent member or null
// give no policy. No defaults, no validation.
Result<std::optional<Firewall>> Parse(std::string_view document);

// Normalized of a policy that may be absent: absent stays absent.
Result<std::optional<Firewall>> Normalized(const std::optional<Firewall>& policy);

// True when some rule accepts new TCP connections to port 22 in the input
// chain: destination local (empty counts), action accept (empty counts),
// protocol tcp or any (empty counts as tcp), and no ports or port 22 among
// them. Works on raw and normalized rules alike.
bool HasInputSSHPath(const std::vector<Rule>& rules);

// Surrounding white space removed, the text is an IPv4 or IPv6 address,
// optionally with a prefix length.
bool LooksLikeIPOrCIDR(std::string_view text);

}  // namespace nv::firewallpolicy
