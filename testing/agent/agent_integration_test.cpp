// The daemon against the fake control plane: start-up, bundles, telemetry,
// commands, masking and signals.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "enroll/enroll.h"
#include "fakecp/server.h"
#include "fakecp/webstats_gateway.h"
#include "paths/paths.h"
#include "testing/agent/agent_fixture.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kBundle =
    R"({"nginx":{"sites":[{"id":"s1","name":"example.test","enabled":true}]},"note":"a<b"})";

using agent_testing::AgentIntegration;
using agent_testing::Daemon;
using agent_testing::ModeOf;

TEST_F(AgentIntegration, HeartbeatsAndPullsAVerifiedBundle) {
  auto published = cp_->PublishBundle(kBundle);
  ASSERT_TRUE(published) << published.error().message();
  Daemon& d = Start();
  const std::string v = published->config_version;
  ASSERT_TRUE(d.WaitForLog("pulled + verified config " + v)) << d.Log();
  EXPECT_THAT(d.Log(),
              HasSubstr("nv-node-agent started: url=" + cp_->URL() + " connect=1s telemetry=1s"));

  std::string stored_name = v;
  for (char& c : stored_name) {
    if (c == ':' || c == '/') c = '_';
  }
  auto stored = ReadFile(var_ + "/bundles/" + stored_name + ".json");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(ModeOf(var_ + "/bundles"), 0700u);
  EXPECT_EQ(ModeOf(var_ + "/bundles/" + stored_name + ".json"), 0600u);
  EXPECT_EQ(ModeOf(var_ + "/bundles/current.json"), 0600u);
  EXPECT_EQ(ReadFile(var_ + "/bundles/current.json").value_or(""), *stored);
  auto doc = json::Parse(*stored);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["config_version"], v);
  EXPECT_EQ((*doc)["bundle"], json::Parse(kBundle).value());
  ASSERT_TRUE(Daemon::WaitFor([&] { return State().value("desired_version", "") == v; }, 10s));
  EXPECT_EQ(State().value("applied_version", "x"), "") << "a pull never applies";
  EXPECT_EQ(State().value("node_id", ""), "node-7") << "adopted from whoami";

  // Heartbeats keep coming at the connect interval, whatever the telemetry
  // cycles on the loop take.
  ASSERT_TRUE(Daemon::WaitFor([&] { return cp_->RequestsTo("/v1/heartbeat").size() >= 3; }, 90s));
  auto hb = json::Parse(cp_->RequestsTo("/v1/heartbeat").back().body);
  ASSERT_TRUE(hb);
  EXPECT_EQ((*hb)["apply_success_total"], 0);
  EXPECT_EQ((*hb)["apply_failures_total"], 0);
  EXPECT_TRUE(hb->contains("cert_expiry_seconds"));
  EXPECT_GT((*hb)["cert_expiry_seconds"].get<std::int64_t>(), 300 * 24 * 3600);
  EXPECT_FALSE(hb->contains("config_version")) << "nothing applied yet";
  EXPECT_GT(State().value("last_heartbeat_unix", 0), 0);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0);
  EXPECT_THAT(d.Log(), HasSubstr("nv-node-agent stopping"));
}

// A node moved to another control plane while its agent runs: the agent
// that read the earlier enrolment writes no file of the node's enrolled set
// after the move (agent.json would get the earlier node id beside the new
// identity), and starts again on the new files by itself.
TEST_F(AgentIntegration, AnAgentRunningThroughAMoveWritesNothingOfTheEarlierEnrolment) {
  auto other = fakecp::FakeControlPlane::Start();
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->PublishBundle(kBundle));
  (*other)->AddEnrollToken("tok-move", "node-8");
  auto NodeID = [&] {
    const json::Json st = State();
    return st.is_object() ? st.value("node_id", "") : "";
  };
  Daemon& d = Start();
  ASSERT_TRUE(Daemon::WaitFor([&] { return NodeID() == "node-7"; }, 20s)) << d.Log();

  enroll::Options o;
  o.paths = paths::Paths{etc_, var_};
  o.url = (*other)->URL();
  o.token = "tok-move";
  o.hostname = "edge-8";
  o.server_ca_pem = (*other)->ca().cert_pem();
  o.server_ca_path = root_.Write("etc/other-ca.pem", o.server_ca_pem, 0644);
  auto moved = enroll::Run(Context::Background().WithTimeout(30s), o, WallClock());
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_EQ(NodeID(), "node-8");
  const std::size_t before = cp_->RequestsTo("/v1/heartbeat").size();
  ASSERT_TRUE(Daemon::WaitFor(
      [&] {
        return cp_->RequestsTo("/v1/heartbeat").size() >= before + 2 ||
               !(*other)->RequestsTo("/v1/heartbeat").empty();
      },
      60s));
  EXPECT_EQ(NodeID(), "node-8") << "the earlier agent saved its record over the new one";

  // The agent of the earlier enrolment is done with by the time one of the
  // new answers at the new control plane.
  ASSERT_TRUE(Daemon::WaitFor([&] { return !(*other)->RequestsTo("/v1/heartbeat").empty(); }, 60s))
      << d.Log();
  const std::size_t earlier = cp_->RequestsTo("/v1/heartbeat").size();
  ASSERT_TRUE(
      Daemon::WaitFor([&] { return (*other)->RequestsTo("/v1/heartbeat").size() >= 3; }, 60s))
      << d.Log();
  EXPECT_EQ(cp_->RequestsTo("/v1/heartbeat").size(), earlier);
  EXPECT_EQ(NodeID(), "node-8") << d.Log();
  EXPECT_THAT(d.Log(), HasSubstr("started: url=" + (*other)->URL()));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0);
  (*other)->Close();
}

TEST_F(AgentIntegration, WebStatsChannelGreetsWithTheAdoptedNodeId) {
  fakecp::WebstatsGateway gateway(*cp_);
  Daemon& d = Start();
  // The state starts without a node id: the channel must carry the one the
  // main loop adopted from whoami before the channel started.
  auto hello = gateway.WaitFrame("hello", 0, 20s);
  ASSERT_TRUE(hello) << d.Log();
  auto frame = json::Parse(*hello);
  ASSERT_TRUE(frame) << *hello;
  EXPECT_EQ(frame->dump().find("node-7") != std::string::npos, true) << *hello;
  EXPECT_GE(gateway.WebSocketSessions(), 1);
  EXPECT_THAT(d.Log(), HasSubstr("webstats: engine started"));

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << d.Log();
}

// One telemetry cycle of the real daemon: samples, summary, inventory, then
// the site and node-wide logs, and the state saved. The daemon runs in a
// private mount namespace with a tmpfs over /var/log/nginx holding the logs.
TEST_F(AgentIntegration, TelemetryCycleShipsEveryKindAndSavesTheState) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /var/log/nginx";
  if (!FileExists("/usr/bin/unshare") || !FileExists("/var/log/nginx")) {
    GTEST_SKIP() << "needs unshare and /var/log/nginx";
  }
  ASSERT_TRUE(cp_->PublishBundle(
      R"({"sites":{"enable":true,"items":[{"enable":true,"id":"s1","name":"shop.test"}]}})"));
  root_.Write("var/telemetry/summary.json", R"({
    "events": {"waf_events_total": 3, "waf_events_total_by_host": {"shop.test": 3}},
    "summary": {"uri": {"/a": {"count": 2, "size": 10, "time": 0.5, "status": {"200": 2}}}}})");
  // The collector follows a libmodsecurity audit log, which gains two
  // records once the collector has taken its first position.
  const std::string audit = root_.Write("audit/modsec_audit.log", "");
  root_.Write("etc/endpoint.yaml", ReadFile(etc_ + "/endpoint.yaml").value_or("") +
                                       "nginx:\n  modsecurity_audit_log: " + audit + "\n");
  const std::string logs = root_.Sub("nginx-logs");
  root_.Write("nginx-logs/webapps/s1/access.log", "GET /a?token=abc HTTP/1.1\n");
  root_.Write("nginx-logs/access.log", "node line\n");
  Daemon& d = StartOverNginxLogs(logs);

  // The masked site line and the node-wide line (sent after it), each of
  // the same cycle as it stands in the log.
  auto shipped = [&](std::string_view line) {
    for (const auto& r : cp_->RequestsTo("/v1/logs")) {
      if (r.body.find(line) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(Daemon::WaitFor(
      [&] {
        return shipped(R"({"line":"GET /a?token=[REDACTED] HTTP/1.1","ts":")") &&
               shipped(R"({"line":"node line","ts":")");
      },
      20s))
      << d.Log();
  ASSERT_TRUE(Daemon::WaitFor([&] { return State().value("waf_events_total", 0) == 3; }, 10s))
      << "the cycle saved the folded WAF total";
  // The audit events go out once each and leave the spool.
  const std::string records = ReadFile(NV_MODSEC_TESTDATA "/modsec3_json.log").value_or("");
  ASSERT_FALSE(records.empty());
  {
    // Appended as the module writes, after the collector's first read: the
    // WAF total waited for above is saved at the end of the cycle that made
    // that read.
    std::ofstream out(audit, std::ios::app | std::ios::binary);
    out << records;
    ASSERT_TRUE(out.good());
  }
  auto events = [&] {
    std::vector<json::Json> out;
    for (const auto& r : cp_->RequestsTo("/v1/modsecurity/events")) {
      auto body = json::Parse(r.body);
      if (!body) continue;
      for (const auto& e : (*body)["events"]) out.push_back(e);
    }
    return out;
  };
  auto spool_empty = [&] {
    std::error_code ec;
    return std::filesystem::is_empty(var_ + "/modsecurity/spool", ec) && !ec;
  };
  ASSERT_TRUE(Daemon::WaitFor([&] { return events().size() >= 2 && spool_empty(); }, 60s))
      << d.Log();
  std::set<std::string> ids;
  for (const auto& e : events()) {
    ids.insert(e["event_id"].get<std::string>());
    EXPECT_EQ(e["format"], "json_v3");
    EXPECT_EQ(e["raw_base64"].get<std::string>().find("dXNlcjpwYXNz"), std::string::npos)
        << "credentials masked before they leave";
  }
  EXPECT_EQ(ids.size(), 2u);

  // Within one cycle: samples, summary, inventory, then the logs.
  std::vector<std::string> order;
  for (const auto& r : cp_->Requests()) {
    if (r.path == "/v1/telemetry" || r.path == "/v1/summary" || r.path == "/v1/inventory" ||
        r.path == "/v1/logs") {
      order.push_back(r.path);
    }
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 3),
              ::testing::ElementsAre("/v1/telemetry", "/v1/summary", "/v1/inventory"));
  // The last main push (the collector's own samples travel apart).
  std::optional<json::Json> tele;
  for (const auto& r : cp_->RequestsTo("/v1/telemetry")) {
    if (r.body.find(R"("norvale_node_up")") != std::string::npos)
      tele = json::Parse(r.body).value();
  }
  ASSERT_TRUE(tele);
  EXPECT_EQ((*tele)["samples"][0]["name"], "norvale_node_up");
  EXPECT_EQ((*tele)["samples"][6]["name"], "norvale_waf_events_total");
  EXPECT_EQ((*tele)["samples"][6]["value"], 3);
  EXPECT_EQ((*tele)["samples"][8]["labels"]["host"], "shop.test");
  auto inv = json::Parse(cp_->RequestsTo("/v1/inventory").back().body);
  ASSERT_TRUE(inv);
  // The node's own snapshot, then the agent's sections.
  for (const char* key :
       {"network", "packages", "exposure", "nginx_config", "nginx_manual_drift", "nginx_vhosts",
        "modsecurity_crs", "backups", "tls", "dns_publication", "openresty_defaults", "vhostctl"}) {
    EXPECT_TRUE((*inv)["sections"].contains(key)) << key;
  }
  for (const auto& r : cp_->RequestsTo("/v1/logs")) {
    auto body = json::Parse(r.body);
    ASSERT_TRUE(body);
    const auto& first = (*body)["lines"][0];
    EXPECT_EQ((*body)["stream"], "access");
    EXPECT_EQ(first.contains("vhost"), first["line"] != "node line") << r.body;
    if (first.contains("vhost")) {
      EXPECT_EQ(first["vhost"], "s1");
    }
  }
  EXPECT_THAT(d.Log(), ::testing::Not(HasSubstr("push failed")));

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << d.Log();
}

// Credentials planted where an operator's or a client's secrets live on a
// node: a site's nginx configuration, a configuration file edited by hand
// among the generated ones, a ModSecurity audit record, the journal and the
// stub-status URL. None of them may reach the control plane, in any route,
// ack or encoded record, nor the agent's own log.
TEST_F(AgentIntegration, PlantedSecretsNeverLeaveTheNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /var/log/nginx";
  if (!FileExists("/usr/bin/unshare") || !FileExists("/var/log/nginx")) {
    GTEST_SKIP() << "needs unshare and /var/log/nginx";
  }
  const std::vector<std::string> secrets = {
      "aGVhZGVyLVNlY3JldC0x",  // Basic credential in a site's upstream header
      "apikey-Secret-2",      "url-Secret-3",  "ZHJpZnQtU2VjcmV0LTQ", "drift-apikey-Secret-5",
      "drift-url-Secret-6",   "uri-Secret-7",  "c00kie-Secret-8",     "multipart-Secret-9",
      "hunter2-Jrnl",         "S3cretPw-Jrnl", "AKIAJRNL0000SECRET",  "pw-in-json-Jrnl",
      "hunter3-Jrnl",         "sk_live_Jrnl",  "whsec_Jrnl",          "stub-Secret-10",
  };
  ASSERT_TRUE(cp_->PublishBundle(
      R"({"sites":{"enable":true,"items":[{"enable":true,"id":"s1","name":"shop.test"}]}})"));
  root_.Write("nginx/sites-enabled/shop.conf",
              "server {\n  server_name shop.test;\n  location / {\n"
              "    proxy_set_header Authorization \"Basic aGVhZGVyLVNlY3JldC0x\";\n"
              "    proxy_set_header X-Api-Key \"apikey-Secret-2\";\n"
              "    proxy_pass http://upuser:url-Secret-3@127.0.0.1:9/;\n  }\n}\n");
  root_.Write("var/active/generated/extra/manual.conf",
              "location /hand {\n  proxy_set_header Authorization \"Basic ZHJpZnQtU2VjcmV0LTQ\";\n"
              "  proxy_set_header X-Api-Key drift-apikey-Secret-5;\n"
              "  proxy_pass https://ops:drift-url-Secret-6@backend.internal/;\n}\n");
  testing::ScopedEnv conf_root("NV_NGINX_CONFIG_ROOT", root_.Sub("nginx"));
  const std::string audit = root_.Write("audit/modsec_audit.log", "");
  root_.Write("etc/endpoint.yaml",
              ReadFile(etc_ + "/endpoint.yaml").value_or("") + "nginx:\n  bin: " +
                  root_.Sub("no-nginx") + "\n  modsecurity_audit_log: " + audit +
                  "\n  stub_status_url: http://statususer:stub-Secret-10@127.0.0.1:9/"
                  "norvale_status\n");
  // Stand-ins on the daemon's PATH: a journal full of secrets, and an nft
  // that keeps diagnostics off the host's ruleset.
  root_.Write(
      "var/fake-bin/journalctl",
      "#!/bin/sh\ncat <<'EOF'\n"
      "Dec 15 10:00:01 node app[1]: login failed password=hunter2-Jrnl\n"
      "Dec 15 10:00:02 node app[1]: dial postgres://admin:S3cretPw-Jrnl@db.internal:5432/a\n"
      "Dec 15 10:00:03 node app[1]: sent X-Api-Key: AKIAJRNL0000SECRET\n"
      "Dec 15 10:00:04 node app[1]: {\"user\":\"u\",\"password\":\"pw-in-json-Jrnl\"}\n"
      "Dec 15 10:00:05 node app[1]: password: hunter3-Jrnl\n"
      "Dec 15 10:00:06 node app[1]: api_key=sk_live_Jrnl secret=whsec_Jrnl\n"
      "EOF\n",
      0755);
  root_.Write("var/fake-bin/nft", "#!/bin/sh\nexit 1\n", 0755);
  const std::string logs = root_.Sub("nginx-logs");
  ASSERT_TRUE(MkdirAll(logs, 0755));
  Daemon& d = StartOverNginxLogs(logs);
  // Two inventories: the first cycle, and with it the collector's first
  // read of the audit log, is over.
  ASSERT_TRUE(Daemon::WaitFor([&] { return cp_->RequestsTo("/v1/inventory").size() >= 2; }, 60s))
      << d.Log();
  {
    std::ofstream out(audit, std::ios::app | std::ios::binary);
    out << R"j({"transaction":{"client_ip":"127.0.0.1","time_stamp":"Tue Dec 15 11:59:26 2026",)j"
           R"j("server_id":"x","client_port":52312,"host_ip":"127.0.0.1","host_port":80,)j"
           R"j("unique_id":"1797335966.1","request":{"method":"POST","http_version":1.1,)j"
           R"j("uri":"/login?password=uri-Secret-7&next=/","body":"--XB\r\nContent-Disposition: )j"
           R"j(form-data; name=\"password\"\r\n\r\nmultipart-Secret-9\r\n--XB--\r\n",)j"
           R"j("headers":{"Host":"shop.test","Cookie":"sid=c00kie-Secret-8",)j"
           R"j("Content-Type":"multipart/form-data; boundary=XB"}},)j"
           R"j("response":{"http_code":403,"headers":{}},"producer":{"modsecurity":"ModSecurity )j"
           R"j(v3.0.9 (Linux)","secrules_engine":"Enabled","components":[]},"messages":[)j"
           R"j({"message":"cookie attack","details":{"match":"Matched \"Operator `Rx' with )j"
           R"j(parameter `Secret' against variable `REQUEST_COOKIES:sid' (Value: `c00kie-Secret-8' )",)j"
           R"j("reference":"o0,1","ruleId":"1002","file":"/r.conf","lineNumber":"3",)j"
           R"j("data":"Matched Data: c00kie-Secret-8 found within REQUEST_COOKIES:sid: )j"
           R"j(c00kie-Secret-8","severity":"2","ver":"","rev":"","tags":["t"],"maturity":"0",)j"
           R"j("accuracy":"0"}}]}})j"
        << "\n";
    ASSERT_TRUE(out.good());
  }
  cp_->QueueCommand({"diag-1", "diagnostics_run", "{}", std::nullopt});

  auto inventory_has = [&](std::string_view text) {
    for (const auto& r : cp_->RequestsTo("/v1/inventory")) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(Daemon::WaitFor(
      [&] {
        return !cp_->RequestsTo("/v1/modsecurity/events").empty() && AckFor("diag-1") &&
               inventory_has("server_name shop.test;") && inventory_has("extra/manual.conf");
      },
      30s))
      << d.Log();
  auto diag = json::Parse(AckFor("diag-1")->detail).value_or(json::Json());
  EXPECT_EQ(diag["checks"]["journal_errors"]["count"], 6) << diag.dump();
  EXPECT_THAT(diag.dump(), HasSubstr("password=[REDACTED]"));
  EXPECT_THAT(diag.dump(), HasSubstr("db.internal:5432"));

  const std::string received = EveryByteReceived();
  EXPECT_THAT(received, HasSubstr("found within REQUEST_COOKIES:sid: [REDACTED]"));
  EXPECT_THAT(received, HasSubstr("name=\\\"password\\\"\\r\\n\\r\\n[REDACTED]"));
  EXPECT_THAT(received, HasSubstr(R"(proxy_set_header X-Api-Key \"[REDACTED]\")"));
  const std::string log = d.Log();
  EXPECT_THAT(log, HasSubstr("127.0.0.1:9/norvale_status")) << "the stub-status URL is logged";
  auto around = [](const std::string& text, std::size_t at) {
    return text.substr(at < 200 ? 0 : at - 200, 400);
  };
  for (const auto& secret : secrets) {
    auto at = received.find(secret);
    EXPECT_EQ(at, std::string::npos) << secret << " sent in: " << around(received, at);
    at = log.find(secret);
    EXPECT_EQ(at, std::string::npos) << secret << " logged in: " << around(log, at);
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << d.Log();
}

// One credential in each form it takes where it lives on a node, planted
// in the file or program output it comes from; each row names the output
// that carries it to the control plane. Every byte received is searched.
TEST_F(AgentIntegration, EveryFormOfCredentialIsMaskedOnTheWayOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /var/log/nginx";
  if (!FileExists("/usr/bin/unshare") || !FileExists("/var/log/nginx")) {
    GTEST_SKIP() << "needs unshare and /var/log/nginx";
  }
  struct Planted {
    const char* secret;
    const char* output;
  };
  const Planted planted[] = {
      {"E2E-AT1", "access log: ?access_token="},
      {"E2E-IT2", "access log: id_token= in a Referer"},
      {"E2E-CS3", "access log: ?client_secret="},
      {"E2E-PW4", "access log: &pwd="},
      {"E2E-AU5", "access log: &auth="},
      {"E2E-FR6", "access log: #access_token= in a fragment"},
      {"E2E-UP7", "error log: https://user:PASS@host"},
      {"E2E-JP8", "access log: JSON \"pwd\""},
      {"E2E-JU9", "access log: JSON \"uri\" with a token"},
      {"E2E-EJ10", "error log: ?jwt="},
      {"E2E-NT11", "inventory and diagnostics: nginx -t on an upstream svc:PASS@host"},
      {"E2E-CF12", "vhost excerpt: set $api_token"},
      {"E2E-CF13", "vhost excerpt: secure_link_md5 secret"},
      {"E2E-CF14", "vhost excerpt: header value on the next line"},
      {"E2E-CF15", "vhost excerpt: header name and value on later lines"},
      {"E2E-CF16", "vhost excerpt: Lua string in a credential variable"},
      {"E2E-CF17", "vhost excerpt: return 302 ...?jwt="},
      {"E2E-CF18", "vhost excerpt: upstream server svc:PASS@host"},
      {"RTJFLUNGMTk6eA", "drift event: map entry with a Basic credential"},
      {"E2E-CF20", "drift event: map entry with a Bearer credential"},
      {"E2E-CF21", "drift event: name = \"v\""},
      {"E2E-CF22", "drift event: name=\"v\" in Lua"},
      {"E2E-MS24", "audit event and record: ?jwt= in the uri"},
      {"E2E-MS25", "audit record and rule note: X-Auth-Key header"},
      {"E2E-MS26", "audit record: X-Auth header"},
      {"E2E-MS27", "audit record: #access_token= in a Referer"},
      {"E2E-MS28", "audit record: user%5Bpassword%5D= in section C"},
      {"E2E-MS29", "audit record: #access_token= in a Location"},
      {"E2E-MS30", "audit record: JSON typed password value in a response body"},
      {"E2E-MS31", "audit record: rule literal in section K"},
      {"E2E-MS32", "audit record: setvar of a credential in section K"},
      {"E2E-DG33", "diagnostics: Environment=DB_PASSWORD="},
      {"E2E-DG34", "diagnostics: password=\"X\""},
      {"E2E-DG35", "diagnostics: --api-key X"},
  };
  ASSERT_TRUE(cp_->PublishBundle(
      R"({"sites":{"enable":true,"items":[{"enable":true,"id":"s1","name":"shop.test"}]}})"));
  root_.Write("nginx/sites-enabled/shop.conf",
              "server {\n  server_name shop.test;\n  set $api_token \"E2E-CF12\";\n"
              "  secure_link_md5 \"$secure_link_expires$uri E2E-CF13\";\n  location / {\n"
              "    proxy_set_header Authorization\n        \"Bearer E2E-CF14\";\n"
              "    proxy_set_header\n        X-Api-Key\n        E2E-CF15;\n"
              "    access_by_lua_block {\n      local client_secret = \"E2E-CF16\"\n    }\n"
              "    return 302 https://app.example/login?jwt=E2E-CF17;\n  }\n"
              "  location /up {\n    proxy_pass http://u;\n  }\n}\n"
              "upstream u {\n  server svc:E2E-CF18@10.0.0.5:8080;\n}\n");
  root_.Write(
      "var/active/generated/extra/manual.conf",
      "map $host $up_auth {\n  default \"Basic RTJFLUNGMTk6eA==\";\n"
      "  b.example Bearer E2E-CF20;\n}\n# password = \"E2E-CF21\"\n"
      "location /hand {\n  set_by_lua_block $k { local api_key=\"E2E-CF22\" return 1 }\n}\n");
  testing::ScopedEnv conf_root("NV_NGINX_CONFIG_ROOT", root_.Sub("nginx"));
  // An nginx whose test fails on an upstream with a password, as nginx
  // quotes it; the dump and version give nothing.
  const std::string nginx = root_.Write(
      "fake-nginx/nginx",
      "#!/bin/sh\ncase \"$*\" in *-T*|*-V*) exit 1;; esac\n"
      "echo 'nginx: [emerg] invalid port in upstream \"svc:E2E-NT11@10.0.0.5:8080\" in "
      "/etc/nginx/sites-enabled/shop.conf:21' >&2\n"
      "echo 'nginx: configuration file /etc/nginx/nginx.conf test failed' >&2\nexit 1\n",
      0755);
  const std::string audit = root_.Write("audit/modsec_audit.log", "");
  root_.Write("etc/endpoint.yaml", ReadFile(etc_ + "/endpoint.yaml").value_or("") +
                                       "nginx:\n  bin: " + nginx +
                                       "\n  modsecurity_audit_log: " + audit + "\n");
  root_.Write("var/fake-bin/journalctl",
              "#!/bin/sh\ncat <<'EOF'\n"
              "Dec 15 10:00:01 node systemd[1]: app.service: Environment=DB_PASSWORD=E2E-DG33\n"
              "Dec 15 10:00:02 node app[1]: connecting with password=\"E2E-DG34\" failed\n"
              "Dec 15 10:00:03 node app[1]: started /usr/bin/app --api-key E2E-DG35 --verbose\n"
              "EOF\n",
              0755);
  root_.Write("var/fake-bin/nft", "#!/bin/sh\nexit 1\n", 0755);
  root_.Write(
      "nginx-logs/webapps/s1/access.log",
      "1.2.3.4 - - \"GET /cb?access_token=E2E-AT1 HTTP/1.1\" 200 5 "
      "\"https://idp.example/cb?id_token=E2E-IT2&s=1\" \"ua\"\n"
      "1.2.3.4 - - \"GET /o?client_secret=E2E-CS3&pwd=E2E-PW4&auth=E2E-AU5 HTTP/1.1\" 200\n"
      "1.2.3.4 - - \"GET / HTTP/1.1\" 200 1 \"https://app.example/#access_token=E2E-FR6\"\n"
      "{\"ts\":\"2026-12-15T10:00:00Z\",\"pwd\":\"E2E-JP8\",\"uri\":\"/cb?token=E2E-JU9\"}\n");
  root_.Write(
      "nginx-logs/webapps/s1/error.log",
      "2026/12/15 10:00:00 [error] 7#7: *1 upstream timed out, upstream: "
      "\"https://user:E2E-UP7@backend.example/\", request: \"GET /?jwt=E2E-EJ10 HTTP/1.1\"\n");
  const std::string logs = root_.Sub("nginx-logs");
  Daemon& d = StartOverNginxLogs(logs);
  // The collector's first read is over with the first cycle.
  ASSERT_TRUE(Daemon::WaitFor([&] { return cp_->RequestsTo("/v1/inventory").size() >= 2; }, 60s))
      << d.Log();
  {
    std::ofstream out(audit, std::ios::app | std::ios::binary);
    out << "--e2e00001-A--\n"
           "[15/Dec/2026:11:59:26 +0000] E2Eaaaa 127.0.0.1 52312 127.0.0.1 80\n"
           "--e2e00001-B--\n"
           "POST /login?jwt=E2E-MS24 HTTP/1.1\nHost: shop.test\nX-Auth-Key: E2E-MS25\n"
           "X-Auth: E2E-MS26\nReferer: https://a.example/cb#access_token=E2E-MS27\n"
           "Content-Type: application/x-www-form-urlencoded\n\n"
           "--e2e00001-C--\n"
           "user%5Bname%5D=bob&user%5Bpassword%5D=E2E-MS28&x=1\n"
           "--e2e00001-F--\n"
           "HTTP/1.1 403 Forbidden\nLocation: /app#access_token=E2E-MS29\n"
           "Content-Type: application/json\n\n"
           "--e2e00001-E--\n"
           "{\"fields\":[{\"type\":\"password\",\"value\":\"E2E-MS30\"}]}\n"
           "--e2e00001-H--\n"
           "Message: Access denied with code 403 (phase 2). Matched Data: E2E-MS25 found within "
           "REQUEST_HEADERS:X-Auth-Key: E2E-MS25 [file \"/r.conf\"] [line \"3\"] [id \"1002\"] "
           "[msg \"m\"]\nAction: Intercepted (phase 2)\nEngine-Mode: \"ENABLED\"\n\n"
           "--e2e00001-K--\n"
           "SecRule ARGS:password \"@streq E2E-MS31\" \"id:1002,deny\"\n"
           "SecAction \"id:1003,setvar:tx.api_key=E2E-MS32\"\n\n"
           "--e2e00001-Z--\n\n";
    ASSERT_TRUE(out.good());
  }
  cp_->QueueCommand({"diag-2", "diagnostics_run", "{}", std::nullopt});

  auto received_has = [&](std::string_view path, std::string_view text) {
    for (const auto& r : cp_->RequestsTo(path)) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // Everything that carries a planted secret has been sent at least once.
  ASSERT_TRUE(Daemon::WaitFor(
      [&] {
        return !cp_->RequestsTo("/v1/modsecurity/events").empty() && AckFor("diag-2") &&
               received_has("/v1/inventory", "server_name shop.test;") &&
               received_has("/v1/inventory", "extra/manual.conf") &&
               received_has("/v1/inventory", "@10.0.0.5:8080") &&
               received_has("/v1/logs", "#access_token=[REDACTED]") &&
               received_has("/v1/logs", "?jwt=[REDACTED]");
      },
      30s))
      << d.Log();
  const std::string received = EveryByteReceived();
  EXPECT_THAT(received, HasSubstr("user%5Bpassword%5D=[REDACTED]&x=1"));
  EXPECT_THAT(received, HasSubstr("found within REQUEST_HEADERS:X-Auth-Key: [REDACTED]"));
  EXPECT_THAT(received, HasSubstr("--verbose"));
  const std::string log = d.Log();
  for (const auto& p : planted) {
    auto at = received.find(p.secret);
    EXPECT_EQ(at, std::string::npos)
        << p.output << " sent: " << received.substr(at < 200 ? 0 : at - 200, 400);
    EXPECT_EQ(log.find(p.secret), std::string::npos) << p.output << " logged";
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << d.Log();
}

// The web server's user can write the log directories: a site's access.log
// planted as a link to a root-only file (standing for /etc/shadow), its
// error.log as a link to the node's private key, and the node-wide logs the
// same. Nothing of either file reaches the control plane, every received
// byte searched; the genuine logs beside them still go out.
TEST_F(AgentIntegration, LinksPlantedInTheLogDirectoriesShipNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /var/log/nginx";
  if (!FileExists("/usr/bin/unshare") || !FileExists("/var/log/nginx")) {
    GTEST_SKIP() << "needs unshare and /var/log/nginx";
  }
  const struct passwd* www = ::getpwnam("www-data");
  const uid_t web_uid = www != nullptr ? www->pw_uid : 12345;
  const gid_t web_gid = www != nullptr ? www->pw_gid : 12345;
  ASSERT_TRUE(cp_->PublishBundle(
      R"({"sites":{"enable":true,"items":[{"enable":true,"id":"s1","name":"shop.test"}]}})"));
  const std::string shadow =
      root_.Write("shadow", "root:$y$j9T$Shadow-Secret-1:19000:0:99999:7:::\n", 0600);
  const std::string key = etc_ + "/identity/node.key";
  std::vector<std::string> secrets = {"Shadow-Secret-1"};
  const std::string key_pem = ReadFile(key).value_or("");
  for (std::string_view line : SplitLines(key_pem)) {
    if (line.size() >= 16 && !line.starts_with("-----")) secrets.emplace_back(line);
  }
  ASSERT_GT(secrets.size(), 2u) << "the key's base64 lines";

  const std::string logs = root_.Sub("nginx-logs");
  auto planted = [&](const std::string& target, const std::string& rel) {
    const std::string at = logs + "/" + rel;
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), web_uid, web_gid), 0) << at;
  };
  ASSERT_TRUE(MkdirAll(logs + "/webapps/s1", 0750));
  ASSERT_EQ(::chown((logs + "/webapps/s1").c_str(), web_uid, web_gid), 0);
  ASSERT_EQ(::chmod((logs + "/webapps/s1").c_str(), 0750), 0);
  planted(shadow, "webapps/s1/access.log");
  planted(key, "webapps/s1/error.log");
  planted(shadow, "access.log");
  planted(key, "error.log");
  // What is read instead: the flat site logs and the second node-wide ones.
  root_.Write("nginx-logs/sites/shop.test.access.log", "GET /genuine-site HTTP/1.1\n");
  root_.Write("nginx-logs/sites/shop.test.error.log", "genuine site error\n");
  root_.Write("nginx-logs/default-access.log", "genuine node access\n");
  root_.Write("nginx-logs/default-error.log", "genuine node error\n");
  Daemon& d = StartOverNginxLogs(logs);

  // Two inventories: a whole cycle, logs included, is over.
  ASSERT_TRUE(Daemon::WaitFor([&] { return cp_->RequestsTo("/v1/inventory").size() >= 2; }, 60s))
      << d.Log();
  ASSERT_TRUE(Daemon::WaitFor(
      [&] {
        return Shipped("GET /genuine-site HTTP/1.1") && Shipped("genuine site error") &&
               Shipped("genuine node access") && Shipped("genuine node error");
      },
      20s))
      << d.Log();
  std::string received;
  for (const auto& r : cp_->Requests()) {
    received += r.target + "\n";
    for (const auto& [k, v] : r.headers) received += k + ": " + v + "\n";
    received += r.body + "\n";
  }
  for (const auto& a : cp_->Acks()) received += a.id + " " + a.detail + "\n";
  for (const auto& secret : secrets) {
    EXPECT_EQ(received.find(secret), std::string::npos) << secret << " reached the control plane";
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << d.Log();
}

TEST_F(AgentIntegration, TamperedBundleIsRejectedAndChangesNothing) {
  auto published = cp_->PublishBundle(kBundle);
  ASSERT_TRUE(published);
  fakecp::SignedBundle tampered = *published;
  tampered.bundle = R"({"nginx":{"sites":[]},"note":"changed"})";
  cp_->ScriptReply("GET", "/v1/config",
                   fakecp::Reply::Text(200, tampered.ToJson(), "application/json"), 1000);

  Daemon& d = Start();
  ASSERT_TRUE(d.WaitForLog("REJECTED config " + published->config_version + ": ")) << d.Log();
  ASSERT_TRUE(d.WaitForLog("REJECTED config", 5s));
  EXPECT_FALSE(FileExists(var_ + "/bundles/current.json"));
  EXPECT_EQ(State().value("desired_version", "x"), "");
  EXPECT_THAT(d.Log(), ::testing::Not(HasSubstr("pulled + verified")));
}

TEST_F(AgentIntegration, CommandsRunOnceAndAreAcknowledged) {
  const std::string seen = root_.Sub("hook-env");
  root_.Write("etc/hooks/demo_hook",
              "#!/bin/sh\necho \"id=$NV_COMMAND_ID payload=$NV_COMMAND_PAYLOAD\" >> " + seen +
                  "\necho hello from the hook\n",
              0755);
  ASSERT_TRUE(cp_->PublishBundle(kBundle));
  cp_->QueueCommand({"c-1", "demo_hook", R"({"n":1})", std::nullopt});
  cp_->QueueCommand({"c-2", "no_such_type", "{}", std::nullopt});
  cp_->QueueCommand({"c-3", "x\nforged", "{}", std::nullopt});

  Daemon& d = Start();
  ASSERT_TRUE(WaitForAck("c-1") && WaitForAck("c-2") && WaitForAck("c-3")) << d.Log();

  auto a1 = *AckFor("c-1");
  EXPECT_TRUE(a1.success);
  auto d1 = json::Parse(a1.detail);
  ASSERT_TRUE(d1);
  EXPECT_EQ((*d1)["output"], "hello from the hook\n");
  EXPECT_EQ((*d1)["hook"], etc_ + "/hooks/demo_hook");

  auto a2 = *AckFor("c-2");
  EXPECT_FALSE(a2.success);
  EXPECT_EQ(json::Parse(a2.detail).value_or(json::Json())["error"],
            "no handler installed for command \"no_such_type\" (no built-in and no executable "
            "hook at " +
                etc_ + "/hooks/no_such_type)");
  EXPECT_FALSE(AckFor("c-3")->success);

  // The same id again is only acknowledged, with the first outcome.
  cp_->QueueCommand({"c-1", "demo_hook", R"({"n":2})", std::nullopt});
  cp_->QueueCommand({"c-2", "no_such_type", "{}", std::nullopt});
  ASSERT_TRUE(WaitForAck("c-1", 1) && WaitForAck("c-2", 1)) << d.Log();
  EXPECT_TRUE(AckFor("c-1", 1)->success);
  EXPECT_EQ(AckFor("c-1", 1)->detail, R"({"note":"already handled"})");
  EXPECT_FALSE(AckFor("c-2", 1)->success);
  EXPECT_EQ(ReadFile(seen).value_or(""), "id=c-1 payload={\"n\":1}\n") << "the hook ran once";

  auto handled = State()["handled_commands"];
  EXPECT_EQ(handled["c-1"], "done");
  EXPECT_EQ(handled["c-2"], "failed");
  const std::string log = d.Log();
  EXPECT_THAT(log, HasSubstr("command c-1 (demo_hook) -> done"));
  EXPECT_THAT(log, HasSubstr("command c-2 (no_such_type) -> failed"));
  // A control character from the control plane cannot start a log line.
  EXPECT_THAT(log, HasSubstr("command c-3 (x\\nforged) -> failed"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\nforged")));
}

TEST_F(AgentIntegration, StopDuringAHookAcknowledgesTheCommandAsInterrupted) {
  const std::string started = root_.Sub("hook-started");
  root_.Write("etc/hooks/slow", "#!/bin/sh\necho working\ntouch " + started + "\nsleep 30\n", 0755);
  cp_->QueueCommand({"c-slow", "slow", "{}", std::nullopt});
  cp_->QueueCommand({"c-after", "slow", "{}", std::nullopt});

  Daemon& d = Start();
  ASSERT_TRUE(Daemon::WaitFor([&] { return FileExists(started); }, 20s)) << d.Log();
  const auto stop = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(15s), 0) << d.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 10s);

  auto ack = AckFor("c-slow");
  ASSERT_TRUE(ack) << d.Log();
  EXPECT_FALSE(ack->success);
  auto detail = json::Parse(ack->detail);
  ASSERT_TRUE(detail) << ack->detail;
  EXPECT_EQ((*detail)["error"], "interrupted: agent stopping");
  EXPECT_EQ((*detail)["hook"], etc_ + "/hooks/slow");
  EXPECT_EQ((*detail)["output"], "working\n");
  EXPECT_THAT(d.Log(), HasSubstr("command c-slow (slow) -> failed"));
  EXPECT_THAT(d.Log(), ::testing::Not(HasSubstr("ack c-slow failed")));

  // The command queued behind it never started: it is neither recorded nor
  // acknowledged, so the control plane sends it again.
  EXPECT_FALSE(AckFor("c-after"));
  auto handled = State()["handled_commands"];
  EXPECT_EQ(handled["c-slow"], "failed");
  EXPECT_FALSE(handled.contains("c-after"));
}

// A control plane that answers every push slowly must not stretch the gap
// between heartbeats, which go out on their own; the cycle's pushes share one
// deadline of a period. A stop that cuts a push short is no failure and is
// not logged as one.
TEST_F(AgentIntegration, SlowPushesKeepHeartbeatsGoingAndAStopIsNoFailure) {
  root_.Write("etc/endpoint.yaml",
              "endpoint:\n  enabled: true\n  url: " + cp_->URL() + "\n  server_ca: " + server_ca_ +
                  "\n  connect_interval_seconds: 1\n  telemetry_interval_seconds: 2\n",
              0644);
  for (const char* route :
       {"/v1/telemetry", "/v1/summary", "/v1/inventory", "/v1/logs", "/v1/modsecurity/events"}) {
    fakecp::Reply slow = fakecp::Reply::Json(202, {{"accepted", true}});
    slow.delay = 30s;
    cp_->ScriptReply("POST", route, slow, 1000);
  }
  Daemon& d = Start();
  ASSERT_TRUE(Daemon::WaitFor([&] { return cp_->RequestsTo("/v1/heartbeat").size() >= 8; }, 90s))
      << d.Log();
  const auto beats = cp_->RequestsTo("/v1/heartbeat");
  std::chrono::steady_clock::duration widest{};
  for (std::size_t i = 1; i < beats.size(); ++i) {
    widest = std::max(widest, beats[i].received - beats[i - 1].received);
  }
  // A push waited out to its end alone would take 30 s; the heartbeats keep
  // near the connect interval, with room for a machine whose every core is
  // busy.
  EXPECT_LT(widest, 25s) << d.Log();
  EXPECT_TRUE(d.WaitForLog("context deadline exceeded (the cycle's deadline", 60s)) << d.Log();

  // Stop while a push hangs.
  const std::size_t pushes = cp_->RequestsTo("/v1/telemetry").size();
  ASSERT_TRUE(
      Daemon::WaitFor([&] { return cp_->RequestsTo("/v1/telemetry").size() > pushes; }, 30s))
      << d.Log();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(15s), 0) << d.Log();
  EXPECT_THAT(d.Log(), ::testing::Not(HasSubstr("context canceled"))) << d.Log();
}

// Debian's fail2ban-server on a configuration of the test's own (one jail,
// no actions, its socket, pid file and database under dir), stopped and
// reaped when the object goes away.
class PrivateFail2ban {
 public:
  explicit PrivateFail2ban(const testing::TempDir& dir) : dir_(dir), conf_(dir.Sub("f2b")) {
    std::filesystem::copy("/etc/fail2ban", conf_, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(conf_ + "/jail.d");
    std::filesystem::create_directories(conf_ + "/jail.d");
    dir.Write("f2b/fail2ban.local", "[Definition]\nlogtarget = " + dir.Sub("f2b-server.log") +
                                        "\nsocket = " + dir.Sub("f2b.sock") + "\npidfile = " +
                                        dir.Sub("f2b.pid") + "\ndbfile = :memory:\n");
    const std::string log = dir.Write("f2b-auth.log", "");
    dir.Write("f2b/jail.local",
              "[DEFAULT]\nenabled = false\n\n[one]\nenabled = true\n"
              "filter = sshd\nbackend = polling\nlogpath = " +
                  log + "\naction =\n");
    started_ = Client("fail2ban-server", {"-b"}) == 0;
  }
  ~PrivateFail2ban() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    (void)Client("fail2ban-client", {"stop"});
    if (pid_ > 0) {
      Daemon::WaitFor([&] { return ::kill(pid_, 0) != 0; }, 10s);
      ::kill(pid_, SIGKILL);
    }
  }
  // The server's pid once it answers a ping; 0 when it never does.
  int WaitReady() {
    if (!started_) return 0;
    if (!Daemon::WaitFor([&] { return Client("fail2ban-client", {"ping"}) == 0; }, 20s)) return 0;
    pid_ = std::atoi(ReadFile(dir_.Sub("f2b.pid")).value_or("0").c_str());
    return pid_;
  }
  std::string jail_d() const { return conf_ + "/jail.d"; }

 private:
  // Runs a fail2ban program on this configuration; its exit status.
  int Client(const std::string& program, std::vector<std::string> args) const {
    std::vector<std::string> argv{program, "-c", conf_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  const testing::TempDir& dir_;
  std::string conf_;
  bool started_ = false;
  int pid_ = 0;
};

// A fail2ban server that stops taking connections (stopped by a signal, its
// one-place queue soon full) must not stop the agent: heartbeats go on (each
// cycle waits out one ask's limit, so a few a cycle apart), the inventory
// still goes out and says the status failed, and a stop signal ends the
// agent within moments.
TEST_F(AgentIntegration, AStoppedFail2banServerNeitherStopsHeartbeatsNorTheAgent) {
  if (!std::filesystem::exists("/usr/bin/fail2ban-server") ||
      !std::filesystem::exists("/etc/fail2ban/jail.conf")) {
    GTEST_SKIP() << "fail2ban is not installed";
  }
  PrivateFail2ban f2b(root_);
  const int pid = f2b.WaitReady();
  ASSERT_GT(pid, 0) << ReadFile(root_.Sub("f2b-server.log")).value_or("");
  auto fail2ban_of = [&](std::size_t nth) {
    auto body = json::Parse(cp_->RequestsTo("/v1/inventory")[nth].body);
    return body ? (*body)["sections"]["fail2ban"] : json::Json();
  };
  Daemon& d = Start({}, f2b.jail_d());
  ASSERT_TRUE(Daemon::WaitFor(
      [&] {
        const auto n = cp_->RequestsTo("/v1/inventory").size();
        return n > 0 && fail2ban_of(n - 1).value("jails", json::Json()) == json::Json({"one"});
      },
      30s))
      << d.Log();

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::size_t beats = cp_->RequestsTo("/v1/heartbeat").size();
  const std::size_t inventories = cp_->RequestsTo("/v1/inventory").size();
  ASSERT_TRUE(Daemon::WaitFor(
      [&] {
        const auto n = cp_->RequestsTo("/v1/inventory").size();
        return n > inventories + 1 && fail2ban_of(n - 1).value("error", "") ==
                                          "fail2ban-client status failed (is fail2ban.service "
                                          "running?)";
      },
      60s))
      << "no inventory while fail2ban was stopped\n"
      << d.Log();
  ASSERT_TRUE(
      Daemon::WaitFor([&] { return cp_->RequestsTo("/v1/heartbeat").size() >= beats + 4; }, 60s))
      << "heartbeats stopped with fail2ban\n"
      << d.Log();

  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(15s), 0) << "SIGTERM did not end the agent\n" << d.Log();
}

// The Lua engine's summary is written by nginx's workers into a directory
// of theirs; a FIFO they leave at its name must not hold the loop that reads
// it: heartbeats go on and a stop signal ends the agent within moments.
TEST_F(AgentIntegration, AFifoWhereTheSummaryGoesNeitherStopsHeartbeatsNorTheAgent) {
  ASSERT_TRUE(MkdirAll(var_ + "/telemetry", 0755));
  ASSERT_EQ(::mkfifo((var_ + "/telemetry/summary.json").c_str(), 0644), 0);
  Daemon& d = Start();
  EXPECT_TRUE(Daemon::WaitFor([&] { return cp_->RequestsTo("/v1/heartbeat").size() >= 6; }, 30s))
      << "heartbeats: " << cp_->RequestsTo("/v1/heartbeat").size() << "\n"
      << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(15s), 0) << "SIGTERM did not end the agent\n" << d.Log();
}

// A store written by an older version holds private keys readable by all;
// the daemon closes it when it starts, even on a node that stays idle.
TEST_F(AgentIntegration, StartMakesAnOpenBundleStorePrivate) {
  WriteEndpoint(false);
  ASSERT_TRUE(MkdirAll(var_ + "/bundles", 0755));
  ::chmod((var_ + "/bundles").c_str(), 0755);
  const std::string current = root_.Write("var/bundles/current.json", "{}", 0644);
  const std::string versioned = root_.Write("var/bundles/sha256_ab.json", "{}", 0644);

  Daemon& d = Start();
  ASSERT_TRUE(d.WaitForLog("idle: ")) << d.Log();
  EXPECT_EQ(ModeOf(var_ + "/bundles"), 0700u);
  EXPECT_EQ(ModeOf(current), 0600u);
  EXPECT_EQ(ModeOf(versioned), 0600u);
  EXPECT_THAT(d.Log(), ::testing::Not(HasSubstr("secure bundle store failed")));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0);
}

TEST_F(AgentIntegration, SecondInstanceExitsOnTheLock) {
  Daemon& first = Start();
  ASSERT_TRUE(first.WaitForLog("nv-node-agent started")) << first.Log();
  Daemon second(etc_, var_, root_.Sub("second.log"));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(10s), 1);
  EXPECT_THAT(second.Log(), HasSubstr("fatal: another nv-node-agent instance is already running "
                                      "(lock " +
                                      var_ + "/state/agent.lock): "));
}

TEST_F(AgentIntegration, StopSignalDuringTheRetryWaitsExitsAtOnce) {
  struct Case {
    std::function<void()> prepare;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[&] { WriteEndpoint(false); },
       "idle: agent: endpoint is disabled in endpoint.yaml (re-checking in 30s; run `nvctl "
       "endpoint enroll`)"},
      {[&] { ::unlink((etc_ + "/endpoint.yaml").c_str()); }, "startup error: "},
      {[&] {
         WriteEndpoint(true);
         ::unlink((etc_ + "/trust/endpoint.pub").c_str());
       },
       "idle: agent: node is not enrolled (missing identity) (re-checking in 30s"},
  };
  for (const Case& c : cases) {
    c.prepare();
    Daemon& d = Start();
    ASSERT_TRUE(d.WaitForLog(c.want)) << d.Log();
    if (c.want == "startup error: ") {
      EXPECT_THAT(d.Log(),
                  ::testing::ContainsRegex("startup error: .*endpoint.yaml.* \\(retry in 30s\\)"));
    }
    auto start = std::chrono::steady_clock::now();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(5s), 0) << c.want;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.want;
  }
  EXPECT_TRUE(cp_->RequestsTo("/v1/heartbeat").empty()) << "an idle node never calls out";
}

TEST(AgentBinary, VersionArgumentPrintsAndExits) {
  for (const char* arg : {"version", "-version", "--version"}) {
    testing::TempDir dir;
    const std::string out = dir.Sub("out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT, 0644);
    char* argv[] = {const_cast<char*>(NV_AGENT_BIN), const_cast<char*>(arg), nullptr};
    // A var root that cannot hold the lock proves the lock is never taken.
    std::string var = "NV_VAR_DIR=" + dir.Write("var", "not a directory");
    char* envp[] = {var.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, NV_AGENT_BIN, &fa, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << arg;
    EXPECT_EQ(ReadFile(out).value_or(""), "nv-node-agent 0.1.0\n") << arg;
  }
}

}  // namespace
}  // namespace nv
