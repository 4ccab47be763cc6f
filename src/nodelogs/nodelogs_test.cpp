#include "nodelogs/nodelogs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/listing.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::nodelogs {
namespace {

TEST(SiteLogSlug, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Shop Main", "Shop_Main"},
      {"a/b", "a_b"},
      {"caf\xc3\xa9", "caf_"},      // one "_" for a two-byte character
      {"\xf0\x9f\x98\x80x", "_x"},  // four-byte character
      {"a\xff\xfe"
       "b",
       "a__b"},            // each invalid byte on its own
      {"\xe2\x82", "__"},  // truncated sequence: two invalid bytes
      {"   ", "unnamed"},
      {"", "unnamed"},
      {"  site-1.example_com \n", "site-1.example_com"},
      {"..", "__"},
      {".", "_"},
      {"...", "..."},  // names neither the directory nor its parent
      {"../etc", ".._etc"},
      {"a\tb", "a_b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SiteLogSlug(c.in), c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

TEST(LogPaths, Table) {
  EXPECT_EQ(WebappAccessLogPath("site 1"), "/var/log/nginx/webapps/site_1/access.log");
  EXPECT_EQ(WebappErrorLogPath("site 1"), "/var/log/nginx/webapps/site_1/error.log");
  EXPECT_EQ(SiteAccessLogPath("Shop Main"), "/var/log/nginx/sites/Shop_Main.access.log");
  EXPECT_EQ(SiteErrorLogPath("Shop Main"), "/var/log/nginx/sites/Shop_Main.error.log");
  // A hostile name stays inside the tree.
  EXPECT_EQ(WebappAccessLogPath(".."), "/var/log/nginx/webapps/__/access.log");
  EXPECT_EQ(SiteErrorLogPath(""), "/var/log/nginx/sites/unnamed.error.log");
  EXPECT_EQ(
      StandardAccessLogPaths(),
      (std::vector<std::string>{"/var/log/nginx/access.log", "/var/log/nginx/default-access.log"}));
  EXPECT_EQ(
      StandardErrorLogPaths(),
      (std::vector<std::string>{"/var/log/nginx/error.log", "/var/log/nginx/default-error.log"}));
}

TEST(ResolveLogTreeOwners, RootsDirectoriesAndGivesTheWebServerItsFiles) {
  struct Case {
    std::map<std::string, unsigned> users, groups;
    LogOwner dir, file;
  };
  const Case cases[] = {
      {{{"www-data", 33}}, {{"adm", 4}, {"www-data", 33}}, {0, 4}, {33, 4}},
      {{{"www-data", 33}}, {{"www-data", 34}}, {0, 0}, {33, 34}},
      {{}, {{"adm", 4}}, {0, 4}, {std::nullopt, 4}},
      {{{"www-data", 33}}, {}, {0, 0}, {33, std::nullopt}},
      {{}, {}, {0, 0}, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto lookup = [](const std::map<std::string, unsigned>& m) {
      return [&m](const std::string& name) -> std::optional<unsigned> {
        auto it = m.find(name);
        if (it == m.end()) return std::nullopt;
        return it->second;
      };
    };
    LogTreeOwners o = ResolveLogTreeOwners(lookup(c.users), lookup(c.groups));
    EXPECT_EQ(o.dir.uid, c.dir.uid);
    EXPECT_EQ(o.dir.gid, c.dir.gid);
    EXPECT_EQ(o.file.uid, c.file.uid);
    EXPECT_EQ(o.file.gid, c.file.gid);
  }
}

struct stat Stat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

constexpr uid_t kTestWebUid = 12345;
constexpr gid_t kTestAdmGid = 23456;

class EnsureLogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
    old_umask_ = ::umask(077);  // created directories must still get 0755
  }
  void TearDown() override {
    if (::geteuid() == 0) ::umask(old_umask_);
  }
  // A directory as an earlier agent left it: the web server's, 0750.
  std::string WebServersDir(const std::string& rel) {
    const std::string d = tmp_.Sub(rel);
    EXPECT_TRUE(nv::MkdirAll(d, 0750));
    EXPECT_EQ(::chown(d.c_str(), kTestWebUid, kTestAdmGid), 0);
    return d;
  }
  nv::testing::TempDir tmp_;
  mode_t old_umask_ = 022;
  const LogTreeOwners owners_{{0, kTestAdmGid}, {kTestWebUid, kTestAdmGid}};
};

TEST_F(EnsureLogDirTest, DirectoriesAreRootsAndTheLogsTheWebServers) {
  ASSERT_EQ(::mkdir(tmp_.Sub("log").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tmp_.Sub("log").c_str(), 0700), 0);
  std::string dir = tmp_.Sub("log/nginx/webapps/site");
  ASSERT_TRUE(ensureLogDir(dir, owners_, {"access.log", "error.log"}));

  for (const char* d : {"log/nginx", "log/nginx/webapps", "log/nginx/webapps/site"}) {
    struct stat st = Stat(tmp_.Sub(d));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    EXPECT_EQ(st.st_uid, 0u) << d;
  }
  EXPECT_EQ(Stat(dir).st_gid, kTestAdmGid);
  EXPECT_EQ(Stat(tmp_.Sub("log")).st_mode & 07777, 0700u);  // above the tree: kept
  for (const char* f : {"access.log", "error.log"}) {
    struct stat st = Stat(dir + "/" + f);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
    EXPECT_EQ(st.st_uid, kTestWebUid) << f;
    EXPECT_EQ(st.st_gid, kTestAdmGid) << f;
  }

  // What an earlier agent made (the web server's directory, a log nginx
  // created as root, world-readable) is taken back; the log keeps its lines.
  ASSERT_EQ(::chown(dir.c_str(), kTestWebUid, kTestWebUid), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  ASSERT_TRUE(WriteFileInPlace(dir + "/access.log", "GET /\n", 0644));
  ASSERT_EQ(::chown((dir + "/access.log").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((dir + "/access.log").c_str(), 0644), 0);
  ASSERT_TRUE(ensureLogDir(dir, owners_, {"access.log", "error.log"}));
  struct stat st = Stat(dir);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kTestAdmGid);
  st = Stat(dir + "/access.log");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, kTestWebUid);
  EXPECT_EQ(*ReadFile(dir + "/access.log"), "GET /\n");
}

TEST_F(EnsureLogDirTest, WithoutKnownIdsStillCreates) {
  std::string dir = tmp_.Sub("a/b");
  ASSERT_TRUE(ensureLogDir(dir, LogTreeOwners{}, {"access.log"}));
  struct stat st = Stat(dir);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(Stat(dir + "/access.log").st_uid, 0u);
}

// What the web server's user could plant while the directories were its
// own, where a site's directory or its logs go: each is refused, nothing is
// created or changed where it leads, and the refusal names the place.
TEST_F(EnsureLogDirTest, WhatStandsWhereTheDirectoryOrALogGoesIsRefused) {
  const std::string victim = tmp_.Sub("victim");
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  const std::string secret = tmp_.Write("secret", "root only\n", 0600);
  struct Case {
    const char* name;
    std::function<void(const std::string& site)> plant;
    const char* named;  // the part of the site's path the error names
  };
  const std::vector<Case> cases = {
      {"link at the directory",
       [&](const std::string& site) { ASSERT_EQ(::symlink(victim.c_str(), site.c_str()), 0); }, ""},
      {"file at the directory",
       [&](const std::string& site) { ASSERT_TRUE(WriteFileInPlace(site, "x", 0644)); }, ""},
      {"directory at access.log",
       [&](const std::string& site) {
         ASSERT_EQ(::mkdir((site + "/access.log").c_str(), 0755), 0);
       },
       "/access.log"},
      {"link at access.log",
       [&](const std::string& site) {
         ASSERT_EQ(::symlink(secret.c_str(), (site + "/access.log").c_str()), 0);
       },
       "/access.log"},
      {"dangling link at error.log",
       [&](const std::string& site) {
         ASSERT_EQ(::symlink((victim + "/error.log").c_str(), (site + "/error.log").c_str()), 0);
       },
       "/error.log"},
      {"pipe at error.log",
       [&](const std::string& site) {
         ASSERT_EQ(::mkfifo((site + "/error.log").c_str(), 0600), 0);
       },
       "/error.log"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string webapps = WebServersDir("webapps" + std::to_string(i++));
    const std::string site = webapps + "/s";
    if (std::string(c.named).empty()) {
      c.plant(site);
    } else {
      ASSERT_EQ(::mkdir(site.c_str(), 0750), 0);
      ASSERT_EQ(::chown(site.c_str(), kTestWebUid, kTestAdmGid), 0);
      c.plant(site);
    }
    ASSERT_TRUE(ensureLogDir(webapps, owners_));
    auto st = ensureLogDir(site, owners_, {"access.log", "error.log"});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(site + c.named), std::string::npos) << st.error().message();
    struct stat v = Stat(victim);
    EXPECT_EQ(v.st_mode & 07777, 0700u);
    EXPECT_EQ(v.st_uid, 0u);
    EXPECT_FALSE(nv::FileExists(victim + "/access.log"));
    EXPECT_FALSE(nv::FileExists(victim + "/error.log"));
    struct stat sec = Stat(secret);
    EXPECT_EQ(sec.st_mode & 07777, 0600u);
    EXPECT_EQ(sec.st_uid, 0u);
    EXPECT_EQ(*ReadFile(secret), "root only\n");
  }
}

// A log with other names (a hard link the web server's user made from a
// directory of its own, or one to another file) is replaced by a new file
// once the directory is root's: the site keeps its logs, and the file the
// other name holds keeps its owner, mode and content.
TEST_F(EnsureLogDirTest, ALogWithOtherNamesIsReplacedByANewFile) {
  const std::string secret = tmp_.Write("secret", "root only\n", 0600);
  const std::string elsewhere = WebServersDir("elsewhere");
  struct Case {
    const char* name;
    std::function<std::string(const std::string& site)> plant;  // the other name
  };
  const std::vector<Case> cases = {
      {"the web server's own log, linked from its directory",
       [&](const std::string& site) {
         const std::string log = site + "/access.log";
         EXPECT_TRUE(WriteFileInPlace(log, "GET /old\n", 0640));
         EXPECT_EQ(::chown(log.c_str(), kTestWebUid, kTestAdmGid), 0);
         EXPECT_EQ(::link(log.c_str(), (elsewhere + "/keep").c_str()), 0);
         return elsewhere + "/keep";
       }},
      {"another file's second name",
       [&](const std::string& site) {
         EXPECT_EQ(::link(secret.c_str(), (site + "/access.log").c_str()), 0);
         return secret;
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string webapps = WebServersDir("webapps" + std::to_string(i++));
    const std::string site = webapps + "/s";
    ASSERT_EQ(::mkdir(site.c_str(), 0750), 0);
    ASSERT_EQ(::chown(site.c_str(), kTestWebUid, kTestAdmGid), 0);
    const std::string other = c.plant(site);
    const struct stat before = Stat(other);
    const std::string content = *ReadFile(other);
    ASSERT_TRUE(ensureLogDir(webapps, owners_));
    auto st = ensureLogDir(site, owners_, {"access.log", "error.log"});
    ASSERT_TRUE(st) << st.error().message();
    const struct stat log = Stat(site + "/access.log");
    EXPECT_TRUE(S_ISREG(log.st_mode));
    EXPECT_NE(log.st_ino, before.st_ino) << "a new file";
    EXPECT_EQ(log.st_nlink, 1u);
    EXPECT_EQ(log.st_uid, kTestWebUid);
    EXPECT_EQ(log.st_gid, kTestAdmGid);
    EXPECT_EQ(log.st_mode & 07777, 0640u);
    EXPECT_EQ(*ReadFile(site + "/access.log"), "");
    const struct stat after = Stat(other);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(*ReadFile(other), content);
    // Nothing else is left in the directory.
    auto names = ReadDirSorted(site);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 2u);
  }
}

// Links the web server's user planted among the sites' directories go once
// the directory is root's: root's rotation would follow one into another
// directory. Root's own links, and whatever is no link, stay; in a
// directory others can still change, nothing is touched.
TEST_F(EnsureLogDirTest, PlantedLinksAmongTheSiteDirectoriesAreRemoved) {
  const std::string victim = tmp_.Sub("victim");
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  const std::string webapps = WebServersDir("webapps");
  auto link = [&](const std::string& name, const std::string& target, uid_t owner) {
    const std::string at = webapps + "/" + name;
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  link("planted", victim, kTestWebUid);
  link("dangling", tmp_.Sub("nowhere"), kTestWebUid);
  link("admins", victim, 0);
  ASSERT_EQ(::mkdir((webapps + "/site").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileInPlace(webapps + "/file", "", 0644));

  auto refused = RemovePlantedLinks(webapps);  // still the web server's
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("writable by others"), std::string::npos);
  EXPECT_EQ(::access((webapps + "/planted").c_str(), F_OK), 0);

  ASSERT_TRUE(ensureLogDir(webapps, owners_));
  auto removed = RemovePlantedLinks(webapps);
  ASSERT_TRUE(removed) << removed.error().message();
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{webapps + "/dangling", webapps + "/planted"}));
  for (const char* kept : {"admins", "site", "file"}) {
    struct stat st {};
    EXPECT_EQ(::lstat((webapps + "/" + kept).c_str(), &st), 0) << kept;
  }
  struct stat v = Stat(victim);
  EXPECT_TRUE(S_ISDIR(v.st_mode));
}

TEST_F(EnsureLogDirTest, RefusesSymlinkPlantedInAWritableParent) {
  std::string victim = tmp_.Sub("victim");
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  // webapps belongs to the web server's user: a link there may be planted.
  std::string webapps = WebServersDir("webapps");
  ASSERT_EQ(::symlink(victim.c_str(), tmp_.Sub("webapps/site").c_str()), 0);

  auto st = ensureLogDir(tmp_.Sub("webapps/site/sub"), owners_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(nv::FileExists(victim + "/sub"));
}

TEST_F(EnsureLogDirTest, FollowsAnAdministratorsLinkAboveTheDirectory) {
  std::string real = tmp_.Sub("data");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), tmp_.Sub("log").c_str()), 0);
  ASSERT_TRUE(ensureLogDir(tmp_.Sub("log/site"), owners_, {"access.log"}));
  EXPECT_EQ(Stat(real + "/site").st_gid, kTestAdmGid);
  EXPECT_EQ(Stat(real + "/site/access.log").st_uid, kTestWebUid);
}

TEST(EnsureLogDir, FileInTheWayIsTheCreationError) {
  nv::testing::TempDir tmp;
  std::string file = tmp.Write("log", "x");
  auto st = ensureLogDir(file + "/site", LogTreeOwners{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + file + ": not a directory");
}

// The fixed directories, made for real under a tmpfs that only this test's
// mount namespace sees; the web server's user can write its logs there but
// put nothing beside them.
TEST(EnsureLogDirs, FixedTreeIsRootsAndTheWebServerWritesOnlyItsLogs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting and changing owners needs root";
  if (!nv::FileExists("/var/log/nginx")) GTEST_SKIP() << "no /var/log/nginx to mount over";
  const struct passwd* web = ::getpwnam("www-data");
  if (web == nullptr) GTEST_SKIP() << "no www-data user";
  const uid_t web_uid = web->pw_uid;
  const gid_t web_gid = web->pw_gid;
  LogTreeOwners want = DefaultLogTreeOwners();
  NV_RUN_IN_NETNS_MOUNT({
    ASSERT_EQ(::mount("tmpfs", "/var/log/nginx", "tmpfs", 0, "mode=0755"), 0);
    ASSERT_TRUE(EnsureSiteLogsDir());
    ASSERT_TRUE(EnsureWebappLogsDir());
    ASSERT_TRUE(EnsureWebappSiteLogsDir(" Shop Main "));
    for (const char* dir :
         {"/var/log/nginx/sites", "/var/log/nginx/webapps", "/var/log/nginx/webapps/Shop_Main"}) {
      struct stat st = Stat(dir);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
      EXPECT_EQ(st.st_uid, 0u) << dir;
      EXPECT_EQ(st.st_gid, *want.dir.gid) << dir;
    }
    EXPECT_EQ(WebappAccessLogPath(" Shop Main "), "/var/log/nginx/webapps/Shop_Main/access.log");
    for (const std::string& log :
         {WebappAccessLogPath(" Shop Main "), WebappErrorLogPath(" Shop Main ")}) {
      struct stat st = Stat(log);
      EXPECT_EQ(st.st_mode & 07777, 0640u) << log;
      EXPECT_EQ(st.st_uid, web_uid) << log;
    }
    // As the web server's user: its logs take lines, nothing else goes in.
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(web_gid) != 0 || ::setuid(web_uid) != 0) ::_exit(10);
      const std::string site = "/var/log/nginx/webapps/Shop_Main";
      int fd = ::open((site + "/access.log").c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::write(fd, "x\n", 2) != 2) ::_exit(11);
      ::close(fd);
      if (::symlink("/etc/shadow", (site + "/next.log").c_str()) == 0) ::_exit(12);
      if (::rename((site + "/access.log").c_str(), (site + "/moved").c_str()) == 0) ::_exit(13);
      if (::mkdir("/var/log/nginx/webapps/new-site", 0755) == 0) ::_exit(14);
      if (::mkdir("/var/log/nginx/sites/x", 0755) == 0) ::_exit(15);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  });
}

TEST(TailLines, Table) {
  struct Case {
    std::string window;
    std::optional<Lines> want;
  };
  const Case cases[] = {
      {"a\nb\n\n\n", Lines{"a", "b"}},
      {"a\r\n  \n\t\nb", Lines{"a\r", "b"}},  // carriage return kept
      {"  x  \n", Lines{"  x  "}},
      {"\n\n \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TailLines(c.window), c.want) << ::testing::PrintToString(c.window);
  }
}

TEST(TailLines, KeepsTheLast200) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "line " + std::to_string(i) + "\n\n";
  auto lines = TailLines(text);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 200u);
  EXPECT_EQ(lines->front(), "line 50");
  EXPECT_EQ(lines->back(), "line 249");
}

TEST(ReadTail, LargeFileUsesOnlyTheLastWindow) {
  nv::testing::TempDir tmp;
  // 1 MiB of 64-byte lines; only the final 65536 bytes may be seen.
  std::string text;
  int n = 0;
  while (text.size() < (1u << 20)) {
    std::string line = "entry " + std::to_string(n++);
    line.resize(63, '.');
    text += line + "\n";
  }
  text.insert(text.size() - 65536 - 10, "\n   \n");  // shifts the window into a line
  std::string p = tmp.Write("access.log", text);
  auto lines = ReadTail(p);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 200u);
  EXPECT_EQ(lines->back().rfind("entry " + std::to_string(n - 1) + ".", 0), 0u) << lines->back();
  EXPECT_EQ(*TailLines(text.substr(text.size() - 65536)), *lines);
}

// The window is the file's last 64 KiB: a line that began before it is
// cut and is left out (its value without its name, a key's lines without
// their BEGIN line); a line that begins exactly at the window is whole.
TEST(ReadTail, ALineTheWindowCutsIsLeftOut) {
  struct Case {
    const char* name;
    std::string before;  // the file's bytes before its last 65536
    std::string window;  // the last 65536 bytes, padded with whole lines
    std::vector<std::string> want;
  };
  const std::string secret = "Zq7hQx4Lw9pV2mR";
  const std::vector<Case> cases = {
      {"cut inside a name", "GET /login?pa", "ssword=" + secret + " HTTP/1.1\n", {}},
      {"cut inside a scheme", "Authorization: Bear", "er " + secret + "\n", {}},
      {"cut right after a line's end", "earlier\n", "whole line\n", {"whole line"}},
      {"window starting with the cut line's end", "cut", "\nnext\n", {"next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nv::testing::TempDir tmp;
    // Whole lines of padding after the case's own fill the window.
    std::string window = c.window;
    std::vector<std::string> want = c.want;
    for (int k = 0; window.size() < 65536; ++k) {
      std::string line = "pad " + std::to_string(k);
      const std::size_t left = 65536 - window.size();
      line.resize(left >= 128 ? 63 : left - 1, '.');
      window += line + "\n";
      want.push_back(line);
    }
    ASSERT_EQ(window.size(), 65536u);
    std::string p = tmp.Write("error.log", std::string(100, 'x') + c.before + window);
    auto lines = ReadTail(p);
    ASSERT_TRUE(lines);
    if (want.size() > kTailMaxLines) want.erase(want.begin(), want.end() - kTailMaxLines);
    EXPECT_EQ(*lines, want);
    for (const auto& l : *lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  // A window inside one line holds no whole line.
  nv::testing::TempDir tmp;
  EXPECT_FALSE(ReadTail(tmp.Write("f", std::string(70000, 'x') + "\n")));
}

std::uint64_t BytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(ReadTail, SparseGigabyteFileReadsOnlyItsTail) {
  nv::testing::TempDir tmp;
  std::string p = tmp.Sub("huge.log");
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const off_t size = off_t{1} << 30;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const std::string tail = "first\nsecond\n";
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);

  if (BytesReadByThisProcess() == 0) GTEST_SKIP() << "/proc/self/io is not available";
  std::uint64_t before = BytesReadByThisProcess();
  auto lines = ReadTail(p);
  std::uint64_t read = BytesReadByThisProcess() - before;
  // The window begins inside the NUL bytes before "first": that line
  // began before it and is left out.
  ASSERT_TRUE(lines);
  ASSERT_EQ(*lines, std::vector<std::string>{"second"});
  // 64 KiB for the window (and the byte before it) plus the one read of
  // /proc/self/io itself.
  EXPECT_LE(read, 65536u + 4096u);
  EXPECT_GE(read, 65536u);
}

TEST(ReadTail, MissingBlankAndEmptyFilesAreNotFound) {
  nv::testing::TempDir tmp;
  EXPECT_FALSE(ReadTail(tmp.Sub("missing")));
  EXPECT_FALSE(ReadTail(tmp.Write("blank", "\n  \n\t\n")));
  EXPECT_FALSE(ReadTail(tmp.Write("empty", "")));
  EXPECT_FALSE(ReadTail(tmp.path()));  // a directory cannot be read
  std::string fifo = tmp.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ReadTail(fifo));  // and does not hang
}

// A site's log directory belongs to the web server's user, who can put
// anything there: only the logs themselves are read, never what a link or a
// second name planted in their place leads to.
TEST(ReadTail, PlantedLinksInASiteDirectoryReadNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory and links to another uid";
  nv::testing::TempDir tmp;
  const std::string shadow =
      tmp.Write("etc/shadow", "root:$y$j9T$secret:19000:0:99999:7:::\n", 0600);
  const std::string key =
      tmp.Write("etc/identity/node.key", "-----BEGIN PRIVATE KEY-----\nMC4CAQ\n", 0600);
  const std::string site = tmp.Sub("webapps/s1");
  ASSERT_TRUE(nv::MkdirAll(site, 0750));
  ASSERT_EQ(::chown(site.c_str(), kTestWebUid, kTestWebUid), 0);
  auto planted_link = [&](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), kTestWebUid, kTestWebUid), 0);
  };
  planted_link(shadow, site + "/access.log");
  planted_link(key, site + "/error.log");
  ASSERT_EQ(::link(shadow.c_str(), (site + "/hard.log").c_str()), 0);
  planted_link(tmp.Sub("etc"), site + "/logs");  // a directory on the way
  const std::string real = tmp.Write("webapps/s1/real.log", "GET /\n");
  ASSERT_EQ(::chown(real.c_str(), kTestWebUid, kTestWebUid), 0);

  TailReader reader;
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (const char* name : {"access.log", "error.log", "hard.log", "logs/shadow"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(ReadTail(site + "/" + name));
      EXPECT_FALSE(reader.Read(site + "/" + name));
    }
    EXPECT_EQ(ReadTail(real), (Lines{"GET /"})) << "the web server's own log is read";
    EXPECT_EQ(ReadTailFirst({site + "/access.log", real}), (Lines{"GET /"}));
    EXPECT_EQ(reader.ReadFirst({site + "/access.log", real}), (Lines{"GET /"}));
    reader.EndCycle();
  }
}

// The reader gives what ReadTail gives, for every kind of thing at a log's
// place and every shape of path, in its first cycle and in later ones.
TEST(TailReader, GivesWhatReadTailGives) {
  nv::testing::TempDir tmp;
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "entry " + std::to_string(i) + " of the big log\n";
  const std::string fifo = tmp.Sub("a/fifo");
  ASSERT_TRUE(nv::MkdirAll(tmp.Sub("a/sub"), 0755));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(tmp.Sub("a").c_str(), tmp.Sub("link-to-a").c_str()), 0);
  const std::vector<std::string> paths = {
      tmp.Write("a/one.log", "x\ny\n"),
      tmp.Write("a/sub/two.log", "z\n"),
      tmp.Write("a/blank.log", "\n \n"),
      tmp.Write("a/empty.log", ""),
      tmp.Write("b/big.log", big),
      tmp.Sub("a/missing.log"),
      tmp.Sub("missing-dir/x.log"),
      tmp.Sub("a/sub"),
      fifo,
      tmp.Sub("a/one.log/below"),
      tmp.Sub("a/./one.log"),
      tmp.Sub("a/sub/../one.log"),
      tmp.Sub("a//one.log"),
      tmp.Sub("link-to-a/one.log"),  // our own link: followed by both
      tmp.Sub("a/"),
      "relative.log",
  };
  TailReader reader;
  for (int cycle = 0; cycle < 3; ++cycle) {
    // In both orders: the held directories change with every path.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[pass == 0 ? i : paths.size() - 1 - i];
        EXPECT_EQ(reader.Read(path), ReadTail(path)) << path << " in cycle " << cycle;
      }
    }
    reader.EndCycle();
  }
}

// Set back the times of a file so that its last change is no longer within
// the second a read could share with a write.
void AgeTailFile(const std::string& path, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[0].tv_sec -= seconds;
  times[1].tv_sec -= seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A log is read from its file again only when it changed; what is given is
// always its current tail.
TEST(TailReader, ReadsAgainOnlyWhatChanged) {
  nv::testing::TempDir tmp;
  const std::string log = tmp.Write("webapps/s1/access.log", "GET /a\n");
  AgeTailFile(log, 60);
  TailReader reader;
  auto read = [&] {
    auto lines = reader.Read(log);
    reader.EndCycle();
    return lines;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    Lines want;
    bool read_again;
  };
  const Step steps[] = {
      {"first read", [] {}, {"GET /a"}, true},
      {"nothing changed", [] {}, {"GET /a"}, false},
      {"appended",
       [&] { ASSERT_TRUE(nv::WriteFileInPlace(log, "GET /a\nGET /b\n", 0644)); },
       {"GET /a", "GET /b"},
       true},
      {"same size, other text, mtime set back",
       [&] {
         ASSERT_TRUE(nv::WriteFileInPlace(log, "GET /c\nGET /d\n", 0644));
         AgeTailFile(log, 60);
       },
       {"GET /c", "GET /d"},
       true},
      {"replaced by another file of the same size and times",
       [&] {
         const std::string other = tmp.Write("other.log", "GET /e\nGET /f\n");
         struct stat st {};
         ASSERT_EQ(::stat(log.c_str(), &st), 0);
         timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         ASSERT_EQ(::rename(other.c_str(), log.c_str()), 0);
       },
       {"GET /e", "GET /f"},
       true},
      {"removed", [&] { ASSERT_EQ(::unlink(log.c_str()), 0); }, {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const auto reads = reader.reads();
    const auto lines = read();
    EXPECT_EQ(lines.value_or(Lines{}), step.want);
    EXPECT_EQ(reader.reads() - reads, step.read_again ? 1u : 0u);
  }
}

// A log changed within the second before its read is read again next
// cycle, since a later write in the same tick would not move its times.
TEST(TailReader, AFreshChangeIsReadAgain) {
  nv::testing::TempDir tmp;
  const std::string log = tmp.Write("access.log", "GET /a\n");
  TailReader reader;
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(reader.Read(log), (Lines{"GET /a"}));
    reader.EndCycle();
  }
  EXPECT_EQ(reader.reads(), 3u);
  EXPECT_EQ(reader.kept(), 0u);
}

// What is kept stays within its byte budget, and a log not read in a cycle
// is forgotten: memory follows the logs of the current bundle.
TEST(TailReader, KeptLinesStayWithinTheBudget) {
  nv::testing::TempDir tmp;
  std::vector<std::string> logs;
  for (int i = 0; i < 4; ++i) {
    logs.push_back(
        tmp.Write("s" + std::to_string(i) + "/access.log", std::string(100, 'x') + "\n"));
    AgeTailFile(logs.back(), 60);
  }
  // Room for two of the four.
  TailReader reader(2 * (100 + sizeof(std::string) + logs[0].size()) + 10);
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (const auto& log : logs) EXPECT_TRUE(reader.Read(log));
    reader.EndCycle();
  }
  EXPECT_EQ(reader.kept(), 2u);
  EXPECT_EQ(reader.reads(), 6u);
  // The first two go out of use: their room goes to the others.
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (std::size_t i = 2; i < logs.size(); ++i) EXPECT_TRUE(reader.Read(logs[i]));
    reader.EndCycle();
  }
  // The first two leave at the end of the first cycle without them; the
  // last two are kept from the next.
  EXPECT_EQ(reader.reads(), 10u);
  EXPECT_EQ(reader.kept(), 4u);
}

TEST(ReadTailFirst, TakesTheFirstPathWithLines) {
  nv::testing::TempDir tmp;
  std::string blank = tmp.Write("blank", "\n\n");
  std::string second = tmp.Write("second", "b1\nb2\n");
  std::string third = tmp.Write("third", "c\n");
  EXPECT_EQ(ReadTailFirst({tmp.Sub("missing"), blank, second, third}), (Lines{"b1", "b2"}));
  EXPECT_FALSE(ReadTailFirst({tmp.Sub("missing"), blank}));
  EXPECT_FALSE(ReadTailFirst({}));
}

}  // namespace
}  // namespace nv::nodelogs
