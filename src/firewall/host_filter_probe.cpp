#include "firewall/host_filter_probe.h"

#include <re2/re2.h>

#include <algorithm>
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

// The destination-port values of a lower-cased line hold 22 as a whole port
// (so 2222 or 220 do not count): "dpt:22", "dpts:20:30", "dports 80,22",
// "dport { 22, 443 }", "dport 20-30". A negated match ("dpt:!22",
// "dport != 22") does not hold it.
bool HasPort22(std::string_view line) {
  for (std::string_view key : {"dpts:", "dpt:", "dports", "dport"}) {
    std::size_t pos = 0;
    while ((pos = line.find(key, pos)) != std::string_view::npos) {
      std::size_t i = pos + key.size();
      pos = i;
      if ((key == "dport" && i < line.size() && line[i] == 's')) continue;
      while (i < line.size() && line[i] == ' ') ++i;
      if (i < line.size() && line[i] == '!') continue;
      std::string_view values;
      if (i < line.size() && line[i] == '{') {
        const auto end = line.find('}', i);
        if (end == std::string_view::npos) continue;
        values = line.substr(i + 1, end - i - 1);
      } else {
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        values = line.substr(i, j - i);
      }
      if (ListHas22(values, ", ")) return true;
    }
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

// ---- the walk shared by both kinds of listing ----

// One rule as the scan reads it.
struct ScanRule {
  std::string text;      // as listed, white space collapsed, for the reason
  bool applies = false;  // a new TCP/22 connection from any source on any interface meets it
  std::string verdict;   // accept, drop, reject, return, jump, goto, or "" (goes on)
  std::string target;    // the chain of a jump or goto
};
struct ScanChain {
  std::string policy;  // of a base chain; "" for a chain entered by jumps
  std::vector<ScanRule> rules;
};
using ScanTable = std::map<std::string, ScanChain>;

struct WalkResult {
  std::string verdict;  // accept, drop, reject, or "" when the chain ran out
  std::string rule;     // the deciding rule
};

constexpr int kMaxJumpDepth = 16;

// Runs the chain as the kernel would for such a connection. A jump that
// runs out comes back; a goto that runs out ends the calling base chain.
WalkResult WalkChain(const ScanTable& table, const std::string& name, int depth, bool* ended) {
  auto it = table.find(name);
  if (it == table.end() || depth > kMaxJumpDepth) return {};
  for (const ScanRule& r : it->second.rules) {
    if (!r.applies || r.verdict.empty()) continue;
    if (r.verdict == "accept" || r.verdict == "drop" || r.verdict == "reject") {
      return {r.verdict, r.text};
    }
    if (r.verdict == "return") return {};
    if (r.verdict == "jump" || r.verdict == "goto") {
      WalkResult sub = WalkChain(table, r.target, depth + 1, ended);
      if (!sub.verdict.empty() || *ended) return sub;
      if (r.verdict == "goto") {
        *ended = true;
        return {};
      }
    }
  }
  return {};
}

HostFilterAnswer WalkBaseChain(const ScanTable& table, const std::string& base) {
  bool ended = false;
  WalkResult w = WalkChain(table, base, 0, &ended);
  if (w.verdict == "accept") return {};
  if (w.verdict == "drop" || w.verdict == "reject") {
    return {true, fmt::format("rule {} would {} inbound tcp/22", Quote(w.rule), w.verdict)};
  }
  auto it = table.find(base);
  const std::string policy = it == table.end() ? "" : LowerASCII(it->second.policy);
  if (policy == "drop" || policy == "reject") {
    return {true, fmt::format("INPUT policy {} with no accept for tcp/22", policy)};
  }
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

ScanRule IptablesRule(const std::vector<std::string>& w, const std::string& text,
                      const std::set<std::string>& chains) {
  ScanRule r{text, true, "", ""};
  bool negate = false;
  for (std::size_t i = 2; i < w.size(); ++i) {
    const std::string& o = w[i];
    const std::string v = i + 1 < w.size() ? LowerASCII(w[i + 1]) : "";
    if (o == "!") {
      negate = true;
      continue;
    }
    const bool neg = negate;
    negate = false;
    if (o == "-i" || o == "--in-interface" || o == "-s" || o == "--source" || o == "-d" ||
        o == "--destination" || o == "--sport" || o == "--sports" || o == "--source-port" ||
        o == "--source-ports") {
      // One interface, address or client port: not every connection.
      if (!neg) r.applies = false;
    } else if (o == "-p" || o == "--protocol") {
      const bool tcp = v == "tcp" || v == "6" || v == "all" || v == "0";
      if (tcp == neg && v != "all" && v != "0") r.applies = false;
    } else if (o == "--dport" || o == "--dports" || o == "--destination-port" ||
               o == "--destination-ports") {
      // A port list of iptables: "22", "80,22", "20:30".
      if (ListHas22(v, ",") == neg) r.applies = false;
    } else if (o == "--ctstate" || o == "--state") {
      const bool is_new = v.find("new") != std::string::npos;
      if (is_new == neg) r.applies = false;
    } else if (o == "-m" &&
               (v == "limit" || v == "hashlimit" || v == "recent" || v == "connlimit" ||
                v == "set" || v == "iprange" || v == "mac" || v == "geoip")) {
      // Rate-limited or source-limited: decides nothing for every connection.
      r.applies = false;
    } else if (o == "-j" || o == "--jump" || o == "-g" || o == "--goto") {
      const std::string& t = w[i + 1 < w.size() ? i + 1 : i];
      if (t == "ACCEPT" || t == "DROP" || t == "REJECT" || t == "RETURN") {
        r.verdict = LowerASCII(t);
      } else if (chains.contains(t)) {
        r.verdict = (o == "-g" || o == "--goto") ? "goto" : "jump";
        r.target = t;
      }
    }
  }
  return r;
}

ScanTable ParseIptablesSave(std::string_view listing) {
  ScanTable t;
  std::set<std::string> chains;
  std::vector<std::vector<std::string>> lines;
  for (std::string_view raw : Lines(listing)) {
    std::vector<std::string> w = SaveWords(TrimSpace(raw));
    if (w.size() < 2) continue;
    if (w[0] == "-P" && w.size() >= 3) {
      t[w[1]].policy = w[2];
    } else if (w[0] == "-N") {
      chains.insert(w[1]);
      t[w[1]];
    } else if (w[0] == "-A") {
      lines.push_back(std::move(w));
    }
  }
  for (const auto& [name, c] : t) chains.insert(name);
  for (const auto& w : lines) {
    std::string text;
    for (const std::string& x : w) text += (text.empty() ? "" : " ") + x;
    t[w[1]].rules.push_back(IptablesRule(w, text, chains));
  }
  return t;
}

// ---- nft ----

bool HasWord(const std::vector<std::string_view>& f, std::string_view w) {
  return std::find(f.begin(), f.end(), w) != f.end();
}

// Whether the rule's destination-port match takes port 22: nullopt when the
// rule has none. A named set is asked through `set_has_22`.
std::optional<bool> NftPortMatch(
    const std::vector<std::string_view>& f,
    const std::function<std::optional<bool>(std::string_view)>& set_has_22) {
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != "dport") continue;
    std::size_t j = i + 1;
    bool neg = false;
    if (j < f.size() && f[j] == "!=") {
      neg = true;
      ++j;
    }
    if (j >= f.size()) return true;
    if (f[j].starts_with("@")) {
      std::optional<bool> has = set_has_22(f[j].substr(1));
      if (!has) return std::nullopt;  // unknown: the caller decides
      return *has != neg;
    }
    std::string values;
    if (f[j] == "{") {
      values = "{";
      for (std::size_t k = j + 1; k < f.size() && f[k] != "}"; ++k) {
        values += " " + std::string(f[k]);
      }
      values += " }";
    } else {
      values = std::string(f[j]);
    }
    return HasPort22("dport " + values) != neg;
  }
  return std::nullopt;
}

ScanRule NftRule(std::string_view raw,
                 const std::function<std::optional<bool>(std::string_view)>& set_has_22) {
  ScanRule r{CompactSpace(raw), true, "", ""};
  const std::string line = LowerASCII(Unquoted(raw));
  std::vector<std::string_view> f = Fields(line);
  // Interface, address and client-port matches, rates and meters limit a
  // rule to some connections; a negated match leaves nearly all of them.
  for (std::size_t i = 0; i < f.size(); ++i) {
    const std::string_view w = f[i];
    const bool neg = i + 1 < f.size() && f[i + 1] == "!=";
    if ((w == "iifname" || w == "iif" || w == "iifgroup" || w == "iiftype" || w == "saddr" ||
         w == "daddr" || w == "sport" || w == "ether") &&
        !neg) {
      r.applies = false;
    }
    if (w == "limit" || w == "meter" || w == "quota" ||
        (w == "ct" && i + 1 < f.size() && f[i + 1] == "count")) {
      r.applies = false;
    }
    if (w == "ct" && i + 1 < f.size() && f[i + 1] == "state") {
      const bool n = i + 2 < f.size() && f[i + 2] == "!=";
      const bool is_new = line.find("new", line.find("ct state")) != std::string::npos;
      if (is_new == n) r.applies = false;
    }
  }
  // Verdict.
  for (std::size_t i = 0; i < f.size(); ++i) {
    if ((f[i] == "jump" || f[i] == "goto") && i + 1 < f.size()) {
      r.verdict = std::string(f[i]);
      r.target = std::string(f[i + 1]);
      break;
    }
    if (f[i] == "accept" || f[i] == "drop" || f[i] == "reject" || f[i] == "return") {
      r.verdict = std::string(f[i]);
      break;
    }
  }
  // Protocol and port.
  std::optional<bool> port = NftPortMatch(f, set_has_22);
  const bool has_dport = HasWord(f, "dport");
  if (has_dport) {
    const bool other =
        HasWord(f, "udp") || HasWord(f, "sctp") || HasWord(f, "dccp") || HasWord(f, "udplite");
    if (other && !HasWord(f, "tcp")) r.applies = false;
    // A set that cannot be read counts against SSH: it neither admits nor
    // is assumed harmless.
    if (!port) port = r.verdict != "accept";
    if (!*port) r.applies = false;
  } else {
    for (std::string_view key : {"l4proto", "protocol", "nexthdr"}) {
      for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] != key) continue;
        std::size_t j = i + 1;
        const bool neg = f[j] == "!=";
        if (neg) ++j;
        bool tcp = false;
        if (j < f.size() && f[j] == "{") {
          for (std::size_t k = j + 1; k < f.size() && f[k] != "}"; ++k) {
            if (f[k] == "tcp" || f[k] == "tcp," || f[k] == "6" || f[k] == "6,") tcp = true;
          }
        } else if (j < f.size()) {
          tcp = f[j] == "tcp" || f[j] == "6";
        }
        if (tcp == neg) r.applies = false;
      }
    }
    if (!f.empty() && (f[0] == "udp" || f[0] == "icmp" || f[0] == "icmpv6" || f[0] == "sctp")) {
      r.applies = false;
    }
  }
  return r;
}

// The chains of every table of a terse ruleset listing.
struct NftTableListing {
  std::string table;                          // "<family> <name>"
  std::map<std::string, std::string> chains;  // name -> text
  std::vector<std::string> input_bases;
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
      out.push_back({std::string(f[1]) + " " + std::string(f[2]), {}, {}});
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
      if (RE2::PartialMatch(text, R"((?i)type\s+filter\s+hook\s+input\b)")) {
        out.back().input_bases.push_back(chain);
      }
    }
  }
  return out;
}

// A table of the host's own whose input chains can stop IP traffic.
bool HostInputTable(const std::string& table) {
  const bool family_ok =
      table.starts_with("ip ") || table.starts_with("ip6 ") || table.starts_with("inet ");
  return family_ok && table != "inet norvale_filter";
}

ScanChain NftScanChain(std::string_view text,
                       const std::function<std::optional<bool>(std::string_view)>& set_has_22) {
  ScanChain c;
  if (auto policy = commands::kNftInputPolicyPattern.Group1(text)) c.policy = LowerASCII(*policy);
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("chain ") || line == "}" || line.starts_with("type ") ||
        line.starts_with("policy ") || line.starts_with("comment ")) {
      continue;
    }
    c.rules.push_back(NftRule(line, set_has_22));
  }
  return c;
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

}  // namespace

HostFilterAnswer FilterListingBlocksTCP22(std::string_view listing, bool iptables_mode) {
  if (iptables_mode) return IptablesRulesBlockTCP22(listing);
  ScanTable t;
  t["input"] = NftScanChain(listing, [](std::string_view) { return std::nullopt; });
  return WalkBaseChain(t, "input");
}

HostFilterAnswer IptablesRulesBlockTCP22(std::string_view listing) {
  return WalkBaseChain(ParseIptablesSave(listing), "INPUT");
}

HostFilterAnswer NftRulesetBlocksTCP22(
    std::string_view ruleset,
    const std::function<std::optional<std::string>(std::string_view table, std::string_view set)>&
        list_set) {
  for (const NftTableListing& tl : ParseNftRuleset(ruleset)) {
    if (!HostInputTable(tl.table)) continue;
    auto set_has_22 = [&](std::string_view set) -> std::optional<bool> {
      if (!list_set) return std::nullopt;
      auto listing = list_set(tl.table, set);
      if (!listing) return std::nullopt;
      return SetListingHas22(*listing);
    };
    ScanTable t;
    for (const auto& [name, text] : tl.chains) t[name] = NftScanChain(text, set_has_22);
    for (const std::string& base : tl.input_bases) {
      HostFilterAnswer a = WalkBaseChain(t, base);
      if (a.blocked) return {true, "nft " + tl.table + ": " + a.reason};
    }
  }
  return {};
}

std::vector<NftInputChain> NftInputChains(std::string_view ruleset) {
  std::vector<NftInputChain> out;
  for (const NftTableListing& tl : ParseNftRuleset(ruleset)) {
    if (!HostInputTable(tl.table)) continue;
    for (const std::string& base : tl.input_bases) out.push_back({tl.table, tl.chains.at(base)});
  }
  return out;
}

Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner) {
  struct Listing {
    const char* program;
    const char* label;
    // Legacy tables are listed only when the kernel holds a filter table
    // of theirs: listing one would create it.
    const char* legacy_names;
  };
  for (const Listing& l :
       {Listing{"iptables", "iptables INPUT: ", nullptr},
        Listing{"ip6tables", "ip6tables INPUT: ", nullptr},
        Listing{"iptables-legacy", "iptables-legacy INPUT: ", "/proc/net/ip_tables_names"},
        Listing{"ip6tables-legacy", "ip6tables-legacy INPUT: ", "/proc/net/ip6_tables_names"}}) {
    if (l.legacy_names != nullptr) {
      auto names = ReadFile(l.legacy_names);
      if (!names) continue;
      bool filter = false;
      for (std::string_view n : Lines(*names)) filter = filter || TrimSpace(n) == "filter";
      if (!filter) continue;
    }
    auto bin = runner.Find(l.program);
    if (!bin) continue;
    // -S, not -L: the listing shows interfaces, negations and user chains.
    ProgramRun run = RunProgram(runner, ctx, *bin, {"-S"}, kHostListingLimit);
    if (!run.ok()) continue;
    HostFilterAnswer a = IptablesRulesBlockTCP22(run.output);
    if (a.blocked) return HostFilterAnswer{true, l.label + a.reason};
  }
  if (auto nft = runner.Find("nft")) {
    // Terse: set elements are left out, so a large set costs nothing here.
    ProgramRun run = RunProgram(runner, ctx, *nft, {"-t", "list", "ruleset"}, kHostListingLimit);
    if (run.ok()) {
      auto list_set = [&](std::string_view table,
                          std::string_view set) -> std::optional<std::string> {
        const auto sp = table.find(' ');
        ProgramRun s = RunProgram(runner, ctx, *nft,
                                  {"list", "set", std::string(table.substr(0, sp)),
                                   std::string(table.substr(sp + 1)), std::string(set)},
                                  kHostListingLimit);
        if (!s.ok()) return std::nullopt;
        return s.output;
      };
      HostFilterAnswer a = NftRulesetBlocksTCP22(run.output, list_set);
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
