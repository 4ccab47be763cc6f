/*
 * Tests the ring checkpoint end to end. A filled RingSet is saved, reloaded and compared bucket by
 * bucket. Files built by hand with Frame, RingHeader and BucketRecord reach each rejection in
 * DecodeRings and check its exact message. Further tests cover the fallback to coarser rings under
 * a size limit, a missing file against an unreadable one, restoring into a smaller ring, and the
 * not_after guard against buckets dated far ahead.
 */
#include "webstats/counters/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "base/files.h"
#include "testing/temp_root.h"
#include "webstats/counters/binary.h"

namespace nv::webstats {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const TimePoint kNoon = FromUnixSeconds(1773144000);  // 2026-03-10 12:00:00 UTC

// Frames a payload the way EncodeFile does: magic, version, 32-bit length, payload and the zlib
// CRC-32 of the payload. A version other than 1 lets a test reach the version check.
std::string Frame(std::string_view payload, uint8_t version = 1) {
  ByteWriter w;
  w.Bytes("NVSR");
  w.U8(version);
  w.U32(uint32_t(payload.size()));
  w.Bytes(payload);
  w.U32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size())));
  return w.Take();
}

// Builds the header DecodeRing reads before the buckets: the kind as a 16-bit length plus its
// bytes, then the slot and bucket counts. Tests can state any geometry with it, including
// impossible ones.
std::string RingHeader(std::string_view kind, uint32_t slots, uint32_t buckets) {
  ByteWriter w;
  w.U16(uint16_t(kind.size()));
  w.Bytes(kind);
  w.U32(slots);
  w.U32(buckets);
  return w.Take();
}

// A bucket record with no visitors and the given status and panel counts;
// the panels are empty top-k counters under ids p0, p1, ...
std::string BucketRecord(TimePoint start, uint32_t statuses, uint32_t panels) {
  ByteWriter w;
  w.I64(start.time_since_epoch().count());
  for (int i = 0; i < 6; ++i) w.I64(1);
  w.F64(2.5);
  w.F64(2.5);
  for (int i = 0; i < 24; ++i) w.I64(0);
  w.U32(statuses);
  for (uint32_t i = 0; i < statuses; ++i) {
    w.U32(i);
    w.I64(1);
  }
  w.U32(0);
  w.U32(panels);
  std::string blob = TopK().MarshalBinary();
  for (uint32_t i = 0; i < panels; ++i) {
    std::string id = "p" + std::to_string(i);
    w.U16(uint16_t(id.size()));
    w.Bytes(id);
    w.U32(uint32_t(blob.size()));
    w.Bytes(blob);
  }
  return w.Take();
}

// The clock sits 30 seconds past noon. Add builds a record, keeps it in records so the raw pointer
// in the observation stays valid, and observes it into set.
struct Fixture {
  ManualClock clock{kNoon + seconds(30)};
  RingSet set{300, 180, 168, 31, clock};
  std::vector<std::unique_ptr<Record>> records;

  void Add(TimePoint t, const std::string& uri, int status, const std::string& visitor) {
    auto r = std::make_unique<Record>();
    r->Time = t;
    r->URI = uri;
    r->Host = "example.org";
    r->Status = status;
    r->Bytes = 512;
    r->RequestTime = 0.125;
    r->RemoteAddr = visitor;
    Observation o;
    o.rec = r.get();
    o.visitorHash = HLLHash(visitor);
    o.notFound = status == 404;
    o.failed = status > 399;
    o.hour = 12;
    o.browser = "Firefox 120";
    set.Observe(BucketOptions{}, o);
    records.push_back(std::move(r));
  }

  // Builds 400 records spread up to 199 minutes plus up to two hours back, over 37 URIs and 50
  // visitors, with every seventh record a 404. For example, i = 8 lands 8 minutes and 2 hours
  // before noon, on /p8, with status 200, from v8.
  void Fill() {
    for (int i = 0; i < 400; ++i) {
      Add(kNoon - minutes(i % 200) - hours(i % 3), "/p" + std::to_string(i % 37), i % 7 ? 200 : 404,
          "v" + std::to_string(i % 50));
    }
  }
};

TEST(Checkpoint, RoundTripKeepsBucketsAndCounters) {
  Fixture f;
  f.Fill();
  testing::TempDir dir;
  // The parent directories do not exist yet, so this also checks that SaveRings creates them.
  std::string path = dir.Sub("var/webstats/rings.bin");
  ASSERT_TRUE(SaveRings(DiskWriter(), path, &f.set, 0));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto loaded = LoadRings(path, f.clock);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  RingSet& back = **loaded;
  // The loaded set refers to the very clock it was loaded with, not to a copy.
  EXPECT_EQ(&back.clock(), &f.clock);
  EXPECT_EQ(back.FindRing("live"), nullptr);
  for (const char* kind : {"minute", "hour", "day"}) {
    auto want = f.set.FindRing(kind)->All();
    auto got = back.FindRing(kind)->All();
    ASSERT_EQ(got.size(), want.size()) << kind;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]->Start, want[i]->Start);
      EXPECT_EQ(got[i]->Hits, want[i]->Hits);
      EXPECT_EQ(got[i]->NotFound, want[i]->NotFound);
      EXPECT_EQ(got[i]->RespTimeSumMs, want[i]->RespTimeSumMs);
      EXPECT_EQ(got[i]->Status, want[i]->Status);
      EXPECT_EQ(got[i]->VisitTime, want[i]->VisitTime);
      EXPECT_EQ(got[i]->Visitors->Count(), want[i]->Visitors->Count());
      ASSERT_EQ(got[i]->Panels.size(), want[i]->Panels.size());
      for (const auto& [id, t] : want[i]->Panels.List()) {
        const TopK* g = got[i]->Panels.Find(id);
        ASSERT_NE(g, nullptr) << id;
        EXPECT_EQ(g->MarshalBinary(), t->MarshalBinary()) << id;
      }
    }
  }
  // Restoring into fresh rings: the live ring stays empty.
  RingSet fresh(300, 180, 168, 31, f.clock);
  fresh.Restore(std::move(back));
  EXPECT_TRUE(fresh.FindRing("live")->All().empty());
  EXPECT_EQ(fresh.FindRing("hour")->All().size(), f.set.FindRing("hour")->All().size());
}

TEST(Checkpoint, FrameChecks) {
  // Framed correctly but with an empty payload, so only the missing count byte can fail it.
  std::string empty_ok = Frame("");
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  };
  std::string one_ring = Frame(std::string("\x01", 1) + RingHeader("day", 31, 0));
  std::string flipped = one_ring;
  // Byte 10 lies inside the payload, which starts at offset 9, so the stored CRC no longer
  // matches.
  flipped[10] ^= 0x01;
  // Cutting 5 bytes leaves the file shorter than 13 plus its stated length; 12 bytes is one below
  // the smallest frame.
  std::vector<Case> cases = {
      {"12 bytes", std::string("NVSR\x01\0\0\0\0\0\0\0", 12),
       "webstats: truncated ring checkpoint"},
      {"no count byte", empty_ok, "webstats: truncated ring checkpoint"},
      {"magic", "XVSR" + empty_ok.substr(4), "webstats: not a ring checkpoint"},
      {"version 2", Frame("\x00", 2), "webstats: ring checkpoint version 2 unsupported"},
      {"short payload", one_ring.substr(0, one_ring.size() - 5),
       "webstats: truncated ring checkpoint"},
      {"flipped bit", flipped, "webstats: ring checkpoint checksum mismatch"},
  };
  for (const auto& c : cases) {
    auto got = DecodeRings(c.file, WallClock());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // Bytes after the CRC are ignored: the file decodes, and only the one stored ring comes back.
  auto extra = DecodeRings(one_ring + "trailing", WallClock());
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_NE(extra->FindRing("day"), nullptr);
  EXPECT_EQ(extra->FindRing("hour"), nullptr);
}

TEST(Checkpoint, RecordLimits) {
  const char* kGeometry = "webstats: implausible ring geometry in checkpoint";
  // Frames a payload of a count byte (one ring by default) followed by body.
  auto ring_file = [](std::string body, uint8_t count = 1) {
    return Frame(std::string(1, char(count)) + body);
  };
  struct Case {
    const char* name;
    std::string file;
    const char* error;  // nullptr: accepted
  };
  // Each bound is accepted at its value and refused one past it. The cut-kind case states a length
  // of 9 but holds only 2 bytes, and the last case announces two rings but holds one.
  std::vector<Case> cases = {
      {"0 slots", ring_file(RingHeader("day", 0, 0)), kGeometry},
      {"1048577 slots", ring_file(RingHeader("day", 1048577, 0)), kGeometry},
      {"fewer slots than buckets", ring_file(RingHeader("day", 3, 4)), kGeometry},
      {"1048576 slots", ring_file(RingHeader("hour", 1048576, 0)), nullptr},
      {"4096 statuses", ring_file(RingHeader("day", 3, 1) + BucketRecord(kNoon, 4096, 0)), nullptr},
      {"4097 statuses", ring_file(RingHeader("day", 3, 1) + BucketRecord(kNoon, 4097, 0)),
       "webstats: implausible status map in checkpoint"},
      {"256 panels", ring_file(RingHeader("day", 3, 1) + BucketRecord(kNoon, 0, 256)), nullptr},
      {"257 panels", ring_file(RingHeader("day", 3, 1) + BucketRecord(kNoon, 0, 257)),
       "webstats: implausible panel count in checkpoint"},
      {"bucket cut short",
       ring_file(RingHeader("day", 3, 1) + BucketRecord(kNoon, 0, 0).substr(0, 50)),
       "webstats: truncated ring checkpoint"},
      {"kind cut short",
       ring_file(std::string("\x00\x09"
                             "da",
                             4)),
       "webstats: truncated ring checkpoint"},
      {"unknown kind", ring_file(RingHeader("week", 3, 0)),
       "webstats: unknown ring kind \"week\" in checkpoint"},
      {"count beyond records", ring_file(RingHeader("day", 3, 0), 2),
       "webstats: truncated ring checkpoint"},
  };
  for (const auto& c : cases) {
    auto got = DecodeRings(c.file, WallClock());
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(Checkpoint, CounterBlobErrorsPassThrough) {
  ByteWriter w;
  std::string b = BucketRecord(kNoon, 0, 0);
  // Replace the visitors length (0) and the panel count with a bad HLL blob.
  std::string head = b.substr(0, b.size() - 8);
  w.Bytes(head);
  w.U32(3);
  // Its leading byte is not 1, so UnmarshalBinary's version check fails and its message comes
  // through DecodeRings unchanged.
  w.Bytes(std::string("\x02\x0c\x00", 3));
  w.U32(0);
  auto got =
      DecodeRings(Frame(std::string("\x01", 1) + RingHeader("day", 3, 1) + w.Take()), WallClock());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "webstats: unsupported HLL binary version");

  std::string nan_bucket = BucketRecord(kNoon, 0, 0);
  ByteWriter nan;
  nan.F64(std::nan(""));
  // Offset 56 is RespTimeSumMs: 8 bytes of start plus six 8-byte counters.
  nan_bucket.replace(56, 8, nan.Take());
  got = DecodeRings(Frame(std::string("\x01", 1) + RingHeader("day", 3, 1) + nan_bucket),
                    WallClock());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "webstats: non-finite response time in checkpoint");
}

TEST(Checkpoint, FallsBackToCoarserRings) {
  Fixture f;
  f.Fill();
  auto all = EncodeRings(f.set, {"minute", "hour", "day"});
  auto hour_day = EncodeRings(f.set, {"hour", "day"});
  auto day = EncodeRings(f.set, {"day"});
  ASSERT_TRUE(all && hour_day && day);
  // Dropping the minute ring shrinks the file, which the limits below rely on.
  ASSERT_LT(hour_day->size(), all->size());

  testing::TempDir dir;
  std::string path = dir.Sub("rings.bin");
  // One byte under the full size forces the first fallback: the file equals the hour-and-day
  // encoding, with 2 in the count byte at offset 9.
  ASSERT_TRUE(SaveRings(DiskWriter(), path, &f.set, int64_t(all->size()) - 1));
  auto file = ReadFile(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, *hour_day);
  EXPECT_EQ((*file)[9], 2);  // the count byte

  // A limit equal to the full size fits, since only a size above the limit is refused.
  ASSERT_TRUE(SaveRings(DiskWriter(), path, &f.set, int64_t(all->size())));
  EXPECT_EQ(*ReadFile(path), *all);

  // Even the day ring alone exceeds this limit, so SaveRings fails and the earlier file is left as
  // it was.
  auto st = SaveRings(DiskWriter(), path, &f.set, int64_t(day->size()) - 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "webstats: ring checkpoint exceeds " + std::to_string(day->size() - 1) + " bytes");
  EXPECT_EQ(*ReadFile(path), *all);  // the previous file stays

  std::string other = dir.Sub("none/rings.bin");
  // With a 10-byte limit nothing fits, so SaveRings fails before it creates the directory. A null
  // set succeeds and writes nothing.
  EXPECT_FALSE(SaveRings(DiskWriter(), other, &f.set, 10));
  EXPECT_FALSE(FileExists(other));
  EXPECT_TRUE(SaveRings(DiskWriter(), other, nullptr, 10));
  EXPECT_FALSE(FileExists(other));
}

TEST(Checkpoint, MissingFileIsNoErrorUnreadableIs) {
  testing::TempDir dir;
  auto missing = LoadRings(dir.Sub("nope/rings.bin"), WallClock());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Reading a directory fails with an error other than not found, and LoadRings returns that
  // error.
  auto is_dir = LoadRings(dir.path(), WallClock());
  EXPECT_FALSE(is_dir);
}

TEST(Checkpoint, RestoreIntoSmallerRingKeepsNewest) {
  Fixture f;
  // 180 minute buckets, one per minute going back from noon.
  for (int i = 0; i < 180; ++i) f.Add(kNoon - minutes(i), "/x", 200, "v");
  auto bytes = EncodeRings(f.set, {"minute"});
  ASSERT_TRUE(bytes);
  auto loaded = DecodeRings(*bytes, f.clock);
  ASSERT_TRUE(loaded);
  // A set whose minute ring holds 60 buckets keeps the 60 newest, from 59 minutes before noon up
  // to noon.
  RingSet small(300, 60, 168, 31, f.clock);
  small.Restore(std::move(*loaded));
  auto got = small.FindRing("minute")->All();
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(got.front()->Start, kNoon - minutes(59));
  EXPECT_EQ(got.back()->Start, kNoon);
}

TEST(Checkpoint, FutureBucketIsSkippedWhileDecoding) {
  // An hour ring of 5 slots receives three buckets: one an hour before noon, one at noon and one
  // 300 days ahead.
  std::string body = RingHeader("hour", 5, 3) + BucketRecord(kNoon - hours(1), 0, 0) +
                     BucketRecord(kNoon, 0, 0) + BucketRecord(kNoon + hours(24 * 300), 0, 0);
  std::string file = Frame(std::string("\x01", 1) + body);
  auto unguarded = DecodeRings(file, WallClock());
  ASSERT_TRUE(unguarded);
  EXPECT_EQ(unguarded->FindRing("hour")->All().size(), 1u);  // the far bucket pushed the others out
  // With not_after at noon plus kMaxFutureSkew, the far bucket is dropped while decoding and the
  // other two stay.
  auto guarded = DecodeRings(file, WallClock(), kNoon + kMaxFutureSkew);
  ASSERT_TRUE(guarded);
  auto got = guarded->FindRing("hour")->All();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.back()->Start, kNoon);
}

}  // namespace
}  // namespace nv::webstats
