// Reading a ModSecurity rule's id, message, phase and severity out of the
// rule's text, for the rule inventory of the telemetry cycle.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nv::agent {

struct CRSRule {
  std::string id;
  std::string message;
  std::string phase;
  std::string severity;
};

// Each value is the first non-empty capture group of its pattern's first
// match (case-insensitive); a rule without an id gives nullopt.
std::optional<CRSRule> extractCRSRule(std::string_view rule_text);

}  // namespace nv::agent
