#include "agent/crs_rules.h"

#include <re2/re2.h>

namespace nv::agent {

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

}  // namespace

std::optional<CRSRule> extractCRSRule(std::string_view rule_text) {
  CRSRule r;
  r.id = FirstGroup(RuleID(), rule_text);
  if (r.id.empty()) return std::nullopt;
  r.message = FirstGroup(RuleMessage(), rule_text);
  r.phase = FirstGroup(RulePhase(), rule_text);
  r.severity = FirstGroup(RuleSeverity(), rule_text);
  return r;
}

}  // namespace nv::agent
