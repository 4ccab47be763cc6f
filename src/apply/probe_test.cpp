#include "apply/probe.h"

#include <gtest/gtest.h>

#include <thread>

namespace nv::apply {
namespace {

using namespace std::chrono_literals;

TEST(Probe, RetriesUntilItPasses) {
  std::string log;
  Logger logger("", [&](std::string_view l) { log += l; });
  int calls = 0;
  auto runner = [&](const Context&, const std::vector<std::string>&) {
    return ++calls < 3 ? exec::Output{.out = "down", .error = Error("post-apply probe failed: down")}
                       : exec::Output{.out = "up"};
  };
  ProbeRun r = runProbeWithRetry(Context::Background(), runner, {"p"},
                                 {.budget = 10s, .first_wait = 1ms, .max_wait = 2ms}, logger);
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

TEST(Probe, CancellationEndsTheWaitAtOnce) {
  Logger logger("", [](std::string_view) {});
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  auto runner = [&](const Context&, const std::vector<std::string>&) {
    ++calls;
    ctx.Cancel();
    return exec::Output{.error = Error("post-apply probe failed: exit status 1")};
  };
  auto start = std::chrono::steady_clock::now();
  ProbeRun r = runProbeWithRetry(ctx, runner, {"p"}, {}, logger);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(r.error);
}

// The default runner: real programs, their own exit status as the error
// when they print nothing, and the budget's deadline on a hanging one.
TEST(Probe, DefaultRunner) {
  auto ok = defaultPostApplyProbeRunner(Context::Background(), {"/bin/echo", "  fine  "});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.out, "fine");
  auto quiet = defaultPostApplyProbeRunner(Context::Background(), {"/bin/false"});
  ASSERT_TRUE(quiet.error);
  EXPECT_EQ(quiet.error->message(), "post-apply probe failed: exit status 1");
  auto loud = defaultPostApplyProbeRunner(Context::Background(),
                                          {"/bin/sh", "-c", "echo ' broken '; exit 3"});
  ASSERT_TRUE(loud.error);
  EXPECT_EQ(loud.error->message(), "post-apply probe failed: broken");
  auto start = std::chrono::steady_clock::now();
  auto hung =
      defaultPostApplyProbeRunner(Context::Background().WithTimeout(200ms), {"/bin/sleep", "30"});
  EXPECT_TRUE(hung.error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(defaultPostApplyProbeRunner(Context::Background(), {}).error->message(),
            "empty probe command");
}

}  // namespace
}  // namespace nv::apply
