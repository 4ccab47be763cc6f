// The pieces of cluster_sync: configuration rules, deny list, hosts block,
// peer table, units, csync2 output parsers, the agent-run listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
#include "clustersync/csync2_internal.h"
#include "clustersync/csync2_status.h"
#include "testing/fake_program.h"
#include "testing/netns.h"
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

TEST(HostsBlock, UpsertAndRemoveKeepTheFilesMode) {
  testing::TempDir dir;
  const std::string f = dir.Write("hosts", "127.0.0.1 localhost\n", 0640);
  ASSERT_TRUE(UpsertHostsBlock(f, {{"a", "10.0.0.1"}}));
  ASSERT_TRUE(UpsertHostsBlock(f, {{"b", "10.0.0.2"}}));
  EXPECT_EQ(*ReadFile(f),
            "127.0.0.1 localhost\n# BEGIN norvale-csync2\n10.0.0.2 b\n# END norvale-csync2\n");
  struct stat st {};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(RemoveHostsBlock(f));
  EXPECT_EQ(*ReadFile(f), "127.0.0.1 localhost\n");
  EXPECT_TRUE(RemoveHostsBlock(dir.Sub("missing")));
  ASSERT_TRUE(UpsertHostsBlock(dir.Sub("new/hosts"), {}));
  EXPECT_EQ(*ReadFile(dir.Sub("new/hosts")), "# BEGIN norvale-csync2\n# END norvale-csync2\n");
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

TEST(PeerTable, HintsWhenNothingCanBeLoaded) {
  auto r = ApplyCsync2Nft(Context::Background(), exec::DefaultRunner(), {{"a", ""}, {"b", "peer.example"}});
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.hint, "no peer addresses in csync2.cfg; open TCP 30865 from cluster peer IPs only");
}

// The real nft, in a namespace of the test's own: the table loads, replaces
// itself, and goes away.
TEST(PeerTable, LoadsReplacesAndDeletesWithRealNft) {
  if (!exec::LookPath("nft") && !FileExists("/usr/sbin/nft")) GTEST_SKIP() << "nft not installed";
  NV_RUN_IN_NETNS({
    const Context ctx;
    auto list = [&] {
      exec::Spec spec;
      spec.argv = {"nft", "list", "table", "inet", "norvale_csync2"};
      return exec::Run(ctx, spec);
    };
    auto r = ApplyCsync2Nft(ctx, exec::DefaultRunner(), {{"a", "192.0.2.1"}, {"b", "2001:db8::2"}});
    ASSERT_TRUE(r.applied) << (r.error ? r.error->message() : r.hint);
    EXPECT_THAT(list().out, HasSubstr("ip saddr 192.0.2.1 accept"));
    r = ApplyCsync2Nft(ctx, exec::DefaultRunner(), {{"c", "192.0.2.3"}});
    ASSERT_TRUE(r.applied) << (r.error ? r.error->message() : r.hint);
    const auto out = list().out;
    EXPECT_THAT(out, HasSubstr("ip saddr 192.0.2.3 accept"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("192.0.2.1")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("ip6 saddr")));
    DeleteCsync2Nft(ctx, exec::DefaultRunner());
    EXPECT_FALSE(list().ok());
  });
}

TEST(Units, MatchTheGoldenFilesAndPassSystemdAnalyze) {
  testing::TempDir dir;
  testing::ScopedEnv units("NV_SYSTEMD_UNIT_DIR", dir.Sub("units"));
  testing::ScopedEnv csync2_dir("NV_CSYNC2_DIR", "/etc/csync2");
  dir.Write("units/csync2.service", "[Service]\n");
  dir.Write("units/multi-user.target.wants/csync2.service", "[Service]\n");
  ASSERT_TRUE(WriteCsync2Units(DefaultPaths(), "/usr/sbin/csync2", 60));
  EXPECT_FALSE(FileExists(dir.Sub("units/csync2.service"))) << "the legacy unit goes";
  EXPECT_FALSE(FileExists(dir.Sub("units/multi-user.target.wants/csync2.service")));
  std::vector<std::string> files;
  for (const char* name :
       {"nv-csync2.service", "nv-cluster-sync.service", "nv-cluster-sync.timer"}) {
    const std::string got = dir.Sub(std::string("units/") + name);
    EXPECT_EQ(*ReadFile(got), *ReadFile(std::string(NV_CSYNC2_GOLDEN_DIR) + "/" + name)) << name;
    struct stat st {};
    ::stat(got.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    files.push_back(got);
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
  const std::optional<Error> err = Error("exit status 1");
  EXPECT_FALSE(LooksLikeCsync2HardError("", std::nullopt));
  EXPECT_TRUE(LooksLikeCsync2HardError(" \n", err));
  EXPECT_TRUE(LooksLikeCsync2HardError("Can't open config file", err));
  EXPECT_FALSE(LooksLikeCsync2HardError("X a b /c", err));
}

TEST(Csync2Install, TailAndInetdEdits) {
  EXPECT_EQ(TailLines("a\n\n b \nc\n  \nd\n", 3), "b\nc\nd");
  EXPECT_EQ(TailLines("only", 6), "only");
  testing::TempDir dir;
  const std::string xi = dir.Write("xinetd", "service csync2\n{\n\tdisable\t= no\n}\n", 0640);
  const std::string in = dir.Write("inetd",
                                   "# csync2 stream tcp nowait root /usr/sbin/csync2 csync2 -i\n"
                                   "csync2 stream tcp nowait root /usr/sbin/csync2 csync2 -i\n"
                                   "ftp stream tcp nowait root /usr/sbin/ftpd\n");
  DisableDebianCsync2Inetd(xi, in);
  DisableDebianCsync2Inetd(xi, in);
  EXPECT_EQ(*ReadFile(xi), "service csync2\n{\n\tdisable = yes\n}\n");
  struct stat st {};
  ::stat(xi.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*ReadFile(in),
            "# csync2 stream tcp nowait root /usr/sbin/csync2 csync2 -i\n"
            "# csync2 stream tcp nowait root /usr/sbin/csync2 csync2 -i  # disabled by norvale "
            "cluster_sync\n"
            "ftp stream tcp nowait root /usr/sbin/ftpd\n");
  const std::string bare = dir.Write("xinetd2", "service csync2\n{\n}");
  DisableDebianCsync2Inetd(bare, dir.Sub("none"));
  EXPECT_EQ(*ReadFile(bare), "service csync2\n{\n}\ndisable = yes\n");
}

TEST(Csync2Install, Csync2SeesItsDirectoryOnce) {
  EXPECT_THAT(WithCsync2Env({"A=1", "CSYNC2_SYSTEM_DIR=/old", "B=2"}, "/etc/c"),
              ElementsAre("A=1", "B=2", "CSYNC2_SYSTEM_DIR=/etc/c"));
  testing::FakeBin bin;
  bin.Add("csync2",
          {.run = "echo \"dir=$CSYNC2_SYSTEM_DIR\"; env | grep -c CSYNC2_SYSTEM_DIR; exit 1"});
  testing::ScopedEnv inherited("CSYNC2_SYSTEM_DIR", "/inherited");
  testing::ScopedEnv dir("NV_CSYNC2_DIR", "/etc/c");
  auto r = RunCsync2(Context(), exec::DefaultRunner(), bin.Path("csync2"), {"-T"});
  EXPECT_EQ(r.out, "dir=/etc/c\n1\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "csync2 -T failed: exit status 1: dir=/etc/c\n1");
  bin.Add("csync2", {.exit = 3});
  EXPECT_EQ(RunCsync2(Context(), exec::DefaultRunner(), bin.Path("csync2"), {"-x"}).error->message(),
            "csync2 -x failed: exit status 3");
}

TEST(Csync2Install, InstallsThroughAptWhenMissing) {
  testing::TempDir dir;
  testing::FakeBin bin;
  ClusterSyncHost host;
  host.usr_writable = [] { return true; };
  host.xinetd_file = dir.Write("xinetd", "service csync2\n{\n disable = no\n}\n");
  host.inetd_file = dir.Sub("inetd.conf");

  // The first install fails, the retry after the index update works.
  bin.AddSequence("apt-get", {{.out = "E: Unable to locate package csync2\n", .exit = 100},
                              {.out = "updated\n"},
                              {.out = "Setting up csync2\n", .run = "true"}});
  Detail d;
  // Missing before apt, present after.
  host.find_csync2 = [&, calls = 0]() mutable -> std::optional<std::string> {
    if (calls++ == 0) return std::nullopt;
    return "/usr/sbin/csync2";
  };
  auto r = EnsureCsync2Binary(Context(), host, d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "/usr/sbin/csync2");
  EXPECT_EQ(d["install_output"],
            "updated\n\nE: Unable to locate package csync2\n\nSetting up csync2");
  EXPECT_EQ(bin.Calls("apt-get"),
            (std::vector<std::vector<std::string>>{{"install", "-y", "--", "csync2"},
                                                   {"update", "-qq"},
                                                   {"install", "-y", "--", "csync2"}}));
  EXPECT_EQ(*ReadFile(host.xinetd_file), "service csync2\n{\n disable = yes\n}\n");

  host.find_csync2 = [] { return std::optional<std::string>(); };
  bin.Add("apt-get", {.out = "l1\nl2\nl3\nl4\nl5\nl6\nl7\n", .exit = 100});
  Detail d2;
  r = EnsureCsync2Binary(Context(), host, d2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "apt-get install csync2 failed: exit status 100: l2\nl3\nl4\nl5\nl6\nl7");

  host.usr_writable = [] { return false; };
  const auto before = bin.Calls("apt-get").size();
  r = EnsureCsync2Binary(Context(), host, d2);
  ASSERT_FALSE(r);
  EXPECT_THAT(
      r.error().message(),
      HasSubstr("csync2 binary not found on this node (install the csync2 package, e.g. apt "
                "install csync2); cannot self-install from the agent"));
  EXPECT_EQ(bin.Calls("apt-get").size(), before) << "no apt run on a read-only /usr";
}

// Under the agent's unit /usr is read-only; with systemd running the host,
// apt-get installs csync2 from a transient unit outside the agent's service.
TEST(Csync2Install, ReadOnlyUsrUnderSystemdInstallsOutsideTheService) {
  testing::TempDir dir;
  testing::FakeBin bin;
  ClusterSyncHost host;
  host.usr_writable = [] { return false; };
  host.systemd_live = [](const Context&) { return true; };
  host.xinetd_file = dir.Sub("xinetd");
  host.inetd_file = dir.Sub("inetd.conf");
  host.find_csync2 = [calls = 0]() mutable -> std::optional<std::string> {
    if (calls++ == 0) return std::nullopt;
    return "/usr/sbin/csync2";
  };
  // Runs what follows "--", as the transient unit would.
  bin.Add("systemd-run",
          {.run = R"(for a; do shift; [ "$a" = -- ] && break; done; "$@"; exit $?)"});
  bin.Add("apt-get", {.out = "Setting up csync2\n"});
  Detail d;
  auto r = EnsureCsync2Binary(Context(), host, d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "/usr/sbin/csync2");
  EXPECT_EQ(d["install_output"], "Setting up csync2");
  const auto calls = bin.Calls("systemd-run");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].front(), ::testing::StartsWith("--unit=norvale-csync2-install-"));
  EXPECT_THAT(calls[0], ::testing::IsSupersetOf({"--wait", "--pipe"}));
  const std::vector<std::string> apt_tail(calls[0].end() - 6, calls[0].end());
  EXPECT_EQ(apt_tail,
            (std::vector<std::string>{"--", bin.Path("apt-get"), "install", "-y", "--", "csync2"}));
  EXPECT_EQ(bin.Calls("apt-get"),
            (std::vector<std::vector<std::string>>{{"install", "-y", "--", "csync2"}}));

  // Without a running systemd nothing can reach outside: the read-only message.
  host.systemd_live = [](const Context&) { return false; };
  host.find_csync2 = [] { return std::optional<std::string>(); };
  r = EnsureCsync2Binary(Context(), host, d);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("cannot self-install from the agent"));
  EXPECT_EQ(bin.Calls("systemd-run").size(), 1u);
}

TEST(Csync2Install, ReadOnlyHint) {
  EXPECT_EQ(WithSandboxHint(Error("x", ErrorCode::kUnknown, EACCES)).message(), "x");
  EXPECT_THAT(WithSandboxHint(SysError("open", "/etc/csync2/x", EROFS)).message(),
              HasSubstr("open /etc/csync2/x: read-only file system (path is read-only inside"));
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
  }
  // A process that looks like csync2 (argv[0] "csync2") and may ignore SIGTERM.
  pid_t StartFakeListener(bool ignore_term) {
    pid_t pid = fork();
    if (pid == 0) {
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      execl("/bin/sleep", "csync2", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until the child has exec'd, /proc shows the test program.
    for (int i = 0; i < 1000 && !clustersync::Csync2ProcessAlive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid;
  }
  bool Exited(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }
  testing::TempRoot root_;
  paths::Paths p_;
};

TEST_F(ListenerTest, StopSignalsOnlyAListenerThatIsCsync2) {
  for (const char* junk : {"1", "0", "text", ""}) {
    root_.Write("var/state/csync2.pid", junk);
    StopManagedCsync2Listener(p_);
    EXPECT_FALSE(FileExists(p_.Csync2ListenerPidFile())) << junk;
  }
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  root_.Write("var/state/csync2.pid", std::to_string(other) + "\n");
  StopManagedCsync2Listener(p_);
  EXPECT_FALSE(FileExists(p_.Csync2ListenerPidFile()));
  EXPECT_EQ(kill(other, 0), 0) << "a foreign process is left alone";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);

  const pid_t stubborn = StartFakeListener(true);
  root_.Write("var/state/csync2.pid", std::to_string(stubborn) + "\n");
  const auto start = std::chrono::steady_clock::now();
  std::thread reaper([&] { waitpid(stubborn, nullptr, 0); });
  StopManagedCsync2Listener(p_);
  reaper.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900)) << "SIGTERM first, SIGKILL after 2 seconds";
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A listener this process started leads a group of its own; stopping it
// ends the whole group and leaves no zombie behind.
TEST_F(ListenerTest, StartedListenerIsStoppedWithItsGroupAndReaped) {
  testing::TempDir bin;
  const std::string helper = bin.Sub("helper.pid");
  const std::string csync2 =
      bin.Write("csync2", "#!/bin/sh\n/bin/sleep 30 &\necho $! > " + helper + "\nwait\n", 0755);
  ASSERT_TRUE(StartManagedCsync2Listener(p_, csync2, exec::DefaultRunner()));
  const pid_t pid = ReadPidFile(p_.Csync2ListenerPidFile());
  ASSERT_GT(pid, 1);
  pid_t sleeper = 0;
  for (int i = 0; i < 500 && sleeper <= 1; ++i) {
    sleeper = ReadPidFile(helper);
    if (sleeper <= 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(sleeper, 1);
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_EQ(getpgid(sleeper), pid) << "the listener's own process is in its group";

  StopManagedCsync2Listener(p_);
  EXPECT_FALSE(FileExists(p_.Csync2ListenerPidFile()));
  // Reaped: not even a zombie of the listener is left.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The group went with it (the sleeper, no child of ours, may linger as a
  // zombie until init reaps it).
  bool sleeper_gone = false;
  for (int i = 0; i < 500 && !sleeper_gone; ++i) {
    std::string stat = ReadFile("/proc/" + std::to_string(sleeper) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    sleeper_gone = stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                                    stat[close + 2] == 'Z');
    if (!sleeper_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sleeper_gone);
}

TEST_F(ListenerTest, StartReportsAListenerThatDiesAtOnce) {
  // Programs that end at once under the name csync2: echo prints its
  // arguments into the log, false prints nothing.
  testing::TempDir bin;
  ASSERT_EQ(symlink("/bin/echo", bin.Sub("csync2").c_str()), 0);
  ASSERT_TRUE(MkdirAll(bin.Sub("quiet"), 0755));
  ASSERT_EQ(symlink("/bin/false", bin.Sub("quiet/csync2").c_str()), 0);
  // A start counts as good when the process is still there after 150 ms; a
  // stalled machine may not have run it to its end by then, so try a few times.
  auto start = [&](const std::string& csync2) {
    Status s;
    for (int i = 0; i < 5 && s; ++i) {
      // The log is absent before the first start.
      (void)!::truncate(p_.Csync2ListenerLogFile().c_str(), 0);
      s = StartManagedCsync2Listener(p_, csync2, exec::DefaultRunner());
    }
    return s;
  };
  auto s = start(bin.Sub("csync2"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "csync2 -ii exited immediately: -ii -l (full log: " + p_.Csync2ListenerLogFile() + ")");
  EXPECT_TRUE(FileExists(p_.Csync2ListenerPidFile())) << "left in place";
  s = start(bin.Sub("quiet/csync2"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "csync2 -ii exited immediately (see " + p_.Csync2ListenerLogFile() + ")");
}

}  // namespace
}  // namespace nv::clustersync::csync2
