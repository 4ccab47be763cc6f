#include "firewallpolicy/lines.h"

#include <fmt/format.h>

#include <algorithm>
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

// Tokens of a rendered line: words, quoted strings (kept with their quotes)
// and the punctuation "{", "}" and "," on their own.
std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '{' || c == '}' || c == ',') {
      out.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      const std::size_t end = line.find('"', i + 1);
      const std::size_t stop = end == std::string_view::npos ? line.size() : end + 1;
      out.emplace_back(line.substr(i, stop - i));
      i = stop;
    } else {
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '{' &&
             line[j] != '}' && line[j] != ',' && line[j] != '"') {
        ++j;
      }
      out.emplace_back(line.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// One value at tokens[*i]: a single token, or a braced list of tokens
// separated by commas. nullopt when the tokens end first.
std::optional<std::vector<std::string>> Value(const std::vector<std::string>& tokens,
                                              std::size_t* i) {
  if (*i >= tokens.size()) return std::nullopt;
  if (tokens[*i] != "{") return std::vector<std::string>{tokens[(*i)++]};
  std::vector<std::string> items;
  for (++*i; *i < tokens.size(); ++*i) {
    if (tokens[*i] == "}") {
      ++*i;
      return items;
    }
    if (tokens[*i] != ",") items.push_back(tokens[*i]);
  }
  return std::nullopt;
}

// Whether a port list holds 22; a value that is not a plain port (a range,
// a set reference) may hold it.
bool MayHold22(const std::vector<std::string>& ports) {
  for (const std::string& p : ports) {
    if (p == "22") return true;
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return true;
  }
  return false;
}

bool IsVerdict(std::string_view t) { return t == "accept" || t == "drop" || t == "reject"; }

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

// Each meter keys on the IPv4 source and, under the same name plus ".v6"
// (a name no policy meter can take), on the IPv6 source: the line after
// them drops what the match selects, so a family without its own meter
// would lose all of its traffic there.
std::vector<std::string> MeterLines(const Meter& m) {
  std::vector<std::string> match_parts;
  if (std::string p = ProtocolMatch(m.Protocol, m.Ports); !p.empty()) match_parts.push_back(p);
  if (m.MatchNewOnly) match_parts.push_back("ct state new");
  std::string match = fmt::format("{}", fmt::join(match_parts, " "));
  if (!match.empty()) match += " ";

  std::string limit;
  if (m.Kind == "bandwidth") {
    limit = fmt::format("limit rate {} {}/second", FormatRate(m.Rate),
                        m.ByteUnit.empty() ? "mbytes" : m.ByteUnit);
  } else {
    limit = fmt::format("limit rate {}/{}", FormatRate(m.Rate),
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

  std::vector<std::string> out;
  out.push_back(fmt::format("{}meter {} {{ ip saddr {} }} accept{}", match, name, limit, tail));
  out.push_back(fmt::format("{}meter {}.v6 {{ ip6 saddr {} }} accept{}", match, name, limit, tail));
  if (m.OnExceed == "drop" || m.OnExceed == "reject") out.push_back(match + m.OnExceed);
  return out;
}

LineJudgement JudgeSSHLine(std::string_view line) {
  const std::vector<std::string> t = Tokens(line);
  bool tcp = true;            // the line may select TCP
  bool port22 = true;         // ... to port 22
  bool new_conns = true;      // ... in a new connection
  bool any_source = true;     // ... from any address
  bool iface_limit = false;   // ... only on some interfaces
  bool any_iface = true;      // ... on any interface (a pattern may match any)
  bool rate_limited = false;
  bool unknown = false;
  std::string verdict;
  std::size_t i = 0;
  auto word = [&](std::string_view w) {
    if (i < t.size() && t[i] == w) {
      ++i;
      return true;
    }
    return false;
  };
  while (i < t.size() && !unknown) {
    const std::string tok = t[i++];
    if (tok == "comment") break;
    if (IsVerdict(tok)) {
      verdict = tok;
    } else if (tok == "counter") {
    } else if (tok == "iifname") {
      auto names = Value(t, &i);
      if (!names) {
        unknown = true;
        break;
      }
      const bool pattern = std::any_of(names->begin(), names->end(), [](const std::string& n) {
        return n.find('*') != std::string::npos;
      });
      iface_limit = true;
      any_iface = any_iface && pattern;
    } else if ((tok == "tcp" || tok == "udp" || tok == "th") && word("dport")) {
      auto ports = Value(t, &i);
      if (!ports) {
        unknown = true;
        break;
      }
      if (tok == "udp") tcp = false;
      port22 = port22 && MayHold22(*ports);
    } else if (tok == "meta" && word("l4proto")) {
      auto protos = Value(t, &i);
      if (!protos) {
        unknown = true;
        break;
      }
      tcp = tcp && std::find(protos->begin(), protos->end(), "tcp") != protos->end();
    } else if (tok == "ct" && word("state")) {
      bool has_new = false;
      do {
        if (i >= t.size()) {
          unknown = true;
          break;
        }
        has_new = has_new || t[i] == "new";
        ++i;
      } while (word(","));
      new_conns = new_conns && has_new;
    } else if ((tok == "ip" || tok == "ip6") && word("saddr")) {
      if (!Value(t, &i)) unknown = true;
      any_source = false;
    } else if (tok == "meter") {
      // meter NAME { KEY limit rate ... }: accepts within a rate only.
      if (i < t.size()) ++i;
      int depth = 0;
      for (; i < t.size(); ++i) {
        if (t[i] == "{") ++depth;
        if (t[i] == "}" && --depth == 0) {
          ++i;
          break;
        }
      }
      rate_limited = true;
    } else {
      unknown = true;
    }
  }
  if (unknown) {
    // The verdict still ends the line; what the reader could not follow
    // counts against SSH.
    for (std::size_t k = t.size(); k-- > 0;) {
      if (t[k] == "comment") continue;
      if (IsVerdict(t[k])) {
        verdict = t[k];
        break;
      }
    }
  }
  LineJudgement j{SSHEffect::kNone, verdict};
  if (verdict.empty()) return j;
  const bool selects_ssh = tcp && port22 && new_conns;
  if (verdict == "accept") {
    if (!unknown && selects_ssh && any_source && !iface_limit && !rate_limited) {
      j.effect = SSHEffect::kAccepts;
    }
    return j;
  }
  if (unknown || (selects_ssh && any_source && any_iface)) j.effect = SSHEffect::kDrops;
  return j;
}

}  // namespace nv::firewallpolicy
