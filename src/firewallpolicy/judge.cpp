#include "firewallpolicy/judge.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "firewallpolicy/lines.h"

namespace nv::firewallpolicy {
namespace {

using nodeself::Prefix;

// Tokens of a line: words, quoted strings (kept with their quotes) and the
// punctuation "{", "}" and "," on their own.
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

bool IsVerdict(std::string_view t) {
  return t == "accept" || t == "drop" || t == "reject" || t == "return";
}

// "jump NAME" and "goto NAME" are verdicts of their own.
bool IsChainVerdict(std::string_view t) { return t == "jump" || t == "goto"; }

Match Not(Match m) {
  if (m == Match::kYes) return Match::kNo;
  if (m == Match::kNo) return Match::kYes;
  return m;
}

std::string Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Any Yes wins, then any Maybe; No only when every item says No.
template <typename F>
Match AnyOf(const std::vector<std::string>& items, F&& f) {
  Match m = Match::kNo;
  for (const std::string& it : items) {
    const Match x = f(it);
    if (x == Match::kYes) return x;
    if (x == Match::kMaybe) m = x;
  }
  return m;
}

Match InterfaceMatches(const std::vector<std::string>& names, const std::string& itf) {
  if (itf.empty()) return Match::kMaybe;
  return AnyOf(names, [&](const std::string& quoted) {
    const std::string n = Unquote(quoted);
    // nft reads a trailing "*" as "any name that begins so".
    if (!n.empty() && n.back() == '*') {
      return std::string_view(itf).starts_with(std::string_view(n).substr(0, n.size() - 1))
                 ? Match::kYes
                 : Match::kNo;
    }
    return n == itf ? Match::kYes : Match::kNo;
  });
}

std::string ProtoName(Packet::Proto p) {
  switch (p) {
    case Packet::Proto::kTcp:
      return "tcp";
    case Packet::Proto::kUdp:
      return "udp";
    case Packet::Proto::kIcmp:
      return "icmp";
    case Packet::Proto::kIcmpv6:
      return "icmpv6";
  }
  return "";
}

Match ProtoMatches(const std::vector<std::string>& names, const Packet& p) {
  return AnyOf(names, [&](const std::string& n) {
    const std::string want = n == "ipv6-icmp" ? "icmpv6" : n;
    if (want == "tcp" || want == "udp" || want == "icmp" || want == "icmpv6") {
      return want == ProtoName(p.proto) ? Match::kYes : Match::kNo;
    }
    return Match::kMaybe;
  });
}

Match PortMatches(const std::vector<std::string>& ports, int port) {
  return AnyOf(ports, [&](const std::string& v) {
    auto n = ParseDigits<int>(v);
    if (n) return *n == port ? Match::kYes : Match::kNo;
    const auto dash = v.find('-');
    if (dash != std::string::npos) {
      auto lo = ParseDigits<int>(std::string_view(v).substr(0, dash));
      auto hi = ParseDigits<int>(std::string_view(v).substr(dash + 1));
      if (lo && hi) return *lo <= port && port <= *hi ? Match::kYes : Match::kNo;
    }
    return Match::kMaybe;
  });
}

// Packets (or bytes) per second of a limit's rate tokens; nullopt when the
// tokens do not read as a rate.
struct Rate {
  double per_second = 0;
  bool bytes = false;
};
std::optional<Rate> ReadRate(const std::vector<std::string>& t, std::size_t* i) {
  if (*i >= t.size()) return std::nullopt;
  std::string_view first = t[*i];
  const auto slash = first.find('/');
  auto number = [](std::string_view s) -> std::optional<double> {
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !(v >= 0)) return std::nullopt;
    return v;
  };
  auto per = [](std::string_view unit) -> double {
    if (unit == "second") return 1;
    if (unit == "minute") return 60;
    if (unit == "hour") return 3600;
    if (unit == "day") return 86400;
    if (unit == "week") return 604800;
    return 0;
  };
  if (slash != std::string_view::npos) {
    auto n = number(first.substr(0, slash));
    const double d = per(first.substr(slash + 1));
    if (!n || d == 0) return std::nullopt;
    ++*i;
    return Rate{*n / d, false};
  }
  auto n = number(first);
  if (!n || *i + 1 >= t.size()) return std::nullopt;
  std::string_view unit = t[*i + 1];
  const auto us = unit.find('/');
  if (us == std::string_view::npos) return std::nullopt;
  const std::string_view size = unit.substr(0, us);
  const double scale = size == "bytes"    ? 1.0
                       : size == "kbytes" ? 1024.0
                       : size == "mbytes" ? 1048576.0
                                          : 0.0;
  const double d = per(unit.substr(us + 1));
  if (scale == 0 || d == 0) return std::nullopt;
  *i += 2;
  return Rate{*n * scale / d, true};
}

// Whether a new connection from a source a meter has not met is under the
// meter's rate. A packet limit's bucket holds five packets, so the first is
// always under it; a byte limit's holds one second of its rate, which must
// take the connection's first packet. A meter that the session's every
// packet meets is over its rate sooner or later, whatever the rate.
bool UnderForNew(const Rate& r, bool only_new) {
  if (!only_new) return false;
  return !r.bytes || r.per_second >= kMeterNewBytesPerSecond;
}

// The width of a meter key's mask ("ip6 saddr & MASK"): its leading ones,
// or -1 for a mask of the other family or with a one after a zero, whose
// key gathers sources from everywhere.
int MaskWidth(std::string_view text, bool v4) {
  const auto a = ParseIP(text);
  if (!a || a->IsV4() != v4) return -1;
  const std::uint8_t* b = v4 ? a->V4() : a->bytes.data();
  const int bits = v4 ? 32 : 128;
  int width = 0;
  for (int k = 0; k < bits; ++k) {
    const bool one = ((b[k / 8] >> (7 - k % 8)) & 1) != 0;
    if (one && width < k) return -1;
    if (one) ++width;
  }
  return width;
}

// ---- reading the script ----

std::optional<std::vector<Prefix>> Elements(const Context& ctx, std::string_view text, bool v4,
                                            bool* unreadable, std::optional<Error>* ended) {
  text = TrimSpace(text);
  if (!text.starts_with("{") || !text.ends_with("}")) return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::vector<Prefix> out;
  std::size_t i = 0;
  for (std::size_t n = 0; i <= text.size(); ++n) {
    if ((*ended = nodeself::EndedAt(ctx, n))) return std::nullopt;
    std::size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    const std::string_view e = TrimSpace(text.substr(i, j - i));
    i = j + 1;
    if (e.empty()) continue;
    // An IPv6 set may hold an IPv4-mapped address (a packet never comes
    // from one); an IPv4 set holds IPv4 alone.
    auto p = nodeself::ParsePrefix(e);
    if (!p || (v4 && !p->IsV4()) || (!v4 && e.find(':') == std::string_view::npos)) {
      *unreadable = true;
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

// "type filter hook input priority 0; policy drop;"
bool ChainHeader(std::string_view line, Ruleset::Chain* c) {
  const auto t = Tokens(line);
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] == "hook") c->hook = t[i + 1];
    if (t[i] == "policy") {
      c->policy = t[i + 1];
      if (c->policy.ends_with(";")) c->policy.pop_back();
    }
  }
  return !c->hook.empty();
}

}  // namespace

std::optional<Ruleset> Ruleset::Read(std::string_view script) {
  return *Read(Context::Background(), script);
}

Result<std::optional<Ruleset>> Ruleset::Read(const Context& ctx, std::string_view script) {
  Ruleset rs;
  std::optional<Error> ended;
  enum class In { kTop, kTable, kSet, kChain } in = In::kTop;
  Set set;
  Chain chain;
  bool header_read = false;
  for (std::string_view raw : SplitLines(script)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    switch (in) {
      case In::kTop:
        if (line == "table inet norvale_filter {") in = In::kTable;
        break;
      case In::kTable:
        if (line == "}") {
          in = In::kTop;
        } else if (line.starts_with("set ") && line.ends_with("{")) {
          set = Set{};
          set.name = std::string(TrimSpace(line.substr(4, line.size() - 5)));
          in = In::kSet;
        } else if (line.starts_with("chain ") && line.ends_with("{")) {
          chain = Chain{};
          chain.name = std::string(TrimSpace(line.substr(6, line.size() - 7)));
          header_read = false;
          in = In::kChain;
        } else {
          return std::nullopt;
        }
        break;
      case In::kSet:
        if (line == "}") {
          if ((ended = ctx.Err())) return Fail(*ended);
          // Each probe asks the set for its source: a search, not a walk.
          set.index = nodeself::PrefixIndex(set.elements, false);
          rs.sets_.push_back(std::move(set));
          in = In::kTable;
        } else if (line.starts_with("type ")) {
          const std::string_view type = TrimSpace(line.substr(5));
          if (type != "ipv4_addr" && type != "ipv6_addr") return std::nullopt;
          set.v4 = type == "ipv4_addr";
        } else if (line.starts_with("elements = ")) {
          auto e = Elements(ctx, line.substr(11), set.v4, &set.unreadable, &ended);
          if (ended) return Fail(*ended);
          if (!e) return std::nullopt;
          set.elements = std::move(*e);
        } else if (!line.starts_with("flags ")) {
          return std::nullopt;
        }
        break;
      case In::kChain:
        // A chain without a type line is a regular chain, entered only by
        // a jump.
        if (line == "}") {
          rs.chains_.push_back(std::move(chain));
          in = In::kTable;
        } else if (!header_read && line.starts_with("type ")) {
          if (!ChainHeader(line, &chain)) return std::nullopt;
          header_read = true;
        } else {
          header_read = true;
          chain.lines.emplace_back(line);
        }
        break;
    }
  }
  if (in != In::kTop) return std::nullopt;
  rs.has_table_ = !rs.chains_.empty();
  return rs;
}

const Ruleset::Chain* Ruleset::FindChain(std::string_view hook) const {
  for (const Chain& c : chains_) {
    if (c.hook == hook) return &c;
  }
  return nullptr;
}

const Ruleset::Chain* Ruleset::FindChainNamed(std::string_view name) const {
  for (const Chain& c : chains_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const Ruleset::Set* Ruleset::FindSet(std::string_view name) const {
  for (const Set& s : sets_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Match Ruleset::LineMatches(std::string_view line, const Packet& p, bool only_new,
                           std::string* verdict) const {
  const std::vector<std::string> t = Tokens(line);
  verdict->clear();
  Match m = Match::kYes;
  auto meet = [&m](Match x) {
    if (x == Match::kNo) m = Match::kNo;
    if (x == Match::kMaybe && m == Match::kYes) m = Match::kMaybe;
  };
  bool unknown = false;
  std::size_t i = 0;
  auto word = [&](std::string_view w) {
    if (i < t.size() && t[i] == w) {
      ++i;
      return true;
    }
    return false;
  };
  while (i < t.size() && !unknown && verdict->empty()) {
    const std::string tok = t[i++];
    if (tok == "comment") break;
    if (IsVerdict(tok)) {
      *verdict = tok;
    } else if (IsChainVerdict(tok)) {
      if (i >= t.size()) {
        unknown = true;
        break;
      }
      *verdict = tok + " " + t[i++];
    } else if (tok == "counter") {
    } else if (tok == "iifname" || tok == "oifname") {
      auto names = Value(t, &i);
      if (!names) {
        unknown = true;
        break;
      }
      meet(InterfaceMatches(*names, tok == "iifname" ? p.iif : p.oif));
    } else if (tok == "ct" && word("state")) {
      std::vector<std::string> states;
      do {
        if (i >= t.size()) break;
        states.push_back(t[i++]);
      } while (word(","));
      meet(std::find(states.begin(), states.end(), p.ct) != states.end() ? Match::kYes
                                                                         : Match::kNo);
      // What follows on this line meets no established packet.
      only_new =
          only_new || (std::find(states.begin(), states.end(), "established") == states.end());
    } else if (tok == "meta" && word("l4proto")) {
      auto protos = Value(t, &i);
      if (!protos) {
        unknown = true;
        break;
      }
      meet(ProtoMatches(*protos, p));
    } else if ((tok == "tcp" || tok == "udp" || tok == "th") && word("dport")) {
      auto ports = Value(t, &i);
      if (!ports) {
        unknown = true;
        break;
      }
      const bool transport = p.proto == Packet::Proto::kTcp || p.proto == Packet::Proto::kUdp;
      if (tok == "th" && !transport) {
        meet(Match::kMaybe);  // the bytes at that offset of another header
      } else if (tok != "th" && ProtoName(p.proto) != tok) {
        meet(Match::kNo);
      } else {
        meet(PortMatches(*ports, p.dport));
      }
    } else if ((tok == "icmpv6" || tok == "icmp") && word("type")) {
      auto types = Value(t, &i);
      if (!types) {
        unknown = true;
        break;
      }
      const bool proto = tok == "icmpv6" ? p.proto == Packet::Proto::kIcmpv6 && !p.v4
                                         : p.proto == Packet::Proto::kIcmp && p.v4;
      meet(proto && std::find(types->begin(), types->end(), p.icmp_type) != types->end()
               ? Match::kYes
               : Match::kNo);
    } else if ((tok == "ip" || tok == "ip6") && word("saddr")) {
      const bool negated = word("!=");
      auto values = Value(t, &i);
      if (!values) {
        unknown = true;
        break;
      }
      if ((tok == "ip") != p.v4) {
        meet(Match::kNo);
        continue;
      }
      auto in = [&](Match x) { return negated ? Not(x) : x; };
      meet(in(AnyOf(*values, [&](const std::string& v) {
        if (v.starts_with("@")) {
          const Set* s = FindSet(std::string_view(v).substr(1));
          if (s == nullptr || s->v4 != p.v4) return Match::kMaybe;
          if (s->index.Contains(p.src)) return Match::kYes;
          return s->unreadable ? Match::kMaybe : Match::kNo;
        }
        auto pre = nodeself::ParsePrefix(v);
        if (!pre) return Match::kMaybe;
        return pre->Contains(p.src) ? Match::kYes : Match::kNo;
      })));
    } else if (tok == "meter") {
      // meter NAME [size N] { ip saddr [& MASK] [timeout T] limit rate R [burst B unit] }
      if (i < t.size()) ++i;
      if (word("size") && i < t.size()) ++i;
      bool key_v4 = true, read = word("{");
      if (read && word("ip")) {
        read = word("saddr");
      } else if (read && word("ip6")) {
        key_v4 = false;
        read = word("saddr");
      } else {
        read = false;
      }
      int key_bits = key_v4 ? 32 : 128;
      if (read && (word("&") || word("and"))) {
        read = i < t.size();
        if (read) key_bits = MaskWidth(t[i++], key_v4);
      }
      // A key wider than one client's is spent by others as well: its
      // budget may be gone before the client's first packet.
      const bool one_client = key_bits >= (key_v4 ? kMeterKeyBitsV4 : kMeterKeyBitsV6);
      if (read && word("timeout")) read = i++ < t.size();
      std::optional<Rate> rate;
      bool over = false;
      if (read && word("limit") && word("rate")) {
        over = word("over");
        rate = ReadRate(t, &i);
      }
      if (rate && word("burst")) i += 2;
      if (!rate || !word("}")) {
        unknown = true;
        break;
      }
      if (key_v4 != p.v4) {
        meet(Match::kNo);
      } else if (over) {
        // Over the rate: a key the meter has not met (or cannot add, being
        // full) is under it.
        meet(one_client && UnderForNew(*rate, only_new) ? Match::kNo : Match::kMaybe);
      } else {
        // Under the rate: no match for a source a full meter cannot add.
        meet(Match::kMaybe);
      }
    } else {
      unknown = true;
    }
  }
  if (unknown) {
    // The verdict still ends the line; what the reader could not follow may
    // match. A line without a verdict it can read (a jump, say) may drop.
    std::size_t end = t.size();
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (t[k] == "comment") end = k;
    }
    verdict->clear();
    for (std::size_t k = end; k-- > 0;) {
      if (IsVerdict(t[k])) {
        *verdict = t[k];
        break;
      }
      if (k + 1 < end && IsChainVerdict(t[k])) {
        *verdict = t[k] + " " + t[k + 1];
        break;
      }
    }
    if (verdict->empty()) *verdict = "drop";
    return m == Match::kNo ? Match::kNo : Match::kMaybe;
  }
  return m;
}

Ruleset::Outcome Ruleset::Walk(const Chain& chain, const Packet& p) const {
  return WalkFrom(chain, 0, p, false, 0);
}

namespace {

constexpr int kMaxJumps = 16;

bool Accepts(const Ruleset::Outcome& o) { return o.verdict == "accept"; }
bool Returns(const Ruleset::Outcome& o) { return o.verdict == "return"; }

// The worse for the packet of two ways it may go: any drop, then a return
// (the caller's lines decide, and may drop), then an accept.
Ruleset::Outcome Worse(const Ruleset::Outcome& a, const Ruleset::Outcome& b) {
  if (Accepts(a)) return b;
  if (Accepts(b) || Returns(b)) return a;
  if (Returns(a)) return b;
  return {"maybe-drop", a.line};
}

}  // namespace

bool Ruleset::TwinKeptOut(const Chain& chain, std::size_t i, const Packet& p, bool kept_out) const {
  if (kept_out) return true;
  Packet twin = p;
  twin.ct = "established";
  std::string v;
  for (std::size_t j = 0; j < i; ++j) {
    if (LineMatches(chain.lines[j], twin, true, &v) == Match::kYes && v == "accept") return true;
  }
  return false;
}

Ruleset::Outcome Ruleset::WalkFrom(const Chain& chain, std::size_t from, const Packet& p,
                                   bool twin_kept_out, int depth) const {
  const bool base = !chain.hook.empty();
  // A regular chain that ends returns to the line after its jump.
  const Outcome end = base ? Outcome{chain.policy == "accept" ? "accept" : chain.policy, ""}
                           : Outcome{"return", ""};
  for (std::size_t i = from; i < chain.lines.size(); ++i) {
    const std::string& line = chain.lines[i];
    // Whether the packets of an established session reach this line: a
    // meter that meets them must have room for the whole session, and a
    // chain jumped to is reached by those the jump passes on.
    const bool meter = line.find("meter ") != std::string::npos;
    const bool chained =
        line.find("jump ") != std::string::npos || line.find("goto ") != std::string::npos;
    const bool only_new =
        p.ct == "new" && (meter || chained) && TwinKeptOut(chain, i, p, twin_kept_out);
    std::string verdict;
    const Match m = LineMatches(line, p, only_new, &verdict);
    if (verdict.empty() || m == Match::kNo) continue;
    if (verdict == "accept") {
      if (m == Match::kYes) return {verdict, line};
      continue;
    }
    if (verdict == "return") {
      const Outcome back = base ? end : Outcome{"return", line};
      if (m == Match::kYes) return back;
      return Worse(back, WalkFrom(chain, i + 1, p, twin_kept_out, depth));
    }
    if (verdict.starts_with("jump ") || verdict.starts_with("goto ")) {
      const Chain* target = FindChainNamed(std::string_view(verdict).substr(5));
      if (target == nullptr || target->hook.size() > 0 || depth >= kMaxJumps) {
        return {m == Match::kYes ? "drop" : "maybe-drop", line};
      }
      bool sub_kept_out = only_new;
      if (p.ct == "new" && !sub_kept_out) {
        Packet twin = p;
        twin.ct = "established";
        std::string v;
        sub_kept_out = LineMatches(line, twin, true, &v) == Match::kNo;
      }
      Outcome sub = WalkFrom(*target, 0, p, sub_kept_out, depth + 1);
      // A goto's chain returns for this one.
      if (Returns(sub) && verdict.starts_with("goto ")) sub = base ? end : Outcome{"return", line};
      if (Returns(sub) && verdict.starts_with("jump ")) continue;
      if (m == Match::kYes) return sub;
      if (Accepts(sub)) continue;
      return Worse(sub, WalkFrom(chain, i + 1, p, twin_kept_out, depth));
    }
    return {m == Match::kYes ? verdict : "maybe-drop", line};
  }
  return end;
}

namespace {

struct Probe {
  std::string what;  // what the packet stands for, for the message
  Packet packet;
  bool ssh = false;
};

std::string Family(bool v4) { return v4 ? "IPv4" : "IPv6"; }

std::string Verb(std::string_view verdict) {
  if (verdict == "reject") return "would be rejected";
  if (verdict == "maybe-drop") return "may be dropped (a line the guard cannot follow)";
  return "would be dropped";
}

std::string By(const Ruleset::Chain& c, const Ruleset::Outcome& o) {
  if (o.line.empty()) return fmt::format("the {} chain's policy {}", c.name, c.policy);
  return fmt::format("the {} chain's line {}", c.name, Quote(o.line));
}

const Prefix& V4Space() {
  static const Prefix p = *nodeself::ParsePrefix("0.0.0.0/0");
  return p;
}
const Prefix& V6Space() {
  static const Prefix p = *nodeself::ParsePrefix("2000::/3");
  return p;
}

// The connection an operator anywhere would open: from an address off the
// node and off its own networks (a ruleset that lets in only the node's
// neighbours shuts out everyone else) that no set of the ruleset holds.
// When the sets hold every such address, an operator anywhere meets them,
// so the connection comes from the first of them all the same (in_sets
// says so).
struct Outside {
  IPAddr addr;
  bool in_sets = false;
};
std::optional<Outside> OutsideSource(const Ruleset& rs, const nodeself::NeverDrop& never,
                                     const std::vector<Prefix>& own_networks, bool v4) {
  std::vector<Prefix> covered = own_networks;
  for (const auto& g : never.guarded()) covered.push_back(g.prefix);
  if (v4) {
    for (const char* reserved : {"0.0.0.0/8", "127.0.0.0/8", "224.0.0.0/3"}) {
      covered.push_back(*nodeself::ParsePrefix(reserved));
    }
  }
  const Prefix& space = v4 ? V4Space() : V6Space();
  // The sets' own indexes, built as they were read: a large set is not
  // copied and sorted again for each family.
  std::vector<const nodeself::PrefixIndex*> sets;
  for (const Ruleset::Set& s : rs.sets()) {
    if (s.v4 == v4) sets.push_back(&s.index);
  }
  if (auto free = nodeself::FirstUncovered(space, covered, sets)) return Outside{*free};
  if (auto any = nodeself::FirstUncovered(space, std::move(covered))) return Outside{*any, true};
  return std::nullopt;
}

bool ReachedOver(const nodeself::Interface& itf, bool v4) {
  static const Prefix link_local4 = *nodeself::ParsePrefix("169.254.0.0/16");
  static const Prefix link_local6 = *nodeself::ParsePrefix("fe80::/10");
  return std::any_of(itf.addrs.begin(), itf.addrs.end(), [&](const nodeself::InterfaceAddress& a) {
    return a.ip.IsV4() == v4 && !(v4 ? link_local4 : link_local6).Contains(a.ip);
  });
}

Packet Make(bool v4, const IPAddr& src, const std::string& iif, Packet::Proto proto) {
  Packet p;
  p.v4 = v4;
  p.src = src;
  p.iif = iif;
  p.proto = proto;
  return p;
}

}  // namespace

std::optional<std::string> JudgeRuleset(std::string_view script,
                                        const std::optional<nodeself::HostView>& host,
                                        const JudgeOptions& opts) {
  return JudgeRuleset(Context::Background(), script, host, opts);
}

std::optional<std::string> JudgeRuleset(const Context& ctx, std::string_view script,
                                        const std::optional<nodeself::HostView>& host,
                                        const JudgeOptions& opts) {
  auto unjudged = [](const Error& why) {
    return fmt::format("firewallpolicy: the rendered ruleset was not judged in time: {}",
                       why.message());
  };
  auto read = Ruleset::Read(ctx, script);
  if (!read) return unjudged(read.error());
  const std::optional<Ruleset>& rs = *read;
  if (!rs) return "firewallpolicy: the rendered ruleset cannot be read back to judge it";
  const Ruleset::Chain* input = rs->FindChain("input");
  if (!rs->HasTable() || input == nullptr) return std::nullopt;
  const Ruleset::Chain* output = rs->FindChain("output");
  const nodeself::NeverDrop never = host ? nodeself::NeverDrop(*host) : nodeself::NeverDrop();

  // The interfaces an outside connection arrives on (up, with addresses);
  // a host not read, or one with none, gets one whose name no line can be
  // sure of.
  std::vector<nodeself::Interface> outside;
  std::string lo = "lo";
  std::vector<IPAddr> own;
  if (host) {
    for (const nodeself::Interface& itf : host->interfaces) {
      if (itf.loopback) {
        lo = itf.name;
      } else if (itf.up && !itf.addrs.empty()) {
        outside.push_back(itf);
      }
      for (const auto& a : itf.addrs) own.push_back(a.ip);
    }
  }
  const bool known = !outside.empty();
  if (!known) outside.emplace_back();
  std::vector<Prefix> own_hosts;
  for (const IPAddr& o : own) own_hosts.push_back(nodeself::NetworkOf(o, o.IsV4() ? 32 : 128));
  // A host not read is judged where SSH is served by default.
  const std::vector<int> ssh_ports =
      host && !host->ssh_ports.empty() ? host->ssh_ports : std::vector<int>{22};
  std::vector<Prefix> own_networks;
  if (host) {
    for (const nodeself::Interface& itf : host->interfaces) {
      for (const auto& a : itf.addrs) own_networks.push_back(a.network);
    }
  }

  std::vector<Probe> probes;
  std::optional<std::optional<Outside>> far_of[2];
  for (const nodeself::Interface& itf : outside) {
    const std::string on = itf.name.empty() ? "any interface" : itf.name;
    for (bool v4 : {true, false}) {
      if (known && !itf.HasFamily(v4)) continue;
      // A neighbour on the node's own networks is any client: on a shared
      // network another tenant, as droppable as anyone. What must get in
      // is an outside client no set holds and the logged-in operators.
      std::vector<std::pair<std::string, IPAddr>> sources;
      std::optional<IPAddr> link_local;
      for (const auto& a : itf.addrs) {
        if (v4 || !a.network.Text().starts_with("fe80:")) continue;
        std::vector<Prefix> avoid = own_hosts;
        avoid.push_back(nodeself::NetworkOf(a.network.addr, 128));
        if (auto n = nodeself::FirstUncovered(a.network, avoid)) link_local = *n;
      }
      if (host) {
        for (const IPAddr& peer : host->ssh_peers) {
          if (peer.IsV4() == v4) {
            sources.emplace_back(fmt::format("the SSH peer {}", FormatIP(peer)), peer);
          }
        }
      }
      // The same for every interface: the sets are sorted once a family.
      auto& far_slot = far_of[v4 ? 0 : 1];
      if (!far_slot) {
        if (auto ended = ctx.Err()) return unjudged(*ended);
        far_slot = OutsideSource(*rs, never, own_networks, v4);
      }
      const std::optional<Outside> outside_source = *far_slot;
      const std::optional<IPAddr> far =
          outside_source ? std::optional<IPAddr>(outside_source->addr) : std::nullopt;
      if (outside_source) {
        sources.emplace_back(
            outside_source->in_sets
                ? fmt::format("an outside address ({}; the sets hold every one)", FormatIP(*far))
                : fmt::format("an outside address in no set ({})", FormatIP(*far)),
            *far);
      }
      // An interface with link-local addresses alone (a container's veth,
      // say) is not how the node is reached.
      if (opts.ssh && (!known || ReachedOver(itf, v4))) {
        for (int port : ssh_ports) {
          // Where SSH is served elsewhere than on 22, the message says so.
          const std::string ssh = port == 22 ? "SSH" : fmt::format("SSH (served on port {})", port);
          for (const auto& [who, src] : sources) {
            Probe pr{fmt::format("{} {} from {} arriving on {}", Family(v4), ssh, who, on),
                     Make(v4, src, itf.name, Packet::Proto::kTcp), true};
            pr.packet.dport = port;
            probes.push_back(std::move(pr));
          }
        }
      }
      if (v4) continue;
      // IPv6 works only while neighbour discovery and its errors get in.
      const IPAddr neighbour = link_local.value_or(*ParseIP("fe80::1"));
      for (const char* type : {"nd-neighbor-solicit", "nd-neighbor-advert", "nd-router-advert"}) {
        Packet p = Make(false, neighbour, itf.name, Packet::Proto::kIcmpv6);
        p.icmp_type = type;
        probes.push_back({fmt::format("IPv6 neighbour discovery ({} from {}) on {}", type,
                                      FormatIP(neighbour), on),
                          p});
      }
      Packet ptb = Make(false, far.value_or(neighbour), itf.name, Packet::Proto::kIcmpv6);
      ptb.icmp_type = "packet-too-big";
      probes.push_back(
          {fmt::format("IPv6 packet-too-big from {} on {}", FormatIP(ptb.src), on), ptb});
    }
  }
  if (opts.loopback) {
    std::vector<IPAddr> selves = {*ParseIP("127.0.0.1"), *ParseIP("::1")};
    for (const IPAddr& o : own) {
      if (std::none_of(selves.begin(), selves.end(),
                       [&](const IPAddr& s) { return s.bytes == o.bytes; })) {
        selves.push_back(o);
      }
    }
    for (const IPAddr& s : selves) {
      Packet p = Make(s.IsV4(), s, lo, Packet::Proto::kTcp);
      p.dport = 8080;
      probes.push_back({fmt::format("the node's own traffic from {} over {}", FormatIP(s), lo), p});
    }
  }

  for (const Probe& pr : probes) {
    if (auto ended = ctx.Err()) return unjudged(*ended);
    const Ruleset::Chain* chain = input;
    Ruleset::Outcome out = rs->Walk(*input, pr.packet);
    std::string what = pr.what;
    if (out.verdict == "accept" && pr.packet.proto == Packet::Proto::kTcp) {
      // A connection is more than its first packet: the rest of it must
      // get in too.
      Packet later = pr.packet;
      later.ct = "established";
      out = rs->Walk(*input, later);
      if (out.verdict != "accept") what += ": the connection's later packets";
    }
    if (out.verdict == "accept" && output != nullptr) {
      // The reply leaves through the output chain.
      Packet reply = pr.packet;
      reply.oif = reply.iif;
      reply.iif.clear();
      reply.ct = "established";
      out = rs->Walk(*output, reply);
      chain = output;
    }
    if (out.verdict == "accept") continue;
    std::string msg =
        fmt::format("firewallpolicy: {} {} by {}", what, Verb(out.verdict), By(*chain, out));
    if (pr.ssh) msg += " (set acknowledge_no_ssh_path to override)";
    return msg;
  }
  return std::nullopt;
}

}  // namespace nv::firewallpolicy
