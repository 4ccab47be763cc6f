/*
 * Tests the query engine over a RingSet driven by a manual clock. Traffic turns records into
 * observations, feeds them straight into the rings and runs Resolve. Other tests call the step
 * functions such as WindowRange, SortRows, Decorate and StatusClass directly. The cases check
 * window bounds, overall totals, error kinds, filters, sorting and paging, approximate counts and
 * merge sharing through MergeCache. The last test checks that the top-k error bounds hold in every
 * window after the rings are saved and restored mid-stream.
 */
#include "webstats/engine/query.h"

// Included after query.h on purpose: its Result must not hide nv::Result.
#include "webstats/counters/checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <span>

#include "base/clock.h"
#include "base/text.h"

namespace nv::webstats {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-03-10 10:17:42 UTC
const TimePoint kNow = FromUnixSeconds(1773137862);

// Parses one of the tests' fixed timestamp literals.
TimePoint At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Feeds the rings one record at a time with the clock held at kNow. records keeps each Record
// alive, because an Observation only holds a raw pointer to it.
struct Traffic {
  ManualClock clock{kNow};
  RingSet set{300, 180, 168, 31, clock};
  BucketOptions opts;
  std::vector<std::unique_ptr<Record>> records;

  void Add(TimePoint t, std::string uri, int status, std::string host = "example.org",
           int64_t bytes = 100, double secs = 0.01, std::string visitor = "v1") {
    auto r = std::make_unique<Record>();
    r->Time = t;
    r->URI = std::move(uri);
    r->Status = status;
    r->Host = std::move(host);
    r->Bytes = bytes;
    r->RequestTime = secs;
    r->RemoteAddr = visitor;
    Observation o;
    o.rec = r.get();
    o.visitorHash = HLLHash(visitor);
    // The flags depend on the status alone: 404 counts as not found and anything above 399 as
    // failed, so status 0 is neither.
    o.notFound = status == 404;
    o.failed = status > 399;
    // Every observation is filed under hour 10.
    o.hour = 10;
    set.Observe(opts, o);
    records.push_back(std::move(r));
  }

  // A failure is reported through EXPECT, and an empty Result is returned so that the test still
  // runs its own checks.
  Result Run(Query q) {
    auto r = Resolve(set, clock.Now(), shed, std::move(q));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Result{};
  }
  std::set<PanelID> shed;
};

TEST(Query, WindowRange) {
  struct Case {
    const char* window;
    const char* from;
    const char* to;
    const char* ring;
  };
  for (const Case& c : std::vector<Case>{
           {"1h", "2026-03-10T09:18:00Z", "2026-03-10T10:18:00Z", "minute"},
           {"3h", "2026-03-10T07:18:00Z", "2026-03-10T10:18:00Z", "minute"},
           {"24h", "2026-03-09T11:00:00Z", "2026-03-10T11:00:00Z", "hour"},
           {"7d", "2026-03-03T11:00:00Z", "2026-03-10T11:00:00Z", "hour"},
           {"30d", "2026-02-09T00:00:00Z", "2026-03-11T00:00:00Z", "day"},
           {"live", "2026-03-10T10:12:43Z", "2026-03-10T10:17:43Z", "live"},
       }) {
    // The extra quarter second shows that to rounds up to the next bucket boundary. Now at
    // 10:17:42.25 gives a "1h" window ending at 10:18 and a "live" window ending at the next whole
    // second, 10:17:43.
    auto [from, to, ring] = WindowRange(c.window, kNow + std::chrono::milliseconds(250));
    EXPECT_EQ(FormatRFC3339Nano(from), c.from) << c.window;
    EXPECT_EQ(FormatRFC3339Nano(to), c.to) << c.window;
    EXPECT_EQ(ring, c.ring) << c.window;
  }
  // The six windows listed above are the only valid ones, so "2h" is rejected.
  EXPECT_FALSE(ValidWindow("2h"));
  EXPECT_EQ(Windows().size(), 6u);
}

TEST(Query, OverallTotalsSeriesAndSummary) {
  Traffic t;
  // Seventy minutes ago lies before the 1h window's start at 09:18, so this record is not counted.
  t.Add(kNow - minutes(70), "/old", 200);  // outside 1h
  t.Add(kNow - minutes(30), "/a", 200, "example.org", 1000, 0.2, "v1");
  t.Add(kNow - minutes(30), "/a", 404, "Example.org", 10, 0.4, "v2");
  t.Add(kNow, "/b.css", 500, "other.org", 5, 0.0, "v1");
  t.Add(kNow, "/c", 0, "other.org", 0, 0.0, "v3");
  Query q;
  q.Window = "1h";
  Result r = t.Run(q);
  ASSERT_TRUE(r.Overall);
  const Overall& o = *r.Overall;
  EXPECT_EQ(o.TotalRequests, 4);
  EXPECT_EQ(o.ValidRequests, 2);
  EXPECT_EQ(o.FailedRequests, 2);
  EXPECT_EQ(o.NotFound, 1);
  // 1000 + 10 + 5 + 0 bytes.
  EXPECT_EQ(o.BytesSent, 1015);
  EXPECT_EQ(o.UniqueVisitors, 3u);
  // Hosts are counted without case folding, so example.org, Example.org and other.org make three.
  EXPECT_EQ(o.UniqueVHosts, 3);
  // The three paths are /a, /b.css and /c.
  EXPECT_EQ(o.UniqueFiles, 3);
  // Only two minute buckets, 09:47 and 10:17, hold traffic, though the window spans sixty minutes.
  EXPECT_EQ(o.BucketsCovered, 2);
  // Response times of 200 + 400 + 0 + 0 ms over 4 requests.
  EXPECT_DOUBLE_EQ(o.AvgTimeMs, 150);
  EXPECT_DOUBLE_EQ(o.MaxTimeMs, 400);
  EXPECT_DOUBLE_EQ(o.RequestsPerSecond, 4.0 / 3600);
  // The request with status 0 adds no entry to the map.
  EXPECT_EQ(o.StatusClasses, (std::map<std::string, int64_t>{{"2xx", 1}, {"4xx", 1}, {"5xx", 1}}));
  EXPECT_TRUE(o.VisitorsEstimated);
  EXPECT_TRUE(r.Rows.empty());
  ASSERT_EQ(r.Series.size(), 2u);
  EXPECT_EQ(r.Series[0].Hits, 2);
  // The first bucket saw visitors v1 and v2.
  EXPECT_EQ(r.Series[0].Visitors, 2u);
  EXPECT_EQ(r.Series[1].TS, At("2026-03-10T10:17:00Z"));
  EXPECT_EQ(r.Summary.Rows, 2);
  EXPECT_EQ(r.Summary.TotalHits, 4);
  EXPECT_EQ(r.Summary.TotalBytes, 1015);
  EXPECT_EQ(r.Summary.TotalVisitor, 3u);
  // MinHits stays 0 because the overall summary is copied from the totals rather than computed by
  // Summarize.
  EXPECT_EQ(r.Summary.MinHits, 0);
  EXPECT_EQ(r.EngineVersion, "1.1.0");
  EXPECT_EQ(r.GeneratedAt, kNow);
}

TEST(Query, UnknownPanelsAndMissingRing) {
  Traffic t;
  // The internal not-found panel, an unknown name and a wrongly cased name all give the
  // panel-unknown error.
  for (const char* p : {"__vhost_not_found", "nope", "Overall"}) {
    Query q;
    q.Panel = p;
    auto r = Resolve(t.set, kNow, {}, q);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(IsPanelUnknown(r.error()));
    EXPECT_EQ(r.error().message(),
              "webstats: panel " + Quote(p) + " is not implemented by engine 1.1.0");
  }
  // A ring set with no rings at all. The default query's window needs the hour ring, and that
  // error is not the panel-unknown kind.
  RingSet none(t.clock);
  auto r = Resolve(none, kNow, {}, Query{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "webstats: no hour ring configured");
  EXPECT_FALSE(IsPanelUnknown(r.error()));
}

struct FilterCase {
  const char* name;
  const char* panel;
  Filters filters;
  std::vector<std::string> keys;  // sorted by hits desc (all equal here: key order)
  std::vector<std::string> unsupported;
};

TEST(Query, Filters) {
  Traffic t;
  // One URI on one host with six statuses, 0 among them, plus one row on a host spelled with
  // capitals and a non-ASCII letter.
  for (int code : {0, 200, 301, 404, 410, 503}) t.Add(kNow, "/Admin/Login", code, "Shop.Example");
  t.Add(kNow, "/index", 200, "ÉCOLE.example");
  // The Filters fields run in order vhost, status class, status, search. An unsupported filter
  // keeps every row, as "vhost on requests" shows. On the hosts panel the keys are remote
  // addresses, hence the single key "v1".
  std::vector<FilterCase> cases = {
      {"vhost on requests",
       "requests",
       {"shop.example", "", 0, ""},
       {"/Admin/Login", "/index"},
       {"vhost"}},
      {"class on vhosts",
       "vhosts",
       {"", "4xx", 0, ""},
       {"Shop.Example", "ÉCOLE.example"},
       {"status"}},
      {"both on status codes", "status_codes", {"x", "4xx", 0, ""}, {"404", "410"}, {"vhost"}},
      {"exact status", "status_codes", {"", "", 503, ""}, {"503"}, {}},
      {"unknown class", "status_codes", {"", "unknown", 0, ""}, {"0"}, {}},
      {"search in capitals", "requests", {"", "", 0, "ADMIN"}, {"/Admin/Login"}, {}},
      {"vhost folds case", "vhosts", {"shop.EXAMPLE", "", 0, ""}, {"Shop.Example"}, {}},
      {"vhost folds non-ASCII", "vhosts", {"école.EXAMPLE", "", 0, ""}, {"ÉCOLE.example"}, {}},
      {"both unsupported in order", "hosts", {"a", "", 404, ""}, {"v1"}, {"status", "vhost"}},
  };
  for (const auto& c : cases) {
    Query q;
    q.Panel = c.panel;
    q.Window = "live";
    q.Filters = c.filters;
    q.Sort = "key";
    Result r = t.Run(q);
    std::vector<std::string> keys;
    for (const auto& row : r.Rows) keys.push_back(row.Key);
    std::vector<std::string> want = c.keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want) << c.name;
    EXPECT_EQ(r.FilterUnsupported, c.unsupported) << c.name;
    EXPECT_EQ(r.Total, int64_t(want.size())) << c.name;
  }
}

// Builds rows from (key, hits, bytes) tuples, leaving the other fields at their defaults.
std::vector<Row> Rows(std::initializer_list<std::tuple<const char*, int64_t, int64_t>> spec) {
  std::vector<Row> out;
  for (const auto& [k, hits, bytes] : spec) {
    Row r;
    r.Key = k;
    r.Hits = hits;
    r.Bytes = bytes;
    out.push_back(r);
  }
  return out;
}

TEST(Query, SortRows) {
  struct Case {
    const char* sort;
    const char* order;
    std::vector<std::string> want;
  };
  // Under hits desc, b and c tie at 5 and order by key; asc reverses the whole list, that tie
  // included. Under bytes, a leads with 30 and the three rows at 10 order by key.
  for (const Case& c : std::vector<Case>{
           {"hits", "desc", {"b", "c", "a", "d"}},
           {"hits", "asc", {"d", "a", "c", "b"}},
           {"bytes", "desc", {"a", "b", "c", "d"}},
           {"bytes", "asc", {"d", "c", "b", "a"}},
           {"key", "desc", {"a", "b", "c", "d"}},
           {"key", "asc", {"d", "c", "b", "a"}},
       }) {
    auto rows = Rows({{"c", 5, 10}, {"a", 2, 30}, {"d", 1, 10}, {"b", 5, 10}});
    SortRows(rows, c.sort, c.order);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(r.Key);
    EXPECT_EQ(got, c.want) << c.sort << " " << c.order;
  }
}

TEST(Query, PagingKeepsTotalAndSummary) {
  Traffic t;
  // Path i gets i % 3 + 1 hits, which makes 40 paths each with 1, 2 and 3 hits: 240 hits over 120
  // paths.
  for (int i = 0; i < 120; ++i) {
    for (int n = 0; n <= i % 3; ++n) t.Add(kNow, "/p" + std::to_string(1000 + i), 200);
  }
  Query q;
  q.Panel = "requests";
  q.Window = "live";
  q.Page = 3;
  Result r = t.Run(q);
  ASSERT_EQ(r.Rows.size(), 20u);
  EXPECT_EQ(r.Total, 120);
  // Hits descending then key ascending: rows 101-120 are the single hits.
  EXPECT_EQ(r.Rows[0].Key, "/p1060");
  EXPECT_EQ(r.Rows[0].Hits, 1);
  for (const Row& row : r.Rows) EXPECT_EQ(row.Meta.at("request"), row.Key);
  // Page 4 starts at offset 150, past the 120 rows, yet Total and Summary still cover all of them.
  q.Page = 4;
  Result past = t.Run(q);
  EXPECT_TRUE(past.Rows.empty());
  EXPECT_EQ(past.Total, 120);
  EXPECT_EQ(past.Summary.Rows, 120);
  EXPECT_EQ(past.Summary.TotalHits, 240);
  EXPECT_EQ(past.Summary.MinHits, 1);
  EXPECT_EQ(past.Summary.MaxHits, 3);
  EXPECT_DOUBLE_EQ(past.Summary.AvgHits, 2);
}

TEST(Query, ApproximateAndPercentOfAllObservations) {
  Traffic t;
  t.opts.topK = 2;  // capacity 8 for the requests panel
  for (int i = 0; i < 20; ++i) t.Add(kNow, "/k" + std::to_string(i), 200);
  // /hot gets its 20 hits only after 20 single-hit keys have already filled and overflowed the
  // counter.
  for (int i = 0; i < 20; ++i) t.Add(kNow, "/hot", 200);
  Query q;
  q.Panel = "requests";
  q.Window = "live";
  Result r = t.Run(q);
  EXPECT_TRUE(r.Approximate);
  ASSERT_LE(r.Rows.size(), 2u);
  EXPECT_EQ(r.Rows[0].Key, "/hot");
  double sum = 0;
  for (const auto& row : r.Rows) sum += row.Percent;
  EXPECT_LT(sum, 100);
  // Percent is taken against all 40 observations, not against the hits of the tracked rows.
  EXPECT_NEAR(r.Rows[0].Percent, r.Rows[0].Hits * 100.0 / 40, 1e-9);
}

// Queries that share merges give what each gives on its own, whatever the
// order, and windows over the same ring do not share each other's.
TEST(Query, SharedMergesGiveTheSameResults) {
  Traffic t;
  t.opts.topK = 3;  // small enough that the requests counters overflow
  for (int i = 0; i < 60; ++i) {
    // Record i lies i × 97 seconds before kNow, which spreads the 60 records over about 95
    // minutes.
    TimePoint at = kNow - seconds(i * 97);
    t.Add(at, "/p" + std::to_string(i), i % 5 == 0 ? 404 : 200,
          i % 3 == 0 ? "a.example" : "b.example", 10 * i, 0.001 * i, "v" + std::to_string(i % 7));
  }
  std::vector<PanelID> panels = ImplementedPanels();
  // Overall last for one window and first for the other: the shared counter
  // is built by whichever query comes first.
  for (const char* window : {"live", "1h", "3h", "24h"}) {
    // A fresh cache for each window keeps one window's merges out of another's.
    MergeCache cache;
    std::vector<PanelID> order = panels;
    if (std::string_view(window) == "1h") std::reverse(order.begin(), order.end());
    for (const PanelID& panel : order) {
      Query q;
      q.Panel = panel;
      q.Window = window;
      // Each panel is answered with and without the cache, and both answers must encode to
      // identical output.
      auto alone = Resolve(t.set, kNow, t.shed, q);
      auto shared = Resolve(t.set, kNow, t.shed, q, &cache);
      ASSERT_TRUE(alone && shared);
      auto a = EncodeResult(*alone), b = EncodeResult(*shared);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a, *b) << window << " " << panel;
    }
  }
  MergeCache cache;
  Query hour;
  hour.Panel = "overall";
  hour.Window = "1h";
  Query three = hour;
  three.Window = "3h";
  // 1h and 3h both use the minute ring but have different from times, so they get separate cache
  // entries. A shared entry would give both windows the same UniqueFiles.
  auto first = Resolve(t.set, kNow, t.shed, hour, &cache);
  auto second = Resolve(t.set, kNow, t.shed, three, &cache);
  ASSERT_TRUE(first && second);
  // 37 of the 60 paths are within the hour, all of them within three.
  EXPECT_NEAR(first->Overall->UniqueFiles, 37, 2);
  EXPECT_NEAR(second->Overall->UniqueFiles, 60, 2);
}

TEST(Query, VHostsNotFoundColumnAndShedPanel) {
  Traffic t;
  // The two 404s for a.example land in different minute buckets, and the merge sums them to a
  // NotFound of 2.
  t.Add(kNow - minutes(2), "/x", 404, "a.example");
  t.Add(kNow, "/x", 404, "a.example");
  t.Add(kNow, "/y", 200, "a.example");
  t.Add(kNow, "/y", 200, "b.example");
  Query q;
  q.Panel = "vhosts";
  q.Window = "1h";
  Result r = t.Run(q);
  ASSERT_EQ(r.Rows.size(), 2u);
  EXPECT_EQ(r.Rows[0].Key, "a.example");
  EXPECT_EQ(r.Rows[0].Hits, 3);
  EXPECT_EQ(r.Rows[0].NotFound, 2);
  EXPECT_EQ(r.Rows[1].NotFound, 0);
  // Decorate adds no fields for vhosts rows.
  EXPECT_TRUE(r.Rows[0].Meta.empty());

  // Shedding vhosts gives the shed flag and no rows, even though the panel has data.
  t.shed = {"vhosts"};
  Result shed = t.Run(q);
  EXPECT_TRUE(shed.Shed);
  EXPECT_TRUE(shed.Rows.empty());
  EXPECT_EQ(shed.Total, 0);
}

TEST(Query, RowFieldsFromEntries) {
  Traffic t;
  // Times of 0.5 s and 0.25 s become 500 and 250 ms: a sum of 750, a maximum of 500 and an average
  // of 375 over 2 hits.
  t.Add(kNow, "/a", 200, "h", 100, 0.5, "v1");
  t.Add(kNow, "/a", 200, "h", 300, 0.25, "v2");
  Query q;
  q.Panel = "requests";
  q.Window = "live";
  Result r = t.Run(q);
  ASSERT_EQ(r.Rows.size(), 1u);
  const Row& row = r.Rows[0];
  EXPECT_EQ(row.Hits, 2);
  EXPECT_EQ(row.Bytes, 400);
  EXPECT_EQ(row.Visitors, 2u);
  EXPECT_DOUBLE_EQ(row.CumTimeMs, 750);
  EXPECT_DOUBLE_EQ(row.MaxTimeMs, 500);
  EXPECT_DOUBLE_EQ(row.AvgTimeMs, 375);
  EXPECT_DOUBLE_EQ(row.Percent, 100);
  EXPECT_EQ(row.Meta, (std::map<std::string, std::string>{{"request", "/a"}}));
  // The rings were not changed by the merge.
  EXPECT_EQ(t.set.FindRing("live")->All()[0]->Panels.Find("requests")->Total(), 2);
}

TEST(Query, Decorate) {
  struct Case {
    const char* panel;
    const char* key;
    std::map<std::string, std::string> meta;
  };
  // Each case decorates a single row with the given key and compares the whole Meta map; an
  // unparsable status key and a vhosts key both expect it empty.
  for (const Case& c : std::vector<Case>{
           {"os", "Windows 10", {{"os", "Windows"}, {"version", "10"}}},
           {"browsers", "Firefox", {{"browser", "Firefox"}, {"version", ""}}},
           {"tls_type",
            "TLSv1.3 / TLS_AES_128_GCM_SHA256",
            {{"protocol", "TLSv1.3"},
             {"cipher", "TLS_AES_128_GCM_SHA256"},
             {"tls", "TLSv1.3 / TLS_AES_128_GCM_SHA256"}}},
           {"tls_type", "TLSv1.2", {{"protocol", "TLSv1.2"}, {"cipher", ""}, {"tls", "TLSv1.2"}}},
           {"visit_time", "09", {{"label", "09:00"}, {"hour", "09"}}},
           {"status_codes", "404", {{"class", "4xx"}, {"status", "404"}}},
           {"status_codes", "abc", {}},
           {"mime_type", "text/html", {{"mime", "text/html"}, {"content_type", "text/html"}}},
           {"geolocation", "DE", {{"country", "DE"}, {"code", "DE"}}},
           {"cache_status", "HIT", {{"cache_status", "HIT"}, {"status", "HIT"}}},
           {"utm_campaigns", "x", {{"campaign", "x"}, {"utm_campaign", "x"}}},
           {"vhosts", "a", {}},
       }) {
    std::vector<Row> rows(1);
    rows[0].Key = c.key;
    Decorate(c.panel, rows);
    EXPECT_EQ(rows[0].Meta, c.meta) << c.panel << " " << c.key;
  }
}

TEST(Query, StatusClass) {
  EXPECT_EQ(StatusClass(100), "1xx");
  EXPECT_EQ(StatusClass(599), "5xx");
  EXPECT_EQ(StatusClass(600), "unknown");
  EXPECT_EQ(StatusClass(0), "unknown");
  EXPECT_EQ(StatusClass(-200), "unknown");
}

TEST(Query, ExtremeCountersStayEncodable) {
  Traffic t;
  // Two maximal byte counts sum past the int64 maximum, and the huge times become huge millisecond
  // sums. Both the overall and the requests results must still encode.
  t.Add(kNow, "/a", 200, "h", std::numeric_limits<int64_t>::max(), 1e300);
  t.Add(kNow, "/a", 200, "h", std::numeric_limits<int64_t>::max(), 1e300);
  for (const char* panel : {"overall", "requests"}) {
    Query q;
    q.Panel = panel;
    q.Window = "live";
    Result r = t.Run(q);
    auto enc = EncodeResult(r);
    EXPECT_TRUE(enc) << panel << ": " << (enc ? "" : enc.error().message());
  }
}

// A skewed log of two days with a busy last five minutes, far more URIs than
// a counter tracks (the engine's top-k setting at 100: 400 tracked), fed as
// the engine feeds it (chunks of 1,024 records, the clock at the newest)
// and saved and restored two hours before its end as across a restart.
// Then every window's requests panel, as the queries merge it: every row's
// exact count lies between hits - hits_error and hits.
TEST(RingSet, TopKBoundsHoldInEveryWindow) {
  const int kKeys = 20000;
  std::vector<double> weights(kKeys);
  // 20,000 keys with weights 1/(i+1)^1.1 and a fixed seed, so every run draws the same log.
  for (int i = 0; i < kKeys; ++i) weights[i] = 1.0 / std::pow(i + 1, 1.1);
  std::discrete_distribution<int> dist(weights.begin(), weights.end());
  std::mt19937_64 rng(23);
  const TimePoint end = FromUnixSeconds(1773144000);
  std::vector<std::unique_ptr<Record>> records;
  auto add = [&](TimePoint t) {
    auto r = std::make_unique<Record>();
    r->Time = t;
    int k = dist(rng);
    r->URI = "/p/" + std::to_string(k) + (k % 3 == 0 ? ".css" : ".js");
    r->Host = "example.org";
    r->Status = 200;
    r->Bytes = 100;
    records.push_back(std::move(r));
  };
  // 50 hours less 5 minutes at one record per 5 s gives 35,940 records; the last 5 minutes at one
  // per 10 ms add 30,000.
  for (TimePoint t = end - hours(50); t < end - minutes(5); t += seconds(5)) add(t);
  for (TimePoint t = end - minutes(5); t < end; t += milliseconds(10)) add(t);
  std::vector<Observation> obs(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) obs[i].rec = records[i].get();

  ManualClock clock(records.front()->Time);
  BucketOptions o;
  o.topK = 100;
  auto feed = [&](RingSet& set, std::size_t from, std::size_t to) {
    // Each chunk of up to 1,024 records first moves the clock to its newest record, then observes
    // the chunk.
    for (std::size_t i = from; i < to; i += 1024) {
      std::size_t n = std::min<std::size_t>(1024, to - i);
      clock.Set(records[i + n - 1]->Time);
      set.ObserveBatch(o, std::span<const Observation>(obs).subspan(i, n));
    }
  };
  const TimePoint restart = end - hours(2);
  std::size_t split = 0;
  while (records[split]->Time < restart) ++split;
  RingSet before(300, 180, 168, 31, clock);
  feed(before, 0, split);
  // Only the minute, hour and day rings go into the file; the live ring is left out.
  auto file = EncodeRings(before, {"minute", "hour", "day"});
  ASSERT_TRUE(file) << file.error().message();
  auto loaded = DecodeRings(*file, clock);
  ASSERT_TRUE(loaded) << loaded.error().message();
  RingSet set(300, 180, 168, 31, clock);
  set.Restore(std::move(*loaded));
  feed(set, split, records.size());

  const TimePoint now = records.back()->Time;
  bool some_error = false;
  for (const auto& window : Windows()) {
    SCOPED_TRACE(window);
    auto [from, to, kind] = WindowRange(window, now);
    std::map<std::string, int64_t> exact;
    for (const auto& r : records) {
      // The exact counts use the same half-open [from, to) range that the query covers.
      if (r->Time >= from && r->Time < to) exact[r->URI]++;
    }
    Query q;
    q.Panel = "requests";
    q.Window = window;
    // PerPage 1000 puts all 100 rows on a single page.
    q.PerPage = 1000;
    auto res = Resolve(set, now, {}, q);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->Approximate);
    ASSERT_EQ(res->Rows.size(), 100u);
    for (const Row& row : res->Rows) {
      int64_t n = exact.count(row.Key) ? exact[row.Key] : 0;
      // The true count n must satisfy Hits - HitsError ≤ n ≤ Hits.
      EXPECT_LE(row.Hits - row.HitsError, n) << row.Key;
      EXPECT_GE(row.Hits, n) << row.Key;
      some_error = some_error || row.HitsError > 0;
    }
  }
  // At least one row must carry a nonzero error, so the bounds were tested on approximate counts
  // and not only on exact ones.
  EXPECT_TRUE(some_error);
}

}  // namespace
}  // namespace nv::webstats
