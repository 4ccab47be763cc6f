// iptables' -S listings read into the probe's tables. Each option the probe
// understands is a row of kOptions (the match module, the option, how many
// values follow it, what it takes of the packets); a module with no row, or
// an option of a known module without one, leaves the rule unread: it
// decides nothing.
#include <algorithm>
#include <memory>
#include <set>
#include <span>

#include "base/text.h"
#include "firewall/host_filter_probe_read.h"

namespace nv::firewall::hostprobe {
namespace {

struct IptCtx {
  int family;
  const IpsetSource& ipsets;
  const std::vector<std::string>& words;  // the whole rule

  bool Has(std::string_view option) const {
    return std::find(words.begin(), words.end(), option) != words.end();
  }
  std::optional<std::string_view> After(std::string_view option) const {
    auto it = std::find(words.begin(), words.end(), option);
    if (it == words.end() || it + 1 == words.end()) return std::nullopt;
    return *(it + 1);
  }
};

using Args = std::span<const std::string>;
// What an option takes of the packets; nullopt leaves the rule unread.
using OptFn = std::optional<MatchFn> (*)(Args args, const IptCtx& ctx);

MatchFn Always(Hit h) {
  return [h](const Packet&) { return h; };
}

std::optional<MatchFn> NoEffect(Args, const IptCtx&) { return Always(Hit::All()); }
// Another protocol's header or a fragment's: never these packets.
std::optional<MatchFn> Never(Args, const IptCtx&) { return Always(Hit::None()); }

std::optional<MatchFn> Protocol(Args a, const IptCtx&) {
  const std::string v = LowerASCII(a[0]);
  if (v == "all" || v == "0") return Always(Hit::All());
  const bool tcp = v == "tcp" || v == "6";
  const bool icmp6 = v == "ipv6-icmp" || v == "icmpv6" || v == "58";
  return [tcp, icmp6](const Packet& p) { return Hit::If(IsTcp(p.kind) ? tcp : icmp6); };
}

// A match of the TCP header: never for packets without one.
MatchFn TcpOnly(MatchFn f) {
  return [f = std::move(f)](const Packet& p) { return IsTcp(p.kind) ? f(p) : Hit::None(); };
}

std::optional<MatchFn> Source(Args a, const IptCtx& c) {
  auto r = ParseAddrRange(a[0], c.family);
  if (!r) return std::nullopt;
  auto s = std::make_shared<const AddrSet>(AddrSet::Of(r->lo, r->hi));
  return [s](const Packet& p) { return Hit::Sources(s, p.family); };
}

MatchFn DestIn(Range r) {
  return [r](const Packet& p) {
    if (p.dest) return Hit::If(r.lo <= *p.dest && *p.dest <= r.hi);
    return r.lo == 0 && r.hi == FamilyMax(p.family) ? Hit::All() : Hit::Unknown();
  };
}

std::optional<MatchFn> Dest(Args a, const IptCtx& c) {
  auto r = ParseAddrRange(a[0], c.family);
  if (!r) return std::nullopt;
  return DestIn(*r);
}

std::optional<MatchFn> InIface(Args a, const IptCtx&) {
  return [name = a[0]](const Packet& p) { return IfaceHit(name, '+', p); };
}

// "22", "20:30", "22,80,1000:2000" against the destination or source port.
std::optional<MatchFn> PortsOf(std::string_view list, bool source) {
  std::vector<std::pair<int, int>> ranges;
  for (std::string_view e : [&] {
         std::vector<std::string_view> v;
         std::size_t k = 0;
         while (k <= list.size()) {
           std::size_t e = list.find(',', k);
           if (e == std::string_view::npos) e = list.size();
           v.push_back(list.substr(k, e - k));
           k = e + 1;
         }
         return v;
       }()) {
    auto r = ParsePortRange(e);
    if (!r) return std::nullopt;
    ranges.push_back(*r);
  }
  return TcpOnly([ranges, source](const Packet& p) {
    Hit h = Hit::None();
    for (const auto& [lo, hi] : ranges) h = h.Or(PortHit(lo, hi, source, p), p.family);
    return h;
  });
}

std::optional<MatchFn> DestPort(Args a, const IptCtx&) { return PortsOf(a[0], false); }
std::optional<MatchFn> SourcePort(Args a, const IptCtx&) { return PortsOf(a[0], true); }
std::optional<MatchFn> EitherPort(Args a, const IptCtx&) {
  // --ports: the source or the destination port is one of them.
  auto d = PortsOf(a[0], false);
  auto s = PortsOf(a[0], true);
  if (!d || !s) return std::nullopt;
  return TcpOnly([d = *d, s = *s](const Packet& p) { return d(p).Or(s(p), p.family); });
}

std::optional<MatchFn> TcpFlags(Args a, const IptCtx&) {
  // --tcp-flags MASK COMP: the flags within MASK are exactly COMP.
  auto mask = ParseTcpFlags(a[0]);
  auto comp = ParseTcpFlags(a[1]);
  if (!mask || !comp) return std::nullopt;
  return TcpOnly(
      [m = *mask, v = *comp](const Packet& p) { return Hit::If((TcpFlagBits(p.kind) & m) == v); });
}

std::optional<MatchFn> Syn(Args, const IptCtx&) {
  return TcpOnly([](const Packet& p) { return Hit::If((TcpFlagBits(p.kind) & 0x17) == 0x02); });
}

std::optional<MatchFn> CtState(Args a, const IptCtx&) {
  auto states = ParseCtStates(a[0]);
  if (!states) return std::nullopt;
  return [s = *states](const Packet& p) { return Hit::If((CtStateBits(p.kind) & s) != 0); };
}

std::optional<MatchFn> CtProto(Args a, const IptCtx& c) { return Protocol(a, c); }

std::optional<MatchFn> CtDir(Args a, const IptCtx&) {
  return TcpOnly(Always(Hit::If(LowerASCII(a[0]) == "original")));
}

std::optional<MatchFn> Icmpv6TypeOf(Args a, const IptCtx&) {
  auto t = ParseIcmpv6Type(a[0]);
  if (!t) return std::nullopt;
  return [t = *t](const Packet& p) {
    return IsTcp(p.kind) ? Hit::None() : Hit::If(t == Icmpv6Type(p.kind));
  };
}

// hl: neighbour discovery is sent with a hop limit of 255; a client's
// hop limit is not known.
std::optional<MatchFn> HopLimit(std::string_view value, int sign) {
  auto n = ParseDigits<int>(value);
  if (!n) return std::nullopt;
  return [n = *n, sign](const Packet& p) {
    if (IsTcp(p.kind)) return Hit::Unknown();
    return Hit::If(sign == 0 ? 255 == n : sign < 0 ? 255 < n : 255 > n);
  };
}
std::optional<MatchFn> HlEq(Args a, const IptCtx&) { return HopLimit(a[0], 0); }
std::optional<MatchFn> HlLt(Args a, const IptCtx&) { return HopLimit(a[0], -1); }
std::optional<MatchFn> HlGt(Args a, const IptCtx&) { return HopLimit(a[0], 1); }

std::optional<MatchFn> Limit(std::string_view rate, bool over) {
  auto r = ParseRate(rate);
  if (!r) return std::nullopt;
  return [r = *r, over](const Packet& p) { return RateHit(r, over, p.kind); };
}

std::optional<MatchFn> LimitUpto(Args a, const IptCtx&) { return Limit(a[0], false); }
std::optional<MatchFn> LimitAbove(Args a, const IptCtx&) { return Limit(a[0], true); }

// connlimit: the connections of the source (this one among them).
std::optional<MatchFn> ConnAbove(Args a, const IptCtx&) {
  auto n = ParseDigits<std::uint64_t>(a[0]);
  if (!n) return std::nullopt;
  return Always(Hit::If(*n == 0));
}
std::optional<MatchFn> ConnUpto(Args a, const IptCtx&) {
  auto n = ParseDigits<std::uint64_t>(a[0]);
  if (!n) return std::nullopt;
  return Always(Hit::If(*n >= 1));
}

// recent --rcheck/--update: the source is listed (by --set, with at least
// --hitcount hits). A count of two or more lets a client's first
// connection through; whether a source is listed at all is not known.
std::optional<MatchFn> RecentCheck(Args, const IptCtx& c) {
  auto hits = c.After("--hitcount");
  auto n = hits ? ParseDigits<std::uint64_t>(*hits) : std::nullopt;
  if (n && *n >= 2) {
    return
        [](const Packet& p) { return p.kind == PacketKind::kSyn ? Hit::None() : Hit::Unknown(); };
  }
  return Always(Hit::Unknown());
}

std::optional<MatchFn> MatchSet(Args a, const IptCtx& c) {
  // --match-set NAME src|dst: one dimension only.
  const std::string dir = LowerASCII(a[1]);
  if (dir != "src" && dir != "dst") return std::nullopt;
  if (c.Has("--return-nomatch")) return std::nullopt;
  auto set = c.ipsets ? c.ipsets(a[0]) : std::nullopt;
  if (!set) return Always(Hit::Unknown());
  if (set->family != c.family) return Always(Hit::None());
  auto members = std::make_shared<const AddrSet>(std::move(set->members));
  if (dir == "src") return [members](const Packet& p) { return Hit::Sources(members, p.family); };
  return [members](const Packet& p) {
    if (p.dest) return Hit::If(members->Contains(*p.dest));
    return members->IsFull(p.family) ? Hit::All() : Hit::Unknown();
  };
}

bool ListHas(std::string_view list, std::string_view want) {
  std::size_t k = 0;
  while (k <= list.size()) {
    std::size_t e = list.find(',', k);
    if (e == std::string_view::npos) e = list.size();
    if (EqualFoldASCII(list.substr(k, e - k), want)) return true;
    k = e + 1;
  }
  return false;
}

// addrtype: the host's own address is LOCAL (a solicitation's group
// MULTICAST), a client's UNICAST.
std::optional<MatchFn> DstType(Args a, const IptCtx&) {
  return [local = ListHas(a[0], "LOCAL"), multicast = ListHas(a[0], "MULTICAST")](const Packet& p) {
    return Hit::If(p.kind == PacketKind::kNeighborSolicit ? multicast : local);
  };
}
std::optional<MatchFn> SrcType(Args a, const IptCtx&) {
  return Always(Hit::If(ListHas(a[0], "UNICAST")));
}

std::optional<MatchFn> PktType(Args a, const IptCtx&) {
  const std::string v = LowerASCII(a[0]);
  return [host = v == "unicast" || v == "host", multicast = v == "multicast"](const Packet& p) {
    return Hit::If(p.kind == PacketKind::kNeighborSolicit ? multicast : host);
  };
}

std::optional<MatchFn> SrcRange(Args a, const IptCtx& c) { return Source(a, c); }
std::optional<MatchFn> DstRange(Args a, const IptCtx& c) { return Dest(a, c); }

// rpfilter: the way back to a client is the way it came.
std::optional<MatchFn> RpFilter(Args, const IptCtx& c) {
  return Always(Hit::If(!c.Has("--invert")));
}

struct OptionRow {
  std::string_view module;  // "" for iptables' own options; "*" when loading the module matches
  std::string_view option;
  int arity;
  OptFn read;
};

// The options the probe reads, by module.
constexpr OptionRow kOptions[] = {
    {"", "-p", 1, Protocol},
    {"", "--protocol", 1, Protocol},
    {"", "-s", 1, Source},
    {"", "--source", 1, Source},
    {"", "-d", 1, Dest},
    {"", "--destination", 1, Dest},
    {"", "-i", 1, InIface},
    {"", "--in-interface", 1, InIface},
    {"", "-f", 0, Never},
    {"", "--fragment", 0, Never},
    {"tcp", "--dport", 1, DestPort},
    {"tcp", "--destination-port", 1, DestPort},
    {"tcp", "--sport", 1, SourcePort},
    {"tcp", "--source-port", 1, SourcePort},
    {"tcp", "--tcp-flags", 2, TcpFlags},
    {"tcp", "--syn", 0, Syn},
    {"udp", "--dport", 1, Never},
    {"udp", "--sport", 1, Never},
    {"icmp", "--icmp-type", 1, Never},
    {"icmp6", "--icmpv6-type", 1, Icmpv6TypeOf},
    {"hl", "--hl-eq", 1, HlEq},
    {"hl", "--hl-lt", 1, HlLt},
    {"hl", "--hl-gt", 1, HlGt},
    {"multiport", "--dports", 1, DestPort},
    {"multiport", "--destination-ports", 1, DestPort},
    {"multiport", "--sports", 1, SourcePort},
    {"multiport", "--source-ports", 1, SourcePort},
    {"multiport", "--ports", 1, EitherPort},
    {"conntrack", "--ctstate", 1, CtState},
    {"conntrack", "--ctproto", 1, CtProto},
    {"conntrack", "--ctorigsrc", 1, Source},
    {"conntrack", "--ctorigdst", 1, Dest},
    {"conntrack", "--ctorigdstport", 1, DestPort},
    {"conntrack", "--ctorigsrcport", 1, SourcePort},
    {"conntrack", "--ctdir", 1, CtDir},
    {"state", "--state", 1, CtState},
    {"comment", "--comment", 1, NoEffect},
    {"limit", "--limit", 1, LimitUpto},
    {"limit", "--limit-burst", 1, NoEffect},
    {"hashlimit", "--hashlimit-upto", 1, LimitUpto},
    {"hashlimit", "--hashlimit", 1, LimitUpto},
    {"hashlimit", "--hashlimit-above", 1, LimitAbove},
    {"hashlimit", "--hashlimit-burst", 1, NoEffect},
    {"hashlimit", "--hashlimit-mode", 1, NoEffect},
    {"hashlimit", "--hashlimit-name", 1, NoEffect},
    {"hashlimit", "--hashlimit-srcmask", 1, NoEffect},
    {"hashlimit", "--hashlimit-dstmask", 1, NoEffect},
    {"hashlimit", "--hashlimit-htable-size", 1, NoEffect},
    {"hashlimit", "--hashlimit-htable-max", 1, NoEffect},
    {"hashlimit", "--hashlimit-htable-expire", 1, NoEffect},
    {"hashlimit", "--hashlimit-htable-gcinterval", 1, NoEffect},
    {"connlimit", "--connlimit-above", 1, ConnAbove},
    {"connlimit", "--connlimit-upto", 1, ConnUpto},
    {"connlimit", "--connlimit-mask", 1, NoEffect},
    {"connlimit", "--connlimit-saddr", 0, NoEffect},
    {"connlimit", "--connlimit-daddr", 0, NoEffect},
    {"recent", "--set", 0, NoEffect},
    {"recent", "--rcheck", 0, RecentCheck},
    {"recent", "--update", 0, RecentCheck},
    {"recent", "--seconds", 1, NoEffect},
    {"recent", "--hitcount", 1, NoEffect},
    {"recent", "--reap", 0, NoEffect},
    {"recent", "--rttl", 0, NoEffect},
    {"recent", "--name", 1, NoEffect},
    {"recent", "--mask", 1, NoEffect},
    {"recent", "--rsource", 0, NoEffect},
    {"recent", "--rdest", 0, NoEffect},
    {"set", "--match-set", 2, MatchSet},
    {"set", "--update-counters", 0, NoEffect},
    {"set", "--update-subcounters", 0, NoEffect},
    {"addrtype", "--dst-type", 1, DstType},
    {"addrtype", "--src-type", 1, SrcType},
    {"addrtype", "--limit-iface-in", 0, NoEffect},
    {"pkttype", "--pkt-type", 1, PktType},
    {"iprange", "--src-range", 1, SrcRange},
    {"iprange", "--dst-range", 1, DstRange},
    {"rpfilter", "*", 0, RpFilter},
    {"rpfilter", "--loose", 0, NoEffect},
    {"rpfilter", "--validmark", 0, NoEffect},
    {"rpfilter", "--accept-local", 0, NoEffect},
    {"rpfilter", "--invert", 0, NoEffect},
    {"frag", "*", 0, Never},  // a fragment header: these packets carry none
};

bool KnownModule(std::string_view m) {
  return std::any_of(std::begin(kOptions), std::end(kOptions),
                     [m](const OptionRow& r) { return r.module == m; });
}

// Targets that leave the packet to the next rule.
bool PassingTarget(std::string_view t) {
  for (std::string_view k :
       {"LOG",         "NFLOG", "ULOG", "MARK",      "CONNMARK", "TRACE",    "AUDIT", "CT",
        "NOTRACK",     "DSCP",  "TOS",  "TCPMSS",    "CLASSIFY", "CHECKSUM", "SET",   "SECMARK",
        "CONNSECMARK", "TTL",   "HL",   "IDLETIMER", "LED",      "TEE"}) {
    if (t == k) return true;
  }
  return false;
}

Rule ReadRule(const std::vector<std::string>& w, const std::set<std::string>& chains,
              const IptCtx& ctx) {
  Rule r;
  for (const std::string& x : w) r.text += (r.text.empty() ? "" : " ") + x;
  std::vector<std::string> modules{""};
  bool negate = false;
  for (std::size_t i = 2; i < w.size(); ++i) {
    const std::string& o = w[i];
    if (o == "!") {
      negate = true;
      continue;
    }
    const bool neg = negate;
    negate = false;
    if (o == "-m" || o == "--match") {
      if (i + 1 >= w.size() || !KnownModule(w[i + 1])) {
        r.unread = "-m " + (i + 1 < w.size() ? w[i + 1] : "");
        return r;
      }
      modules.push_back(w[++i]);
      for (const OptionRow& row : kOptions) {
        if (row.module == modules.back() && row.option == "*") {
          r.matches.push_back(*row.read({}, ctx));
        }
      }
      continue;
    }
    if (o == "-j" || o == "--jump" || o == "-g" || o == "--goto") {
      const std::string t = i + 1 < w.size() ? w[i + 1] : "";
      if (t == "ACCEPT")
        r.outcome = {Verdict::kAccept, ""};
      else if (t == "DROP")
        r.outcome = {Verdict::kDrop, ""};
      else if (t == "REJECT")
        r.outcome = {Verdict::kReject, ""};
      else if (t == "RETURN")
        r.outcome = {Verdict::kReturn, ""};
      else if (chains.contains(t)) {
        r.outcome = {(o == "-g" || o == "--goto") ? Verdict::kGoto : Verdict::kJump, t};
      } else if (PassingTarget(t)) {
        r.outcome = {Verdict::kNone, ""};
      } else {
        // NFQUEUE, SYNPROXY, DNAT...: where the packet goes next is not known.
        r.outcome = {Verdict::kUnknown, ""};
      }
      return r;  // what follows are the target's own options
    }
    const OptionRow* row = nullptr;
    for (const OptionRow& candidate : kOptions) {
      if (candidate.option == o &&
          std::find(modules.begin(), modules.end(), candidate.module) != modules.end()) {
        row = &candidate;
      }
    }
    if (row == nullptr || i + static_cast<std::size_t>(row->arity) >= w.size()) {
      r.unread = o;
      return r;
    }
    // -p tcp loads the protocol's own match module, as iptables does.
    if (row->option == "-p" || row->option == "--protocol") {
      const std::string proto = LowerASCII(w[i + 1]);
      modules.push_back(proto == "ipv6-icmp" || proto == "icmpv6" ? "icmp6" : proto);
    }
    auto fn = row->read(Args(w).subspan(i + 1, static_cast<std::size_t>(row->arity)), ctx);
    if (!fn) {
      r.unread = o;
      return r;
    }
    if (neg) {
      r.matches.push_back([f = std::move(*fn)](const Packet& p) { return f(p).Not(p.family); });
    } else {
      r.matches.push_back(std::move(*fn));
    }
    i += static_cast<std::size_t>(row->arity);
  }
  return r;
}

}  // namespace

Table ReadIptablesSave(std::string_view listing, int family, std::string label,
                       const IpsetSource& ipsets) {
  Table t;
  t.label = std::move(label);
  t.families = {family};
  t.iptables = true;
  std::set<std::string> chains;
  std::vector<std::vector<std::string>> lines;
  ForEachLine(listing, [&](std::string_view raw) {
    std::vector<std::string> w = QuotedWords(TrimSpace(raw));
    if (w.size() < 2) return;
    if (w[0] == "-P" && w.size() >= 3) {
      Chain& ch = t.chains[w[1]];
      ch.policy = LowerASCII(w[2]);
      ch.hook = LowerASCII(w[1]);
      if (ch.hook != "prerouting" && ch.hook != "input") ch.hook.clear();
      chains.insert(w[1]);
    } else if (w[0] == "-N") {
      t.chains[w[1]];
      chains.insert(w[1]);
    } else if (w[0] == "-A") {
      lines.push_back(std::move(w));
    }
  });
  for (const auto& w : lines) {
    const IptCtx ctx{family, ipsets, w};
    t.chains[w[1]].rules.push_back(ReadRule(w, chains, ctx));
  }
  return t;
}

std::optional<IpsetContents> ParseIpsetList(std::string_view listing) {
  IpsetContents out;
  bool members = false;
  std::string type;
  // hash:net keeps the most specific entry: entries are applied from the
  // shortest prefix to the longest, "nomatch" ones taking addresses away.
  std::map<int, std::pair<std::vector<Range>, std::vector<Range>>> by_prefix;
  bool ok = true;
  ForEachLine(listing, [&](std::string_view raw) {
    const std::string_view l = TrimSpace(raw);
    if (!ok || l.empty()) return;
    if (!members) {
      if (l.starts_with("Type:")) type = std::string(TrimSpace(l.substr(5)));
      if (l.starts_with("Header:") && l.find("family inet6") != std::string_view::npos) {
        out.family = 6;
      }
      if (l == "Members:") members = true;
      return;
    }
    const std::vector<std::string_view> f = Fields(l);
    auto r = ParseAddrRange(f[0], out.family);
    if (!r) {
      ok = false;
      return;
    }
    const auto slash = f[0].find('/');
    const int prefix = slash == std::string_view::npos
                           ? (out.family == 4 ? 32 : 128)
                           : ParseDigits<int>(f[0].substr(slash + 1)).value_or(0);
    const bool nomatch = std::find(f.begin(), f.end(), "nomatch") != f.end();
    auto& [match, drop] = by_prefix[prefix];
    (nomatch ? drop : match).push_back(*r);
  });
  if (!ok || !members || (type != "hash:ip" && type != "hash:net" && type != "bitmap:ip")) {
    return std::nullopt;
  }
  for (auto& [prefix, parts] : by_prefix) {
    out.members = out.members.Union(AddrSet::FromRanges(std::move(parts.first)));
    out.members = out.members.Minus(AddrSet::FromRanges(std::move(parts.second)));
  }
  return out;
}

}  // namespace nv::firewall::hostprobe
