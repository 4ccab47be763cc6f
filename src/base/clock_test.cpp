#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace nv {
namespace {

using namespace std::chrono_literals;

// A wait on a manual clock ends exactly when the clock reaches its deadline,
// when its context is cancelled, or when the context's real deadline passes.
TEST(ManualClock, WaitsEndOnTheClockOrTheContext) {
  struct Case {
    const char* what;
    std::function<void(ManualClock&, const Context&)> act;  // after the wait has begun
    bool want_ended;
    std::chrono::seconds want_elapsed;  // on the manual clock
  };
  const Case cases[] = {
      {"advanced in two steps",
       [](ManualClock& c, const Context&) {
         c.Advance(59s);
         // Still waiting a second short of its deadline.
         ASSERT_TRUE(c.AwaitWaiters(1));
         c.Advance(1s);
       },
       false, 60s},
      {"set past the deadline", [](ManualClock& c, const Context&) { c.Set(c.Now() + 1h); }, false,
       3600s},
      {"cancelled", [](ManualClock&, const Context& ctx) { ctx.Cancel(); }, true, 0s},
  };
  for (const auto& tc : cases) {
    ManualClock clock;
    const auto start = clock.SteadyNow();
    Context ctx = Context().WithCancel();
    auto waited = std::async(std::launch::async, [&] { return clock.WaitFor(ctx, 60s); });
    ASSERT_TRUE(clock.AwaitWaiters(1)) << tc.what;
    tc.act(clock, ctx);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << tc.what;
    EXPECT_EQ(waited.get(), tc.want_ended) << tc.what;
    EXPECT_EQ(clock.SteadyNow() - start, tc.want_elapsed) << tc.what;
  }
}

TEST(ManualClock, ContextDeadlineAndPastDeadlinesNeedNoAdvance) {
  ManualClock clock;
  EXPECT_TRUE(clock.WaitFor(Context().WithTimeout(20ms), 1h)) << "the context's real deadline";
  Context live = Context().WithCancel();
  EXPECT_FALSE(clock.WaitUntil(live, clock.SteadyNow()));
  EXPECT_FALSE(clock.WaitFor(live, -1s));
  live.Cancel();
  EXPECT_TRUE(clock.WaitFor(live, 1h)) << "an ended context returns at once";
}

TEST(WallClock, WaitsForRealTimeAndWakesOnCancel) {
  Clock& clock = WallClock();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.WaitFor(Context(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  Context ctx = Context().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(clock.WaitFor(ctx, std::chrono::steady_clock::duration::max()))
      << "the longest wait does not overflow";
  canceller.join();
}

}  // namespace
}  // namespace nv
