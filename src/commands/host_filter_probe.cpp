/*
 * Decides whether the host's own firewall would stop new inbound TCP connections to port 22, by
 * reading the text listings of iptables, ip6tables and nft. ProbeHostFilterTCP22 runs each listing
 * program it finds. iptables output goes whole to FilterListingBlocksTCP22, while nft output is
 * first cut by NftInputChains into input-hook chains outside the managed table.
 * FilterListingBlocksTCP22 takes the chain policy from a regex, then walks the lines in order. The
 * first line that could match new tcp/22 and has a verdict decides; a drop or reject policy blocks
 * only when no line decided.
 */
#include "commands/host_filter_probe.h"

#include <re2/re2.h>

#include <sstream>

#include "base/text.h"

namespace nv::commands {
namespace {

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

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

// Joins the fields with single spaces, so a rule line such as "DROP    tcp  --" reads "DROP tcp
// --" in a reason.
std::string CompactSpace(std::string_view s) {
  std::string out;
  for (std::string_view f : Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// Accepts one to five decimal digits and no sign; the value is not checked against 65535. On
// failure *out is left as it was.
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
  // The first ':' or '-' splits a range: "20:30" gives lo 20 and hi 30, and 22 lies inside, so it
  // counts.
  const auto sep = e.find_first_of(":-");
  if (sep == std::string_view::npos) return ParsePort(e, &lo) && lo == 22;
  return ParsePort(e.substr(0, sep), &lo) && ParsePort(e.substr(sep + 1), &hi) && lo <= 22 &&
         22 <= hi;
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
      // pos moves past the key before any continue, so a skipped occurrence cannot be found again
      // and loop forever.
      pos = i;
      // The key "dport" also matches the start of "dports"; that occurrence is left to the
      // "dports" key.
      if ((key == "dport" && i < line.size() && line[i] == 's')) continue;
      while (i < line.size() && line[i] == ' ') ++i;
      // A '!' after the key, as in "dpt:!22" or "dport != 22", negates the match, so this
      // occurrence never holds 22.
      if (i < line.size() && line[i] == '!') continue;
      std::string_view values;
      // An nft set "{ 80, 22 }" runs to its closing brace, and without one the occurrence is
      // skipped; any other value runs to the next space or tab.
      if (i < line.size() && line[i] == '{') {
        const auto end = line.find('}', i);
        if (end == std::string_view::npos) continue;
        values = line.substr(i + 1, end - i - 1);
      } else {
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        values = line.substr(i, j - i);
      }
      std::size_t k = 0;
      // Elements split at commas and spaces. The empty pieces from ", " fail ParsePort and change
      // nothing, so "80,22" is tested as "80" and then "22".
      while (k <= values.size()) {
        std::size_t e = values.find_first_of(", ", k);
        if (e == std::string_view::npos) e = values.size();
        if (ElementHas22(values.substr(k, e - k))) return true;
        k = e + 1;
      }
    }
  }
  return false;
}

bool HasDestPort(std::string_view line) {
  return Contains(line, "dpt:") || Contains(line, "dpts:") || Contains(line, "dport");
}

bool LineMatchesNewTCP22(std::string_view raw, bool iptables_mode) {
  const std::string line = LowerASCII(TrimSpace(raw));
  // A bare verdict line, as nft prints for an unconditional "drop", matches every packet.
  if (line == "drop" || line == "accept" || line == "reject") return true;
  const std::vector<std::string_view> f = Fields(line);
  // iptables shows the protocol in its second column, by name or number.
  const std::string_view prot = iptables_mode && f.size() > 1 ? f[1] : std::string_view{};
  if (HasPort22(line)) {
    // A port-22 line counts when it names tcp or all, or has protocol number 6 or 0; a "udp
    // dpt:22" line does not.
    return Contains(line, "tcp") || Contains(line, "all") || prot == "6" || prot == "0";
  }
  return iptables_mode && (prot == "all" || prot == "0") && !HasDestPort(line);
}

std::string LineVerdict(std::string_view raw) {
  const std::string line = LowerASCII(TrimSpace(raw));
  const std::vector<std::string_view> f = Fields(line);
  if (f.empty()) return "";
  if (f[0] == "drop" || f[0] == "accept" || f[0] == "reject") return std::string(f[0]);
  const std::string_view l = line;
  // nft puts the verdict last. A line holding " accept" still yields reject or drop when either
  // also appears on it, so the blocking verdict wins.
  if (Contains(l, " accept") || l.ends_with("accept")) {
    if (Contains(l, "reject")) return "reject";
    if (Contains(l, " drop")) return "drop";
    return "accept";
  }
  if (Contains(l, "reject")) return "reject";
  if (Contains(l, " drop") || l.starts_with("drop")) return "drop";
  return "";
}

const RE2& IptablesPolicy() {
  static const RE2 re(R"((?i)^Chain\s+INPUT\s+\(policy\s+(ACCEPT|DROP|REJECT))");
  return re;
}

const RE2& NftPolicy() {
  static const RE2 re(
      R"((?i)type\s+filter\s+hook\s+input\s+priority\s+[^;]+;\s*policy\s+(accept|drop|reject))");
  return re;
}

// Braces outside double-quoted text.
int BraceDelta(std::string_view line) {
  int d = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // A backslash inside quotes skips the next character, so an escaped quote does not end the
      // quoted text.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{') {
      ++d;
    } else if (c == '}') {
      --d;
    }
  }
  return d;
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

}  // namespace

HostFilterAnswer FilterListingBlocksTCP22(std::string_view listing, bool iptables_mode) {
  // Without a policy header the policy stays accept, so only a rule can block.
  std::string policy = "accept";
  std::string captured;
  const std::string text(listing);
  if (iptables_mode ? RE2::PartialMatch(text, IptablesPolicy(), &captured)
                    : RE2::PartialMatch(text, NftPolicy(), &captured)) {
    policy = LowerASCII(captured);
  }
  for (std::string_view raw : Lines(listing)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("Chain ") || line.starts_with("target")) continue;
    const std::string lower = LowerASCII(line);
    // Rules marked with the managed table's name, and rules matching established or related
    // traffic, are passed over because they do not decide new connections.
    if (Contains(line, "norvale_filter") || Contains(lower, "established") ||
        Contains(lower, "related")) {
      continue;
    }
    if (!LineMatchesNewTCP22(line, iptables_mode)) continue;
    const std::string verdict = LineVerdict(line);
    // An accept ends the scan unblocked. A matching line with no recognised verdict is passed
    // over, and the scan goes on.
    if (verdict == "accept") return {};
    if (verdict == "drop" || verdict == "reject") {
      return {true,
              fmt::format("rule {} would {} inbound tcp/22", Quote(CompactSpace(line)), verdict)};
    }
  }
  // Reached only when no line decided; for example, a udp-only listing under "policy DROP" blocks
  // here.
  if (policy == "drop" || policy == "reject") {
    return {true, fmt::format("INPUT policy {} with no accept for tcp/22", policy)};
  }
  return {};
}

std::vector<NftInputChain> NftInputChains(std::string_view ruleset) {
  std::vector<NftInputChain> out;
  int depth = 0;
  std::string table;
  std::string chain_text;
  bool in_chain = false;
  for (std::string_view raw : Lines(ruleset)) {
    const std::string_view line = TrimSpace(raw);
    const std::vector<std::string_view> f = Fields(line);
    // A table line at depth 0 sets the table for every chain up to the next table. A chain starts
    // only directly inside a table, at depth 1; sets sit there too but are not collected.
    if (depth == 0 && f.size() >= 3 && f[0] == "table") {
      table = std::string(f[1]) + " " + std::string(f[2]);
    } else if (depth == 1 && f.size() >= 2 && f[0] == "chain") {
      in_chain = true;
      chain_text.clear();
    }
    if (in_chain) {
      chain_text.append(line);
      chain_text += '\n';
    }
    // Depth changes only after the line was kept, so a chain's opening and closing lines are both
    // in its text. Braces inside a quoted comment do not count.
    depth += BraceDelta(line);
    if (depth < 0) depth = 0;
    if (in_chain && depth <= 1) {
      in_chain = false;
      // The managed table, families other than ip, ip6 and inet, and chains without an input
      // filter hook are left out.
      const bool ours = table == "inet norvale_filter";
      const bool family_ok =
          table.starts_with("ip ") || table.starts_with("ip6 ") || table.starts_with("inet ");
      const bool input_hook =
          RE2::PartialMatch(chain_text, R"((?i)type\s+filter\s+hook\s+input\b)");
      if (!ours && family_ok && input_hook) out.push_back({table, chain_text});
    }
  }
  return out;
}

Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner,
                                              const ProgramFinder& find) {
  struct Listing {
    const std::vector<std::string>* candidates;
    const char* label;
  };
  // iptables first, then ip6tables; a missing program or a failed run is passed over, so only a
  // listing that was read can block.
  for (const Listing& l : {Listing{&kIptablesCandidates, "iptables INPUT: "},
                           Listing{&kIp6tablesCandidates, "ip6tables INPUT: "}}) {
    auto bin = find(*l.candidates);
    if (!bin) continue;
    ProgramRun run = RunProgram(runner, ctx, *bin, {"-nL", "INPUT"}, kHostListingLimit);
    if (!run.ok()) continue;
    HostFilterAnswer a = FilterListingBlocksTCP22(run.output, true);
    if (a.blocked) return HostFilterAnswer{true, l.label + a.reason};
  }
  if (auto nft = find(kNftCandidates)) {
    ProgramRun run = RunProgram(runner, ctx, *nft, {"-t", "list", "ruleset"}, kHostListingLimit);
    if (run.ok()) {
      for (const NftInputChain& c : NftInputChains(run.output)) {
        HostFilterAnswer a = FilterListingBlocksTCP22(c.text, false);
        if (a.blocked) return HostFilterAnswer{true, "nft " + c.table + ": " + a.reason};
      }
    }
  }
  return HostFilterAnswer{};
}

std::unique_ptr<HostFilterProbe> DefaultHostFilterProbe(exec::Runner& runner, ProgramFinder find) {
  if (!find) find = LookBin;
  // An empty finder falls back to LookBin. The probe holds runner by reference, so the runner must
  // outlive the returned probe.
  return std::make_unique<HostFilterProbeFunc>(
      [&runner, find](const Context& ctx) { return ProbeHostFilterTCP22(ctx, runner, find); });
}

}  // namespace nv::commands
