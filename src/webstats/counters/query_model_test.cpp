#include "webstats/counters/query_model.h"

#include <gtest/gtest.h>

namespace nv::webstats {
namespace {

TimePoint At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(Query, Normalize) {
  Query q;
  q.Window = "2h";
  // Uppercase and a trailing space still parse to "hits"; Order is left empty and normalizes to
  // "desc".
  q.Sort = "HITS ";
  q.Page = 0;
  q.PerPage = 0;
  q.Limit = -3;
  q.Normalize();
  EXPECT_EQ(q.Panel, "overall");
  EXPECT_EQ(q.Window, "24h");
  EXPECT_EQ(q.Page, 1);
  EXPECT_EQ(q.PerPage, 50);
  EXPECT_EQ(q.Sort, "hits");
  EXPECT_EQ(q.Order, "desc");
  EXPECT_EQ(q.Limit, 0);
  Query big;
  big.PerPage = 5000;
  big.Window = "7d";
  big.Normalize();
  EXPECT_EQ(big.PerPage, 1000);
  EXPECT_EQ(big.Window, "7d");
}

TEST(Query, ResultJSONKeysAndOmissions) {
  Result r;
  r.Panel = "requests";
  r.Window = "live";
  r.GeneratedAt = At("2026-03-10T10:17:42.5Z");
  r.From = At("2026-03-10T10:12:43Z");
  r.To = At("2026-03-10T10:17:43Z");
  Row row;
  row.Key = "/a<b>";
  row.Hits = 2;
  row.Visitors = 1;
  row.Percent = 12.5;
  row.Meta = {{"request", "/a<b>"}};
  r.Rows.push_back(row);
  r.Total = 1;
  r.Page = 1;
  r.PerPage = 50;
  r.Sort = "hits";
  r.Order = "desc";
  r.EngineVersion = "1.1.0";
  auto got = EncodeResult(r);
  ASSERT_TRUE(got);
  // hits_error and not_found are missing because they are zero; overall, series and
  // filter_unsupported are missing because they are unset or empty; summary is present though all
  // zero.
  EXPECT_EQ(
      *got,
      R"({"panel":"requests","window":"live","generated_at":"2026-03-10T10:17:42.5Z",)"
      R"("from":"2026-03-10T10:12:43Z","to":"2026-03-10T10:17:43Z","rows":[{"key":"/a\u003cb\u003e",)"
      R"("hits":2,"visitors":1,"bytes":0,"avg_time_ms":0,"cum_time_ms":0,"max_time_ms":0,)"
      R"("percent":12.5,"meta":{"request":"/a\u003cb\u003e"}}],"summary":{"rows":0,"total_hits":0,)"
      R"("total_bytes":0,"min_hits":0,"max_hits":0,"avg_hits":0,"avg_time_ms":0,"max_time_ms":0,)"
      R"("cum_time_ms":0,"total_visitors":0},"total":1,"page":1,"per_page":50,"sort":"hits",)"
      R"("order":"desc","approximate":false,"shed":false,"engine_version":"1.1.0"})");

  Overall o;
  o.Window = "24h";
  o.StatusClasses = {{"5xx", 1}, {"2xx", 3}};
  auto oj = OverallJSON(o);
  EXPECT_EQ(oj["status_classes"].dump(), R"({"2xx":3,"5xx":1})");
  // The first key being window shows that OverallJSON keeps insertion order.
  EXPECT_EQ(oj.begin().key(), "window");
  EXPECT_EQ(oj["from"], "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace nv::webstats
