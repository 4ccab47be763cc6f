#include "agent/daemon.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <future>
#include <thread>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace nv::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstCloses) {
  testing::TempDir dir;
  const std::string path = dir.Sub("var/state/agent.lock");
  auto first = AcquireInstanceLock(path);
  ASSERT_TRUE(first) << first.error().message();

  auto second = AcquireInstanceLock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another nv-node-agent instance is already running (lock " +
                                          path + "): resource temporarily unavailable");

  ::close(*first);
  auto third = AcquireInstanceLock(path);
  ASSERT_TRUE(third) << "the lock is released with its descriptor";
  EXPECT_TRUE(::fcntl(*third, F_GETFD) & FD_CLOEXEC);
  ::close(*third);
}

TEST(InstanceLock, UnusableDirectoryIsReported) {
  testing::TempDir dir;
  dir.Write("var", "a file where the directory should be");
  auto r = AcquireInstanceLock(dir.Sub("var/state/agent.lock"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("create lock dir: "));
}

// Plays back a script of construction and run outcomes.
class ScriptedAgent : public Runnable {
 public:
  explicit ScriptedAgent(std::optional<Error> run_error) : run_error_(std::move(run_error)) {}
  Status Run(const Context& ctx) override {
    if (run_error_) return Fail(*run_error_);
    ctx.Wait();
    return Fail(*ctx.Err());
  }

 private:
  std::optional<Error> run_error_;
};

TEST(RestartLoop, MessagesAndWaitsFollowTheKindOfFailure) {
  std::vector<std::string> lines;
  Logger log("", [&](std::string_view l) { lines.emplace_back(l.substr(20)); });
  Context stop = Context().WithCancel();

  struct Step {
    std::optional<Error> construct_error;
    std::optional<Error> run_error;
  };
  std::deque<Step> script = {
      {NotEnrolledError(), {}},
      {Error("config: read /etc/x: boom"), {}},
      {{}, Error("lost")},
      {EndpointDisabledError(), {}},
      {{}, {}},  // runs until stopped
  };
  int passes = 0;
  auto construct = [&]() -> Result<std::unique_ptr<Runnable>> {
    ++passes;
    Step s = script.front();
    script.pop_front();
    if (script.empty()) stop.Cancel();
    if (s.construct_error) return Fail(*s.construct_error);
    return std::make_unique<ScriptedAgent>(s.run_error);
  };
  RestartLoop(stop, log, construct, WallClock(), RestartWaits{1ms, 1ms, 1ms});
  EXPECT_EQ(passes, 5);
  EXPECT_THAT(
      lines,
      ElementsAre("idle: agent: node is not enrolled (missing identity) (re-checking in 30s; "
                  "run `nvctl endpoint enroll`)\n",
                  "startup error: config: read /etc/x: boom (retry in 30s)\n",
                  "run error: lost (restart in 10s)\n",
                  "idle: agent: endpoint is disabled in endpoint.yaml (re-checking in 30s; "
                  "run `nvctl endpoint enroll`)\n"));
}

// Each kind of failure waits its own time on the loop's clock before the
// next pass, and not a millisecond less.
TEST(RestartLoop, WaitsAreTimedOnTheGivenClock) {
  Logger log("", [](std::string_view) {});
  Context stop = Context().WithCancel();
  ManualClock clock;
  struct Step {
    std::optional<Error> construct_error;
    std::optional<Error> run_error;
    std::chrono::seconds wait;  // before the next pass
  };
  const std::vector<Step> script = {
      {NotEnrolledError(), {}, 30s},
      {Error("config: read /etc/x: boom"), {}, 30s},
      {{}, Error("lost"), 10s},
      {EndpointDisabledError(), {}, 30s},
  };
  std::size_t passes = 0;
  auto construct = [&]() -> Result<std::unique_ptr<Runnable>> {
    const Step& s = script.at(passes++ % script.size());
    if (s.construct_error) return Fail(*s.construct_error);
    return std::make_unique<ScriptedAgent>(s.run_error);
  };
  std::thread loop([&] { RestartLoop(stop, log, construct, clock); });
  for (std::size_t i = 0; i < script.size(); ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(passes, i + 1);
    clock.Advance(script[i].wait - 1ms);
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(passes, i + 1) << "step " << i << " waited less than " << script[i].wait.count()
                             << "s";
    clock.Advance(1ms);
  }
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(passes, script.size() + 1);
  stop.Cancel();
  loop.join();
}

// Idle is told by the error's code: the same words without it are a startup
// error, and wrapping keeps it.
TEST(IdleError, IsToldByCodeNotWording) {
  struct Case {
    Error err;
    bool idle;
  };
  const Case cases[] = {
      {NotEnrolledError(), true},
      {EndpointDisabledError(), true},
      {Wrap(NotEnrolledError(), "construct"), true},
      {Error("agent: paused by operator", ErrorCode::kDisabled), true},
      {Error(std::string(kNotEnrolledMessage)), false},
      {Error(std::string(kEndpointDisabledMessage), ErrorCode::kInvalid), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIdleError(c.err), c.idle) << c.err.message();
  EXPECT_EQ(NotEnrolledError().message(), kNotEnrolledMessage);
  EXPECT_EQ(EndpointDisabledError().message(), kEndpointDisabledMessage);
}

TEST(RestartLoop, StopDuringAWaitEndsAtOnce) {
  Logger log("", [](std::string_view) {});
  Context stop = Context().WithCancel();
  int passes = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  RestartLoop(
      stop, log,
      [&]() -> Result<std::unique_ptr<Runnable>> {
        ++passes;
        return Fail(NotEnrolledError());
      },
      WallClock());  // the real 30-second waits
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(passes, 1);
}

// A stop whose orderly end never comes (a call stuck past every deadline)
// must not hold the service manager's stop: once the backstop has passed on
// the clock, the process logs what is still in flight and exits.
TEST(StopSignalsDeathTest, AStopThatDoesNotFinishEndsTheProcessNamingWhatRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ManualClock clock;
        Logger log;
        StopSignals signals(clock, log, 10s);
        InFlight stuck("command c1 (apply_config)");
        ::kill(::getpid(), SIGTERM);
        // The backstop waits on the clock once the signal has ended the
        // context; then its time passes and the stop never finishes.
        if (!clock.AwaitWaiters(1)) std::_Exit(3);
        if (!signals.context().Done()) std::_Exit(4);
        clock.Advance(9s);
        if (!clock.AwaitWaiters(1)) std::_Exit(5);
        clock.Advance(1s);
        // The orderly stop never comes; without the backstop the process
        // would stay: a generous bound ends it with another status.
        std::promise<void>().get_future().wait_for(60s);
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(kStopBackstopExit),
      "stop did not finish within 10s; still running: command c1 \\(apply_config\\); exiting");
}

// A stop that finishes within the backstop ends nothing: the context ended
// and the clock may move on.
TEST(StopSignals, AStopThatFinishesLeavesTheProcessAlone) {
  ManualClock clock;
  std::vector<std::string> lines;
  Logger log("", [&](std::string_view line) { lines.emplace_back(line); });
  {
    StopSignals signals(clock, log, 10s);
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_TRUE(signals.context().Done());
  }
  clock.Advance(1h);
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// What is in flight is named while it runs, in the order begun, and only
// then.
TEST(InFlight, NamesWhatRunsWhileItRuns) {
  const auto before = InFlight::Now();
  {
    InFlight a("heartbeat");
    {
      InFlight b("command c2 (rollback)");
      auto now = InFlight::Now();
      ASSERT_EQ(now.size(), before.size() + 2);
      EXPECT_THAT(std::vector<std::string>(now.end() - 2, now.end()),
                  ElementsAre("heartbeat", "command c2 (rollback)"));
    }
    EXPECT_EQ(InFlight::Now().size(), before.size() + 1);
  }
  EXPECT_EQ(InFlight::Now(), before);
}

}  // namespace
}  // namespace nv::agent
