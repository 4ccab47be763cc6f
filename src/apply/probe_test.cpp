#include "apply/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/wait.h"

namespace nv::apply {
namespace {

using namespace std::chrono_literals;

TEST(Probe, RetriesUntilItPasses) {
  std::string log;
  Logger logger("", [&](std::string_view l) { log += l; });
  ManualClock clock;
  int calls = 0;
  auto runner = [&](const Context&, const std::vector<std::string>&) {
    return ++calls < 3 ? exec::Output{.out = "down", .error = Error("post-apply probe failed: down")}
                       : exec::Output{.out = "up"};
  };
  ProbeRun r = testing::DriveClock(clock, 1ms, [&] {
    return runProbeWithRetry(Context::Background(), runner, {"p"},
                             {.budget = 10s, .first_wait = 1ms, .max_wait = 2ms}, logger, clock);
  });
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.attempts, 3);
  EXPECT_EQ(r.output, "up");
  EXPECT_NE(log.find("apply_config: post-apply probe attempt 1 failed (post-apply probe failed: "
                     "down); retrying in 1ms"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("attempt 2 failed (post-apply probe failed: down); retrying in 2ms"),
            std::string::npos)
      << log;
}

// The waits between attempts double up to max_wait and are cut to what is
// left of the budget; no attempt starts once it is spent. Each row names
// the clock's reading (from the start) at every attempt.
TEST(Probe, WaitsDoubleAndStopAtTheBudget) {
  struct Row {
    ProbeTiming timing;
    std::vector<std::chrono::milliseconds> attempts_at;
  };
  const Row rows[] = {
      {{.budget = 10s, .first_wait = 500ms, .max_wait = 5s}, {0ms, 500ms, 1500ms, 3500ms, 7500ms, 10s}},
      {{.budget = 3s, .first_wait = 1s, .max_wait = 1s}, {0ms, 1s, 2s, 3s}},
      {{.budget = 250ms, .first_wait = 1s, .max_wait = 5s}, {0ms, 250ms}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.timing.budget.count());
    Logger logger("", [](std::string_view) {});
    ManualClock clock;
    const auto start = clock.SteadyNow();
    std::vector<std::chrono::milliseconds> at;
    auto runner = [&](const Context&, const std::vector<std::string>&) {
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - start));
      return exec::Output{.out = "down", .error = Error("post-apply probe failed: down")};
    };
    ProbeRun r = testing::DriveClock(clock, 50ms, [&] {
      return runProbeWithRetry(Context::Background(), runner, {"p"}, row.timing, logger, clock);
    });
    ASSERT_TRUE(r.error);
    EXPECT_EQ(at, row.attempts_at);
    EXPECT_EQ(r.attempts, static_cast<int>(row.attempts_at.size()));
  }
}

TEST(Probe, CancellationEndsTheWaitAtOnce) {
  Logger logger("", [](std::string_view) {});
  ManualClock clock;
  // Cancelled by the attempt itself, and while the wait after it is blocked.
  for (bool during_wait : {false, true}) {
    SCOPED_TRACE(during_wait);
    Context ctx = Context::Background().WithCancel();
    int calls = 0;
    auto runner = [&](const Context&, const std::vector<std::string>&) {
      ++calls;
      if (!during_wait) ctx.Cancel();
      return exec::Output{.error = Error("post-apply probe failed: exit status 1")};
    };
    ProbeRun r;
    std::thread t([&] { r = runProbeWithRetry(ctx, runner, {"p"}, {}, logger, clock); });
    if (during_wait) {
      EXPECT_TRUE(clock.AwaitWaiters(1));
      ctx.Cancel();
    }
    t.join();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(r.error);
  }
}

// The default runner: real programs, their own exit status as the error
// when they print nothing, and the budget's deadline on a hanging one.
TEST(Probe, DefaultRunner) {
  auto ok = defaultPostApplyProbeRunner(Context::Background(), {"/bin/echo", "  fine  "},
                                        exec::DefaultRunner());
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.out, "fine");
  auto quiet =
      defaultPostApplyProbeRunner(Context::Background(), {"/bin/false"}, exec::DefaultRunner());
  ASSERT_TRUE(quiet.error);
  EXPECT_EQ(quiet.error->message(), "post-apply probe failed: exit status 1");
  auto loud = defaultPostApplyProbeRunner(
      Context::Background(), {"/bin/sh", "-c", "echo ' broken '; exit 3"}, exec::DefaultRunner());
  ASSERT_TRUE(loud.error);
  EXPECT_EQ(loud.error->message(), "post-apply probe failed: broken");
  auto start = std::chrono::steady_clock::now();
  auto hung = defaultPostApplyProbeRunner(Context::Background().WithTimeout(200ms),
                                          {"/bin/sleep", "30"}, exec::DefaultRunner());
  EXPECT_TRUE(hung.error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(defaultPostApplyProbeRunner(Context::Background(), {}, exec::DefaultRunner())
                .error->message(),
            "empty probe command");
}

}  // namespace
}  // namespace nv::apply
