#include "apply/nginx_conf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::apply {
namespace {

constexpr const char* kVersion =
    "nginx version: nginx/1.22.1\nbuilt with OpenSSL 3.0.11\nconfigure arguments: "
    "--with-cc-opt='-g -O2' --prefix=/usr/share/nginx --conf-path=/etc/nginx/nginx.conf "
    "--error-log-path=stderr --pid-path=/run/nginx.pid --modules-path=/usr/lib/nginx/modules\n";

TEST(NginxLayout, FlagsThenMainConfigurationThenBuildOptions) {
  testing::TempDir dir;
  dir.Write("modules/50-lua.conf", "load_module modules/ngx_http_lua_module.so;\n");
  dir.Write("modules/50-modsec.conf",
            "# comment; load_module /nope.so;\nload_module \"/usr/lib/nginx/modules/"
            "ngx_http_modsecurity_module.so\";\n");
  dir.Write("main.conf",
            "user www-data;\npid run/nginx.pid;  # private\nerror_log logs/error.log info;\n"
            "include " +
                dir.Sub("modules") +
                "/*.conf;\n"
                "events { worker_connections 10; }\n"
                "http { error_log /in/a/block.log; pid /no; include /nowhere/*.conf; }\n");

  NginxLayout l = ReadLayout(kVersion, {"-s", "reload", "-c", dir.Sub("main.conf"), "-p", "/srv/"});
  EXPECT_EQ(l.prefix, "/srv/");
  EXPECT_EQ(l.conf, dir.Sub("main.conf"));
  EXPECT_EQ(l.pid_file, "/srv/run/nginx.pid");
  EXPECT_EQ(l.error_log, "/srv/logs/error.log");
  EXPECT_EQ(l.load_modules,
            (std::vector<std::string>{"modules/ngx_http_lua_module.so",
                                      "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so"}));

  // -e wins over the configuration; without a configuration file, the build's
  // own paths (an error log on stderr is nothing to watch).
  l = ReadLayout(kVersion, {"-c", dir.Sub("main.conf"), "-e", "/tmp/e.log"});
  EXPECT_EQ(l.error_log, "/tmp/e.log");
  l = ReadLayout(kVersion, {"-c", dir.Sub("missing.conf")});
  EXPECT_EQ(l.pid_file, "/run/nginx.pid");
  EXPECT_EQ(l.error_log, "");
  EXPECT_TRUE(l.load_modules.empty());
  l = ReadLayout("", {});
  EXPECT_EQ(l.pid_file, "");
}

// This test process plays the master: its children are the workers.
class ReloadWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.pid_file = dir_.Write("nginx.pid", std::to_string(::getpid()) + "\n");
    layout_.error_log = dir_.Write("error.log", "2026/01/01 [emerg] an old complaint\n");
  }
  void TearDown() override {
    for (pid_t c : kids_) {
      ::kill(c, SIGKILL);
      ::waitpid(c, nullptr, 0);
    }
  }
  void Spawn() {
    pid_t c = ::fork();
    if (c == 0) {
      ::pause();
      ::_exit(0);
    }
    kids_.push_back(c);
  }
  testing::TempDir dir_;
  NginxLayout layout_;
  std::vector<pid_t> kids_;
};

TEST_F(ReloadWatchTest, NewWorkersConfirm) {
  Spawn();
  ReloadWatch w = ReloadWatch::Before(layout_);
  ASSERT_TRUE(w.Watching());
  Spawn();
  EXPECT_TRUE(w.Confirm(Context::Background(), std::chrono::seconds(5)));
}

TEST_F(ReloadWatchTest, OldWorkersAloneDoNotConfirm) {
  Spawn();
  ReloadWatch w = ReloadWatch::Before(layout_);
  auto s = w.Confirm(Context::Background(), std::chrono::milliseconds(100));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "nginx started no new workers within 100ms of the reload");
}

TEST_F(ReloadWatchTest, ANewEmergencyLineFails) {
  ReloadWatch w = ReloadWatch::Before(layout_);
  ASSERT_TRUE(WriteFileInPlace(layout_.error_log,
                               "2026/01/01 [emerg] an old complaint\n"
                               "2026/01/02 [notice] signal process started\n"
                               "2026/01/02 [emerg] bind() to 127.0.0.1:80 failed\n",
                               0644));
  Spawn();  // even with new children, the complaint decides
  auto s = w.Confirm(Context::Background(), std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "nginx kept its old configuration after the reload: 2026/01/02 [emerg] bind() to "
            "127.0.0.1:80 failed");
}

// Which new lines of the error log mean the master kept its old
// configuration; the others (a request's error, a warning) leave it to the
// new workers.
TEST_F(ReloadWatchTest, LinesThatTellOfAFailedLoad) {
  struct Row {
    const char* line;
    bool refused;
  };
  const Row rows[] = {
      {"2026/01/02 [emerg] 7#7: bind() to 127.0.0.1:80 failed", true},
      {"2026/01/02 [alert] 7#7: failed to load the 'resty.core' module", true},
      {"2026/01/02 [error] 7#7: init_by_lua error: policy.lua:3: planted", true},
      {"2026/01/02 [error] 7#7: init_by_lua_file error: /x.lua:1: boom", true},
      {"2026/01/02 [error] 9#9: *1 connect() failed (111) while connecting to upstream", false},
      {"2026/01/02 [warn] 7#7: conflicting server name \"a\" on 0.0.0.0:80", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ASSERT_TRUE(WriteFileInPlace(layout_.error_log, "2026/01/01 [emerg] an old complaint\n", 0644));
    ReloadWatch w = ReloadWatch::Before(layout_);
    ASSERT_TRUE(WriteFileInPlace(
        layout_.error_log, "2026/01/01 [emerg] an old complaint\n" + std::string(r.line) + "\n",
        0644));
    Spawn();
    auto s = w.Confirm(Context::Background(), std::chrono::seconds(5));
    if (r.refused) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(),
                "nginx kept its old configuration after the reload: " + std::string(r.line));
    } else {
      EXPECT_TRUE(s) << s.error().message();
    }
  }
}

// A stale pid, or a pid file that does not hold exactly a pid: this
// process is alive, and only a pid read whole may name it.
TEST_F(ReloadWatchTest, NothingToWatchWithoutAMaster) {
  const std::int64_t self = ::getpid();
  for (const std::string& text :
       {std::string("999999999\n"), std::to_string(self) + "x\n",
        std::to_string(self + (std::int64_t{1} << 32)) + "\n", "-" + std::to_string(self) + "\n"}) {
    layout_.pid_file = dir_.Write("stale.pid", text);
    ReloadWatch w = ReloadWatch::Before(layout_);
    EXPECT_FALSE(w.Watching()) << text;
    EXPECT_TRUE(w.Confirm(Context::Background(), std::chrono::milliseconds(1)));
  }
}

}  // namespace
}  // namespace nv::apply
