/*
 * Drives a real Engine under a manual clock, calling broadcast directly for each push tick. The
 * tests check option defaults, id numbering, delivery in window order, interval gating, drop
 * counting and draining after close. They also cover duplicate windows, a disabled or null engine,
 * and the subscriber limit.
 */
#include "webstats/channel/subscriptions.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"
#include "webstats/engine/engine.h"

namespace nv::webstats {
namespace {

using namespace std::chrono_literals;

class SubscribeEngineTest : public ::testing::Test {
 protected:
  // An enabled or disabled engine reading one log path in the temporary directory, with
  // checkpoints off and a logger that discards output.
  std::shared_ptr<Engine> Make(bool enabled = true) {
    Options o;
    o.Enabled = enabled;
    o.LogPaths = {dir_.Sub("access.log")};
    o.CheckpointEnabled = false;
    o.Logger = &logger_;
    return New(clock_, o);
  }
  nv::testing::TempDir dir_;
  // A fixed start time, so GeneratedAt can be compared with clock_.Now().
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1772366400))};
  nv::Logger logger_{"", [](std::string_view) {}};
};

TEST_F(SubscribeEngineTest, DefaultsRegistrationAndDelivery) {
  auto e = Make();
  // Windows "live" and "24h", no panels, a 1s interval and 1 snapshot per window, which gives room
  // for 2.
  auto sub = Subscribe(e, SubscribeOptions{{"live", "24h"}, {}, 1s, 1});
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  EXPECT_EQ((*sub)->options().Interval, 2000ms);  // raised to the engine's push interval
  EXPECT_EQ((*sub)->id(), 1u);
  EXPECT_EQ(e->Subscribers(), 1);
  auto other = Subscribe(e, SubscribeOptions{});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->id(), 2u);
  EXPECT_EQ((*other)->options().Windows, std::vector<Window>{"live"});
  EXPECT_EQ((*other)->options().Buffer, 2);

  // Both subscriptions are due because nothing was delivered yet; sub receives "live" and then
  // "24h", in listed order.
  e->broadcast();  // first tick: both due
  auto a = (*sub)->Next();
  auto b = (*sub)->Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Window, "live");
  EXPECT_EQ(b->Window, "24h");
  ASSERT_TRUE(a->Health.has_value());
  EXPECT_EQ(a->GeneratedAt, clock_.Now());
  // Not due again before the interval; the buffer would overflow otherwise.
  clock_.Advance(1s);
  // At +1s, less than the 2s interval has passed: nothing is offered and nothing is dropped.
  e->broadcast();
  EXPECT_EQ((*sub)->Dropped(), 0u);
  clock_.Advance(1s);
  // At +2s sub is due and its two snapshots refill the emptied buffer; the second broadcast at the
  // same instant is not due.
  e->broadcast();
  e->broadcast();
  clock_.Advance(2s);
  // At +4s, both snapshots meet a full buffer of 2 and are dropped.
  e->broadcast();  // due, but the two buffered snapshots fill the buffer
  EXPECT_EQ((*sub)->Dropped(), 2u);

  (*sub)->Close();
  // Close detached sub; only other remains registered.
  EXPECT_EQ(e->Subscribers(), 1);
  // What was buffered still comes out, then the end.
  EXPECT_TRUE((*sub)->Next().has_value());
  EXPECT_TRUE((*sub)->Next().has_value());
  EXPECT_FALSE((*sub)->Next().has_value());
  e->Close();  // closes the remaining one
  EXPECT_EQ(e->Subscribers(), 0);
  // other has "live", a 2s interval and room for 2; due at 0s, +2s and +4s with nothing read, so
  // the third snapshot is dropped.
  EXPECT_EQ((*other)->Dropped(), 1u);  // two slots, three due ticks
  EXPECT_TRUE((*other)->Next().has_value());
  EXPECT_TRUE((*other)->Next().has_value());
  EXPECT_FALSE((*other)->Next().has_value());
}

// A window listed again and again is built, buffered and delivered once per
// tick.
TEST_F(SubscribeEngineTest, RepeatedWindowsAreDeliveredOncePerTick) {
  auto e = Make();
  // The 0s interval is raised to the push interval; with Buffer 1 the two distinct windows give
  // room for exactly one tick's snapshots.
  auto sub = Subscribe(e, SubscribeOptions{{"30d", "live", "30d", "30d", "live"}, {}, 0s, 1});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ((*sub)->options().Windows, (std::vector<Window>{"30d", "live"}));
  e->broadcast();
  EXPECT_EQ((*sub)->Dropped(), 0u);
  (*sub)->Close();
  std::vector<Window> got;
  while (auto s = (*sub)->Next()) got.push_back(s->Window);
  EXPECT_EQ(got, (std::vector<Window>{"30d", "live"}));
}

TEST_F(SubscribeEngineTest, LimitAndDisabledEngine) {
  auto off = Make(false);
  auto r = Subscribe(off, SubscribeOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "webstats: engine disabled on this node");
  // A null engine fails the same way as a disabled one.
  EXPECT_FALSE(Subscribe(nullptr, SubscribeOptions{}).has_value());

  auto e = Make();
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < Engine::kMaxSubscribers; ++i) {
    auto s = Subscribe(e, SubscribeOptions{});
    ASSERT_TRUE(s.has_value());
    subs.push_back(*s);
  }
  auto over = Subscribe(e, SubscribeOptions{});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "webstats: subscriber limit reached");
  subs.front()->Close();
  // Closing one subscription frees a place under the limit.
  EXPECT_TRUE(Subscribe(e, SubscribeOptions{}).has_value());
}

}  // namespace
}  // namespace nv::webstats
