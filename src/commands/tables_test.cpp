/*
 * Table-driven tests checking that the command tables accept and refuse exactly the values the
 * handlers rely on, and that the capture patterns pull the right field out of sample output from
 * host programs.
 */
#include "commands/tables.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::commands {
namespace {

// Each case pairs a set with a value; case changes, a leading space, a truncated word and the
// empty string must all fail because Contains compares whole words exactly.
TEST(TablesTest, ActionSetsMatchWholeWordsOnly) {
  struct Case {
    const ActionSet* set;
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {&kAuditdActions, "enable", true},       {&kAuditdActions, "Enable", false},
      {&kAuditdActions, " enable", false},     {&kAuditdActions, "enabl", false},
      {&kServiceActions, "reload", true},      {&kServiceActions, "RESTART", false},
      {&kIpsetTypes, "hash:ip,port", true},    {&kIpsetTypes, "hash:ip, port", false},
      {&kClusterSyncActions, "dry_run", true}, {&kFail2banActions, "rebuild_mirror", true},
      {&kIpsetActions, "flush", true},         {&kIpsetActions, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.set->Contains(c.value), c.want) << c.value;
}

TEST(TablesTest, PatternsCheckValues) {
  struct Case {
    const Pattern* re;
    std::string text;
    bool want;
  };
  // The backup ID cases show the anchoring: an archive suffix, a path prefix, an empty stamp and a
  // trailing newline all fail, while any mix of digits, T, Z and dashes passes.
  const Case cases[] = {
      {&kBackupIDPattern, "norvale-backup-2026-12-13T19-06-55Z", true},
      {&kBackupIDPattern, "norvale-backup-2026-12-13T19-06-55Z.tar.gz", false},
      {&kBackupIDPattern, "../norvale-backup-2026-12-13T19-06-55Z", false},
      {&kBackupIDPattern, "norvale-backup-", false},
      {&kBackupIDPattern, "norvale-backup-ZZZ", true},
      {&kBackupIDPattern, "norvale-backup-1\n", false},
      {&kPeerNamePattern, "node-1.example_a", true},
      {&kPeerNamePattern, "node 1", false},
      {&kPeerNamePattern, "", false},
      {&kPeerNamePattern, "node1\n", false},
      {&kServiceUnitPattern, "getty@tty1.service", true},
      {&kServiceUnitPattern, "my service", false},
      {&kIpsetEntryPattern, "10.0.0.0/8", true},
      {&kIpsetEntryPattern, "2001:db8::1", true},
      {&kIpsetEntryPattern, "10.0.0.1 timeout", false},
      {&kIpsetCreateOptionPattern, "maxelem=65536", true},
      {&kCsync2ActionBlockPattern, "ACTION {\n exec x;\n}", true},
      {&kCsync2ActionBlockPattern, "group g {\n  host a;\n  Action\t{ }\n}", true},
      {&kCsync2ActionBlockPattern, "group g {\n  # action { }\n}", false},
      {&kCsync2ActionBlockPattern, "group g { host a; }", false},
  };
  // The text is streamed into the failure message so a broken case names itself.
  for (const Case& c : cases) EXPECT_EQ(c.re->Matches(c.text), c.want) << c.text;
}

// Names fail2ban's reader takes as sections of its own are no jail names,
// whatever their letter case; names that merely contain them are.
TEST(TablesTest, JailNamesLeaveOutFail2bansOwnSections) {
  // Mixed-case forms of every section name must fail, and so must names with a space, a slash, or
  // an embedded newline and bracket that would open a new section.
  const std::pair<std::string, bool> cases[] = {
      {"sshd", true},         {"nginx-http-auth", true}, {"default-web", true},
      {"known.sites", true},  {"Initial", true},         {"DEFAULT", false},
      {"default", false},     {"Default", false},        {"dEfAuLt", false},
      {"INCLUDES", false},    {"includes", false},       {"KNOWN", false},
      {"Known", false},       {"Definition", false},     {"DEFINITION", false},
      {"Init", false},        {"INIT", false},           {"", false},
      {"ss hd", false},       {"KNOWN/sshd", false},     {"sshd]\n[DEFAULT", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsJailName(name), want) << name;
}

TEST(TablesTest, CaptureGroupsOfHostListings) {
  // A line inside a csync2 group block yields the path without its trailing semicolon.
  EXPECT_EQ(kBackupDirectoryPattern.Group1("group g {\n  backup-directory /var/b;\n}"), "/var/b");
  // Key letter case and surrounding spaces do not matter, and trailing spaces are not part of the
  // capture.
  EXPECT_EQ(kBackupDirectoryPattern.Group1("  Backup-Directory   /srv/x  \n"), "/srv/x");
  EXPECT_EQ(kBackupDirectoryPattern.Group1("nothing here"), std::nullopt);

  EXPECT_EQ(kIptablesInputPolicyPattern.Group1("Chain INPUT (policy DROP)\ntarget"), "DROP");
  // Anchored at the start of the listing: a later INPUT line is not read.
  EXPECT_EQ(kIptablesInputPolicyPattern.Group1("Chain FORWARD (policy DROP)\n"
                                               "Chain INPUT (policy DROP)\n"),
            std::nullopt);
  // The policy word is captured as written, here lower case, from a single nft chain header line.
  EXPECT_EQ(
      kNftInputPolicyPattern.Group1(
          "table inet f {\n chain input {\n  type filter hook input priority 0; policy drop;\n"),
      "drop");
}

}  // namespace
}  // namespace nv::commands
