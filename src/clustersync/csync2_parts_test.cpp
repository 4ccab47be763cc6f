// What cluster sync writes for csync2 and reads from it: configuration
// rules, deny list, hosts block, peer table, units, csync2's output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "clustersync/csync2_internal.h"
#include "clustersync/csync2_rules.h"
#include "testing/temp_root.h"

namespace nv::clustersync::csync2 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

paths::Paths DefaultPaths() { return {"/etc/norvale", "/var/lib/norvale"}; }

// The node's roots lie inside an allowed place here, so the deny list is
// seen to hold there too.
const paths::Paths kRootsInSrv{"/srv/nv/etc", "/srv/nv/var"};

std::string PlainMessage(const std::string& what, const std::string& path) {
  return what + " \"" + path + "\" may hold only letters, digits and \"/._-+,:=~\"";
}
std::string CleanMessage(const std::string& what, const std::string& path) {
  return what + " \"" + path +
         "\" must be a clean path (no empty, \".\" or \"..\" element, no trailing \"/\")";
}
std::string OutsideMessage(const std::string& what, const std::string& path,
                           const std::string& places) {
  return what + " \"" + path + "\" is outside the places csync2 may write to here (" + places + ")";
}
// A group holding the statements.
std::string G(const std::string& statements) { return "group g {\n  " + statements + "\n}\n"; }

const std::string kIncludePlaces = "/srv, /var/www";
const std::string kBackupPlaces = "/srv, /var/www, /var/backups/csync2";
const std::string kTempPlaces = "/srv, /var/www, /var/lib/csync2";
const std::string kDatabasePlaces = "/var/lib/csync2";

TEST(ValidateCsync2Cfg, EveryPathStatementStaysInItsPlaces) {
  const auto deny = WriteDenyList(kRootsInSrv, "/etc/csync2");
  struct Case {
    std::string cfg, error;  // error empty: accepted
    std::string dir = "/etc/csync2";
  };
  const std::string action =
      "csync2 action blocks are not allowed (runtime apply stays on nv-node-agent)";
  const std::vector<Case> cases = {
      {"group g {\n  ACTION {\n exec \"id\";\n }\n}\n", action},
      {"action{ exec x; }", action},
      {G("include /srv/a; action { exec \"sh -c id\"; }"), action},
      {G("include /srv/a; exclude /srv/a/actionable;"), ""},
      // Only statements whose paths are judged here, or that name none,
      // each where csync2 reads it: what csync2 would not read is refused.
      {G("include /srv/a;") + " actionable { }\n",
       "csync2 statement \"actionable\" is not allowed"},
      {"prefix p { on *: /etc; }\n" + G("include /srv/a;"),
       "csync2 statement \"prefix\" is not allowed"},
      {G("include /srv/a; logfile /etc/x;"), "csync2 statement \"logfile\" is not allowed"},
      {G("\"include\" /etc/cron.d;"), "csync2 statement \"include\" is not allowed"},
      {G("INCLUDE /etc/cron.d;"), "csync2 statement \"INCLUDE\" is not allowed"},
      {"include /srv/a;", "csync2 reads \"include\" only inside a group"},
      {G("tempdir /srv/t;"), "csync2 reads \"tempdir\" only outside a group"},
      {G("group h { include /srv/a; }"), "csync2 reads \"group\" only outside a group"},
      {G("backup-directory /srv/a /srv/b;"), "backup-directory takes one path"},
      {G("key /etc/csync2/a /etc/csync2/b;"), "key takes one path"},
      {"database /var/lib/csync2 /var/lib/csync2;", "database takes one path"},
      {G("include /srv/a"), "csync2 statement \"include\" must end with \";\""},
      {G("include /srv/a;;"), "csync2 configuration has an empty statement before \";\""},
      {G("include /srv/a;") + ";", "csync2 configuration has an empty statement before \";\""},
      {G("include /srv/a;") + "}", "csync2 configuration has a \"}\" without its group"},
      {"group g { include /srv/a;", "csync2 configuration has a group without its \"}\""},
      {"group g;", "csync2 group without its block"},
      {"nossl * * { }", "csync2 statement \"nossl\" opens no block"},
      {"nossl * *;\nignore uid gid;\nlock-timeout 30;\ntempdir /var/lib/csync2/tmp;\n"
       "database /var/lib/csync2;\ngroup g {\n  host a b@192.0.2.2 (c);\n"
       "  key /etc/csync2/k;\n  include /srv/a /var/www/b;\n  exclude *~ .*;\n"
       "  backup-directory /var/backups/csync2;\n  backup-generations 3;\n  auto younger;\n}\n"
       "group \"h\" { }\n",
       ""},
      {G("include /srv/*.conf;"), "wildcard include \"/srv/*.conf\" is not allowed"},
      {G("include srv/a;"), "include \"srv/a\" must be an absolute path"},
      {G("include %homedir%/x;"), "include \"%homedir%/x\" must be an absolute path"},
      {G("include;"), "include without a path"},
      // The deny list first, with its own message, then the places.
      {G("include /var/lib/norvale/state/x;"),
       "commands: path \"/var/lib/norvale/state/x\" is denylisted"},
      {G("include /etc/csync2;"), "commands: path \"/etc/csync2\" is denylisted"},
      {G("include /var/log/nginx;"), "commands: path \"/var/log/nginx\" is denylisted"},
      {G("include /var;"), "commands: path \"/var\" is denylisted"},
      {G("include /;"), "commands: path \"/\" is denylisted"},
      {G("include /var/logs;"), OutsideMessage("include", "/var/logs", kIncludePlaces)},
      {G("include /opt;"), OutsideMessage("include", "/opt", kIncludePlaces)},
      // The node's own places inside an allowed one: all of both roots.
      {G("include /srv;"), "commands: path \"/srv\" is denylisted"},
      {G("include /srv/nv/etc/hooks;"), "commands: path \"/srv/nv/etc/hooks\" is denylisted"},
      {G("include /srv/nv/etc/trust/endpoint.pub;"),
       "commands: path \"/srv/nv/etc/trust/endpoint.pub\" is denylisted"},
      {G("include /srv/nv/etc/conf.d;"), "commands: path \"/srv/nv/etc/conf.d\" is denylisted"},
      {G("include /srv/nv/var/webstats;"), "commands: path \"/srv/nv/var/webstats\" is denylisted"},
      {G("include /srv/nvx;"), ""},
      {G("include /var/www/site-a /srv/data;"), ""},
      // Statements that hide behind others.
      {"group g { host a; include /srv/a; include /run/x; }",
       "commands: path \"/run/x\" is denylisted"},
      {G("include /srv/a /srv/nv/etc/identity;"),
       "commands: path \"/srv/nv/etc/identity\" is denylisted"},
      // A "#" inside a quoted string is part of the string, not a comment.
      {"group g { exclude \"/srv/sync/zz #\"; include /srv/nv/etc; }",
       "commands: path \"/srv/nv/etc\" is denylisted"},
      // ... and outside one it comments out the rest of its line only.
      {"group g { include /srv/a#x; include /srv/b;\n; include /srv/nv/var; }",
       "commands: path \"/srv/nv/var\" is denylisted"},
      {"group g { include /srv/a; # include /srv/nv/var;\n}", ""},
      // A quote splits a word: csync2 reads "/" and "srv/a" here.
      {G("include /\"srv/a\";"), "commands: path \"/\" is denylisted"},
      {G("include \"/srv/a\"/srv/nv/etc/hooks;"),
       "commands: path \"/srv/nv/etc/hooks\" is denylisted"},
      // Line breaks and comments may stand anywhere between tokens.
      {"group g {\n action # note\n {\n exec \"id\";\n }\n}", action},
      {"group g { action\n\n{ exec \"id\"; } }", action},
      {"group g { include\n/srv/nv/etc/identity\n; }",
       "commands: path \"/srv/nv/etc/identity\" is denylisted"},
      {"group g { exclude \"/srv/a\naction\"; include /srv/a; }", ""},
      {"config /srv/a/more.cfg;", "csync2 config statements are not allowed"},
      {G("include /srv/config;"), ""},
      // Every backup directory counts, not only the first.
      {G("backup-directory /var/backups/csync2/a; backup-directory /srv/nv/etc/hooks;"),
       "commands: path \"/srv/nv/etc/hooks\" is denylisted"},
      {G("backup-directory /var/backups/csync2;") + G("backup-directory \"/tmp\";"),
       "commands: path \"/tmp\" is denylisted"},
      {G("backup-directory etc/norvale/hooks;"),
       "backup-directory \"etc/norvale/hooks\" must be an absolute path"},
      {G("backup-directory /var/backups/csync2/a; backup-directory /srv/b;"), ""},
      {G("backup-directory /var/backups;"),
       OutsideMessage("backup-directory", "/var/backups", kBackupPlaces)},
      {G("backup-directory /var/backups/csync2x;"),
       OutsideMessage("backup-directory", "/var/backups/csync2x", kBackupPlaces)},
      // csync2's temporary files and database: its own state directory.
      {"tempdir /var/lib/csync2/tmp;\ndatabase /var/lib/csync2;", ""},
      {"tempdir /srv/tmp;", ""},
      {"tempdir /srv/nv/etc/identity;", "commands: path \"/srv/nv/etc/identity\" is denylisted"},
      {"database /srv/nv/etc/identity;", "commands: path \"/srv/nv/etc/identity\" is denylisted"},
      {"tempdir /etc/norvale/identity;", "commands: path \"/etc/norvale/identity\" is denylisted"},
      {"database /etc/norvale/identity;", "commands: path \"/etc/norvale/identity\" is denylisted"},
      {"tempdir /etc/ssh;", OutsideMessage("tempdir", "/etc/ssh", kTempPlaces)},
      {"database /etc/ssh;", OutsideMessage("database", "/etc/ssh", kDatabasePlaces)},
      {"database /srv/db;", OutsideMessage("database", "/srv/db", kDatabasePlaces)},
      {"tempdir /var/backups/csync2;",
       OutsideMessage("tempdir", "/var/backups/csync2", kTempPlaces)},
      {"database sqlite3:///var/lib/csync2;",
       "database \"sqlite3:///var/lib/csync2\" must be an absolute path"},
      {"database mysql://u:p@db.example/csync2;",
       "database \"mysql://u:p@db.example/csync2\" must be an absolute path"},
      {G("include /srv/a;") + "tempdir;", "tempdir without a path"},
      // csync2 matches with fnmatch, where a backslash escapes the next
      // character: "/srv/\etc" is "/srv/etc" to csync2. Paths hold plain
      // characters only, each one csync2 reads as itself.
      {G("include /srv/\\etc;"), PlainMessage("include", "/srv/\\\\etc")},
      {G("include /srv/e\\tc;"), PlainMessage("include", "/srv/e\\\\tc")},
      {G("include /\\srv/nv/etc;"), PlainMessage("include", "/\\\\srv/nv/etc")},
      {G("include \"/srv/a b\";"), PlainMessage("include", "/srv/a b")},
      {G("include /srv/{a,b};"), PlainMessage("include", "/srv/{a,b}")},
      {G("include /srv/caf\xC3\xA9;"), PlainMessage("include", "/srv/caf\xC3\xA9")},
      {G("include /srv/%x%;"), PlainMessage("include", "/srv/%x%")},
      // csync2's lexer refuses "@" in a path: the configuration would be
      // written and every sync after it fail.
      {G("include /srv/a@b;"), PlainMessage("include", "/srv/a@b")},
      {G("backup-directory /var/backups/csync2/\\x;"),
       PlainMessage("backup-directory", "/var/backups/csync2/\\\\x")},
      {"tempdir /var/lib/csync2/t@x;", PlainMessage("tempdir", "/var/lib/csync2/t@x")},
      {G("backup-directory /var/backups/csync2/*;"),
       "wildcard backup-directory \"/var/backups/csync2/*\" is not allowed"},
      {G("include /srv/a-b_c.d/e+f,h:i=j~k;"), ""},
      // csync2 reads a bare word ending in ":" as a prefix's "on HOST:",
      // in every statement; inside a name, or quoted, it is a character.
      {G("include /srv/a:;"), "csync2 cannot read the word \"/srv/a:\": it ends with \":\""},
      {"tempdir /var/lib/csync2/t:;",
       "csync2 cannot read the word \"/var/lib/csync2/t:\": it ends with \":\""},
      {G("exclude *.tmp:;"), "csync2 cannot read the word \"*.tmp:\": it ends with \":\""},
      {"group g { host a:; include /srv/a; }",
       "csync2 cannot read the word \"a:\": it ends with \":\""},
      {"group g: { include /srv/a; }", "csync2 cannot read the word \"g:\": it ends with \":\""},
      {G("include /srv/a:/b;"), ""},
      {G("include \"/srv/a:\";"), ""},
      // "@" and parentheses are a host's forms; elsewhere csync2 fails.
      {G("exclude a@b;"),
       "csync2 cannot read \"a@b\" in exclude: \"@\" and parentheses belong to host"},
      {G("exclude a(b;"),
       "csync2 cannot read \"a(b\" in exclude: \"@\" and parentheses belong to host"},
      {"group g { host a@192.0.2.1 (b); include /srv/a; }", ""},
      // What csync2 reads is what is judged: no "..", "." or empty element
      // for csync2 (or a peer's request) to read otherwise.
      {G("include /srv/a/../../etc/cron.d;"), CleanMessage("include", "/srv/a/../../etc/cron.d")},
      {G("include /var/www/../../root/.ssh;"), CleanMessage("include", "/var/www/../../root/.ssh")},
      {G("include /srv/./a;"), CleanMessage("include", "/srv/./a")},
      {G("include /srv//a;"), CleanMessage("include", "/srv//a")},
      {G("include /srv/a/;"), CleanMessage("include", "/srv/a/")},
      {G("include /srv/..;"), CleanMessage("include", "/srv/..")},
      {"database /var/lib/csync2/../../../etc;",
       CleanMessage("database", "/var/lib/csync2/../../../etc")},
      // Letter case is the file system's: these are other places.
      {G("include /SRV/a;"), OutsideMessage("include", "/SRV/a", kIncludePlaces)},
      {G("include /Srv;"), OutsideMessage("include", "/Srv", kIncludePlaces)},
      {G("include /var/WWW/a;"), OutsideMessage("include", "/var/WWW/a", kIncludePlaces)},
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
      {G("key /etc/csync2/palisor_cluster.key;"), ""},
      {G("key /srv/nv/etc/identity/node.key;"),
       "key \"/srv/nv/etc/identity/node.key\" must be a file in /etc/csync2"},
      {G("key /etc/shadow;"), "key \"/etc/shadow\" must be a file in /etc/csync2"},
      {G("key /etc/csync2/../norvale/identity/node.key;"),
       CleanMessage("key", "/etc/csync2/../norvale/identity/node.key")},
      {G("key /etc/csync2;"), "key \"/etc/csync2\" must be a file in /etc/csync2"},
      {G("key /etc/csync2x/k;"), "key \"/etc/csync2x/k\" must be a file in /etc/csync2"},
      {G("key palisor_cluster.key;"), "key \"palisor_cluster.key\" must be an absolute path"},
      {G("key /etc/csync2/k\\ey;"), PlainMessage("key", "/etc/csync2/k\\\\ey")},
      {G("key /etc/csync2/a.key;") + G("key /srv/nv/etc/hooks/backup_run;"),
       "key \"/srv/nv/etc/hooks/backup_run\" must be a file in /etc/csync2"},
      // A csync2 directory among the node's own files: the node's places
      // stay refused.
      {G("key /srv/nv/etc/identity/node.key;"),
       "commands: path \"/srv/nv/etc/identity/node.key\" is denylisted", "/srv/nv/etc"},
      {G("key /srv/nv/etc/csync2.key;"), "", "/srv/nv/etc"},
  };
  for (const auto& c : cases) {
    auto s = ValidateCsync2Cfg(c.cfg, deny, c.dir, Csync2Places{});
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.cfg << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.cfg;
      EXPECT_EQ(s.error().message(), c.error) << c.cfg;
    }
  }
}

// Places where a file a peer sends becomes code root runs, a credential or
// the node's own configuration: none is a place csync2 may write to, as
// include, backup-directory or tempdir.
TEST(ValidateCsync2Cfg, NoPlaceWhereASyncedFileBecomesCodeOrACredential) {
  const auto deny = WriteDenyList(paths::Paths{"/etc/norvale", "/var/lib/norvale"}, "/etc/csync2");
  const std::vector<std::string> places = {"/etc/cron.d",
                                           "/etc/sudoers.d",
                                           "/root/.ssh",
                                           "/etc/ssh",
                                           "/etc/systemd/system",
                                           "/usr/local/sbin",
                                           "/etc/pam.d",
                                           "/etc/ssl/private",
                                           "/etc/profile.d",
                                           "/etc/ld.so.conf.d",
                                           "/etc/default",
                                           "/etc/nginx",
                                           "/etc/nginx/sites-enabled",
                                           "/etc/nginx/includes",
                                           "/var/lib",
                                           "/var/lib/nginx",
                                           "/usr/lib/systemd/system",
                                           "/etc/csync2x",
                                           "/etc/norvale/conf.d",
                                           "/home/admin/.ssh",
                                           "/usr/local/bin",
                                           "/etc/logrotate.d",
                                           "/etc/apt/sources.list.d",
                                           "/var/spool/cron",
                                           "/var/wwwx",
                                           "/srvx",
                                           "/var/lib/csync2",
                                           "/var/backups/csync2"};
  for (const auto& where : places) {
    for (const std::string stmt : {"include", "backup-directory", "tempdir"}) {
      const std::string cfg =
          stmt == "tempdir" ? "tempdir " + where + "/x;\n" : G(stmt + " " + where + "/x;");
      auto s = ValidateCsync2Cfg(cfg, deny, "/etc/csync2", Csync2Places{});
      // csync2's own places are allowed to what csync2 keeps there.
      const bool own = (stmt == "tempdir" && where == "/var/lib/csync2") ||
                       (stmt == "backup-directory" && where == "/var/backups/csync2");
      EXPECT_EQ(s.has_value(), own) << cfg;
    }
  }
}

// Host places the node writes configuration to stay refused where their
// overrides put them inside an allowed place.
TEST(ValidateCsync2Cfg, TheNodesHostPlacesStayRefusedInsideAllowedOnes) {
  testing::ScopedEnv nginx("NV_NGINX_CONFIG_ROOT", "/srv/nginx");
  testing::ScopedEnv units("NV_SYSTEMD_UNIT_DIR", "/var/www/units");
  testing::ScopedEnv jails("NV_FAIL2BAN_JAIL_D", "/srv/f2b/jail.d");
  const auto deny = WriteDenyList(DefaultPaths(), "/etc/csync2");
  for (const std::string path :
       {"/srv/nginx/sites-enabled", "/srv/nginx", "/var/www/units", "/srv/f2b", "/var/www"}) {
    auto s = ValidateCsync2Cfg(G("include " + path + ";"), deny, "/etc/csync2", Csync2Places{});
    ASSERT_FALSE(s) << path;
    EXPECT_EQ(s.error().message(), "commands: path \"" + path + "\" is denylisted");
  }
  EXPECT_TRUE(ValidateCsync2Cfg(G("include /srv/site;"), deny, "/etc/csync2", Csync2Places{}));
}

// What the listener may write is built from the allowed places: a path
// the configuration names outside them (a file edited by hand, a check
// that let it pass) stays read-only to the listener.
TEST(ListenerWritablePlaces, OnlyAllowedPlacesOfTheConfiguration) {
  testing::ScopedEnv nginx("NV_NGINX_CONFIG_ROOT", "/srv/nginx");
  const auto deny = WriteDenyList(DefaultPaths(), "/etc/csync2");
  struct Case {
    std::string name, cfg;
    std::vector<std::string> want;  // after the state place
  };
  const std::vector<Case> cases = {
      {"includes and the default backup directory",
       G("include /srv/a /var/www/b;"),
       {"/srv/a", "/var/www/b", "/var/backups/csync2"}},
      {"a backup directory among the data",
       G("include /srv/a;\n  backup-directory /srv/bak;"),
       {"/srv/a", "/srv/bak"}},
      {"a temporary directory in the state, a database",
       "tempdir /var/lib/csync2/t;\ndatabase /var/lib/csync2/db;\n" + G("include /srv/a;"),
       {"/srv/a", "/var/backups/csync2", "/var/lib/csync2/t", "/var/lib/csync2/db"}},
      {"places outside the allowed ones",
       "tempdir /tmp;\ndatabase /etc/cron.d;\n" +
           G("include /etc/cron.d /usr/local/sbin /srv/a;\n  backup-directory /etc/ssh;"),
       {"/srv/a"}},
      {"a denied place inside an allowed one",
       G("include /srv/nginx/conf.d /srv/a/../nginx;"),
       {"/var/backups/csync2"}},
  };
  for (const auto& c : cases) {
    auto want = c.want;
    want.insert(want.begin(), "/var/lib/csync2");
    EXPECT_EQ(ListenerWritablePlaces(c.cfg, deny, Csync2Places{}), want) << c.name;
  }
}

TEST(DenyList, DefaultsCoverTheNodesSecrets) {
  const auto deny = DenyList(DefaultPaths(), "/etc/csync2");
  // Where csync2 writes, the whole configuration root besides.
  EXPECT_FALSE(RejectDeniedPath("/etc/norvale/conf.d/a",
                                WriteDenyList(DefaultPaths(), "/etc/csync2"), false));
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
       {std::pair{"nv-csync2.service",
                  ListenerUnit("/usr/sbin/nv-node-agent", "/usr/sbin/csync2", "/etc/csync2",
                               {"/var/lib/csync2", "/srv/sync", "/var/backups/csync2"},
                               "/var/lib/csync2")},
        std::pair{"nv-cluster-sync.service",
                  SyncUnit("/usr/sbin/nv-node-agent", "/usr/sbin/csync2", "/etc/csync2",
                           "/usr/bin/touch", DefaultPaths().Csync2LastSuccessFile(),
                           {"/var/lib/csync2", "/srv/sync", "/var/backups/csync2"},
                           "/var/lib/csync2")},
        std::pair{"nv-cluster-sync.timer", TimerUnit(60)}}) {
    EXPECT_EQ(text, *ReadFile(std::string(NV_CSYNC2_GOLDEN_DIR) + "/" + name)) << name;
    files.push_back(dir.Write(name, text));
  }
  // verify wants the launcher to exist: the units as this program would
  // write them.
  files[0] = dir.Write("nv-csync2.service",
                       ListenerUnit(ThisProgram(), "/usr/sbin/csync2", "/etc/csync2",
                                    {"/var/lib/csync2", "/srv/sync"}, "/var/lib/csync2"));
  files[1] = dir.Write("nv-cluster-sync.service",
                       SyncUnit(ThisProgram(), "/usr/sbin/csync2", "/etc/csync2", "/usr/bin/touch",
                                DefaultPaths().Csync2LastSuccessFile(),
                                {"/var/lib/csync2", "/srv/sync"}, "/var/lib/csync2"));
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
  const auto unit =
      ListenerUnit("/opt/n v/agent", "/opt/c s/csync2", "/etc/c s", {"/srv/a b"}, "/var/lib/c s");
  EXPECT_THAT(unit, HasSubstr("Environment=CSYNC2_SYSTEM_DIR=\"/etc/c s\"\nEnvironment=TMPDIR="
                              "\"/var/lib/c s\"\nExecStart=\"/opt/n v/agent\" csync2-listener "
                              "--writable \"/srv/a b\" -- \"/opt/c s/csync2\" -ii -l\n"));
  EXPECT_THAT(unit, HasSubstr("\nReadWritePaths=-\"/srv/a b\"\n"));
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

// systemd runs the host's services once it booted the host, however far
// its boot has got: an ensure that arrives while the boot still goes on
// (the agent starts during it) or in rescue mode must not run csync2's
// listener as the agent's own child, in the agent's unit and sandbox, to
// die with the agent and hold the port nv-csync2.service then cannot bind.
TEST(Csync2Runtime, SystemdRunsTheServicesInEveryStateOfItsBoot) {
  nv::testing::TempDir tmp;
  const std::string run_dir = tmp.Sub("systemd-system");
  ASSERT_EQ(::mkdir(run_dir.c_str(), 0755), 0);
  for (const std::string state :
       {"running", "degraded", "initializing", "starting", "maintenance", "stopping"}) {
    SCOPED_TRACE(state);
    exec::FakeRunner runner;
    runner.Install("/usr/bin/systemctl");
    runner.Answer("/usr/bin/systemctl is-system-running", state + "\n", state == "running" ? 0 : 1);
    EXPECT_TRUE(DetectSystemdLive(Context::Background(), runner, run_dir));
    // A host systemd did not boot has no such directory.
    EXPECT_FALSE(DetectSystemdLive(Context::Background(), runner, tmp.Sub("absent")));
  }
}

}  // namespace
}  // namespace nv::clustersync::csync2
