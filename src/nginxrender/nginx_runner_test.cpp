#include "nginxrender/nginx_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/exec_fake.h"
#include "testing/fake_program.h"
#include "testing/temp_root.h"

namespace nv::nginxrender {
namespace {

using namespace std::chrono_literals;

TEST(ResolveBin, CandidatesAndConfiguredPaths) {
  testing::FakeBin bin;
  bin.Add("nginx");
  bin.Add("openresty");
  bin.Add("custom-nginx");

  // "nginx" on the search path comes first, for an empty setting and "nginx".
  for (const char* configured : {"", "nginx"}) {
    auto [path, found] = ResolveBin(configured, exec::DefaultRunner());
    EXPECT_TRUE(found);
    EXPECT_EQ(path, bin.Path("nginx")) << configured;
  }
  // A setting of the operator's choosing is looked up alone.
  EXPECT_EQ(ResolveBin(bin.Path("custom-nginx"), exec::DefaultRunner()),
            std::make_pair(bin.Path("custom-nginx"), true));
  EXPECT_EQ(ResolveBin("custom-nginx", exec::DefaultRunner()),
            std::make_pair(bin.Path("custom-nginx"), true));
  EXPECT_EQ(ResolveBin(bin.bin_dir() + "/missing", exec::DefaultRunner()),
            std::make_pair(std::string(), false));
  EXPECT_EQ(ResolveBin("/", exec::DefaultRunner()), std::make_pair(std::string(), false));
  EXPECT_EQ(ResolveBin(bin.bin_dir(), exec::DefaultRunner()), std::make_pair(std::string(), false));

  {
    // Only openresty on the search path: it wins over the absolute candidates.
    testing::FakeBin only;
    only.Add("openresty");
    testing::ScopedEnv path("PATH", only.bin_dir());
    EXPECT_EQ(ResolveBin("", exec::DefaultRunner()), std::make_pair(only.Path("openresty"), true));
  }
  {
    // Nothing on the search path: one of the fixed install locations, when
    // this host has one.
    testing::TempDir empty;
    testing::ScopedEnv path("PATH", empty.path());
    auto [p, found] = ResolveBin("nginx", exec::DefaultRunner());
    if (found) {
      EXPECT_EQ(p.front(), '/');
      EXPECT_TRUE(p.find("nginx") != std::string::npos || p.find("openresty") != std::string::npos)
          << p;
    }
    EXPECT_EQ(ResolveBin("custom-nginx", exec::DefaultRunner()),
              std::make_pair(std::string(), false));
  }
}

TEST(RunNginx, SkipsWithoutExecutableAndStartsNothing) {
  testing::TempDir empty;
  exec::FakeRunner runner;
  runner.Install("nginx", "/usr/sbin/nginx");
  auto r = RunNginx(Context::Background(), empty.Sub("no-nginx"), {"-t"}, runner);
  EXPECT_TRUE(r.Skipped);
  EXPECT_FALSE(r.Ok());
  EXPECT_TRUE(r.Bin.empty());
  EXPECT_TRUE(r.Output.empty());
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_TRUE(runner.Calls().empty());
}

TEST(RunNginx, LimitIsThirtySecondsWithinTheCallersDeadline) {
  exec::FakeRunner runner;
  runner.Install("nginx", "/opt/nginx/sbin/nginx");
  auto r = RunNginx(Context::Background(), "", {"-s", "reload"}, runner);
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Bin, "/opt/nginx/sbin/nginx");
  EXPECT_EQ(calls[0].spec.argv,
            (std::vector<std::string>{"/opt/nginx/sbin/nginx", "-s", "reload"}));
  EXPECT_EQ(calls[0].spec.capture, exec::Capture::kCombined);
  EXPECT_FALSE(calls[0].spec.stdin_data.has_value());
  EXPECT_LE(calls[0].remaining, std::chrono::seconds(30));
  EXPECT_GT(calls[0].remaining, std::chrono::seconds(25));

  RunNginx(Context::Background().WithTimeout(5s), "", {"-t"}, runner);
  EXPECT_LE(runner.Calls().back().remaining, std::chrono::seconds(5));
}

// Every test of the configuration runs nginx only with arguments that make
// it a test: without -t or -T it would start a master as the caller's child.
TEST(RunNginxTest, RunsOnlyArgumentsThatTest) {
  struct Case {
    std::vector<std::string> args;
    bool runs;
  } cases[] = {
      {{"-t"}, true},
      {{"-T"}, true},
      {{"-qt"}, true},
      {{"-c", "/x.conf", "-t"}, true},
      {{}, false},
      {{"-q"}, false},
      {{"-c", "-t"}, false},  // -t is the configuration's name here
      {{"-g", "daemon on;"}, false},
      {{"-s", "reload"}, false},
  };
  for (const Case& c : cases) {
    const std::string name = fmt::format("{}", fmt::join(c.args, " "));
    exec::FakeRunner runner;
    runner.Install("nginx", "/usr/sbin/nginx");
    NginxRunResult r = RunNginxTest(Context::Background(), "", c.args, runner);
    EXPECT_EQ(CheckTestArgs(c.args).has_value(), c.runs) << name;
    EXPECT_EQ(runner.Calls().size(), c.runs ? 1u : 0u) << name;
    EXPECT_EQ(r.Ok(), c.runs) << name;
    EXPECT_FALSE(r.Skipped) << name;
    if (!c.runs) {
      ASSERT_TRUE(r.Err) << name;
      EXPECT_NE(r.Err->message().find("carry no -t or -T"), std::string::npos) << name;
    }
  }
  exec::FakeRunner none;
  NginxRunResult r = RunNginxTest(Context::Background(), "", {"-q"}, none);
  EXPECT_TRUE(r.Skipped);
  EXPECT_FALSE(r.Err);
}

struct RunCase {
  const char* name;
  testing::FakeAnswer answer;
  bool ok;
  std::string output;
  std::string err;  // the error's text when !ok
};

TEST(RunNginx, OutputAndErrors) {
  const RunCase cases[] = {
      {"ok_with_output",
       {.out = "", .err = "nginx: configuration file test is successful\n"},
       true,
       "nginx: configuration file test is successful\n",
       ""},
      {"rejected_with_output",
       {.out = "partial\n", .err = "nginx: [emerg] unknown directive \"x\"\n", .exit = 1},
       false,
       "partial\nnginx: [emerg] unknown directive \"x\"\n",
       "partial\nnginx: [emerg] unknown directive \"x\"\n"},
      {"rejected_silently", {.exit = 1}, false, "", "exit status 1"},
      {"killed_by_signal", {.run = "kill -9 $$"}, false, "", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBin bin;
    bin.Add("nginx", c.answer, true);
    auto r =
        RunNginx(Context::Background(), bin.Path("nginx"), {"-t", "-q"}, exec::DefaultRunner());
    EXPECT_FALSE(r.Skipped);
    EXPECT_EQ(r.Ok(), c.ok);
    EXPECT_EQ(r.Bin, bin.Path("nginx"));
    EXPECT_EQ(r.Output, c.output);
    ASSERT_EQ(r.Err.has_value(), !c.ok);
    if (r.Err) {
      EXPECT_EQ(r.Err->message(), c.err);
    }
    ASSERT_EQ(bin.Calls("nginx"), (std::vector<std::vector<std::string>>{{"-t", "-q"}}));
    EXPECT_EQ(bin.Stdin("nginx", 0), "");
  }
}

TEST(RunNginx, CallersDeadlineAndCancellationKillTheRun) {
  testing::FakeBin bin;
  bin.Add("nginx", {.out = "starting\n", .run = "sleep 60"});

  auto start = std::chrono::steady_clock::now();
  // Long enough for the fake to have written its line on a loaded machine,
  // well before the runner's own 30-second limit.
  auto r = RunNginx(Context::Background().WithTimeout(5s), bin.Path("nginx"), {"-t"},
                    exec::DefaultRunner());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(ErrorCode::kTimeout)) << r.Err->message();
  EXPECT_EQ(r.Output, "starting\n");
  EXPECT_EQ(r.Err->message(), "starting\n");

  bin.Add("nginx", {.run = "sleep 60"});
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  r = RunNginx(ctx, bin.Path("nginx"), {"-t"}, exec::DefaultRunner());
  canceller.join();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(ErrorCode::kCancelled)) << r.Err->message();
  EXPECT_FALSE(r.Ok());
}

}  // namespace
}  // namespace nv::nginxrender
