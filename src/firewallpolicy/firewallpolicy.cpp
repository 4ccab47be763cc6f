#include "firewallpolicy/firewallpolicy.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>

#include "base/json.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace nv::firewallpolicy {
namespace {

using json::Json;
using json::ObjectReader;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool IsVerdict(std::string_view v) { return OneOf(v, {"drop", "reject", "accept"}); }
bool IsProtocol(std::string_view v) { return OneOf(v, {"tcp", "udp", "icmp", "any"}); }

Status GetPorts(const ObjectReader& r, std::string_view name, std::vector<std::int64_t>* out) {
  return r.GetWith(name, [&](const Json& v, const std::string& path) -> Status {
    if (!v.is_array()) return Fail(json::UnmarshalTypeError(json::KindName(v), path, "[]int"));
    out->clear();
    for (const auto& e : v) {
      if (e.is_null()) {
        out->push_back(0);
      } else if (e.is_number_integer() && !e.is_number_unsigned()) {
        out->push_back(e.get<std::int64_t>());
      } else if (e.is_number_unsigned() &&
                 e.get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out->push_back(static_cast<std::int64_t>(e.get<std::uint64_t>()));
      } else {
        std::string what = e.is_number() ? "number " + e.dump() : json::KindName(e);
        return Fail(json::UnmarshalTypeError(what, path, "int"));
      }
    }
    return {};
  });
}

Status DecodeRule(const ObjectReader& r, Rule& x) {
  Status s = r.Get("name", &x.Name);
  if (s) s = r.Get("source_zone", &x.SourceZone);
  if (s) s = r.Get("destination", &x.Destination);
  if (s) s = r.Get("protocol", &x.Protocol);
  if (s) s = GetPorts(r, "ports", &x.Ports);
  if (s) s = r.Get("action", &x.Action);
  return s;
}

Status DecodeMeter(const ObjectReader& r, Meter& m) {
  Status s = r.Get("name", &m.Name);
  if (s) s = r.Get("enabled", &m.Enabled);
  if (s) s = r.Get("kind", &m.Kind);
  if (s) s = r.Get("protocol", &m.Protocol);
  if (s) s = GetPorts(r, "ports", &m.Ports);
  if (s) s = r.Get("rate", &m.Rate);
  if (s) s = r.Get("rate_unit", &m.RateUnit);
  if (s) s = r.Get("byte_unit", &m.ByteUnit);
  if (s) s = r.Get("match_new_only", &m.MatchNewOnly);
  if (s) s = r.Get("key", &m.Key);
  if (s) s = r.Get("on_exceed", &m.OnExceed);
  if (s) s = r.Get("comment", &m.Comment);
  return s;
}

Status DecodeFirewall(const ObjectReader& r, Firewall& f) {
  Status s = r.Get("profile", &f.Profile);
  if (s) s = r.Get("default_input_policy", &f.DefaultInputPolicy);
  if (s) s = r.Get("default_forward_policy", &f.DefaultForwardPolicy);
  if (s) s = r.Get("allow_established", &f.AllowEstablished);
  if (s) s = r.Get("allow_loopback", &f.AllowLoopback);
  if (s) s = r.Get("allow_icmp", &f.AllowICMP);
  if (s) {
    auto zones = std::make_shared<std::map<std::string, Zone>>();
    s = r.GetObjectMap("zones", "Zone", [&](const std::string& key, const ObjectReader& sub) {
      Zone z;
      Status zs = sub.Get("interfaces", &z.Interfaces);
      if (zs) (*zones)[key] = std::move(z);
      return zs;
    });
    if (s && r.Has("zones")) f.Zones = std::move(zones);
  }
  if (s) {
    s = r.GetObjects("rules", "Rule", [&](std::size_t, const ObjectReader& sub) {
      Rule x;
      Status rs = DecodeRule(sub, x);
      if (rs) f.Rules.push_back(std::move(x));
      return rs;
    });
  }
  if (s) {
    s = r.GetObjects("meters", "Meter", [&](std::size_t, const ObjectReader& sub) {
      Meter m;
      Status ms = DecodeMeter(sub, m);
      if (ms) f.Meters.push_back(std::move(m));
      return ms;
    });
  }
  if (s) s = r.Get("acknowledge_no_ssh_path", &f.AcknowledgeNoSSHPath);
  return s;
}

bool PortInRange(std::int64_t p) { return p >= 0 && p <= 65535; }

const RE2& MeterNamePattern() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

// The words nft 1.0.6 refuses where a set name is expected, each found by
// loading a meter of that name.
constexpr std::string_view kNftKeywords[] = {
    "accept",    "add",      "ah",       "all",      "and",      "arp",        "bridge",
    "cgroup",    "chain",    "comment",  "comp",     "constant", "continue",   "counter",
    "cpu",       "create",   "ct",       "day",      "dccp",     "define",     "delete",
    "describe",  "device",   "devices",  "dnat",     "drop",     "dst",        "dup",
    "dynamic",   "ecn",      "element",  "elements", "esp",      "ether",      "exists",
    "expires",   "exthdr",   "fib",      "flags",    "flow",     "flowtable",  "flush",
    "frag",      "fwd",      "get",      "goto",     "handle",   "hbh",        "hook",
    "hour",      "ibriport", "ibrname",  "icmp",     "icmpv6",   "igmp",       "iif",
    "iifgroup",  "iifname",  "iiftype",  "include",  "index",    "inet",       "insert",
    "interval",  "ip",       "ip6",      "ipsec",    "jhash",    "jump",       "limit",
    "list",      "log",      "lt",       "map",      "mark",     "masquerade", "meta",
    "meter",     "mh",       "missing",  "monitor",  "netdev",   "nftrace",    "not",
    "notrack",   "numgen",   "obriport", "obrname",  "offload",  "oif",        "oifgroup",
    "oifname",   "oiftype",  "or",       "osf",      "pkttype",  "policy",     "position",
    "priority",  "queue",    "quota",    "random",   "redefine", "redirect",   "reject",
    "rename",    "replace",  "reset",    "return",   "rt",       "rt0",        "rt2",
    "rtclassid", "rule",     "ruleset",  "sctp",     "secmark",  "set",        "size",
    "skgid",     "skuid",    "snat",     "socket",   "srh",      "symhash",    "synproxy",
    "table",     "tcp",      "th",       "time",     "timeout",  "tproxy",     "type",
    "typeof",    "udp",      "udplite",  "undefine", "update",   "vlan",       "vmap",
    "xt"};

// A set or chain name holds at most 255 bytes; the meter's chain adds
// "meter_" before it, its IPv6 twin ".v6" after.
constexpr std::size_t kMaxMeterName = 249;
// An interface name holds at most 15 bytes (IFNAMSIZ less its terminator).
constexpr std::size_t kMaxInterfaceName = 15;
// nft turns a byte rate into bytes per second and scales it by 10^9 within
// 64 bits; beyond this the kernel refuses the rule.
constexpr double kMaxBytesPerSecond = 18446744073.0;
// The largest whole packet rate the meters accept.
constexpr double kMaxPacketRate = 4294967295.0;

// Why nft would refuse the (cleaned) interface name; empty when it would not.
std::string InterfaceProblem(const std::string& clean) {
  if (clean.empty()) return "is empty once cleaned";
  if (clean.find_first_not_of('*') == std::string::npos) return "is only a wildcard";
  if (clean.size() > kMaxInterfaceName) {
    return fmt::format("is longer than {} characters", kMaxInterfaceName);
  }
  return "";
}

}  // namespace

const Zone* Firewall::FindZone(std::string_view name) const {
  if (!Zones) return nullptr;
  auto it = Zones->find(std::string(name));
  return it == Zones->end() ? nullptr : &it->second;
}

Result<std::optional<Firewall>> Parse(std::string_view document) {
  if (document.empty()) return std::optional<Firewall>{};
  auto doc = json::Parse(document);
  if (!doc) return Fail(Wrap(doc.error(), "firewallpolicy: parse bundle"));
  return ParseDocument(*doc);
}

Result<std::optional<Firewall>> ParseDocument(const json::Json& doc) {
  auto fail = [](const Error& e) { return Fail(Wrap(e, "firewallpolicy: parse bundle")); };
  ObjectReader top(doc, "bundleDoc");
  if (auto s = top.Check(); !s) return fail(s.error());
  std::optional<Firewall> out;
  Status s = top.GetObject("firewall", "Firewall", [&](const ObjectReader& r) {
    Firewall f;
    Status fs = DecodeFirewall(r, f);
    if (fs) out = std::move(f);
    return fs;
  });
  if (!s) return fail(s.error());
  return out;
}

Result<Firewall> Firewall::Normalized() const {
  Firewall n = *this;
  if (n.DefaultInputPolicy.empty()) n.DefaultInputPolicy = "drop";
  if (n.DefaultForwardPolicy.empty()) n.DefaultForwardPolicy = "drop";
  if (!IsVerdict(n.DefaultInputPolicy)) {
    return Fail(
        Errorf("firewallpolicy: invalid default_input_policy {}", Quote(n.DefaultInputPolicy)));
  }
  if (!IsVerdict(n.DefaultForwardPolicy)) {
    return Fail(
        Errorf("firewallpolicy: invalid default_forward_policy {}", Quote(n.DefaultForwardPolicy)));
  }
  n.AllowEstablished = AllowEstablished.value_or(true);
  n.AllowLoopback = AllowLoopback.value_or(true);
  n.AllowICMP = AllowICMP.value_or(true);

  n.Warnings.clear();
  // Zones keep only the interfaces nft can take; a zone that had some and
  // keeps none would match every interface, so its rules are left out.
  std::set<std::string> unusable_zones;
  if (Zones) {
    auto cleaned = std::make_shared<std::map<std::string, Zone>>();
    bool changed = false;
    for (const auto& [name, zone] : *Zones) {
      Zone z;
      for (const std::string& raw : zone.Interfaces) {
        const std::string clean = CleanInterfaceName(raw);
        if (std::string why = InterfaceProblem(clean); !why.empty()) {
          n.Warnings.push_back(fmt::format("firewallpolicy: zone {}: interface {} {}; left out",
                                           Quote(name), Quote(raw), why));
          changed = true;
          continue;
        }
        changed = changed || clean != raw;
        z.Interfaces.push_back(clean);
      }
      if (!zone.Interfaces.empty() && z.Interfaces.empty()) unusable_zones.insert(name);
      (*cleaned)[name] = std::move(z);
    }
    if (changed) n.Zones = std::move(cleaned);
  }

  n.Rules.clear();
  for (std::size_t i = 0; i < Rules.size(); ++i) {
    Rule x = Rules[i];
    auto fail = [&](std::string what) {
      return Fail(Errorf("firewallpolicy: rule {} ({}): {}", i, Quote(x.Name), what));
    };
    if (x.Protocol.empty()) x.Protocol = "tcp";
    if (x.Action.empty()) x.Action = "accept";
    if (x.Destination.empty()) x.Destination = "local";
    if (!IsProtocol(x.Protocol)) return fail("invalid protocol " + Quote(x.Protocol));
    if (!IsVerdict(x.Action)) return fail("invalid action " + Quote(x.Action));
    for (std::int64_t p : x.Ports) {
      if (!PortInRange(p)) return fail(fmt::format("port {} out of range", p));
    }
    if (!x.SourceZone.empty() && FindZone(x.SourceZone) == nullptr) {
      if (LooksLikeIPOrCIDR(x.SourceZone)) {
        return fail(
            fmt::format("source_zone {} looks like an IP/CIDR; use a named zone with "
                        "interfaces",
                        Quote(x.SourceZone)));
      }
      return fail("unknown source_zone " + Quote(x.SourceZone));
    }
    if (!EqualFoldASCII(x.Destination, "local") && FindZone(x.Destination) == nullptr) {
      if (LooksLikeIPOrCIDR(x.Destination)) {
        return fail(
            fmt::format("destination {} looks like an IP/CIDR; use \"local\" or a known "
                        "zone name (CIDR destinations are not forwarded)",
                        Quote(x.Destination)));
      }
      return fail(fmt::format("destination {} must be \"local\" or a known zone name",
                              Quote(x.Destination)));
    }
    const std::string* bad_zone = unusable_zones.contains(x.SourceZone)    ? &x.SourceZone
                                  : unusable_zones.contains(x.Destination) ? &x.Destination
                                                                           : nullptr;
    if (bad_zone != nullptr) {
      n.Warnings.push_back(fmt::format(
          "firewallpolicy: rule {} ({}): zone {} has no usable interface; rule left out", i,
          Quote(x.Name), Quote(*bad_zone)));
      continue;
    }
    n.Rules.push_back(std::move(x));
  }

  n.Meters.clear();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < Meters.size(); ++i) {
    Meter m = Meters[i];
    m.Name = std::string(TrimSpace(m.Name));
    if (m.Name.empty()) return Fail(Errorf("firewallpolicy: meter {}: name is required", i));
    auto fail = [&](std::string what) {
      return Fail(Errorf("firewallpolicy: meter {} ({}): {}", i, Quote(m.Name), what));
    };
    auto leave_out = [&](const std::string& why) {
      n.Warnings.push_back(
          fmt::format("firewallpolicy: meter {} ({}): {}; meter left out", i, Quote(m.Name), why));
    };
    if (!RE2::FullMatch(m.Name, MeterNamePattern())) return fail("name must be an nft identifier");
    if (IsNftKeyword(m.Name)) {
      leave_out("name is an nft keyword");
      continue;
    }
    if (NamesATableSet(m.Name)) {
      leave_out("name is taken by the table's own sets");
      continue;
    }
    if (m.Name.size() > kMaxMeterName) {
      leave_out(fmt::format("name is longer than {} characters", kMaxMeterName));
      continue;
    }
    if (!seen.insert(m.Name).second) return fail("duplicate meter name");
    if (!m.Enabled) m.Enabled = true;
    if (m.Kind.empty()) m.Kind = "connection";
    if (!OneOf(m.Kind, {"connection", "bandwidth"})) return fail("invalid kind " + Quote(m.Kind));
    if (m.Protocol.empty()) m.Protocol = "tcp";
    if (!IsProtocol(m.Protocol)) return fail("invalid protocol " + Quote(m.Protocol));
    if (!(m.Rate > 0)) return fail("rate must be positive");
    if (m.Kind == "connection") {
      if (m.RateUnit.empty()) m.RateUnit = "minute";
      if (!OneOf(m.RateUnit, {"second", "minute", "hour"})) {
        return fail("invalid rate_unit " + Quote(m.RateUnit));
      }
    } else {
      if (m.ByteUnit.empty()) m.ByteUnit = "mbytes";
      if (!OneOf(m.ByteUnit, {"kbytes", "mbytes"})) {
        return fail("invalid byte_unit " + Quote(m.ByteUnit));
      }
      if (m.RateUnit.empty()) m.RateUnit = "second";
    }
    if (m.Key.empty()) m.Key = "ip_saddr";
    if (m.Key != "ip_saddr")
      return fail(fmt::format("unsupported key {} (only ip_saddr)", Quote(m.Key)));
    if (m.OnExceed.empty()) m.OnExceed = "drop";
    if (!OneOf(m.OnExceed, {"drop", "reject", "none"})) {
      return fail("invalid on_exceed " + Quote(m.OnExceed));
    }
    for (std::int64_t p : m.Ports) {
      if (!PortInRange(p)) return fail(fmt::format("port {} out of range", p));
    }
    // nft takes whole rates only, within its range.
    if (m.Rate != std::floor(m.Rate)) {
      leave_out("rate must be a whole number");
      continue;
    }
    if (m.Kind == "bandwidth") {
      const double unit = m.ByteUnit == "kbytes" ? 1024.0 : 1048576.0;
      if (m.Rate * unit > kMaxBytesPerSecond) {
        leave_out(fmt::format("rate {} {}/second is beyond nft's range", m.Rate, m.ByteUnit));
        continue;
      }
    } else if (m.Rate > kMaxPacketRate) {
      leave_out(fmt::format("rate is beyond {}", kMaxPacketRate));
      continue;
    }
    n.Meters.push_back(std::move(m));
  }

  if (!n.AcknowledgeNoSSHPath && n.DefaultInputPolicy != "accept" &&
      !HasInputSSHPath(n.Rules, n.SSHPorts) && !HasSSHAdmittingMeter(n.Meters, n.SSHPorts)) {
    std::string ports;
    for (int p : n.SSHPorts) ports += fmt::format("{}TCP/{}", ports.empty() ? "" : " or ", p);
    return Fail(
        Errorf("firewallpolicy: default_input_policy {} requires an input-chain {} "
               "accept with destination \"local\" (set acknowledge_no_ssh_path to "
               "override)",
               Quote(n.DefaultInputPolicy), ports));
  }
  return n;
}

Result<std::optional<Firewall>> Normalized(const std::optional<Firewall>& policy) {
  if (!policy) return std::optional<Firewall>{};
  auto n = policy->Normalized();
  if (!n) return Fail(n.error());
  return std::optional<Firewall>(std::move(*n));
}

namespace {

bool AnySSHPort(const std::vector<std::int64_t>& ports, const std::vector<int>& ssh_ports) {
  return ports.empty() || std::any_of(ports.begin(), ports.end(), [&](std::int64_t p) {
           return std::find(ssh_ports.begin(), ssh_ports.end(), p) != ssh_ports.end();
         });
}

}  // namespace

bool HasInputSSHPath(const std::vector<Rule>& rules, const std::vector<int>& ssh_ports) {
  for (const Rule& r : rules) {
    std::string_view dest = TrimSpace(r.Destination);
    if (!dest.empty() && !EqualFoldASCII(dest, "local")) continue;
    if (!r.Action.empty() && r.Action != "accept") continue;
    if (!r.Protocol.empty() && r.Protocol != "tcp" && r.Protocol != "any") continue;
    if (AnySSHPort(r.Ports, ssh_ports)) return true;
  }
  return false;
}

bool HasSSHAdmittingMeter(const std::vector<Meter>& meters, const std::vector<int>& ssh_ports) {
  return std::any_of(meters.begin(), meters.end(), [&](const Meter& m) {
    const bool ssh_port = AnySSHPort(m.Ports, ssh_ports);
    const bool tcp = m.Protocol.empty() || m.Protocol == "tcp" || m.Protocol == "any";
    return m.Enabled.value_or(true) && tcp && ssh_port;
  });
}

bool NamesATableSet(std::string_view name) {
  // The blocklist and fail2ban mirror sets by name, the feed sets by their
  // prefixes (their names follow the bundle's feed ids).
  for (std::string_view taken : {"norvale_blocklist4", "norvale_blocklist6", "nv_fail2ban4",
                                 "nv_fail2ban6", "nv_never4", "nv_never6"}) {
    if (name == taken) return true;
  }
  return name.starts_with("nv_cti_") || name.starts_with("nv_bot_");
}

bool IsNftKeyword(std::string_view word) {
  return std::find(std::begin(kNftKeywords), std::end(kNftKeywords), word) !=
         std::end(kNftKeywords);
}

std::string CleanInterfaceName(std::string_view name) {
  std::string clean;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '*' || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
    if (ok) clean += c;
  }
  return clean;
}

bool LooksLikeIPOrCIDR(std::string_view text) { return ParsePrefix(TrimSpace(text)).has_value(); }

}  // namespace nv::firewallpolicy
