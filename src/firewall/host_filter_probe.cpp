#include "firewall/host_filter_probe.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include "base/files.h"

#include "base/text.h"
#include "commands/tables.h"

namespace nv::firewall {
namespace {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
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

bool ParsePort(std::string_view s, int* out) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// One port element: "22", "20:30" (iptables) or "20-30" (nft).
bool ElementHas22(std::string_view e) {
  int lo = 0, hi = 0;
  const auto sep = e.find_first_of(":-");
  if (sep == std::string_view::npos) return ParsePort(e, &lo) && lo == 22;
  return ParsePort(e.substr(0, sep), &lo) && ParsePort(e.substr(sep + 1), &hi) && lo <= 22 &&
         22 <= hi;
}

// Whether an element of a list split at any of the separators holds 22.
bool ListHas22(std::string_view values, std::string_view separators) {
  for (std::size_t k = 0; k <= values.size();) {
    std::size_t e = values.find_first_of(separators, k);
    if (e == std::string_view::npos) e = values.size();
    if (ElementHas22(values.substr(k, e - k))) return true;
    k = e + 1;
  }
  return false;
}

// The line with its double-quoted parts (comments) removed.
std::string Unquoted(std::string_view line) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else {
      out += c;
    }
  }
  return out;
}

// Braces outside double-quoted text.
int BraceDelta(std::string_view line) {
  const std::string bare = Unquoted(line);
  return static_cast<int>(std::count(bare.begin(), bare.end(), '{') -
                          std::count(bare.begin(), bare.end(), '}'));
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('\n', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// ---- what a rule covers ----

// The packets the probe asks about: the first packet of a new TCP
// connection to port 22, or a later packet of an established one, of one
// address family, from any source, arriving on any interface but loopback.
struct Conn {
  int family = 4;  // 4 or 6
  bool is_new = true;
};

// How much of those packets a rule's match takes. The probe proves a
// lock-out only from matches it reads in full: a match it cannot read, or
// one narrower than every such packet, decides nothing.
enum class Cover {
  kNone,       // none of them
  kSome,       // some of them, or the probe cannot tell
  kDropsOnly,  // interfaces named by a pattern: taken as every interface for
               // a drop, as only some of them for an accept
  kAll,        // every one
};

Cover And(Cover a, Cover b) {
  if (a == Cover::kNone || b == Cover::kNone) return Cover::kNone;
  if (a == Cover::kSome || b == Cover::kSome) return Cover::kSome;
  if (a == Cover::kDropsOnly || b == Cover::kDropsOnly) return Cover::kDropsOnly;
  return Cover::kAll;
}

// Any of several values.
Cover Or(Cover a, Cover b) { return std::max(a, b); }

Cover Not(Cover a) {
  if (a == Cover::kAll) return Cover::kNone;
  if (a == Cover::kNone) return Cover::kAll;
  return Cover::kSome;
}

Cover If(bool v) { return v ? Cover::kAll : Cover::kNone; }

// A source or destination that covers the whole family.
Cover AddressCover(std::string_view v, int family) {
  if (family == 4) {
    return v == "0.0.0.0/0" || v == "0.0.0.0-255.255.255.255" ? Cover::kAll : Cover::kSome;
  }
  return v == "::/0" || v == "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" ? Cover::kAll
                                                                          : Cover::kSome;
}

// An input interface: loopback is never the way in, a pattern decides for
// drops, a plain name is one interface among others.
Cover InterfaceCover(std::string_view name, char wildcard) {
  if (name == "lo") return Cover::kNone;
  if (name.size() == 1 && name[0] == wildcard) return Cover::kAll;
  if (!name.empty() && name.back() == wildcard) return Cover::kDropsOnly;
  return Cover::kSome;
}

// Conntrack states written as "new,established" (either case).
Cover StateCover(std::string_view states, const Conn& c) {
  const std::string want = c.is_new ? "new" : "established";
  for (std::size_t k = 0; k <= states.size();) {
    std::size_t e = states.find(',', k);
    if (e == std::string_view::npos) e = states.size();
    if (LowerASCII(TrimSpace(states.substr(k, e - k))) == want) return Cover::kAll;
    k = e + 1;
  }
  return Cover::kNone;
}

// What a rule does with one packet.
struct RuleRead {
  Cover cover = Cover::kAll;
  std::string verdict;  // accept, drop, reject, return, jump, goto, or "" (goes on)
  std::string target;   // the chain of a jump or goto
};

// One rule as the walk reads it.
struct ScanRule {
  std::string text;  // as listed, white space collapsed, for the reason
  RuleRead on_new;   // the first packet of a new connection
  RuleRead on_est;   // a later packet of it
};
struct ScanChain {
  std::string hook;    // prerouting or input for a base chain; "" for one entered by jumps
  std::string policy;  // of a base chain
  std::vector<ScanRule> rules;
};
using ScanTable = std::map<std::string, ScanChain>;

struct WalkResult {
  std::string verdict;  // accept, drop, reject, or "" when the chain ran out
  std::string rule;     // the deciding rule
};

constexpr int kMaxJumpDepth = 16;

bool Decides(const RuleRead& r) {
  if (r.verdict.empty()) return false;
  if (r.cover == Cover::kAll) return true;
  return r.cover == Cover::kDropsOnly && (r.verdict == "drop" || r.verdict == "reject");
}

// Runs the chain as the kernel would for such a packet. A jump that runs
// out comes back; a goto that runs out ends the calling base chain.
WalkResult WalkChain(const ScanTable& table, const std::string& name, bool is_new, int depth,
                     bool* ended) {
  auto it = table.find(name);
  if (it == table.end() || depth > kMaxJumpDepth) return {};
  for (const ScanRule& rule : it->second.rules) {
    const RuleRead& r = is_new ? rule.on_new : rule.on_est;
    if (!Decides(r)) continue;
    if (r.verdict == "accept" || r.verdict == "drop" || r.verdict == "reject") {
      return {r.verdict, rule.text};
    }
    if (r.verdict == "return") return {};
    if (r.verdict == "jump" || r.verdict == "goto") {
      WalkResult sub = WalkChain(table, r.target, is_new, depth + 1, ended);
      if (!sub.verdict.empty() || *ended) return sub;
      if (r.verdict == "goto") {
        *ended = true;
        return {};
      }
    }
  }
  return {};
}

HostFilterAnswer Blocked(const WalkResult& w) {
  return {true, fmt::format("rule {} would {} inbound tcp/22", Quote(w.rule), w.verdict)};
}

// A base chain stops SSH when the first packet of a new connection is
// dropped (by a rule, or by the policy when nothing accepts it), or when the
// connection's later packets meet a drop: a rate cap on every packet, say.
// The policy is not read for those later packets: what admits established
// traffic is often written in matches the probe does not read.
HostFilterAnswer WalkBaseChain(const ScanTable& table, const std::string& base) {
  bool ended = false;
  WalkResult w = WalkChain(table, base, true, 0, &ended);
  if (w.verdict == "drop" || w.verdict == "reject") return Blocked(w);
  if (w.verdict.empty()) {
    auto it = table.find(base);
    const std::string policy = it == table.end() ? "" : LowerASCII(it->second.policy);
    if (policy == "drop" || policy == "reject") {
      const std::string hook = it->second.hook.empty() ? "input" : it->second.hook;
      std::string upper = hook;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return {true, fmt::format("{} policy {} with no accept for tcp/22", upper, policy)};
    }
  }
  ended = false;
  w = WalkChain(table, base, false, 0, &ended);
  if (w.verdict == "drop" || w.verdict == "reject") return Blocked(w);
  return {};
}

// ---- iptables -S ----

// Words of one -S line; double-quoted words (comments) kept whole.
std::vector<std::string> SaveWords(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        w += line[i++];
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') w += line[i++];
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The match modules whose options the probe reads; any other decides nothing.
bool KnownIptablesModule(std::string_view m) {
  for (std::string_view k : {"tcp", "udp", "multiport", "conntrack", "state", "comment", "limit",
                             "icmp", "icmp6", "icmpv6"}) {
    if (m == k) return true;
  }
  return false;
}

// Targets that leave the packet to the next rule.
bool PassingIptablesTarget(std::string_view t) {
  for (std::string_view k : {"LOG", "NFLOG", "ULOG", "MARK", "CONNMARK", "TRACE", "AUDIT"}) {
    if (t == k) return true;
  }
  return false;
}

constexpr unsigned kSyn = 0x02, kAck = 0x10;

// "FIN,SYN,RST,PSH,ACK,URG", "ALL", "NONE" (either case).
std::optional<unsigned> TcpFlags(std::string_view list) {
  unsigned bits = 0;
  std::size_t k = 0;
  while (k <= list.size()) {
    std::size_t e = list.find(',', k);
    if (e == std::string_view::npos) e = list.size();
    const std::string f = LowerASCII(list.substr(k, e - k));
    k = e + 1;
    if (f == "fin") bits |= 0x01;
    else if (f == "syn") bits |= kSyn;
    else if (f == "rst") bits |= 0x04;
    else if (f == "psh") bits |= 0x08;
    else if (f == "ack") bits |= kAck;
    else if (f == "urg") bits |= 0x20;
    else if (f == "ece") bits |= 0x40;
    else if (f == "cwr") bits |= 0x80;
    else if (f == "all") bits |= 0x3f;
    else if (f != "none") return std::nullopt;
  }
  return bits;
}

RuleRead IptablesRule(const std::vector<std::string>& w, const std::set<std::string>& chains,
                      const Conn& c) {
  RuleRead r;
  bool negate = false;
  for (std::size_t i = 2; i < w.size(); ++i) {
    const std::string& o = w[i];
    const bool has_value = i + 1 < w.size();
    const std::string v = has_value ? LowerASCII(w[i + 1]) : "";
    if (o == "!") {
      negate = true;
      continue;
    }
    const bool neg = negate;
    negate = false;
    auto match = [&](Cover x) { r.cover = And(r.cover, neg ? Not(x) : x); };
    if (o == "-p" || o == "--protocol") {
      match(If(v == "tcp" || v == "6" || v == "all" || v == "0"));
      ++i;
    } else if (o == "-s" || o == "--source" || o == "-d" || o == "--destination") {
      match(AddressCover(v, c.family));
      ++i;
    } else if (o == "-i" || o == "--in-interface") {
      match(has_value ? InterfaceCover(w[i + 1], '+') : Cover::kSome);
      ++i;
    } else if (o == "-m" || o == "--match") {
      if (!KnownIptablesModule(v)) r.cover = And(r.cover, Cover::kSome);
      ++i;
    } else if (o == "--dport" || o == "--dports" || o == "--destination-port" ||
               o == "--destination-ports") {
      match(If(ListHas22(v, ",")));
      ++i;
    } else if (o == "--ctstate" || o == "--state") {
      match(StateCover(v, c));
      ++i;
    } else if (o == "--syn") {
      match(If(c.is_new));
    } else if (o == "--tcp-flags") {
      // MASK COMP: the packet's flags within MASK are exactly COMP. The
      // first packet is a SYN; the handshake's last one a bare ACK.
      const auto mask = TcpFlags(v);
      const auto comp = TcpFlags(i + 2 < w.size() ? w[i + 2] : "");
      const unsigned packet = c.is_new ? kSyn : kAck;
      match(mask && comp ? If((packet & *mask) == *comp) : Cover::kSome);
      i += 2;
    } else if (o == "-f" || o == "--fragment") {
      match(Cover::kNone);
    } else if (o == "--comment") {
      ++i;
    } else if (o == "-j" || o == "--jump" || o == "-g" || o == "--goto") {
      const std::string t = has_value ? w[i + 1] : "";
      if (t == "ACCEPT" || t == "DROP" || t == "REJECT" || t == "RETURN") {
        r.verdict = LowerASCII(t);
      } else if (chains.contains(t)) {
        r.verdict = (o == "-g" || o == "--goto") ? "goto" : "jump";
        r.target = t;
      } else if (!PassingIptablesTarget(t)) {
        // A target the probe does not know may end the packet's way or not.
        r.cover = And(r.cover, Cover::kSome);
      }
      break;  // what follows are the target's own options
    } else if (o.starts_with("-")) {
      // Any other match option: a limit, a port of the client, a set, an
      // address type, TCP flags, an output interface...
      r.cover = And(r.cover, Cover::kSome);
    }
  }
  return r;
}

ScanTable ParseIptablesSave(std::string_view listing, int family) {
  ScanTable t;
  std::set<std::string> chains;
  std::vector<std::vector<std::string>> lines;
  for (std::string_view raw : Lines(listing)) {
    std::vector<std::string> w = SaveWords(TrimSpace(raw));
    if (w.size() < 2) continue;
    if (w[0] == "-P" && w.size() >= 3) {
      t[w[1]].policy = w[2];
      t[w[1]].hook = LowerASCII(w[1]);
    } else if (w[0] == "-N") {
      chains.insert(w[1]);
      t[w[1]];
    } else if (w[0] == "-A") {
      lines.push_back(std::move(w));
    }
  }
  for (const auto& [name, ch] : t) chains.insert(name);
  for (const auto& w : lines) {
    std::string text;
    for (const std::string& x : w) text += (text.empty() ? "" : " ") + x;
    t[w[1]].rules.push_back(
        {text, IptablesRule(w, chains, {family, true}), IptablesRule(w, chains, {family, false})});
  }
  return t;
}

// ---- nft ----

// The words of one rule: double-quoted strings kept whole, a comma after a
// word split off.
std::vector<std::string> NftWords(std::string_view line) {
  std::vector<std::string> out;
  for (std::string& w : SaveWords(line)) {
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

enum class Field { kL4Proto, kNfProto, kMetaProtocol, kIif, kAddress, kDport, kCtState };

using SetHas22 = std::function<std::optional<bool>(std::string_view)>;

// One value of a field against the packet.
Cover ValueCover(Field f, std::string_view v, const Conn& c) {
  switch (f) {
    case Field::kL4Proto:
      return If(v == "tcp" || v == "6");
    case Field::kNfProto:
      return If(v == (c.family == 4 ? "ipv4" : "ipv6"));
    case Field::kMetaProtocol:
      return If(v == (c.family == 4 ? "ip" : "ip6"));
    case Field::kIif:
      return InterfaceCover(v, '*');
    case Field::kAddress:
      return AddressCover(v, c.family);
    case Field::kDport:
      return If(v == "ssh" || ElementHas22(v));
    case Field::kCtState:
      return StateCover(v, c);
  }
  return Cover::kSome;
}

// Reads the rule's words from i on as the kernel would match them against
// the packet; stops at the verdict.
RuleRead NftRule(const std::vector<std::string>& w, const Conn& c, const SetHas22& set_has_22) {
  RuleRead r;
  bool limit_over = false, slow = false;
  auto some = [&] {
    r.cover = And(r.cover, Cover::kSome);
    return r;
  };
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> std::string_view {
    return k < w.size() ? std::string_view(w[k]) : std::string_view();
  };
  while (i < w.size()) {
    const std::string_view t = w[i];
    if (t == "counter") {
      i += at(i + 1) == "packets" ? 5 : 1;
      continue;
    }
    if (t == "comment") {
      i += 2;
      continue;
    }
    if (t == "log") {
      ++i;
      while (at(i) == "prefix" || at(i) == "level" || at(i) == "flags" || at(i) == "group" ||
             at(i) == "snaplen" || at(i) == "queue-threshold") {
        i += 2;
      }
      continue;
    }
    if (t == "accept" || t == "drop" || t == "reject" || t == "return") {
      r.verdict = std::string(t);
      break;
    }
    if (t == "jump" || t == "goto") {
      r.verdict = std::string(t);
      r.target = std::string(at(i + 1));
      break;
    }
    if (t == "continue") break;
    if (t == "limit") {
      // limit rate [over] N/unit [burst N packets], or N kbytes/second.
      if (at(i + 1) != "rate") return some();
      i += 2;
      if (at(i) == "over") {
        limit_over = true;
        ++i;
      }
      const std::string_view rate = at(i);
      const auto slash = rate.find('/');
      if (slash == std::string_view::npos) return some();  // a byte rate
      const auto n = ParseDigits<std::int64_t>(rate.substr(0, slash));
      const std::string_view unit = rate.substr(slash + 1);
      std::int64_t per = 0;
      for (auto [name, secs] : {std::pair<std::string_view, std::int64_t>{"second", 1},
                                {"minute", 60}, {"hour", 3600}, {"day", 86400},
                                {"week", 604800}}) {
        if (unit == name) per = secs;
      }
      if (!n || per == 0) return some();
      slow = *n < per;  // under one packet a second
      ++i;
      if (at(i) == "burst") i += 3;
      if (!limit_over) r.cover = And(r.cover, Cover::kSome);
      continue;
    }
    // A match: a field, then an operator and a value, a set or a map.
    std::optional<Field> field;
    int family = 0;  // the family the field exists in; 0 for both
    std::size_t next = i + 2;
    const std::string_view key = at(i + 1);
    if (t == "meta") {
      if (key == "l4proto") field = Field::kL4Proto;
      if (key == "nfproto") field = Field::kNfProto;
      if (key == "protocol") field = Field::kMetaProtocol;
      if (key == "iifname" || key == "iif") field = Field::kIif;
    } else if (t == "iifname" || t == "iif") {
      field = Field::kIif;
      next = i + 1;
    } else if (t == "ip" || t == "ip6") {
      family = t == "ip" ? 4 : 6;
      if (key == "saddr" || key == "daddr") field = Field::kAddress;
      if ((t == "ip" && key == "protocol") || (t == "ip6" && key == "nexthdr")) {
        field = Field::kL4Proto;
      }
    } else if (t == "tcp" || t == "th") {
      if (key == "dport") field = Field::kDport;
    } else if (t == "ct") {
      if (key == "state") field = Field::kCtState;
    } else if (t == "udp" || t == "udplite" || t == "sctp" || t == "dccp" || t == "icmp" ||
               t == "icmpv6" || t == "igmp" || t == "esp" || t == "ah") {
      r.cover = Cover::kNone;  // another protocol's header: never a TCP packet
      return r;
    }
    if (!field) return some();  // a match the probe does not read
    if (family != 0 && family != c.family) {
      r.cover = Cover::kNone;  // the other family's header
      return r;
    }
    i = next;
    if (at(i) == "vmap") {
      ++i;
      if (at(i) != "{") return some();  // a named map
      Cover best = Cover::kNone;
      std::string verdict, target;
      ++i;
      while (i < w.size() && w[i] != "}") {
        const std::string_view k = at(i);
        if (at(i + 1) != ":") return some();
        const std::string_view v = at(i + 2);
        std::string tgt;
        i += 3;
        if (v == "jump" || v == "goto") tgt = std::string(at(i++));
        const Cover kc = ValueCover(*field, Unquoted(k), c);
        const bool drops = v == "drop" || v == "reject";
        if (kc == Cover::kAll || (kc == Cover::kDropsOnly && drops && best != Cover::kAll)) {
          best = kc;
          verdict = v == "continue" ? "" : std::string(v);
          target = tgt;
        } else if (kc != Cover::kNone && best == Cover::kNone) {
          best = Cover::kSome;
        }
        if (at(i) == ",") ++i;
      }
      ++i;  // past "}"
      r.cover = And(r.cover, best);
      r.verdict = verdict;
      r.target = target;
      continue;
    }
    bool neg = false;
    std::string cmp;
    if (at(i) == "!=" || at(i) == "==") {
      neg = at(i) == "!=";
      ++i;
    } else if (at(i) == "<" || at(i) == ">" || at(i) == "<=" || at(i) == ">=") {
      cmp = std::string(at(i));
      ++i;
    }
    Cover x = Cover::kNone;
    if (at(i) == "{") {
      for (++i; i < w.size() && w[i] != "}"; ++i) {
        if (w[i] != ",") x = Or(x, ValueCover(*field, Unquoted(w[i]), c));
      }
      ++i;
    } else if (at(i).starts_with("@")) {
      std::optional<bool> has;
      if (*field == Field::kDport && set_has_22) has = set_has_22(at(i).substr(1));
      x = has ? If(*has) : Cover::kSome;
      ++i;
    } else if (!cmp.empty()) {
      const auto n = ParseDigits<int>(at(i));
      if (*field != Field::kDport || !n) return some();
      x = If(cmp == "<" ? 22 < *n : cmp == ">" ? 22 > *n : cmp == "<=" ? 22 <= *n : 22 >= *n);
      ++i;
    } else {
      // Bitwise and concatenated keys ("& 0x3", "ip saddr . tcp dport")
      // are not read.
      if (at(i + 1) == "&" || at(i + 1) == "." || at(i) == "&" || at(i) == ".") return some();
      // Conntrack states listed as "established,related".
      x = *field == Field::kCtState ? StateCover(at(i), c) : ValueCover(*field, Unquoted(at(i)), c);
      ++i;
    }
    r.cover = And(r.cover, neg ? Not(x) : x);
  }
  if (limit_over) {
    // Drops only beyond its rate: the first packet of a connection gets
    // through; the rest of it meets the cap unless something before lets
    // it through, and a cap under a packet a second ends every session.
    r.cover = c.is_new || !slow ? And(r.cover, Cover::kSome) : r.cover;
  }
  return r;
}

// The chains of every table of a terse ruleset listing.
struct NftTableListing {
  std::string family;                         // ip, ip6, inet, ...
  std::string table;                          // "<family> <name>"
  std::map<std::string, std::string> chains;  // name -> text
};

std::vector<NftTableListing> ParseNftRuleset(std::string_view ruleset) {
  std::vector<NftTableListing> out;
  int depth = 0;
  std::string chain, text;
  bool in_chain = false;
  for (std::string_view raw : Lines(ruleset)) {
    const std::string_view line = TrimSpace(raw);
    const std::vector<std::string_view> f = Fields(line);
    if (depth == 0 && f.size() >= 3 && f[0] == "table") {
      out.push_back({std::string(f[1]), std::string(f[1]) + " " + std::string(f[2]), {}});
    } else if (depth == 1 && f.size() >= 2 && f[0] == "chain" && !out.empty()) {
      in_chain = true;
      chain = std::string(f[1]);
      text.clear();
    }
    if (in_chain) {
      text.append(line);
      text += '\n';
    }
    depth += BraceDelta(line);
    if (depth < 0) depth = 0;
    if (in_chain && depth <= 1) {
      in_chain = false;
      out.back().chains[chain] = text;
    }
  }
  return out;
}

// A base chain on the way of packets to the host: "type filter hook input
// priority 0; policy drop;" (also raw, mangle and nat priorities, and the
// prerouting hook).
const RE2& BaseChainPattern() {
  static const RE2 re(
      R"((?i)type\s+(filter|nat)\s+hook\s+(prerouting|input)\s+priority\s+[^;]+;(?:\s*policy\s+(\w+)\s*;)?)");
  return re;
}

ScanChain NftScanChain(std::string_view text, int family, const SetHas22& set_has_22) {
  ScanChain ch;
  std::string type, hook, policy;
  if (RE2::PartialMatch(text, BaseChainPattern(), &type, &hook, &policy)) {
    ch.hook = LowerASCII(hook);
    ch.policy = LowerASCII(policy);
  }
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("chain ") || line == "}" || line.starts_with("type ") ||
        line.starts_with("policy ") || line.starts_with("comment ") || line.starts_with("#")) {
      continue;
    }
    const std::vector<std::string> words = NftWords(line);
    ch.rules.push_back({CompactSpace(line), NftRule(words, {family, true}, set_has_22),
                        NftRule(words, {family, false}, set_has_22)});
  }
  return ch;
}

// The elements of an inet_service set as listed, read for port 22.
bool SetListingHas22(std::string_view listing) {
  const auto at = listing.find("elements");
  if (at == std::string_view::npos) return false;
  const auto open = listing.find('{', at);
  const auto close = listing.find('}', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  std::string_view v = listing.substr(open + 1, close - open - 1);
  std::size_t k = 0;
  while (k <= v.size()) {
    std::size_t e = v.find(',', k);
    if (e == std::string_view::npos) e = v.size();
    std::string_view el = TrimSpace(v.substr(k, e - k));
    if (el == "ssh" || ElementHas22(el)) return true;
    k = e + 1;
  }
  return false;
}

std::vector<int> Families(std::string_view family) {
  if (family == "ip") return {4};
  if (family == "ip6") return {6};
  if (family == "inet") return {4, 6};
  return {};  // arp, bridge, netdev: not the host's IP input
}

}  // namespace

HostFilterAnswer FilterListingBlocksTCP22(std::string_view listing, bool iptables_mode) {
  if (iptables_mode) return IptablesRulesBlockTCP22(listing);
  ScanTable t;
  t["input"] = NftScanChain(listing, 4, nullptr);
  return WalkBaseChain(t, "input");
}

HostFilterAnswer IptablesRulesBlockTCP22(std::string_view listing, int family,
                                         std::string* chain) {
  ScanTable t = ParseIptablesSave(listing, family);
  for (const std::string base : {"PREROUTING", "INPUT"}) {
    if (!t.contains(base)) continue;
    HostFilterAnswer a = WalkBaseChain(t, base);
    if (!a.blocked) continue;
    if (chain != nullptr) *chain = base;
    return a;
  }
  return {};
}

HostFilterAnswer NftRulesetBlocksTCP22(
    std::string_view ruleset,
    const std::function<std::optional<std::string>(std::string_view table, std::string_view set)>&
        list_set) {
  for (const NftTableListing& tl : ParseNftRuleset(ruleset)) {
    if (tl.table == "inet norvale_filter") continue;
    std::map<std::string, std::optional<bool>, std::less<>> asked;  // each set listed once
    auto set_has_22 = [&](std::string_view set) -> std::optional<bool> {
      if (!list_set) return std::nullopt;
      if (auto it = asked.find(set); it != asked.end()) return it->second;
      auto listing = list_set(tl.table, set);
      std::optional<bool> has;
      if (listing) has = SetListingHas22(*listing);
      asked.emplace(std::string(set), has);
      return has;
    };
    for (int family : Families(tl.family)) {
      ScanTable t;
      for (const auto& [name, text] : tl.chains) t[name] = NftScanChain(text, family, set_has_22);
      for (const auto& [name, ch] : t) {
        if (ch.hook.empty()) continue;
        HostFilterAnswer a = WalkBaseChain(t, name);
        if (a.blocked) return {true, "nft " + tl.table + ": " + a.reason};
      }
    }
  }
  return {};
}

Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner) {
  // The tables whose chains packets to the host pass, with the chains
  // they pass; the nat table cannot drop.
  struct Table {
    const char* name;
    const char* label;  // before the reason
  };
  constexpr Table kTables[] = {
      {"raw", "raw "}, {"mangle", "mangle "}, {"filter", ""}, {"security", "security "}};
  struct Listing {
    const char* program;
    const char* label;
    int family;
    // Legacy tables are listed only when the kernel holds them: listing one
    // would create it.
    const char* legacy_names;
  };
  for (const Listing& l :
       {Listing{"iptables", "iptables", 4, nullptr}, Listing{"ip6tables", "ip6tables", 6, nullptr},
        Listing{"iptables-legacy", "iptables-legacy", 4, "/proc/net/ip_tables_names"},
        Listing{"ip6tables-legacy", "ip6tables-legacy", 6, "/proc/net/ip6_tables_names"}}) {
    auto bin = runner.Find(l.program);
    if (!bin) continue;
    std::set<std::string> present;
    if (l.legacy_names != nullptr) {
      auto names = ReadFile(l.legacy_names);
      if (!names) continue;
      for (std::string_view n : Lines(*names)) present.insert(std::string(TrimSpace(n)));
    }
    for (const Table& t : kTables) {
      if (l.legacy_names != nullptr && !present.contains(t.name)) continue;
      // -S, not -L: the listing shows interfaces, negations and user chains.
      exec::Output run =
          RunProgram(runner, ctx, *bin, {"-t", t.name, "-S"}, kHostListingLimit);
      if (!run.ok()) continue;
      std::string chain;
      HostFilterAnswer a = IptablesRulesBlockTCP22(run.out, l.family, &chain);
      if (a.blocked) {
        return HostFilterAnswer{true,
                                fmt::format("{} {}{}: {}", l.label, t.label, chain, a.reason)};
      }
    }
  }
  if (auto nft = runner.Find("nft")) {
    // Terse: set elements are left out, so a large set costs nothing here.
    exec::Output run = RunProgram(runner, ctx, *nft, {"-t", "list", "ruleset"}, kHostListingLimit);
    if (run.ok()) {
      auto list_set = [&](std::string_view table,
                          std::string_view set) -> std::optional<std::string> {
        const auto sp = table.find(' ');
        exec::Output s = RunProgram(runner, ctx, *nft,
                                  {"list", "set", std::string(table.substr(0, sp)),
                                   std::string(table.substr(sp + 1)), std::string(set)},
                                  kHostListingLimit);
        if (!s.ok()) return std::nullopt;
        return s.out;
      };
      HostFilterAnswer a = NftRulesetBlocksTCP22(run.out, list_set);
      if (a.blocked) return a;
    }
  }
  return HostFilterAnswer{};
}

std::unique_ptr<HostFilterProbe> DefaultHostFilterProbe(exec::Runner& runner) {
  return std::make_unique<HostFilterProbeFunc>(
      [&runner](const Context& ctx) { return ProbeHostFilterTCP22(ctx, runner); });
}

}  // namespace nv::firewall
