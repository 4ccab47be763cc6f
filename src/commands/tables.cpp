/*
 * Holds the fixed word sets and compiled regular expressions that command handlers check payload
 * values against, plus IsJailName, which adds a case-blind list of refused section names on top of
 * kJailNamePattern. Every table is a namespace-scope constant built during static initialization,
 * and a pattern that fails to compile aborts there, so a running program only ever sees compiled
 * patterns.
 */
#include "commands/tables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace nv::commands {

namespace {

RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

// Linear scan with exact string_view equality; no set here holds more than seven words.
bool ActionSet::Contains(std::string_view v) const {
  return std::find(words_.begin(), words_.end(), v) != words_.end();
}

Pattern::Pattern(std::string_view re) : re_(re, PatternOptions()) {
  if (!re_.ok()) {
    std::fprintf(stderr, "commands: bad table pattern %.*s: %s\n", static_cast<int>(re.size()),
                 re.data(), re_.error().c_str());
    std::abort();
  }
}

bool Pattern::Matches(std::string_view text) const { return RE2::PartialMatch(text, re_); }

std::optional<std::string> Pattern::Group1(std::string_view text) const {
  std::string g;
  if (!RE2::PartialMatch(text, re_, &g)) return std::nullopt;
  return g;
}

// One translation unit defines them all, so they are built in this order.
const ActionSet kAuditdActions{"enable", "disable", "status"};
// Without the m flag, $ matches only at the very end of the text, so any suffix or even a trailing
// newline fails the check.
const Pattern kBackupIDPattern{R"(^norvale-backup-[0-9TZ-]+$)"};
const ActionSet kClusterSyncActions{"ensure",  "sync",    "dry_run", "conflicts",
                                    "resolve", "disable", "probe"};
// Case-blind; the keyword counts only at the start of the text or after a newline with nothing but
// whitespace before it, so a commented-out `# action {` does not match.
const Pattern kCsync2ActionBlockPattern{R"((?is)(?:^|\n)\s*action\s*\{)"};
const Pattern kPeerNamePattern{R"(^[A-Za-z0-9._-]+$)"};
// With m, ^ and $ apply per line; the lazy \S+? plus the optional ; means `backup-directory
// /var/b;` captures /var/b without the semicolon.
const Pattern kBackupDirectoryPattern{R"((?im)^\s*backup-directory\s+(\S+?)\s*;?\s*$)"};
const ActionSet kFail2banActions{"reload",  "ban",          "unban",         "enable",
                                 "disable", "apply_config", "rebuild_mirror"};
const Pattern kJailNamePattern{R"(^[A-Za-z0-9._-]+$)"};

bool IsJailName(std::string_view name) {
  if (!kJailNamePattern.Matches(name)) return false;
  for (std::string_view section : {"default", "includes", "known", "definition", "init"}) {
    if (EqualFoldASCII(name, section)) return false;
  }
  return true;
}

const Pattern kIptablesInputPolicyPattern{
    R"((?i)^Chain\s+INPUT\s+\(policy\s+(ACCEPT|DROP|REJECT))"};
const Pattern kNftInputPolicyPattern{
    R"((?i)type\s+filter\s+hook\s+input\s+priority\s+[^;]+;\s*policy\s+(accept|drop|reject))"};
const ActionSet kIpsetActions{"list", "create", "destroy", "add", "del", "flush"};
const ActionSet kIpsetTypes{"hash:ip", "hash:net", "hash:ip,port", "hash:net,port", "list:set"};
const Pattern kIpsetSetNamePattern{R"(^[A-Za-z0-9._-]+$)"};
const Pattern kIpsetCreateOptionPattern{R"(^[A-Za-z0-9=._-]+$)"};
const Pattern kIpsetEntryPattern{R"(^[A-Za-z0-9.:/_+-]+$)"};
const ActionSet kServiceActions{"start", "stop", "restart", "reload", "enable", "disable"};
const Pattern kServiceUnitPattern{R"(^[A-Za-z0-9@._-]+$)"};

}  // namespace nv::commands
