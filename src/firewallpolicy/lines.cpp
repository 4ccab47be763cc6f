#include "firewallpolicy/lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>

#include "base/text.h"

namespace nv::firewallpolicy {
namespace {

std::string Braced(const std::vector<std::string>& items) {
  if (items.size() == 1) return items.front();
  return "{ " + fmt::format("{}", fmt::join(items, ", ")) + " }";
}

std::string InterfaceList(const Zone& zone) {
  std::vector<std::string> names;
  for (const std::string& raw : zone.Interfaces) {
    names.push_back("\"" + CleanInterfaceName(raw) + "\"");
  }
  std::sort(names.begin(), names.end());
  return Braced(names);
}

std::string PortList(const std::vector<std::int64_t>& ports) {
  std::vector<std::string> items;
  for (std::int64_t p : ports) items.push_back(std::to_string(p));
  return Braced(items);
}

// The protocol part that rules and meters share; empty for "any" without
// ports, which matches every packet.
std::string ProtocolMatch(const std::string& protocol, const std::vector<std::int64_t>& ports) {
  if (protocol == "tcp" || protocol == "udp") {
    if (!ports.empty()) return fmt::format("{} dport {}", protocol, PortList(ports));
    return "meta l4proto " + protocol;
  }
  if (protocol == "icmp") return "meta l4proto { icmp, icmpv6 }";
  // Ports name transport ports: "any" with ports is both transport
  // protocols on those ports, never every packet.
  if (!ports.empty()) return "meta l4proto { tcp, udp } th dport " + PortList(ports);
  return "";
}

std::string FormatRate(double rate) {
  if (rate >= 0 && rate == static_cast<double>(static_cast<std::uint64_t>(rate))) {
    return std::to_string(static_cast<std::uint64_t>(rate));
  }
  return fmt::format("{}", rate);
}

}  // namespace

std::string SanitizeComment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '"' || c == '\\') continue;
    out += c;
  }
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string RuleLine(const Firewall& f, const Rule& r) {
  std::vector<std::string> parts;
  if (!r.SourceZone.empty()) {
    const Zone* z = f.FindZone(r.SourceZone);
    if (z != nullptr && !z->Interfaces.empty()) parts.push_back("iifname " + InterfaceList(*z));
  }
  const std::string_view dest = TrimSpace(r.Destination);
  if (!dest.empty() && !EqualFoldASCII(dest, "local")) {
    const Zone* z = f.FindZone(r.Destination);
    if (z != nullptr && !z->Interfaces.empty()) parts.push_back("oifname " + InterfaceList(*z));
  }
  if (std::string m = ProtocolMatch(r.Protocol, r.Ports); !m.empty()) parts.push_back(m);
  parts.push_back("counter");
  parts.push_back(r.Action);
  if (std::string c = SanitizeComment(r.Name); !c.empty()) {
    parts.push_back("comment \"" + c + "\"");
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

namespace {

// nft's burst of a packet limit left to its default: a source's bucket
// holds five packets.
constexpr double kPacketBurst = 5;

double PerSecond(const Meter& m) {
  if (m.RateUnit == "hour") return m.Rate / 3600;
  if (m.RateUnit == "minute" || m.RateUnit.empty()) return m.Rate / 60;
  return m.Rate;
}

std::string Duration(std::chrono::seconds d) {
  const auto s = d.count();
  if (s % 3600 == 0) return fmt::format("{}h", s / 3600);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

}  // namespace

std::chrono::seconds MeterTimeout(const Meter& m) {
  // A byte limit without a burst holds one second of its rate.
  if (m.Kind == "bandwidth") return std::chrono::seconds(1);
  const double refill = std::ceil(kPacketBurst / PerSecond(m));
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(refill, 1.0, 86400.0)));
}

std::size_t MeterSize(const Meter& m) {
  const auto t = static_cast<std::size_t>(MeterTimeout(m).count());
  return std::clamp(t * kMeterSourcesPerSecond, kMinMeterSize, kMaxMeterSize);
}

std::string MeterChainName(std::string_view meter_set_name) {
  return "meter_" + std::string(meter_set_name);
}

// Each meter keys on the IPv4 source and, under the same name plus ".v6"
// (a name no policy meter can take), on the IPv6 source's /64: a family
// without a meter of its own would have all of its traffic judged over the
// rate.
MeterForm MeterLines(const Meter& m) {
  std::vector<std::string> match_parts;
  if (std::string p = ProtocolMatch(m.Protocol, m.Ports); !p.empty()) match_parts.push_back(p);
  if (m.MatchNewOnly) match_parts.push_back("ct state new");
  std::string match = fmt::format("{}", fmt::join(match_parts, " "));
  if (!match.empty()) match += " ";

  std::string limit;
  if (m.Kind == "bandwidth") {
    limit = fmt::format("limit rate over {} {}/second", FormatRate(m.Rate),
                        m.ByteUnit.empty() ? "mbytes" : m.ByteUnit);
  } else {
    limit = fmt::format("limit rate over {}/{}", FormatRate(m.Rate),
                        m.RateUnit.empty() ? "minute" : m.RateUnit);
  }
  std::string name;
  for (char c : m.Name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      name += c;
    }
  }
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name = "meter";
  std::string comment = SanitizeComment(m.Comment);
  if (comment.empty()) comment = SanitizeComment(m.Name);
  const std::string tail = comment.empty() ? "" : " comment \"" + comment + "\"";

  MeterForm out;
  out.chain = MeterChainName(name);
  for (const auto& [set, key] :
       {std::pair{name, kMeterKeyV4}, std::pair{name + ".v6", kMeterKeyV6}}) {
    out.chain_lines.push_back(fmt::format("meter {} size {} {{ {} timeout {} {} }} return", set,
                                          MeterSize(m), key, Duration(MeterTimeout(m)), limit));
  }
  out.chain_lines.push_back("accept" + tail);
  out.input.push_back(fmt::format("{}jump {}{}", match, out.chain, tail));
  if (m.OnExceed == "drop" || m.OnExceed == "reject") out.input.push_back(match + m.OnExceed);
  return out;
}

}  // namespace nv::firewallpolicy
