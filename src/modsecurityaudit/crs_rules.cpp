/*
 * Builds the inventory's ModSecurity rule section. Directories are walked depth first for .conf
 * files, and each file is split into statements by joining backslash-continued lines and skipping
 * blank and comment lines. Each statement's id, message, phase and severity come from four
 * case-insensitive patterns. ScanModSecurityCRSDirs merges every file into one table keyed by id,
 * where the first rule seen wins. It stops taking new ids at kMaxCRSRules, then sorts by numeric
 * id and writes the JSON section.
 */
#include "modsecurityaudit/crs_rules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/listing.h"
#include "base/text.h"

namespace nv::modsecurityaudit {

namespace {

// Compiled once, when the program starts; the texts are the patterns as the
// rule inventory defines them.
const RE2& RuleID() {
  static const RE2 re(R"re((?i)(?:\bid\s*:\s*(\d+)|\[id\s+"(\d+)"\]))re");
  return re;
}
const RE2& RuleMessage() {
  static const RE2 re(R"re((?i)(?:msg\s*:\s*'([^']*)'|msg\s*:\s*"([^"]*)"|\[msg\s+"([^"]*)"\]))re");
  return re;
}
const RE2& RulePhase() {
  static const RE2 re(R"re((?i)(?:\bphase\s*:\s*(\d+)|\[phase\s+"(\d+)"\]))re");
  return re;
}
const RE2& RuleSeverity() {
  static const RE2 re(R"re((?i)\bseverity\s*:\s*'?(\d+)'?)re");
  return re;
}
[[maybe_unused]] const bool kCompiledAtStart =
    (RuleID(), RuleMessage(), RulePhase(), RuleSeverity(), true);

constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// Returns the first non-empty capture group of the leftmost match, so with these alternations
// whichever form matched supplies the value; for `[id "11"] id:22` the leftmost match is `[id
// "11"]`, group 1 is empty and group 2 gives "11". An empty msg:'' also yields "".
std::string FirstGroup(const RE2& re, std::string_view text) {
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                groups.data(), n + 1)) {
    return "";
  }
  for (int i = 1; i <= n; ++i) {
    if (!groups[i].empty()) return std::string(groups[i].data(), groups[i].size());
  }
  return "";
}

// Only a whole base-10 integer that fits int64 is accepted; empty text, trailing characters or
// overflow such as 99999999999999999999 give nullopt.
std::optional<std::int64_t> Decimal(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// With root "/a", "/a/b/c.conf" becomes "b/c.conf", while "/ab/c.conf" fails the slash check and
// is returned exactly as given, uncleaned.
std::string RelativeTo(const std::string& path, const std::string& root) {
  std::string base = CleanPath(root);
  std::string p = CleanPath(path);
  if (base == "/") return p.size() > 1 ? p.substr(1) : p;
  if (p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/') {
    return p.substr(base.size() + 1);
  }
  return path;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Depth first, each directory's entries by name; unreadable directories are
// passed over. fn returns false to stop the whole walk.
bool Walk(const std::string& dir, const std::function<bool(const std::string&)>& fn) {
  auto entries = ReadDirSorted(dir);
  // An unreadable directory reports success, so the rest of the walk goes on.
  if (!entries) return true;
  for (const auto& e : *entries) {
    std::string path = dir + "/" + e.name;
    if (e.is_dir) {
      if (!Walk(path, fn)) return false;
      continue;
    }
    std::string lower = LowerASCII(e.name);
    // The suffix is tested on the lowercased name, so UPPER.CONF matches but x.conf.example does
    // not.
    if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".conf") == 0) {
      if (!fn(path)) return false;
    }
  }
  return true;
}

}  // namespace

json::OrderedJson CRSRule::ToJson() const {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = id;
  if (!msg.empty()) o["msg"] = msg;
  // Zero means absent, so a literal phase:0 or severity:0 is omitted as well.
  if (phase != 0) o["phase"] = phase;
  if (severity != 0) o["severity"] = severity;
  if (!file.empty()) o["file"] = file;
  if (!description.empty()) o["description"] = description;
  return o;
}

std::optional<CRSRule> extractCRSRule(std::string_view statement, const std::string& file) {
  CRSRule r;
  r.id = FirstGroup(RuleID(), statement);
  if (r.id.empty()) return std::nullopt;
  r.file = file;
  r.msg = FirstGroup(RuleMessage(), statement);
  r.description = r.msg;
  r.phase = Decimal(FirstGroup(RulePhase(), statement)).value_or(0);
  r.severity = Decimal(FirstGroup(RuleSeverity(), statement)).value_or(0);
  return r;
}

std::vector<CRSRule> parseCRSFile(const std::string& path, const std::string& root) {
  std::vector<CRSRule> rules;
  std::ifstream in(path, std::ios::binary);
  if (!in) return rules;
  const std::string file = RelativeTo(path, root);
  std::string statement;
  bool continued = false;
  // Finishes the pending statement: it is dropped when empty or starting with '#', it yields a
  // rule only if it has an id, and both the buffer and the continuation flag are reset.
  auto offer = [&] {
    std::string_view s = TrimSpace(statement);
    if (!s.empty() && s.front() != '#') {
      if (auto r = extractCRSRule(s, file)) rules.push_back(std::move(*r));
    }
    statement.clear();
    continued = false;
  };
  std::string raw;
  while (std::getline(in, raw)) {
    // A line beyond the reader's limit ends this file; what came before stays.
    if (raw.size() > kMaxLine) break;
    std::string_view line = TrimSpace(raw);
    if (line.empty()) {
      // A blank line inside a continuation neither ends nor adds to the statement.
      if (!continued) offer();
      continue;
    }
    // Comment lines are skipped only outside a continuation; inside one they are appended, and
    // their msg can become the statement's first.
    if (line.front() == '#' && !continued) continue;
    bool cont = line.back() == '\\';
    if (cont) {
      line.remove_suffix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    }
    if (continued) statement.push_back(' ');
    statement.append(line);
    if (cont) {
      continued = true;
    } else {
      offer();
    }
  }
  // Flushes a statement still open at end of file or at an oversized line.
  offer();
  return rules;
}

json::OrderedJson ScanModSecurityCRSDirs(const std::vector<std::string>& dirs) {
  // With no existing directory, path stays the first given one, or kCRSDir for an empty list.
  std::string path = dirs.empty() ? std::string(kCRSDir) : dirs.front();
  bool available = false;
  for (const auto& d : dirs) {
    if (IsDir(d)) {
      if (!available) path = d;
      available = true;
    }
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["available"] = available;
  if (!available) {
    out["count"] = 0;
    out["path"] = path;
    out["rules"] = json::OrderedJson::array();
    return out;
  }
  std::unordered_map<std::string, CRSRule> table;
  bool full = false;
  for (const auto& dir : dirs) {
    if (full || !IsDir(dir)) continue;
    Walk(dir, [&](const std::string& file) {
      // Files are named relative to the first existing directory, so files under a later directory
      // outside it keep their full path.
      for (auto& r : parseCRSFile(file, path)) {
        if (table.count(r.id) != 0) continue;
        // Only a new id can hit the cap; once it does, the whole walk of this directory stops and
        // later directories are skipped.
        if (table.size() >= kMaxCRSRules) {
          full = true;
          return false;
        }
        table.emplace(r.id, std::move(r));
      }
      return true;
    });
  }
  std::vector<CRSRule> rules;
  rules.reserve(table.size());
  for (auto& [_, r] : table) rules.push_back(std::move(r));
  std::sort(rules.begin(), rules.end(), [](const CRSRule& a, const CRSRule& b) {
    // Ids too large for int64 sort as 0; ties fall back to string order, so "007" precedes "7" and
    // "0" precedes "123456789012345678901234567890".
    std::int64_t na = Decimal(a.id).value_or(0), nb = Decimal(b.id).value_or(0);
    if (na != nb) return na < nb;
    return a.id < b.id;
  });
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& r : rules) list.push_back(r.ToJson());
  out["count"] = rules.size();
  out["path"] = path;
  out["rules"] = std::move(list);
  // Also true when exactly kMaxCRSRules rules exist and none was dropped.
  out["truncated"] = rules.size() >= kMaxCRSRules;
  return out;
}

json::OrderedJson ScanModSecurityCRS(std::string_view dir) {
  // Whitespace-only counts as blank and scans both default directories.
  if (TrimSpace(dir).empty()) {
    return ScanModSecurityCRSDirs({std::string(kCRSDir), std::string(kCRSPackageRulesDir)});
  }
  return ScanModSecurityCRSDirs({std::string(dir)});
}

}  // namespace nv::modsecurityaudit
