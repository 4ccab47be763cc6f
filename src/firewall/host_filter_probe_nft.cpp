// nft's terse listing read into the probe's tables. Each match the probe
// understands is a row of kMatches (the expression, the family whose header
// it reads, the property of the packets it compares); the statements it
// reads past (counters, logs, limits, meters, verdicts) are in Statement.
// A rule holding anything else decides nothing.
#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "firewall/host_filter_probe_read.h"

namespace nv::firewall::hostprobe {
namespace {

// ---- words ----

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "8191", "0x1fff".
std::optional<unsigned> ParseNumber(std::string_view s) {
  if (s.starts_with("0x")) return ParseInt<unsigned>(s.substr(2), 16);
  return ParseDigits<unsigned>(s);
}

// The words of one rule, a comma after a word split off.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  for (std::string& w : QuotedWords(line)) {
    if (w.size() > 1 && w.back() == ',') {
      w.pop_back();
      out.push_back(std::move(w));
      out.emplace_back(",");
    } else {
      out.push_back(std::move(w));
    }
  }
  return out;
}

std::string CompactSpace(std::string_view s) {
  std::string out;
  for (std::string_view f : Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// ---- the properties of the packets a match compares ----

// What a match compares, and its value for the packets of a connection to
// SSH's port (see Packet): the first packet (SYN) / the later ones (ACK, data).
// Neighbour discovery's values follow the slash where they differ.
enum class Prop {
  kL4Proto,      // tcp / ipv6-icmp
  kNfProto,      // ipv4 or ipv6, the flow's family
  kEtherType,    // ip or ip6
  kIface,        // the host's interface the flow arrives on
  kSaddr,        // the sources: what the walk follows as a set
  kDaddr,        // the host's address on that interface / its solicited-node group
  kDport,        // SSH's port / no TCP header: never
  kSport,        // any of the client's ephemeral ports / never
  kThDport,      // SSH's port / not known (the ICMPv6 checksum)
  kThSport,      // any of the client's ephemeral ports / not known
  kTcpFlags,     // SYN / ACK, PSH|ACK / never
  kCtState,      // new / established / untracked
  kCtDirection,  // original / none: never
  kPktType,      // host / multicast for a solicitation, host for an advertisement
  kFragOff,      // 0 (no fragment; don't-fragment set)
  kHopLimit,     // not known / 255
  kIcmpv6Type,   // never / nd-neighbor-solicit, nd-neighbor-advert
  kIcmpv6Other,  // never / not known
  kOtherHeader,  // another protocol's header: never these packets
};

struct MatchRow {
  std::array<std::string_view, 2> head;  // one or two words
  int family;                            // whose header it reads; 0 for both
  Prop prop;
};

// The matches the probe reads. Any other match leaves its rule unread.
// clang-format off
constexpr MatchRow kMatches[] = {
    // match                  family  compares
    {{"meta", "l4proto"},     0,      Prop::kL4Proto},
    {{"ip", "protocol"},      4,      Prop::kL4Proto},
    {{"ip6", "nexthdr"},      6,      Prop::kL4Proto},
    {{"meta", "nfproto"},     0,      Prop::kNfProto},
    {{"meta", "protocol"},    0,      Prop::kEtherType},
    {{"iifname", ""},         0,      Prop::kIface},
    {{"meta", "iifname"},     0,      Prop::kIface},
    {{"iif", ""},             0,      Prop::kIface},
    {{"meta", "iif"},         0,      Prop::kIface},
    {{"ip", "saddr"},         4,      Prop::kSaddr},
    {{"ip6", "saddr"},        6,      Prop::kSaddr},
    {{"ip", "daddr"},         4,      Prop::kDaddr},
    {{"ip6", "daddr"},        6,      Prop::kDaddr},
    {{"tcp", "dport"},        0,      Prop::kDport},
    {{"th", "dport"},         0,      Prop::kThDport},
    {{"tcp", "sport"},        0,      Prop::kSport},
    {{"th", "sport"},         0,      Prop::kThSport},
    {{"tcp", "flags"},        0,      Prop::kTcpFlags},
    {{"ct", "state"},         0,      Prop::kCtState},
    {{"ct", "direction"},     0,      Prop::kCtDirection},
    {{"meta", "pkttype"},     0,      Prop::kPktType},
    {{"pkttype", ""},         0,      Prop::kPktType},
    {{"ip", "frag-off"},      4,      Prop::kFragOff},
    {{"ip6", "hoplimit"},     6,      Prop::kHopLimit},
    {{"icmpv6", "type"},      6,      Prop::kIcmpv6Type},
    {{"icmpv6", ""},          6,      Prop::kIcmpv6Other},
    {{"udp", ""},             0,      Prop::kOtherHeader},
    {{"udplite", ""},         0,      Prop::kOtherHeader},
    {{"sctp", ""},            0,      Prop::kOtherHeader},
    {{"dccp", ""},            0,      Prop::kOtherHeader},
    {{"icmp", ""},            0,      Prop::kOtherHeader},
    {{"igmp", ""},            0,      Prop::kOtherHeader},
    {{"esp", ""},             0,      Prop::kOtherHeader},
    {{"ah", ""},              0,      Prop::kOtherHeader},
    {{"comp", ""},            0,      Prop::kOtherHeader},
};
// clang-format on

bool IsBits(Prop p) { return p == Prop::kTcpFlags || p == Prop::kCtState; }
bool IsTransportHeader(Prop p) { return p == Prop::kThDport || p == Prop::kThSport; }
bool IsPort(Prop p) {
  return p == Prop::kDport || p == Prop::kSport || p == Prop::kThDport || p == Prop::kThSport;
}

unsigned PacketBits(Prop p, const Packet& pk) {
  return p == Prop::kTcpFlags ? TcpFlagBits(pk.kind) : CtStateBits(pk.kind);
}

std::optional<unsigned> ParseBitsOf(Prop p, std::string_view text) {
  return p == Prop::kTcpFlags ? ParseTcpFlags(text) : ParseCtStates(text);
}

// One value of a match (a set's element, or the value after an operator)
// against the packet: equal to it, or holding it for ranges, prefixes and
// interface patterns.
Hit ElementHit(Prop prop, std::string_view e, const Packet& p) {
  const bool tcp = IsTcp(p.kind);
  switch (prop) {
    case Prop::kL4Proto:
      if (tcp) return Hit::If(e == "tcp" || e == "6");
      return Hit::If(e == "ipv6-icmp" || e == "icmpv6" || e == "58");
    case Prop::kNfProto:
      return Hit::If(e == (p.family == 4 ? "ipv4" : "ipv6"));
    case Prop::kEtherType:
      return Hit::If(e == (p.family == 4 ? "ip" : "ip6"));
    case Prop::kIface:
      return IfaceHit(e, '*', p);
    case Prop::kSaddr: {
      auto r = ParseAddrRange(e, p.family);
      if (!r) return Hit::Unknown();
      return Hit::Sources(AddrSet::Of(r->lo, r->hi), p.family);
    }
    case Prop::kDaddr: {
      auto r = ParseAddrRange(e, p.family);
      if (!r) return Hit::Unknown();
      if (p.dest) return Hit::If(r->lo <= *p.dest && *p.dest <= r->hi);
      return r->lo == 0 && r->hi == FamilyMax(p.family) ? Hit::All() : Hit::Unknown();
    }
    case Prop::kDport:
    case Prop::kSport:
    case Prop::kThDport:
    case Prop::kThSport: {
      if (!tcp) return IsTransportHeader(prop) ? Hit::Unknown() : Hit::None();
      auto r = ParsePortRange(e);
      if (!r) return Hit::Unknown();
      return PortHit(r->first, r->second, prop == Prop::kSport || prop == Prop::kThSport, p);
    }
    case Prop::kTcpFlags:
    case Prop::kCtState: {
      if (prop == Prop::kTcpFlags && !tcp) return Hit::None();
      auto v = ParseBitsOf(prop, e);
      if (!v) return Hit::Unknown();
      return Hit::If(*v == PacketBits(prop, p));
    }
    case Prop::kCtDirection:
      return Hit::If(tcp && e == "original");
    case Prop::kPktType:
      if (p.kind == PacketKind::kNeighborSolicit) return Hit::If(e == "multicast");
      return Hit::If(e == "host" || e == "unicast");
    case Prop::kHopLimit: {
      auto n = ParseDigits<int>(e);
      if (tcp || !n) return Hit::Unknown();
      return Hit::If(*n == 255);
    }
    case Prop::kIcmpv6Type: {
      if (tcp) return Hit::None();
      auto t = ParseIcmpv6Type(e);
      return t ? Hit::If(*t == Icmpv6Type(p.kind)) : Hit::Unknown();
    }
    case Prop::kIcmpv6Other:
      return tcp ? Hit::None() : Hit::Unknown();
    case Prop::kFragOff:
    case Prop::kOtherHeader:
      return Hit::Unknown();
  }
  return Hit::Unknown();
}

// A named set against the packet: its numeric keys (addresses, ports,
// protocols) as ranges, its names.
Hit SetHit(Prop prop, const SetContents& s, const std::shared_ptr<const AddrSet>& addrs,
           const Packet& p) {
  switch (prop) {
    case Prop::kSaddr:
      return Hit::Sources(addrs, p.family);
    case Prop::kDaddr:
      return p.dest ? Hit::If(addrs->Contains(*p.dest))
                    : (addrs->IsFull(p.family) ? Hit::All() : Hit::Unknown());
    case Prop::kDport:
    case Prop::kSport:
    case Prop::kThDport:
    case Prop::kThSport: {
      if (!IsTcp(p.kind)) return IsTransportHeader(prop) ? Hit::Unknown() : Hit::None();
      Hit h = Hit::None();
      for (const Range& r : addrs->ranges()) {
        h = h.Or(PortHit(static_cast<int>(r.lo), static_cast<int>(r.hi),
                         prop == Prop::kSport || prop == Prop::kThSport, p),
                 p.family);
      }
      return h;
    }
    case Prop::kL4Proto: {
      const U128 proto = IsTcp(p.kind) ? 6 : 58;
      for (const Range& r : addrs->ranges()) {
        if (r.lo <= proto && proto <= r.hi) return Hit::All();
      }
      return Hit::None();
    }
    case Prop::kIface: {
      Hit h = Hit::None();
      for (const std::string& n : s.names) h = h.Or(IfaceHit(n, '*', p), p.family);
      return h;
    }
    default:
      return Hit::Unknown();
  }
}

// The key a named set must have for the match to read it.
KeyType WantedKey(Prop prop, int family) {
  switch (prop) {
    case Prop::kSaddr:
    case Prop::kDaddr:
      return family == 4 ? KeyType::kIPv4 : KeyType::kIPv6;
    case Prop::kDport:
    case Prop::kSport:
    case Prop::kThDport:
    case Prop::kThSport:
      return KeyType::kPort;
    case Prop::kIface:
      return KeyType::kIfname;
    case Prop::kL4Proto:
      return KeyType::kProto;
    default:
      return KeyType::kOther;
  }
}

// ---- reading one rule ----

struct Reader {
  const std::vector<std::string>& w;
  std::size_t i = 0;
  Rule& rule;
  const SetSource& sets;
  std::vector<int> families;  // the table's

  std::string_view at(std::size_t k) const {
    return k < w.size() ? std::string_view(w[k]) : std::string_view();
  }
  bool Unread(std::string_view what) {
    if (rule.unread.empty()) rule.unread = std::string(what.empty() ? "end of rule" : what);
    return false;
  }

  // Words up to the matching "}" of the "{" at i, as elements split at ",";
  // i is left after the "}".
  std::optional<std::vector<std::string>> Braced() {
    if (at(i) != "{") return std::nullopt;
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (++i; i < w.size(); ++i) {
      const std::string_view t = w[i];
      if (t == "{") ++depth;
      if (t == "}" && depth-- == 0) {
        if (!cur.empty()) out.push_back(cur);
        ++i;
        return out;
      }
      if (t == "," && depth == 0) {
        out.push_back(cur);
        cur.clear();
        continue;
      }
      if (!cur.empty()) cur += ' ';
      cur += t;
    }
    return std::nullopt;
  }

  // "verdict" words at i: accept, drop, jump X...; the rest of a verdict's
  // words skipped. nullopt when the words are no verdict.
  std::optional<Outcome> VerdictAt() {
    const std::string_view t = at(i);
    if (t == "accept" || t == "drop" || t == "return" || t == "continue") {
      ++i;
      if (t == "accept") return Outcome{Verdict::kAccept, ""};
      if (t == "drop") return Outcome{Verdict::kDrop, ""};
      if (t == "return") return Outcome{Verdict::kReturn, ""};
      return Outcome{Verdict::kNone, ""};
    }
    if (t == "reject") {
      ++i;
      // reject with icmp type port-unreachable | with icmpx admin-prohibited | with tcp reset
      if (at(i) == "with") {
        i += 2;
        if (at(i) == "type" || at(i) == "reset")
          i += at(i) == "type" ? 2 : 1;
        else if (!at(i).empty() && at(i) != "comment")
          ++i;
      }
      return Outcome{Verdict::kReject, ""};
    }
    if (t == "jump" || t == "goto") {
      Outcome o{t == "jump" ? Verdict::kJump : Verdict::kGoto, std::string(at(i + 1))};
      i += 2;
      return o;
    }
    return std::nullopt;
  }

  bool Limit() {
    // limit rate [over] 10/second [burst 5 packets]
    // limit rate [over] 10 kbytes/second [burst 1000 bytes]
    if (at(i + 1) != "rate") return Unread("limit");
    i += 2;
    bool over = false;
    if (at(i) == "over") {
      over = true;
      ++i;
    }
    std::string text(at(i++));
    if (text.find('/') == std::string::npos) text += std::string(at(i++));
    auto rate = ParseRate(text);
    if (!rate) return Unread("limit rate " + text);
    if (at(i) == "burst") i += 3;
    rule.matches.push_back([r = *rate, over](const Packet& p) { return RateHit(r, over, p.kind); });
    return true;
  }

  // A per-key cap inside a meter or a set statement's braces: "ip saddr
  // limit rate over 10/minute", "ip saddr ct count over 3"; each client
  // meets its own cap as the one above. A braced key without one only adds
  // the key to the set.
  bool PerKeyCap(std::vector<std::string> inner) {
    std::string joined;
    for (const std::string& e : inner) joined += (joined.empty() ? "" : " ") + e;
    const std::vector<std::string> words = Words(joined);
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (words[k] == "limit") {
        Reader sub{words, k, rule, sets, families};
        return sub.Limit() && sub.i == words.size() ? true : Unread("meter " + joined);
      }
      if (words[k] == "ct" && k + 1 < words.size() && words[k + 1] == "count") {
        Reader sub{words, k, rule, sets, families};
        return sub.Count() && sub.i == words.size() ? true : Unread("meter " + joined);
      }
    }
    return true;
  }

  bool Count() {
    // ct count [over] N: the connections of the key (or of the rule)
    // counted with this one.
    i += 2;
    bool over = false;
    if (at(i) == "over") {
      over = true;
      ++i;
    }
    auto n = ParseDigits<std::uint64_t>(at(i++));
    if (!n) return Unread("ct count");
    const bool first_passes = *n >= 1;
    rule.matches.push_back(
        [first_passes, over](const Packet&) { return Hit::If(first_passes != over); });
    return true;
  }

  bool Meter() {
    // meter NAME [size N] { KEY ... }
    i += 2;
    if (at(i) == "size") i += 2;
    auto inner = Braced();
    if (!inner) return Unread("meter");
    return PerKeyCap(std::move(*inner));
  }

  bool SetStatement() {
    // add @set { KEY ... } / update @set { KEY ... } / delete @set { KEY }
    if (!at(i + 1).starts_with("@")) return Unread(at(i));
    i += 2;
    auto inner = Braced();
    if (!inner) return Unread("set statement");
    return PerKeyCap(std::move(*inner));
  }

  // A match of a row at i.
  bool Match(const MatchRow& row) {
    const int n = row.head[1].empty() ? 1 : 2;
    i += n;
    const int f = row.family;
    if (row.prop == Prop::kOtherHeader) {
      // Another protocol's header: these packets never have it; the rest
      // need not be read.
      rule.matches.push_back([](const Packet&) { return Hit::None(); });
      i = w.size();
      return true;
    }
    if (at(i) == "set") return Unread(fmt::format("{} {} set", row.head[0], row.head[1]));
    auto family_gate = [f](MatchFn fn) -> MatchFn {
      if (f == 0) return fn;
      return [f, fn = std::move(fn)](const Packet& p) {
        // The other family's header: none of its packets.
        return p.family == f ? fn(p) : Hit::None();
      };
    };
    const Prop prop = row.prop;
    if (at(i) == "vmap") {
      ++i;
      return VerdictMap(prop, f);
    }
    std::string op;
    if (at(i) == "==" || at(i) == "!=" || at(i) == "<" || at(i) == ">" || at(i) == "<=" ||
        at(i) == ">=" || (at(i) == "!" && IsBits(prop))) {
      op = std::string(at(i++));
    }
    if (at(i) == "&") {
      // x & mask op value: read only for fragment offsets, whose value for
      // these packets is 0 (don't-fragment aside).
      auto mask = ParseNumber(at(i + 1));
      const std::string_view cmp = at(i + 2);
      auto value = ParseNumber(at(i + 3));
      if (prop != Prop::kFragOff || !mask || (*mask & 0x4000) != 0 || !value ||
          (cmp != "==" && cmp != "!=")) {
        return Unread(fmt::format("{} {} &", row.head[0], row.head[1]));
      }
      const bool eq = (0u == *value) == (cmp == "==");
      i += 4;
      rule.matches.push_back(family_gate([eq](const Packet&) { return Hit::If(eq); }));
      return true;
    }
    if (prop == Prop::kFragOff) return Unread("ip frag-off");
    if (at(i).starts_with("@")) {
      const std::string name(at(i).substr(1));
      ++i;
      if (!op.empty() && op != "==" && op != "!=") return Unread("set lookup " + op);
      const bool negate = op == "!=";
      // Each family's header reads its own set key; an inet table's rules
      // are read once for both families.
      std::map<int, std::shared_ptr<const SetContents>> contents;
      std::map<int, std::shared_ptr<const AddrSet>> addrs;
      for (int fam : families) {
        if (f != 0 && f != fam) continue;
        auto c = sets ? sets(name, WantedKey(prop, fam)) : std::nullopt;
        if (!c || c->map) continue;
        if (c->asked && prop != Prop::kSaddr && prop != Prop::kDaddr) continue;
        // An address set is kept as addresses only: sets of a million
        // elements are common.
        addrs[fam] = std::make_shared<const AddrSet>(AddrSet::FromRanges(std::move(c->ranges)));
        c->ranges.clear();
        contents[fam] = std::make_shared<const SetContents>(std::move(*c));
      }
      rule.matches.push_back(family_gate([prop, negate, contents, addrs](const Packet& p) {
        auto it = contents.find(p.family);
        if (it == contents.end()) return Hit::Unknown();
        const AddrSet* asked = it->second->asked ? &*it->second->asked : nullptr;
        const std::shared_ptr<const AddrSet>& in = addrs.at(p.family);
        if (asked != nullptr) {
          // Only the addresses asked about are known, in or out; the rest
          // of the sources are taken as not matched.
          if (prop == Prop::kDaddr) {
            if (!p.dest || !asked->Contains(*p.dest)) return Hit::Unknown();
            return Hit::If(in->Contains(*p.dest) != negate);
          }
          return negate ? Hit::Sources(asked->Minus(*in), p.family) : Hit::Sources(in, p.family);
        }
        Hit h = SetHit(prop, *it->second, in, p);
        return negate ? h.Not(p.family) : h;
      }));
      return true;
    }
    std::vector<std::string> values;
    bool braced = false;
    if (at(i) == "{") {
      auto v = Braced();
      if (!v) return Unread("set");
      values = std::move(*v);
      braced = true;
    } else {
      // One value; flags joined by "|" ("syn | ack") stay one.
      std::string v(at(i++));
      while (at(i) == "|") {
        v += "|" + std::string(at(i + 1));
        i += 2;
      }
      if (v.empty()) return Unread(fmt::format("{} {}", row.head[0], row.head[1]));
      values.push_back(std::move(v));
    }
    std::optional<unsigned> mask;  // tcp flags syn / fin,syn,rst,ack
    if (at(i) == "/" && IsBits(prop) && !braced) {
      mask = ParseBitsOf(prop, at(i + 1));
      if (!mask) return Unread("flags mask");
      i += 2;
    }
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
      auto n = ParseDigits<int>(values[0]);
      if (!IsPort(prop) || braced || !n) return Unread("comparison " + op);
      int lo = 0, hi = 65535;
      if (op == "<") hi = *n - 1;
      if (op == "<=") hi = *n;
      if (op == ">") lo = *n + 1;
      if (op == ">=") lo = *n;
      rule.matches.push_back([lo, hi, prop](const Packet& p) {
        if (!IsTcp(p.kind)) return IsTransportHeader(prop) ? Hit::Unknown() : Hit::None();
        return lo > hi ? Hit::None()
                       : PortHit(lo, hi, prop == Prop::kSport || prop == Prop::kThSport, p);
      });
      return true;
    }
    if (IsBits(prop) && !braced) {
      auto v = ParseBitsOf(prop, values[0]);
      if (!v) return Unread(fmt::format("{} {} {}", row.head[0], row.head[1], values[0]));
      rule.matches.push_back(family_gate([prop, op, v = *v, mask](const Packet& p) {
        // Flags of a TCP header these packets lack: never.
        if (prop == Prop::kTcpFlags && !IsTcp(p.kind)) return Hit::None();
        const unsigned bits = PacketBits(prop, p);
        if (mask) return Hit::If(((bits & *mask) == v) != (op == "!="));
        if (op == "==") return Hit::If(bits == v);
        if (op == "!=") return Hit::If(bits != v);
        if (op == "!") return Hit::If((bits & v) == 0);
        return Hit::If((bits & v) != 0);  // any of them
      }));
      return true;
    }
    const bool negate = op == "!=";
    // Values parsed once: address sets of many elements are common.
    std::shared_ptr<const AddrSet> literal;
    if (prop == Prop::kSaddr) {
      std::vector<Range> ranges;
      for (const std::string& v : values) {
        auto r = ParseAddrRange(v, f);
        if (!r) return Unread("address " + v);
        ranges.push_back(*r);
      }
      literal = std::make_shared<const AddrSet>(AddrSet::FromRanges(std::move(ranges)));
    }
    rule.matches.push_back(family_gate([prop, values, negate, literal](const Packet& p) {
      Hit h = Hit::None();
      if (literal) {
        h = Hit::Sources(literal, p.family);
      } else {
        for (const std::string& v : values) h = h.Or(ElementHit(prop, v, p), p.family);
      }
      return negate ? h.Not(p.family) : h;
    }));
    return true;
  }

  // KEY vmap { k : verdict, ... } or vmap @map.
  bool VerdictMap(Prop prop, int f) {
    std::vector<Rule::Arm> arms;
    auto gated = [f](MatchFn fn) -> MatchFn {
      if (f == 0) return fn;
      return
          [f, fn = std::move(fn)](const Packet& p) { return p.family == f ? fn(p) : Hit::None(); };
    };
    if (at(i).starts_with("@")) {
      const std::string name(at(i).substr(1));
      ++i;
      for (int fam : families) {
        if (f != 0 && f != fam) continue;
        auto c = sets ? sets(name, WantedKey(prop, fam)) : std::nullopt;
        if (!c || !c->map) return Unread("verdict map @" + name);
        const std::size_t n = std::max(c->ranges.size(), c->names.size());
        for (std::size_t k = 0; k < n && k < c->verdicts.size(); ++k) {
          auto elem = std::make_shared<SetContents>();
          elem->key = c->key;
          if (k < c->ranges.size()) elem->ranges = {c->ranges[k]};
          if (k < c->names.size()) elem->names = {c->names[k]};
          auto a = std::make_shared<const AddrSet>(AddrSet::FromRanges(elem->ranges));
          arms.push_back({[fam, prop, elem, a](const Packet& p) {
                            return p.family == fam ? SetHit(prop, *elem, a, p) : Hit::None();
                          },
                          c->verdicts[k]});
        }
      }
      rule.arms = std::move(arms);
      return true;
    }
    auto elems = Braced();
    if (!elems) return Unread("verdict map");
    for (const std::string& e : *elems) {
      const auto colon = e.find(" : ");
      if (colon == std::string::npos) return Unread("verdict map element " + e);
      const std::string key = e.substr(0, colon);
      const std::vector<std::string> vw = Words(e.substr(colon + 3));
      Reader v{vw, 0, rule, sets, families};
      auto o = v.VerdictAt();
      if (!o || v.i != vw.size()) {
        // queue and the like: the arm decides nothing.
        o = Outcome{Verdict::kUnknown, ""};
      }
      MatchFn k;
      if (IsBits(prop)) {
        auto bits = ParseBitsOf(prop, key);
        if (!bits) return Unread("verdict map key " + key);
        k = [prop, b = *bits](const Packet& p) { return Hit::If(PacketBits(prop, p) == b); };
      } else {
        k = [prop, key](const Packet& p) { return ElementHit(prop, key, p); };
      }
      arms.push_back({gated(std::move(k)), *o});
    }
    rule.arms = std::move(arms);
    return true;
  }

  // The statements the probe reads past: they leave the packet's way as it
  // is, or end it with a verdict.
  bool Statement() {
    const std::string_view t = at(i);
    if (auto o = VerdictAt()) {
      rule.outcome = *o;
      return true;
    }
    if (t == "counter") {
      ++i;
      if (at(i) == "packets") i += 4;
      if (at(i) == "name") i += 2;
      return true;
    }
    if (t == "comment") {
      i += 2;
      return true;
    }
    if (t == "log") {
      ++i;
      for (;;) {
        const std::string_view o = at(i);
        if (o == "prefix" || o == "level" || o == "group" || o == "snaplen" ||
            o == "queue-threshold") {
          i += 2;
        } else if (o == "flags") {
          i += (at(i + 1) == "tcp" || at(i + 1) == "ip") ? 3 : 2;
        } else {
          break;
        }
      }
      return true;
    }
    if (t == "notrack") {
      ++i;
      return true;
    }
    if (t == "limit") return Limit();
    if (t == "meter") return Meter();
    if (t == "add" || t == "update" || t == "delete") return SetStatement();
    if (t == "ct" && at(i + 1) == "count") return Count();
    // Verdicts the probe does not follow: where the packet goes next is
    // not known.
    for (std::string_view v :
         {"queue", "synproxy", "dnat", "snat", "masquerade", "redirect", "tproxy", "fwd"}) {
      if (t == v) {
        rule.outcome = {Verdict::kUnknown, ""};
        i = w.size();
        return true;
      }
    }
    // "meta mark set 0x1", "ct mark set meta mark": setting a value leaves
    // the packet's way as it is.
    if ((t == "meta" || t == "ct") && at(i + 2) == "set") {
      i += 3;
      i += (at(i) == "meta" || at(i) == "ct") ? 2 : 1;  // a value read from another key
      return true;
    }
    return false;
  }

  // fib FLAGS RESULT [op] VALUE: the route lookup nft makes. For these
  // packets the host's own address is "local", the client's "unicast", and
  // the way back to the client leaves through an interface ("exists").
  bool Fib() {
    ++i;
    bool saddr = false, daddr = false;
    while (at(i) == "saddr" || at(i) == "daddr" || at(i) == "iif" || at(i) == "oif" ||
           at(i) == "mark" || at(i) == ".") {
      if (at(i) == "saddr") saddr = true;
      if (at(i) == "daddr") daddr = true;
      ++i;
    }
    const std::string result(at(i++));
    if (saddr == daddr || (result != "type" && result != "oif" && result != "oifname")) {
      return Unread("fib " + result);
    }
    std::string op;
    if (at(i) == "==" || at(i) == "!=") op = std::string(at(i++));
    std::vector<std::string> values;
    if (at(i) == "{") {
      auto v = Braced();
      if (!v) return Unread("fib");
      values = std::move(*v);
    } else {
      values.emplace_back(at(i++));
    }
    // Per packet kind: a solicitation goes to a multicast group.
    bool tcp_hit = false, solicit_hit = false, advert_hit = false;
    for (const std::string& v : values) {
      if (result == "type") {
        if (v == (daddr ? "local" : "unicast")) tcp_hit = advert_hit = true;
        if (v == (daddr ? "multicast" : "unicast")) solicit_hit = true;
      } else if (daddr) {
        return Unread("fib daddr " + result);  // the host's own address goes through loopback
      } else if (v == "exists") {
        tcp_hit = solicit_hit = advert_hit = true;
      } else if (v != "missing" && v != "0") {
        return Unread("fib " + result + " " + v);  // an interface's name or number
      }
    }
    const bool negate = op == "!=";
    rule.matches.push_back([tcp = tcp_hit != negate, solicit = solicit_hit != negate,
                            advert = advert_hit != negate](const Packet& p) {
      if (p.kind == PacketKind::kNeighborSolicit) return Hit::If(solicit);
      if (p.kind == PacketKind::kNeighborAdvert) return Hit::If(advert);
      return Hit::If(tcp);
    });
    return true;
  }

  bool Next() {
    if (Statement()) return true;
    if (!rule.unread.empty()) return false;
    if (at(i) == "fib") return Fib();
    // The longest head first: "meta l4proto" before a bare word.
    const MatchRow* best = nullptr;
    for (const MatchRow& row : kMatches) {
      if (at(i) != row.head[0]) continue;
      if (!row.head[1].empty() && at(i + 1) != row.head[1]) continue;
      if (best == nullptr || (!row.head[1].empty() && best->head[1].empty())) best = &row;
    }
    if (best == nullptr) return Unread(fmt::format("{} {}", at(i), at(i + 1)));
    return Match(*best);
  }
};

// A chain's base-chain line: "type filter hook input [device "eth0" |
// devices = { a, b }] priority filter; policy drop;".
void ReadChainHeader(std::string_view line, Chain* ch, std::vector<std::string>* devices) {
  const std::vector<std::string> w = Words(line);
  std::string type;
  for (std::size_t k = 0; k + 1 < w.size(); ++k) {
    if (w[k] == "type") type = w[k + 1];
    if (w[k] == "hook") {
      std::string hook = w[k + 1];
      if (!hook.empty() && hook.back() == ';') hook.pop_back();
      if ((type == "filter" || type == "nat") &&
          (hook == "prerouting" || hook == "input" || hook == "ingress")) {
        ch->hook = hook;
      }
    }
    if (w[k] == "device") devices->push_back(w[k + 1]);
    if (w[k] == "devices" && k + 2 < w.size() && w[k + 2] == "{") {
      for (std::size_t j = k + 3; j < w.size() && w[j] != "}"; ++j) {
        if (w[j] != ",") devices->push_back(w[j]);
      }
    }
    if (w[k] == "policy") {
      std::string p = LowerASCII(w[k + 1]);
      if (!p.empty() && p.back() == ';') p.pop_back();
      ch->policy = p;
    }
  }
}

}  // namespace

std::vector<std::string> QuotedWords(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        w += line[i];
      }
      ++i;  // the closing quote
    } else {
      while (i < line.size() && !IsBlank(line[i]) && line[i] != '"') w += line[i++];
    }
    out.push_back(std::move(w));
  }
  return out;
}

namespace {

// The first "type ..." or "typeof ..." line of a declaration.
std::string_view TypeLine(std::string_view decl) {
  std::string_view found;
  ForEachLine(decl, [&](std::string_view raw) {
    const std::string_view l = TrimSpace(raw);
    if (found.empty() && (l.starts_with("type ") || l.starts_with("typeof "))) found = l;
  });
  return found;
}

}  // namespace

bool SetIsMap(std::string_view decl) {
  return TypeLine(decl).find(" : ") != std::string_view::npos;
}

bool SetHasIntervals(std::string_view decl) {
  bool found = false;
  ForEachLine(decl, [&](std::string_view raw) {
    const std::string_view l = TrimSpace(raw);
    if (l.starts_with("flags ") && l.find("interval") != std::string_view::npos) found = true;
  });
  return found;
}

KeyType SetKeyType(std::string_view decl) {
  std::vector<std::string_view> f = Fields(TypeLine(decl));
  if (f.size() < 2) return KeyType::kOther;
  if (f[0] == "type") {
    // "type inet_service : verdict": the key is the word after "type".
    if (f.size() > 2 && f[2] == ".") return KeyType::kOther;
    const std::string_view k = f[1];
    if (k == "ipv4_addr") return KeyType::kIPv4;
    if (k == "ipv6_addr") return KeyType::kIPv6;
    if (k == "inet_service") return KeyType::kPort;
    if (k == "ifname") return KeyType::kIfname;
    if (k == "inet_proto") return KeyType::kProto;
    return KeyType::kOther;
  }
  if (f[0] == "typeof" && f.size() >= 3) {
    if (f.size() > 3 && f[3] == ".") return KeyType::kOther;
    const std::string head = std::string(f[1]) + " " + std::string(f[2]);
    if (head == "ip saddr" || head == "ip daddr") return KeyType::kIPv4;
    if (head == "ip6 saddr" || head == "ip6 daddr") return KeyType::kIPv6;
    if (head == "tcp dport" || head == "tcp sport" || head == "th dport" || head == "th sport") {
      return KeyType::kPort;
    }
    if (head == "meta l4proto") return KeyType::kProto;
    if (f[1] == "iifname" || head == "meta iifname") return KeyType::kIfname;
  }
  return KeyType::kOther;
}

std::optional<SetContents> ParseNftSetListing(std::string_view listing,
                                              std::string_view declaration) {
  SetContents out;
  const std::string_view decl = TypeLine(listing).empty() ? declaration : listing;
  out.key = SetKeyType(decl);
  out.map = SetIsMap(decl);
  if (out.key == KeyType::kOther) return std::nullopt;
  const auto at = listing.find("elements = {");
  if (at == std::string_view::npos) return out;  // an empty set
  const auto close = listing.find('}', at);
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string> w =
      Words(listing.substr(at + 11, close - at - 10));  // from "{" to "}"
  std::vector<std::string> elems;
  std::string cur;
  for (std::size_t k = 1; k + 1 < w.size(); ++k) {
    if (w[k] == ",") {
      elems.push_back(cur);
      cur.clear();
    } else {
      cur += (cur.empty() ? "" : " ") + w[k];
    }
  }
  if (!cur.empty()) elems.push_back(cur);
  for (const std::string& e : elems) {
    std::string key = e;
    if (out.map) {
      const auto colon = e.find(" : ");
      if (colon == std::string::npos) return std::nullopt;
      key = e.substr(0, colon);
      const std::vector<std::string> vw = Words(e.substr(colon + 3));
      Rule scratch;
      const SetSource none;
      Reader v{vw, 0, scratch, none, {}};
      auto o = v.VerdictAt();
      out.verdicts.push_back(o && v.i == vw.size() ? *o : Outcome{Verdict::kUnknown, ""});
    }
    switch (out.key) {
      case KeyType::kIPv4:
      case KeyType::kIPv6: {
        auto r = ParseAddrRange(key, out.key == KeyType::kIPv4 ? 4 : 6);
        if (!r) return std::nullopt;
        out.ranges.push_back(*r);
        break;
      }
      case KeyType::kPort: {
        auto r = ParsePortRange(key);
        if (!r) return std::nullopt;
        out.ranges.push_back({static_cast<U128>(r->first), static_cast<U128>(r->second)});
        break;
      }
      case KeyType::kProto: {
        auto n = ParseDigits<int>(key);
        const int v = key == "tcp" ? 6 : n.value_or(-1);
        if (v < 0) return std::nullopt;
        out.ranges.push_back({static_cast<U128>(v), static_cast<U128>(v)});
        break;
      }
      case KeyType::kIfname:
        out.names.push_back(key);
        break;
      case KeyType::kOther:
        return std::nullopt;
    }
  }
  return out;
}

std::vector<NftTableText> SplitNftRuleset(std::string_view ruleset) {
  std::vector<NftTableText> out;
  int depth = 0;
  std::string chain, text, set;
  bool in_chain = false, in_set = false;
  ForEachLine(ruleset, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.starts_with("#")) return;
    const std::vector<std::string_view> f = Fields(line);
    if (depth == 0 && f.size() >= 3 && f[0] == "table") {
      out.push_back({std::string(f[1]), std::string(f[2]), {}, {}});
    } else if (depth == 1 && f.size() >= 2 && f[0] == "chain" && !out.empty()) {
      in_chain = true;
      chain = std::string(f[1]);
      text.clear();
    } else if (depth == 1 && f.size() >= 2 && (f[0] == "set" || f[0] == "map") && !out.empty()) {
      in_set = true;
      set = std::string(f[1]);
    } else if (in_set && depth == 2) {
      out.back().sets[set] += std::string(line) + "\n";
    }
    if (in_chain) {
      text.append(line);
      text += '\n';
    }
    // Braces outside double-quoted text.
    bool quoted = false;
    for (std::size_t k = 0; k < line.size(); ++k) {
      const char c = line[k];
      if (quoted) {
        if (c == '\\')
          ++k;
        else if (c == '"')
          quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        --depth;
      }
    }
    if (depth < 0) depth = 0;
    if (in_chain && depth <= 1) {
      in_chain = false;
      out.back().chains[chain] = text;
    }
    if (in_set && depth <= 1) in_set = false;
  });
  return out;
}

std::vector<int> NftFamilies(std::string_view family) {
  if (family == "ip") return {4};
  if (family == "ip6") return {6};
  if (family == "inet" || family == "netdev") return {4, 6};
  return {};  // arp, bridge: not the host's IP input
}

Table ReadNftTable(const NftTableText& text, const SetSource& sets) {
  Table t;
  t.label = "nft " + text.family + " " + text.name;
  t.families = NftFamilies(text.family);
  for (const auto& [name, body] : text.chains) {
    Chain& ch = t.chains[name];
    std::vector<std::string> devices;
    ForEachLine(body, [&](std::string_view raw) {
      const std::string_view line = TrimSpace(raw);
      if (line.empty() || line.starts_with("chain ") || line == "}" || line.starts_with("#") ||
          line.starts_with("policy ") || line.starts_with("comment ")) {
        return;
      }
      if (line.starts_with("type ")) {
        ReadChainHeader(line, &ch, &devices);
        return;
      }
      const std::vector<std::string> w = Words(line);
      Rule r;
      r.text = CompactSpace(line);
      Reader rd{w, 0, r, sets, t.families};
      while (rd.i < w.size() && rd.Next()) {
      }
      ch.rules.push_back(std::move(r));
    });
    // A chain on the ingress hook sees only its devices' packets.
    if (ch.hook == "ingress") {
      ch.devices = std::move(devices);
      if (ch.devices.empty()) ch.hook.clear();
    }
  }
  return t;
}

}  // namespace nv::firewall::hostprobe
