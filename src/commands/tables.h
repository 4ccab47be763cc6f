// The fixed tables against which command handlers check payload values and
// scan a few texts read from host programs: sets of allowed action words and
// regular expressions. Built before main() runs and only read afterwards, so
// any thread may use them without a lock.
#pragma once

#include <re2/re2.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::commands {

// A fixed set of words: a value passes when it is exactly one of them (case
// sensitive, no trimming, no prefix match).
class ActionSet {
 public:
  ActionSet(std::initializer_list<std::string_view> words) : words_(words) {}
  bool Contains(std::string_view v) const;
  const std::vector<std::string_view>& words() const { return words_; }

 private:
  std::vector<std::string_view> words_;
};

// A regular expression searched anywhere in a text (unanchored); patterns
// that check a whole value anchor themselves. One that does not compile
// stops the program before main().
class Pattern {
 public:
  explicit Pattern(std::string_view re);
  bool Matches(std::string_view text) const;
  // Group 1 of the leftmost match; nullopt without a match.
  std::optional<std::string> Group1(std::string_view text) const;
  const RE2& re() const { return re_; }

 private:
  RE2 re_;
};

// In the order they are built.
extern const ActionSet kAuditdActions;
extern const Pattern kBackupIDPattern;
extern const ActionSet kClusterSyncActions;
extern const Pattern kCsync2ActionBlockPattern;
extern const Pattern kPeerNamePattern;
extern const Pattern kBackupDirectoryPattern;
extern const ActionSet kFail2banActions;
extern const Pattern kJailNamePattern;
// A fail2ban jail name: the characters of kJailNamePattern, and none of the
// sections fail2ban's configuration reader takes as its own, in any letter
// case: a drop-in's [DEFAULT] sets every jail's defaults, [INCLUDES] pulls
// in other files, [KNOWN] holds what interpolations fall back to, and
// [Definition] and [Init] are read from the same files.
bool IsJailName(std::string_view name);
extern const Pattern kIptablesInputPolicyPattern;
extern const Pattern kNftInputPolicyPattern;
extern const ActionSet kIpsetActions;
extern const ActionSet kIpsetTypes;
extern const Pattern kIpsetSetNamePattern;
extern const Pattern kIpsetCreateOptionPattern;
extern const Pattern kIpsetEntryPattern;
extern const ActionSet kServiceActions;
extern const Pattern kServiceUnitPattern;

}  // namespace nv::commands
