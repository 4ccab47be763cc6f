// The ModSecurity rules installed on the node: every rule file of the rule-set
// directories is read and each rule's id, message, phase, severity and file
// listed, for the inventory's modsecurity_crs section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::modsecurityaudit {

inline constexpr std::string_view kCRSDir = "/etc/modsecurity/crs";
// Debian's package puts the rules themselves here and only the setup and
// exclusion files under kCRSDir, so the default scan reads both.
inline constexpr std::string_view kCRSPackageRulesDir = "/usr/share/modsecurity-crs/rules";
inline constexpr std::size_t kMaxCRSRules = 5000;

struct CRSRule {
  std::string id;
  std::string msg;
  std::int64_t phase = 0;     // 0: absent
  std::int64_t severity = 0;  // 0: absent
  std::string file;
  std::string description;  // the same text as msg

  json::OrderedJson ToJson() const;
};

// One statement's rule: each value is the first match of its pattern
// (case-insensitive); no id means no rule.
std::optional<CRSRule> extractCRSRule(std::string_view statement, const std::string& file);

// The rules of one file in file order; file names are relative to root (the
// full path when the file lies outside it).
std::vector<CRSRule> parseCRSFile(const std::string& path, const std::string& root);

// The section for one directory; blank means kCRSDir together with
// kCRSPackageRulesDir. Never fails.
json::OrderedJson ScanModSecurityCRS(std::string_view dir);
// The section over several directories walked in order into one rule table;
// `path` is the first of them that exists (else the first).
json::OrderedJson ScanModSecurityCRSDirs(const std::vector<std::string>& dirs);

}  // namespace nv::modsecurityaudit
