/*
 * Tests the in-memory rings at three levels: how a Bucket counts one observation into its totals
 * and panel counters, how a Ring maps instants to slots, advances, drops late records and rebuilds
 * from placed buckets, and how a RingSet sends each observation to all four rings, rejects future
 * records, expires live buckets, sheds panels and restores a loaded set. Obs builds one record
 * with the observation that points at it, and Hits reads one key from a bucket's panel counter.
 * The second block feeds a seeded random Stream to ObserveBatch in batches of several sizes and
 * checks, through ExpectSameRings, that the rings end as Observe of each record leaves them.
 */
#include "webstats/counters/rings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"

namespace nv::webstats {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-03-10 12:00:00 UTC
const TimePoint kRingNoon = FromUnixSeconds(1773144000);

// Owns a Record and the Observation whose rec points at it. Copying is deleted because a copy's
// rec would still point at the original's record. failed is status > 399, so a 404 is both
// notFound and failed, and hour is fixed at 12 so tests can check VisitTime[12].
struct Obs {
  Record rec;
  Observation obs;
  explicit Obs(TimePoint t, int status = 200) {
    rec.Time = t;
    rec.Status = status;
    rec.URI = "/index.html";
    rec.Host = "example.org";
    rec.RemoteAddr = "192.0.2.1";
    rec.Bytes = 100;
    rec.RequestTime = 0.25;
    obs.rec = &rec;
    obs.visitorHash = HLLHash("192.0.2.1|ua");
    obs.notFound = status == 404;
    obs.failed = status > 399;
    obs.hour = 12;
  }
  Obs(const Obs&) = delete;
};

// Returns -1 when the bucket has no counter for the panel and 0 when the counter exists without
// the key, so a test can tell a skipped panel from an unseen key.
int64_t Hits(const Bucket* b, std::string_view panel, std::string_view key) {
  const TopK* t = b->Panels.Find(panel);
  if (!t) return -1;
  auto e = t->Lookup(key);
  return e ? e->Hits : 0;
}

// With 300 one-second slots and the head at noon, the span's oldest second is noon - 299 s: inside
// (noon - 299 s + 200 ms) lands there, outside at noon - 300 s is one slot too old for live. Both
// still fall in the minute starting at noon - 5 min, hence that minute bucket's 2 hits.
TEST(Ring, LateRecordsWithinAndBeyondTheSpan) {
  ManualClock clock(kRingNoon);
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  Obs head(kRingNoon + milliseconds(700));
  set.Observe(o, head.obs);
  Obs inside(kRingNoon - seconds(299) + milliseconds(200));  // 11:55:01.2
  set.Observe(o, inside.obs);
  Obs outside(kRingNoon - seconds(300));  // 11:55:00.0
  set.Observe(o, outside.obs);

  const Ring* live = set.FindRing("live");
  EXPECT_EQ(live->LateDropped(), 1);
  EXPECT_EQ(set.FindRing("minute")->LateDropped(), 0);
  auto all = live->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->Start, kRingNoon - seconds(299));
  EXPECT_EQ(all[1]->Start, kRingNoon);
  // The minute ring counted all three in two buckets.
  auto minutes_all = set.FindRing("minute")->All();
  ASSERT_EQ(minutes_all.size(), 2u);
  EXPECT_EQ(minutes_all[0]->Hits, 2);
  EXPECT_EQ(minutes_all[1]->Hits, 1);
}

// After seconds 0 to 4 fill the 5 slots, asking for second 7 moves the head three slots, so the
// span becomes seconds 3 to 7. Seconds 0 to 2 leave it, the slots for 5 and 6 stay empty, and All
// lists only the buckets present.
TEST(Ring, AdvanceEmptiesSkippedSlots) {
  Ring r("live", 5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.BucketFor(kRingNoon + seconds(i)));
  EXPECT_EQ(r.All().size(), 5u);
  ASSERT_TRUE(r.BucketFor(kRingNoon + seconds(7)));  // skips 5 and 6
  auto all = r.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Start, kRingNoon + seconds(3));
  EXPECT_EQ(all[1]->Start, kRingNoon + seconds(4));
  EXPECT_EQ(all[2]->Start, kRingNoon + seconds(7));
  EXPECT_EQ(*r.HeadStart(), kRingNoon + seconds(7));

  // A jump larger than the whole span clears every slot, leaving only the new bucket.
  ASSERT_TRUE(r.BucketFor(kRingNoon + minutes(10)));  // beyond the span
  all = r.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Start, kRingNoon + minutes(10));
}

// The clock is at noon + 10 h so the record at noon + 9 h lies within kMaxFutureSkew. That record
// pushes a and b out of the 300 s live span, leaving it alone in the newest live bucket, while the
// day ring keeps all three in one bucket.
TEST(Ring, SharedBucketsAndEmptyRing) {
  ManualClock clock(kRingNoon + hours(10));
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  EXPECT_TRUE(set.FindRing("day")->All().empty());
  EXPECT_FALSE(set.FindRing("day")->HeadStart());
  Obs a(kRingNoon + milliseconds(100));
  Obs b(kRingNoon + milliseconds(900));
  Obs c(kRingNoon + hours(9));
  for (auto* x : {&a, &b, &c}) set.Observe(o, x->obs);
  auto live = set.FindRing("live")->All();
  EXPECT_EQ(live.back()->Hits, 1);
  auto day = set.FindRing("day")->All();
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0]->Hits, 3);
  EXPECT_EQ(day[0]->Start, FromUnixSeconds(1773100800));  // midnight UTC
}

// A quiet ring frees its live buckets as the clock passes them: exactly the
// ones a record at that instant would have pushed out, and nothing in the
// rings that are saved.
TEST(RingSet, ExpireLiveFreesWhatARecordAtNowWouldPushOut) {
  // kept lists the live buckets left after ExpireLive, as seconds after noon.
  struct Case {
    milliseconds now;  // after noon
    std::vector<int> kept;
  };
  // Records sit at seconds 0, 1 and 2 in a 3-slot live ring, so the head is second 2. A record at
  // 3.000 s would move the span to 1..3 and push out second 0; at 4.999 s the span is 2..4;
  // anything up to 2.999 s stays in the head second and frees nothing.
  const Case cases[] = {
      {milliseconds(1500), {0, 1, 2}},  // the clock behind the newest record
      {milliseconds(2999), {0, 1, 2}},
      {milliseconds(3000), {1, 2}},
      {milliseconds(4999), {2}},
      {minutes(10), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.count());
    // The clock is an hour past noon so every case's now, up to 10 minutes, is within the future
    // tolerance.
    ManualClock clock(kRingNoon + hours(1));
    RingSet set(3, 2, 2, 1, clock);
    // twin receives a real record at now, cross-checking ExpireLive against what Observe would
    // push out.
    RingSet twin(3, 2, 2, 1, clock);
    BucketOptions o;
    std::vector<std::unique_ptr<Obs>> obs;
    for (int i = 0; i < 3; ++i) {
      obs.push_back(std::make_unique<Obs>(kRingNoon + seconds(i)));
      set.Observe(o, obs.back()->obs);
      twin.Observe(o, obs.back()->obs);
    }
    const int64_t minute_bytes = set.FindRing("minute")->MemoryBytes();
    const int64_t before = set.MemoryBytes();

    const int64_t freed = set.ExpireLive(kRingNoon + c.now);
    std::vector<int> kept;
    for (const Bucket* b : set.FindRing("live")->All()) {
      kept.push_back(static_cast<int>((b->Start - kRingNoon) / seconds(1)));
    }
    EXPECT_EQ(kept, c.kept);
    // The returned byte count must equal the drop in the set's estimate, and is non-zero exactly
    // when some bucket went.
    EXPECT_EQ(set.MemoryBytes(), before - freed);
    EXPECT_EQ(freed > 0, kept.size() < 3);
    // Only the live ring changes; the minute ring's estimate must be untouched.
    EXPECT_EQ(set.FindRing("minute")->MemoryBytes(), minute_bytes);

    Obs at(kRingNoon + c.now);
    twin.Observe(o, at.obs);
    std::vector<int> twin_kept;
    for (const Bucket* b : twin.FindRing("live")->All()) {
      // Skips twin's own bucket for the record at now, which starts at 3 s or later.
      if (b->Start < kRingNoon + seconds(3)) {
        twin_kept.push_back(static_cast<int>((b->Start - kRingNoon) / seconds(1)));
      }
    }
    EXPECT_EQ(twin_kept, c.kept);
  }
}

// Buckets are requested newest first: minute 9 sets the head, and each older minute still inside
// the 10-slot span gets a bucket instead of being late. Range over [2, 5) then returns minutes 2,
// 3 and 4.
TEST(Ring, RangeIsHalfOpenAndOldestFirst) {
  Ring r("minute", 10);
  for (int i = 9; i >= 0; --i) r.BucketFor(kRingNoon + minutes(i));
  auto got = r.Range(kRingNoon + minutes(2), kRingNoon + minutes(5));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Start, kRingNoon + minutes(2));
  EXPECT_EQ(got[2]->Start, kRingNoon + minutes(4));
}

// Status 0 counts as a valid hit and appears in the status_codes panel as key "0", but the Status
// map keeps non-zero codes only.
TEST(Bucket, CountsStatusZeroAndNotFound) {
  BucketOptions o;
  Bucket b;
  Obs zero(kRingNoon, 0);
  b.Observe(o, zero.obs);
  EXPECT_EQ(b.Hits, 1);
  EXPECT_EQ(b.Valid, 1);
  EXPECT_TRUE(b.Status.empty());
  EXPECT_EQ(Hits(&b, "status_codes", "0"), 1);

  // An empty host is counted under "-" in vhosts and in the hidden __vhost_not_found panel.
  Obs nf(kRingNoon, 404);
  nf.rec.Host = "";
  b.Observe(o, nf.obs);
  EXPECT_EQ(b.NotFound, 1);
  EXPECT_EQ(b.Failed, 1);
  EXPECT_EQ(b.Status.at(404), 1);
  EXPECT_EQ(Hits(&b, "not_found", "/index.html"), 1);
  EXPECT_EQ(Hits(&b, "__vhost_not_found", "-"), 1);
  EXPECT_EQ(Hits(&b, "vhosts", "-"), 1);
  EXPECT_EQ(Hits(&b, "requests", "/index.html"), 2);
  EXPECT_EQ(Hits(&b, "status_codes", "404"), 1);
  EXPECT_EQ(b.VisitTime[12], 2);
  EXPECT_EQ(Hits(&b, "visit_time", "12"), 2);
  EXPECT_EQ(b.Visitors->Count(), 1u);
  // Two records of 0.25 s each give 250 ms apiece: a sum of 500 and a max of 250. Both share one
  // visitor hash, so the sketch counts 1.
  EXPECT_DOUBLE_EQ(b.RespTimeSumMs, 500);
  EXPECT_DOUBLE_EQ(b.RespTimeMaxMs, 250);
}

// A remote address of "-" and an empty browser leave the hosts and browsers counters uncreated,
// and a 200 creates no not_found counter.
TEST(Bucket, PanelKeysAndConditions) {
  BucketOptions o;
  Bucket b;
  Obs x(kRingNoon);
  x.rec.RemoteAddr = "-";
  x.obs.browser = "";
  x.obs.os = "Linux";
  x.obs.isStatic = true;
  x.obs.utm = "spring";
  x.obs.visitorDay = "2026-03-10";
  b.Observe(o, x.obs);
  EXPECT_EQ(b.Panels.Find("hosts"), nullptr);
  EXPECT_EQ(b.Panels.Find("browsers"), nullptr);
  EXPECT_EQ(b.Panels.Find("not_found"), nullptr);
  EXPECT_EQ(Hits(&b, "os", "Linux"), 1);
  EXPECT_EQ(Hits(&b, "static_requests", "/index.html"), 1);
  EXPECT_EQ(Hits(&b, "utm_campaigns", "spring"), 1);
  EXPECT_EQ(Hits(&b, "visitors", "2026-03-10"), 1);
  EXPECT_EQ(b.Static, 1);
  // Panel options: bounded panels get K 1024, the rest the engine's top_k.
  EXPECT_EQ(b.Panels.Find("os")->options().K, 1024);
  EXPECT_EQ(b.Panels.Find("requests")->options().K, 500);
  EXPECT_EQ(b.Panels.Find("requests")->options().Capacity, 2000);
  EXPECT_EQ(PanelTopKOptions(o, "__vhost_not_found").TrackVisitors, false);
}

// NaN and infinity are non-finite as given, and 1e308 s becomes infinite once scaled to
// milliseconds; none may reach the bucket totals or the per-key sum.
TEST(Bucket, NonFiniteTimesAreNeverStored) {
  BucketOptions o;
  Bucket b;
  for (double t : {std::nan(""), std::numeric_limits<double>::infinity(), 1e308}) {
    Obs x(kRingNoon);
    x.rec.RequestTime = t;
    b.Observe(o, x.obs);
  }
  EXPECT_TRUE(std::isfinite(b.RespTimeSumMs));
  EXPECT_TRUE(std::isfinite(b.RespTimeMaxMs));
  auto e = b.Panels.Find("requests")->Lookup("/index.html");
  EXPECT_TRUE(std::isfinite(e->RespTimeSumMs));
}

// o.shed keeps a requests counter from being created in any ring, while the other panels and the
// hit totals still count.
TEST(RingSet, ShedPanelsAndVHostsTakesHidden) {
  ManualClock clock(kRingNoon);
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  o.shed = {"requests"};
  Obs nf(kRingNoon, 404);
  set.Observe(o, nf.obs);
  for (const auto& kind : RingKinds()) {
    const Bucket* b = set.FindRing(kind)->All()[0];
    EXPECT_EQ(b->Panels.Find("requests"), nullptr) << kind;
    EXPECT_NE(b->Panels.Find("vhosts"), nullptr) << kind;
    EXPECT_EQ(b->Hits, 1);
  }
  // Shedding vhosts afterwards also removes the hidden __vhost_not_found counter, while not_found
  // stays.
  set.Shed("vhosts");
  for (const auto& kind : RingKinds()) {
    const Bucket* b = set.FindRing(kind)->All()[0];
    EXPECT_EQ(b->Panels.Find("vhosts"), nullptr) << kind;
    EXPECT_EQ(b->Panels.Find("__vhost_not_found"), nullptr) << kind;
    EXPECT_NE(b->Panels.Find("not_found"), nullptr) << kind;
  }
}

// A record 4 minutes ahead is within the 5-minute tolerance and opens a second minute bucket. The
// record 400 days ahead only raises FutureDropped and does not move the day ring's head.
TEST(RingSet, FutureRecordsAreDroppedNotAdvancing) {
  ManualClock clock(kRingNoon);
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  Obs now(kRingNoon);
  set.Observe(o, now.obs);
  Obs soon(kRingNoon + minutes(4));  // within the tolerance
  set.Observe(o, soon.obs);
  Obs wrong(kRingNoon + hours(24 * 400));
  set.Observe(o, wrong.obs);
  EXPECT_EQ(set.FutureDropped(), 1);
  EXPECT_EQ(set.FindRing("day")->All().size(), 1u);
  EXPECT_EQ(set.FindRing("minute")->All().size(), 2u);
  EXPECT_EQ(*set.FindRing("day")->HeadStart(), FromUnixSeconds(1773100800));
}

// An empty set costs 8 bytes per slot, 8 slots in all.
TEST(RingSet, MemoryEstimate) {
  ManualClock clock(kRingNoon);
  RingSet set(3, 2, 2, 1, clock);
  EXPECT_EQ(set.MemoryBytes(), 8 * (3 + 2 + 2 + 1));
  BucketOptions o;
  Obs x(kRingNoon);
  set.Observe(o, x.obs);
  const Bucket* b = set.FindRing("live")->All()[0];
  // The bucket estimate is 200, plus 24 for its one status code, plus the sketch and the panel
  // counters.
  EXPECT_EQ(b->MemoryBytes(), 200 + 24 * 1 + b->Visitors->MemoryBytes() + b->Panels.MemoryBytes());
  // One record puts one bucket into each of the four rings.
  EXPECT_EQ(set.MemoryBytes(), 8 * 8 + 4 * b->MemoryBytes());
}

// The source holds 180 minutes with Hits equal to the minute's index. Placing them oldest first
// into 60 slots advances the head each time, so only minutes 120 to 179 remain.
TEST(Ring, PlaceRebuildsOrderAndKeepsNewest) {
  Ring src("minute", 180);
  for (int i = 0; i < 180; ++i) src.BucketFor(kRingNoon + minutes(i))->Hits = i;
  Ring dst("minute", 60);
  for (auto& b : src.TakeAll()) dst.Place(std::move(b));
  auto all = dst.All();
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front()->Hits, 120);
  EXPECT_EQ(all.back()->Hits, 179);
  // An older bucket inside the span replaces whatever was there.
  auto old = std::make_unique<Bucket>();
  // Placing truncates this start to minute 150, whose existing bucket it replaces.
  old->Start = kRingNoon + minutes(150) + seconds(30);  // truncated on placing
  old->Hits = -1;
  dst.Place(std::move(old));
  EXPECT_EQ(dst.Range(kRingNoon + minutes(150), kRingNoon + minutes(151))[0]->Hits, -1);
}

// loaded's minute ring gets three recent buckets, then one 48 h ahead that moves its head past its
// 10-slot span. Restore must skip that future bucket, leaving live's minute ring with only its own
// noon bucket and head.
TEST(RingSet, RestoreSkipsFutureBuckets) {
  ManualClock clock(kRingNoon);
  RingSet loaded(1, 10, 10, 10, clock);
  for (int i : {-2, -1, 0}) loaded.FindRing("minute")->BucketFor(kRingNoon + minutes(i))->Hits = 1;
  auto future = std::make_unique<Bucket>();
  future->Start = kRingNoon + hours(48);
  loaded.FindRing("minute")->Place(std::move(future));  // wipes the older ones in `loaded`
  RingSet live(300, 180, 168, 31, clock);
  Obs x(kRingNoon);
  live.Observe(BucketOptions{}, x.obs);
  live.Restore(std::move(loaded));
  auto minute = live.FindRing("minute")->All();
  ASSERT_EQ(minute.size(), 1u);
  EXPECT_EQ(minute[0]->Start, kRingNoon);
  EXPECT_EQ(*live.FindRing("minute")->HeadStart(), kRingNoon);
}

// The minimum instant yields nullptr even on an empty ring. The maximum opens a bucket, after
// which min + 48 h is far behind the head and also too old.
TEST(Ring, ExtremeInstantsAreDefined) {
  Ring r("day", 3);
  EXPECT_EQ(r.BucketFor(TimePoint::min()), nullptr);
  EXPECT_NE(r.BucketFor(TimePoint::max()), nullptr);
  EXPECT_EQ(r.BucketFor(TimePoint::min() + hours(48)), nullptr);  // too old now
  EXPECT_EQ(r.All().size(), 1u);
}

TEST(RingKinds, WidthsAndHourKey) {
  EXPECT_EQ(RingKinds(), (std::vector<RingKind>{"live", "minute", "hour", "day"}));
  EXPECT_EQ(Width("day"), hours(24));
  EXPECT_EQ(Width("other"), seconds(1));
  EXPECT_EQ(HourKey(7), "07");
  EXPECT_EQ(HourKey(23), "23");
  EXPECT_EQ(HourKey(100), "100");
  // A ring asked for zero slots still has one.
  EXPECT_EQ(Ring("live", 0).slot_count(), 1u);
}

}  // namespace
}  // namespace nv::webstats

namespace nv::webstats {
namespace {

// A stream of varied records: keys from small pools, response times that
// are not whole milliseconds, visitors repeating or absent.
struct Stream {
  // Records are held by unique_ptr so each obs[i].rec stays valid when recs reallocates as it
  // grows.
  std::vector<std::unique_ptr<Record>> recs;
  std::vector<Observation> obs;

  void Add(TimePoint t, std::mt19937_64& rng) {
    static const char* kURIs[] = {"/",  "/a", "/b?x=1", "/img/c.png", "/d", "/e", "/f", "",
                                  "/g", "/h", "/i",     "/j",         "/k", "/l", "/m", "/n"};
    static const char* kHosts[] = {"one.example", "two.example", ""};
    static const char* kAddrs[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "-", ""};
    static const char* kTexts[] = {"", "alpha", "beta", "gamma", "delta"};
    static const int kStatus[] = {200, 200, 304, 404, 500, 0};
    auto r = std::make_unique<Record>();
    r->Time = t;
    r->URI = kURIs[rng() % 16];
    r->Host = kHosts[rng() % 3];
    r->RemoteAddr = kAddrs[rng() % 5];
    r->Status = kStatus[rng() % 6];
    r->Bytes = static_cast<int64_t>(rng() % 5000);
    // Up to about 1.43 s, mostly not whole milliseconds, so sums depend on the order of float
    // additions.
    r->RequestTime = static_cast<double>(rng() % 100000) / 70000.0;
    Observation o;
    o.rec = r.get();
    uint64_t v = rng() % 12;
    // v == 0, about one record in 12, leaves the observation with visitor hash 0.
    o.visitorHash = v == 0 ? 0 : HLLHash("visitor-" + std::to_string(v));
    o.notFound = r->Status == 404;
    o.failed = r->Status > 399;
    o.isStatic = r->URI.find('.') != std::string::npos;
    // About one record in 7 gets hour -1; the rest get the hour of the day from t's Unix seconds.
    o.hour = rng() % 7 == 0 ? -1 : static_cast<int>(UnixSeconds(t) / 3600 % 24);
    std::string* texts[] = {&o.browser,  &o.os,         &o.country,     &o.asn,
                            &o.referrer, &o.refSite,    &o.mime,        &o.tls,
                            &o.utm,      &o.remoteUser, &o.cacheStatus, &o.visitorDay};
    for (std::string* s : texts) *s = kTexts[rng() % 5];
    recs.push_back(std::move(r));
    obs.push_back(std::move(o));
  }
};

// Sketches are compared through their serialised bytes.
void ExpectSameHLL(const std::optional<HLL>& a, const std::optional<HLL>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    EXPECT_EQ(a->MarshalBinary(), b->MarshalBinary());
  }
}

// Compares every bucket of every ring. Top-k counters that stayed exact
// must be identical; one that went past its capacity may differ, because
// within a second the batch counts each key's occurrences together where
// the records interleave them, and the sketch keeps what that order gives.
// Returns whether any counter went past its capacity.
bool ExpectSameRings(const RingSet& one, const RingSet& batched) {
  bool overflowed = false;
  EXPECT_EQ(one.FutureDropped(), batched.FutureDropped());
  for (const auto& kind : RingKinds()) {
    SCOPED_TRACE(kind);
    const Ring* a = one.FindRing(kind);
    const Ring* b = batched.FindRing(kind);
    EXPECT_EQ(a->LateDropped(), b->LateDropped());
    EXPECT_EQ(a->HeadStart(), b->HeadStart());
    auto ba = a->All(), bb = b->All();
    EXPECT_EQ(ba.size(), bb.size());
    if (ba.size() != bb.size()) continue;
    for (std::size_t i = 0; i < ba.size(); ++i) {
      const Bucket& x = *ba[i];
      const Bucket& y = *bb[i];
      SCOPED_TRACE(FormatRFC3339(x.Start));
      EXPECT_EQ(x.Start, y.Start);
      EXPECT_EQ(x.Hits, y.Hits);
      EXPECT_EQ(x.Bytes, y.Bytes);
      EXPECT_EQ(x.Valid, y.Valid);
      EXPECT_EQ(x.Failed, y.Failed);
      EXPECT_EQ(x.NotFound, y.NotFound);
      EXPECT_EQ(x.Static, y.Static);
      EXPECT_EQ(x.RespTimeSumMs, y.RespTimeSumMs);  // same float additions in the same order
      EXPECT_EQ(x.RespTimeMaxMs, y.RespTimeMaxMs);
      EXPECT_EQ(x.Status, y.Status);
      EXPECT_EQ(x.VisitTime, y.VisitTime);
      ExpectSameHLL(x.Visitors, y.Visitors);
      auto pa = x.Panels.List(), pb = y.Panels.List();
      EXPECT_EQ(pa.size(), pb.size());
      if (pa.size() != pb.size()) continue;
      for (std::size_t j = 0; j < pa.size(); ++j) {
        SCOPED_TRACE(pa[j].first);
        EXPECT_EQ(pa[j].first, pb[j].first);
        const TopK& p = *pa[j].second;
        const TopK& q = *pb[j].second;
        // Once either counter has passed its capacity, only both having overflowed and their
        // totals are compared, not their contents.
        if (p.Overflowed() || q.Overflowed()) {
          overflowed = true;
          EXPECT_TRUE(p.Overflowed() && q.Overflowed());
          EXPECT_EQ(p.Total(), q.Total());
          continue;
        }
        EXPECT_EQ(p.MarshalBinary(), q.MarshalBinary());
        EXPECT_EQ(p.MemoryBytes(), q.MemoryBytes());
      }
    }
  }
  // Memory is compared only when every counter stayed exact, since overflowed sketches may hold
  // different entries.
  if (!overflowed) {
    EXPECT_EQ(one.MemoryBytes(), batched.MemoryBytes());
  }
  return overflowed;
}

TEST(RingSet, BatchesCountAsRecordByRecord) {
  const TimePoint start = kRingNoon - seconds(10);
  struct Case {
    const char* name;
    std::vector<int64_t> offsets_ms;  // record times after start
    std::set<PanelID> shed;
    int64_t topK;
    bool past_capacity;  // some counter is expected to overflow
    bool drops;          // records too old for the live and minute rings, or too new
  };
  // 60 records all at 250 ms, inside a single second.
  std::vector<int64_t> same_second(60, 250);
  std::vector<int64_t> crossing;  // every 350 ms across a minute's end
  // 120 records 350 ms apart span 42 s from noon - 10 s, so they cross noon's minute boundary.
  for (int i = 0; i < 120; ++i) crossing.push_back(i * 350);
  std::vector<int64_t> late;  // forward, then back 2-8 s, and 4-10 min
  for (int i = 0; i < 120; ++i) {
    int64_t t = 20000 + i * 400;
    // Records with i % 9 == 4 step back 2 to 8 s. Those with i % 13 == 6 step back 4 to 10
    // minutes; for i = 6, 22400 - 240000 - 90000 = -307600 ms, about 5 minutes before start.
    if (i % 9 == 4) t -= 2000 + (i % 7) * 1000;
    if (i % 13 == 6) t -= 4 * 60000 + (i % 5) * 90000;
    late.push_back(t);
  }
  std::vector<int64_t> future = crossing;  // some a day ahead of the clock
  // Every tenth record from index 3 moves a day ahead, far past the clock at start + 2 min plus
  // the 5-minute tolerance.
  for (std::size_t i = 3; i < future.size(); i += 10) future[i] += 24 * 3600 * 1000;
  std::vector<int64_t> busy(400);  // a busy second: more keys than a small capacity
  // 400 records at 0 to 399 ms, all within the first second after start.
  for (std::size_t i = 0; i < busy.size(); ++i) busy[i] = static_cast<int64_t>(i % 1000);
  const std::vector<Case> cases = {
      {"one second", same_second, {}, 500, false, false},
      {"crossing seconds and minutes", crossing, {}, 500, false, false},
      {"late records", late, {}, 500, false, true},
      {"future records", future, {}, 500, false, true},
      {"shed panels", crossing, {"requests", "vhosts", "browsers"}, 500, false, false},
      // Keys with more visitors in one second than a sparse counter holds.
      {"busy second", busy, {}, 500, false, false},
      {"past capacity", busy, {}, 2, true, false},
  };
  // Batch sizes cycle through each list: single records, pairs, the mix 5, 1, 13, and one batch
  // holding every record.
  const std::vector<std::vector<std::size_t>> cuts = {{1}, {2}, {5, 1, 13}, {1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    Stream s;
    for (int64_t ms : c.offsets_ms) s.Add(start + milliseconds(ms), rng);
    // A record without a time and one without a record reach no bucket.
    s.Add(kNoTime, rng);
    s.obs.push_back(Observation{});
    // The clock sits 2 minutes after start, so every offset but the day-ahead ones is within the
    // tolerance.
    ManualClock clock(start + minutes(2));
    BucketOptions o;
    o.shed = c.shed;
    o.topK = c.topK;
    // Small live and minute rings (5 and 3 slots) make the late offsets fall out of them while the
    // hour ring still holds them.
    RingSet one(5, 3, 168, 31, clock);
    for (const auto& ob : s.obs) one.Observe(o, ob);
    for (const auto& cut : cuts) {
      SCOPED_TRACE(::testing::Message() << "cut " << cut[0] << " (" << cut.size() << " sizes)");
      RingSet batched(5, 3, 168, 31, clock);
      std::span<const Observation> rest(s.obs);
      for (std::size_t i = 0; !rest.empty(); ++i) {
        // The last batch is clamped to the records left.
        std::size_t n = std::min(cut[i % cut.size()], rest.size());
        batched.ObserveBatch(o, rest.first(n));
        rest = rest.subspan(n);
      }
      EXPECT_EQ(ExpectSameRings(one, batched), c.past_capacity);
    }
    EXPECT_GT(one.FindRing("live")->All().size(), 0u);
    if (c.drops) {
      // The two without a time are late in every ring; the others too old
      // for the live and minute rings still count in the hour ring.
      EXPECT_TRUE(one.FutureDropped() > 0 || (one.FindRing("live")->LateDropped() > 2 &&
                                              one.FindRing("minute")->LateDropped() > 2 &&
                                              one.FindRing("hour")->LateDropped() == 2));
    }
  }
}

}  // namespace
}  // namespace nv::webstats
