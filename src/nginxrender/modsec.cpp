// ModSecurity: per-scope engine state, rule exceptions and per-site rule files.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "base/text.h"
#include "nginxrender/internal.h"
#include "nginxrender/text.h"

namespace nv::nginxrender {
namespace {

bool ScopeMatches(std::string_view scope, const std::string& entry_scope,
                  const std::string& entry_target, const std::string& target, bool exception) {
  if (scope == "http") return entry_scope == "global";
  if (scope == "server") {
    return (entry_scope == "domain" || entry_scope == "proxy") && entry_target == target;
  }
  if (scope == "location") {
    if (exception)
      return (entry_scope == "uri" || entry_scope == "parameter") && entry_target == target;
    if (entry_scope == "uri") return entry_target == target;
    if (entry_scope == "parameter") return entry_target.rfind(target + ":", 0) == 0;
  }
  return false;
}

// Operators that judge only the transaction in memory. The others look a
// name up (rbl in the worker for each request, gsbLookup), fetch a URL at
// every load (pmFromFile, pmf, ipMatchFromFile, ipMatchF given https://),
// read a file or run a program: a customer's rule must not make nginx reach
// a name, or hold the workers every site shares on a lookup.
constexpr std::string_view kAllowedOperators[] = {
    "beginswith",
    "contains",
    "containsword",
    "detectsqli",
    "detectxss",
    "endswith",
    "eq",
    "ge",
    "geolookup",
    "gt",
    "ipmatch",
    "le",
    "lt",
    "nomatch",
    "pm",
    "rx",
    "rxglobal",
    "streq",
    "strmatch",
    "unconditionalmatch",
    "within",
    "validatebyterange",
    "validateurlencoding",
    "validateutf8encoding",
    "verifycc",
    "verifycpf",
    "verifyssn",
    "verifysvnr",
};

// The first operator a rule names that is not allowed; "" when none. An
// operator is "@name" where a rule's operator begins: after a quote, a
// blank or a "!". An "@" elsewhere (inside a pattern) is the pattern's.
std::string RefusedOperator(std::string_view lower) {
  for (std::size_t at = lower.find('@'); at != std::string_view::npos;
       at = lower.find('@', at + 1)) {
    const char before = at == 0 ? ' ' : lower[at - 1];
    if (before != '"' && before != '\'' && before != '!' && before != ' ' && before != '\t' &&
        before != '\n') {
      continue;
    }
    std::size_t end = at + 1;
    while (end < lower.size() && std::isalnum(static_cast<unsigned char>(lower[end]))) ++end;
    if (end == at + 1) continue;
    const std::string_view name = lower.substr(at + 1, end - at - 1);
    if (std::find(std::begin(kAllowedOperators), std::end(kAllowedOperators), name) ==
        std::end(kAllowedOperators)) {
      return std::string(name);
    }
  }
  return "";
}

// validateByteRange's argument as ModSecurity reads it into a 256-bit table
// without a bound: a value above 255 writes past the table, in the parser
// (at render) and in nginx. Only "N" and "N-M" items of bytes are allowed.
std::string ByteRangeProblem(std::string_view lower) {
  constexpr std::string_view kOp = "@validatebyterange";
  for (std::size_t at = lower.find(kOp); at != std::string_view::npos;
       at = lower.find(kOp, at + 1)) {
    std::size_t end = at + kOp.size();
    std::size_t stop = lower.find_first_of("\"\n", end);
    std::string_view arg = lower.substr(end, stop == std::string_view::npos ? stop : stop - end);
    for (std::size_t from = 0; from <= arg.size();) {
      std::size_t comma = arg.find(',', from);
      if (comma == std::string_view::npos) comma = arg.size();
      std::string_view item = TrimSpace(arg.substr(from, comma - from));
      from = comma + 1;
      const std::size_t dash = item.find('-');
      auto byte = [](std::string_view v) {
        auto n = ParseDigits<int64_t>(TrimSpace(v));
        return n && *n <= 255;
      };
      const bool ok = dash == std::string_view::npos
                          ? byte(item)
                          : byte(item.substr(0, dash)) && byte(item.substr(dash + 1));
      if (!ok) {
        return fmt::format("the validateByteRange operator takes bytes (0-255) only, not {}",
                           Quote(item));
      }
    }
  }
  return "";
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string scopedWAFMode(const nginxpolicy::WAF& waf, std::string_view scope,
                          const std::string& target) {
  for (const auto& s : waf.scopes) {
    if (s.enable && ScopeMatches(scope, s.scope, s.target, target, false)) return s.mode;
  }
  return "";
}

void writeModSecurityDirectives(std::string& out, RenderState& st, std::string_view scope,
                                const std::string& target) {
  const Policy& p = st.policy;
  if (!st.opt.ModSecurityAvailable || !p.waf || !p.waf->enable || p.waf->mode == "off") return;
  const nginxpolicy::WAF& waf = *p.waf;
  std::string mode = waf.mode;
  if (std::string m = scopedWAFMode(waf, scope, target); !m.empty()) mode = m;
  std::string indent = scope == "http" ? "" : "    ";
  if (mode != "block" && mode != "detect") {
    out += indent + "modsecurity off;\n";
    return;
  }
  out += indent + "modsecurity on;\n";
  out += fmt::format("{}modsecurity_rules 'SecRuleEngine {}';\n", indent,
                     mode == "block" ? "On" : "DetectionOnly");
  for (const auto& e : waf.modsecurity_exceptions) {
    if (!e.enable) continue;
    const std::string& etarget = scope == "location" ? e.uri : e.target;
    if (!ScopeMatches(scope, e.scope, etarget, target, true)) continue;
    std::string id = sanitizeModSecurityToken(e.rule_id);
    if (id.empty()) continue;
    std::string method = Upper(TrimSpace(e.method));
    if (!method.empty()) {
      method = sanitizeModSecurityToken(method);
      if (method.empty()) continue;
      // One counter for the whole render: ModSecurity refuses a rule id
      // that another scope of the same configuration already declared.
      out += fmt::format(
          "{}modsecurity_rules 'SecRule REQUEST_METHOD \"@streq {}\" "
          "\"id:{},phase:1,pass,nolog,ctl:ruleRemoveById={}\"';\n",
          indent, method, st.next_modsec_rule_id++, id);
    } else if (!e.parameter.empty()) {
      // The closing "\n" (an nginx string escape) ends the rule text with a
      // newline: without it the rule parser stays inside the target list
      // and rejects the next rule of any other block.
      out += fmt::format("{}modsecurity_rules 'SecRuleUpdateTargetById {} \"!ARGS:{}\"\\n';\n",
                         indent, id, sanitizeModSecurityToken(e.parameter));
    } else {
      out += fmt::format("{}modsecurity_rules 'SecRuleRemoveById {}';\n", indent, id);
    }
  }
  if (scope == "http") out += "\n";
}

std::string RefuseCustomRule(std::string_view rule) {
  std::string lower = LowerASCII(rule);
  // Directives and actions that run programs, load files or write
  // anywhere on the node.
  static constexpr std::pair<std::string_view, std::string_view> kRefused[] = {
      {"secrulescript", "SecRuleScript runs a script"},
      {"secauditlog", "SecAuditLog directives name files on the node"},
      {"secdebuglog", "SecDebugLog directives name files on the node"},
      {"exec:", "the exec action runs a program"},
      {"@inspectfile", "the inspectFile operator runs a program"},
      {"secremoterules", "SecRemoteRules loads rules from elsewhere"},
      {"fromfile", "operators reading files are not allowed"},
      {"secuploaddir", "SecUploadDir names a directory on the node"},
      {"sectmpdir", "SecTmpDir names a directory on the node"},
      {"secdatadir", "SecDataDir names a directory on the node"},
      {"secgeolookupdb", "SecGeoLookupDb names a file on the node"},
      {"secunicodemapfile", "SecUnicodeMapFile names a file on the node"},
  };
  for (const auto& [needle, why] : kRefused) {
    if (lower.find(needle) != std::string::npos) return std::string(why);
  }
  // "Include" as a directive: at the start of the text or of a line (also
  // after a line continuation).
  for (std::size_t pos = lower.find("include"); pos != std::string::npos;
       pos = lower.find("include", pos + 1)) {
    std::size_t i = pos;
    while (i > 0 && (lower[i - 1] == ' ' || lower[i - 1] == '\t')) --i;
    if (i == 0 || lower[i - 1] == '\n' || lower[i - 1] == '\r') return "Include loads files";
  }
  if (std::string op = RefusedOperator(lower); !op.empty()) {
    return fmt::format("the {} operator reaches beyond the request (a name, a URL or a file)", op);
  }
  return ByteRangeProblem(lower);
}

namespace {

constexpr std::string_view kCustomRulesHeader =
    "# GENERATED by internal/nginxrender \u2014 per-site custom ModSecurity rules\n";

std::string CustomRuleEntry(const nginxpolicy::SiteModSecurityCustomRule& r) {
  return "# " + sanitizeConfToken(r.name) + "\n" + std::string(TrimSpace(r.rule)) + "\n";
}

}  // namespace

void JudgeCustomRules(RenderState& st, const std::vector<const Site*>& sites) {
  struct Pending {
    const Site* site;
    // Each enabled, not blank rule with why the checks here refuse it ("" when
    // they do not).
    std::vector<std::pair<const nginxpolicy::SiteModSecurityCustomRule*, std::string>> rules;
  };
  std::vector<Pending> pending;
  std::vector<ModSecurityRuleFile> files;
  for (const Site* site : sites) {
    if (st.custom_rules.count(site)) continue;
    Pending p{site, {}};
    ModSecurityRuleFile file{std::string(kCustomRulesHeader), {}};
    std::set<int64_t> ids;
    for (const auto& r : site->modsecurity_custom_rules) {
      if (!r.enable || TrimSpace(r.rule).empty()) continue;
      std::string why = RefuseCustomRule(r.rule);
      // ModSecurity refuses a rule file with a rule it cannot number, and
      // nginx with it every site.
      if (why.empty()) why = CustomRuleIdProblem(r.rule, ids);
      if (why.empty()) file.entries.push_back(CustomRuleEntry(r));
      p.rules.emplace_back(&r, std::move(why));
    }
    pending.push_back(std::move(p));
    files.push_back(std::move(file));
  }
  // Each file as nginx's ModSecurity module loads it: one parse, each rule
  // judged with the ones kept above it.
  const auto verdicts = JudgeModSecurityRuleFiles(files);
  for (std::size_t f = 0; f < pending.size(); ++f) {
    const Site& site = *pending[f].site;
    SiteCustomRules out;
    std::size_t judged = 0;
    for (const auto& [r, why] : pending[f].rules) {
      std::string refusal = why;
      if (refusal.empty()) {
        const std::string& verdict = verdicts[f][judged++];
        if (!verdict.empty()) refusal = fmt::format("ModSecurity refuses it: {}", verdict);
      }
      if (refusal.empty()) {
        if (out.file.empty()) out.file = kCustomRulesHeader;
        out.file += CustomRuleEntry(*r);
        continue;
      }
      out.refusals.push_back(
          fmt::format("nginxrender: site {}: modsecurity custom rule {} refused: {}",
                      Quote(site.id.empty() ? site.name : site.id), Quote(r->name), refusal));
    }
    st.custom_rules.emplace(&site, std::move(out));
  }
}

std::string modsecCustomRulesRelPath(const Site& site) {
  return "modsec/" + siteMaintSlug(site) + ".conf";
}

std::string modsecCustomRulesRuntimePath(const Options& opt, const Site& site) {
  return opt.ActiveGeneratedDir + "/" + modsecCustomRulesRelPath(site);
}

void writeSiteCustomModSecurityFile(std::string& out, RenderState& st, const Site& site) {
  if (!st.opt.ModSecurityAvailable) return;
  JudgeCustomRules(st, {&site});
  SiteCustomRules& rules = st.custom_rules.at(&site);
  if (!rules.written) {
    rules.written = true;
    st.warnings.insert(st.warnings.end(), rules.refusals.begin(), rules.refusals.end());
  }
  if (rules.file.empty()) return;
  out +=
      fmt::format("    modsecurity_rules_file {};\n", modsecCustomRulesRuntimePath(st.opt, site));
}

std::string buildModsecCustomRulesFile(const RenderState& st, const Site& site) {
  auto at = st.custom_rules.find(&site);
  return at == st.custom_rules.end() || !at->second.written ? "" : at->second.file;
}

}  // namespace nv::nginxrender
