/*
 * Checks the observable behaviour of Context: a plain context never ends, cancellation reaches
 * children but not parents, a child cannot outlive its parent's deadline and reports that deadline
 * as its cause, a sleep wakes when another thread cancels, and OnDone callbacks run once, can be
 * removed, and run at once when added to an ended context.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nv {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context c;
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.Err().has_value());
  EXPECT_FALSE(c.SleepFor(1ms));
  EXPECT_EQ(c.Remaining(), Context::Duration::max());
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context a = root.WithCancel();
  // b has its own one-hour deadline, yet it ends with a; its error reads "canceled" because End
  // hands the parent's cause to each child.
  Context b = a.WithTimeout(1h);
  a.Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(b.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(b.Err()->message(), "context canceled");
  EXPECT_TRUE(b.Err()->Is(ErrorCode::kCancelled));
  // A child of an ended context is born ended.
  EXPECT_TRUE(a.WithCancel().Done());
}

TEST(Context, DeadlinePassesAndIsInherited) {
  Context c = Context().WithTimeout(20ms);
  Context child = c.WithTimeout(1h);  // cannot extend the parent's deadline
  EXPECT_LE(*child.Deadline(), *c.Deadline());
  // The child inherits c's 20 ms deadline, so SleepFor wakes at that deadline and returns true.
  EXPECT_TRUE(child.SleepFor(10s));  // wakes at the deadline, not after 10 s
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(c.Err()->Is(ErrorCode::kTimeout));
  EXPECT_EQ(c.Remaining(), Context::Duration::zero());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context c = Context().WithCancel();
  std::atomic<bool> woke{false};
  std::thread t([&] { woke = c.SleepFor(1h); });
  std::this_thread::sleep_for(20ms);
  c.Cancel();
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  Context c = Context().WithCancel();
  int calls = 0, removed = 0;
  c.OnDone([&] { ++calls; });
  auto id = c.OnDone([&] { ++removed; });
  c.RemoveOnDone(id);
  c.Cancel();
  // The second Cancel finds the state already ended, so no callback runs twice.
  c.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  c.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace nv
