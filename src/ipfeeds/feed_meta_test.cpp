#include "ipfeeds/feed_meta.h"

#include <gtest/gtest.h>

namespace nv::ipfeeds {
namespace {

TEST(FeedMeta, EncodesInFieldOrderLeavingOutEmptyValues) {
  FeedMeta m{.Type = "crawler", .Enabled = true, .CountV4 = 2};
  EXPECT_EQ(EncodeMeta(m).value(),
            R"({"type":"crawler","enabled":true,"count_v4":2,"count_v6":0})");
  m.ETag = "\"e<1>\"";
  m.LastSyncedAt = "2026-01-02T03:04:05Z";
  m.ETagMatched = true;
  m.LastError = "boom";
  EXPECT_EQ(EncodeMeta(m).value(),
            R"({"type":"crawler","enabled":true,"count_v4":2,"count_v6":0,)"
            R"("etag":"\"e\u003c1\u003e\"","last_synced_at":"2026-01-02T03:04:05Z",)"
            R"("etag_matched":true,"last_error":"boom"})");
  FeedMeta back;
  ASSERT_TRUE(DecodeMetaOver(EncodeMeta(m).value(), &back));
  EXPECT_EQ(back, m);
}

TEST(FeedMeta, DecodesOverExistingValues) {
  FeedMeta m{.Type = "a", .Enabled = true, .ETag = "keep"};
  ASSERT_TRUE(DecodeMetaOver(R"({"enabled":false,"COUNT_V6":3})", &m));
  EXPECT_EQ(m.Type, "a");
  EXPECT_FALSE(m.Enabled);
  EXPECT_EQ(m.CountV6, 3);
  EXPECT_EQ(m.ETag, "keep");
  // A member of the wrong type is reported; the others still apply.
  EXPECT_FALSE(DecodeMetaOver(R"({"count_v4":"x","etag":"new"})", &m));
  EXPECT_EQ(m.ETag, "new");
  EXPECT_FALSE(DecodeMetaOver("not json", &m));
}

}  // namespace
}  // namespace nv::ipfeeds
