#include "telemetry/log_shipping.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "endpoint/client.h"
#include "fakecp/server.h"
#include "telemetry/modsec_collector.h"
#include "telemetry/telemetry_test_support.h"
#include "testing/temp_root.h"

namespace nv::telemetry {
namespace {

using fakecp::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kTS = "2026-12-15T10:00:00Z";

class LogShippingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = fakecp::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    client_ = NodeClient(*cp_);
  }

  LogShipper Shipper(ModsecCollector* modsec = nullptr) {
    LogShipperDeps d{.clock = clock_};
    d.p = paths::Paths{root_.etc(), root_.var()};
    d.nginx = nginx_;
    d.log = &log_;
    d.client = client_;
    d.modsec = modsec;
    d.log_root = root_.Sub("host");
    return LogShipper(std::move(d));
  }
  void WriteSites(const std::string& items) {
    root_.Write("var/bundles/current.json",
                R"({"config_version":"v1","bundle":{"sites":{"enable":true,"items":)" + items +
                    R"(}},"signature":"","issued_at":""})");
  }
  // A host log file under the test's log root.
  void WriteLog(const std::string& path, const std::string& text) {
    root_.Write("host" + path, text);
  }
  std::vector<std::string> Lines() const { return captured_.Lines(); }
  std::vector<json::Json> Bodies(std::string_view path) const {
    return telemetry::Bodies(*cp_, path);
  }

  testing::TempRoot root_;
  std::unique_ptr<fakecp::FakeControlPlane> cp_;
  std::shared_ptr<endpoint::Client> client_;
  config::Nginx nginx_;
  ManualClock clock_{FromUnixSeconds(1'800'000'000)};
  Context ctx_;
  CapturedLog captured_;
  Logger& log_ = captured_.logger();
};

TEST_F(LogShippingTest, SiteLogsChooseTheirFileMaskAndStamp) {
  WriteSites(R"([
    {"enable":true,"id":"s1","name":"one.test"},
    {"enable":true,"id":"  my site ","name":" two.test "},
    {"enable":true,"id":"","name":"three.test"},
    {"enable":false,"id":"off","name":"off.test"},
    {"enable":true,"id":"none","name":""}])");
  // s1: its webapps log holds only blank lines, so the name's sites log is read.
  WriteLog("/var/log/nginx/webapps/s1/access.log", "\n   \n\t\n");
  WriteLog("/var/log/nginx/sites/one.test.access.log",
           "GET /a?token=abc HTTP/1.1\n"
           R"({"ts":"  ","msg":"blank ts"})"
           "\n"
           R"({"ts":" 2026-01-02T03:04:05Z ","Cookie":"x"})"
           "\n");
  // The id with a space reads the slug's directory and is sent trimmed, space kept.
  WriteLog("/var/log/nginx/webapps/my_site/access.log", "plain\n");
  WriteLog("/var/log/nginx/sites/two.test.access.log", "never read\n");
  // Without an id the name is the id.
  WriteLog("/var/log/nginx/webapps/three.test/access.log", "three\n");
  WriteLog("/var/log/nginx/webapps/off/access.log", "disabled site\n");
  WriteLog("/var/log/nginx/webapps/s1/error.log", "boom\n");

  Shipper().shipSiteLogs(ctx_, kTS);

  auto bodies = Bodies("/v1/logs");
  ASSERT_EQ(bodies.size(), 2u) << "one POST per stream";
  EXPECT_EQ(bodies[0], json::Json::parse(R"({"stream":"access","lines":[
    {"line":"GET /a?token=[REDACTED] HTTP/1.1","ts":"2026-12-15T10:00:00Z","vhost":"one.test"},
    {"line":"{\"msg\":\"blank ts\",\"ts\":\"  \"}","ts":"2026-12-15T10:00:00Z","vhost":"one.test"},
    {"line":"{\"Cookie\":\"[REDACTED]\",\"ts\":\" 2026-01-02T03:04:05Z \"}","ts":"2026-01-02T03:04:05Z","vhost":"one.test"},
    {"line":"plain","ts":"2026-12-15T10:00:00Z","vhost":"my site"},
    {"line":"three","ts":"2026-12-15T10:00:00Z","vhost":"three.test"}]})"));
  EXPECT_EQ(bodies[1], json::Json::parse(R"({"stream":"error","lines":[
    {"line":"boom","ts":"2026-12-15T10:00:00Z","vhost":"s1"}]})"));
  EXPECT_TRUE(Lines().empty()) << "missing and blank logs are no failure";
}

// Every cycle sends each site's current tail: the same lines again while a
// log stays the same (given from what was read, not read again), the new
// tail once it changes, nothing once it is gone.
TEST_F(LogShippingTest, EveryCycleSendsTheCurrentTail) {
  WriteSites(R"([{"enable":true,"id":"s1"},{"enable":true,"id":"s2"}])");
  auto age = [&](const std::string& path) {
    const std::string full = root_.Sub("host" + path);
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
  };
  const std::string s1 = "/var/log/nginx/webapps/s1/access.log";
  const std::string s2 = "/var/log/nginx/webapps/s2/access.log";
  WriteLog(s1, "a1\n");
  WriteLog(s2, "b1\n");
  age(s1);
  age(s2);
  auto shipper = Shipper();
  auto cycle = [&](const std::function<void()>& change) {
    change();
    const std::size_t before = Bodies("/v1/logs").size();
    shipper.shipSiteLogs(ctx_, kTS);
    std::vector<std::string> lines;
    const auto bodies = Bodies("/v1/logs");
    for (std::size_t i = before; i < bodies.size(); ++i) {
      if (bodies[i]["stream"] != "access") continue;
      for (const auto& l : bodies[i]["lines"]) {
        lines.push_back(l["vhost"].get<std::string>() + ":" + l["line"].get<std::string>());
      }
    }
    return lines;
  };
  EXPECT_THAT(cycle([] {}), ElementsAre("s1:a1", "s2:b1"));
  EXPECT_THAT(cycle([] {}), ElementsAre("s1:a1", "s2:b1")) << "unchanged, sent again";
  EXPECT_THAT(cycle([&] {
                WriteLog(s1, "a1\na2\n");
                age(s1);
              }),
              ElementsAre("s1:a1", "s1:a2", "s2:b1"));
  EXPECT_THAT(cycle([&] {
                WriteLog(s2, "c1\n");  // same size, set to the same old time
                age(s2);
              }),
              ElementsAre("s1:a1", "s1:a2", "s2:c1"));
  EXPECT_THAT(cycle([&] { std::filesystem::remove(root_.Sub("host" + s1)); }),
              ElementsAre("s2:c1"));
}

// A key or a value logged over several lines shows only when the lines of
// a tail are read together: each tail is masked as one text, site logs and
// node-wide logs alike, every line still sent in its place.
TEST_F(LogShippingTest, TailsAreMaskedAcrossTheirLines) {
  WriteSites(R"([{"enable":true,"id":"s1","name":"one.test"}])");
  auto lua_line = [](const std::string& message) {
    return "2026/12/15 10:00:00 [error] 7#7: *3 [lua] content_by_lua(s.conf:9):2: " + message +
           ", client: 127.0.0.1, server: one.test, request: \"GET /k HTTP/1.1\"\n";
  };
  const std::string tail = lua_line("-----BEGIN EC PRIVATE KEY-----") +
                           lua_line("TS1MHcCAQEEIBkgAwEH") + lua_line("TS2oUQDQgAEdeadbeef") +
                           lua_line("-----END EC PRIVATE KEY-----") + lua_line("  \"password\":") +
                           lua_line("    \"TS3-value\"") + lua_line("done");
  WriteLog("/var/log/nginx/webapps/s1/error.log", tail);
  WriteLog("/var/log/nginx/error.log", tail);
  LogShipper shipper = Shipper();
  shipper.shipSiteLogs(ctx_, kTS);
  shipper.shipLogs(ctx_, "error", shipper.errorLogPaths(), kTS, "");
  auto bodies = Bodies("/v1/logs");
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies) {
    ASSERT_EQ(body["lines"].size(), 7u) << body.dump();
    const std::string text = body.dump();
    for (const char* secret : {"TS1", "TS2", "TS3"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_THAT(body["lines"][6]["line"].get<std::string>(), HasSubstr(": done, client: "));
  }
}

TEST_F(LogShippingTest, SiteLogsAreBatchedAndAFailedBatchEndsItsStream) {
  // Six sites of 200 lines (the tail's cap) and one of 34: 1,234 lines.
  std::string items = "[";
  for (int i = 0; i < 7; i++) {
    if (i > 0) items += ",";
    items += R"({"enable":true,"id":"s)" + std::to_string(i) + R"("})";
    std::string text;
    const int n = i == 6 ? 34 : 200;
    for (int j = 0; j < n; j++) text += "l" + std::to_string(i) + "-" + std::to_string(j) + "\n";
    WriteLog("/var/log/nginx/webapps/s" + std::to_string(i) + "/access.log", text);
  }
  WriteSites(items + "]");
  WriteLog("/var/log/nginx/webapps/s0/error.log", "e\n");

  std::atomic<int> access_posts{0};
  cp_->Route("POST", "/v1/logs", [&](const fakecp::Request& req) {
    auto doc = json::Parse(req.body);
    if ((*doc)["stream"] == "access" && ++access_posts == 2) {
      return Reply::Envelope(503, "unavailable", "busy");
    }
    return Reply::Json(202, {{"ingested", (*doc)["lines"].size()}});
  });
  auto shipper = Shipper();
  shipper.shipSiteLogs(ctx_, kTS);

  auto bodies = Bodies("/v1/logs");
  ASSERT_EQ(bodies.size(), 3u) << "the third access batch is not sent";
  EXPECT_EQ(bodies[0]["lines"].size(), 500u);
  EXPECT_EQ(bodies[0]["lines"][0]["line"], "l0-0");
  EXPECT_EQ(bodies[1]["lines"].size(), 500u);
  EXPECT_EQ(bodies[1]["lines"][0]["line"], "l2-100");
  EXPECT_EQ(bodies[2]["stream"], "error");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("logs push (access) failed: "));

  // With every POST accepted the split is 500, 500, 234.
  cp_->Route("POST", "/v1/logs", [](const fakecp::Request& req) {
    return Reply::Json(202, {{"ingested", (*json::Parse(req.body))["lines"].size()}});
  });
  shipper.shipBatchedWebappLogs(ctx_, "access", kTS,
                                managedSites(paths::Paths{root_.etc(), root_.var()}));
  bodies = Bodies("/v1/logs");
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[3]["lines"].size(), 500u);
  EXPECT_EQ(bodies[4]["lines"].size(), 500u);
  EXPECT_EQ(bodies[5]["lines"].size(), 234u);
  EXPECT_EQ(bodies[5]["lines"][233]["line"], "l6-33");
}

TEST_F(LogShippingTest, NodeWideLogsTakeTheFirstCandidateWithLines) {
  struct Case {
    std::string name;
    std::string access_setting;                // nginx.access_log_path
    std::map<std::string, std::string> files;  // under the log root
    std::vector<std::string> want;             // lines sent; empty: no POST
  };
  const Case cases[] = {
      {"standard file", "", {{"/var/log/nginx/access.log", "a1\na2\n"}}, {"a1", "a2"}},
      {"blank standard file falls to the default one",
       "",
       {{"/var/log/nginx/access.log", "\n \n"}, {"/var/log/nginx/default-access.log", "d1\n"}},
       {"d1"}},
      {"nothing readable", "", {}, {}},
      {"a configured path alone, even when missing",
       "/nonexistent/access.log",
       {{"/var/log/nginx/access.log", "a1\n"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.Sub("host"));
    for (const auto& [path, text] : c.files) WriteLog(path, text);
    nginx_.access_log_path = c.access_setting;
    auto shipper = Shipper();
    const std::size_t before = cp_->RequestsTo("/v1/logs").size();
    shipper.shipLogs(ctx_, "access", shipper.accessLogPaths(), kTS, "");
    auto bodies = Bodies("/v1/logs");
    if (c.want.empty()) {
      EXPECT_EQ(bodies.size(), before);
      continue;
    }
    ASSERT_EQ(bodies.size(), before + 1);
    const json::Json& body = bodies.back();
    EXPECT_EQ(body["stream"], "access");
    std::vector<std::string> got;
    for (const auto& l : body["lines"]) {
      got.push_back(l["line"]);
      EXPECT_EQ(l["ts"], kTS);
      EXPECT_FALSE(l.contains("vhost"));
    }
    EXPECT_EQ(got, c.want);
  }
  cp_->ScriptReply("POST", "/v1/logs", Reply::Envelope(500, "internal", "down"));
  nginx_.error_log_path = root_.Write("err.log", "e1\n");
  auto shipper = Shipper();
  shipper.shipLogs(ctx_, "error", shipper.errorLogPaths(), kTS, "");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("logs push (error) failed: "));
}

TEST_F(LogShippingTest, EventsAreAckedWhenAcceptedOrDuplicateAndRejectedOnesSetAside) {
  WriteSites(R"([{"enable":true,"id":"s1","name":"shop","server_names":["_","shop.test",""]},
                 {"enable":false,"name":"off","server_names":["off.test"]},
                 {"enable":true,"name":"bare","server_names":["_"]}])");
  nginx_.modsecurity_audit_log = "/tmp/audit.log";
  nginx_.modsecurity_batch_size = 4;
  FakeModsec m;
  for (const char* id : {"e1", "e2", "e3", "e4", "e5"}) m.Add(id);
  cp_->ScriptReply("POST", "/v1/modsecurity/events",
                   Reply::Json(202, {{"accepted", {"e1", "e2"}},
                                     {"duplicates", nlohmann::json::array({"e3"})},
                                     {"rejected", nlohmann::json::array({"e4"})}}));
  auto shipper = Shipper(&m);
  shipper.shipModSecurityEvents(ctx_, "node-7");

  EXPECT_EQ(m.reads, 1);
  EXPECT_EQ(m.settings.NodeHint, "node-7");
  EXPECT_EQ(m.settings.LogPath, "/tmp/audit.log");
  EXPECT_EQ(m.settings.Format, "auto");
  EXPECT_EQ(m.settings.MaxEventBytes, 524288);
  EXPECT_EQ(m.settings.SpoolMaxBytes, 33554432);
  std::vector<std::pair<std::string, std::string>> aliases;
  for (const auto& a : m.settings.SiteAliases) aliases.emplace_back(a.Host, a.SiteName);
  EXPECT_THAT(aliases, ElementsAre(std::pair<std::string, std::string>{"shop.test", "shop"},
                                   std::pair<std::string, std::string>{"shop", "shop"},
                                   std::pair<std::string, std::string>{"bare", "bare"}));

  auto events = Bodies("/v1/modsecurity/events");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0]["events"].size(), 4u) << "at most the batch size";
  EXPECT_EQ(events[0]["events"][3]["event_id"], "e4");
  ASSERT_EQ(m.acks.size(), 1u);
  EXPECT_THAT(m.acks[0], ElementsAre("e1", "e2", "e3"));
  EXPECT_THAT(m.dead_letters, ElementsAre("e4"));

  // The collector's samples follow the events, stamped when they are taken.
  auto tele = Bodies("/v1/telemetry");
  ASSERT_EQ(tele.size(), 1u);
  std::vector<std::string> names;
  for (const auto& s : tele[0]["samples"]) {
    names.push_back(s["name"]);
    EXPECT_EQ(s["ts"], "2027-01-15T08:00:00Z");
    EXPECT_FALSE(s.contains("labels"));
  }
  EXPECT_THAT(names,
              ElementsAre("norvale_modsec_parse_errors_total", "norvale_modsec_events_parsed_total",
                          "norvale_modsec_events_dropped_total",
                          "norvale_modsec_events_oversized_total", "norvale_modsec_spool_depth",
                          "norvale_modsec_spool_bytes", "norvale_modsec_last_event_timestamp",
                          "norvale_modsec_last_read_timestamp", "norvale_modsec_push_retries_total",
                          "norvale_modsec_events_dead_lettered_total"));
  EXPECT_EQ(tele[0]["samples"][4]["value"], 1) << "one event left in the spool";
  EXPECT_TRUE(Lines().empty());

  // The rejected event is not offered again; the next batch is the newer one.
  shipper.shipModSecurityEvents(ctx_, "node-7");
  events = Bodies("/v1/modsecurity/events");
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1]["events"].size(), 1u);
  EXPECT_EQ(events[1]["events"][0]["event_id"], "e5");
  EXPECT_THAT(m.acks[1], ElementsAre("e5"));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogShippingTest, EventFailuresAreLoggedAndCounted) {
  struct Case {
    std::string name;
    std::optional<Error> read_err, peek_err, dead_letter_err;
    bool push_fails;
    std::vector<std::string> want_lines;
    int want_event_posts;
    bool want_samples;
    std::uint64_t want_retries;
  };
  const Case cases[] = {
      {"read error still ships the spool",
       Error("open /x: permission denied"),
       std::nullopt,
       std::nullopt,
       false,
       {"modsecurity audit read failed: open /x: permission denied"},
       1,
       true,
       0},
      {"peek error: no events, no samples",
       std::nullopt,
       Error("spool: broken"),
       std::nullopt,
       false,
       {"modsecurity spool peek failed: spool: broken"},
       0,
       false,
       0},
      {"push error: retried later, samples still sent",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true,
       {"modsecurity events push failed: "},
       1,
       true,
       1},
      {"a rejected event that cannot be set aside stays",
       std::nullopt,
       std::nullopt,
       Error("rename: read-only file system"),
       false,
       {"modsecurity spool dead-letter failed: rename: read-only file system"},
       1,
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    captured_.Clear();
    FakeModsec m;
    m.Add("e1");
    m.read_err = c.read_err;
    m.peek_err = c.peek_err;
    m.dead_letter_err = c.dead_letter_err;
    if (c.push_fails) {
      cp_->ScriptReply("POST", "/v1/modsecurity/events", Reply::Envelope(500, "internal", "down"));
    }
    if (c.dead_letter_err) {
      cp_->ScriptReply("POST", "/v1/modsecurity/events",
                       Reply::Json(202, {{"rejected", nlohmann::json::array({"e1"})}}));
    }
    Shipper(&m).shipModSecurityEvents(ctx_, "n");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), c.want_lines.size());
    for (std::size_t i = 0; i < lines.size(); i++)
      EXPECT_THAT(lines[i], HasSubstr(c.want_lines[i]));
    EXPECT_EQ(cp_->RequestsTo("/v1/modsecurity/events").size(),
              static_cast<std::size_t>(c.want_event_posts));
    auto tele = Bodies("/v1/telemetry");
    EXPECT_EQ(tele.size(), c.want_samples ? 1u : 0u);
    EXPECT_EQ(m.stats.Retries, c.want_retries);
    if (c.want_samples) {
      EXPECT_EQ(tele[0]["samples"][8]["value"], c.want_retries);
    }
    EXPECT_EQ(m.spool.size(), c.push_fails || c.peek_err || c.dead_letter_err ? 1u : 0u);
  }
}

// ---- the real collector and the fake control plane ----

// One record of the native serial log with the given request body.
std::string NativeRecord(int n, const std::string& tx, const std::string& body) {
  std::string id = fmt::format("{:08x}", 0x5a000000 + n);
  return fmt::format(
      "--{0}-A--\n[15/Dec/2026:11:59:26 +0000] {1} 192.0.2.1 40000 127.0.0.1 80\n"
      "--{0}-B--\nPOST /upload HTTP/1.1\nHost: shop.example\n\n--{0}-C--\n{2}"
      "--{0}-F--\nHTTP/1.1 403 Forbidden\n\n--{0}-H--\n"
      "Message: Warning. [id \"1001\"] [msg \"attack\"] [severity \"CRITICAL\"]\n"
      "Action: Intercepted (phase 2)\n\n--{0}-Z--\n",
      id, tx, body);
}

// One json_v3 record (without the line end that follows it in the log).
std::string JSONRecord(const std::string& tx, const std::string& body) {
  return R"({"transaction":{"client_ip":"192.0.2.1","time_stamp":"Tue Dec 15 11:59:26 2026",)"
         R"("unique_id":")" +
         tx +
         R"(","request":{"method":"POST","uri":"/upload","headers":{"Host":"shop.example"},)"
         R"("body":")" +
         body +
         R"("},"response":{"http_code":403},"messages":[{"message":"attack","details":{"ruleId":"1001"}}]}})";
}

class ModsecEndToEndTest : public LogShippingTest {
 protected:
  void SetUp() override {
    LogShippingTest::SetUp();
    paths_ = paths::Paths{root_.etc(), root_.var()};
    cfg_ = config::Default(paths_);
    collector_ = newModsecCollector(paths_, cfg_, log_, clock_, DiskWriter(), "node-7");
    nginx_.modsecurity_audit_log = root_.Write("audit.log", "");
    // The first read starts at the end of what the log holds.
    Shipper(collector_.get()).shipModSecurityEvents(ctx_, "node-7");
  }
  void Write(const std::string& bytes) {
    std::ofstream f(nginx_.modsecurity_audit_log, std::ios::app | std::ios::binary);
    f << bytes;
    ASSERT_TRUE(f.good());
  }
  void Cycles(int n) {
    auto shipper = Shipper(collector_.get());
    for (int i = 0; i < n; ++i) shipper.shipModSecurityEvents(ctx_, "node-7");
  }
  // The events of the posts the control plane took (bodies within max
  // bytes), by transaction id, each id with every copy that arrived.
  std::map<std::string, std::vector<json::Json>> Received(std::size_t max_bytes = SIZE_MAX) {
    std::map<std::string, std::vector<json::Json>> out;
    for (const auto& r : cp_->RequestsTo("/v1/modsecurity/events")) {
      if (r.body.size() > max_bytes) continue;
      auto doc = json::Parse(r.body);
      EXPECT_TRUE(doc.has_value());
      if (!doc) continue;
      for (const auto& ev : (*doc)["events"]) {
        out[ev["transaction_id"].get<std::string>()].push_back(ev);
      }
    }
    return out;
  }

  paths::Paths paths_;
  config::Config cfg_;
  std::unique_ptr<ModsecCollector> collector_;
};

// Exactly the records of the log arrive, each once, however large: a body
// that holds JSON lines invents no event, and a record past the byte limit
// arrives cut, with the length and hash of all of it.
TEST_F(ModsecEndToEndTest, EveryRecordArrivesOnceAndLargeOnesCut) {
  struct Case {
    std::string name;
    std::vector<std::string> records;  // as the log holds them
    std::vector<std::string> txs;
    bool json = false;
  };
  std::string json_lines;
  for (int n = 0; json_lines.size() < (3u << 20); ++n) {
    json_lines += "{\"index\":{\"_id\":" + std::to_string(n) + "}}\n";
  }
  Case bulk{"a native record with a 3 MB body of JSON lines, then 38 records", {}, {}};
  bulk.records.push_back(NativeRecord(0, "bulk", json_lines));
  bulk.txs.push_back("bulk");
  for (int i = 1; i <= 38; ++i) {
    bulk.txs.push_back(fmt::format("r{:02}", i));
    bulk.records.push_back(NativeRecord(i, bulk.txs.back(), "a=1\n"));
  }
  Case json{"three 1.5 MB json_v3 records", {}, {}, true};
  Case native{"three 1.5 MB native records", {}, {}};
  std::string body(1536u << 10, 'x');
  std::string body_lines;
  while (body_lines.size() < body.size()) body_lines += std::string(99, 'y') + "\n";
  for (int i = 0; i < 3; ++i) {
    json.txs.push_back("big" + std::to_string(i));
    json.records.push_back(JSONRecord(json.txs.back(), body));
    native.txs.push_back("big" + std::to_string(i));
    native.records.push_back(NativeRecord(i, native.txs.back(), body_lines));
  }
  for (const Case& tc : {bulk, json, native}) {
    SCOPED_TRACE(tc.name);
    SetUp();
    for (const auto& r : tc.records) Write(tc.json ? r + "\n" : r);
    Cycles(3);

    auto got = Received();
    std::vector<std::string> txs;
    for (const auto& [tx, copies] : got) {
      txs.push_back(tx);
      EXPECT_EQ(copies.size(), 1u) << tx;
    }
    std::vector<std::string> want = tc.txs;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(txs, want);
    for (std::size_t i = 0; i < tc.records.size(); ++i) {
      if (!got.contains(tc.txs[i])) continue;
      const auto& ev = got[tc.txs[i]][0];
      const std::string& raw = tc.records[i];
      EXPECT_EQ(ev["format"], tc.json ? "json_v3" : "native");
      EXPECT_EQ(ev["raw_bytes"], raw.size());
      EXPECT_EQ(ev["raw_sha256"], crypto::Sha256Hex(raw));
      bool large = raw.size() > 524288;
      EXPECT_EQ(ev["raw_truncated"], large) << tc.txs[i];
      EXPECT_EQ(ev["raw_base64"], base64::Encode(raw.substr(0, 524288))) << tc.txs[i];
      EXPECT_EQ(ev["status"], 403);
      EXPECT_EQ(ev["host"], "shop.example");
    }
    auto st = collector_->Stats();
    EXPECT_EQ(st.SpoolDepth, 0);
    EXPECT_EQ(st.ParseErrors, 0);
    EXPECT_EQ(st.EventsParsed, tc.records.size());
  }
}

// An event the control plane can never take is set aside, and the
// collector's count of set-aside events reaches the control plane with its
// other counts.
TEST_F(ModsecEndToEndTest, SetAsideEventsAreCountedInTheSamples) {
  cp_->LimitBody("POST", "/v1/modsecurity/events", 8 << 10);
  std::string huge = NativeRecord(1, "huge", "a=1\n");
  huge.replace(huge.find("/upload"), 7, "/" + std::string(16 << 10, 'u'));
  Write(NativeRecord(0, "small", "a=1\n") + huge);
  Cycles(1);

  std::vector<std::string> arrived;
  for (const auto& [tx, copies] : Received(8 << 10)) arrived.push_back(tx);
  EXPECT_THAT(arrived, ElementsAre("small"));
  EXPECT_EQ(collector_->Stats().EventsDeadLettered, 1u);
  const auto posts = Bodies("/v1/telemetry");
  ASSERT_FALSE(posts.empty());
  std::map<std::string, double> sent;
  for (const auto& s : posts.back()["samples"]) sent[s["name"]] = s["value"];
  EXPECT_EQ(sent["norvale_modsec_events_dead_lettered_total"], 1);
  EXPECT_EQ(sent["norvale_modsec_events_parsed_total"], 2);
  EXPECT_EQ(sent["norvale_modsec_spool_depth"], 0);
}

// A control plane that takes bodies of at most 600 KiB: batches are halved
// until they pass, an event too large for any batch goes without its raw
// copy, and every event arrives while newer ones keep flowing.
TEST_F(ModsecEndToEndTest, TooLargeAnswersHalveTheBatchAndEveryEventArrives) {
  constexpr std::size_t kBodyLimit = 600 << 10;
  cp_->LimitBody("POST", "/v1/modsecurity/events", kBodyLimit);
  std::vector<std::string> txs, records;
  std::string lines;
  while (lines.size() < (300u << 10)) lines += std::string(99, 'z') + "\n";
  std::string big_lines;
  while (big_lines.size() < (900u << 10)) big_lines += std::string(99, 'w') + "\n";
  for (int i = 0; i < 24; ++i) {
    txs.push_back(fmt::format("e{:02}", i));
    // One record whose raw copy alone, cut at the byte limit, is over the
    // control plane's limit.
    records.push_back(NativeRecord(i, txs.back(), i == 9 ? big_lines : lines));
    Write(records.back());
  }
  Cycles(3);

  auto got = Received(kBodyLimit);
  std::vector<std::string> arrived;
  for (const auto& [tx, copies] : got) {
    arrived.push_back(tx);
    EXPECT_EQ(copies.size(), 1u) << tx;
  }
  EXPECT_EQ(arrived, txs);
  ASSERT_TRUE(got.contains("e09"));
  const auto& big = got["e09"][0];
  EXPECT_FALSE(big.contains("raw_base64"));
  EXPECT_EQ(big["raw_truncated"], true);
  EXPECT_EQ(big["raw_bytes"], records[9].size());
  EXPECT_EQ(big["raw_sha256"], crypto::Sha256Hex(records[9]));
  EXPECT_EQ(got["e08"][0]["raw_base64"], base64::Encode(records[8]));
  for (const auto& r : cp_->RequestsTo("/v1/modsecurity/events")) {
    EXPECT_LE(r.body.size(), kModsecBatchMaxBytes + 1024) << "a batch's bytes are capped";
  }
  auto st = collector_->Stats();
  EXPECT_EQ(st.SpoolDepth, 0);
  EXPECT_GT(st.Retries, 0u) << "each 413 is a failed post";
  for (const auto& line : Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("push failed")));
}

// An event too large even without its raw copy is set aside and logged; the
// events around it are delivered in the same cycle.
TEST_F(LogShippingTest, EventTooLargeWithoutItsRawCopyIsSetAside) {
  cp_->LimitBody("POST", "/v1/modsecurity/events", 64 << 10);
  FakeModsec m;
  for (const char* id : {"e1", "e2", "e3"}) m.Add(id);
  m.spool["e2"].Messages.assign(1, std::string(100 << 10, 'm'));
  m.spool["e2"].RawBase64 = base64::Encode("raw");
  Shipper(&m).shipModSecurityEvents(ctx_, "n");

  std::vector<std::string> acked;
  for (const auto& ids : m.acks) acked.insert(acked.end(), ids.begin(), ids.end());
  EXPECT_THAT(acked, ElementsAre("e1", "e3"));
  EXPECT_THAT(m.dead_letters, ElementsAre("e2"));
  // 413 for all three, for e2 and e3, for e2 alone and e2 without its raw
  // copy: e1 and e3 go in batches of their own.
  EXPECT_EQ(m.stats.Retries, 4u);
  EXPECT_EQ(cp_->RequestsTo("/v1/modsecurity/events").size(), 6u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("modsecurity event e2 too large to send"));
  EXPECT_THAT(lines[0], HasSubstr("413"));
}

TEST_F(LogShippingTest, WithoutCollectorNothingIsSent) {
  Shipper().shipModSecurityEvents(ctx_, "n");
  EXPECT_TRUE(cp_->Requests().empty());
}

TEST(ToEndpointModsecEvent, CopiesEveryFieldAndTrimsTheFraction) {
  ModsecEvent ev;
  ev.EventID = "id";
  ev.TransactionID = "tx";
  ev.OccurredAt = FromUnixSeconds(1'700'000'000) + std::chrono::milliseconds(120);
  ev.ParserVersion = "modsecurityaudit/1";
  ev.Format = "native";
  ev.SiteName = "shop";
  ev.Host = "shop.test";
  ev.ClientIP = "192.0.2.1";
  ev.ClientPort = 5555;
  ev.ServerIP = "192.0.2.2";
  ev.ServerPort = 443;
  ev.Method = "GET";
  ev.URI = "/?q=<x>";
  ev.HTTPVersion = "HTTP/1.1";
  ev.Status = 403;
  ev.ResponseSize = 12;
  ev.Action = "blocked";
  ev.EngineMode = "ENABLED";
  ev.HighestSeverity = 2;
  ev.Producer = "p";
  ev.ServerSoftware = "s";
  ev.RuleHits = {ModsecRuleHit{"942100", "SQLi", 2, {"attack-sqli"}, "d", "f.conf", 7, true}};
  ev.Messages = {"SQLi"};
  ev.Tags = {"attack-sqli"};
  ev.RawBase64 = "eA==";
  ev.RawSHA256 = "ab";
  ev.RawBytes = 1;
  ev.RawTruncated = true;
  auto text = json::Encode(toEndpointModsecEvent(ev).ToJson());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"event_id":"id","transaction_id":"tx","occurred_at":"2023-11-14T22:13:20.12Z",)"
            R"("parser_version":"modsecurityaudit/1","format":"native","site_name":"shop",)"
            R"("host":"shop.test","client_ip":"192.0.2.1","client_port":5555,)"
            R"("server_ip":"192.0.2.2","server_port":443,"method":"GET","uri":"/?q=\u003cx\u003e",)"
            R"("http_version":"HTTP/1.1","status":403,"response_size":12,"action":"blocked",)"
            R"("engine_mode":"ENABLED","highest_severity":2,"producer":"p","server_software":"s",)"
            R"("rule_hits":[{"rule_id":"942100","message":"SQLi","severity":2,)"
            R"("tags":["attack-sqli"],"data":"d","file":"f.conf","line":7,"disruptive":true}],)"
            R"("messages":["SQLi"],"tags":["attack-sqli"],"raw_base64":"eA==",)"
            R"("raw_sha256":"ab","raw_bytes":1,"raw_truncated":true})");
  ev.OccurredAt = FromUnixSeconds(1'700'000'000);
  EXPECT_EQ(toEndpointModsecEvent(ev).occurred_at, "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace nv::telemetry
