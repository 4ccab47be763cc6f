#include "webstats/channel/channel.h"

#if defined(__SANITIZE_ADDRESS__)
#define NV_CHANNEL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NV_CHANNEL_TEST_UNDER_ASAN 1
#endif
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "endpoint/http.h"

#include "webstats/channel/channel_session.h"
#include "webstats/channel/channel_test_util.h"
#include "webstats/counters/rings.h"
#include "webstats/ingest/enrich.h"
#include "webstats/ingest/mask.h"

namespace nv::webstats {
namespace {

using namespace std::chrono_literals;
using testutil::FakeEngine;
using testutil::LogLines;
using testutil::MemTransport;
using testutil::Wire;

nlohmann::json Doc(const std::string& line) { return nlohmann::json::parse(line); }

std::vector<std::string> Types(const std::vector<std::string>& frames) {
  std::vector<std::string> t;
  for (const auto& f : frames) t.push_back(Doc(f).value("type", ""));
  return t;
}

int CountType(const std::vector<std::string>& frames, const std::string& type) {
  int n = 0;
  for (const auto& t : Types(frames)) n += t == type;
  return n;
}

// A session over an in-memory wire, running on its own thread.
struct SessionRig {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  LogLines log;
  ManualClock clock;  // the pings wait on it; nothing else does
  std::shared_ptr<Channel> ch;
  Context parent = Context().WithCancel();
  std::unique_ptr<Session> session;
  std::optional<Status> result;
  std::jthread runner;

  explicit SessionRig(const std::function<void(ChannelOptions&)>& tweak = nullptr) {
    ChannelOptions o;
    o.Engine = engine;
    o.NodeID = " node-1 ";
    o.Logger = &log.logger;
    o.PingInterval = 1h;
    if (tweak) tweak(o);
    ch = NewChannel(clock, o);
  }
  void Start() {
    session = std::make_unique<Session>(*ch, std::make_unique<MemTransport>(wire), true, parent,
                                        "mem://gateway");
    runner = std::jthread([this] { result = session->Run(); });
    ASSERT_TRUE(wire->WaitWritten([](auto& w) { return !w.empty(); }));
  }
  void Stop() {
    parent.Cancel();
    if (runner.joinable()) runner.join();
  }
  ~SessionRig() { Stop(); }
  // The first written frame of this type after skipping `skip` of them.
  std::optional<nlohmann::json> Wait(const std::string& type, int skip = 0) {
    std::optional<nlohmann::json> found;
    wire->WaitWritten([&](const std::vector<std::string>& w) {
      int seen = 0;
      for (const auto& f : w) {
        auto d = Doc(f);
        if (d.value("type", "") == type && seen++ == skip) {
          found = d;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

TEST(ChannelAddresses, URLsAndOrigins) {
  struct Case {
    const char* base;
    const char* ws;
    const char* origin;
  };
  const Case cases[] = {
      {"https://cp.example:8443//", "wss://cp.example:8443/v1/webstats/channel",
       "https://cp.example:8443"},
      {" http://cp/ ", "ws://cp/v1/webstats/channel", "http://cp"},
      {"wss://cp/v1/webstats/channel", "wss://cp/v1/webstats/channel",
       "https://cp/v1/webstats/channel"},
      {"ws://cp", "ws://cp/v1/webstats/channel", "http://cp"},
      {"cp.example", "wss://cp.example/v1/webstats/channel", "https://cp.example"},
      {"HTTPS://cp", "wss://HTTPS://cp/v1/webstats/channel", "https://HTTPS://cp"},
      {"", "wss://localhost/v1/webstats/channel", "https://localhost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChannelURL(c.base), c.ws) << c.base;
    EXPECT_EQ(ChannelHTTPOrigin(c.base), c.origin) << c.base;
  }
  ChannelOptions o;
  o.DialURL = "wss://gw.example/v1/webstats/channel";
  auto ch = NewChannel(WallClock(), o);
  EXPECT_EQ(ch->dialURL(), "wss://gw.example/v1/webstats/channel");
  EXPECT_EQ(ch->httpOrigin(), "https://gw.example");
  o.HTTPBaseURL = " https://poll.example/ ";
  EXPECT_EQ(NewChannel(WallClock(), o)->httpOrigin(), "https://poll.example");
}

TEST(ChannelDefaults, FilledByNewChannel) {
  auto ch = NewChannel(WallClock(), ChannelOptions{});
  const auto& o = ch->options();
  EXPECT_EQ(o.Mode, "auto");
  EXPECT_EQ(o.AgentVersion, "dev");
  EXPECT_EQ(o.PingSeconds, 20);
  EXPECT_EQ(o.BackoffMaxSeconds, 60);
  EXPECT_EQ(o.MaxConcurrentQueries, 4);
  EXPECT_EQ(o.PushIntervalMsMin, 2000);
  EXPECT_EQ(o.WriteBuffer, 64);
  EXPECT_EQ(ch->maxFrameBytes(), 2000000);
  ChannelOptions spaces;
  spaces.Mode = "  ";
  EXPECT_EQ(NewChannel(WallClock(), spaces)->options().Mode, "  ");
}

TEST(ChannelBackoff, FactorBounds) {
  struct Case {
    double r;
    int64_t want_ns;
  };
  const Case cases[] = {{0.5, 1000000000},
                        {0.0, 500000000},
                        {0.9999, 1499900000},
                        {2.0, 1499000000},
                        {-3.0, 500000000}};
  for (const auto& c : cases)
    EXPECT_NEAR(static_cast<double>(BackoffWait(1s, c.r).count()), static_cast<double>(c.want_ns),
                2.0)
        << c.r;
}

TEST(ChannelBackoff, DialFailureClassification) {
  struct Case {
    std::optional<Error> err;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {Error("dial wss://x: connection refused", ErrorCode::kUnavailable), true},
      {Error("dial wss://x: websocket: bad handshake (status 403)", ErrorCode::kUnavailable), true},
      {Error("websocket: close 1000 ()", ErrorCode::kUnavailable), true},
      {Error("hello: websocket: close 1006 (abnormal closure): unexpected EOF",
             ErrorCode::kUnavailable),
       true},
      // The words alone decide nothing.
      {Error("websocket: close 1000 ()"), false},
      {Error("something 404 happened"), false},
      {Error("dial wss://x: upgrade: handshake refused"), false},
      {Error("read: i/o timeout", ErrorCode::kTimeout), false},
      {Error("dial wss://x: context canceled", ErrorCode::kCancelled), false},
      {Error("dial wss://x: i/o timeout", ErrorCode::kTimeout), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsDialFailure(c.err), c.want) << (c.err ? c.err->message() : "none");
}

// A clock that records each wait asked of it, returns at once, and ends the
// wait's context on the given turn.
class TurnClock : public ManualClock {
 public:
  explicit TurnClock(int turns) : turns_(turns) {}
  bool WaitUntil(const Context& ctx,
                 std::chrono::steady_clock::time_point deadline) const override {
    std::lock_guard lk(mu_);
    waits.push_back(deadline - SteadyNow());
    if (static_cast<int>(waits.size()) >= turns_) ctx.Cancel();
    return ctx.Done();
  }
  mutable std::vector<std::chrono::nanoseconds> waits;

 private:
  mutable std::mutex mu_;  // guards waits
  int turns_;
};

// Runs the channel with a dialer that always fails and a clock that records
// the waits; the context ends after `turns` waits.
std::vector<std::chrono::nanoseconds> Waits(int backoff_max, double r, int turns,
                                            int64_t* reconnects) {
  auto engine = std::make_shared<FakeEngine>();
  LogLines log;
  Context ctx = Context().WithCancel();
  ChannelOptions o;
  o.Engine = engine;
  o.Mode = "ws";
  o.Logger = &log.logger;
  o.BackoffMaxSeconds = backoff_max;
  o.RandFloat64 = [r] { return r; };
  o.Dialer = [](const Context&, const std::string&) -> nv::Result<std::unique_ptr<Transport>> {
    return Fail(Error("connection refused"));
  };
  TurnClock clock(turns);
  auto ch = NewChannel(clock, o);
  ch->Run(ctx);
  *reconnects = ch->Reconnects();
  return clock.waits;
}

TEST(ChannelRun, BackoffDoublesToTheCap) {
  int64_t reconnects = 0;
  auto w = Waits(0, 0.5, 9, &reconnects);
  std::vector<std::chrono::nanoseconds> want = {500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  EXPECT_EQ(w, want);
  EXPECT_EQ(reconnects, 9);  // every failed dial counts
  w = Waits(1, 0.0, 4, &reconnects);
  want = {250ms, 500ms, 500ms, 500ms};
  EXPECT_EQ(w, want);
}

TEST(ChannelRun, ModesPickTransports) {
  struct Case {
    const char* mode;
    bool want_ws_dial;
    bool want_longpoll;
    const char* want_log;  // "" for none expected beyond the usual
  };
  const Case cases[] = {
      {"ws", true, false, ""},
      {"  ", true, false, ""},
      {" LONGPOLL ", false, true, ""},
      {"auto", true, true,
       "WebSocket dial failed (dial wss://127.0.0.1:1/v1/webstats/channel: connection refused); "
       "falling back to long-poll"},
      {"Carrier-Pigeon", true, true, "unknown mode \"carrier-pigeon\" — treating as auto"},
  };
  for (const auto& c : cases) {
    auto engine = std::make_shared<FakeEngine>();
    LogLines log;
    int dials = 0;
    Context ctx = Context().WithCancel();
    ChannelOptions o;
    o.Engine = engine;
    o.Mode = c.mode;
    o.Logger = &log.logger;
    o.BaseURL = "https://127.0.0.1:1";  // nothing listens on loopback port 1
    o.Dialer = [&](const Context&, const std::string&) -> nv::Result<std::unique_ptr<Transport>> {
      ++dials;
      return Fail(Error("connection refused"));
    };
    TurnClock clock(1);
    auto ch = NewChannel(clock, o);
    ch->Run(ctx);
    EXPECT_EQ(dials > 0, c.want_ws_dial) << c.mode;
    EXPECT_EQ(log.Has("long-poll"), c.want_longpoll) << c.mode << "\n" << log.All();
    if (*c.want_log) {
      EXPECT_TRUE(log.Has(c.want_log)) << c.mode << "\n" << log.All();
    }
    EXPECT_EQ(ch->Reconnects(), 1) << c.mode;
  }
}

// A dial that runs into its own handshake limit while the channel's context
// is live has failed its opening handshake: "auto" falls back in that turn.
TEST(ChannelRun, AutoFallsBackWhenTheDialTimesOutOnItsOwn) {
  auto engine = std::make_shared<FakeEngine>();
  LogLines log;
  ChannelOptions o;
  o.Engine = engine;
  o.Mode = "auto";
  o.Logger = &log.logger;
  o.BaseURL = "https://127.0.0.1:1";
  o.Dialer = [](const Context&, const std::string&) -> nv::Result<std::unique_ptr<Transport>> {
    return Fail(Error("upgrade: i/o timeout", ErrorCode::kTimeout));
  };
  o.HTTPClient = std::make_shared<endpoint::HttpClient>(endpoint::TLSConfig{}, 100ms);
  TurnClock clock(1);
  auto ch = NewChannel(clock, o);
  ch->Run(Context().WithCancel());
  EXPECT_TRUE(
      log.Has("webstats channel: WebSocket dial failed (dial "
              "wss://127.0.0.1:1/v1/webstats/channel: upgrade: i/o timeout); falling "
              "back to long-poll"))
      << log.All();
  EXPECT_EQ(ch->Reconnects(), 1);
}

TEST(ChannelRun, DisabledEngineDialsNothing) {
  auto engine = std::make_shared<FakeEngine>();
  engine->enabled = false;
  LogLines log;
  bool dialed = false;
  ChannelOptions o;
  o.Engine = engine;
  o.Logger = &log.logger;
  o.Dialer = [&](const Context&, const std::string&) -> nv::Result<std::unique_ptr<Transport>> {
    dialed = true;
    return Fail(Error("no"));
  };
  auto ch = NewChannel(WallClock(), o);
  Context ctx = Context().WithTimeout(100ms);
  ch->Run(ctx);
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(dialed);
  EXPECT_TRUE(log.Has("webstats channel: engine disabled — not dialing"));
}

TEST(ChannelRun, CancellationEndsAnEstablishedSessionAtOnce) {
  auto engine = std::make_shared<FakeEngine>();
  auto wire = std::make_shared<Wire>();
  LogLines log;
  ChannelOptions o;
  o.Engine = engine;
  o.Mode = "ws";
  o.Logger = &log.logger;
  o.Dialer = [&](const Context&, const std::string&) -> nv::Result<std::unique_ptr<Transport>> {
    return std::unique_ptr<Transport>(std::make_unique<MemTransport>(wire));
  };
  auto ch = NewChannel(WallClock(), o);
  Context ctx = Context().WithCancel();
  std::jthread run([&] { ch->Run(ctx); });
  ASSERT_TRUE(wire->WaitWritten([](auto& w) { return !w.empty(); }));
  for (int i = 0; i < 500 && !ch->Connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ch->Connected());
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  run.join();  // the read would otherwise wait 60 s for its deadline
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(wire->closed);
  EXPECT_FALSE(ch->Connected());
  EXPECT_EQ(ch->Reconnects(), 0);
}

TEST(ChannelSession, HelloFirst) {
  SessionRig rig([](ChannelOptions& o) {
    o.NodeIDFunc = [] { return "  "; };
    o.AgentVersion = "1.2.3";
    o.PushIntervalMsMin = 5000;
  });
  rig.engine->health.PanelsShed = {"asn"};
  rig.Start();
  auto hello = Doc(rig.wire->Written().at(0));
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["node_id"], "node-1");
  EXPECT_EQ(hello["agent_version"], "1.2.3");
  EXPECT_EQ(hello["engine_version"], "1.1.0");
  EXPECT_EQ(hello["panel_catalog_version"], 1);
  EXPECT_EQ(hello["capabilities"]["windows"],
            nlohmann::json({"5m", "1h", "3h", "24h", "7d", "30d"}));
  EXPECT_EQ(hello["capabilities"]["export_formats"], nlohmann::json({"json", "csv"}));
  EXPECT_EQ(hello["capabilities"]["push_interval_ms_min"], 5000);
  EXPECT_EQ(hello["health"]["panels_shed"], nlohmann::json({"asn"}));
  // The flag and the log line follow the queueing of the hello, which the
  // writer may already have written.
  for (int i = 0; i < 500 && !rig.log.Has("connected to"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rig.ch->Connected());
  EXPECT_TRUE(rig.log.Has("webstats channel: connected to mem://gateway as node node-1"));
}

TEST(ChannelSession, LineFramingAcrossMessages) {
  SessionRig rig;
  rig.Start();
  // Two frames in one message, a frame split over two messages, blank lines,
  // a CRLF ending and an unterminated tail.
  rig.wire->Push(
      "{\"v\":1,\"type\":\"ping\",\"ts\":\"a\"}\n{\"v\":1,\"type\":\"ping\",\"ts\":\"b\"}\n");
  rig.wire->Push("\n   \n{\"v\":1,\"type\":\"pi");
  rig.wire->Push("ng\",\"ts\":\"c\"}\r\n{\"v\":1,\"type\":\"ping\",\"ts\":\"d\"}");
  ASSERT_TRUE(rig.Wait("pong", 2));
  std::vector<std::string> ts;
  for (const auto& f : rig.wire->Written())
    if (Doc(f)["type"] == "pong") ts.push_back(Doc(f)["ts"]);
  EXPECT_EQ(ts, (std::vector<std::string>{"a", "b", "c"}));
  rig.wire->Push("\n");
  auto d = rig.Wait("pong", 3);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["ts"], "d");
}

// A line that arrives a byte a read, as long as the buffer holds: each
// read is searched for its own bytes alone, so the line costs its length
// once; it is dropped as too long, and the ping after it, sent the same way,
// is answered.
TEST(ChannelSession, ALineSentAByteAReadIsSearchedOnce) {
  SessionRig rig([](ChannelOptions& o) { o.MaxFrameBytes = 200000; });
  rig.Start();
  std::string bytes = std::string(399999, 'x') + "\n{\"v\":1,\"type\":\"ping\",\"ts\":\"after\"}\n";
  for (char c : bytes) rig.wire->Push(std::string(1, c));
  auto pong = rig.Wait("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], "after");
  EXPECT_TRUE(rig.log.Has("drop inbound frame"));
}

TEST(ChannelSession, UnterminatedInputIsBounded) {
  SessionRig rig([](ChannelOptions& o) { o.MaxFrameBytes = 2000; });
  rig.Start();
  rig.wire->Push(std::string(3000, 'x'));
  rig.wire->Push(std::string(1000, 'x'));  // 4000 bytes: at the bound, still kept
  rig.wire->Push("\n{\"v\":1,\"type\":\"ping\",\"ts\":\"ok\"}\n");
  ASSERT_TRUE(rig.Wait("pong"));
  EXPECT_TRUE(rig.log.Has("drop inbound frame"));
  rig.wire->Push(std::string(4001, 'y'));
  rig.runner.join();
  ASSERT_TRUE(rig.result.has_value());
  ASSERT_FALSE(rig.result->has_value());
  EXPECT_THAT(rig.result->error().message(), testing::HasSubstr("exceeds 4000 bytes"));
}

TEST(ChannelSession, DropsUndecodableLinesAndGoesOn) {
  SessionRig rig;
  rig.Start();
  rig.wire->Push(
      "{\"v\":1,\"type\":\"result\"}\nnot json\n{\"v\":1,\"type\":\"pong\",\"ts\":\"x\"}\n");
  rig.wire->Push("{\"v\":1,\"type\":\"ping\",\"ts\":\"abc\"}\n");
  auto pong = rig.Wait("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], "abc");
  EXPECT_TRUE(rig.log.Has(
      "webstats channel: drop inbound frame: webstats: frame is not sent gateway to agent"));
  EXPECT_EQ(CountType(rig.wire->Written(), "pong"), 1);  // the inbound pong is ignored
}

TEST(ChannelSession, HealthAfterEveryThirdPing) {
  SessionRig rig([](ChannelOptions& o) { o.PingInterval = 15ms; });
  rig.wire->honor_deadline = false;
  rig.Start();
  // Seven ping periods on the session's clock, each once the loop waits.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(rig.clock.AwaitWaiters(1));
    rig.clock.Advance(15ms);
  }
  ASSERT_TRUE(rig.Wait("ping", 6));
  std::vector<std::string> seq;
  for (const auto& t : Types(rig.wire->Written()))
    if (t == "ping" || t == "health") seq.push_back(t);
  seq.resize(9);
  EXPECT_EQ(seq, (std::vector<std::string>{"ping", "ping", "ping", "health", "ping", "ping", "ping",
                                           "health", "ping"}));
}

TEST(ChannelSession, ReadDeadlineIsThreePingIntervals) {
  SessionRig rig([](ChannelOptions& o) { o.PingInterval = 20ms; });
  rig.Start();
  rig.runner.join();
  ASSERT_TRUE(rig.result && !rig.result->has_value());
  EXPECT_EQ(rig.result->error().message(), "read: i/o timeout");
}

TEST(ChannelSession, QueueFullDropsDroppableAndHoldsReliable) {
  SessionRig rig([](ChannelOptions& o) {
    o.WriteBuffer = 3;
    o.MaxFrameBytes = 2000;
  });
  rig.wire->stall_writes = true;
  rig.session = std::make_unique<Session>(*rig.ch, std::make_unique<MemTransport>(rig.wire), true,
                                          rig.parent, "mem://");
  rig.runner = std::jthread([&] { rig.result = rig.session->Run(); });
  Session& s = *rig.session;
  // The writer holds the hello (stalled); fill the queue.
  {
    std::unique_lock lk(rig.wire->mu);
    ASSERT_TRUE(rig.wire->cv.wait_for(lk, 5s, [&] { return rig.wire->write_attempts == 1; }));
  }
  for (int i = 0; i < 3; ++i) {
    Context c = s.context().WithTimeout(2s);
    ASSERT_TRUE(s.sendReliable(c, std::string(10, 'r') + "\n").has_value());
  }
  s.sendDroppable("drop\n");
  EXPECT_EQ(rig.ch->DroppedPushes(), 1);
  Context shortc = s.context().WithTimeout(50ms);
  auto waited = s.sendReliable(shortc, "late\n");
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  // Size ceiling: 2000 bytes including the line feed pass, 2001 do not.
  {
    std::lock_guard lk(rig.wire->mu);
    rig.wire->stall_writes = false;
    rig.wire->cv.notify_all();
  }
  ASSERT_TRUE(rig.wire->WaitWritten([](auto& w) { return w.size() == 4; }));
  s.sendDroppable(std::string(1999, 'a') + "\n");
  s.sendDroppable(std::string(2000, 'b') + "\n");
  EXPECT_EQ(rig.ch->DroppedPushes(), 2);
  auto big = s.sendReliable(s.context(), std::string(2000, 'c') + "\n");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(),
            "webstats channel: outbound frame 2001 bytes exceeds ceiling 2000");
  ASSERT_TRUE(rig.wire->WaitWritten([](auto& w) { return w.size() == 5; }));
  EXPECT_EQ(rig.wire->Written().back(), std::string(1999, 'a') + "\n");
}

TEST(ChannelSession, WriteFailureEndsTheSession) {
  SessionRig rig;
  rig.Start();
  {
    std::lock_guard lk(rig.wire->mu);
    rig.wire->write_error = Error("long-poll send: status 500");
  }
  rig.wire->Push("{\"v\":1,\"type\":\"ping\",\"ts\":\"x\"}\n");
  rig.runner.join();
  EXPECT_TRUE(rig.wire->closed);
  EXPECT_FALSE(rig.ch->Connected());
}

// ---- Queries ----

webstats::Result Rows(int n, const std::string& key_prefix = "/p") {
  webstats::Result r;
  r.Panel = "paths";
  r.Window = "24h";
  r.Total = n;
  for (int i = 0; i < n; ++i) {
    Row row;
    row.Key = key_prefix + std::to_string(i);
    row.Hits = n - i;
    r.Rows.push_back(row);
  }
  return r;
}

std::string QueryLine(const std::string& id, const std::string& extra) {
  return R"({"v":1,"type":"query","id":")" + id + "\"," + extra + "}\n";
}

std::optional<nlohmann::json> ResultFor(SessionRig& rig, const std::string& id) {
  std::optional<nlohmann::json> found;
  rig.wire->WaitWritten([&](const std::vector<std::string>& w) {
    for (const auto& f : w) {
      auto d = Doc(f);
      if (d["type"] == "result" && d["id"] == id) {
        found = d;
        return true;
      }
    }
    return false;
  });
  return found;
}

TEST(ChannelQuery, SlotsRefuseAtOnceEvenInvalidQueries) {
  SessionRig rig;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> inside{0};
  rig.engine->resolve = [&](const Context&, const Query& q) -> nv::Result<webstats::Result> {
    ++inside;
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return open; });
    return Rows(1);
  };
  rig.Start();
  for (int i = 0; i < 4; ++i)
    rig.wire->Push(
        QueryLine("q" + std::to_string(i), R"("kind":"panel","window":"1h","panel":"paths")"));
  for (int i = 0; i < 200 && inside.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(inside.load(), 4);
  rig.wire->Push(QueryLine("busy", R"("kind":"nonsense","window":"x")"));
  auto busy = ResultFor(rig, "busy");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["error"]["code"], "engine_busy");
  EXPECT_EQ((*busy)["error"]["message"], "too many concurrent queries");
  {
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  for (int i = 0; i < 4; ++i) {
    auto r = ResultFor(rig, "q" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->contains("error"));
  }
  // Slots are free again.
  rig.wire->Push(QueryLine("again", R"("kind":"overview","window":"5m")"));
  auto again = ResultFor(rig, "again");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["payload"]["total_requests"], 7);
}

TEST(ChannelQuery, TranslationAndKinds) {
  SessionRig rig;
  rig.engine->resolve = [](const Context&, const Query& q) -> nv::Result<webstats::Result> {
    if (q.Panel == "shed") {
      webstats::Result r;
      r.Shed = true;
      return r;
    }
    webstats::Result r = Rows(2, "=cmd|");
    r.Rows[1].Key = "a,b";
    r.Rows[0].AvgTimeMs = 12.5;
    r.Rows[0].Percent = 50;
    SeriesPoint p1{TimePoint(std::chrono::seconds(1772366400)), 10, 3, 1000, 8, 2};
    r.Series = {p1};
    r.Window = q.Window;
    return r;
  };
  rig.Start();
  rig.wire->Push(QueryLine(
      "p",
      R"("kind":"panel","window":"5m","panel":"paths","sort":{"key":"weird","direction":"asc"},"filters":{"site_id":"s","include_crawlers":true,"vhost":"v"},"page":2,"per_page":7)"));
  auto p = ResultFor(rig, "p");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["seq"], 0);
  EXPECT_EQ((*p)["final"], true);
  EXPECT_EQ((*p)["payload"]["window"], "live");
  {
    std::lock_guard lk(rig.engine->mu);
    const Query& q = rig.engine->queries.at(0);
    EXPECT_EQ(q.Window, "live");
    EXPECT_EQ(q.Sort, "hits");
    EXPECT_EQ(q.Order, "asc");
    EXPECT_EQ(q.Page, 2);
    EXPECT_EQ(q.PerPage, 7);
    EXPECT_EQ(q.Filters.VHost, "v");
  }
  rig.wire->Push(QueryLine("shed", R"("kind":"panel","window":"24h","panel":"shed")"));
  auto shed = ResultFor(rig, "shed");
  ASSERT_TRUE(shed);
  EXPECT_EQ((*shed)["error"], nlohmann::json({{"code", "panel_shed"},
                                              {"message", "panel shed under memory ceiling"}}));

  rig.wire->Push(
      QueryLine("csv", R"("kind":"export","window":"24h","panel":"paths","format":"csv")"));
  auto csv = ResultFor(rig, "csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ((*csv)["payload"],
            "key,hits,visitors,bytes,avg_time_ms,percent\n"
            "'=cmd|0,2,0,0,12.500,50.000\n"
            "\"a,b\",1,0,0,0.000,0.000\n");

  rig.wire->Push(QueryLine("ts", R"("kind":"timeseries","window":"5m","series":"status")"));
  auto ts = ResultFor(rig, "ts");
  ASSERT_TRUE(ts);
  EXPECT_EQ(
      (*ts)["payload"],
      nlohmann::json::parse(
          R"({"series":"status","window":"5m","points":[{"ts":"2026-03-01T12:00:00Z","value":2}]})"));
  {
    std::lock_guard lk(rig.engine->mu);
    const Query& q = rig.engine->queries.back();
    EXPECT_EQ(q.Panel, "overall");
    EXPECT_TRUE(q.IncludeSeries);
  }
  rig.wire->Push(QueryLine("bad", R"("kind":"panel","window":"live","panel":"paths")"));
  auto bad = ResultFor(rig, "bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["error"]["code"], "invalid_query");
  EXPECT_EQ((*bad)["error"]["message"], "webstats: unknown query window \"live\"");
}

TEST(ChannelQuery, CSVQuotingAndFormulaCells) {
  struct Case {
    const char* key;
    const char* cell;
  };
  const Case cases[] = {
      {"/plain", "/plain"},      {"a\"b", "\"a\"\"b\""}, {" lead", "\" lead\""},
      {"\\.", "\"\\.\""},        {"+1", "'+1"},          {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"}, {"=1,2", "\"'=1,2\""},  {"line\nbreak", "\"line\nbreak\""},
  };
  SessionRig rig;
  // The panel of the query names the case; its one row has the case's key.
  rig.engine->resolve = [&](const Context&, const Query& q) -> nv::Result<webstats::Result> {
    webstats::Result r;
    Row row;
    row.Key = cases[std::stoi(q.Panel)].key;
    r.Rows = {row};
    return r;
  };
  rig.Start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = "csv" + std::to_string(i);
    rig.wire->Push(QueryLine(id, R"("kind":"export","window":"24h","format":"csv","panel":")" +
                                     std::to_string(i) + "\""));
    auto got = ResultFor(rig, id);
    ASSERT_TRUE(got) << c.key;
    ASSERT_TRUE(got->contains("payload")) << got->dump();
    std::string text = (*got)["payload"].get<std::string>();
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "key,hits,visitors,bytes,avg_time_ms,percent\n");
    std::string second = text.substr(text.find('\n') + 1);
    EXPECT_EQ(second, std::string(c.cell) + ",0,0,0,0.000,0.000\n") << c.key;
  }
}

// Starts a session whose engine answers every query with rows, and asks
// for the requests panel's export in each format (the query's id is the
// format's name).
void ExportRows(SessionRig& rig, const std::vector<Row>& rows,
                std::initializer_list<const char*> formats) {
  rig.engine->resolve = [rows](const Context&, const Query&) -> nv::Result<webstats::Result> {
    webstats::Result r;
    r.Rows = rows;
    return r;
  };
  rig.Start();
  for (const char* format : formats) {
    rig.wire->Push(QueryLine(format, std::string(R"("kind":"export","window":"24h",)") +
                                         R"("panel":"requests","format":")" + format + "\""));
  }
}

// Rows whose keys are masked, or hold a secret that reached the rings all
// the same, leave with every count and column in both export formats.
TEST(ChannelQuery, ExportsWithMaskedKeysKeepEveryColumn) {
  struct Case {
    const char* key;
    int64_t hits, visitors, bytes;
    const char* csv;  // the row as the CSV export carries it
  };
  const Case cases[] = {
      {"/login?password=[REDACTED]", 12, 3, 4096,
       "/login?password=[REDACTED],12,3,4096,1.500,40.000"},
      {"/l?token=PLANTexp1&page=2", 5, 1, 10, "/l?token=[REDACTED]&page=2,5,1,10,1.500,40.000"},
      {"/a,b?password=PLANTexp2", 7, 2, 70, "\"/a,b?password=[REDACTED]\",7,2,70,1.500,40.000"},
      {"/q\"x\"?token=PLANTexp3", 9, 4, 90, "\"/q\"\"x\"\"?token=[REDACTED]\",9,4,90,1.500,40.000"},
  };
  std::vector<Row> served;
  for (const Case& c : cases) {
    Row row;
    row.Key = c.key;
    row.Hits = c.hits;
    row.Visitors = c.visitors;
    row.Bytes = c.bytes;
    row.AvgTimeMs = 1.5;
    row.Percent = 40;
    served.push_back(row);
  }
  SessionRig rig;
  ExportRows(rig, served, {"csv", "json"});
  auto csv = ResultFor(rig, "csv");
  auto js = ResultFor(rig, "json");
  ASSERT_TRUE(csv && js);
  std::string want = "key,hits,visitors,bytes,avg_time_ms,percent\n";
  for (const Case& c : cases) want += std::string(c.csv) + "\n";
  EXPECT_EQ((*csv)["payload"], want);
  const auto& rows = (*js)["payload"]["rows"];
  ASSERT_EQ(rows.size(), std::size(cases)) << js->dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rows[i]["hits"], cases[i].hits) << i;
    EXPECT_EQ(rows[i]["visitors"], cases[i].visitors) << i;
    EXPECT_EQ(rows[i]["bytes"], cases[i].bytes) << i;
    EXPECT_EQ(rows[i]["percent"], 40) << i;
    EXPECT_NE(rows[i]["key"].get<std::string>().find("[REDACTED]"), std::string::npos) << i;
  }
  for (const std::string& sent : rig.wire->Written())
    EXPECT_EQ(sent.find("PLANTexp"), std::string::npos) << sent;
}

// One-time credentials a request carries in its path or query: each row
// plants a value, which survives neither the record's keys, nor a restored
// key of any URL panel, nor the CSV export of those panels. Ordinary slugs
// and ids stay readable.
TEST(MaskURLCredentialPaths, PlantedValueNeverSurvives) {
  const std::string hex64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b4b0b822cd15d6c15b0f00a08";
  const struct {
    std::string url, planted;
  } rows[] = {
      // Values a redirect from an authorization server carries.
      {"/oauth/callback?code=SplxlOBeZQ&state=af0ifjsldkj", "SplxlOBeZQ"},
      {"/cb?state=xyz&code=4%2F0AX4XfWh", "0AX4XfWh"},
      {"/cb#id_token=k7Hq2mWxYz&state=1", "k7Hq2mWxYz"},
      {"/cb?refresh_token=rT8vLp3qZx", "rT8vLp3qZx"},
      {"/oauth/authorize?oauth_token=ot9Kq&oauth_verifier=Vq8xLm2Pz", "Vq8xLm2Pz"},
      {"/cas/login?service=%2Fapp&ticket=ST-48213-aBcDeFgHiJk", "ST-48213-aBcDeFgHiJk"},
      {"/signup?invite=qmxwztkfhv", "qmxwztkfhv"},
      {"/verify?verification_code=771934", "771934"},
      // Values of a token's shape under any name.
      {"/download?file=report.pdf&dl=" + hex64, hex64},
      {"/share?ref=Zq7hQx4Lw9pV2mRt8sK", "Zq7hQx4Lw9pV2mRt8sK"},
      // One-time tokens as path segments.
      {"/password/reset/" + hex64, hex64},
      {"/password/reset/" + hex64 + "?email=a%40b.example", hex64},
      {"/invite/qmxwztkfhv", "qmxwztkfhv"},
      {"/invite/qmxwztkfhv/accept", "qmxwztkfhv"},
      {"/verify/pz81kq", "pz81kq"},
      {"/account/unsubscribe/Zq7hQx4Lw", "Zq7hQx4Lw"},
      {"/users/activate/a1b2c3d4e5", "a1b2c3d4e5"},
      {"/confirm/k2j4h6g8", "k2j4h6g8"},
      {"/reset-password/MQ/5xz-8f2c1e0d9b7a", "5xz-8f2c1e0d9b7a"},
      {"https://app.example/email-verification/w7Kd93Lq?x=1", "w7Kd93Lq"},
      {"/files/Zq7hQx4Lw9pV2mRt/raw", "Zq7hQx4Lw9pV2mRt"},
      {"/f/" + hex64 + ".pdf", hex64},
  };
  const char* url_panels[] = {"requests", "not_found", "static_requests", "referrers",
                              "referring_sites"};
  std::vector<std::string> masked_keys;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const std::string masked = MaskURL(row.url);
    EXPECT_EQ(masked.find(row.planted), std::string::npos) << masked;
    EXPECT_EQ(MaskURL(masked), masked);
    Record r;
    r.URI = row.url;
    r.Path = row.url.substr(0, row.url.find('?'));
    r.Referer = "https://ref.example" + row.url;
    MaskRequestKeys(&r);
    const Observation o = BuildObservation(r, nullptr);
    for (const std::string& key : {r.URI, r.Path, r.Query, r.Referer, o.referrer, o.refSite, o.utm})
      EXPECT_EQ(key.find(row.planted), std::string::npos) << key;
    PanelCounters panels;
    for (const char* panel : url_panels) {
      TopK t(TopKOptions{.K = 10, .Capacity = 40, .TrackVisitors = true});
      t.Observe(row.url, 100, HLLHash("v"), 5);
      panels.Put(panel, std::move(t));
    }
    MaskPanelKeys(panels);
    for (const char* panel : url_panels) {
      for (const auto& kept : panels.Find(panel)->Top(0)) {
        EXPECT_EQ(kept.Key.find(row.planted), std::string::npos) << panel << ": " << kept.Key;
        if (std::string_view(panel) == "requests") masked_keys.push_back(kept.Key);
      }
    }
  }
  // The export carries the panel's keys as the rings hold them.
  std::vector<Row> exported;
  for (const std::string& key : masked_keys) {
    Row row;
    row.Key = key;
    row.Hits = 1;
    exported.push_back(row);
  }
  SessionRig rig;
  ExportRows(rig, exported, {"csv"});
  auto csv = ResultFor(rig, "csv");
  ASSERT_TRUE(csv);
  const std::string payload = (*csv)["payload"].get<std::string>();
  EXPECT_EQ(std::count(payload.begin(), payload.end(), '\n'),
            static_cast<std::ptrdiff_t>(masked_keys.size()) + 1);
  for (const auto& row : rows) {
    for (const std::string& sent : rig.wire->Written())
      EXPECT_EQ(sent.find(row.planted), std::string::npos) << row.url << " in " << sent;
  }
  // Slugs, ids, dates, content-hashed assets and prose around a flow's
  // word stay as they are.
  for (const std::string kept :
       {"/blog/2024/my-post", "/product/12345", "/u/0b3c9a4e-8d1f-4f7a-9e2b-5c6d7e8f9a0b",
        "/assets/app.3f9a1c7b2e4d.js", "/blog/how-to-reset-your-router/comments",
        "/docs/password-policy", "/password/reset", "/cb?state=af0ifjsldkj&lang=en",
        "/search?q=reset+password&page=2", "/p?utm_campaign=spring2024"}) {
    EXPECT_EQ(MaskURL(kept), kept);
  }
}

// What the gateway is told about a failed query: a code chosen by the code of
// the engine's error, and the error's own text.
TEST(ChannelQuery, ErrorMapping) {
  struct Case {
    Error err;
    const char* code;
  };
  const Case cases[] = {
      {Error("webstats: engine disabled on this node", ErrorCode::kUnavailable),
       "engine_unavailable"},
      {Error("webstats: panel \"nope\" is not implemented by engine 1.1.0", ErrorCode::kNotFound),
       "unknown_panel"},
      {Error("unsupported window \"9y\"", ErrorCode::kUnsupported), "unsupported_window"},
      {Context::CanceledError(), "engine_busy"},
      {Context::DeadlineExceededError(), "engine_busy"},
      {Error("invalid query kind: x", ErrorCode::kInvalid), "internal"},
      {Error("webstats: no hour ring configured"), "internal"},
      // The text alone decides nothing.
      {Error("webstats: panel \"p\" lookalike", ErrorCode::kUnknown), "internal"},
  };
  SessionRig rig;
  rig.engine->resolve = [&](const Context&, const Query& q) -> nv::Result<webstats::Result> {
    return Fail(cases[std::stoi(q.Panel)].err);
  };
  rig.Start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.err.message());
    const std::string id = "e" + std::to_string(i);
    rig.wire->Push(
        QueryLine(id, R"("kind":"panel","window":"1h","panel":")" + std::to_string(i) + "\""));
    auto got = ResultFor(rig, id);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["error"]["code"], c.code);
    EXPECT_EQ((*got)["error"]["message"], c.err.message());
  }
}

TEST(ChannelQuery, LargeResultsAreCutByHalves) {
  SessionRig rig([](ChannelOptions& o) { o.MaxFrameBytes = 20000; });
  rig.engine->resolve = [](const Context&, const Query& q) -> nv::Result<webstats::Result> {
    if (q.Panel == "empty") {
      webstats::Result r;
      r.Panel = std::string(30000, 'e');
      return r;
    }
    if (q.Panel == "bigname") {
      auto r = Rows(2);
      r.Panel = std::string(30000, 'n');
      return r;
    }
    if (q.Panel == "huge") {
      auto r = Rows(1);
      r.Rows[0].Key = std::string(30000, 'k');
      return r;
    }
    return Rows(1000);
  };
  rig.Start();
  rig.wire->Push(QueryLine("big", R"("kind":"panel","window":"24h","panel":"paths")"));
  auto big = ResultFor(rig, "big");
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->contains("payload")) << big->dump().substr(0, 300);
  const auto& pl = (*big)["payload"];
  EXPECT_EQ(pl["truncated"], true);
  EXPECT_EQ(pl["total"], 1000);
  size_t n = pl["rows"].size();
  // 1000 halved until it fits: one of 500, 250, 125, 62, 31, ...
  EXPECT_TRUE(n == 125 || n == 62 || n == 31 || n == 15) << n;
  EXPECT_EQ(pl["rows"][0]["key"], "/p0");  // the first rows of the page are kept
  for (const auto& f : rig.wire->Written()) EXPECT_LE(f.size(), 20000u);

  // One oversized row: cut to none, which fits.
  rig.wire->Push(QueryLine("huge", R"("kind":"panel","window":"24h","panel":"huge")"));
  auto huge = ResultFor(rig, "huge");
  ASSERT_TRUE(huge);
  ASSERT_TRUE(huge->contains("payload"));
  EXPECT_EQ((*huge)["payload"]["rows"], nlohmann::json::array());
  EXPECT_EQ((*huge)["payload"]["truncated"], true);
  // Too large even without rows, with or without a row list to cut.
  for (const char* panel : {"empty", "bigname"}) {
    rig.wire->Push(
        QueryLine(panel, std::string(R"("kind":"panel","window":"24h","panel":")") + panel + "\""));
    auto r = ResultFor(rig, panel);
    ASSERT_TRUE(r) << panel;
    EXPECT_EQ((*r)["error"], nlohmann::json({{"code", "panel_shed"},
                                             {"message", "result exceeds frame size ceiling"}}))
        << panel;
  }
}

TEST(ChannelQuery, OversizedErrorFrameBecomesFrameTooLarge) {
  SessionRig rig([](ChannelOptions& o) { o.MaxFrameBytes = 2000; });
  rig.Start();
  ResultFrame f = NewResultErrorFrame("id", TimePoint{}, "internal", std::string(2100, 'm'));
  ResultFrame fitted = rig.session->fitResultFrame(f);
  ASSERT_TRUE(fitted.Error);
  EXPECT_EQ(fitted.Error->Code, "internal");
  EXPECT_EQ(fitted.Error->Message, "frame too large");
}

// A peer that floods queries and reads nothing: the node answers or refuses
// what it has read, then stops reading once its writer queue and query slots
// are full, so it neither starts a task per query nor takes in the flood.
// Once the peer reads again, every query gets exactly one answer.
TEST(ChannelQuery, FloodFromAPeerThatDoesNotReadIsBounded) {
  SessionRig rig;
  rig.Start();
  {
    std::lock_guard lk(rig.wire->mu);
    rig.wire->stall_writes = true;
  }
  testutil::PeakSampler peak;
  const int threads_before = testutil::ProcessThreads();
  const int64_t rss_before = testutil::ProcessRSSBytes();
  constexpr int kQueries = 3000;
  for (int i = 0; i < kQueries; ++i)
    rig.wire->Push(QueryLine("f" + std::to_string(i), R"("kind":"overview","window":"5m")"));
  // Read and held: the frame in the stalled write, a full queue, one answer
  // waiting in each slot's task and the refusal waiting in the reader.
  const int slots = rig.ch->options().MaxConcurrentQueries;
  const std::size_t held = 1 + static_cast<std::size_t>(rig.ch->options().WriteBuffer) +
                           static_cast<std::size_t>(slots) + 1;
  auto unread = [&] {
    std::lock_guard lk(rig.wire->mu);
    return rig.wire->inbound.size();
  };
  for (int i = 0; i < 1000 && unread() > kQueries - held; ++i) std::this_thread::sleep_for(10ms);
  // Never more than that is taken in. On a machine whose cores are all busy
  // a slot's task may still be on its way to the queue when the wait ends, so
  // at the least the frame in the stalled write and a full queue are read.
  ASSERT_GE(unread(), kQueries - held);
  ASSERT_LE(unread(), kQueries - 1 - static_cast<std::size_t>(rig.ch->options().WriteBuffer));
  peak.Stop();
  // The query workers, and room for a thread of the runtime's own (the
  // address sanitizer starts one when it pleases).
  EXPECT_LE(peak.Threads(), threads_before + slots + 1);
  // Under the address sanitizer freed memory stays resident in its
  // quarantine, so the resident size counts every allocation the flood made,
  // not what the node holds; there the bound on what is read is the check.
#ifndef NV_CHANNEL_TEST_UNDER_ASAN
  EXPECT_LT(peak.RSS() - rss_before, int64_t{16} << 20);
#else
  (void)rss_before;
#endif

  {
    std::lock_guard lk(rig.wire->mu);
    rig.wire->stall_writes = false;
    rig.wire->cv.notify_all();
  }
  std::map<std::string, int> answers;
  std::size_t seen = 0;
  ASSERT_TRUE(rig.wire->WaitWritten(
      [&](const std::vector<std::string>& w) {
        for (; seen < w.size(); ++seen) {
          auto d = Doc(w[seen]);
          if (d["type"] == "result") ++answers[d["id"].get<std::string>()];
        }
        return answers.size() == kQueries;
      },
      120s));
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
}

// An id is echoed as sent, or the query is refused: an id that decoding
// would change can match no query of the gateway's.
TEST(ChannelQuery, IdsThatAreNotUTF8AreRefused) {
  struct Case {
    std::string id;  // the JSON literal as sent
    bool accepted;
  };
  const Case cases[] = {
      {R"("plain-1")", true},
      {"\"caf\xc3\xa9\"", true},
      {R"("\u00e9\ud83d\ude00")", true},  // escapes, a surrogate pair among them
      {R"("\\udc80")", true},             // an escaped backslash, then plain text
      {"\"\xef\xbf\xbd\"", true},         // U+FFFD itself is an id like any other
      {R"("\ufffd")", true},
      {"\"a\xff"
       "b\"",
       false},                       // a byte that is no UTF-8
      {"\"\xc0\xaf\"", false},       // an overlong form
      {"\"\xed\xa0\x80\"", false},   // a surrogate in UTF-8
      {"\"\xf0\x9f\x98\"", false},   // a sequence cut short
      {R"("\udc80")", false},        // a lone low surrogate
      {R"("x\ud800")", false},       // a high one at the end
      {R"("\ud800\u0041")", false},  // a high one before a letter
      {R"("\ud83d\ud83d")", false},  // two high ones
  };
  SessionRig rig;
  rig.Start();
  int n = 0;
  for (const auto& c : cases) {
    rig.wire->Push(R"({"v":1,"type":"query","id":)" + c.id +
                   R"(,"kind":"overview","window":"5m"})"
                   "\n");
    auto r = rig.Wait("result", n++);
    ASSERT_TRUE(r) << c.id;
    if (c.accepted) {
      EXPECT_EQ((*r)["id"], nlohmann::json::parse(c.id)) << c.id;
      EXPECT_FALSE(r->contains("error")) << c.id;
    } else {
      EXPECT_EQ((*r)["error"]["code"], "invalid_query") << c.id;
      EXPECT_EQ((*r)["error"]["message"], "webstats: query id must be valid UTF-8") << c.id;
    }
  }
}

// ---- Subscriptions ----

TEST(ChannelSubscribe, WindowsIntervalPushesAndUnsubscribe) {
  SessionRig rig;
  rig.Start();
  rig.wire->Push(R"({"v":1,"type":"subscribe","windows":["5m","bogus","24h"],"interval_ms":1000})"
                 "\n");
  std::shared_ptr<Subscription> sub;
  for (int i = 0; i < 300 && !(sub = rig.engine->LastSub()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->options().Windows, (std::vector<Window>{"live", "24h"}));
  EXPECT_EQ(sub->options().Interval, 1000ms);
  EXPECT_EQ(sub->options().Buffer, 1);
  EXPECT_TRUE(sub->options().Panels.empty());
  Snapshot s;
  s.Window = "live";
  s.GeneratedAt = TimePoint(std::chrono::seconds(1772366405));
  s.EngineVersion = "1.1.0";
  ASSERT_TRUE(sub->Offer(s));
  auto push = rig.Wait("push");
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["window"], "5m");
  EXPECT_EQ((*push)["generated_at"], "2026-03-01T12:00:05Z");
  EXPECT_EQ((*push)["payload"]["window"], "live");
  // A new subscribe replaces the subscription; unsubscribe closes it.
  rig.wire->Push(R"({"v":1,"type":"subscribe","windows":[],"interval_ms":0})"
                 "\n");
  std::shared_ptr<Subscription> second;
  for (int i = 0; i < 300; ++i) {
    second = rig.engine->LastSub();
    if (second != sub) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(second, sub);
  EXPECT_EQ(second->options().Windows, (std::vector<Window>{"live"}));
  EXPECT_FALSE(sub->Offer(s));  // closed
  rig.wire->Push(R"({"v":1,"type":"unsubscribe"})"
                 "\n");
  for (int i = 0; i < 300 && second->Offer(s); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(second->Offer(s));
  std::lock_guard lk(rig.engine->mu);
  EXPECT_EQ(rig.engine->detached, 2);
}

// Each window is registered once, in the order first listed, however often
// the frame repeats it.
TEST(ChannelSubscribe, RepeatedWindowsAreKeptOnce) {
  struct Case {
    std::vector<std::string> windows;
    std::vector<Window> registered;
  };
  const Case cases[] = {
      {std::vector<std::string>(20000, "30d"), {"30d"}},
      {{"5m", "1h", "5m", "1h", "5m"}, {"live", "1h"}},
      {{"24h", "bogus", "7d", "24h", "bogus", "7d"}, {"24h", "7d"}},
      {{"bogus", "bogus"}, {"live"}},
  };
  SessionRig rig;
  rig.Start();
  std::shared_ptr<Subscription> last;
  for (const auto& c : cases) {
    nlohmann::json f = {
        {"v", 1}, {"type", "subscribe"}, {"windows", c.windows}, {"interval_ms", 0}};
    rig.wire->Push(f.dump() + "\n");
    std::shared_ptr<Subscription> sub;
    for (int i = 0; i < 500 && (sub = rig.engine->LastSub()) == last; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(sub, last);
    EXPECT_EQ(sub->options().Windows, c.registered) << f.dump().substr(0, 80);
    last = sub;
  }
}

// One read of frames changes the subscription at most once, to what its
// last subscribe or unsubscribe asks: a chunk of 20,000 subscribes registers
// one subscription, not 20,000 with a forwarder each, while pings in the
// same read are still answered.
TEST(ChannelSubscribe, OneReadChangesTheSubscriptionOnce) {
  auto subscribe = [](const std::string& window) {
    return R"({"v":1,"type":"subscribe","windows":[")" + window +
           R"("],"interval_ms":0})"
           "\n";
  };
  const std::string unsubscribe = R"({"v":1,"type":"unsubscribe"})"
                                  "\n";
  auto flood = [&](int n, const std::string& last) {
    std::string chunk;
    for (int i = 0; i < n; ++i) chunk += subscribe(i % 2 ? "1h" : "7d");
    return chunk + subscribe(last);
  };
  struct Case {
    std::string name;
    std::string chunk;
    int registered;               // subscriptions the read adds to the engine
    std::vector<Window> windows;  // of the session's subscription afterwards; empty: none
  };
  const Case cases[] = {
      {"20,000 subscribes", flood(20000, "24h"), 1, {"24h"}},
      {"subscribe, then unsubscribe", subscribe("1h") + unsubscribe, 0, {}},
      {"unsubscribe, then subscribe", unsubscribe + subscribe("3h"), 1, {"3h"}},
      {"subscribes around a ping",
       subscribe("1h") +
           R"({"v":1,"type":"ping","ts":"mid"})"
           "\n" +
           subscribe("30d"),
       1,
       {"30d"}},
  };
  for (const auto& c : cases) {
    SessionRig rig;
    rig.Start();
    // A subscription from an earlier read, which the chunk replaces or ends.
    rig.wire->Push(subscribe("5m") + R"({"v":1,"type":"ping","ts":"before"})"
                                     "\n");
    ASSERT_TRUE(rig.Wait("pong"));
    rig.wire->Push(R"({"v":1,"type":"ping","ts":"barrier0"})"
                   "\n");
    ASSERT_TRUE(rig.Wait("pong", 1));
    auto earlier = rig.engine->LastSub();
    ASSERT_TRUE(earlier);
    rig.wire->Push(c.chunk);
    // Reads are handled in order: the answer to the next read's ping comes
    // after everything the chunk asked for.
    rig.wire->Push(R"({"v":1,"type":"ping","ts":"barrier"})"
                   "\n");
    bool mid = c.chunk.find("\"mid\"") != std::string::npos;
    auto pong = rig.Wait("pong", mid ? 3 : 2);
    ASSERT_TRUE(pong) << c.name;
    EXPECT_EQ((*pong)["ts"], "barrier") << c.name;
    std::lock_guard lk(rig.engine->mu);
    EXPECT_EQ(static_cast<int>(rig.engine->subs.size()) - 1, c.registered) << c.name;
    EXPECT_EQ(rig.engine->detached, 1) << c.name;  // the earlier one, once
    EXPECT_FALSE(earlier->Offer(Snapshot{})) << c.name;
    auto& now = rig.engine->subs.back();
    if (c.windows.empty()) {
      EXPECT_EQ(now, earlier) << c.name;
    } else {
      EXPECT_EQ(now->options().Windows, c.windows) << c.name;
      Snapshot s;
      s.Window = c.windows.front();
      EXPECT_TRUE(now->Offer(s)) << c.name;  // registered and open
    }
  }
}

// Undecodable lines cost one log line per read, however many there are.
TEST(ChannelSession, DropsOfOneReadAreLoggedOnce) {
  SessionRig rig;
  rig.Start();
  std::string chunk;
  for (int i = 0; i < 5000; ++i) chunk += "not json " + std::to_string(i) + "\n";
  rig.wire->Push(chunk + R"({"v":1,"type":"ping","ts":"after"})"
                         "\n");
  ASSERT_TRUE(rig.Wait("pong"));
  // The next read's answer comes after everything the chunk caused.
  rig.wire->Push(R"({"v":1,"type":"ping","ts":"barrier"})"
                 "\n");
  ASSERT_TRUE(rig.Wait("pong", 1));
  std::lock_guard lk(rig.log.mu);
  int drops = 0;
  for (const auto& l : rig.log.lines) drops += l.find("drop inbound frame") != std::string::npos;
  EXPECT_LE(drops, 2) << rig.log.lines.front();
  bool counted = false;
  for (const auto& l : rig.log.lines) counted |= l.find("4999 more") != std::string::npos;
  EXPECT_TRUE(counted);
}

TEST(ChannelSubscribe, FailureIsLoggedAndSessionGoesOn) {
  SessionRig rig;
  rig.engine->subscribe_error = Error("webstats: subscriber limit reached");
  rig.Start();
  rig.wire->Push(R"({"v":1,"type":"subscribe","windows":["1h"],"interval_ms":0})"
                 "\n");
  rig.wire->Push(R"({"v":1,"type":"ping","ts":"after"})"
                 "\n");
  ASSERT_TRUE(rig.Wait("pong"));
  EXPECT_TRUE(
      rig.log.Has("webstats channel: subscribe failed: webstats: subscriber limit reached"));
}

TEST(ChannelSubscribe, SessionEndClosesSubscription) {
  SessionRig rig;
  rig.Start();
  rig.wire->Push(R"({"v":1,"type":"subscribe","windows":["1h"],"interval_ms":0})"
                 "\n");
  std::shared_ptr<Subscription> sub;
  for (int i = 0; i < 300 && !(sub = rig.engine->LastSub()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sub);
  rig.Stop();
  EXPECT_FALSE(sub->Offer(Snapshot{}));
  std::lock_guard lk(rig.engine->mu);
  EXPECT_EQ(rig.engine->detached, 1);
}

TEST(Subscription, BufferDropsWhenFullAndDrainsAfterClose) {
  SubscribeOptions o;
  o.Windows = {"live", "1h"};
  o.Buffer = 1;
  o.Interval = 5s;
  Subscription s(o, nullptr);
  Snapshot a, b, c;
  a.Window = "live";
  b.Window = "1h";
  EXPECT_TRUE(s.Offer(a));
  EXPECT_TRUE(s.Offer(b));
  EXPECT_FALSE(s.Offer(c));
  EXPECT_EQ(s.Dropped(), 1u);
  s.CloseChannel();
  EXPECT_FALSE(s.Offer(c));
  EXPECT_EQ(s.Dropped(), 1u);  // a closed buffer takes nothing and counts nothing
  EXPECT_EQ(s.Next()->Window, "live");
  EXPECT_EQ(s.Next()->Window, "1h");
  EXPECT_FALSE(s.Next().has_value());
  // Due: first tick, then once the interval has passed.
  Subscription d(o, nullptr);
  TimePoint t0(std::chrono::seconds(100));
  EXPECT_TRUE(d.MarkDue(t0));
  EXPECT_FALSE(d.MarkDue(t0 + 4s));
  EXPECT_TRUE(d.MarkDue(t0 + 6s));
}

}  // namespace
}  // namespace nv::webstats
