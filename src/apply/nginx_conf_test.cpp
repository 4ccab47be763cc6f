#include "apply/nginx_conf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::apply {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVersion =
    "nginx version: nginx/1.22.1\nbuilt with OpenSSL 3.0.11\nconfigure arguments: "
    "--with-cc-opt='-g -O2' --prefix=/usr/share/nginx --conf-path=/etc/nginx/nginx.conf "
    "--error-log-path=stderr --pid-path=/run/nginx.pid --modules-path=/usr/lib/nginx/modules\n";

TEST(NginxFlags, ReadAsNginxReadsItsCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string flags;
    bool test, reload;
  };
  const Case cases[] = {
      {{"-t"}, "t", true, false},
      {{"-tq"}, "tq", true, false},
      {{"-q", "-T"}, "qT", true, false},
      {{"-s", "reload"}, "s", false, true},
      {{"-sreload"}, "s", false, true},
      {{"-c", "/etc/nginx/nginx.conf", "-s", "reload"}, "cs", false, true},
      // Values are not flags: a path or a directive holding "t" or "s".
      {{"-c", "-t"}, "c", false, false},
      {{"-g", "daemon on; master_process on;"}, "g", false, false},
      {{"-p/srv/test/", "-e", "stderr"}, "pe", false, false},
      {{}, "", false, false},
      {{"reload"}, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(NginxFlags(c.args), c.flags);
    EXPECT_EQ(CheckNginxVerb(c.args, "tT", "validate_args").has_value(), c.test);
    EXPECT_EQ(CheckNginxVerb(c.args, "s", "reload_args").has_value(), c.reload);
  }
}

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
  // Confirm on the test's clock, moved 10 ms each time it waits; between
  // runs before each move.
  Status Confirm(const ReloadWatch& w, std::chrono::milliseconds limit,
                 const std::function<void()>& between = {}) {
    return testing::DriveClock(
        clock_, 10ms, [&] { return w.Confirm(Context::Background(), limit, clock_); }, between);
  }
  // How far the test's clock has moved.
  std::chrono::steady_clock::duration Waited() const { return clock_.SteadyNow() - start_; }

  testing::TempDir dir_;
  NginxLayout layout_;
  std::vector<pid_t> kids_;
  ManualClock clock_;
  const std::chrono::steady_clock::time_point start_ = clock_.SteadyNow();
};

TEST_F(ReloadWatchTest, NewWorkersConfirm) {
  Spawn();
  ReloadWatch w = ReloadWatch::Before(layout_);
  ASSERT_TRUE(w.Watching());
  Spawn();
  EXPECT_TRUE(Confirm(w, 5s));
  EXPECT_EQ(Waited(), 0s);
}

TEST_F(ReloadWatchTest, OldWorkersAloneDoNotConfirm) {
  Spawn();
  ReloadWatch w = ReloadWatch::Before(layout_);
  auto s = Confirm(w, 100ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "nginx started no new workers within 100ms of the reload");
  EXPECT_GE(Waited(), 100ms);
}

// Workers that turn up while the watch waits confirm the reload then.
TEST_F(ReloadWatchTest, WorkersThatComeLateConfirm) {
  Spawn();
  ReloadWatch w = ReloadWatch::Before(layout_);
  int waits = 0;
  std::chrono::steady_clock::duration spawned_at{};
  EXPECT_TRUE(Confirm(w, 5s, [&] {
    if (++waits == 5) {
      Spawn();
      spawned_at = Waited();
    }
  }));
  ASSERT_GE(waits, 5);
  // Seen at the next look, which comes at most 100 ms later.
  EXPECT_LE(Waited() - spawned_at, 100ms);
}

// A context that ends ends the wait, however far the limit is.
TEST_F(ReloadWatchTest, CancellationEndsTheWait) {
  Spawn();
  ReloadWatch w = ReloadWatch::Before(layout_);
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    auto s = w.Confirm(ctx, 1h, clock_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrorCode::kCancelled)) << s.error().message();
  });
  EXPECT_TRUE(clock_.AwaitWaiters(1));
  ctx.Cancel();
  t.join();
  EXPECT_EQ(Waited(), 0s);
}

TEST_F(ReloadWatchTest, ANewEmergencyLineFails) {
  ReloadWatch w = ReloadWatch::Before(layout_);
  ASSERT_TRUE(WriteFileInPlace(layout_.error_log,
                               "2026/01/01 [emerg] an old complaint\n"
                               "2026/01/02 [notice] signal process started\n"
                               "2026/01/02 [emerg] bind() to 127.0.0.1:80 failed\n",
                               0644));
  Spawn();  // even with new children, the complaint decides
  auto s = Confirm(w, 5s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "nginx kept its old configuration after the reload: 2026/01/02 [emerg] bind() to "
            "127.0.0.1:80 failed");
  // It returned once the log had been quiet for 700 ms.
  EXPECT_GE(Waited(), 700ms);
  EXPECT_LT(Waited(), 800ms);
}

// While the refused master goes on writing (nginx retries a busy listener),
// the watch waits for the log to go quiet; never past its limit.
TEST_F(ReloadWatchTest, ARefusalWaitsForTheLogToGoQuiet) {
  ReloadWatch w = ReloadWatch::Before(layout_);
  std::string log = "2026/01/01 [emerg] an old complaint\n2026/01/02 [emerg] bind() failed\n";
  ASSERT_TRUE(WriteFileInPlace(layout_.error_log, log, 0644));
  int waits = 0;
  auto retrying = [&] {
    // A retry line every half second for two seconds.
    if (++waits % 50 == 0 && waits <= 200) {
      log += "2026/01/02 [emerg] still could not bind()\n";
      ASSERT_TRUE(WriteFileInPlace(layout_.error_log, log, 0644));
    }
  };
  ASSERT_FALSE(Confirm(w, 5s, retrying));
  EXPECT_GE(Waited(), 2s + 700ms);
  EXPECT_LT(Waited(), 2s + 800ms);

  waits = 0;
  log = "2026/01/01 [emerg] an old complaint\n";
  ASSERT_TRUE(WriteFileInPlace(layout_.error_log, log, 0644));
  w = ReloadWatch::Before(layout_);
  log += "2026/01/02 [emerg] bind() failed\n";
  ASSERT_TRUE(WriteFileInPlace(layout_.error_log, log, 0644));
  const auto before = Waited();
  ASSERT_FALSE(Confirm(w, 1s, retrying));
  EXPECT_GE(Waited() - before, 1s);
  EXPECT_LT(Waited() - before, 1s + 100ms);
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
    auto s = Confirm(w, 5s);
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
    EXPECT_TRUE(Confirm(w, 1ms));
  }
}

// A process whose command line is argv, run from /bin/sh so that it stays
// alive under that title, as uid when one is given; killed and reaped by the
// caller.
pid_t SpawnTitledApply(const std::vector<std::string>& argv, std::optional<uid_t> uid = {}) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  const pid_t c = ::fork();
  if (c == 0) {
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    ::execv("/bin/sh", raw.data());
    ::_exit(127);
  }
  return c;
}

// The pid file's number is believed only when it names nginx's master: after
// the master died, the number can go to any process, and one that merely
// names nginx somewhere in its arguments (an operator's pager on the error
// log, a worker left behind) is no master to reload.
TEST(NginxMasterState, OnlyAMasterCountsAsRunning) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // empty: the pid of a process that has ended
    MasterState want;
    std::string bin = "";           // the configured binary, when one is given
    std::optional<uid_t> uid = {};  // the test's own user when unset
  } cases[] = {
      {"a master's title",
       {"nginx: master process /usr/sbin/nginx -g daemon on; master_process on;", "-c",
        "sleep 30; :"},
       MasterState::kRunning},
      // Anyone may take the title: the program the kernel says it runs must
      // be the configured one (here /bin/sh, reached through its link).
      {"a master's title on another program",
       {"nginx: master process /usr/sbin/nginx", "-c", "sleep 30; :"},
       MasterState::kStale,
       "/usr/sbin/nginx"},
      {"a master's title on the configured program",
       {"nginx: master process /usr/sbin/nginx", "-c", "sleep 30; :"},
       MasterState::kRunning,
       "/bin/sh"},
      // nginx's master runs as root (it opens the logs and binds the
      // ports before dropping to the workers' user): the workers' user can
      // run the configured program under the title, and take the dead
      // master's number, but not its owner.
      {"the configured program under the title, as the workers' user",
       {"nginx: master process /usr/sbin/nginx", "-c", "sleep 30; :"},
       MasterState::kStale,
       "/bin/sh",
       33},
      {"an unrelated process", {"sh", "-c", "sleep 30; :"}, MasterState::kStale},
      {"a pager on nginx's error log",
       {"sh", "-c", "sleep 30; :", "less", "/var/log/nginx/error.log"},
       MasterState::kStale},
      {"a worker of a master that died",
       {"nginx: worker process", "-c", "sleep 30; :"},
       MasterState::kStale},
      {"an ended process", {}, MasterState::kStale},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    pid_t pid = 0;
    if (c.argv.empty()) {
      pid = ::fork();
      if (pid == 0) ::_exit(0);
      ::waitpid(pid, nullptr, 0);
    } else {
      pid = SpawnTitledApply(c.argv, c.uid);
      // Until exec the child still bears this test's own title.
      ASSERT_TRUE(testing::Eventually([&] {
        auto cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid), 4096);
        return cmdline && cmdline->starts_with(c.argv[0] + '\0');
      })) << c.name;
    }
    const std::string pid_file = dir.Write(c.name + ".pid", fmt::format("{}\n", pid));
    EXPECT_EQ(c.bin.empty() ? ReadMasterState(pid_file) : ReadMasterState(pid_file, c.bin), c.want)
        << c.name;
    if (!c.argv.empty()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace nv::apply
