// What cluster sync writes for csync2 and reads from it: configuration
// rules, deny list, hosts block, peer table, units, csync2's output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/exec.h"
#include "base/files.h"
#include "clustersync/csync2_rules.h"
#include "testing/temp_root.h"

namespace nv::clustersync::csync2 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

paths::Paths DefaultPaths() { return {"/etc/norvale", "/var/lib/norvale"}; }

TEST(ValidateCsync2Cfg, NoIncludeReachesTheDenyList) {
  const auto deny = DenyList(paths::Paths{"/opt/nv/etc", "/opt/nv/var"}, "/etc/csync2");
  struct Case {
    std::string cfg, error;  // error empty: accepted
    std::string dir = "/etc/csync2";
  };
  const std::string action =
      "csync2 action blocks are not allowed (runtime apply stays on nv-node-agent)";
  const std::vector<Case> cases = {
      {"group g {\n  ACTION {\n exec \"id\";\n }\n}\n", action},
      {"action{ exec x; }", action},
      {"include /srv/a; action { exec \"sh -c id\"; }", action},
      {"group g { include /srv/a; }\n actionable { }\n", ""},
      {"include /srv/*.conf;", "wildcard include \"/srv/*.conf\" is not allowed"},
      {"include srv/a;", "include \"srv/a\" must be an absolute path"},
      {"include %homedir%/x;", "include \"%homedir%/x\" must be an absolute path"},
      {"include /var/lib/norvale/state/x;",
       "commands: path \"/var/lib/norvale/state/x\" is denylisted"},
      {"include /etc/csync2;", "commands: path \"/etc/csync2\" is denylisted"},
      {"include /var/logs;", ""},
      {"include /var/log/nginx;", "commands: path \"/var/log/nginx\" is denylisted"},
      // An ancestor brings the denied path along.
      {"include /var;", "commands: path \"/var\" is denylisted"},
      {"include /;", "commands: path \"/\" is denylisted"},
      {"include /opt;", "commands: path \"/opt\" is denylisted"},
      // The node's own places, wherever its roots lie.
      {"include /opt/nv/etc/hooks;", "commands: path \"/opt/nv/etc/hooks\" is denylisted"},
      {"include /opt/nv/etc/trust/endpoint.pub;",
       "commands: path \"/opt/nv/etc/trust/endpoint.pub\" is denylisted"},
      {"include /opt/nv/etc/certs/le;", "commands: path \"/opt/nv/etc/certs/le\" is denylisted"},
      {"include /opt/nv/etc/endpoint.yaml;",
       "commands: path \"/opt/nv/etc/endpoint.yaml\" is denylisted"},
      {"include /opt/nv/var/webstats;", "commands: path \"/opt/nv/var/webstats\" is denylisted"},
      {"include /opt/nv/etc/conf.d;", ""},
      // Statements that hide behind others.
      {"group g { host a; include /srv/a; include /run/x; }",
       "commands: path \"/run/x\" is denylisted"},
      {"include /srv/a /opt/nv/etc/identity;",
       "commands: path \"/opt/nv/etc/identity\" is denylisted"},
      // A "#" inside a quoted string is part of the string, not a comment.
      {"group g { exclude \"/srv/sync/zz #\"; include /opt/nv/etc; }",
       "commands: path \"/opt/nv/etc\" is denylisted"},
      // ... and outside one it comments out the rest of its line only.
      {"group g { include /srv/a#x; include /srv/b;\n; include /opt/nv/var; }",
       "commands: path \"/opt/nv/var\" is denylisted"},
      {"group g { include /srv/a; # include /opt/nv/var;\n}", ""},
      // A quote splits a word: csync2 reads "/" and "srv/a" here.
      {"include /\"srv/a\";", "commands: path \"/\" is denylisted"},
      {"include \"/srv/a\"/opt/nv/etc/hooks;",
       "commands: path \"/opt/nv/etc/hooks\" is denylisted"},
      // Line breaks and comments may stand anywhere between tokens.
      {"group g {\n action # note\n {\n exec \"id\";\n }\n}", action},
      {"group g { action\n\n{ exec \"id\"; } }", action},
      {"group g { include\n/opt/nv/etc/identity\n; }",
       "commands: path \"/opt/nv/etc/identity\" is denylisted"},
      {"group g { exclude \"/srv/a\naction\"; include /srv/a; }", ""},
      {"config /srv/a/more.cfg;", "csync2 config statements are not allowed"},
      {"group g { include /srv/config; }", ""},
      // Every backup directory counts, not only the first.
      {"group g { backup-directory /var/backups/a; backup-directory /opt/nv/etc/hooks; }",
       "commands: path \"/opt/nv/etc/hooks\" is denylisted"},
      {"group g { backup-directory /var/backups/a; }\ngroup h { backup-directory \"/tmp\"; }",
       "commands: path \"/tmp\" is denylisted"},
      {"group g { backup-directory etc/norvale/hooks; }",
       "backup-directory \"etc/norvale/hooks\" must be an absolute path"},
      {"group g { backup-directory /var/backups/a; backup-directory /var/backups/b; }", ""},
      // csync2 matches with fnmatch, where a backslash escapes the next
      // character: "/srv/\etc" is "/srv/etc" to csync2. Paths hold plain
      // characters only.
      {"include /srv/\\etc;",
       "include \"/srv/\\\\etc\" may hold only letters, digits and \"/._-+@,:=~\""},
      {"include /srv/e\\tc;",
       "include \"/srv/e\\\\tc\" may hold only letters, digits and \"/._-+@,:=~\""},
      {"include /\\opt/nv/etc;",
       "include \"/\\\\opt/nv/etc\" may hold only letters, digits and \"/._-+@,:=~\""},
      {"include \"/srv/a b\";",
       "include \"/srv/a b\" may hold only letters, digits and \"/._-+@,:=~\""},
      {"include /srv/{a,b};",
       "include \"/srv/{a,b}\" may hold only letters, digits and \"/._-+@,:=~\""},
      {"include /srv/caf\xC3\xA9;",
       "include \"/srv/caf\xC3\xA9\" may hold only letters, digits and \"/._-+@,:=~\""},
      {"include /srv/%x%;",
       "include \"/srv/%x%\" may hold only letters, digits and \"/._-+@,:=~\""},
      {"group g { backup-directory /var/backups/\\x; }",
       "backup-directory \"/var/backups/\\\\x\" may hold only letters, digits and "
       "\"/._-+@,:=~\""},
      {"group g { backup-directory /var/backups/*; }",
       "wildcard backup-directory \"/var/backups/*\" is not allowed"},
      {"include /srv/a-b_c.d/e+f@g,h:i=j~k;", ""},
      // csync2 opens a file on the word "config" wherever it stands.
      {"group g { exclude /srv/sync/zz config /srv/sync/evil.cfg; }",
       "csync2 config statements are not allowed"},
      {"group g { exclude \"/srv/sync/zz\"config /srv/sync/evil.cfg; }",
       "csync2 config statements are not allowed"},
      {"group g { host a; include /srv/a Config\n/srv/sync/evil.cfg; }",
       "csync2 config statements are not allowed"},
      {"group g { exclude /srv/sync/configs; include /srv/config.d; }", ""},
      // The key's first line goes to the peers in every exchange: the key
      // lies in csync2's own directory, clear of the node's places.
      {"group g { key /etc/csync2/palisor_cluster.key; }", ""},
      {"group g { key /opt/nv/etc/identity/node.key; }",
       "key \"/opt/nv/etc/identity/node.key\" must be a file in /etc/csync2"},
      {"group g { key /etc/shadow; }", "key \"/etc/shadow\" must be a file in /etc/csync2"},
      {"group g { key /etc/csync2/../norvale/identity/node.key; }",
       "key \"/etc/csync2/../norvale/identity/node.key\" must be a file in /etc/csync2"},
      {"group g { key /etc/csync2; }", "key \"/etc/csync2\" must be a file in /etc/csync2"},
      {"group g { key /etc/csync2x/k; }", "key \"/etc/csync2x/k\" must be a file in /etc/csync2"},
      {"group g { key palisor_cluster.key; }",
       "key \"palisor_cluster.key\" must be an absolute path"},
      {"group g { key /etc/csync2/k\\ey; }",
       "key \"/etc/csync2/k\\\\ey\" may hold only letters, digits and \"/._-+@,:=~\""},
      {"group g { key /etc/csync2/a.key; }\ngroup h { key /opt/nv/etc/hooks/backup_run; }",
       "key \"/opt/nv/etc/hooks/backup_run\" must be a file in /etc/csync2"},
      // A csync2 directory among the node's own files: the node's places
      // stay refused.
      {"group g { key /opt/nv/etc/identity/node.key; }",
       "commands: path \"/opt/nv/etc/identity/node.key\" is denylisted", "/opt/nv/etc"},
      {"group g { key /opt/nv/etc/csync2.key; }", "", "/opt/nv/etc"},
  };
  for (const auto& c : cases) {
    auto s = ValidateCsync2Cfg(c.cfg, deny, c.dir);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.cfg << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.cfg;
      EXPECT_EQ(s.error().message(), c.error) << c.cfg;
    }
  }
}

TEST(DenyList, DefaultsCoverTheNodesSecrets) {
  const auto deny = DenyList(DefaultPaths(), "/etc/csync2");
  for (const char* p :
       {"/etc/norvale/hooks/x", "/etc/norvale/trust/endpoint.pub", "/etc/norvale/identity/node.key",
        "/etc/norvale/certs/a.pem", "/etc/norvale/endpoint.yaml",
        "/var/lib/norvale/bundles/current.json", "/var/lib/norvale/anything", "/etc/machine-id"}) {
    EXPECT_FALSE(RejectDeniedPath(p, deny, false)) << p;
  }
  EXPECT_TRUE(RejectDeniedPath("/etc/norvale/conf.d/a", deny, false));
  EXPECT_TRUE(PathHasPrefix("/a/b/../b/c/", "/a//b"));
  EXPECT_FALSE(PathHasPrefix("/a/bc", "/a/b"));
}

TEST(Csync2BackupDirs, FromEveryDirectiveOrTheDefault) {
  EXPECT_THAT(Csync2BackupDirs("group g {\n  backup-directory /var/backups/x;\n}"),
              ElementsAre("/var/backups/x"));
  EXPECT_THAT(Csync2BackupDirs("  Backup-Directory   /b/y  \n"), ElementsAre("/b/y"));
  EXPECT_THAT(Csync2BackupDirs("backup-directory /a; backup-directory\n\"/b c\";"),
              ElementsAre("/a", "/b c"));
  EXPECT_THAT(Csync2BackupDirs("host a;"), ElementsAre("/var/backups/csync2"));
}

TEST(HostsBlock, ReplaceKeepsTheRestOfTheFile) {
  const std::string block = "# BEGIN norvale-csync2\n1.2.3.4 a\n# END norvale-csync2\n";
  struct Case {
    std::string name, text, block, want;
  };
  const std::vector<Case> cases = {
      {"append after a missing newline", "127.0.0.1 lo", block, "127.0.0.1 lo\n" + block},
      {"append to empty", "", block, block},
      {"nothing to remove", "127.0.0.1 lo\n", "", "127.0.0.1 lo\n"},
      {"replace in the middle", "a\n# BEGIN norvale-csync2\nold\n# END norvale-csync2\nz\n", block,
       "a\n" + block + "z\n"},
      {"remove, end marker last", "a\n# BEGIN norvale-csync2\nold\n# END norvale-csync2", "",
       "a\n"},
      // Markers count only as whole lines: another block whose markers
      // begin with ours is an operator's, and stays as it is.
      {"look-alike block kept, ours appended",
       "# BEGIN norvale-csync2-legacy\n10.9.9.9 keepme\n# END norvale-csync2-legacy\n", block,
       "# BEGIN norvale-csync2-legacy\n10.9.9.9 keepme\n# END norvale-csync2-legacy\n" + block},
      {"look-alike block left alone on removal",
       "# BEGIN norvale-csync2-legacy\n10.9.9.9 keepme\n# END norvale-csync2-legacy\n", "",
       "# BEGIN norvale-csync2-legacy\n10.9.9.9 keepme\n# END norvale-csync2-legacy\n"},
      {"look-alike end marker inside our block is not its end",
       "# BEGIN norvale-csync2\nold\n# END norvale-csync2-legacy\n# END norvale-csync2\nz\n", "",
       "z\n"},
      {"marker quoted in a comment is not a marker", "10.1.1.1 a # BEGIN norvale-csync2\n", "",
       "10.1.1.1 a # BEGIN norvale-csync2\n"},
      {"CRLF file", "a\r\n# BEGIN norvale-csync2\r\nold\r\n# END norvale-csync2\r\nz\r\n", "",
       "a\r\nz\r\n"},
  };
  for (const auto& c : cases) {
    auto r = ReplaceHostsBlock(c.text, c.block);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  auto r = ReplaceHostsBlock("a\n# BEGIN norvale-csync2\nold\nkeep me\n", "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("without"));
}

TEST(HostsBlock, OnlyUsableHostsGetALine) {
  EXPECT_EQ(
      RenderHostsBlock({{"a", "10.0.0.1"},
                        {"b", "peer.example"},
                        {"c", "224.0.0.1"},
                        {"d", "0.0.0.0"},
                        {"e", "::"},
                        {"f", "ff02::1"},
                        {"bad name", "10.0.0.2"},
                        {"g", ""},
                        {"lo", "127.0.0.1"},
                        {"h", "2001:db8::1"}}),
      "# BEGIN norvale-csync2\n10.0.0.1 a\n127.0.0.1 lo\n2001:db8::1 h\n# END norvale-csync2\n");
}

TEST(PeerTable, PeerListsAndScript) {
  auto [v4, v6] = PeerIPs({{"a", "10.0.0.1"},
                           {"b", " 10.0.0.1 "},
                           {"c", "::ffff:10.0.0.1"},
                           {"d", "127.0.0.1"},
                           {"e", "peer.example"},
                           {"f", "2001:DB8:0:0::2"},
                           {"g", "::1"}});
  EXPECT_THAT(v4, ElementsAre("10.0.0.1"));
  EXPECT_THAT(v6, ElementsAre("2001:db8::2"));
  EXPECT_EQ(RenderCsync2Nft({}, v6),
            "table inet norvale_csync2\n"
            "delete table inet norvale_csync2\n"
            "table inet norvale_csync2 {\n"
            "  chain input {\n"
            "    type filter hook input priority -50; policy accept;\n"
            "    tcp dport 30865 ip6 saddr { 2001:db8::2 } accept\n"
            "    tcp dport 30865 drop\n"
            "  }\n"
            "}\n");
}

TEST(Units, MatchTheGoldenFilesAndPassSystemdAnalyze) {
  testing::TempDir dir;
  std::vector<std::string> files;
  for (const auto& [name, text] :
       {std::pair{"nv-csync2.service", ListenerUnit("/usr/sbin/csync2", "/etc/csync2")},
        std::pair{"nv-cluster-sync.service",
                  SyncUnit("/usr/sbin/csync2", "/etc/csync2", "/usr/bin/touch",
                           DefaultPaths().Csync2LastSuccessFile())},
        std::pair{"nv-cluster-sync.timer", TimerUnit(60)}}) {
    EXPECT_EQ(text, *ReadFile(std::string(NV_CSYNC2_GOLDEN_DIR) + "/" + name)) << name;
    files.push_back(dir.Write(name, text));
  }
  auto analyze = exec::LookPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze not installed";
  exec::Spec spec;
  spec.argv = {*analyze, "verify"};
  spec.argv.insert(spec.argv.end(), files.begin(), files.end());
  spec.capture = exec::Capture::kSeparate;
  auto out = exec::Run(Context().WithTimeout(std::chrono::seconds(60)), spec);
  // verify exits 0 even for values it ignores; only its complaints tell.
  EXPECT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.err_out, "");
}

TEST(Units, QuoteValuesSystemdWouldSplit) {
  EXPECT_EQ(SystemdQuote("/usr/sbin/csync2"), "/usr/sbin/csync2");
  EXPECT_EQ(SystemdQuote("/opt/my csync2/bin"), "\"/opt/my csync2/bin\"");
  EXPECT_EQ(SystemdQuote("a\"b"), "\"a\\\"b\"");
  EXPECT_THAT(
      ListenerUnit("/opt/c s/csync2", "/etc/c s"),
      HasSubstr(
          "Environment=CSYNC2_SYSTEM_DIR=\"/etc/c s\"\nExecStart=\"/opt/c s/csync2\" -ii -l\n"));
  EXPECT_THAT(TimerUnit(17), HasSubstr("\nOnUnitActiveSec=17s\n"));
}

TEST(Csync2Output, TransferredFilesFromWhatCsync2Prints) {
  // csync2 -x -v: a file it then leaves dirty was not transferred.
  EXPECT_THAT(ParseCsync2Transferred("Marking file as dirty: /srv/a\n"
                                     "Connecting to host 192.0.2.2 (PLAIN) ...\n"
                                     "Deleting /srv/old on 192.0.2.2 ...\n"
                                     "Updating /srv/a on 192.0.2.2 ...\n"
                                     "UPDATING /srv/b: done\nupdating /srv/b: again\n"
                                     "Updating /srv/c on 192.0.2.2 ...\n"
                                     "File stays in dirty state. Try again later...\n"
                                     "?M: 192.0.2.2\t/srv/d\n"
                                     "Finished with 1 errors.\n"),
              ElementsAre("/srv/old", "/srv/a", "/srv/b", "/srv/d"));
  EXPECT_THAT(ParseCsync2Errors("Finished with 0 errors.\nERROR: x\nconflict on /a\n\n ok\n"),
              ElementsAre("ERROR: x", "conflict on /a"));
}

TEST(Csync2Output, HardErrors) {
  struct Case {
    std::string name, output;
    std::optional<Error> err;
    bool hard;
  };
  const Error exit1("csync2 -T failed: exit status 1");
  const std::vector<Case> cases = {
      {"no error", "", std::nullopt, false},
      {"failed without a word", " \n", exit1, true},
      {"no configuration", "Can't open config file", exit1, true},
      {"no database", "Cannot open database /var/lib/csync2/x.db3", exit1, true},
      {"denied", "PERMISSION DENIED: /var/lib/csync2/n.db3", exit1, true},
      {"differences", "X a b /c", exit1, false},
      // The cause is told by the error's code, not by words in its message.
      {"no program", "X a b /c", Error("fork/exec csync2: gone", ErrorCode::kNotFound), true},
      {"no access to it", "X a b /c", Error("fork/exec csync2: no", ErrorCode::kPermission), true},
      {"words in the message only", "X a b /c",
       Error("csync2 -T failed: not found: permission denied"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LooksLikeCsync2HardError(c.output, c.err), c.hard) << c.name;
  }
}

TEST(Csync2Install, TailLinesAndCsync2Env) {
  EXPECT_EQ(TailLines("a\n\n b \nc\n  \nd\n", 3), "b\nc\nd");
  EXPECT_EQ(TailLines("only", 6), "only");
  EXPECT_THAT(WithCsync2Env({"A=1", "CSYNC2_SYSTEM_DIR=/old", "B=2"}, "/etc/c"),
              ElementsAre("A=1", "B=2", "CSYNC2_SYSTEM_DIR=/etc/c"));
}

TEST(Csync2Install, ReadOnlyHint) {
  EXPECT_EQ(WithSandboxHint(Error("x", ErrorCode::kUnknown, EACCES)).message(), "x");
  EXPECT_THAT(WithSandboxHint(SysError("open", "/etc/csync2/x", EROFS)).message(),
              HasSubstr("open /etc/csync2/x: read-only file system (path is read-only inside"));
}

}  // namespace
}  // namespace nv::clustersync::csync2
