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
#include "base/json.h"

namespace nv::firewallpolicy {

struct Zone {
  std::vector<std::string> Interfaces;
};

struct Rule {
  std::string Name{};
  std::string SourceZone{};
  std::string Destination{};
  std::string Protocol{};
  std::vector<std::int64_t> Ports{};
  std::string Action{};
};

struct Meter {
  std::string Name{};
  std::optional<bool> Enabled{};
  std::string Kind{};
  std::string Protocol{};
  std::vector<std::int64_t> Ports{};
  double Rate = 0;
  std::string RateUnit{};
  std::string ByteUnit{};
  bool MatchNewOnly = false;
  std::string Key{};
  std::string OnExceed{};
  std::string Comment{};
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
  // The ports SSH is served on, as the host says (nodeself::HostView); not
  // part of the bundle. Set by whoever read the host.
  std::vector<int> SSHPorts{22};
  // Filled by Normalized: one line for each item it left out (an interface,
  // a meter, a rule) because nft would refuse it, so that one bad item does
  // not cost the whole policy.
  std::vector<std::string> Warnings;

  // The zone of that exact name, or nullptr.
  const Zone* FindZone(std::string_view name) const;

  // A new policy with defaults filled in and every value checked; the first
  // violation is an error beginning "firewallpolicy: ". Items nft cannot
  // take (a meter named like an nft keyword or too long for a set name, a
  // rate beyond nft's range, an interface name nft refuses) are left out
  // with a line in Warnings; a rule whose zone loses every interface goes
  // too, as it would otherwise match every interface. Unless the policy
  // acknowledges having no SSH path, an input policy of drop or reject needs
  // some accept of TCP to one of SSHPorts (HasInputSSHPath or
  // HasSSHAdmittingMeter); whether
  // that accept really lets SSH in on this host is judged on the rendered
  // ruleset (judge.h). The input is left as it is.
  Result<Firewall> Normalized() const;
};

// Decodes the "firewall" member of a bundle document (names matched exactly,
// then without regard to ASCII case). Empty input, an absent member or null
// give no policy. No defaults, no validation.
Result<std::optional<Firewall>> Parse(std::string_view document);
// The same for a document already decoded.
Result<std::optional<Firewall>> ParseDocument(const json::Json& doc);

// Normalized of a policy that may be absent: absent stays absent.
Result<std::optional<Firewall>> Normalized(const std::optional<Firewall>& policy);

// True when some rule accepts new TCP connections to one of ssh_ports in
// the input chain: destination local (empty counts), action accept (empty
// counts), protocol tcp or any (empty counts as tcp), and no ports or one of
// ssh_ports among them. Works on raw and normalized rules alike.
bool HasInputSSHPath(const std::vector<Rule>& rules, const std::vector<int>& ssh_ports = {22});

// True when some meter would accept TCP to one of ssh_ports within its
// rate: enabled, protocol tcp or any, and no ports or one of ssh_ports
// among them.
bool HasSSHAdmittingMeter(const std::vector<Meter>& meters,
                          const std::vector<int>& ssh_ports = {22});

// Whether nft reads the word as one of its keywords where a set or meter
// name is expected (such a name is a syntax error there).
bool IsNftKeyword(std::string_view word);
// Whether a meter of that name would collide with a set the managed table
// holds itself (blocklist, fail2ban mirror, feed sets): nft refuses the whole
// script then.
bool NamesATableSet(std::string_view name);

// An interface name as the renderer writes it: only letters, digits and
// "*-.:@_" kept.
std::string CleanInterfaceName(std::string_view name);

// Surrounding white space removed, the text is an IPv4 or IPv6 address,
// optionally with a prefix length.
bool LooksLikeIPOrCIDR(std::string_view text);

}  // namespace nv::firewallpolicy
