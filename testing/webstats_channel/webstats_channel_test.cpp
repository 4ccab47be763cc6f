#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "endpoint/tls.h"
#include "fakecp/server.h"
#include "fakecp/webstats_gateway.h"
#include "testing/fast_clock.h"
#include "testing/temp_root.h"
#include "testing/wait.h"
#include "webstats/channel/channel.h"
#include "webstats/channel/channel_test_util.h"
#include "webstats/engine/engine.h"

namespace nv::webstats {
namespace {

using namespace std::chrono_literals;
using fakecp::FakeControlPlane;
using fakecp::Reply;
using fakecp::WebstatsGateway;

endpoint::TLSConfig NodeTLS(const FakeControlPlane& cp, const fakecp::TestCA& trusted) {
  auto pair = cp.IssueNodeCertificate("node-7");
  EXPECT_TRUE(pair.has_value());
  auto roots = endpoint::ServerRoots(trusted.cert_pem());
  EXPECT_TRUE(roots.has_value());
  return endpoint::TLSConfig{pair->cert_pem, pair->key_pem, *roots};
}

using nv::testing::Eventually;

class ChannelAgainstGateway : public ::testing::Test {
 public:
  void SetUp() override { Start(fakecp::Options{}); }

  void Start(fakecp::Options opts) {
    auto cp = FakeControlPlane::Start(std::move(opts));
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    cp_ = std::move(*cp);
    gw_ = std::make_unique<WebstatsGateway>(*cp_);
    tls_ = NodeTLS(*cp_, cp_->ca());
  }

  void TearDown() override { StopChannel(); }

  void RunChannel(const std::string& mode, const std::function<void(ChannelOptions&)>& tweak = {}) {
    ChannelOptions o;
    o.Engine = engine_;
    o.BaseURL = cp_->URL();
    o.TLSConfig = tls_;
    o.NodeIDFunc = [] { return "node-7"; };
    o.Mode = mode;
    o.Logger = &log_.logger;
    if (tweak) tweak(o);
    ch_ = NewChannel(clock_, o);  // reconnect delays of 10 to 30 ms
    runner_ = std::jthread([this] { ch_->Run(ctx_); });
  }

  void StopChannel() {
    ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
  }

  nlohmann::json Frame(const std::string& type, int skip = 0) {
    auto f = gw_->WaitFrame(type, skip);
    EXPECT_TRUE(f.has_value()) << "no " << type << " frame; log:\n" << log_.All();
    return f ? nlohmann::json::parse(*f) : nlohmann::json();
  }

  testing::FastClock clock_{25};
  std::shared_ptr<testutil::FakeEngine> engine_ = std::make_shared<testutil::FakeEngine>();
  testutil::LogLines log_;
  std::unique_ptr<FakeControlPlane> cp_;
  std::unique_ptr<WebstatsGateway> gw_;
  endpoint::TLSConfig tls_;
  std::shared_ptr<Channel> ch_;
  Context ctx_ = Context().WithCancel();
  std::jthread runner_;
};

TEST_F(ChannelAgainstGateway, WebSocketSessionCarriesFramesBothWays) {
  RunChannel("ws");
  auto hello = Frame("hello");
  EXPECT_EQ(hello["node_id"], "node-7");
  EXPECT_EQ(gw_->LastClientCN(), "node-7");  // the node presented its certificate
  EXPECT_TRUE(Eventually([&] { return ch_->Connected(); }));
  EXPECT_EQ(gw_->Polls(), 0);
  // A query split over two WebSocket messages.
  gw_->Send(R"({"v":1,"type":"query","id":"o1","kind":"ove)");
  gw_->Send(R"(rview","window":"1h"})"
            "\n"
            R"({"v":1,"type":"ping","ts":"g1"})"
            "\n");
  auto result = Frame("result");
  EXPECT_EQ(result["id"], "o1");
  EXPECT_EQ(result["payload"]["total_requests"], 7);
  EXPECT_EQ(Frame("pong")["ts"], "g1");
  // The gateway closes: the session ends and the node dials again.
  gw_->CloseConnections();
  Frame("hello", 1);
  EXPECT_EQ(gw_->WebSocketSessions(), 2);
  EXPECT_GE(ch_->Reconnects(), 1);
  EXPECT_TRUE(log_.Has("webstats channel: session ended: websocket: close 1000")) << log_.All();
}

TEST_F(ChannelAgainstGateway, RefusedUpgradeFallsBackToLongPoll) {
  cp_->ScriptReply("GET", WebstatsGateway::kChannelPath, Reply::Text(403, "no upgrade here"), 100);
  RunChannel("auto");
  auto hello = Frame("hello");
  EXPECT_EQ(hello["node_id"], "node-7");
  EXPECT_TRUE(log_.Has("falling back to long-poll")) << log_.All();
  EXPECT_TRUE(
      log_.Has("webstats channel: long-poll connected to " + cp_->URL() + " as node node-7"))
      << log_.All();
  EXPECT_EQ(gw_->WebSocketSessions(), 0);
  gw_->Send(
      R"({"v":1,"type":"ping","ts":"lp"})"
      "\n"
      R"({"v":1,"type":"query","id":"t","kind":"timeseries","window":"5m","series":"requests"})"
      "\n");
  EXPECT_EQ(Frame("pong")["ts"], "lp");
  auto r = Frame("result");
  EXPECT_EQ(r["payload"]["window"], "5m");
  EXPECT_EQ(gw_->LastClientCN(), "node-7");
}

// TCP and TLS are accepted but the upgrade is never answered within the
// dial's own handshake limit: that is a failed opening handshake too.
TEST_F(ChannelAgainstGateway, StalledUpgradeFallsBackToLongPollInTheSameTurn) {
  Reply stall = Reply::Text(403, "too late");
  stall.delay = 5s;
  cp_->ScriptReply("GET", WebstatsGateway::kChannelPath, stall, 1);
  RunChannel("auto", [&](ChannelOptions& o) {
    o.Dialer = [tls = tls_](const Context& c, const std::string& url) {
      return DialWebSocket(c, url, tls, 500ms);
    };
  });
  auto hello = Frame("hello");
  EXPECT_EQ(hello["node_id"], "node-7");
  EXPECT_TRUE(log_.Has("i/o timeout); falling back to long-poll")) << log_.All();
  EXPECT_TRUE(
      log_.Has("webstats channel: long-poll connected to " + cp_->URL() + " as node node-7"))
      << log_.All();
  EXPECT_EQ(gw_->WebSocketSessions(), 0);
  EXPECT_EQ(ch_->Reconnects(), 0);  // the hello came in the first turn
}

TEST_F(ChannelAgainstGateway, LongPollEmptyPollsContinueAndConflictEndsSession) {
  gw_->SetPollHold(5ms);
  RunChannel("longpoll");
  Frame("hello");
  ASSERT_TRUE(Eventually([&] { return gw_->Polls() >= 5; }));
  EXPECT_EQ(ch_->Reconnects(), 0);  // 204 answers lead straight to the next poll
  cp_->ScriptReply("GET", WebstatsGateway::kPollPath, Reply::Text(409, "not ready"));
  Frame("hello", 1);
  EXPECT_GE(ch_->Reconnects(), 1);
  EXPECT_TRUE(log_.Has(
      "webstats channel: session ended: long-poll poll: channel not ready (409) — redialing"))
      << log_.All();
}

TEST_F(ChannelAgainstGateway, PollBodyOverLimitEndsSessionWithoutDispatch) {
  Reply big = Reply::Text(200,
                          R"({"v":1,"type":"ping","ts":"hidden"})"
                          "\n",
                          "application/x-ndjson");
  big.filler_bytes = kMaxPollBytes;
  cp_->ScriptReply("GET", WebstatsGateway::kPollPath, big);
  RunChannel("longpoll");
  ASSERT_TRUE(Eventually([&] { return ch_->Reconnects() >= 1; }));
  // The first poll does not wait for the hello's POST, so the first session
  // can end before its hello leaves; the next session's hello arrives.
  Frame("hello");
  EXPECT_FALSE(gw_->WaitFrame("pong", 0, 200ms).has_value());  // nothing of the body was handled
  EXPECT_TRUE(log_.Has("webstats channel: session ended: ")) << log_.All();
  EXPECT_TRUE(log_.Has("reply body exceeds 8000000 bytes")) << log_.All();
}

TEST_F(ChannelAgainstGateway, FailingHelloPostEndsLongPollSession) {
  cp_->ScriptReply("POST", WebstatsGateway::kSendPath, Reply::Text(500, "down"));
  RunChannel("longpoll");
  auto hello = Frame("hello");  // the second attempt's hello gets through
  EXPECT_GE(ch_->Reconnects(), 1);
  EXPECT_TRUE(log_.Has("webstats channel: session ended")) << log_.All();
}

TEST_F(ChannelAgainstGateway, OversizedWebSocketMessageEndsSession) {
  RunChannel("ws", [](ChannelOptions& o) { o.MaxFrameBytes = 2000; });
  Frame("hello");
  gw_->Send(std::string(300000, 'x'));  // one message, no line feed
  Frame("hello", 1);
  EXPECT_TRUE(log_.Has(
      "session ended: webstats channel: inbound line exceeds 4000 bytes without a line feed"))
      << log_.All();
}

TEST_F(ChannelAgainstGateway, CancellationClosesTheSocketAtOnce) {
  RunChannel("ws");
  Frame("hello");
  auto start = std::chrono::steady_clock::now();
  StopChannel();  // a pending read would otherwise wait 60 s for its deadline
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(ch_->Connected());
}

// The engine's answer to any query: 1,000 rows with keys of about
// key_bytes, a large frame.
std::function<nv::Result<webstats::Result>(const Context&, const Query&)> ThousandRows(
    std::size_t key_bytes) {
  return [key_bytes](const Context&, const Query& q) -> nv::Result<webstats::Result> {
    webstats::Result r;
    r.Panel = q.Panel;
    r.Window = q.Window;
    for (int i = 0; i < 1000; ++i) {
      Row row;
      row.Key = "/" + std::string(key_bytes, 'k') + std::to_string(i);
      r.Rows.push_back(row);
    }
    r.Total = static_cast<int64_t>(r.Rows.size());
    return r;
  };
}

// n panel queries, ids big0 to big<n-1>, in one message.
std::string BigQueries(int n) {
  std::string big;
  for (int i = 0; i < n; ++i)
    big += R"({"v":1,"type":"query","id":"big)" + std::to_string(i) +
           R"(","kind":"panel","window":"24h","panel":"paths"})"
           "\n";
  return big;
}

// A gateway that floods queries and never reads. Large answers first fill
// the connection, so the node's writer stalls; the flood that follows meets
// a full writer queue. The node holds at most one task per query slot and
// stops reading, and its memory stays bounded, until its stalled write gives
// up and the session ends.
TEST_F(ChannelAgainstGateway, QueryFloodFromAPeerThatNeverReadsIsBounded) {
  constexpr int kSlots = 16;
  engine_->resolve = ThousandRows(500);
  RunChannel("ws", [](ChannelOptions& o) { o.MaxConcurrentQueries = kSlots; });
  Frame("hello");
  gw_->SetStall(true);
  testutil::PeakSampler peak;
  const int threads_before = testutil::ProcessThreads();
  const int64_t rss_before = testutil::ProcessRSSBytes();
  gw_->Send(BigQueries(kSlots));
  for (int m = 0; m < 20; ++m) {
    std::string flood;
    for (int i = 0; i < 500; ++i)
      flood += R"({"v":1,"type":"query","id":"f)" + std::to_string(m * 500 + i) +
               R"(","kind":"overview","window":"5m"})"
               "\n";
    gw_->Send(flood);
  }
  // The stalled write gives up after its limit and ends the session.
  ASSERT_TRUE(Eventually([&] { return ch_->Reconnects() >= 1; }, 60s)) << log_.All();
  peak.Stop();
  std::cout << "threads " << threads_before << " -> " << peak.Threads() << ", RSS "
            << rss_before / 1048576 << " -> " << peak.RSS() / 1048576 << " MB\n";
  // Beside the query tasks: the next session's writer, pinger and I/O
  // threads and the gateway's connection threads may already have started.
  EXPECT_LE(peak.Threads(), threads_before + kSlots + 8);
  EXPECT_LT(peak.RSS() - rss_before, int64_t{128} << 20);
  std::lock_guard lk(engine_->mu);
  EXPECT_GE(static_cast<int>(engine_->queries.size()), kSlots);  // the large answers were built
}

// A gateway that stops reading while the node has large answers for it: the
// node's writer sits in a write the peer never takes, and stopping the
// agent ends that write with the session instead of at the write's limit
// (10 s).
TEST_F(ChannelAgainstGateway, StopIsNotHeldByAWriteToAStalledPeer) {
  engine_->resolve = ThousandRows(900);
  RunChannel("ws", [](ChannelOptions& o) { o.MaxConcurrentQueries = 16; });
  Frame("hello");
  gw_->SetStall(true);
  gw_->Send(BigQueries(16));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(engine_->mu);
    return engine_->queries.size() >= 16;
  }));
  auto start = std::chrono::steady_clock::now();
  StopChannel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(ch_->Connected());
}

// A subscription that lists one window 200,000 times, from a gateway that
// never reads, over rings that hold 30 days of traffic (so a "30d" snapshot
// merges 30 buckets' counters): the window is built once per push tick, and
// new log lines are still counted within a few ingest passes.
TEST_F(ChannelAgainstGateway, RepeatedWindowSubscribeDoesNotHoldIngestUp) {
  nv::testing::TempDir dir;
  const std::string access_log = dir.Sub("access.log");
  auto line = [](TimePoint t, int day, int i) {
    return fmt::format(
        R"({{"ts":"{}","host":"shop.example","remote_addr":"10.0.{}.{}","method":"GET","uri":"/d{}/p{}","status":200,"bytes":100,"request_time":"0.010"}})"
        "\n",
        FormatRFC3339Nano(t), day, i % 250, day, i);
  };
  constexpr int kDays = 30, kPerDay = 300;
  const TimePoint now = WallClock().Now();
  {
    std::ofstream out(access_log);
    for (int d = kDays - 1; d >= 0; --d)
      for (int i = 0; i < kPerDay; ++i) out << line(now - std::chrono::hours(24) * d, d, i);
  }
  Options eo;
  eo.LogPaths = {access_log};
  eo.ReplayExisting = true;
  eo.CheckpointEnabled = false;
  eo.IngestInterval = 50ms;
  eo.PushIntervalMs = 50;
  eo.Logger = &log_.logger;
  auto engine = New(WallClock(), eo);  // the records are dated by the real time
  Context engine_ctx = Context::Background().WithCancel();
  std::jthread engine_run([&] { engine->Run(engine_ctx); });
  const int64_t history = kDays * kPerDay;
  ASSERT_TRUE(Eventually([&] { return engine->Health().LinesParsedTotal == history; }));
  RunChannel("ws", [&](ChannelOptions& o) { o.Engine = engine; });
  Frame("hello");
  gw_->SetStall(true);
  testutil::PeakSampler peak;
  const int threads_before = testutil::ProcessThreads();
  const int64_t rss_before = testutil::ProcessRSSBytes();
  nlohmann::json sub = {{"v", 1},
                        {"type", "subscribe"},
                        {"windows", std::vector<std::string>(200000, "30d")},
                        {"interval_ms", 0}};
  gw_->Send(sub.dump() + "\n");
  ASSERT_TRUE(Eventually([&] { return engine->Subscribers() == 1; })) << log_.All();
  constexpr int kLines = 50;
  {
    std::ofstream out(access_log, std::ios::app);
    for (int i = 0; i < kLines; ++i) out << line(WallClock().Now(), 99, i);
  }
  EXPECT_TRUE(
      Eventually([&] { return engine->Health().LinesParsedTotal == history + kLines; }, 10s))
      << "counted " << engine->Health().LinesParsedTotal - history;
  peak.Stop();
  EXPECT_LE(peak.Threads(), threads_before + 4);
  EXPECT_LT(peak.RSS() - rss_before, int64_t{64} << 20);
  StopChannel();
  engine_ctx.Cancel();
  engine_run.join();
  engine->Close();
}

// 20,000 subscribes in one message: the session changes its subscription
// once per read, not once per frame (a WebSocket message arrives in reads of
// up to one TLS record, a long-poll body in one), answers the pings that
// follow in order, keeps sending its own pings and pushes the snapshots of
// the subscription that stands.
TEST_F(ChannelAgainstGateway, SubscribeFloodInOneMessageCostsOneChangePerRead) {
  std::string flood;
  for (int i = 0; i < 20000; ++i) {
    flood += fmt::format(R"({{"v":1,"type":"subscribe","windows":["{}"],"interval_ms":0}})"
                         "\n",
                         i % 2 ? "1h" : "7d");
  }
  flood += R"({"v":1,"type":"subscribe","windows":["24h"],"interval_ms":0})"
           "\n"
           R"({"v":1,"type":"ping","ts":"after"})"
           "\n";
  struct Case {
    std::string mode;
    std::size_t most_changes;
  };
  for (const Case& c : {Case{"ws", flood.size() / 4096}, Case{"longpoll", 1}}) {
    SCOPED_TRACE(c.mode);
    if (c.mode != "ws") {
      StopChannel();
      ctx_ = Context().WithCancel();
      engine_ = std::make_shared<testutil::FakeEngine>();
      Start(fakecp::Options{});
    }
    // Pings every 80 ms of real time.
    RunChannel(c.mode, [](ChannelOptions& o) { o.PingInterval = 2s; });
    Frame("hello");
    testutil::PeakSampler peak;
    const int threads_before = testutil::ProcessThreads();
    auto node_pings = [&] {
      int n = 0;
      for (const auto& f : gw_->Frames()) n += nlohmann::json::parse(f)["type"] == "ping";
      return n;
    };
    const int pings_before = node_pings();
    gw_->Send(flood);
    EXPECT_EQ(Frame("pong")["ts"], "after");
    // A later read: everything the flood asked for is done by its answer.
    gw_->Send(R"({"v":1,"type":"ping","ts":"barrier"})"
              "\n");
    EXPECT_EQ(Frame("pong", 1)["ts"], "barrier");
    std::shared_ptr<Subscription> sub;
    {
      std::lock_guard lk(engine_->mu);
      EXPECT_LE(engine_->subs.size(), c.most_changes);
      ASSERT_FALSE(engine_->subs.empty());
      sub = engine_->subs.back();
      EXPECT_EQ(engine_->detached, static_cast<int>(engine_->subs.size()) - 1);
    }
    EXPECT_EQ(sub->options().Windows, std::vector<Window>{"24h"});
    Snapshot snap;
    snap.Window = "24h";
    ASSERT_TRUE(sub->Offer(snap));
    EXPECT_EQ(Frame("push")["window"], "24h");
    // The node's own pings go on, each third followed by its health.
    Frame("ping", pings_before + 3);
    peak.Stop();
    // Beside the forwarder: the gateway's own connection threads, in this
    // process too.
    EXPECT_LE(peak.Threads(), threads_before + 8);
    std::vector<std::string> order;
    for (const auto& f : gw_->Frames()) {
      std::string type = nlohmann::json::parse(f)["type"];
      if (type == "ping" || type == "health") order.push_back(type);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(order[i], i % 4 == 3 ? "health" : "ping") << i;
    }
  }
}

// A text message that is not UTF-8 breaks the WebSocket protocol: the node
// answers with a close frame and ends the session then, without waiting for
// a peer that no longer reads (the read deadline is 60 s here).
TEST_F(ChannelAgainstGateway, ProtocolErrorEndsTheSessionAtOnce) {
  RunChannel("ws");
  Frame("hello");
  gw_->SetStall(true);
  gw_->Send("{\"v\":1,\"type\":\"ping\",\"ts\":\"\xff\"}\n");
  ASSERT_TRUE(Eventually([&] { return ch_->Reconnects() >= 1; }, 15s)) << log_.All();
  EXPECT_TRUE(log_.Has("webstats channel: session ended: websocket: ")) << log_.All();
}

// In "auto" a session that the WebSocket protocol ended (not the dial) also
// makes the channel try long-poll in that turn.
TEST_F(ChannelAgainstGateway, AutoFallsBackWhenTheProtocolEndsTheSession) {
  RunChannel("auto");
  Frame("hello");
  gw_->SetStall(true);
  gw_->Send("{\"v\":1,\"type\":\"ping\",\"ts\":\"\xff\"}\n");
  ASSERT_TRUE(Eventually([&] { return log_.Has("falling back to long-poll"); }, 15s)) << log_.All();
  EXPECT_TRUE(log_.Has("WebSocket dial failed (websocket: ")) << log_.All();
}

// One request of the credentials test: where a secret sits in it, and a
// key the masked request must still show (so the panel did go out).
struct PlantedRequest {
  std::string secret;  // never to leave the node, in any form or case
  std::string uri;
  std::string referer = "-";
  std::string host = "shop.example";
  int status = 200;
  std::string shown{};  // a key some answer carries instead
};

// Everything a reader could make of the bytes: as sent, percent-decoded
// (as often as it changes, "+" a blank), and every run of base64
// characters decoded; all in lower case.
std::string ReadableForms(const std::string& bytes) {
  std::string all = bytes;
  std::string cur = bytes;
  for (int round = 0; round < 4; ++round) {
    std::string next;
    for (std::size_t i = 0; i < cur.size(); ++i) {
      auto hex = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c))
                   ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10)
                   : -1;
      };
      if (cur[i] == '%' && i + 2 < cur.size() && hex(cur[i + 1]) >= 0 && hex(cur[i + 2]) >= 0) {
        next.push_back(static_cast<char>(hex(cur[i + 1]) * 16 + hex(cur[i + 2])));
        i += 2;
      } else {
        next.push_back(cur[i] == '+' ? ' ' : cur[i]);
      }
    }
    if (next == cur) break;
    all += "\n" + next;
    cur = std::move(next);
  }
  auto b64 = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  };
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t j = i;
    while (j < bytes.size() && b64(bytes[j])) ++j;
    for (std::size_t off = 0; j - i >= 8 && off < 4; ++off) {
      std::string run = bytes.substr(i + off, j - i - off);
      run.resize(run.size() / 4 * 4);
      if (auto d = base64::Decode(run)) all += "\n" + *d;
    }
    i = j == i ? i + 1 : j;
  }
  for (char& c : all) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return all;
}

std::string FileBytes(const std::string& path) {
  auto b = ReadFile(path);
  return b ? *b : std::string();
}

// Credentials in the request data of access-log lines, through a real
// engine, its rings and checkpoint, and the channel to the gateway: the
// gateway receives the panels, exports and pushes that hold the requests,
// and none of the credentials in any form; the ring checkpoint and the
// runtime files hold none either.
void CredentialsNeverLeave(ChannelAgainstGateway& t, const std::string& mode) {
  const std::string long_name = std::string(100, 'a') + "_password";
  const std::vector<PlantedRequest> planted = {
      {.secret = "PLANTpw01",
       .uri = "/login?password=PLANTpw01",
       .shown = "/login?password=[REDACTED]"},
      {.secret = "PLANTat02", .uri = "/cb?access_token=PLANTat02&state=1"},
      {.secret = "PLANTtk03", .uri = "/api/items?token=PLANTtk03"},
      {.secret = "PLANTcs04", .uri = "/oauth/token?client_secret=PLANTcs04", .status = 404},
      {.secret = "PLANTsid05", .uri = "/app?sid=PLANTsid05"},
      {.secret = "PLANTak06",
       .uri = "/static/app.js?api_key=PLANTak06",
       .shown = "/static/app.js?api_key=[REDACTED]"},
      {.secret = "PLANTrf07",
       .uri = "/",
       .referer = "https://app.example/cb#access_token=PLANTrf07"},
      {.secret = "PLANTrf08",
       .uri = "/",
       .referer = "https://shop.example/reset?reset_token=PLANTrf08"},
      {.secret = "PLANTrf09",
       .uri = "/",
       .referer = "https://user:PLANTrf09@ref.example/p",
       .shown = "ref.example"},
      // Forms of our own: encoded delimiters, path parameters, absolute
      // form, a long name, a Host, a nested URL, double encoding, a bare
      // Referer, an encoded value, a campaign.
      {.secret = "PLANTenc10", .uri = "/login%3Fpassword%3DPLANTenc10", .status = 404},
      {.secret = "PLANTjs11", .uri = "/shop;jsessionid=PLANTjs11/cart"},
      {.secret = "PLANTabs12", .uri = "http://admin:PLANTabs12@origin.example/status"},
      {.secret = "PLANTlong13",
       .uri = "/q?" + long_name + "=PLANTlong13&pad=" + std::string(3000, 'p')},
      {.secret = "PLANThost14",
       .uri = "/",
       .referer = "-",
       .host = "user:PLANThost14@shop.example"},
      {.secret = "PLANTnest15", .uri = "/x?next=https%3A%2F%2Fu%3APLANTnest15%40h.example%2F"},
      {.secret = "PLANTdbl16", .uri = "/d%253Ftoken%253DPLANTdbl16"},
      {.secret = "PLANTbare17",
       .uri = "/",
       .referer = "user:PLANTbare17@ref2.example/x",
       .shown = "ref2.example"},
      {.secret = "PLANT-enc18", .uri = "/p?password=PLANT%2Denc18"},
      {.secret = "PLANTutm19", .uri = "/c?utm_campaign=token%3DPLANTutm19"},
      // Escaped separators inside a secret value: the tail is the secret's.
      {.secret = "PLANTtail20", .uri = "/signin?password=hunter2%26PLANTtail20&page=2"},
      {.secret = "PLANTtail21", .uri = "/signin?token=first;PLANTtail21"},
      {.secret = "PLANTtail22",
       .uri = "/",
       .referer = "https://app.example/cb#access_token=a%2526PLANTtail22"},
      {.secret = "PLANTtail23", .uri = "/shop;jsessionid=AB%3BPLANTtail23/cart"},
      {.secret = "PLANTtail24",
       .uri = "/",
       .referer = "https://u:p%2FPLANTtail24@ref3.example/x",
       .shown = "ref3.example"},
      // Keys that differ only in the secret: one row afterwards.
      {.secret = "PLANTcolA", .uri = "/l?token=PLANTcolA", .shown = "/l?token=[REDACTED]"},
      {.secret = "PLANTcolB", .uri = "/l?token=PLANTcolB"},
  };
  nv::testing::TempDir dir;
  const std::string log = dir.Sub("access.log");
  {
    std::ofstream out(log);
    for (const auto& p : planted) {
      nlohmann::json line = {{"ts", FormatRFC3339Nano(WallClock().Now())},
                             {"host", p.host},
                             {"remote_addr", "203.0.113.9"},
                             {"method", "GET"},
                             {"uri", p.uri},
                             {"status", p.status},
                             {"bytes", 10},
                             {"request_time", "0.001"},
                             {"http_referer", p.referer},
                             {"http_user_agent", "Mozilla/5.0 Firefox/121.0"}};
      out << line.dump() << "\n";
    }
  }
  Options eo;
  eo.LogPaths = {log};
  eo.ReplayExisting = true;
  eo.CheckpointPath = dir.Sub("var/rings.bin");
  eo.LogCheckpointPath = dir.Sub("var/reader.json");
  eo.RuntimeDir = dir.Sub("run");
  eo.Files = &DiskWriter();
  eo.Logger = &t.log_.logger;
  auto engine = New(WallClock(), eo);
  ASSERT_EQ(engine->IngestOnce(Context::Background()).Parsed, static_cast<int64_t>(planted.size()));
  engine->saveCheckpoint();
  engine->writeRuntimeSnapshots();

  t.RunChannel(mode, [&](ChannelOptions& o) { o.Engine = engine; });
  t.Frame("hello");
  std::vector<std::string> queries;
  for (const std::string window : {"5m", "24h"}) {
    for (const PanelID& panel : ImplementedPanels()) {
      for (const std::string kind : {"panel", "export-csv", "export-json"}) {
        nlohmann::json q = {
            {"v", 1},           {"type", "query"}, {"id", fmt::format("q{}", queries.size())},
            {"window", window}, {"panel", panel},  {"per_page", 1000}};
        q["kind"] = kind == "panel" ? "panel" : "export";
        if (kind != "panel") q["format"] = kind.substr(7);
        queries.push_back(q.dump() + "\n");
      }
    }
    queries.push_back(
        fmt::format(R"({{"v":1,"type":"query","id":"q{}","kind":"overview","window":"{}"}})"
                    "\n",
                    queries.size(), window));
  }
  // In rounds of the session's query slots, each answered before the next.
  // An answer can reach the gateway a moment before its worker gives its
  // slot back, so a query of the next round may be refused as busy; the
  // peer asks again, as a peer does after "engine_busy".
  auto answers = [&] {
    std::map<std::string, std::vector<std::string>> by_id;  // id -> error codes ("" for none)
    for (const auto& f : t.gw_->Frames()) {
      auto doc = nlohmann::json::parse(f, nullptr, false);
      if (doc.is_discarded() || doc["type"] != "result") continue;
      by_id[doc["id"].get<std::string>()].push_back(
          doc.contains("error") ? doc["error"]["code"].get<std::string>() : "");
    }
    return by_id;
  };
  auto busy_only = [](const std::vector<std::string>& codes) {
    return std::all_of(codes.begin(), codes.end(),
                       [](const std::string& c) { return c == "engine_busy"; });
  };
  for (std::size_t i = 0; i < queries.size(); i += 4) {
    std::vector<std::size_t> round;
    for (std::size_t j = i; j < std::min(i + 4, queries.size()); ++j) round.push_back(j);
    for (int attempt = 0; attempt < 50 && !round.empty(); ++attempt) {
      std::string lines;
      for (std::size_t j : round) lines += queries[j];
      t.gw_->Send(lines);
      std::map<std::string, std::vector<std::string>> seen;
      ASSERT_TRUE(Eventually([&] {
        seen = answers();
        return std::all_of(round.begin(), round.end(), [&](std::size_t j) {
          return seen[fmt::format("q{}", j)].size() > static_cast<std::size_t>(attempt);
        });
      })) << t.log_.All();
      std::erase_if(round, [&](std::size_t j) { return !busy_only(seen[fmt::format("q{}", j)]); });
    }
    ASSERT_TRUE(round.empty()) << "still refused as busy after 50 tries";
  }
  t.gw_->Send(R"({"v":1,"type":"subscribe","windows":["5m","24h"],"interval_ms":0})"
              "\n");
  ASSERT_TRUE(Eventually([&] { return engine->Subscribers() == 1; }));
  engine->broadcast();
  t.Frame("push", 1);

  std::string received = t.gw_->Received();
  for (const auto& f : t.gw_->Frames()) {
    auto doc = nlohmann::json::parse(f);
    if (doc["type"] == "result" &&
        !(doc.contains("error") && doc["error"]["code"] == "engine_busy")) {
      EXPECT_FALSE(doc.contains("error")) << f.substr(0, 300);
    }
  }
  const std::string sent = ReadableForms(received);
  const std::string kept = ReadableForms(FileBytes(eo.CheckpointPath));
  std::string local;
  for (const char* name : {"panels-live.json", "panels-24h.json", "overall.json"})
    local += FileBytes(dir.Sub(std::string("run/") + name));
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(local.find("/login?password=[REDACTED]"), std::string::npos);
  const std::string local_forms = ReadableForms(local);
  for (const auto& p : planted) {
    std::string secret = p.secret;
    for (char& c : secret) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(sent.find(secret), std::string::npos) << p.secret << " reached the gateway";
    EXPECT_EQ(kept.find(secret), std::string::npos) << p.secret << " is in the ring checkpoint";
    EXPECT_EQ(local_forms.find(secret), std::string::npos) << p.secret << " is in a runtime file";
    if (!p.shown.empty()) {
      EXPECT_NE(received.find(nlohmann::json(p.shown).dump()), std::string::npos)
          << p.shown << " never went out";
    }
  }
  // The two keys that differed only in their token are one row of 2 hits,
  // in the CSV export too, where the row keeps every column after its key.
  EXPECT_NE(received.find(R"({"key":"/l?token=[REDACTED]","hits":2)"), std::string::npos);
  std::string csv_exports;
  for (const auto& f : t.gw_->Frames()) {
    auto doc = nlohmann::json::parse(f);
    if (doc.contains("payload") && doc["payload"].is_string())
      csv_exports += doc["payload"].get<std::string>();
  }
  EXPECT_NE(csv_exports.find("\n/l?token=[REDACTED],2,1,20,"), std::string::npos) << csv_exports;
  EXPECT_NE(csv_exports.find("\n/signin?password=[REDACTED]&page=2,1,1,10,"), std::string::npos);
  t.StopChannel();
  engine->Close();
}

TEST_F(ChannelAgainstGateway, CredentialsInRequestsNeverLeaveOverWebSocket) {
  CredentialsNeverLeave(*this, "ws");
}

TEST_F(ChannelAgainstGateway, CredentialsInRequestsNeverLeaveOverLongPoll) {
  CredentialsNeverLeave(*this, "longpoll");
}

// The peer must prove itself on both transports.
class ChannelTLS : public ChannelAgainstGateway {
 protected:
  void SetUp() override {}
};

TEST_F(ChannelTLS, UntrustedServerIsRefusedOnBothTransports) {
  Start(fakecp::Options{});
  auto other = fakecp::TestCA::Create("someone else");
  ASSERT_TRUE(other.has_value());
  tls_ = NodeTLS(*cp_, *other);
  RunChannel("auto");
  ASSERT_TRUE(Eventually([&] { return ch_->Reconnects() >= 2; }));
  EXPECT_TRUE(log_.Has("certificate verify failed")) << log_.All();
  EXPECT_TRUE(log_.Has("falling back to long-poll")) << log_.All();
  EXPECT_TRUE(gw_->Frames().empty());
  EXPECT_TRUE(cp_->RequestsTo(WebstatsGateway::kSendPath).empty());
}

TEST_F(ChannelTLS, WrongHostNameIsRefusedOnBothTransports) {
  fakecp::Options o;
  o.address = "127.0.0.2";  // the server's certificate names 127.0.0.1, ::1 and localhost
  Start(o);
  RunChannel("auto");
  ASSERT_TRUE(Eventually([&] { return ch_->Reconnects() >= 2; }));
  EXPECT_TRUE(log_.Has("falling back to long-poll")) << log_.All();
  EXPECT_TRUE(gw_->Frames().empty());
  EXPECT_TRUE(cp_->RequestsTo(WebstatsGateway::kSendPath).empty());
  EXPECT_EQ(gw_->WebSocketSessions(), 0);
}

}  // namespace
}  // namespace nv::webstats
