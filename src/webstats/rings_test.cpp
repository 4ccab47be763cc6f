/*
 * Tests for the time-bucket rings and the per-bucket aggregation built on TopK panels. A RingSet
 * feeds each observation to four rings (live, minute, hour, day). Each Ring maps an instant to a
 * fixed-width slot and drops records older than its span. The tests cover late and future records,
 * skipped slots, half-open ranges, Bucket counters and panel keys, shedding panels, Place and
 * Restore, and memory estimates. Each Obs owns the Record its Observation points at, so it must
 * stay alive while Observe runs.
 */
#include "webstats/rings.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"

namespace nv::webstats {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-03-10 12:00:00 UTC
const TimePoint kNoon = FromUnixSeconds(1773144000);

// Couples a Record with an Observation whose rec points into this same object. Copying is deleted
// so that a copy's obs.rec can never point at another Obs's record.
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
    // A 404 sets both notFound and failed, because failed covers every status above 399.
    // CountsStatusZeroAndNotFound relies on both being set.
    obs.notFound = status == 404;
    obs.failed = status > 399;
    obs.hour = 12;
  }
  Obs(const Obs&) = delete;
};

// Returns -1 when the bucket has no such panel and 0 when the panel exists but lacks the key. This
// lets tests tell a shed or skipped panel from an unseen key.
int64_t Hits(const Bucket* b, std::string_view panel, std::string_view key) {
  const TopK* t = b->Panels.Find(panel);
  if (!t) return -1;
  auto e = t->Lookup(key);
  return e ? e->Hits : 0;
}

// With 300 one-second live slots, the head sits at kNoon. A record truncated to kNoon-299s is
// still in the span, while kNoon-300s is one slot too old and is counted as late. The minute ring
// puts both early records in one minute bucket and the head record in the next.
TEST(Ring, LateRecordsWithinAndBeyondTheSpan) {
  ManualClock clock(kNoon);
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  Obs head(kNoon + milliseconds(700));
  set.Observe(o, head.obs);
  Obs inside(kNoon - seconds(299) + milliseconds(200));  // 11:55:01.2
  set.Observe(o, inside.obs);
  Obs outside(kNoon - seconds(300));  // 11:55:00.0
  set.Observe(o, outside.obs);

  const Ring* live = set.FindRing("live");
  EXPECT_EQ(live->LateDropped(), 1);
  EXPECT_EQ(set.FindRing("minute")->LateDropped(), 0);
  auto all = live->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->Start, kNoon - seconds(299));
  EXPECT_EQ(all[1]->Start, kNoon);
  // The minute ring counted all three in two buckets.
  auto minutes_all = set.FindRing("minute")->All();
  ASSERT_EQ(minutes_all.size(), 2u);
  EXPECT_EQ(minutes_all[0]->Hits, 2);
  EXPECT_EQ(minutes_all[1]->Hits, 1);
}

// A 5-slot ring holds seconds 0..4. Moving to second 7 evicts 0..2 and leaves 5 and 6 empty, so
// All returns 3, 4 and 7. A jump of ten minutes is past the whole span and clears every slot.
TEST(Ring, AdvanceEmptiesSkippedSlots) {
  Ring r("live", 5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.BucketFor(kNoon + seconds(i)));
  EXPECT_EQ(r.All().size(), 5u);
  ASSERT_TRUE(r.BucketFor(kNoon + seconds(7)));  // skips 5 and 6
  auto all = r.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Start, kNoon + seconds(3));
  EXPECT_EQ(all[1]->Start, kNoon + seconds(4));
  EXPECT_EQ(all[2]->Start, kNoon + seconds(7));
  EXPECT_EQ(*r.HeadStart(), kNoon + seconds(7));

  ASSERT_TRUE(r.BucketFor(kNoon + minutes(10)));  // beyond the span
  all = r.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Start, kNoon + minutes(10));
}

// The two sub-second records share one live bucket, but the last live bucket is the one nine hours
// later, holding only c. All three records fall in the same day bucket.
TEST(Ring, SharedBucketsAndEmptyRing) {
  ManualClock clock(kNoon + hours(10));
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  EXPECT_TRUE(set.FindRing("day")->All().empty());
  EXPECT_FALSE(set.FindRing("day")->HeadStart());
  Obs a(kNoon + milliseconds(100));
  Obs b(kNoon + milliseconds(900));
  Obs c(kNoon + hours(9));
  for (auto* x : {&a, &b, &c}) set.Observe(o, x->obs);
  auto live = set.FindRing("live")->All();
  EXPECT_EQ(live.back()->Hits, 1);
  auto day = set.FindRing("day")->All();
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0]->Hits, 3);
  EXPECT_EQ(day[0]->Start, FromUnixSeconds(1773100800));  // midnight UTC
}

// Buckets are inserted newest first. Range returns those with Start in [from, to), oldest first:
// minutes 2, 3 and 4.
TEST(Ring, RangeIsHalfOpenAndOldestFirst) {
  Ring r("minute", 10);
  for (int i = 9; i >= 0; --i) r.BucketFor(kNoon + minutes(i));
  auto got = r.Range(kNoon + minutes(2), kNoon + minutes(5));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Start, kNoon + minutes(2));
  EXPECT_EQ(got[2]->Start, kNoon + minutes(4));
}

// Status 0 counts as a hit and as valid but adds no Status map entry, while the status_codes panel
// keys it as "0". An empty Host is keyed as "-". Two records of 0.25 s give a 500 ms sum and a 250
// ms max. The shared visitorHash counts as one visitor.
TEST(Bucket, CountsStatusZeroAndNotFound) {
  BucketOptions o;
  Bucket b;
  Obs zero(kNoon, 0);
  b.Observe(o, zero.obs);
  EXPECT_EQ(b.Hits, 1);
  EXPECT_EQ(b.Valid, 1);
  EXPECT_TRUE(b.Status.empty());
  EXPECT_EQ(Hits(&b, "status_codes", "0"), 1);

  Obs nf(kNoon, 404);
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
  EXPECT_DOUBLE_EQ(b.RespTimeSumMs, 500);
  EXPECT_DOUBLE_EQ(b.RespTimeMaxMs, 250);
}

// A RemoteAddr of "-", an empty browser and a non-404 status each cause the matching panel not to
// be created. Capacity 2000 for requests is the 4*K default applied by NormalizeTopKOptions to K
// 500.
TEST(Bucket, PanelKeysAndConditions) {
  BucketOptions o;
  Bucket b;
  Obs x(kNoon);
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

// 1e308 seconds overflows when converted to milliseconds, so all three values are non-finite by
// the time they are summed.
TEST(Bucket, NonFiniteTimesAreNeverStored) {
  BucketOptions o;
  Bucket b;
  for (double t : {std::nan(""), std::numeric_limits<double>::infinity(), 1e308}) {
    Obs x(kNoon);
    x.rec.RequestTime = t;
    b.Observe(o, x.obs);
  }
  EXPECT_TRUE(std::isfinite(b.RespTimeSumMs));
  EXPECT_TRUE(std::isfinite(b.RespTimeMaxMs));
  auto e = b.Panels.Find("requests")->Lookup("/index.html");
  EXPECT_TRUE(std::isfinite(e->RespTimeSumMs));
}

// BucketOptions.shed keeps the requests panel from being created in any ring. A later
// Shed("vhosts") removes vhosts and __vhost_not_found from existing buckets in every ring but
// leaves not_found.
TEST(RingSet, ShedPanelsAndVHostsTakesHidden) {
  ManualClock clock(kNoon);
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  o.shed = {"requests"};
  Obs nf(kNoon, 404);
  set.Observe(o, nf.obs);
  for (const auto& kind : RingKinds()) {
    const Bucket* b = set.FindRing(kind)->All()[0];
    EXPECT_EQ(b->Panels.Find("requests"), nullptr) << kind;
    EXPECT_NE(b->Panels.Find("vhosts"), nullptr) << kind;
    EXPECT_EQ(b->Hits, 1);
  }
  set.Shed("vhosts");
  for (const auto& kind : RingKinds()) {
    const Bucket* b = set.FindRing(kind)->All()[0];
    EXPECT_EQ(b->Panels.Find("vhosts"), nullptr) << kind;
    EXPECT_EQ(b->Panels.Find("__vhost_not_found"), nullptr) << kind;
    EXPECT_NE(b->Panels.Find("not_found"), nullptr) << kind;
  }
}

// A record four minutes ahead is within the tolerance and is counted. One 400 days ahead is only
// counted in FutureDropped: it creates no bucket and leaves every ring's head where it was.
TEST(RingSet, FutureRecordsAreDroppedNotAdvancing) {
  ManualClock clock(kNoon);
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  Obs now(kNoon);
  set.Observe(o, now.obs);
  Obs soon(kNoon + minutes(4));  // within the tolerance
  set.Observe(o, soon.obs);
  Obs wrong(kNoon + hours(24 * 400));
  set.Observe(o, wrong.obs);
  EXPECT_EQ(set.FutureDropped(), 1);
  EXPECT_EQ(set.FindRing("day")->All().size(), 1u);
  EXPECT_EQ(set.FindRing("minute")->All().size(), 2u);
  EXPECT_EQ(*set.FindRing("day")->HeadStart(), FromUnixSeconds(1773100800));
}

// An empty set costs 8 bytes per slot across all four rings. After one observation, each ring
// holds one bucket of equal size, which gives the 4 * b->MemoryBytes() term.
TEST(RingSet, MemoryEstimate) {
  ManualClock clock(kNoon);
  RingSet set(3, 2, 2, 1, clock);
  EXPECT_EQ(set.MemoryBytes(), 8 * (3 + 2 + 2 + 1));
  BucketOptions o;
  Obs x(kNoon);
  set.Observe(o, x.obs);
  const Bucket* b = set.FindRing("live")->All()[0];
  EXPECT_EQ(b->MemoryBytes(), 200 + 24 * 1 + b->Visitors->MemoryBytes() + b->Panels.MemoryBytes());
  EXPECT_EQ(set.MemoryBytes(), 8 * 8 + 4 * b->MemoryBytes());
}

// Placing 180 consecutive minutes into a 60-slot ring keeps only the newest 60, so hits run from
// 120 to 179. A later Place of an older in-span bucket truncates its Start to the minute and
// overwrites that slot.
TEST(Ring, PlaceRebuildsOrderAndKeepsNewest) {
  Ring src("minute", 180);
  for (int i = 0; i < 180; ++i) src.BucketFor(kNoon + minutes(i))->Hits = i;
  Ring dst("minute", 60);
  for (auto& b : src.TakeAll()) dst.Place(std::move(b));
  auto all = dst.All();
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front()->Hits, 120);
  EXPECT_EQ(all.back()->Hits, 179);
  // An older bucket inside the span replaces whatever was there.
  auto old = std::make_unique<Bucket>();
  old->Start = kNoon + minutes(150) + seconds(30);  // truncated on placing
  old->Hits = -1;
  dst.Place(std::move(old));
  EXPECT_EQ(dst.Range(kNoon + minutes(150), kNoon + minutes(151))[0]->Hits, -1);
}

// Restore drops the loaded set's future bucket. The live minute ring then keeps only its own kNoon
// bucket, and its head is not moved forward.
TEST(RingSet, RestoreSkipsFutureBuckets) {
  ManualClock clock(kNoon);
  RingSet loaded(1, 10, 10, 10, clock);
  for (int i : {-2, -1, 0}) loaded.FindRing("minute")->BucketFor(kNoon + minutes(i))->Hits = 1;
  auto future = std::make_unique<Bucket>();
  future->Start = kNoon + hours(48);
  loaded.FindRing("minute")->Place(std::move(future));  // wipes the older ones in `loaded`
  RingSet live(300, 180, 168, 31, clock);
  Obs x(kNoon);
  live.Observe(BucketOptions{}, x.obs);
  live.Restore(std::move(loaded));
  auto minute = live.FindRing("minute")->All();
  ASSERT_EQ(minute.size(), 1u);
  EXPECT_EQ(minute[0]->Start, kNoon);
  EXPECT_EQ(*live.FindRing("minute")->HeadStart(), kNoon);
}

// The minimum instant yields no bucket, while the maximum becomes the head. After that, min+48h is
// older than the 3-day span and is rejected too.
TEST(Ring, ExtremeInstantsAreDefined) {
  Ring r("day", 3);
  EXPECT_EQ(r.BucketFor(TimePoint::min()), nullptr);
  EXPECT_NE(r.BucketFor(TimePoint::max()), nullptr);
  EXPECT_EQ(r.BucketFor(TimePoint::min() + hours(48)), nullptr);  // too old now
  EXPECT_EQ(r.All().size(), 1u);
}

// An unknown kind falls back to a one-second width. HourKey pads to two digits but keeps longer
// numbers whole. A slot count of 0 is raised to 1.
TEST(RingKinds, WidthsAndHourKey) {
  EXPECT_EQ(RingKinds(), (std::vector<RingKind>{"live", "minute", "hour", "day"}));
  EXPECT_EQ(Width("day"), hours(24));
  EXPECT_EQ(Width("other"), seconds(1));
  EXPECT_EQ(HourKey(7), "07");
  EXPECT_EQ(HourKey(23), "23");
  EXPECT_EQ(HourKey(100), "100");
  EXPECT_EQ(Ring("live", 0).slot_count(), 1u);
}

}  // namespace
}  // namespace nv::webstats
