/*
 * Exercises retire_unmanaged_vhosts against a temporary etc/var tree whose nginx configuration
 * root is redirected by an environment variable. The fixture writes an nginx.conf that includes
 * conf.d and sites-enabled and pins the clock, so the quarantine directory name is known in
 * advance. Tests that need a real nginx -t skip when nginx is not on PATH. The others either name
 * a binary that cannot be found, which makes the nginx test count as skipped, or use a fake runner
 * that records calls.
 */
#include "maint/retire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "base/time.h"
#include "maint/nginx_conf_testing.h"
#include "testing/temp_root.h"

namespace nv::maint {
namespace {

// The placeholder lets assertions show absence instead of failing on an error result.
std::string ReadOrMissing(const std::string& path) {
  auto got = ReadFile(path);
  return got ? *got : "<missing>";
}

// Also yields "<not a link>" for a missing path, which is what a removed link looks like.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "<not a link>" : std::string(buf, static_cast<std::size_t>(n));
}

class RetireTest : public ::testing::Test {
 protected:
  // The validation arguments give nginx the temporary prefix, config file and error log, so a real
  // nginx -t checks only the files written here.
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
    for (const char* d : {"nginx/sites-enabled", "nginx/sites-available", "nginx/conf.d"}) {
      ASSERT_TRUE(MkdirAll(root_.Sub(d), 0755));
    }
    const std::string n = root_.Sub("nginx");
    root_.Write("nginx/nginx.conf",
                PrivateNginxConf(n, "  include " + n + "/conf.d/*.conf;\n  include " + n +
                                        "/sites-enabled/*;\n"));
    cfg_.nginx.bin = "nginx";
    cfg_.nginx.validate_args = {"-t", "-e", n + "/error.log", "-p", n, "-c", n + "/nginx.conf"};
    // The stamp matches the fixed clock below, since QuarantineStamp formats it in UTC.
    qdir_ = p_.UnmanagedVhostsQuarantineDir() + "/20261213T190655Z";
  }
  std::string N(std::string_view rel) const { return root_.Sub("nginx/" + std::string(rel)); }
  std::string Payload(const std::vector<std::string>& files) const {
    return json::Json({{"files", files}}).dump();
  }
  // Uses the real process runner and the fixed command id "cmd-9", which the failure detail echoes
  // back.
  commands::CommandResult Retire(const std::vector<std::string>& files) {
    return RetireUnmanagedVhosts(Context(), p_, &cfg_, "cmd-9", Payload(files), host_);
  }
  static bool HaveNginx() { return exec::LookPath("nginx").has_value(); }

  testing::TempRoot root_;
  // Points the nginx configuration root at the temporary tree, so the three retire roots resolve
  // inside it.
  testing::ScopedEnv nginx_root_{"NV_NGINX_CONFIG_ROOT", root_.Sub("nginx")};
  paths::Paths p_;
  config::Config cfg_;
  ManualClock clock_{FromUnixSeconds(1797188815)};  // 2026-12-13T19:06:55Z
  Host os_{exec::DefaultRunner(), clock_, DiskWriter()};
  commands::Host host_{.os = os_};
  std::string qdir_;
};

// In the last case " /b" is reported, not "c", because paths are checked in order and the first
// failure wins.
TEST(RetirePayloadTest, Checks) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"", "commands: retire_unmanaged_vhosts requires files"},
      {"null", "commands: retire_unmanaged_vhosts requires files"},
      {"{", "commands: invalid retire_unmanaged_vhosts payload: unexpected end of JSON input"},
      {"{}", "commands: retire_unmanaged_vhosts requires at least one file"},
      {R"({"files":[]})", "commands: retire_unmanaged_vhosts requires at least one file"},
      {R"({"files":["/a"," /b","c"]})", R"(commands: retire path must be absolute: " /b")"},
  };
  for (const Case& c : cases) {
    auto got = ParseRetireUnmanagedVhostsPayload(c.payload);
    ASSERT_FALSE(got) << c.payload;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The fourth path cleans to sites-available/old.conf. It collides with the first old.conf in
// quarantine and, with two entries already done, lands as old.conf.2. gone.conf does not exist and
// so is only skipped. Removing the link leaves its target file intact.
TEST_F(RetireTest, MovesFilesRemovesLinksAndTestsNginx) {
  if (!HaveNginx()) GTEST_SKIP() << "needs nginx";
  root_.Write("nginx/sites-enabled/old.conf", "server { listen 127.0.0.1:18998; }\n");
  root_.Write("nginx/sites-available/old.conf", "# same name, other directory\n");
  root_.Write("nginx/sites-available/linked.conf", "server { listen 127.0.0.1:18997; }\n");
  ASSERT_EQ(::symlink("../sites-available/linked.conf", N("sites-enabled/linked").c_str()), 0);

  commands::CommandResult r =
      Retire({N("sites-enabled/old.conf"), N("sites-enabled/linked"), N("sites-enabled/gone.conf"),
              N("conf.d/../sites-available/old.conf")});
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["quarantine_dir"], qdir_);
  EXPECT_EQ(
      r.detail["quarantined"],
      json::Json({qdir_ + "/old.conf",
                  N("sites-enabled/linked") + " (symlink removed → ../sites-available/linked.conf)",
                  qdir_ + "/old.conf.2"}));
  EXPECT_EQ(r.detail["skipped"], json::Json({N("sites-enabled/gone.conf")}));
  EXPECT_EQ(r.detail["nginx_skipped"], false);
  EXPECT_TRUE(r.detail["nginx_output"].is_string());
  EXPECT_FALSE(FileExists(N("sites-enabled/old.conf")));
  EXPECT_EQ(LinkTarget(N("sites-enabled/linked")), "<not a link>");
  EXPECT_EQ(ReadOrMissing(N("sites-available/linked.conf")),
            "server { listen 127.0.0.1:18997; }\n");
  EXPECT_EQ(ReadOrMissing(qdir_ + "/old.conf.2"), "# same name, other directory\n");
  struct stat st {};
  ASSERT_EQ(::stat(qdir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// The test after the retire runs nginx only as a test: arguments that would
// start a master as the agent's child are refused and the files put back.
TEST_F(RetireTest, NginxArgumentsWithoutATestAreRefused) {
  root_.Write("nginx/sites-enabled/old.conf", "# old\n");
  exec::FakeRunner programs;
  programs.Install("nginx", "/usr/sbin/nginx");
  Host os{programs, clock_, DiskWriter()};
  commands::Host host{.os = os};
  cfg_.nginx.validate_args = {"-q", "-p", root_.Sub("nginx")};
  commands::CommandResult r = RetireUnmanagedVhosts(Context(), p_, &cfg_, "cmd-9",
                                                    Payload({N("sites-enabled/old.conf")}), host);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["error"], "nginx -t failed after retire; restored files");
  EXPECT_NE(r.detail["nginx"].get<std::string>().find("carry no -t or -T"), std::string::npos)
      << r.detail.dump();
  EXPECT_TRUE(programs.Calls().empty()) << programs.Lines().front();
  EXPECT_EQ(ReadOrMissing(N("sites-enabled/old.conf")), "# old\n");
}

// Removing the upstream while site.conf still proxies to it makes nginx -t fail, so both retired
// files come back and the reused quarantine directory remains.
TEST_F(RetireTest, FailedNginxTestPutsEverythingBack) {
  if (!HaveNginx()) GTEST_SKIP() << "needs nginx";
  root_.Write("nginx/conf.d/upstream.conf", "upstream backend { server 127.0.0.1:1; }\n");
  root_.Write("nginx/sites-available/site.conf",
              "server { listen 127.0.0.1:18996; location / { proxy_pass http://backend; } }\n");
  ASSERT_EQ(::symlink("../sites-available/site.conf", N("sites-enabled/site").c_str()), 0);
  root_.Write("nginx/sites-enabled/zz.conf", "# harmless\n");

  commands::CommandResult r = Retire({N("sites-enabled/zz.conf"), N("conf.d/upstream.conf")});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["error"], "nginx -t failed after retire; restored files");
  EXPECT_EQ(r.detail["command"], "cmd-9");
  EXPECT_THAT(r.detail["output"].get<std::string>(), ::testing::HasSubstr("backend"));
  EXPECT_EQ(r.detail["nginx"], r.detail["output"]);
  EXPECT_EQ(ReadOrMissing(N("conf.d/upstream.conf")), "upstream backend { server 127.0.0.1:1; }\n");
  EXPECT_EQ(ReadOrMissing(N("sites-enabled/zz.conf")), "# harmless\n");
  EXPECT_TRUE(FileExists(qdir_)) << "the quarantine directory stays";

  // A link retired before the failing test comes back with its target text.
  r = Retire({N("sites-enabled/site"), N("conf.d/upstream.conf")});
  EXPECT_TRUE(r.success) << "nothing left uses the upstream: " << r.detail.dump();
  ASSERT_EQ(::symlink("../sites-available/site.conf", N("sites-enabled/site").c_str()), 0);
  root_.Write("nginx/conf.d/upstream.conf", "upstream backend { server 127.0.0.1:1; }\n");
  root_.Write("nginx/sites-enabled/needs.conf",
              "server { listen 127.0.0.1:18995; location / { proxy_pass http://backend; } }\n");
  // needs.conf uses the upstream again, so this run fails and the link must be recreated with its
  // original relative target.
  r = Retire({N("sites-enabled/site"), N("conf.d/upstream.conf")});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(LinkTarget(N("sites-enabled/site")), "../sites-available/site.conf");
}

// Each case retires two valid files before the bad path, so every refusal has to undo them. The
// detail must then hold only the error.
TEST_F(RetireTest, RefusalsUndoWhatWasAlreadyRetired) {
  cfg_.nginx.bin = "no-such-nginx";
  ASSERT_TRUE(MkdirAll(N("sites-enabled-old"), 0755));
  ASSERT_TRUE(MkdirAll(N("sites-enabled/subdir"), 0755));
  ASSERT_TRUE(MkdirAll(root_.Sub("outside"), 0755));
  root_.Write("outside/victim.conf", "outside");
  // The link points outside the tree. Refusing to follow it means victim.conf is never reached,
  // which the final check confirms.
  ASSERT_EQ(::symlink(root_.Sub("outside").c_str(), N("sites-enabled/jump").c_str()), 0);
  ASSERT_EQ(::mkfifo(N("conf.d/pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {p_.ActiveGeneratedDir() + "/x.conf",
       "refusing to retire Norvale-generated path " + p_.ActiveGeneratedDir() + "/x.conf"},
      {N("sites-enabled/norvale_sites.conf"),
       "refusing to retire Norvale-generated path " + N("sites-enabled/norvale_sites.conf")},
      {N("sites-enabled/norvale/x"),
       "refusing to retire Norvale-generated path " + N("sites-enabled/norvale/x")},
      {N("conf.d/my_norvale_server.conf"),
       "refusing to retire Norvale-generated path " + N("conf.d/my_norvale_server.conf")},
      {N("sites-enabled-old/a.conf"),
       "path outside sites-enabled/available/conf.d: " + N("sites-enabled-old/a.conf")},
      {N("sites-enabled/../nginx.conf"),
       "path outside sites-enabled/available/conf.d: " + N("nginx.conf")},
      {N("sites-enabled"), "refusing to retire a site directory itself: " + N("sites-enabled")},
      {N("sites-enabled/subdir"),
       "refusing to retire " + N("sites-enabled/subdir") + ": not a regular file or symbolic link"},
      {N("conf.d/pipe"),
       "refusing to retire " + N("conf.d/pipe") + ": not a regular file or symbolic link"},
      {N("sites-enabled/jump/victim.conf"),
       "open " + N("sites-enabled/jump") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    root_.Write("nginx/sites-enabled/one.conf", "1");
    root_.Write("nginx/sites-available/two.conf", "2");
    commands::CommandResult r =
        Retire({N("sites-enabled/one.conf"), N("sites-available/two.conf"), c.path});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail, json::Json({{"error", c.error}}));
    EXPECT_EQ(ReadOrMissing(N("sites-enabled/one.conf")), "1");
    EXPECT_EQ(ReadOrMissing(N("sites-available/two.conf")), "2");
  }
  EXPECT_EQ(ReadOrMissing(root_.Sub("outside/victim.conf")), "outside");
  EXPECT_TRUE(FileExists(N("sites-enabled/subdir")));
}

// The nginx binary cannot be found, so the test is skipped and the runs succeed on the renames
// alone. The second run gets suffix 0 because nothing else was retired before it in that run.
TEST_F(RetireTest, NeverReplacesAnythingInQuarantine) {
  cfg_.nginx.bin = "no-such-nginx";
  root_.Write("nginx/conf.d/a.conf", "first");
  commands::CommandResult r = Retire({N("conf.d/a.conf")});
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["nginx_skipped"], true);
  EXPECT_EQ(r.detail["nginx_output"], "");
  EXPECT_TRUE(r.detail["skipped"].is_null());

  // The same second again: a.conf is taken, so the next one is a.conf.0; a
  // third finds a.conf.0 taken as well and fails without replacing it.
  root_.Write("nginx/conf.d/a.conf", "second");
  r = Retire({N("conf.d/a.conf")});
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["quarantined"], json::Json({qdir_ + "/a.conf.0"}));
  root_.Write("nginx/conf.d/a.conf", "third");
  r = Retire({N("conf.d/a.conf")});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(ReadOrMissing(qdir_ + "/a.conf"), "first");
  EXPECT_EQ(ReadOrMissing(qdir_ + "/a.conf.0"), "second");
  EXPECT_EQ(ReadOrMissing(N("conf.d/a.conf")), "third");
}

// A hook named after the command takes over entirely: the empty payload is not rejected and no
// quarantine directory is made.
TEST_F(RetireTest, HookRunsWhateverThePayload) {
  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  ::chmod(p_.HooksDir().c_str(), 0755);
  root_.Write("etc/hooks/retire_unmanaged_vhosts", "#!/bin/sh\necho hooked\n", 0755);
  commands::CommandResult r = RetireUnmanagedVhosts(Context(), p_, nullptr, "c", "", host_);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["output"], "hooked\n");
  EXPECT_FALSE(FileExists(p_.UnmanagedVhostsQuarantineDir()));
}

}  // namespace
}  // namespace nv::maint
