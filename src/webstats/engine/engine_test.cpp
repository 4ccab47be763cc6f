#include "webstats/engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/host_fake.h"
#include "base/time.h"
#include "testing/temp_root.h"
#include "testing/wait.h"
#include "webstats/counters/checkpoint.h"

namespace nv::webstats {
namespace {

using namespace std::chrono_literals;

// Collects the engine's log lines.
struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  nv::Logger logger{"", [this](std::string_view l) {
                      std::lock_guard lk(mu);
                      lines.emplace_back(l);
                    }};
  std::vector<std::string> Matching(std::string_view part) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

std::string JSONLine(TimePoint t, std::string_view addr, std::string_view uri, int status = 200,
                     std::string_view ua = "curl/8.1") {
  return fmt::format(
      R"({{"ts":"{}","host":"shop.example","remote_addr":"{}","method":"GET","uri":"{}","status":{},"bytes":100,"request_time":"0.010","http_user_agent":"{}"}})"
      "\n",
      FormatRFC3339Nano(t), addr, uri, status, ua);
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))) {}

  Options Base() {
    Options o;
    o.LogPaths = {log_};
    o.ReplayExisting = true;
    o.CheckpointPath = dir_.Sub("var/webstats/rings.bin");
    o.LogCheckpointPath = dir_.Sub("var/webstats/reader.json");
    o.Logger = &log_capture_.logger;
    o.Files = &files_;
    return o;
  }
  void Write(std::string_view text) {
    std::ofstream f(log_, std::ios::app | std::ios::binary);
    f << text;
  }

  nv::testing::TempDir dir_;
  std::string log_ = dir_.Sub("access.log");
  ManualClock clock_;
  CapturedLog log_capture_;
  FaultyWriter files_{DiskWriter()};
};

TEST(StandardLogPathsTest, OrderAndRepeats) {
  EXPECT_EQ(StandardLogPaths({"a", "b", "a", ""}, {"a", "Shop", ""}),
            (std::vector<std::string>{
                "/var/log/nginx/webapps/a/access.log", "/var/log/nginx/webapps/b/access.log",
                "/var/log/nginx/sites/a.access.log", "/var/log/nginx/sites/Shop.access.log",
                "/var/log/nginx/access.log", "/var/log/nginx/default-access.log"}));
  EXPECT_EQ(
      StandardLogPaths({}, {}),
      (std::vector<std::string>{"/var/log/nginx/access.log", "/var/log/nginx/default-access.log"}));
}

TEST_F(EngineTest, LogPathsPreferConfiguredThenDiscovered) {
  Options o = Base();
  o.LogPaths.clear();
  auto plain = New(clock_, o);
  EXPECT_EQ(plain->logPaths(), StandardLogPaths({}, {}));
  int calls = 0;
  o.DiscoverLogPaths = [&] {
    ++calls;
    return std::vector<std::string>{"/x/a.log"};
  };
  auto discovered = New(clock_, o);
  EXPECT_EQ(discovered->logPaths(), std::vector<std::string>{"/x/a.log"});
  discovered->IngestOnce(Context::Background());
  EXPECT_EQ(calls, 2);
  o.LogPaths = {"/y.log"};
  EXPECT_EQ(New(clock_, o)->logPaths(), std::vector<std::string>{"/y.log"});
}

TEST_F(EngineTest, DisabledEngine) {
  Options o = Base();
  o.Enabled = false;
  auto e = New(clock_, o);
  EXPECT_FALSE(e->Enabled());
  e->Run(Context::Background());  // returns at once
  auto r = e->Resolve(Context::Background(), Query{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "webstats: engine disabled on this node");
  auto ov = e->Overview(Context::Background(), "24h");
  ASSERT_FALSE(ov);
  EXPECT_EQ(ov.error().message(), "webstats: engine disabled on this node");
  webstats::Health h = e->Health();
  EXPECT_FALSE(h.Enabled);
  EXPECT_EQ(h.EngineVersion, "1.1.0");
  auto j = json::Encode(HealthJSON(h));
  ASSERT_TRUE(j);
  EXPECT_NE(j->find(R"("enabled":false,"engine_version":"1.1.0")"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("panels_shed":[])"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("last_snapshot_at":"0001-01-01T00:00:00Z")"), std::string::npos) << *j;
  EXPECT_TRUE(e->AddPushTarget(nullptr).has_value() == false);
}

TEST_F(EngineTest, PassCountsEveryKindOfLine) {
  TimePoint t = clock_.Now() - 10s;
  std::string text;
  // More records than one chunk holds, so the pass is counted in pieces.
  for (int i = 0; i < 2500; ++i)
    text += JSONLine(t, fmt::format("198.51.100.{}", i % 200), "/p" + std::to_string(i % 7));
  text += "\n";         // blank
  text += "garbage\n";  // not JSON
  text += R"({"uri":"/no-time"})"
          "\n";  // no time
  Write(text);
  auto e = New(clock_, Base());
  IngestStats st = e->IngestOnce(Context::Background());
  EXPECT_EQ(st.Lines, 2503);
  EXPECT_EQ(st.Parsed, 2500);
  EXPECT_EQ(st.Skipped, 1);
  EXPECT_EQ(st.ParseErrors, 1);
  EXPECT_EQ(st.Dropped, 1);
  webstats::Health h = e->Health();
  EXPECT_EQ(h.LinesParsedTotal, 2500);
  EXPECT_EQ(h.ParseErrorsTotal, 1);
  EXPECT_EQ(h.LinesDroppedTotal, 1);
  EXPECT_EQ(h.LogFilesWatched, 1);
  ASSERT_TRUE(h.LastIngestAt.has_value());
  EXPECT_EQ(*h.LastIngestAt, clock_.Now());
  EXPECT_GT(h.RingsMemoryBytes, 0);

  auto ov = e->Overview(Context::Background(), "live");
  ASSERT_TRUE(ov) << ov.error().message();
  EXPECT_EQ(ov->TotalRequests, 2500);
  EXPECT_EQ(ov->BytesSent, 250000);
  Query q;
  q.Panel = "requests";
  q.Window = "24h";
  auto r = e->Resolve(Context::Background(), q);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 7u);
  int64_t sum = 0;
  for (const auto& row : r->Rows) sum += row.Hits;
  EXPECT_EQ(sum, 2500);

  // A second pass sees nothing new.
  EXPECT_EQ(e->IngestOnce(Context::Background()).Lines, 0);
}

// A burst followed by silence: once the clock has left the live window
// behind, a pass without a line frees the live buckets; the longer windows,
// served by the other rings, answer as before.
TEST_F(EngineTest, QuietPassFreesTheLiveBucketsTheClockPassed) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += JSONLine(clock_.Now() - std::chrono::milliseconds(i), fmt::format("198.51.100.{}", i),
                     "/p" + std::to_string(i));
  }
  Write(text);
  Options o = Base();
  o.CheckpointEnabled = false;
  auto e = New(clock_, o);
  ASSERT_EQ(e->IngestOnce(Context::Background()).Parsed, 3000);
  Query q;
  q.Panel = "requests";
  q.Window = "24h";
  auto before = e->Resolve(Context::Background(), q);
  ASSERT_TRUE(before) << before.error().message();
  const int64_t busy = e->Health().RingsMemoryBytes;
  auto live = e->Overview(Context::Background(), "live");
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->TotalRequests, 3000);

  clock_.Advance(4min);
  EXPECT_EQ(e->IngestOnce(Context::Background()).Lines, 0);
  EXPECT_EQ(e->Health().RingsMemoryBytes, busy);  // still inside the live window

  clock_.Advance(2min);
  EXPECT_EQ(e->IngestOnce(Context::Background()).Lines, 0);
  const int64_t quiet = e->Health().RingsMemoryBytes;
  // The live ring held about a third of the estimate (its buckets hold the
  // same keys as the minute, hour and day buckets).
  EXPECT_LT(quiet, busy * 3 / 4) << busy;
  live = e->Overview(Context::Background(), "live");
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->TotalRequests, 0);
  auto after = e->Resolve(Context::Background(), q);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->Rows.size(), before->Rows.size());
  for (std::size_t i = 0; i < after->Rows.size(); ++i) {
    EXPECT_EQ(after->Rows[i].Key, before->Rows[i].Key);
    EXPECT_EQ(after->Rows[i].Hits, before->Rows[i].Hits);
  }
}

// A large pass whose context ends stops after the chunk in progress; the next
// pass, even by another engine that only has the saved cursors, counts the
// rest: every line once.
TEST_F(EngineTest, CancelledPassStopsEarlyAndTheNextResumes) {
  TimePoint t = clock_.Now() - 10s;
  constexpr int kLines = 5000;
  std::string text;
  for (int i = 0; i < kLines; ++i)
    text += JSONLine(t, fmt::format("198.51.100.{}", i % 200), "/p" + std::to_string(i));
  Write(text);
  Options o = Base();
  o.CheckpointEnabled = false;
  o.MaxLinesPerCycle = 100000;
  o.TopK = 2 * kLines;  // every URI keeps its own row
  auto first = New(clock_, o);
  Context ended = Context().WithCancel();
  ended.Cancel();
  IngestStats cut = first->IngestOnce(ended);
  EXPECT_GT(cut.Lines, 0);
  EXPECT_LT(cut.Lines, kLines / 2);
  EXPECT_EQ(cut.Parsed, cut.Lines);
  EXPECT_GT(cut.Read.PendingBytes, 0);
  // What the cut pass read is counted, and nothing more.
  auto ov = first->Overview(Context::Background(), "live");
  ASSERT_TRUE(ov) << ov.error().message();
  EXPECT_EQ(ov->TotalRequests, cut.Lines);

  auto next = New(clock_, o);
  IngestStats rest = next->IngestOnce(Context::Background());
  EXPECT_EQ(rest.Lines, kLines - cut.Lines);
  EXPECT_EQ(rest.Read.PendingBytes, 0);
  Query q;
  q.Panel = "requests";
  q.Window = "live";
  q.PerPage = 1000;
  auto r = next->Resolve(Context::Background(), q);
  ASSERT_TRUE(r) << r.error().message();
  // Each URI is on one line only: the rest starts right after the cut.
  EXPECT_EQ(r->Total, kLines - cut.Lines);
  EXPECT_EQ(r->Summary.MaxHits, 1);
  std::set<std::string> keys;
  for (const auto& row : r->Rows) keys.insert(row.Key);
  EXPECT_EQ(keys.count("/p" + std::to_string(cut.Lines)), 1u);
  EXPECT_EQ(keys.count("/p" + std::to_string(cut.Lines - 1)), 0u);
  EXPECT_TRUE(next->IngestOnce(Context::Background()).Lines == 0);
}

TEST_F(EngineTest, MemoryCeilingShedsInOrderAndResumes) {
  // Many distinct clients in every second of the live ring: the hosts panel
  // holds most of the memory.
  TimePoint base = clock_.Now() - 290s;
  std::string text;
  for (int s = 0; s < 280; ++s)
    for (int i = 0; i < 60; ++i)
      text += JSONLine(base + std::chrono::seconds(s),
                       fmt::format("2001:db8:{:x}:{:x}::{:x}", s, i, s * 131 + i), "/", 200,
                       fmt::format("agent-{}", i % 3));
  Write(text);
  Options o = Base();
  o.MaxMemoryMB = 1;
  o.MaxLinesPerCycle = 100000;
  auto e = New(clock_, o);
  e->IngestOnce(Context::Background());
  auto shed_lines = log_capture_.Matching("shedding panel");
  ASSERT_FALSE(shed_lines.empty());
  std::vector<PanelID> order = SheddablePanels();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "hosts");
  EXPECT_EQ(order[1], "referrers");
  for (std::size_t i = 0; i < shed_lines.size(); ++i)
    EXPECT_NE(shed_lines[i].find("webstats: memory ceiling 1 MB exceeded ("), std::string::npos);
  EXPECT_NE(shed_lines[0].find("— shedding panel hosts"), std::string::npos) << shed_lines[0];
  webstats::Health h = e->Health();
  ASSERT_EQ(h.PanelsShed.size(), shed_lines.size());
  EXPECT_TRUE(std::is_sorted(h.PanelsShed.begin(), h.PanelsShed.end()));
  EXPECT_LE(h.RingsMemoryBytes, 1048576);
  Query q;
  q.Panel = "hosts";
  q.Window = "live";
  auto r = e->Resolve(Context::Background(), q);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Shed);
  EXPECT_TRUE(r->Rows.empty());

  // Ten minutes later one request moves the live ring past every old
  // bucket; the estimate falls and the last shed panel comes back first.
  clock_.Advance(600s);
  Write(JSONLine(clock_.Now(), "192.0.2.1", "/"));
  e->IngestOnce(Context::Background());
  h = e->Health();
  if (h.RingsMemoryBytes < 1048576 / 2) {
    auto resumed = log_capture_.Matching("webstats: memory recovered — resuming panel ");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_NE(resumed[0].find(shed_lines.back().substr(shed_lines.back().rfind(' ') + 1)),
              std::string::npos);
    EXPECT_EQ(h.PanelsShed.size(), shed_lines.size() - 1);
  } else {
    ADD_FAILURE() << "estimate did not fall: " << h.RingsMemoryBytes;
  }
}

TEST_F(EngineTest, CloseEndsRunAfterAFinalCheckpoint) {
  Write(JSONLine(clock_.Now() - 90s, "192.0.2.1", "/a"));
  Options o = Base();
  o.IngestInterval = 10ms;
  auto e = New(clock_, o);
  std::thread t([&] { e->Run(Context::Background()); });
  // Run has read the log once and waits for its next tick.
  EXPECT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(e->Health().LinesParsedTotal, 1);
  e->Close();  // returns only once Run has
  EXPECT_TRUE(FileExists(o.CheckpointPath));
  EXPECT_TRUE(e->Health().CheckpointSavedAt.has_value());
  t.join();
  EXPECT_EQ(
      log_capture_
          .Matching("webstats: engine started: rings=300/180/168/31 top_k=500 max_memory=128MB")
          .size(),
      1u);
  EXPECT_TRUE(log_capture_.Matching("webstats: engine stopping").empty());
  e->Close();                     // twice is harmless
  e->Run(Context::Background());  // and a closed engine does not start again

  // The next engine restores the minute, hour and day rings.
  auto again = New(clock_, o);
  webstats::Health h = again->Health();
  EXPECT_TRUE(h.CheckpointLoaded);
  auto ov = again->Overview(Context::Background(), "1h");
  ASSERT_TRUE(ov) << ov.error().message();
  EXPECT_EQ(ov->TotalRequests, 1);
}

// A Run held in a step that does not end when asked (here the agent's
// discovery of log files) does not hold Close: after kEngineCloseWait of
// the engine's clock Close goes on, says so, and closes what it owns; the
// pass that was held ends, once free, after its first chunk of records.
TEST_F(EngineTest, CloseDoesNotWaitLongerThanItsLimitForAHeldRun) {
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += JSONLine(clock_.Now() - 30s, "192.0.2.1", "/p" + std::to_string(i));
  Write(many);
  Options o = Base();
  o.LogPaths.clear();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  o.DiscoverLogPaths = [&] {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return std::vector<std::string>{log_};
  };
  auto e = New(clock_, o);
  std::thread run([&] { e->Run(Context::Background()); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    e->Close();
    closed = true;
  });
  EXPECT_TRUE(clock_.AwaitWaiters(1));  // Close, waiting on the engine's clock
  EXPECT_FALSE(closed);
  clock_.Advance(kEngineCloseWait);
  EXPECT_TRUE(nv::testing::Eventually([&] { return closed.load(); }, 10s));
  EXPECT_EQ(log_capture_.Matching("webstats: engine did not stop within 3s").size(), 1u);
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  closer.join();
  run.join();
  EXPECT_EQ(e->Health().LinesParsedTotal, 1024);
  EXPECT_TRUE(log_capture_.Matching("webstats: engine stopping").empty());
}

// A checkpoint an engine wrote before request keys were masked: its
// credentials are hidden on restore, keys that meet are folded, and the file
// is written again at once without them.
TEST_F(EngineTest, CheckpointFromBeforeMaskingIsMaskedOnRestore) {
  Options o = Base();
  {
    RingSet old(300, 180, 168, 31, clock_);
    BucketOptions bo;
    for (const char* uri : {"/l?token=OLDSECRET1", "/l?token=OLDSECRET2", "/plain"}) {
      Record r;
      r.Time = clock_.Now() - 90s;
      r.URI = uri;
      r.Host = "shop.example";
      r.Status = 404;
      r.Referer = "https://user:OLDSECRET3@ref.example/";
      old.Observe(bo, BuildObservation(r, nullptr));
    }
    ASSERT_TRUE(MkdirAll(dir_.Sub("var/webstats"), 0755));
    ASSERT_TRUE(SaveRings(DiskWriter(), o.CheckpointPath, &old, kRingCheckpointLimit));
  }
  ASSERT_NE(ReadFile(o.CheckpointPath)->find("OLDSECRET1"), std::string::npos);
  auto e = New(clock_, o);
  EXPECT_TRUE(e->Health().CheckpointLoaded);
  for (const char* panel : {"requests", "not_found"}) {
    Query q;
    q.Panel = panel;
    q.Window = "1h";
    auto r = e->Resolve(Context::Background(), q);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Rows.size(), 2u) << panel;
    EXPECT_EQ(r->Rows[0].Key, "/l?token=[REDACTED]");
    EXPECT_EQ(r->Rows[0].Hits, 2);
  }
  Query q;
  q.Panel = "referring_sites";
  q.Window = "1h";
  auto sites = e->Resolve(Context::Background(), q);
  ASSERT_TRUE(sites);
  ASSERT_EQ(sites->Rows.size(), 1u);
  EXPECT_EQ(sites->Rows[0].Key, "ref.example");
  auto file = ReadFile(o.CheckpointPath);
  ASSERT_TRUE(file);
  for (const char* secret : {"OLDSECRET1", "OLDSECRET2", "OLDSECRET3"})
    EXPECT_EQ(file->find(secret), std::string::npos) << secret;
}

// The run loop reads the logs every ingest interval (two seconds by default)
// of the engine's clock, and not before.
TEST_F(EngineTest, RunIngestsOnTheEnginesClock) {
  Options o = Base();
  auto e = New(clock_, o);
  Write(JSONLine(clock_.Now(), "192.0.2.1", "/"));
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] { e->Run(ctx); });
  struct Step {
    std::chrono::milliseconds advance;
    bool write;  // a line is appended before the clock moves
    int64_t parsed;
  };
  const Step steps[] = {
      {0ms, false, 1},  // the first read at once
      {1999ms, true, 1}, {1ms, false, 2}, {2s, false, 2}, {1s, true, 2}, {1s, false, 3},
  };
  for (const auto& step : steps) {
    if (step.write) Write(JSONLine(clock_.Now(), "192.0.2.2", "/x"));
    clock_.Advance(step.advance);
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    EXPECT_EQ(e->Health().LinesParsedTotal, step.parsed);
  }
  ctx.Cancel();
  t.join();
}

TEST_F(EngineTest, ContextEndStopsRunWithItsLine) {
  Options o = Base();
  auto e = New(clock_, o);
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] { e->Run(ctx); });
  EXPECT_TRUE(clock_.AwaitWaiters(1));  // running, and waiting for its next tick
  ctx.Cancel();
  t.join();
  EXPECT_EQ(log_capture_.Matching("webstats: engine stopping").size(), 1u);
  EXPECT_TRUE(FileExists(o.CheckpointPath));
}

TEST_F(EngineTest, CheckpointSwitchedOff) {
  Options o = Base();
  o.CheckpointEnabled = false;
  ASSERT_TRUE(MkdirAll(dir_.Sub("var/webstats"), 0755));
  ASSERT_TRUE(WriteFileAtomic(o.CheckpointPath, "garbage", 0644));
  auto e = New(clock_, o);
  EXPECT_TRUE(log_capture_.Matching("ring checkpoint not restored").empty());
  e->saveCheckpoint();
  auto data = ReadFile(o.CheckpointPath);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "garbage");
  EXPECT_FALSE(e->Health().CheckpointLoaded);
  o.CheckpointEnabled = true;
  auto broken = New(clock_, o);
  EXPECT_EQ(log_capture_.Matching("webstats: ring checkpoint not restored: ").size(), 1u);
}

TEST_F(EngineTest, GeoProblemsAreLoggedNotFatal) {
  Options o = Base();
  o.GeoIPDatabase = dir_.Sub("none.mmdb");
  auto e = New(clock_, o);
  auto lines =
      log_capture_.Matching("webstats: geoip databases not loaded (geo/ASN panels empty): ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("none.mmdb"), std::string::npos);
}

TEST_F(EngineTest, QueriesWaitForAPlace) {
  Options o = Base();
  o.MaxConcurrentQueries = 1;
  auto e = New(clock_, o);
  // Queries from many threads at once all complete with one place.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; ++i)
    ts.emplace_back([&] {
      if (e->Resolve(Context::Background(), Query{})) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 5);
  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_TRUE(e->Resolve(done, Query{}));  // a free place is taken even then
}

// The last members of the health document, as the engine writes them.
std::string HealthTail(const webstats::Health& h) {
  auto j = json::Encode(HealthJSON(h));
  if (!j) return j.error().message();
  std::size_t at = j->find(R"("checkpoint_saved_at")");
  return at == std::string::npos ? *j : j->substr(at);
}

TEST_F(EngineTest, RecordsAheadOfTheClockAreCountedAndLoggedOncePerFile) {
  TimePoint now = clock_.Now();
  std::string other = dir_.Sub("other.log");
  Write(JSONLine(now - 10s, "192.0.2.1", "/past") + JSONLine(now + 6min, "192.0.2.1", "/ahead") +
        JSONLine(now + 4min, "192.0.2.1", "/near") + JSONLine(now + 7min, "192.0.2.1", "/ahead"));
  std::ofstream(other) << JSONLine(now + 6min, "192.0.2.2", "/ahead")
                       << JSONLine(now - 1s, "192.0.2.2", "/past");
  Options o = Base();
  o.LogPaths = {log_, other};
  auto e = New(clock_, o);
  IngestStats st = e->IngestOnce(Context::Background());
  EXPECT_EQ(st.Parsed, 6);
  webstats::Health h = e->Health();
  EXPECT_EQ(h.LinesFutureDroppedTotal, 3);  // 4 minutes ahead is still counted
  EXPECT_EQ(h.LinesDroppedTotal, 0);
  auto logged = log_capture_.Matching("ahead of the clock");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find(fmt::format(
                "webstats: {}: dropped a record dated {}, more than 5 minutes ahead of the clock "
                "({}); further ones are counted in health only\n",
                log_, FormatRFC3339Nano(now + 6min), FormatRFC3339Nano(now))),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("webstats: " + other + ": dropped a record dated "), std::string::npos)
      << logged[1];

  // Later passes count more, and name no file again.
  for (int pass = 0; pass < 2; ++pass) {
    clock_.Advance(2s);
    Write(JSONLine(clock_.Now() + 6min, "192.0.2.1", "/ahead"));
    std::ofstream(other, std::ios::app) << JSONLine(clock_.Now() + 10min, "192.0.2.2", "/ahead");
    e->IngestOnce(Context::Background());
  }
  h = e->Health();
  EXPECT_EQ(h.LinesFutureDroppedTotal, 7);
  EXPECT_EQ(log_capture_.Matching("ahead of the clock").size(), 2u);
  EXPECT_EQ(HealthTail(h),
            R"("checkpoint_saved_at":"0001-01-01T00:00:00Z","lines_future_dropped_total":7,)"
            R"("log_files_refused_total":0})");
}

// A log the web server's user could have planted a link for is refused,
// counted and named once, however many passes find it again; a file that
// leaves the list and returns later is a new file.
TEST_F(EngineTest, RefusedLogFileIsCountedAndLoggedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another uid";
  std::string secret = dir_.Write("secret", JSONLine(clock_.Now() - 1s, "192.0.2.9", "/secret"));
  std::string planted = dir_.Sub("planted.log");
  ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), 12345, 12345), 0);
  Write(JSONLine(clock_.Now() - 1s, "192.0.2.1", "/ok"));
  std::vector<std::string> paths = {log_, planted};
  Options o = Base();
  o.LogPaths.clear();
  o.DiscoverLogPaths = [&] { return paths; };
  auto e = New(clock_, o);
  const std::string line =
      "webstats: " + planted + " is a symbolic link owned by uid 12345, not root — not read\n";
  for (int pass = 0; pass < 3; ++pass) {
    IngestStats st = e->IngestOnce(Context::Background());
    EXPECT_EQ(st.Read.Refused.size(), 1u);
  }
  auto logged = log_capture_.Matching("not read");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].ends_with(line)) << logged[0];
  webstats::Health h = e->Health();
  EXPECT_EQ(h.LinesParsedTotal, 1);  // the secret was never read
  EXPECT_EQ(h.LogFilesRefusedTotal, 1);
  EXPECT_EQ(HealthTail(h),
            R"("checkpoint_saved_at":"0001-01-01T00:00:00Z","lines_future_dropped_total":0,)"
            R"("log_files_refused_total":1})");

  paths = {log_};
  e->IngestOnce(Context::Background());
  paths = {log_, planted};
  e->IngestOnce(Context::Background());
  EXPECT_EQ(log_capture_.Matching("not read").size(), 2u);
  EXPECT_EQ(e->Health().LogFilesRefusedTotal, 2);
}

TEST_F(EngineTest, RuntimeSnapshotFiles) {
  Write(JSONLine(clock_.Now() - 5s, "192.0.2.1", "/a", 404));
  std::string run = dir_.Sub("run");
  Options o = Base();
  o.RuntimeDir = run;
  auto e = New(clock_, o);
  e->IngestOnce(Context::Background());
  e->writeRuntimeSnapshots();
  for (const char* f : {"panels-live.json", "panels-24h.json", "overall.json", "health.json"}) {
    struct stat st;
    ASSERT_EQ(::stat((run + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
  }
  auto live = ReadFile(run + "/panels-live.json");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->back(), '}');
  auto doc = json::Parse(*live);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["window"], "live");
  EXPECT_EQ((*doc)["engine_version"], "1.1.0");
  EXPECT_FALSE(doc->contains("health"));
  EXPECT_EQ((*doc)["overall"]["total_requests"], 1);
  ASSERT_TRUE((*doc)["panels"].contains("not_found"));
  EXPECT_FALSE((*doc)["panels"].contains("overall"));
  EXPECT_EQ((*doc)["panels"]["not_found"]["rows"].size(), 1u);
  for (const auto& [id, p] : (*doc)["panels"].items()) EXPECT_LE(p["rows"].size(), 50u) << id;
  auto overall = json::Parse(*ReadFile(run + "/overall.json"));
  ASSERT_TRUE(overall);
  EXPECT_EQ((*overall)["window"], "24h");
  // health.json carries the previous cycle's time.
  auto health = json::Parse(*ReadFile(run + "/health.json"));
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["last_snapshot_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(*e->Health().LastSnapshotAt, clock_.Now());
  clock_.Advance(5s);
  e->writeRuntimeSnapshots();
  health = json::Parse(*ReadFile(run + "/health.json"));
  EXPECT_EQ((*health)["last_snapshot_at"], FormatRFC3339Nano(clock_.Now() - 5s));
}

TEST_F(EngineTest, RuntimeSnapshotWindowsAndFailures) {
  std::string run = dir_.Sub("run-live");
  Options o = Base();
  o.RuntimeDir = run;
  o.SnapshotWindows = {"live"};
  auto e = New(clock_, o);
  e->writeRuntimeSnapshots();
  EXPECT_TRUE(FileExists(run + "/panels-live.json"));
  EXPECT_FALSE(FileExists(run + "/overall.json"));

  o.RuntimeDir = dir_.Write("not-a-dir", "");
  o.SnapshotWindows = {};
  auto bad = New(clock_, o);
  bad->writeRuntimeSnapshots();
  EXPECT_EQ(log_capture_.Matching("webstats: snapshot write: ").size(), 1u);
  EXPECT_FALSE(bad->Health().LastSnapshotAt.has_value());

  o.RuntimeDir = "";
  New(clock_, o)->writeRuntimeSnapshots();  // switched off: nothing to do, nothing logged
  EXPECT_EQ(log_capture_.Matching("webstats: snapshot write: ").size(), 1u);
}

// Whichever of the engine's files cannot be written, the failure is logged,
// the file keeps what it held, the time of the last success stays (of the
// ring checkpoint, of the panel files), and the next cycle writes it with
// everything counted meanwhile: a new engine over the files has every line
// once.
TEST_F(EngineTest, FailedWriteKeepsTheFileAndTheNextCycleWritesIt) {
  enum Stamp { kNone, kCheckpoint, kSnapshot };
  struct Case {
    const char* file;
    const char* logged;
    Stamp stamp;
  };
  for (const Case& tc : {
           Case{"rings.bin", "webstats: checkpoint save: ", kCheckpoint},
           Case{"reader.json", "webstats: reader: ", kNone},
           Case{"run/panels-live.json", "webstats: snapshot write: ", kSnapshot},
           Case{"run/panels-24h.json", "webstats: snapshot write: ", kSnapshot},
           Case{"run/overall.json", "webstats: overall write: ", kNone},
           Case{"run/health.json", "webstats: health write: ", kNone},
       }) {
    SCOPED_TRACE(tc.file);
    nv::testing::TempDir d;
    const std::string log = d.Sub("access.log");
    Options o = Base();
    o.LogPaths = {log};
    o.CheckpointPath = d.Sub("rings.bin");
    o.LogCheckpointPath = d.Sub("reader.json");
    o.RuntimeDir = d.Sub("run");
    auto cycle = [&](Engine& e) {
      e.IngestOnce(Context::Background());
      e.saveCheckpoint();
      e.writeRuntimeSnapshots();
    };
    auto stamp = [&](Engine& e) {
      webstats::Health h = e.Health();
      return tc.stamp == kCheckpoint ? h.CheckpointSavedAt
             : tc.stamp == kSnapshot ? h.LastSnapshotAt
                                     : std::optional<TimePoint>();
    };
    auto append = [&](std::string_view uri) {
      std::ofstream f(log, std::ios::app | std::ios::binary);
      f << JSONLine(clock_.Now() - 90s, "192.0.2.1", uri);
    };
    const std::string target = d.Sub(tc.file);
    append("/one");
    auto e = New(clock_, o);
    cycle(*e);
    const std::string before = ReadFile(target).value();
    const auto stamp_before = stamp(*e);

    clock_.Advance(5s);
    append("/two");
    files_.FailPath(target, Error("write: no space left on device"));
    const std::size_t logged_before = log_capture_.Matching(tc.logged).size();
    cycle(*e);
    auto logged = log_capture_.Matching(tc.logged);
    EXPECT_EQ(logged.size(), logged_before + 1);
    if (!logged.empty()) {
      EXPECT_NE(logged.back().find("no space left on device"), std::string::npos) << logged.back();
    }
    EXPECT_EQ(ReadFile(target).value(), before);
    EXPECT_EQ(stamp(*e), stamp_before);

    files_.Heal();
    clock_.Advance(5s);
    cycle(*e);
    EXPECT_NE(ReadFile(target).value(), before);
    if (tc.stamp != kNone) {
      EXPECT_EQ(stamp(*e), clock_.Now());
    }
    e->Close();

    auto again = New(clock_, o);
    EXPECT_EQ(again->IngestOnce(Context::Background()).Lines, 0);
    auto ov = again->Overview(Context::Background(), "1h");
    EXPECT_TRUE(ov && ov->TotalRequests == 2);
  }
}

// An engine given no writer writes nothing behind its caller's back: each
// write fails and is logged.
TEST_F(EngineTest, WithoutAWriterNothingIsWrittenAndEachWriteSaysSo) {
  Write(JSONLine(clock_.Now() - 5s, "192.0.2.1", "/a"));
  Options o = Base();
  o.Files = nullptr;
  o.RuntimeDir = dir_.Sub("run");
  auto e = New(clock_, o);
  e->IngestOnce(Context::Background());
  e->saveCheckpoint();
  e->writeRuntimeSnapshots();
  EXPECT_FALSE(FileExists(o.CheckpointPath));
  EXPECT_FALSE(FileExists(o.LogCheckpointPath));
  EXPECT_FALSE(FileExists(o.RuntimeDir + "/panels-live.json"));
  EXPECT_EQ(log_capture_.Matching("the engine was given no file writer").size(), 3u);
  EXPECT_FALSE(e->Health().CheckpointSavedAt.has_value());
  EXPECT_FALSE(e->Health().LastSnapshotAt.has_value());
}

TEST_F(EngineTest, OptionsFromConfig) {
  paths::Paths p;
  p.VarDir = "/v";
  config::Config c;
  c.webstats.enabled = false;
  c.webstats.log_paths = {"/l.log"};
  c.webstats.parse_mode = "auto";
  c.webstats.top_k = 7;
  c.webstats.ring_day_slots = 3;
  c.webstats.checkpoint_enabled = false;
  c.webstats.geoip_database = "/g.mmdb";
  c.webstats.anonymize_client_ip = true;
  Options o = OptionsFromConfig(p, c);
  config::ResolvedWebstatsSettings w = c.ResolvedWebstats(p);
  EXPECT_FALSE(o.Enabled);
  EXPECT_EQ(o.LogPaths, std::vector<std::string>{"/l.log"});
  EXPECT_EQ(o.ParseMode, "auto");
  EXPECT_EQ(o.TopK, 7);
  EXPECT_EQ(o.RingDaySlots, 3);
  EXPECT_FALSE(o.CheckpointEnabled);
  EXPECT_TRUE(o.AnonymizeClientIP);
  EXPECT_EQ(o.GeoIPDatabase, "/g.mmdb");
  EXPECT_EQ(o.CheckpointPath, w.CheckpointPath);
  EXPECT_EQ(o.LogCheckpointPath, w.LogCheckpointPath);
  EXPECT_EQ(o.RuntimeDir, w.RuntimeDir);
  EXPECT_FALSE(o.DiscoverLogPaths);
  EXPECT_EQ(o.Logger, nullptr);
}

// Records what one push tick hands it: each (window, panels) it asks for,
// twice, as a receiver listing a window twice would.
struct RecordingTarget : PushTarget {
  std::vector<std::pair<Window, std::vector<PanelID>>> asks;
  std::vector<std::shared_ptr<const Snapshot>> got;
  void Push(SnapshotSource& snapshots, TimePoint) override {
    for (const auto& [w, panels] : asks) {
      got.push_back(snapshots.Get(w, panels));
      got.push_back(snapshots.Get(w, panels));
    }
  }
  void CloseChannel() override {}
};

// However many receivers ask, and however often, a tick builds each window
// and panel list once; the next tick builds afresh.
TEST_F(EngineTest, PushTickBuildsEachWindowAndPanelListOnce) {
  auto e = New(clock_, Base());
  Write(JSONLine(clock_.Now(), "192.0.2.1", "/"));
  e->IngestOnce(Context::Background());
  auto a = std::make_shared<RecordingTarget>();
  auto b = std::make_shared<RecordingTarget>();
  a->asks = {{"30d", {}}, {"live", {"hosts"}}};
  b->asks = {{"30d", {}}, {"live", {}}, {"live", {"hosts"}}, {"live", {"hosts", "asn"}}};
  ASSERT_TRUE(e->AddPushTarget(a));
  ASSERT_TRUE(e->AddPushTarget(b));
  e->broadcast();
  ASSERT_EQ(a->got.size(), 4u);
  ASSERT_EQ(b->got.size(), 8u);
  for (std::size_t i = 0; i < a->got.size(); i += 2) EXPECT_EQ(a->got[i], a->got[i + 1]);
  for (std::size_t i = 0; i < b->got.size(); i += 2) EXPECT_EQ(b->got[i], b->got[i + 1]);
  ASSERT_TRUE(a->got[0]);
  EXPECT_EQ(a->got[0], b->got[0]);  // "30d", no panels: one snapshot for both
  EXPECT_EQ(a->got[0]->Overall.TotalRequests, 1);
  ASSERT_TRUE(a->got[0]->Health.has_value());
  EXPECT_EQ(a->got[2], b->got[4]);  // "live" with hosts
  EXPECT_NE(b->got[2], b->got[4]);  // "live" without panels is another snapshot
  EXPECT_NE(b->got[4], b->got[6]);  // and so is another panel list
  EXPECT_EQ(b->got[4]->Panels.count("hosts"), 1u);
  auto first = a->got[0];
  a->got.clear();
  e->broadcast();
  ASSERT_TRUE(a->got[0]);
  EXPECT_NE(a->got[0], first);  // a new tick, a new snapshot
}

}  // namespace
}  // namespace nv::webstats
