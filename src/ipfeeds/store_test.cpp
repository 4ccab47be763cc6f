#include "ipfeeds/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::ipfeeds {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

FeedLists StoreLists(const std::vector<std::string>& v4, const std::vector<std::string>& v6 = {}) {
  return ListsFromTexts(EntryForm::kNetwork, v4, v6).value();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_.Sub("var/botfeeds"), dir_.Sub("var/botfeeds/feeds.db"), "botfeeds",
                         clock_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  testing::TempDir dir_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
  std::unique_ptr<Store> store_;
};

// The cache keys each entry by its text (read back in byte order); the lists
// come back in numeric order, each family in its own list.
TEST_F(StoreTest, ReplaceFeedKeepsListsWithARecord) {
  ASSERT_TRUE(store_->ReplaceFeed(
      "crawler", StoreLists({"9.9.9.9/32", "10.0.0.1/32"}, {"2001:db8::1/128"}), "\"e1\""));
  auto l = store_->LoadAll("crawler", EntryForm::kNetwork);
  ASSERT_TRUE(l);
  EXPECT_THAT(Texts(l->v4), ElementsAre("9.9.9.9/32", "10.0.0.1/32"));
  EXPECT_THAT(Texts(l->v6), ElementsAre("2001:db8::1/128"));
  EXPECT_EQ(store_->FirstIP("crawler", "v4"), "10.0.0.1/32");
  auto m = store_->Meta("crawler");
  ASSERT_TRUE(m);
  EXPECT_EQ(EncodeMeta(*m).value(),
            R"({"type":"crawler","enabled":true,"count_v4":2,"count_v6":1,"etag":"\"e1\"",)"
            R"("last_synced_at":"2026-01-01T00:00:00Z"})");

  // A new list replaces the old one as a whole.
  ASSERT_TRUE(store_->ReplaceFeed("crawler", FeedLists(), ""));
  l = store_->LoadAll("crawler", EntryForm::kNetwork);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 0u);
  EXPECT_FALSE(store_->FirstIP("crawler", "v4"));
  EXPECT_FALSE(store_->FirstIP("crawler", "v6"));
  EXPECT_EQ(store_->Meta("crawler")->CountV4, 0);
  EXPECT_EQ(store_->Meta("crawler")->ETag, "");

  struct stat st {};
  ASSERT_EQ(::stat(dir_.Sub("var/botfeeds").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(dir_.Sub("var/botfeeds/feeds.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, TouchUnmodifiedKeepsOrReplacesTheTag) {
  // No record yet: one is made.
  ASSERT_TRUE(store_->TouchUnmodified("a", ""));
  EXPECT_EQ(EncodeMeta(*store_->Meta("a")).value(),
            R"({"type":"a","enabled":true,"count_v4":0,"count_v6":0,)"
            R"("last_synced_at":"2026-01-01T00:00:00Z","etag_matched":true})");

  ASSERT_TRUE(store_->ReplaceFeed("b", StoreLists({"1.1.1.1/32"}), "t1"));
  ASSERT_TRUE(store_->SetLastError("b", "boom"));
  clock_.Advance(61s);
  ASSERT_TRUE(store_->TouchUnmodified("b", ""));
  FeedMeta m = *store_->Meta("b");
  EXPECT_EQ(m.ETag, "t1");
  EXPECT_TRUE(m.ETagMatched);
  EXPECT_EQ(m.LastError, "");
  EXPECT_EQ(m.LastSyncedAt, "2026-01-01T00:01:01Z");
  EXPECT_EQ(m.CountV4, 1);
  ASSERT_TRUE(store_->TouchUnmodified("b", "t2"));
  EXPECT_EQ(store_->Meta("b")->ETag, "t2");
}

TEST_F(StoreTest, SetLastErrorKeepsTheRestOfTheRecord) {
  ASSERT_TRUE(store_->ReplaceFeed("b", StoreLists({"1.1.1.1/32"}, {"::1/128"}), "t1"));
  ASSERT_TRUE(store_->TouchUnmodified("b", ""));
  clock_.Advance(1h);
  ASSERT_TRUE(store_->SetLastError("b", "fetch failed"));
  EXPECT_EQ(EncodeMeta(*store_->Meta("b")).value(),
            R"({"type":"b","enabled":true,"count_v4":1,"count_v6":1,"etag":"t1",)"
            R"("last_synced_at":"2026-01-01T00:00:00Z","last_error":"fetch failed"})");
  // A feed that never synced gets a disabled record with zero counts.
  ASSERT_TRUE(store_->SetLastError("new", "x"));
  EXPECT_EQ(EncodeMeta(*store_->Meta("new")).value(),
            R"({"type":"new","enabled":false,"count_v4":0,"count_v6":0,"last_error":"x"})");
}

TEST_F(StoreTest, AllMetaInKeyOrderAndLoadedMarks) {
  EXPECT_FALSE(store_->Meta("never"));
  EXPECT_THAT(store_->AllMeta(), IsEmpty());
  ASSERT_TRUE(store_->ReplaceFeed("z", FeedLists(), ""));
  ASSERT_TRUE(store_->SetLastError("a", "x"));
  auto all = store_->AllMeta();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Type, "a");
  EXPECT_EQ(all[1].Type, "z");

  EXPECT_EQ(store_->LoadedMarker("z"), "");
  ASSERT_TRUE(store_->MarkLoaded("z", "boot-1"));
  EXPECT_EQ(store_->LoadedMarker("z"), "boot-1");
  ASSERT_TRUE(store_->ReplaceFeed("z", StoreLists({"1.1.1.1/32"}), ""));
  EXPECT_EQ(store_->LoadedMarker("z"), "");
}

TEST_F(StoreTest, ClosedStoreAndSecondOpening) {
  // The lock is waited for on the store's clock.
  auto second = testing::DriveClock(clock_, 50ms, [&] {
    return Store::Open(dir_.Sub("var/botfeeds"), dir_.Sub("var/botfeeds/feeds.db"), "botfeeds",
                       clock_, 200ms);
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind("botfeeds: open db: ", 0), 0u)
      << second.error().message();

  store_->Close();
  EXPECT_EQ(store_->ReplaceFeed("a", FeedLists(), "").error().message(),
            "botfeeds: store not open");
  EXPECT_EQ(store_->LoadAll("a", EntryForm::kNetwork).error().message(),
            "botfeeds: store not open");
  EXPECT_FALSE(store_->TouchUnmodified("a", ""));
  EXPECT_FALSE(store_->Meta("a"));
  EXPECT_THAT(store_->AllMeta(), IsEmpty());
  EXPECT_FALSE(store_->FirstIP("a", "v4"));

  auto blocked = Store::Open(dir_.Sub("var/x"), "/proc/none/feeds.db", "ctifeeds", clock_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("ctifeeds: ", 0), 0u);
}

}  // namespace
}  // namespace nv::ipfeeds
