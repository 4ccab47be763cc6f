#include "modsecurityaudit/collector.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "base/listing.h"
#include "testing/temp_root.h"

namespace nv::modsecurityaudit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Counts the heap in use, to show what a read holds at most.
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void* CountedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  auto now = g_heap_now.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
             static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  g_heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace
}  // namespace nv::modsecurityaudit

void* operator new(std::size_t n) { return nv::modsecurityaudit::CountedAlloc(n); }
void* operator new[](std::size_t n) { return nv::modsecurityaudit::CountedAlloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return nv::modsecurityaudit::CountedAlloc(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  nv::modsecurityaudit::CountedFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  nv::modsecurityaudit::CountedFree(p);
}
void operator delete(void* p) noexcept { nv::modsecurityaudit::CountedFree(p); }
void operator delete[](void* p) noexcept { nv::modsecurityaudit::CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { nv::modsecurityaudit::CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { nv::modsecurityaudit::CountedFree(p); }

namespace nv::modsecurityaudit {
namespace {

std::string Record(const std::string& id) {
  return R"({"transaction":{"unique_id":")" + id +
         R"(","time_stamp":"Tue Dec 15 11:59:26 2026","response":{"http_code":403},)"
         R"("messages":[{"message":"m","details":{"ruleId":"1"}}]}})"
         "\n";
}

// A small record of the native serial log.
std::string NativeRecord(const std::string& id) {
  return "--a1b2c3d4-A--\n[15/Dec/2026:11:59:26 +0000] " + id +
         " 192.0.2.1 40000 127.0.0.1 80\n--a1b2c3d4-B--\nGET / HTTP/1.1\nHost: shop.example\n\n"
         "--a1b2c3d4-H--\nAction: Intercepted (phase 2)\n\n--a1b2c3d4-Z--\n";
}

void Append(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << bytes;
}

void SetMtime(const std::string& path, int secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::vector<std::string> SpoolNames(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = ReadDirSorted(dir);
  if (!entries) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    c.LogPath = dir.Sub("audit.log");
    c.CheckpointPath = dir.Sub("var/modsecurity/checkpoint.json");
    c.Spool.Dir = dir.Sub("var/modsecurity/spool");
    c.NodeHint = "node-1";
    c.Log = &log;
  }

  std::vector<std::string> SpooledTransactions() {
    std::vector<std::string> ids;
    auto events = c.Peek(0);
    EXPECT_TRUE(events.has_value());
    if (events) {
      for (const auto& e : *events) ids.push_back(e.TransactionID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  int Read() {
    auto n = c.ReadNew();
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(-1);
  }

  nv::testing::TempDir dir;
  std::vector<std::string> lines;
  Logger log{"", [this](std::string_view l) { lines.emplace_back(l); }};
  ManualClock clock;
  FaultyWriter files{DiskWriter()};
  Collector c{clock, files};
};

TEST_F(CollectorTest, FirstReadSkipsWhatTheLogHoldsThenFollowsIt) {
  ASSERT_EQ(Read(), 0);  // no log yet: nothing, no checkpoint
  EXPECT_FALSE(FileExists(c.CheckpointPath));
  Append(c.LogPath, Record("old1") + Record("old2"));
  EXPECT_EQ(Read(), 0);
  auto cp = LoadCheckpoint(c.CheckpointPath);
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->Offset, static_cast<std::int64_t>(2 * Record("old1").size()));
  EXPECT_EQ(cp->Path, c.LogPath);
  EXPECT_NE(cp->Inode, 0u);

  Append(c.LogPath, Record("new1"));
  EXPECT_EQ(Read(), 1);
  EXPECT_THAT(SpooledTransactions(), ElementsAre("new1"));
  EXPECT_EQ(c.Stats.EventsParsed, 1u);
  EXPECT_EQ(c.Stats.SpoolDepth, 1);
  EXPECT_GT(c.Stats.SpoolBytes, 0u);
  EXPECT_EQ(c.Stats.LastEventUnix, 1797335966);  // 2026-12-15T11:59:26Z
  EXPECT_EQ(c.Stats.LastReadUnix, 1700000000);   // the collector's clock
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(Read(), 0);  // nothing new
  EXPECT_EQ(c.Stats.LastReadUnix, 1700000030);

  auto events = c.Peek(0);
  ASSERT_EQ(events->size(), 1u);
  ASSERT_TRUE(c.AckDelivered({(*events)[0].EventID, "no-such-event"}).has_value());
  EXPECT_EQ(c.Stats.SpoolDepth, 0);
  EXPECT_THAT(SpoolNames(c.Spool.Dir), ElementsAre());
}

TEST_F(CollectorTest, HalfARecordWaitsInTheCheckpoint) {
  Append(c.LogPath, "");
  Read();
  std::string rec = Record("split");
  Append(c.LogPath, rec.substr(0, 25));
  EXPECT_EQ(Read(), 0);
  auto text = ReadFile(c.CheckpointPath);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("\"carry\": \"" + base64::Encode(rec.substr(0, 25)) + "\""));
  Append(c.LogPath, rec.substr(25));
  EXPECT_EQ(Read(), 1);
  EXPECT_THAT(SpooledTransactions(), ElementsAre("split"));
  EXPECT_EQ(LoadCheckpoint(c.CheckpointPath)->Carry, "");
}

// The audit log's directory can be writable by the web server's user: a link
// put in the log's place is refused, and nothing of what it leads to is
// spooled for the control plane.
TEST_F(CollectorTest, LinkPlantedAtTheLogIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another uid";
  Append(c.LogPath, "");
  ASSERT_EQ(Read(), 0);
  const std::string secret = dir.Sub("root-only.log");
  Append(secret, Record("from-the-linked-file"));
  ASSERT_EQ(::unlink(c.LogPath.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), c.LogPath.c_str()), 0);
  ASSERT_EQ(::lchown(c.LogPath.c_str(), 12345, 12345), 0);
  auto n = c.ReadNew();
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n.error().message(), HasSubstr("is a symbolic link owned by uid 12345"));
  EXPECT_THAT(SpooledTransactions(), ElementsAre());
}

// The module keeps writing to its audit log after a rename until nginx
// restarts: what lands in the renamed file is read first, then the new log.
TEST_F(CollectorTest, RotationByRenameReadsTheRestOfTheOldFileThenTheNewOne) {
  Append(c.LogPath, "");
  Read();
  Append(c.LogPath, Record("a"));
  EXPECT_EQ(Read(), 1);
  Append(c.LogPath, Record("b") + Record("c").substr(0, 10));
  ASSERT_EQ(::rename(c.LogPath.c_str(), (c.LogPath + ".1").c_str()), 0);
  EXPECT_EQ(Read(), 1);  // b, from the renamed file
  Append(c.LogPath + ".1", Record("c").substr(10) + Record("d"));
  EXPECT_EQ(Read(), 2);  // c (its head was carried) and d
  Append(c.LogPath, Record("e"));
  EXPECT_EQ(Read(), 1);  // the renamed file is drained: the new log from its start
  Append(c.LogPath, Record("f"));
  EXPECT_EQ(Read(), 1);
  EXPECT_THAT(SpooledTransactions(), ElementsAre("a", "b", "c", "d", "e", "f"));
  EXPECT_EQ(c.Stats.ParseErrors, 0u);  // half of c was waited for, not lost
}

TEST_F(CollectorTest, ReplacedTruncatedOrMovedLogIsReadFromItsStart) {
  Append(c.LogPath, "");
  Read();
  Append(c.LogPath, Record("long-record-before-truncation") + Record("x").substr(0, 12));
  EXPECT_EQ(Read(), 1);
  // Truncated in place (copytruncate): same inode, smaller size.
  ASSERT_EQ(::truncate(c.LogPath.c_str(), 0), 0);
  Append(c.LogPath, Record("t"));
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(LoadCheckpoint(c.CheckpointPath)->Carry, "");  // x's head was dropped,
  EXPECT_EQ(c.Stats.ParseErrors, 1u);                      // and counted
  // Replaced by another file, with nothing left behind under ".1".
  std::string other = dir.Sub("other.log");
  Append(other, Record("r"));
  ASSERT_EQ(::rename(other.c_str(), c.LogPath.c_str()), 0);
  EXPECT_EQ(Read(), 1);
  // A new path in the settings starts that file from its beginning.
  c.LogPath = dir.Sub("moved.log");
  Append(c.LogPath, Record("m"));
  EXPECT_EQ(Read(), 1);
  EXPECT_THAT(SpooledTransactions(), ElementsAre("long-record-before-truncation", "m", "r", "t"));
}

// A collector of "audit.log" in dir, a new object over the same files each
// time (as after a restart of the agent).
Collector CollectorIn(const nv::testing::TempDir& dir, const Clock& clock) {
  Collector c(clock, DiskWriter());
  c.LogPath = dir.Sub("audit.log");
  c.CheckpointPath = dir.Sub("var/checkpoint.json");
  c.Spool.Dir = dir.Sub("var/spool");
  return c;
}

// Every record written before and after a rotation arrives exactly once,
// whatever the rotation looked like.
TEST(CollectorRotation, NoRecordIsLostOrRepeated) {
  struct Case {
    const char* name;
    const char* moved_to;  // nullptr: truncated in place instead
    bool restart;          // a new collector object after the rotation
    bool copied = false;   // moved_to is a copy, and the log truncated in place
    bool past = false;     // written again past the old offset before the read
  };
  for (const Case& tc : {
           Case{"truncated in place, written again past the old offset", nullptr, false},
           Case{"renamed to a dated name", "audit.log-20261215", false},
           Case{"renamed to .1", "audit.log.1", false},
           Case{"moved to another directory", "archive/audit.log", false},
           Case{"renamed to .1, agent restarted", "audit.log.1", true},
           Case{"renamed to a dated name, agent restarted", "audit.log-20261215", true},
           Case{"copied to .1 and truncated", "audit.log.1", false, true},
           Case{"copied to .1 and truncated, agent restarted", "audit.log.1", true, true},
           Case{"copied to a dated name and truncated, written again past the old offset",
                "audit.log-20261215", false, true, true},
       }) {
    SCOPED_TRACE(tc.name);
    nv::testing::TempDir dir;
    ManualClock clock;
    auto make = [&] { return CollectorIn(dir, clock); };
    Collector c = make();
    Append(c.LogPath, "");
    ASSERT_TRUE(c.ReadNew().has_value());
    std::vector<std::string> want;
    auto write = [&](const std::string& path, const std::string& id) {
      Append(path, Record(id));
      want.push_back(id);
    };
    auto read = [&] {
      auto n = c.ReadNew();
      EXPECT_TRUE(n.has_value()) << n.error().message();
    };
    if (tc.moved_to == nullptr) {
      for (const char* id : {"a1", "a2", "a3"}) write(c.LogPath, id);
      read();
      ASSERT_EQ(::truncate(c.LogPath.c_str(), 0), 0);
      // Longer ids: the new file outgrows the old offset before the next read.
      for (const char* id : {"b-one", "b-two", "b-three", "b-four", "b-five"}) {
        write(c.LogPath, id);
      }
      read();
    } else {
      for (const char* id : {"a1", "a2", "a3", "a4"}) write(c.LogPath, id);
      read();
      // Written after the last read, then the file moves away.
      write(c.LogPath, "a5");
      write(c.LogPath, "a6");
      ASSERT_TRUE(MkdirAll(dir.Sub("archive"), 0755).has_value());
      if (tc.copied) {
        Append(dir.Sub(tc.moved_to), ReadFile(c.LogPath).value_or(""));
        ASSERT_EQ(::truncate(c.LogPath.c_str(), 0), 0);
      } else {
        ASSERT_EQ(::rename(c.LogPath.c_str(), dir.Sub(tc.moved_to).c_str()), 0);
      }
      write(c.LogPath, "n1");
      if (tc.past) {
        for (const char* id : {"n2", "n3", "n4", "n5", "n6", "n7"}) write(c.LogPath, id);
      }
      if (tc.restart) c = make();
      read();
      read();
    }
    std::vector<std::string> got;
    auto events = c.Peek(0);
    ASSERT_TRUE(events.has_value());
    for (const auto& e : *events) got.push_back(e.TransactionID);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.Stats.ParseErrors, 0u);
  }
}

// After a truncation in place, only a copy that begins as the file the
// checkpoint stood in is read, and only as a regular file: a stale copy of
// an earlier rotation, or a link planted where the copy would be, is not.
// A link written since the last read stands where a generation would: it is
// counted as lost; what the log gained before it was emptied in place cannot
// be told, and is said.
TEST(CollectorRotation, OnlyTheRightCopyIsDrained) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& copy)> place;
    std::vector<std::string> want;
    std::uint64_t lost;
  };
  const Case cases[] = {
      {"the copy",
       [](const std::string& log, const std::string& copy) {
         Append(copy, ReadFile(log).value_or(""));
       },
       {"a1", "a2", "n1"},
       0},
      {"a stale copy of an earlier rotation",
       [](const std::string&, const std::string& copy) {
         Append(copy, Record("old"));
         SetMtime(copy, 1'600'000'000);  // rotation keeps the time of the last write
       },
       {"a1", "n1"},
       0},
      {"a link to the copy",
       [](const std::string& log, const std::string& copy) {
         const std::string target = DirOf(log) + "/kept-copy";
         Append(target, ReadFile(log).value_or(""));
         ASSERT_EQ(::symlink(target.c_str(), copy.c_str()), 0);
       },
       {"a1", "n1"},
       1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    nv::testing::TempDir dir;
    ManualClock clock;
    Collector c = CollectorIn(dir, clock);
    Append(c.LogPath, "");
    ASSERT_TRUE(c.ReadNew().has_value());
    Append(c.LogPath, Record("a1"));
    ASSERT_EQ(c.ReadNew().value_or(-1), 1);
    Append(c.LogPath, Record("a2"));
    tc.place(c.LogPath, c.LogPath + ".1");
    ASSERT_EQ(::truncate(c.LogPath.c_str(), 0), 0);
    Append(c.LogPath, Record("n1"));
    ASSERT_TRUE(c.ReadNew().has_value());
    std::vector<std::string> got;
    for (const auto& e : c.Peek(0).value_or(std::vector<Event>{})) got.push_back(e.TransactionID);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(c.Stats.ParseErrors, tc.lost);
  }
}

// The file's bytes gzip-compressed to path (its time kept, as rotation
// does), the file removed.
void GzipTo(const std::string& from, const std::string& path) {
  std::string bytes = ReadFile(from).value_or("");
  struct stat st {};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  ASSERT_EQ(gzclose(gz), Z_OK);
  struct timespec ts[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  ASSERT_EQ(::unlink(from.c_str()), 0);
}

// Rotation as logrotate does it: every numbered generation one up, the log
// to ".1" (compressed when asked), a new empty log.
void RotateLog(const std::string& log, bool compress) {
  for (int n = 20; n >= 1; --n) {
    for (const char* ext : {"", ".gz"}) {
      const std::string from = log + "." + std::to_string(n) + ext;
      if (FileExists(from)) {
        ASSERT_EQ(::rename(from.c_str(), (log + "." + std::to_string(n + 1) + ext).c_str()), 0);
      }
    }
  }
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  if (compress) GzipTo(log + ".1", log + ".1.gz");
  Append(log, "");
}

// What xz (or another compression this reader does not expand) leaves of
// from: a new file with from's time, from itself gone.
void PackBeyondReach(const std::string& from, const std::string& to) {
  struct stat st {};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  Append(to, "bytes this reader does not expand");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
  ASSERT_EQ(::unlink(from.c_str()), 0);
}

// ".1" compressed, and the result cut within its first bytes (its time kept).
void GzipCutShort(const std::string& log) {
  GzipTo(log + ".1", log + ".1.gz");
  struct stat st {};
  ASSERT_EQ(::stat((log + ".1.gz").c_str(), &st), 0);
  ASSERT_EQ(::truncate((log + ".1.gz").c_str(), 40), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (log + ".1.gz").c_str(), times, 0), 0);
}

std::vector<std::string> SpooledIn(Collector& c) {
  std::vector<std::string> ids;
  for (const auto& e : c.Peek(0).value_or(std::vector<Event>{})) ids.push_back(e.TransactionID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The module keeps writing to its audit log once it is renamed, and the new
// log stays empty until nginx restarts: the renamed file is followed (also
// once compressed and removed, through the descriptor held) until the new
// log is written.
TEST(CollectorRotation, ARenamedLogStillWrittenIsFollowedUntilTheNewOneIs) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "agent restarted before each read" : "agent running");
    nv::testing::TempDir dir;
    ManualClock clock;
    Collector c = CollectorIn(dir, clock);
    auto read = [&] {
      if (restart) c = CollectorIn(dir, clock);
      auto n = c.ReadNew();
      EXPECT_TRUE(n.has_value()) << n.error().message();
    };
    Append(c.LogPath, "");
    read();
    Append(c.LogPath, Record("a"));
    read();
    const std::string renamed = c.LogPath + ".1";
    // The module's descriptor, kept across the rename.
    std::ofstream module(c.LogPath, std::ios::app | std::ios::binary);
    RotateLog(c.LogPath, false);
    module << Record("b") << std::flush;
    read();
    module << Record("c") << std::flush;
    read();
    std::vector<std::string> want = {"a", "b", "c", "e"};
    if (!restart) {
      // Compressed and removed while the module still writes to it: only a
      // descriptor reaches what it writes next.
      std::ofstream keep(renamed, std::ios::app | std::ios::binary);
      RotateLog(c.LogPath, true);  // the empty log becomes ".1", the old one ".2"
      GzipTo(c.LogPath + ".2", c.LogPath + ".2.gz");
      keep << Record("d") << std::flush;
      read();
      want.insert(want.begin() + 3, "d");
    }
    EXPECT_EQ(SpooledIn(c), std::vector<std::string>(want.begin(), want.end() - 1));
    // nginx restarted: the module writes to the new log.
    Append(c.LogPath, Record("e"));
    read();
    read();
    EXPECT_EQ(SpooledIn(c), want);
    EXPECT_EQ(c.Stats.ParseErrors, 0u);
  }
}

// A drain of compressed generations cut by the read's cap, with more
// rotations between the capped reads: every record once, nothing lost.
TEST(CollectorRotation, CappedReadsAcrossCompressedGenerationsAndNewRotations) {
  nv::testing::TempDir dir;
  ManualClock clock;
  auto make = [&] {
    Collector c = CollectorIn(dir, clock);
    c.MaxReadBytes = static_cast<std::int64_t>(Record("a1").size() + 10);
    return c;
  };
  Collector c = make();
  Append(c.LogPath, "");
  ASSERT_TRUE(c.ReadNew().has_value());
  std::vector<std::string> want;
  auto write = [&](const std::string& id) {
    Append(c.LogPath, Record(id));
    want.push_back(id);
  };
  for (const char* id : {"a1", "a2", "a3", "a4"}) write(id);
  RotateLog(c.LogPath, true);
  for (const char* id : {"b1", "b2", "b3"}) write(id);
  ASSERT_EQ(c.ReadNew().value_or(-1), 1);
  RotateLog(c.LogPath, true);
  write("c1");
  c = make();  // restarted in the middle of the oldest generation
  ASSERT_EQ(c.ReadNew().value_or(-1), 1);
  RotateLog(c.LogPath, true);
  write("d1");
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.ReadNew().has_value());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(SpooledIn(c), want);
  EXPECT_EQ(c.Stats.ParseErrors, 0u);
}

// Dated generations named by a date format of the operator's choice: the
// order they were written in is their times', not their names', and each
// is drained once whatever the two names compare as.
TEST(CollectorRotation, DatedGenerationsAreDrainedInTheOrderTheyWereWritten) {
  const struct {
    const char* name;
    const char* older;
    const char* newer;
  } cases[] = {
      {"year first (the default)", "audit.log-20261130", "audit.log-20261201"},
      {"day first, across a month's end", "audit.log-30112026", "audit.log-01122026"},
      {"month's short name", "audit.log-Nov30", "audit.log-Dec01"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    nv::testing::TempDir dir;
    ManualClock clock;
    Collector c = CollectorIn(dir, clock);
    Append(c.LogPath, "");
    ASSERT_TRUE(c.ReadNew().has_value());
    Append(c.LogPath, Record("a1"));
    ASSERT_EQ(c.ReadNew().value_or(-1), 1);
    // The agent stopped; two rotations, a day apart.
    Append(c.LogPath, Record("a2"));
    SetMtime(c.LogPath, 1'795'000'000);
    ASSERT_EQ(::rename(c.LogPath.c_str(), dir.Sub(tc.older).c_str()), 0);
    Append(c.LogPath, Record("b1"));
    SetMtime(c.LogPath, 1'795'086'400);
    ASSERT_EQ(::rename(c.LogPath.c_str(), dir.Sub(tc.newer).c_str()), 0);
    Append(c.LogPath, Record("c1"));
    for (int i = 0; i < 3; ++i) {
      c = CollectorIn(dir, clock);
      auto n = c.ReadNew();
      EXPECT_TRUE(n.has_value()) << n.error().message();
    }
    EXPECT_EQ(SpooledIn(c), (std::vector<std::string>{"a1", "a2", "b1", "c1"}));
    EXPECT_EQ(c.Stats.ParseErrors, 0u);
  }
}

// The checkpoint keeps the record under way until a later read ends it:
// what it holds of a request stays as secret as the audit log itself.
TEST_F(CollectorTest, ARecordUnderWayIsKeptOnlyWhereOthersCannotReadIt) {
  Append(c.LogPath, "");
  Read();
  const std::string planted = "Zq7hQx4Lw9pV2mR";
  Append(c.LogPath,
         R"({"transaction":{"unique_id":"a1","request":{"headers":{"Authorization":"Bearer )" +
             planted);
  Read();
  auto text = ReadFile(c.CheckpointPath);
  ASSERT_TRUE(text.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(c.CheckpointPath.c_str(), &st), 0);
  const bool others_read = (st.st_mode & 0004) != 0;
  const bool holds =
      base64::Decode(json::Parse(*text)->value("carry", "")).value_or("").find(planted) !=
      std::string::npos;
  EXPECT_FALSE(others_read && holds) << "mode " << std::oct << (st.st_mode & 0777) << "\n" << *text;
}

// What rotation left that cannot be read is counted and logged once, however
// often the log is read afterwards, and what can be read arrives. A file
// whose rest went into a form that cannot be read is one loss, not one for
// the file and one for the form; none when its rest was read before, or
// when it was read to its end before it went into that form.
TEST(CollectorRotation, WhatCannotBeReadIsCountedOnce) {
  struct Case {
    const char* name;
    // After the records a1 (read) and a2 (not yet) went to the log, which
    // then became ".1", and b1 went to the new log.
    std::function<void(const std::string& log)> damage;
    std::vector<std::string> want;
    std::vector<std::string> logged;
    // The agent runs on rather than restarting before each read: the file
    // read before is followed through the descriptor it holds.
    bool running = false;
    // a2 was read too before the rotation, the log being quiet since an
    // earlier tick of the clock file times come from: nothing of it was
    // left to lose.
    bool read_to_its_end = false;
  };
  const Case cases[] = {
      {"the generation read from removed",
       [](const std::string& log) { ASSERT_EQ(::unlink((log + ".1").c_str()), 0); },
       {"a1", "b1"},
       {"audit.log (inode "}},
      {"the generation read from removed, and the log too",
       [](const std::string& log) {
         ASSERT_EQ(::unlink((log + ".1").c_str()), 0);
         ASSERT_EQ(::unlink(log.c_str()), 0);
       },
       {"a1"},
       {"audit.log (inode "}},
      {"the generation read from became a link",
       [](const std::string& log) {
         const std::string kept = DirOf(log) + "/kept";
         ASSERT_EQ(::rename((log + ".1").c_str(), kept.c_str()), 0);
         ASSERT_EQ(::symlink(kept.c_str(), (log + ".1").c_str()), 0);
       },
       {"a1", "b1"},
       {"audit.log.1 cannot be read (a symbolic link, not followed)"}},
      {"the generation read from compressed as nothing this reader expands",
       [](const std::string& log) { PackBeyondReach(log + ".1", log + ".1.xz"); },
       {"a1", "b1"},
       {"audit.log.1.xz cannot be read (compressed as .xz"}},
      {"the generation read from compressed as nothing this reader expands, agent running",
       [](const std::string& log) { PackBeyondReach(log + ".1", log + ".1.xz"); },
       {"a1", "a2", "b1"},
       {},
       true},
      {"the generation read from compressed, and cut short",
       GzipCutShort,
       {"a1", "b1"},
       {"audit.log.1.gz: unexpected end"}},
      {"a generation between removed",
       [](const std::string& log) {
         RotateLog(log, false);  // b1's file is ".1", the first one ".2"
         Append(log, Record("c1"));
         ASSERT_EQ(::unlink((log + ".1").c_str()), 0);
       },
       {"a1", "a2", "c1"},
       {"audit.log.1 is missing (removed before it was read)"}},
      {"a generation compressed as nothing this reader expands",
       [](const std::string& log) {
         RotateLog(log, false);
         Append(log, Record("c1"));
         ASSERT_EQ(::rename((log + ".1").c_str(), (log + ".1.zst").c_str()), 0);
       },
       {"a1", "a2", "c1"},
       {"audit.log.1.zst cannot be read (compressed as .zst"}},
      {"a compressed generation that is not gzip at all",
       [](const std::string& log) {
         RotateLog(log, false);
         Append(log, Record("c1"));
         ASSERT_EQ(::rename((log + ".1").c_str(), (log + ".1.gz").c_str()), 0);
       },
       {"a1", "a2", "c1"},
       {"audit.log.1.gz: incorrect header check"}},
      {"the generation read to its end compressed as nothing this reader expands",
       [](const std::string& log) { PackBeyondReach(log + ".1", log + ".1.xz"); },
       {"a1", "a2", "b1"},
       {},
       false,
       true},
      {"the generation read to its end compressed, and cut short",
       GzipCutShort,
       {"a1", "a2", "b1"},
       {},
       false,
       true},
      {"a record cut off at the end of a generation",
       [](const std::string& log) { Append(log + ".1", Record("cut").substr(0, 30)); },
       {"a1", "a2", "b1"},
       {"audit.log.1 ends inside a record"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    nv::testing::TempDir dir;
    ManualClock clock;
    std::vector<std::string> lines;
    Logger log("", [&](std::string_view l) { lines.emplace_back(l); });
    auto make = [&] {
      Collector c = CollectorIn(dir, clock);
      c.Log = &log;
      return c;
    };
    Collector c = make();
    Append(c.LogPath, "");
    ASSERT_TRUE(c.ReadNew().has_value());
    Append(c.LogPath, Record("a1"));
    ASSERT_EQ(c.ReadNew().value_or(-1), 1);
    Append(c.LogPath, Record("a2"));
    if (tc.read_to_its_end) {
      SetMtime(c.LogPath, 1700000000);
      ASSERT_EQ(c.ReadNew().value_or(-1), 1);
    }
    RotateLog(c.LogPath, false);
    Append(c.LogPath, Record("b1"));
    tc.damage(c.LogPath);
    std::uint64_t lost = 0;
    for (int i = 0; i < 3; ++i) {
      if (!tc.running) c = make();  // restarted: the file read before is found by name only
      auto n = c.ReadNew();
      EXPECT_TRUE(n.has_value()) << n.error().message();
      lost += c.Stats.ParseErrors;
    }
    EXPECT_EQ(SpooledIn(c), tc.want);
    EXPECT_EQ(lost, tc.logged.size());
    EXPECT_EQ(lines.size(), tc.logged.size());
    for (std::size_t i = 0; i < std::min(lines.size(), tc.logged.size()); ++i) {
      EXPECT_THAT(lines[i], HasSubstr("modsecurity audit records lost: "));
      EXPECT_THAT(lines[i], HasSubstr(tc.logged[i]));
    }
  }
}

// A record far larger than the byte limit becomes one event whose raw copy
// is its first bytes, with the length and hash of all of it; the read holds
// a bounded amount of memory however large the record, and the records
// around it arrive as well.
TEST(CollectorLargeRecord, OneEventCutButHashedWholeInBoundedMemory) {
  struct Case {
    const char* name;
    bool json;
    std::size_t body_bytes;
    bool restart;  // a new collector object once the record is half read
  };
  constexpr std::int64_t kLimit = 524288;
  for (const Case& tc : {Case{"native, 50 MB", false, 50u << 20, false},
                         Case{"json_v3, 12 MB", true, 12u << 20, false},
                         Case{"native, 12 MB, agent restarted midway", false, 12u << 20, true}}) {
    SCOPED_TRACE(tc.name);
    nv::testing::TempDir dir;
    ManualClock clock;
    auto make = [&] {
      Collector c = CollectorIn(dir, clock);
      c.MaxReadBytes = 4 << 20;
      return c;
    };
    Collector c = make();
    Append(c.LogPath, "");
    ASSERT_TRUE(c.ReadNew().has_value());

    // The record, written and hashed piece by piece.
    std::string head, tail;
    if (tc.json) {
      head = R"({"transaction":{"client_ip":"192.0.2.9","time_stamp":"Tue Dec 15 11:59:26 2026",)"
             R"("unique_id":"big","request":{"method":"POST","uri":"/upload","http_version":1.1,)"
             R"("headers":{"Host":"shop.example"},"body":")";
      tail = R"("},"response":{"http_code":403},"producer":{"secrules_engine":"Enabled"},)"
             R"("messages":[{"message":"SQLi","details":{"ruleId":"942100","severity":"2",)"
             R"("tags":["attack-sqli"]}}]}})";
    } else {
      head =
          "--4f2a9c1b-A--\n[15/Dec/2026:11:59:26 +0000] big 192.0.2.9 41000 127.0.0.1 80\n"
          "--4f2a9c1b-B--\nPOST /upload HTTP/1.1\nHost: shop.example\n\n--4f2a9c1b-C--\n";
      tail =
          "--4f2a9c1b-F--\nHTTP/1.1 403 Forbidden\n\n--4f2a9c1b-H--\n"
          "Message: Warning. [id \"942100\"] [msg \"SQLi\"] [severity \"CRITICAL\"] "
          "[tag \"attack-sqli\"]\nAction: Intercepted (phase 2)\n\n--4f2a9c1b-Z--\n";
    }
    // A body of JSON lines, as a bulk upload sends: nothing in it may be
    // taken for a record of its own.
    crypto::Sha256Hasher hasher;
    std::string prefix;  // the record's first kLimit bytes
    std::int64_t total = 0;
    {
      std::ofstream f(c.LogPath, std::ios::app | std::ios::binary);
      auto put = [&](std::string_view b) {
        f << b;
        hasher.Update(b);
        total += static_cast<std::int64_t>(b.size());
        if (prefix.size() < kLimit) prefix.append(b.substr(0, kLimit - prefix.size()));
      };
      put(head);
      std::string chunk;
      for (int n = 0; chunk.size() < (1u << 16); ++n) {
        chunk += tc.json ? "{\\\"index\\\":{\\\"_id\\\":" + std::to_string(n) + "}}\\n"
                         : "{\"index\":{\"_id\":" + std::to_string(n) + "}}\n";
      }
      for (std::size_t done = 0; done < tc.body_bytes; done += chunk.size()) put(chunk);
      put(tail);
      if (tc.json) f << "\n";  // between records, not part of one
    }
    Append(c.LogPath, tc.json ? Record("after") : NativeRecord("after"));
    const std::string want_sha = crypto::HexLower(hasher.Final());

    const std::int64_t base = g_heap_now.load();
    g_heap_peak.store(base);
    int events = 0;
    for (int i = 0; i < 100 && events < 2; ++i) {
      if (tc.restart && i == 1) c = make();
      auto n = c.ReadNew();
      ASSERT_TRUE(n.has_value()) << n.error().message();
      events += *n;
    }
    const std::int64_t held = g_heap_peak.load() - base;
    // The piece read, the carry and its encoding in the checkpoint, the
    // record's first bytes and field sections: a fixed multiple of the byte
    // limit, never the record.
    EXPECT_LT(held, 12 * kLimit) << "bytes held at most by one read";
    EXPECT_LT(c.PeakHeldBytes(), static_cast<std::size_t>(6 * kLimit));

    auto spooled = c.Peek(0);
    ASSERT_TRUE(spooled.has_value());
    ASSERT_EQ(spooled->size(), 2u);
    const Event* big = nullptr;
    for (const auto& e : *spooled) {
      if (e.TransactionID == "big") big = &e;
    }
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->Format, tc.json ? "json_v3" : "native");
    EXPECT_TRUE(big->RawTruncated);
    EXPECT_EQ(big->RawBytes, total);
    EXPECT_EQ(big->RawSHA256, want_sha);
    EXPECT_EQ(base64::Decode(big->RawBase64).value(), prefix);
    // Fields from before and after the body.
    EXPECT_EQ(big->ClientIP, "192.0.2.9");
    EXPECT_EQ(big->Method, "POST");
    EXPECT_EQ(big->URI, "/upload");
    EXPECT_EQ(big->Host, "shop.example");
    EXPECT_EQ(big->Status, 403);
    ASSERT_EQ(big->RuleHits.size(), 1u);
    EXPECT_EQ(big->RuleHits[0].RuleID, "942100");
    EXPECT_EQ(big->Action, "blocked");
    EXPECT_EQ(c.Stats.EventsOversized, 1u);
    EXPECT_EQ(c.Stats.ParseErrors, 0u);
  }
}

TEST_F(CollectorTest, CorruptCheckpointIsSetAsideAndReadingRestartsAtTheEnd) {
  Append(c.LogPath, Record("before"));
  ASSERT_TRUE(MkdirAll(DirOf(c.CheckpointPath), 0755).has_value());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(WriteFileInPlace(c.CheckpointPath, "{\"offset\": \"x", 0644).has_value());
    EXPECT_EQ(Read(), 0);
    EXPECT_EQ(ReadFile(c.CheckpointPath + ".corrupt").value_or(""), "{\"offset\": \"x");
    Append(c.LogPath, Record("after" + std::to_string(round)));
    EXPECT_EQ(Read(), 1);
  }
  EXPECT_THAT(SpooledTransactions(), ElementsAre("after0", "after1"));
  ASSERT_EQ(lines.size(), 1u);  // logged once
  EXPECT_THAT(lines[0], HasSubstr("checkpoint is corrupt"));
  EXPECT_THAT(lines[0], HasSubstr(c.CheckpointPath + ".corrupt"));

  // A checkpoint that cannot be read at all is an error, left where it is.
  ASSERT_EQ(::unlink(c.CheckpointPath.c_str()), 0);
  ASSERT_TRUE(MkdirAll(c.CheckpointPath, 0755).has_value());
  auto r = c.ReadNew();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr(c.CheckpointPath));
}

TEST(Checkpoint, DecodeErrorsAreCorruptReadErrorsAreNot) {
  nv::testing::TempDir dir;
  for (const char* bad :
       {"", "[]", "{\"inode\": -1}", "{\"offset\": -5}", "{\"carry\": \"%%\"}", "{\"path\": 3}"}) {
    std::string p = dir.Write("cp.json", bad);
    auto cp = LoadCheckpoint(p);
    ASSERT_FALSE(cp.has_value()) << bad;
    EXPECT_TRUE(cp.error().Is(ErrorCode::kInvalid)) << bad;
  }
  EXPECT_EQ(LoadCheckpoint(dir.Sub("missing.json")).value(), Checkpoint{});
  Checkpoint want{"/var/log/x", 42, 7, std::string("a\0b", 3), "", "", 0};
  ASSERT_TRUE(SaveCheckpoint(DiskWriter(), dir.Sub("d/cp.json"), want).has_value());
  EXPECT_EQ(LoadCheckpoint(dir.Sub("d/cp.json")).value(), want);
  EXPECT_EQ(ReadFile(dir.Sub("d/cp.json")).value(),
            "{\n  \"path\": \"/var/log/x\",\n  \"inode\": 42,\n  \"offset\": 7,\n"
            "  \"carry\": \"YQBi\"\n}");
  want = Checkpoint{"/var/log/x", 42, 7, "", "native", std::string(64, 'a'), 1024};
  ASSERT_TRUE(SaveCheckpoint(DiskWriter(), dir.Sub("d/cp.json"), want).has_value());
  EXPECT_EQ(LoadCheckpoint(dir.Sub("d/cp.json")).value(), want);
}

TEST_F(CollectorTest, EachReadIsCapped) {
  Append(c.LogPath, "");
  Read();
  std::string all;
  for (int i = 0; i < 5; ++i) all += Record("r" + std::to_string(i));
  Append(c.LogPath, all);
  c.MaxReadBytes = static_cast<std::int64_t>(Record("r0").size() + 7);
  int total = 0, reads = 0;
  for (; reads < 20 && total < 5; ++reads) total += Read();
  EXPECT_EQ(total, 5);
  EXPECT_GE(reads, 5);
  EXPECT_EQ(LoadCheckpoint(c.CheckpointPath)->Offset, static_cast<std::int64_t>(all.size()));
  EXPECT_THAT(SpooledTransactions(), ElementsAre("r0", "r1", "r2", "r3", "r4"));
}

// A read stopped by its cap saw bytes it did not take: the log emptied in
// place before the next read loses them, and that is counted and logged.
TEST_F(CollectorTest, BytesSeenButNotReadAreCountedWhenTheLogIsEmptied) {
  Append(c.LogPath, "");
  Read();
  Append(c.LogPath, Record("r0") + Record("r1"));
  c.MaxReadBytes = static_cast<std::int64_t>(Record("r0").size());
  EXPECT_EQ(Read(), 1);
  ASSERT_EQ(::truncate(c.LogPath.c_str(), 0), 0);
  Append(c.LogPath, Record("n"));
  EXPECT_EQ(Read(), 1);
  EXPECT_THAT(SpooledTransactions(), ElementsAre("n", "r0"));
  EXPECT_EQ(c.Stats.ParseErrors, 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("modsecurity audit records lost: " + c.LogPath));
}

// A failed spool write leaves the checkpoint where it was, so the same
// bytes are parsed again and give the same events.
TEST_F(CollectorTest, SpoolWriteFailureKeepsTheCheckpoint) {
  Append(c.LogPath, "");
  Read();
  auto before = LoadCheckpoint(c.CheckpointPath).value();
  Append(c.LogPath, Record("kept"));
  std::string real_dir = c.Spool.Dir;
  c.Spool.Dir = dir.Write("not-a-dir", "x");
  EXPECT_FALSE(c.ReadNew().has_value());
  EXPECT_EQ(LoadCheckpoint(c.CheckpointPath).value(), before);
  c.Spool.Dir = real_dir;
  EXPECT_EQ(Read(), 1);
  EXPECT_THAT(SpooledTransactions(), ElementsAre("kept"));
}

// Whichever write of a read fails (an event's spool file, the checkpoint
// after it), the read reports it, the checkpoint on disk stays as it was,
// and the next read spools every event once.
TEST_F(CollectorTest, FailedWriteIsReportedAndTheNextReadRetries) {
  struct Case {
    const char* name;
    std::size_t nth;    // the write of the read that fails
    const char* where;  // where that write goes
  };
  for (const Case& tc : {
           Case{"first event's spool file", 1, "var/spool/"},
           Case{"second event's spool file", 2, "var/spool/"},
           Case{"checkpoint after the spool", 3, "var/checkpoint.json"},
       }) {
    SCOPED_TRACE(tc.name);
    nv::testing::TempDir d;
    FaultyWriter w{DiskWriter()};
    Collector col(clock, w);
    col.LogPath = d.Sub("audit.log");
    col.CheckpointPath = d.Sub("var/checkpoint.json");
    col.Spool.Dir = d.Sub("var/spool");
    Append(col.LogPath, "");
    ASSERT_TRUE(col.ReadNew().has_value());
    const std::string before = ReadFile(col.CheckpointPath).value();
    const std::size_t writes_before = w.Paths().size();
    Append(col.LogPath, Record("k1") + Record("k2"));
    w.FailNth(tc.nth, Error("write: no space left on device"));
    auto failed = col.ReadNew();
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().message(), HasSubstr("no space left on device"));
    ASSERT_EQ(w.Paths().size(), writes_before + tc.nth);  // nothing written after it
    EXPECT_THAT(w.Paths().back(), HasSubstr(d.Sub(tc.where)));
    EXPECT_EQ(ReadFile(col.CheckpointPath).value(), before);
    w.Heal();
    auto again = col.ReadNew();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, 2);
    auto spooled = col.Peek(0);
    ASSERT_TRUE(spooled.has_value());
    std::vector<std::string> ids;
    for (const auto& e : *spooled) ids.push_back(e.TransactionID);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("k1", "k2"));
    EXPECT_EQ(LoadCheckpoint(col.CheckpointPath)->Offset,
              static_cast<std::int64_t>((Record("k1") + Record("k2")).size()));
    EXPECT_EQ(col.ReadNew().value(), 0);  // nothing read twice
  }
}

// A failed write in the read that follows a rotation (the rest of the old
// file, the mark that it is finished, the new log) is retried by the next
// read; every record arrives, none is counted lost.
TEST(CollectorRotation, AFailedWriteAfterARotationLosesNothing) {
  // The read writes a2's spool file, the old file's checkpoint, the mark
  // that it is finished, b1's spool file and the new log's checkpoint.
  for (std::size_t nth : {2, 3, 4}) {
    SCOPED_TRACE(fmt::format("write {} fails", nth));
    nv::testing::TempDir dir;
    ManualClock clock;
    FaultyWriter w{DiskWriter()};
    Collector c(clock, w);
    c.LogPath = dir.Sub("audit.log");
    c.CheckpointPath = dir.Sub("var/checkpoint.json");
    c.Spool.Dir = dir.Sub("var/spool");
    Append(c.LogPath, "");
    ASSERT_TRUE(c.ReadNew().has_value());
    Append(c.LogPath, Record("a1"));
    ASSERT_TRUE(c.ReadNew().has_value());
    Append(c.LogPath, Record("a2"));
    RotateLog(c.LogPath, false);
    Append(c.LogPath, Record("b1"));
    w.FailNth(nth, Error("write: no space left on device"));
    EXPECT_FALSE(c.ReadNew().has_value());
    w.Heal();
    for (int i = 0; i < 3; ++i) {
      auto n = c.ReadNew();
      EXPECT_TRUE(n.has_value()) << n.error().message();
    }
    EXPECT_EQ(SpooledIn(c), (std::vector<std::string>{"a1", "a2", "b1"}));
    EXPECT_EQ(c.Stats.ParseErrors, 0u);
  }
}

// A record too large to hold, read across several reads: a failed write at
// any point of it (the checkpoint, or the spool file of the record before
// it, of it or of the one after it) costs neither a record nor a byte of it.
TEST(CollectorLargeRecord, AFailedWriteAnywhereLosesNothing) {
  std::string body;
  for (int n = 0; body.size() < 6000; ++n) body += "line " + std::to_string(n) + "\n";
  const std::string big =
      "--4f2a9c1b-A--\n[15/Dec/2026:11:59:26 +0000] big 192.0.2.9 41000 127.0.0.1 80\n"
      "--4f2a9c1b-B--\nPOST /upload HTTP/1.1\nHost: shop.example\n\n--4f2a9c1b-C--\n" +
      body + "--4f2a9c1b-H--\nAction: Intercepted (phase 2)\n\n--4f2a9c1b-Z--\n";
  int failures = 0;
  // Read k of the record fails at its nth write, for every read it takes.
  constexpr int kReads = 3;  // what the three records take at 3000 bytes a read
  for (int k = 0; k < kReads; ++k) {
    for (std::size_t nth : {1, 2, 3}) {
      SCOPED_TRACE(fmt::format("read {} fails at write {}", k, nth));
      nv::testing::TempDir dir;
      ManualClock clock;
      FaultyWriter w{DiskWriter()};
      Collector c(clock, w);
      c.LogPath = dir.Sub("audit.log");
      c.CheckpointPath = dir.Sub("var/checkpoint.json");
      c.Spool.Dir = dir.Sub("var/spool");
      c.MaxEventBytes = 2048;
      c.MaxReadBytes = 3000;
      Append(c.LogPath, "");
      ASSERT_TRUE(c.ReadNew().has_value());
      Append(c.LogPath, NativeRecord("before") + big + NativeRecord("after"));
      int spooled_count = 0;
      for (int i = 0; i < 3 * kReads && (i <= k || spooled_count < 3); ++i) {
        if (i == k) w.FailNth(nth, Error("write: no space left on device"));
        auto n = c.ReadNew();
        if (i == k && !n) ++failures;
        w.Heal();
        spooled_count = static_cast<int>(c.Stats.SpoolDepth);
      }
      auto spooled = c.Peek(0);
      ASSERT_TRUE(spooled.has_value());
      std::vector<std::string> ids;
      for (const auto& e : *spooled) {
        ids.push_back(e.TransactionID);
        if (e.TransactionID == "big") {
          EXPECT_EQ(e.RawBytes, static_cast<std::int64_t>(big.size()));
          EXPECT_EQ(e.RawSHA256, crypto::Sha256Hex(big));
        }
      }
      EXPECT_THAT(ids, ::testing::UnorderedElementsAre("before", "big", "after"));
      EXPECT_EQ(c.Stats.ParseErrors, 0u);
    }
  }
  EXPECT_GE(failures, kReads);  // each read writes at least its checkpoint
}

Event MakeEvent(const std::string& id, std::size_t padding = 0) {
  Event e;
  e.EventID = id;
  e.TransactionID = id;
  e.OccurredAt = TimePoint(std::chrono::seconds(1797609566));
  e.Action = "blocked";
  e.RawBase64 = std::string(padding, 'A');
  return e;
}

TEST(SpoolTest, ByteLimitRemovesTheOldestFiles) {
  nv::testing::TempDir dir;
  Spool s{DiskWriter()};
  s.Dir = dir.Sub("spool");
  ASSERT_EQ(s.Enqueue({MakeEvent("b", 100), MakeEvent("a", 100), MakeEvent("c", 100)}).value(), 0);
  auto depth = s.Depth().value();
  EXPECT_EQ(depth.Files, 3);
  std::uint64_t one = depth.Bytes / 3;
  SetMtime(s.Dir + "/a.json", 1000);
  SetMtime(s.Dir + "/b.json", 900);
  SetMtime(s.Dir + "/c.json", 1100);
  // Room for two files once the new one is in: the oldest, b, goes.
  s.MaxBytes = static_cast<std::int64_t>(3 * one + one / 2);
  ASSERT_EQ(s.Enqueue({MakeEvent("d", 100)}).value(), 1);
  EXPECT_THAT(SpoolNames(s.Dir), ElementsAre("a.json", "c.json", "d.json"));
  // Smaller than one file: the file just written goes at once.
  s.MaxBytes = 10;
  EXPECT_EQ(s.Enqueue({MakeEvent("e", 100)}).value(), 4);
  EXPECT_THAT(SpoolNames(s.Dir), ElementsAre());
}

TEST(SpoolTest, PeekInNameOrderAndUnusableFilesMoveToDeadLetter) {
  nv::testing::TempDir dir;
  Spool s{DiskWriter()};
  s.Dir = dir.Sub("modsecurity/spool");
  std::vector<Event> events;
  for (int i = 59; i >= 0; --i) events.push_back(MakeEvent(fmt::format("ev{:02d}", i)));
  ASSERT_TRUE(s.Enqueue(events).has_value());
  // A torn file and one from an older writer, among the first names.
  dir.Write("modsecurity/spool/ev00.json", "{\"event_id\":\"ev00\",\"occ");
  dir.Write("modsecurity/spool/ev05.json", "{\"event_id\":\"ev05\",\"status\":\"x\"}");
  dir.Write("modsecurity/spool/.ev07.json.tmp-k3x9q2m7ab", "left by a crash");
  ASSERT_EQ(::mkdir((s.Dir + "/dir.json").c_str(), 0750), 0);
  auto batch = s.Peek(50);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 50u);
  EXPECT_EQ((*batch)[0].EventID, "ev01");
  EXPECT_EQ((*batch)[49].EventID, "ev51");
  EXPECT_EQ(s.DeadLettered, 2u);
  EXPECT_THAT(SpoolNames(dir.Sub("modsecurity/dead-letter")),
              ElementsAre("ev00.json", "ev05.json"));
  EXPECT_EQ(s.Depth().value().Files, 58);
  // The control plane rejected two: they leave the spool too.
  ASSERT_TRUE(s.DeadLetter({"ev01", "ev02", "gone"}).has_value());
  EXPECT_EQ(s.DeadLettered, 4u);
  EXPECT_EQ(s.Peek(1).value()[0].EventID, "ev03");
  EXPECT_EQ(s.Peek(0).value().size(), 56u);
}

TEST(SpoolTest, FileNamesStayInsideTheSpool) {
  for (const auto& [id, want] :
       std::vector<std::pair<std::string, std::string>>{{"../../etc/passwd", "______etc_passwd"},
                                                        {"", "unknown"},
                                                        {"a-b_C9", "a-b_C9"},
                                                        {"x/y.z", "x_y_z"}}) {
    EXPECT_EQ(sanitizeFileName(id), want) << id;
  }
  nv::testing::TempDir dir;
  Spool s{DiskWriter()};
  s.Dir = dir.Sub("spool");
  ASSERT_TRUE(s.Enqueue({MakeEvent("../escape"), MakeEvent("../escape")}).has_value());
  EXPECT_THAT(SpoolNames(s.Dir), ElementsAre("___escape.json"));
  EXPECT_FALSE(FileExists(dir.Sub("escape.json")));
  struct stat st {};
  ASSERT_EQ(::stat((s.Dir + "/___escape.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(s.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace nv::modsecurityaudit
