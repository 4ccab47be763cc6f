#include "firewall/host_filter_probe_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/netaddr.h"
#include "base/text.h"

namespace nv::firewall::hostprobe {

U128 FamilyMax(int family) { return family == 4 ? U128{0xffffffffu} : ~U128{0}; }

// ---- address sets ----

AddrSet AddrSet::FromRanges(std::vector<Range> r) {
  std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  std::vector<Range> out;
  out.reserve(r.size());
  for (const Range& x : r) {
    if (x.lo > x.hi) continue;
    // Overlapping or adjacent: one range.
    if (!out.empty() && (x.lo <= out.back().hi || x.lo - 1 == out.back().hi)) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  return AddrSet(std::move(out), true);
}

bool AddrSet::IsFull(int family) const {
  return ranges_.size() == 1 && ranges_[0].lo == 0 && ranges_[0].hi == FamilyMax(family);
}

bool AddrSet::Contains(U128 a) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), a,
                             [](U128 v, const Range& r) { return v < r.lo; });
  return it != ranges_.begin() && std::prev(it)->hi >= a;
}

AddrSet AddrSet::Union(const AddrSet& o) const {
  if (o.empty()) return *this;
  if (empty()) return o;
  std::vector<Range> all;
  all.reserve(ranges_.size() + o.ranges_.size());
  std::merge(ranges_.begin(), ranges_.end(), o.ranges_.begin(), o.ranges_.end(),
             std::back_inserter(all), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  std::vector<Range> out;
  out.reserve(all.size());
  for (const Range& x : all) {
    if (!out.empty() && (x.lo <= out.back().hi || x.lo - 1 == out.back().hi)) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  return AddrSet(std::move(out), true);
}

AddrSet AddrSet::Intersect(const AddrSet& o) const {
  std::vector<Range> out;
  std::size_t i = 0, j = 0;
  while (i < ranges_.size() && j < o.ranges_.size()) {
    const U128 lo = std::max(ranges_[i].lo, o.ranges_[j].lo);
    const U128 hi = std::min(ranges_[i].hi, o.ranges_[j].hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (ranges_[i].hi < o.ranges_[j].hi) {
      ++i;
    } else {
      ++j;
    }
  }
  return AddrSet(std::move(out), true);
}

AddrSet AddrSet::Complement(int family) const {
  std::vector<Range> out;
  U128 next = 0;
  bool open = true;  // addresses from `next` on are not yet covered
  for (const Range& r : ranges_) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    if (r.hi == FamilyMax(family)) {
      open = false;
      break;
    }
    next = r.hi + 1;
  }
  if (open) out.push_back({next, FamilyMax(family)});
  return AddrSet(std::move(out), true);
}

AddrSet AddrSet::Minus(const AddrSet& o) const {
  if (o.empty() || empty()) return *this;
  std::vector<Range> out;
  std::size_t j = 0;
  for (Range r : ranges_) {
    while (j < o.ranges_.size() && o.ranges_[j].hi < r.lo) ++j;
    std::size_t k = j;
    bool gone = false;
    while (k < o.ranges_.size() && o.ranges_[k].lo <= r.hi) {
      const Range& cut = o.ranges_[k];
      if (cut.lo > r.lo) out.push_back({r.lo, cut.lo - 1});
      if (cut.hi >= r.hi) {
        gone = true;
        break;
      }
      r.lo = cut.hi + 1;
      ++k;
    }
    if (!gone) out.push_back(r);
  }
  return AddrSet(std::move(out), true);
}

bool AddrSet::Intersects(const AddrSet& o) const {
  std::size_t i = 0, j = 0;
  while (i < ranges_.size() && j < o.ranges_.size()) {
    if (std::max(ranges_[i].lo, o.ranges_[j].lo) <= std::min(ranges_[i].hi, o.ranges_[j].hi)) {
      return true;
    }
    if (ranges_[i].hi < o.ranges_[j].hi) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

std::string FormatAddr(U128 a, int family) {
  IPAddr ip;
  if (family == 4) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    for (int i = 0; i < 4; ++i) ip.bytes[12 + i] = static_cast<std::uint8_t>(a >> (8 * (3 - i)));
  } else {
    for (int i = 0; i < 16; ++i) ip.bytes[i] = static_cast<std::uint8_t>(a >> (8 * (15 - i)));
  }
  return FormatIP(ip);
}

namespace {

int Width(int family) { return family == 4 ? 32 : 128; }

// The range as one prefix when it is one.
std::string DescribeRange(const Range& r, int family) {
  if (r.lo == r.hi) return FormatAddr(r.lo, family);
  const int w = Width(family);
  for (int bits = 0; bits < w; ++bits) {
    const U128 host = bits == 0 ? FamilyMax(family) : (FamilyMax(family) >> bits);
    if ((r.lo & host) == 0 && r.hi == (r.lo | host)) {
      return fmt::format("{}/{}", FormatAddr(r.lo, family), bits);
    }
  }
  return FormatAddr(r.lo, family) + "-" + FormatAddr(r.hi, family);
}

}  // namespace

std::string AddrSet::Describe(int family) const {
  if (IsFull(family)) return family == 4 ? "every IPv4 source" : "every IPv6 source";
  std::string out;
  constexpr std::size_t kShown = 3;
  for (std::size_t i = 0; i < ranges_.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += DescribeRange(ranges_[i], family);
  }
  if (ranges_.size() > kShown) out += fmt::format(" and {} more", ranges_.size() - kShown);
  return out;
}

std::optional<Range> ParseAddrRange(std::string_view text, int family) {
  auto value = [family](std::string_view s) -> std::optional<U128> {
    auto ip = ParseIP(s);
    if (!ip) return std::nullopt;
    if ((family == 4) != ip->IsV4()) return std::nullopt;
    if (family == 4 && !ip->written_v4) return std::nullopt;  // ::ffff:a.b.c.d is IPv6's
    U128 v = 0;
    const int from = family == 4 ? 12 : 0;
    for (int i = from; i < 16; ++i) v = (v << 8) | ip->bytes[i];
    return v;
  };
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    auto base = value(text.substr(0, slash));
    auto bits = ParseDigits<int>(text.substr(slash + 1));
    if (!base || !bits || *bits > Width(family)) return std::nullopt;
    // The host part's bits; a shift by the whole width would be undefined.
    const U128 host = *bits == Width(family) ? 0 : (FamilyMax(family) >> *bits);
    return Range{*base & ~host & FamilyMax(family), (*base & ~host) | host};
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto lo = value(text.substr(0, dash));
    auto hi = value(text.substr(dash + 1));
    if (!lo || !hi || *lo > *hi) return std::nullopt;
    return Range{*lo, *hi};
  }
  auto v = value(text);
  if (!v) return std::nullopt;
  return Range{*v, *v};
}

// ---- what a match takes ----

Hit Hit::Sources(std::shared_ptr<const AddrSet> s, int family) {
  if (s->empty()) return None();
  if (s->IsFull(family)) return All();
  Hit h(Kind::kSources);
  h.sources_ = std::move(s);
  return h;
}

std::shared_ptr<const AddrSet> Hit::sources(int family) const {
  if (kind_ == Kind::kSources) return sources_;
  return std::make_shared<const AddrSet>(kind_ == Kind::kAll ? AddrSet::Full(family) : AddrSet());
}

Hit Hit::And(const Hit& o, int family) const {
  if (kind_ == Kind::kNone || o.kind_ == Kind::kNone) return None();
  if (kind_ == Kind::kUnknown || o.kind_ == Kind::kUnknown) return Unknown();
  if (kind_ == Kind::kAll) return o;
  if (o.kind_ == Kind::kAll) return *this;
  return Sources(sources_->Intersect(*o.sources_), family);
}

Hit Hit::Or(const Hit& o, int family) const {
  if (kind_ == Kind::kAll || o.kind_ == Kind::kAll) return All();
  if (kind_ == Kind::kUnknown || o.kind_ == Kind::kUnknown) return Unknown();
  if (kind_ == Kind::kNone) return o;
  if (o.kind_ == Kind::kNone) return *this;
  return Sources(sources_->Union(*o.sources_), family);
}

Hit Hit::Not(int family) const {
  switch (kind_) {
    case Kind::kNone:
      return All();
    case Kind::kAll:
      return None();
    case Kind::kUnknown:
      return Unknown();
    case Kind::kSources:
      return Sources(sources_->Complement(family), family);
  }
  return Unknown();
}

// ---- the walk ----

namespace {

constexpr int kMaxJumpDepth = 16;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string_view VerdictWord(Verdict v) { return v == Verdict::kDrop ? "drop" : "reject"; }

// What a stop of the packet stops: "inbound tcp/22" after a rule's verdict,
// "tcp/22" after a policy's "no accept for" (the port SSH is served on).
std::string WhatStops(const Packet& p, bool after_policy) {
  switch (p.kind) {
    case PacketKind::kSyn:
      return fmt::format("{}tcp/{}", after_policy ? "" : "inbound ", p.dport);
    case PacketKind::kAck:
    case PacketKind::kData:
      return fmt::format("established {}tcp/{}", after_policy ? "" : "inbound ", p.dport);
    case PacketKind::kNeighborSolicit:
    case PacketKind::kNeighborAdvert:
      return "IPv6 neighbour discovery";
  }
  return "";
}

struct Walker {
  const Table& table;
  const Packet& packet;
  std::string prefix;  // of the reasons
  const std::string& base;
  std::vector<Stop>* stops;

  void AddStop(AddrSet s, std::string reason) {
    stops->push_back({std::move(s), prefix + std::move(reason), base, packet.kind});
  }

  // The verdict for the part `matched` of `in`: accepted and stopped parts
  // leave `in`, a returned part goes back to the caller (`returned`), a
  // jumped-to chain's part comes back to `in` when that chain runs out,
  // and a goto's to the caller.
  void Apply(const Rule& rule, const Outcome& o, AddrSet matched, AddrSet* in, AddrSet* returned,
             int depth) {
    switch (o.verdict) {
      case Verdict::kNone:
      case Verdict::kUnknown:
        return;
      case Verdict::kAccept:
        *in = in->Minus(matched);
        return;
      case Verdict::kDrop:
      case Verdict::kReject:
        *in = in->Minus(matched);
        AddStop(std::move(matched), fmt::format("rule {} would {} {}", Quote(rule.text),
                                                VerdictWord(o.verdict), WhatStops(packet, false)));
        return;
      case Verdict::kReturn:
        *in = in->Minus(matched);
        *returned = returned->Union(matched);
        return;
      case Verdict::kJump:
      case Verdict::kGoto: {
        *in = in->Minus(matched);
        AddrSet back = Walk(o.target, std::move(matched), depth + 1);
        if (o.verdict == Verdict::kJump) {
          *in = in->Union(back);
        } else {
          *returned = returned->Union(back);
        }
        return;
      }
    }
  }

  // What of `in` comes back from the chain: it ran out or returned.
  AddrSet Walk(const std::string& name, AddrSet in, int depth) {
    auto it = table.chains.find(name);
    // A missing chain or a loop: nft and iptables refuse both; nothing is
    // decided for the packets.
    if (it == table.chains.end() || depth > kMaxJumpDepth) return in;
    AddrSet returned;
    const int f = packet.family;
    for (const Rule& rule : it->second.rules) {
      if (in.empty()) break;
      if (!rule.unread.empty()) continue;
      Hit h = Hit::All();
      for (const MatchFn& m : rule.matches) {
        h = h.And(m(packet), f);
        if (h.kind() == Hit::Kind::kNone) break;
      }
      if (h.unknown() || h.kind() == Hit::Kind::kNone) continue;
      AddrSet matched = h.kind() == Hit::Kind::kAll ? in : in.Intersect(*h.sources(f));
      if (matched.empty()) continue;
      if (rule.arms.empty()) {
        Apply(rule, rule.outcome, std::move(matched), &in, &returned, depth);
        continue;
      }
      // A map's keys are disjoint: each arm takes its own part.
      for (const Rule::Arm& arm : rule.arms) {
        const Hit k = arm.key(packet);
        if (k.unknown() || k.kind() == Hit::Kind::kNone) continue;
        AddrSet part = k.kind() == Hit::Kind::kAll ? matched : matched.Intersect(*k.sources(f));
        if (part.empty()) continue;
        matched = matched.Minus(part);
        Apply(rule, arm.outcome, std::move(part), &in, &returned, depth);
      }
    }
    return in.Union(returned);
  }
};

}  // namespace

void WalkBaseChain(const Table& table, const std::string& base, const Packet& packet,
                   const AddrSet& from, std::vector<Stop>* stops) {
  auto it = table.chains.find(base);
  if (it == table.chains.end()) return;
  const std::string prefix =
      table.label.empty() ? "" : table.label + (table.iptables ? " " + base : "") + ": ";
  Walker w{table, packet, prefix, base, stops};
  AddrSet rest = w.Walk(base, from, 0);
  const std::string& policy = it->second.policy;
  if (!rest.empty() && (policy == "drop" || policy == "reject")) {
    w.AddStop(std::move(rest),
              fmt::format("{} policy {} with no accept for {}",
                          Upper(it->second.hook.empty() ? "input" : it->second.hook), policy,
                          WhatStops(packet, true)));
  }
}

std::optional<Stopped> JudgeFlow(const std::vector<const Table*>& tables, const Flow& flow) {
  const int f = flow.family;
  std::vector<Stop> stops;
  for (PacketKind kind : PacketKindsOf(f)) {
    Packet p{f, kind, flow.iface ? &*flow.iface : nullptr, flow.dest, flow.port};
    // A solicitation goes to the solicited-node group of the address.
    if (kind == PacketKind::kNeighborSolicit && p.dest) {
      p.dest =
          (U128{0xff020000} << 96) | (U128{1} << 32) | (U128{0xff} << 24) | (*p.dest & 0xffffff);
    }
    for (const Table* t : tables) {
      if (std::find(t->families.begin(), t->families.end(), f) == t->families.end()) continue;
      for (const auto& [name, chain] : t->chains) {
        if (chain.hook.empty()) continue;
        if (!chain.devices.empty() &&
            (!p.iface || std::find(chain.devices.begin(), chain.devices.end(), *p.iface) ==
                             chain.devices.end())) {
          continue;
        }
        WalkBaseChain(*t, name, p, AddrSet::Full(f), &stops);
      }
    }
  }
  auto nd = [](const Stop& s) {
    return s.kind == PacketKind::kNeighborSolicit || s.kind == PacketKind::kNeighborAdvert;
  };
  for (const Client& c : flow.clients) {
    const std::string from = c.label.empty() ? "" : " from " + c.label;
    if (!c.every_source) {
      for (const Stop& s : stops) {
        if (s.sources.Intersects(c.sources)) return Stopped{s.reason + from, s.base, nd(s)};
      }
      continue;
    }
    // Every source: stopped only when no source gets through, perhaps by
    // several rules together.
    AddrSet covered;
    std::vector<const Stop*> by;
    for (const Stop& s : stops) {
      AddrSet part = s.sources.Intersect(c.sources).Minus(covered);
      if (part.empty()) continue;
      covered = covered.Union(part);
      by.push_back(&s);
      if (c.sources.Minus(covered).empty()) break;
    }
    if (by.empty() || !c.sources.Minus(covered).empty()) continue;
    const bool all_nd = std::all_of(by.begin(), by.end(), [&](const Stop* s) { return nd(*s); });
    if (by.size() == 1) return Stopped{by[0]->reason + from, by[0]->base, all_nd};
    std::string joined;
    for (const Stop* s : by) joined += (joined.empty() ? "" : "; ") + s->reason;
    return Stopped{joined + ", together" + (c.label.empty() ? " every source" : from), by[0]->base,
                   all_nd};
  }
  return std::nullopt;
}

// ---- values ----

std::optional<std::pair<int, int>> ParsePortRange(std::string_view text) {
  if (text == "ssh") return std::pair{22, 22};
  auto port = [](std::string_view s) -> std::optional<int> {
    auto v = ParseDigits<int>(s);
    if (!v || *v > 65535) return std::nullopt;
    return v;
  };
  const auto sep = text.find_first_of(":-");
  if (sep == std::string_view::npos) {
    auto v = port(text);
    if (!v) return std::nullopt;
    return std::pair{*v, *v};
  }
  // iptables writes an open end as ":1024" or "1024:".
  auto lo = sep == 0 ? std::optional<int>(0) : port(text.substr(0, sep));
  auto hi = sep + 1 == text.size() ? std::optional<int>(65535) : port(text.substr(sep + 1));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return std::pair{*lo, *hi};
}

Hit PortHit(int lo, int hi, bool source_port, const Packet& p) {
  if (!source_port) return Hit::If(lo <= p.dport && p.dport <= hi);
  if (lo <= kClientPortLo && kClientPortHi <= hi) return Hit::All();
  if (hi < kClientPortLo || lo > kClientPortHi) return Hit::None();
  return Hit::Unknown();
}

Hit IfaceHit(std::string_view pattern, char wild, const Packet& p) {
  const bool is_pattern = !pattern.empty() && pattern.back() == wild;
  const std::string_view stem = is_pattern ? pattern.substr(0, pattern.size() - 1) : pattern;
  if (!p.iface) {
    // The way in is not known: only what takes every interface (or only
    // loopback) is.
    if (is_pattern && stem.empty()) return Hit::All();
    if (!is_pattern && pattern == "lo") return Hit::None();
    return Hit::Unknown();
  }
  if (is_pattern) return Hit::If(p.iface->starts_with(stem));
  return Hit::If(*p.iface == pattern);
}

std::vector<PacketKind> PacketKindsOf(int family) {
  if (family == 4) return {PacketKind::kSyn, PacketKind::kAck, PacketKind::kData};
  return {PacketKind::kSyn, PacketKind::kAck, PacketKind::kData, PacketKind::kNeighborSolicit,
          PacketKind::kNeighborAdvert};
}

unsigned TcpFlagBits(PacketKind k) {
  switch (k) {
    case PacketKind::kSyn:
      return 0x02;
    case PacketKind::kAck:
      return 0x10;
    case PacketKind::kData:
      return 0x18;  // PSH, ACK
    default:
      return 0;
  }
}

unsigned CtStateBits(PacketKind k) {
  if (k == PacketKind::kSyn) return 0x08;  // new
  return IsTcp(k) ? 0x02 : 0x40;           // established; untracked
}

int Icmpv6Type(PacketKind k) {
  if (k == PacketKind::kNeighborSolicit) return 135;
  if (k == PacketKind::kNeighborAdvert) return 136;
  return 0;
}

std::optional<int> ParseIcmpv6Type(std::string_view text) {
  struct Name {
    std::string_view name;
    int type;
  };
  static constexpr Name kNames[] = {
      {"destination-unreachable", 1},
      {"packet-too-big", 2},
      {"time-exceeded", 3},
      {"parameter-problem", 4},
      {"echo-request", 128},
      {"echo-reply", 129},
      {"mld-listener-query", 130},
      {"mld-listener-report", 131},
      {"mld-listener-done", 132},
      {"mld-listener-reduction", 132},
      {"nd-router-solicit", 133},
      {"router-solicitation", 133},
      {"nd-router-advert", 134},
      {"router-advertisement", 134},
      {"nd-neighbor-solicit", 135},
      {"neighbor-solicitation", 135},
      {"neighbour-solicitation", 135},
      {"nd-neighbor-advert", 136},
      {"neighbor-advertisement", 136},
      {"neighbour-advertisement", 136},
      {"nd-redirect", 137},
      {"redirect", 137},
      {"mld2-listener-report", 143},
  };
  const std::string t = LowerASCII(text);
  for (const Name& n : kNames) {
    if (t == n.name) return n.type;
  }
  // ip6tables writes "135" or "135/0" (a type and its code).
  auto n = ParseDigits<int>(t.substr(0, t.find('/')));
  if (!n || *n > 255 || (t.find('/') != std::string::npos && t.substr(t.find('/') + 1) != "0")) {
    return std::nullopt;
  }
  return n;
}

namespace {

// Names joined by "," or "|" (with or without blanks), each of the table.
std::optional<unsigned> ParseBits(
    std::string_view text, std::initializer_list<std::pair<std::string_view, unsigned>> names) {
  unsigned bits = 0;
  std::size_t k = 0;
  bool any = false;
  while (k <= text.size()) {
    std::size_t e = text.find_first_of(",|", k);
    if (e == std::string_view::npos) e = text.size();
    const std::string name = LowerASCII(TrimSpace(text.substr(k, e - k)));
    k = e + 1;
    if (name.empty()) continue;
    bool found = false;
    for (auto [n, v] : names) {
      if (name == n) {
        bits |= v;
        found = true;
      }
    }
    if (!found) {
      auto v = ParseInt<unsigned>(name.starts_with("0x") ? name.substr(2) : name,
                                  name.starts_with("0x") ? 16 : 10);
      if (!v) return std::nullopt;
      bits |= *v;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return bits;
}

}  // namespace

std::optional<unsigned> ParseTcpFlags(std::string_view text) {
  return ParseBits(text, {{"fin", 0x01},
                          {"syn", 0x02},
                          {"rst", 0x04},
                          {"psh", 0x08},
                          {"ack", 0x10},
                          {"urg", 0x20},
                          {"ecn", 0x40},
                          {"ece", 0x40},
                          {"cwr", 0x80},
                          {"all", 0x3f},
                          {"none", 0}});
}

std::optional<unsigned> ParseCtStates(std::string_view text) {
  return ParseBits(text, {{"invalid", 0x01},
                          {"established", 0x02},
                          {"related", 0x04},
                          {"new", 0x08},
                          {"untracked", 0x40}});
}

std::optional<Rate> ParseRate(std::string_view text) {
  // "10/second", "3/min", "1kb/s", "10 kbytes/second" (the caller joins the words).
  std::string t;
  for (char c : text) {
    if (c != ' ') t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto slash = t.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string amount = t.substr(0, slash);
  const std::string unit = t.substr(slash + 1);
  struct Unit {
    std::string_view name;
    double seconds;
  };
  static constexpr Unit kUnits[] = {{"s", 1},     {"sec", 1},     {"second", 1}, {"m", 60},
                                    {"min", 60},  {"minute", 60}, {"h", 3600},   {"hour", 3600},
                                    {"d", 86400}, {"day", 86400}, {"w", 604800}, {"week", 604800}};
  double per = 0;
  for (const Unit& u : kUnits) {
    if (unit == u.name) per = u.seconds;
  }
  if (per == 0) return std::nullopt;
  double scale = 1;
  bool bytes = false;
  for (auto [suffix, s] : {std::pair<std::string_view, double>{"kbytes", 1024},
                           {"mbytes", 1048576},
                           {"bytes", 1},
                           {"kb", 1024},
                           {"mb", 1048576},
                           {"b", 1}}) {
    if (amount.size() > suffix.size() && std::string_view(amount).ends_with(suffix)) {
      amount.resize(amount.size() - suffix.size());
      scale = s;
      bytes = true;
      break;
    }
  }
  auto n = ParseDigits<std::uint64_t>(amount);
  if (!n) return std::nullopt;
  return Rate{static_cast<double>(*n) * scale / per, bytes};
}

Hit RateHit(const Rate& r, bool over, PacketKind k) {
  // A connection's first packet finds the bucket with its burst; the later
  // ones keep within a rate only when it carries a session.
  const bool within =
      k == PacketKind::kSyn || !IsTcp(k) || r.per_second >= (r.bytes ? 1024.0 : 1.0);
  return Hit::If(within != over);
}

}  // namespace nv::firewall::hostprobe
