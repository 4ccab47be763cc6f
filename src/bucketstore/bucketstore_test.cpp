/*
 * Tests the bucket store through Open, Update, View and the Tx methods each transaction passes to
 * its callback. OpenFree opens with a clock that never moves, and Keys gathers a bucket's keys in
 * a read transaction so a test can compare whole lists. The cases cover byte ordering of keys and
 * the store file's 0600 mode, rollback of an update whose callback fails, content that survives a
 * reopening, and the exclusive lock that makes a second opening wait, time out or end with its
 * context. The last case checks that a reader sees the last commit while a write is still open.
 */
#include "bucketstore/bucketstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::bucketstore {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// An opening nobody else holds never waits: a clock that never moves will do.
Result<std::unique_ptr<BucketStore>> OpenFree(const std::string& path) {
  // Static, so every call shares one clock that lives for the whole test run.
  static ManualClock still;
  return Open(path, 1s, still);
}

// Appends each key in the order ForEach yields it, and returns true so the scan goes on. A failing
// View is reported through EXPECT_TRUE rather than aborting, so the caller still gets whatever was
// gathered.
std::vector<std::string> Keys(BucketStore& s, std::string_view bucket) {
  std::vector<std::string> out;
  EXPECT_TRUE(s.View([&](Tx& tx) {
    return tx.ForEach(bucket, [&](std::string_view k, std::string_view) {
      out.emplace_back(k);
      return true;
    });
  }));
  return out;
}

TEST(BucketStore, KeysComeBackInByteOrderPerBucket) {
  testing::TempDir dir;
  auto s = OpenFree(dir.Sub("a.db"));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Update([](Tx& tx) -> Status {
    // The keys go in out of order and mix case, a prefix pair, a high byte and a key that starts
    // with NUL. That last key is built with an explicit length of 2, because a plain literal would
    // end at the NUL.
    for (std::string k : {std::string("b"), std::string("a"), std::string("\xff"), std::string("A"),
                          std::string("ab"), std::string("\0x", 2)}) {
      if (auto st = tx.Put("x", k, "1"); !st) return st;
    }
    return tx.Put("y", "k", "v");
  }));
  // Byte order puts NUL before 'A' (0x41) and 'A' before 'a' (0x61), then "a" before its extension
  // "ab", and "\xff" last. A comparison over signed chars would have put "\xff" first.
  EXPECT_THAT(Keys(**s, "x"), ElementsAre(std::string("\0x", 2), "A", "a", "ab", "b", "\xff"));
  // The delete empties bucket x only; bucket y keeps its key, as the View below checks.
  ASSERT_TRUE((*s)->Update([](Tx& tx) { return tx.DeleteBucket("x"); }));
  EXPECT_TRUE(Keys(**s, "x").empty());
  ASSERT_TRUE((*s)->View([](Tx& tx) -> Status {
    auto v = tx.Get("y", "k");
    EXPECT_TRUE(v && *v && **v == "v");
    auto none = tx.Get("y", "missing");
    // A missing key is success holding an empty optional, not an error.
    EXPECT_TRUE(none && !*none);
    // View runs on the read-only connection, so a Put there must fail.
    EXPECT_FALSE(tx.Put("y", "k", "w"));
    return {};
  }));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("a.db").c_str(), &st), 0);
  // The store file is created 0600 whatever the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BucketStore, AFailedTransactionLeavesNothing) {
  testing::TempDir dir;
  auto s = OpenFree(dir.Sub("a.db"));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Update([](Tx& tx) { return tx.Put("b", "old", "1"); }));
  // Both steps succeed before the callback returns an error, so the delete and the new key must
  // both be rolled back.
  auto st = (*s)->Update([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.DeleteBucket("b"));
    EXPECT_TRUE(tx.Put("b", "new", "1"));
    return Fail(Error("stop"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop");
  // Only the key committed earlier survives, and Update returns the callback's own error
  // unchanged.
  EXPECT_THAT(Keys(**s, "b"), ElementsAre("old"));
}

TEST(BucketStore, ContentOutlivesTheOpening) {
  testing::TempDir dir;
  {
    // The first store is destroyed at the closing brace, which releases its lock so the reopening
    // below can take it.
    auto s = OpenFree(dir.Sub("a.db"));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Update([](Tx& tx) { return tx.Put("b", "k", "v"); }));
  }
  auto again = OpenFree(dir.Sub("a.db"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(Keys(**again, "b"), ElementsAre("k"));
}

TEST(BucketStore, ASecondOpeningWaitsThenFails) {
  testing::TempDir dir;
  const std::string path = dir.Sub("a.db");
  ManualClock clock;
  auto first = Open(path, 1s, clock);
  ASSERT_TRUE(first);
  // It tries every 50 ms of the clock and gives up once lock_wait has passed.
  const auto t0 = clock.SteadyNow();
  // DriveClock advances the manual clock in 50 ms steps while Open polls. The deadline is t0 + 300
  // ms: tries at 0, 50, … 250 ms find the lock held, and the try at 300 ms reaches the deadline,
  // so exactly six steps pass.
  auto second = testing::DriveClock(clock, 50ms, [&] { return Open(path, 300ms, clock); });
  ASSERT_FALSE(second);
  EXPECT_EQ(clock.SteadyNow() - t0, 300ms);
  EXPECT_TRUE(second.error().Is(ErrorCode::kTimeout)) << second.error().message();
  // The error names the lock file beside the store, path + ".lock", not the store file itself.
  EXPECT_NE(second.error().message().find("a.db.lock"), std::string::npos)
      << second.error().message();

  // Another process is refused the same way; the first opening still works.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child opens the lock file anew, and flock locks belong to an open file, so the descriptor
  // it inherited from the parent does not let it in. It exits 0 only when its own opening is
  // refused.
  if (pid == 0) _exit(Open(path, 0ms, WallClock()) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE((*first)->Update([](Tx& tx) { return tx.Put("b", "k", "v"); }));

  // Once the first closes, a waiting opening gets in at its next try.
  int waits = 0;
  // The second callback runs at each wait. On the second wait it closes the first store and so
  // releases the lock, which lets the next try succeed and leaves waits at exactly 2.
  auto third = testing::DriveClock(
      clock, 50ms, [&] { return Open(path, 10s, clock); },
      [&] {
        if (++waits == 2) first->reset();
      });
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(waits, 2);
  // The key written through the first store is visible through the third.
  EXPECT_THAT(Keys(**third, "b"), ElementsAre("k"));
}

// A stop does not sit out lock_wait: the wait for the lock ends with its
// context, at the next try.
TEST(BucketStore, AWaitForTheLockEndsWithItsContext) {
  testing::TempDir dir;
  const std::string path = dir.Sub("a.db");
  ManualClock clock;
  auto first = Open(path, 1s, clock);
  ASSERT_TRUE(first);
  Context ctx = Context().WithCancel();
  const auto t0 = clock.SteadyNow();
  // An hour's lock_wait never runs out here; the cancel in the wait callback must end the attempt
  // within one 50 ms step.
  auto second = testing::DriveClock(
      clock, 50ms, [&] { return Open(ctx, path, std::chrono::hours(1), clock); },
      [&] { ctx.Cancel(); });
  ASSERT_FALSE(second);
  EXPECT_LE(clock.SteadyNow() - t0, 50ms);
  EXPECT_TRUE(second.error().Is(ErrorCode::kCancelled)) << second.error().message();
  // The message joins the lock file's path with the context's reason.
  EXPECT_NE(second.error().message().find("a.db.lock: context canceled"), std::string::npos)
      << second.error().message();
}

TEST(BucketStore, AReaderSeesTheLastCommitWhileAWriteIsOpen) {
  testing::TempDir dir;
  auto s = OpenFree(dir.Sub("a.db"));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Update([](Tx& tx) { return tx.Put("b", "old", "1"); }));
  std::vector<std::string> seen;
  ASSERT_TRUE((*s)->Update([&](Tx& tx) -> Status {
    EXPECT_TRUE(tx.DeleteBucket("b"));
    EXPECT_TRUE(tx.Put("b", "new", "1"));
    // Another thread reads while this write is still open.
    std::thread reader([&] { seen = Keys(**s, "b"); });
    reader.join();
    return {};
  }));
  EXPECT_THAT(seen, ElementsAre("old"));
  // Once the update commits, readers see the new key and not the deleted one.
  EXPECT_THAT(Keys(**s, "b"), ElementsAre("new"));
}

}  // namespace
}  // namespace nv::bucketstore
