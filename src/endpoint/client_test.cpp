#include "endpoint/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <future>

#include <chrono>
#include <functional>
#include <thread>

#include "base/text.h"
#include "endpoint/websocket.h"
#include "fakecp/server.h"
#include "testing/temp_root.h"

namespace nv::endpoint {
namespace {

using fakecp::FakeControlPlane;
using fakecp::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

crypto::KeyPair NodeKeyPair(const fakecp::IssuedPair& p) {
  auto kp = crypto::LoadX509KeyPair(p.cert_pem, p.key_pem);
  EXPECT_TRUE(kp) << kp.error().message();
  return std::move(*kp);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { StartFake({}); }

  void StartFake(fakecp::Options options) {
    if (cp_) cp_->Close();
    auto cp = FakeControlPlane::Start(std::move(options));
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    auto pair = cp_->IssueNodeCertificate("node-7");
    ASSERT_TRUE(pair) << pair.error().message();
    node_ = *pair;
  }

  Client MakeClient(std::string url = "") {
    auto roots = ServerRoots(cp_->ca().cert_pem());
    EXPECT_TRUE(roots) << roots.error().message();
    return NewMTLSClient(url.empty() ? cp_->URL() : url, *roots, NodeKeyPair(node_));
  }

  std::unique_ptr<FakeControlPlane> cp_;
  fakecp::IssuedPair node_;
  Context ctx_;
};

TEST(ServerRootsTest, EmptyInputMeansSystemRoots) {
  auto r = ServerRoots("");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(ServerRootsTest, TextWithoutCertificateIsRefused) {
  for (std::string_view pem :
       {"not a pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}) {
    auto r = ServerRoots(pem);
    ASSERT_FALSE(r) << pem;
    EXPECT_EQ(r.error().message(), "endpoint: invalid server CA PEM");
  }
}

TEST(ServerRootsTest, AddsCertificatesToSystemRoots) {
  auto ca = fakecp::TestCA::Create("extra root");
  ASSERT_TRUE(ca);
  auto r = ServerRoots("junk before\n" + ca->cert_pem() + ca->cert_pem());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->added, 2);
  EXPECT_THAT((*r)->pem, HasSubstr(ca->cert_pem()));
}

// One row per API call: what it sends and what must come back.
struct CallCase {
  std::string name;
  std::function<Status(const Client&, const Context&)> call;
  std::string method;
  std::string path;
  std::string body;  // exact bytes; "" for no body
};

TEST_F(ClientTest, EveryCallSendsItsMethodPathHeadersAndBody) {
  Client c = MakeClient();
  std::vector<CallCase> cases = {
      {"heartbeat",
       [](const Client& c, const Context& ctx) -> Status {
         HeartbeatRequest req;
         req.config_version = "sha256:ab";
         req.cert_expiry_seconds = 0;
         req.apply_failures_total = 3;
         req.last_apply_success_at = "2026-01-02T03:04:05Z";
         auto r = c.Heartbeat(ctx, req);
         if (!r) return Fail(r.error());
         return {};
       },
       "POST", "/v1/heartbeat",
       R"({"config_version":"sha256:ab","cert_expiry_seconds":0,"apply_failures_total":3,"last_apply_success_at":"2026-01-02T03:04:05Z"})"},
      {"ack",
       [](const Client& c, const Context& ctx) -> Status {
         json::OrderedJson detail = {{"z", 1}, {"a", "<b>"}};
         auto r = c.Ack(ctx, "cmd-1", true, detail);
         if (!r) return Fail(r.error());
         if (r->id != "cmd-1" || r->already_acked) return Fail(Errorf("bad ack reply"));
         return {};
       },
       "POST", "/v1/commands/cmd-1/ack",
       R"({"success":true,"detail":{"z":1,"a":"\u003cb\u003e"}})"},
      {"whoami",
       [](const Client& c, const Context& ctx) -> Status {
         auto r = c.Whoami(ctx);
         if (!r) return Fail(r.error());
         if (r->node_id != "node-7" || r->status != "active" || r->config_version) {
           return Fail(Errorf("bad whoami reply {}", r->node_id));
         }
         return {};
       },
       "GET", "/v1/whoami", ""},
      {"telemetry",
       [](const Client& c, const Context& ctx) -> Status {
         TelemetrySample s{"norvale_node_up", 1.5, "", {{"b", 2}, {"a", "x"}}};
         auto r = c.PushTelemetry(ctx, {s, TelemetrySample{"n2", 0, "2026-01-01T00:00:00Z", {}}});
         if (!r) return Fail(r.error());
         if (*r != 2) return Fail(Errorf("ingested {}", *r));
         return {};
       },
       "POST", "/v1/telemetry",
       R"({"samples":[{"name":"norvale_node_up","value":1.5,"labels":{"a":"x","b":2}},{"name":"n2","value":0,"ts":"2026-01-01T00:00:00Z"}]})"},
      {"modsecurity",
       [](const Client& c, const Context& ctx) -> Status {
         ModSecurityEvent e;
         e.event_id = "e1";
         e.action = "deny";
         e.status = 403;
         e.raw_sha256 = "00";
         e.raw_bytes = 10;
         e.extra["secret"] = "never sent";
         auto r = c.PushModSecurityEvents(ctx, {e});
         if (!r) return Fail(r.error());
         if (r->accepted != std::vector<std::string>{"e1"}) return Fail(Errorf("not accepted"));
         return {};
       },
       "POST", "/v1/modsecurity/events",
       R"({"events":[{"event_id":"e1","transaction_id":"","occurred_at":"","parser_version":"","format":"","status":403,"action":"deny","raw_sha256":"00","raw_bytes":10,"raw_truncated":false}]})"},
      {"summary",
       [](const Client& c, const Context& ctx) -> Status {
         SummaryRequest req;
         req.type = "nginx";
         req.uri["/a"] = SummaryEntry{2, 100, 0.25, {{"200", 2}}};
         auto r = c.PushSummary(ctx, req);
         if (!r) return Fail(r.error());
         if (!r->stored) return Fail(Errorf("not stored"));
         return {};
       },
       "POST", "/v1/summary",
       R"({"type":"nginx","uri":{"/a":{"count":2,"size":100,"time":0.25,"status":{"200":2}}},"collect":null})"},
      {"inventory",
       [](const Client& c, const Context& ctx) -> Status {
         InventoryRequest req;
         req.sections["os"] = json::OrderedJson{{"name", "debian"}, {"id", 12}};
         auto r = c.PushInventory(ctx, req);
         if (!r) return Fail(r.error());
         return {};
       },
       "POST", "/v1/inventory", R"({"sections":{"os":{"name":"debian","id":12}}})"},
      {"logs",
       [](const Client& c, const Context& ctx) -> Status {
         LogsRequest req{"nginx_error", {LogLine{"line & more", "", "a.test"}}};
         auto r = c.PushLogs(ctx, req);
         if (!r) return Fail(r.error());
         if (r->ingested != 1) return Fail(Errorf("ingested {}", r->ingested));
         return {};
       },
       "POST", "/v1/logs",
       R"({"stream":"nginx_error","lines":[{"line":"line \u0026 more","vhost":"a.test"}]})"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto before = cp_->Requests().size();
    auto s = tc.call(c, ctx_);
    ASSERT_TRUE(s) << s.error().message();
    auto reqs = cp_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.path);
    EXPECT_EQ(r.body, tc.body);
    if (tc.body.empty()) {
      EXPECT_FALSE(r.HasHeader("content-type"));
    } else {
      EXPECT_EQ(r.Header("content-type"), "application/json");
    }
    EXPECT_FALSE(r.HasHeader("authorization"));
    EXPECT_FALSE(r.HasHeader("expect"));
    EXPECT_EQ(r.client_cn, "node-7");
  }
}

TEST_F(ClientTest, GetConfigByAppliedVersion) {
  Client c = MakeClient();
  auto none = c.GetConfig(ctx_, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "endpoint: HTTP 404 not_found: no configuration published");

  auto published = cp_->PublishBundle(R"({"sites": [ {"name":"a", "weight": 1.50} ], "b": true})");
  ASSERT_TRUE(published) << published.error().message();

  auto fresh = c.GetConfig(ctx_, "");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->changed);
  ASSERT_TRUE(fresh->config);
  EXPECT_EQ(fresh->config->config_version, published->config_version);
  EXPECT_EQ(fresh->config->bundle, published->bundle);
  EXPECT_EQ(fresh->config->issued_at, published->issued_at);
  EXPECT_FALSE(cp_->Requests().back().HasHeader("x-config-version"));
  // What arrives verifies against the control plane's trust key.
  auto pub = crypto::ParsePublicKeyPem(cp_->TrustPublicKeyPEM());
  ASSERT_TRUE(pub);
  auto raw = crypto::Ed25519RawPublic(pub->get());
  ASSERT_TRUE(raw);
  const auto& sc = *fresh->config;
  auto v = bundle::Verify(sc.config_version, sc.bundle, sc.signature, sc.issued_at, *raw);
  EXPECT_TRUE(v) << v.error().message();

  auto same = c.GetConfig(ctx_, published->config_version);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(same->changed);
  EXPECT_FALSE(same->config);
  EXPECT_EQ(cp_->Requests().back().Header("x-config-version"), published->config_version);

  auto older = c.GetConfig(ctx_, "sha256:old");
  ASSERT_TRUE(older);
  EXPECT_TRUE(older->changed);

  for (std::string body : {"", "<html></html>"}) {
    cp_->ScriptReply("GET", "/v1/config", Reply::Text(200, body, "application/json"));
    auto bad = c.GetConfig(ctx_, "");
    ASSERT_FALSE(bad) << body;
    EXPECT_THAT(bad.error().message(), StartsWith("endpoint: decode config: ")) << body;
  }
  cp_->ScriptReply("GET", "/v1/config", Reply::Envelope(503, "unavailable", "try later"));
  auto down = c.GetConfig(ctx_, "");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "endpoint: HTTP 503 unavailable: try later");
}

TEST_F(ClientTest, HeartbeatKeepsCommandPayloadsAsSent) {
  cp_->QueueCommand({"c1", "apply_config", R"({ "b" : 1.50, "a": [1, 2] })", std::nullopt});
  cp_->QueueCommand({"c2", "noop", "null", "2026-05-01T00:00:00Z"});
  cp_->RequestForcePull();
  Client c = MakeClient();
  auto r = c.Heartbeat(ctx_, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->force_pull);
  ASSERT_EQ(r->commands.size(), 2u);
  EXPECT_EQ(r->commands[0].id, "c1");
  EXPECT_EQ(r->commands[0].type, "apply_config");
  EXPECT_EQ(r->commands[0].payload, R"({ "b" : 1.50, "a": [1, 2] })");
  EXPECT_FALSE(r->commands[0].deadline);
  EXPECT_EQ(r->commands[1].payload, "null");
  EXPECT_EQ(r->commands[1].deadline, "2026-05-01T00:00:00Z");
  EXPECT_EQ(cp_->RequestsTo("/v1/heartbeat").back().body, "{}");

  auto again = c.Heartbeat(ctx_, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->commands.empty());
  EXPECT_FALSE(again->force_pull);
}

TEST_F(ClientTest, AckIdIsOneEncodedPathSegment) {
  Client c = MakeClient();
  std::vector<std::string> ids = {
      "a/b", "..", ".", "../../v1/whoami", "x?y=1", "x#frag", "tab\tnl\n", "sp ace%2F", "\xff"};
  for (auto& id : ids) {
    SCOPED_TRACE(Quote(id));
    auto before = cp_->Acks().size();
    auto r = c.Ack(ctx_, id, false, json::OrderedJson(nullptr));
    ASSERT_TRUE(r) << r.error().message();
    auto acks = cp_->Acks();
    ASSERT_EQ(acks.size(), before + 1);
    EXPECT_EQ(acks.back().id, id);
    EXPECT_EQ(acks.back().body, R"({"success":false,"detail":null})");
    auto target = cp_->Requests().back().target;
    EXPECT_THAT(target, StartsWith("/v1/commands/"));
    EXPECT_EQ(target.find_first_of("?#\t\n "), std::string::npos) << target;
  }
}

// Whatever a caller puts into a body, the bytes on the wire have its
// credentials masked: the rule holds at the one place every call passes.
TEST_F(ClientTest, EveryBodyLeavesThroughTheMasker) {
  Client c = MakeClient();
  json::OrderedJson detail = {{"output", "Environment=DB_PASSWORD=S-ack-1\nok"},
                              {"lines", {"--api-key S-ack-2 --v"}},
                              {"password_set", true}};
  ASSERT_TRUE(c.Ack(ctx_, "c1", false, detail));
  LogsRequest logs{"access", {{"GET /?access_token=S-log-3 HTTP/1.1", "", "s1"}}};
  ASSERT_TRUE(c.PushLogs(ctx_, logs));
  InventoryRequest inv;
  inv.sections["nginx_config"] = {
      {"test_output", "invalid port in upstream \"svc:S-inv-4@10.0.0.5:8080\""}};
  ASSERT_TRUE(c.PushInventory(ctx_, inv));
  ModSecurityEvent e;
  e.event_id = "e1";
  e.uri = "/a?jwt=S-ev-5";
  e.messages = {"X-Auth-Key: S-ev-6"};
  ASSERT_TRUE(c.PushModSecurityEvents(ctx_, {{e}}));
  std::string received;
  for (const auto& r : cp_->Requests()) received += r.body + "\n";
  for (const char* secret : {"S-ack-1", "S-ack-2", "S-log-3", "S-inv-4", "S-ev-5", "S-ev-6"}) {
    EXPECT_EQ(received.find(secret), std::string::npos) << secret << " in " << received;
  }
  EXPECT_THAT(received, HasSubstr(R"("password_set":true)"));
  EXPECT_THAT(received, HasSubstr("Environment=DB_PASSWORD=[REDACTED]\\nok"));
  EXPECT_THAT(received, HasSubstr("@10.0.0.5:8080"));
}

// Addresses the control plane matches on arrive as the node wrote them,
// whichever of their groups hold letters: a client's IPv6 address in an
// acknowledgement, at an access log line's start and in an attack event,
// and a MAC address in an inventory.
TEST_F(ClientTest, AddressesLeaveAsWritten) {
  Client c = MakeClient();
  const std::string ip = "2a02:8071:b8c:9d00:1c2e:55ff:fe12:3456", mac = "f7:69:c1:a7:74:2d";
  const std::string line = ip + " - - [17/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5";
  ASSERT_TRUE(c.Ack(ctx_, "c1", true, json::OrderedJson{{"ip", ip}}));
  ASSERT_TRUE(c.PushLogs(ctx_, LogsRequest{"access", {{line, "", "s1"}}}));
  InventoryRequest inv;
  inv.sections["network"] = {{"mac", mac}};
  ASSERT_TRUE(c.PushInventory(ctx_, inv));
  ModSecurityEvent e;
  e.event_id = "e1";
  e.client_ip = ip;
  ASSERT_TRUE(c.PushModSecurityEvents(ctx_, {{e}}));
  std::string received;
  for (const auto& r : cp_->Requests()) received += r.body + "\n";
  EXPECT_THAT(received, HasSubstr(R"({"ip":")" + ip + R"("})"));
  EXPECT_THAT(received, HasSubstr(ip + " - - [17/Dec/2026"));
  EXPECT_THAT(received, HasSubstr(R"("mac":")" + mac + R"(")"));
  EXPECT_THAT(received, HasSubstr(R"("client_ip":")" + ip + R"(")"));
  EXPECT_EQ(received.find("[REDACTED]"), std::string::npos) << received;
}

// An enrolment's members are values the control plane must read exactly:
// a token it issued in a credential's shape, and a certificate request
// whose base64 happens to spell a credential's name ("...cPw=" just
// above its END line) arrive byte for byte.
TEST_F(ClientTest, AnEnrolmentLeavesAsBuilt) {
  const std::string token =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJub2RlLTkifQ.abcDEF123_-xyzXYZ987abcDEF123_-xyz";
  const std::string csr =
      "-----BEGIN CERTIFICATE REQUEST-----\n"
      "MIHjMIGKAgEAMCgxFTATBgNVBAoMDE5vcnZhbGUgTm9kZTEPMA0GA1UEAwwGZWRn\n"
      "ZS03MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEb2pCuEOUIv+JsaL5eqL4CNh6\n"
      "omNJYeG2PCgDR9tYkqra/Q6emytsiEYjv1rU7/jQt3gzATviYZGSQYqmTsNAG6AA\n"
      "MAoGCCqGSM49BAMCA0gAMEUCIQDOeekdhZ9BXmsUbYXdboGQXDIkVhZGKk9MbtDN\n"
      "W1CXgAIgCbTPbNcKaIGfuvFEGrPRUtLlsZkyxADAcSF7wlJZcPw=\n"
      "-----END CERTIFICATE REQUEST-----\n";
  ASSERT_TRUE(cp_->PublishBundle(R"({"nginx":{"sites":[]}})"));
  cp_->AddEnrollToken(token, "node-9");
  std::string signed_csr;
  cp_->SignEnrollCSRsWith([&](const std::string& pem, const std::string& node_id)
                              -> Result<FakeControlPlane::EnrollIdentity> {
    signed_csr = pem;
    auto pair = cp_->IssueNodeCertificate(node_id);
    if (!pair) return Fail(pair.error());
    return FakeControlPlane::EnrollIdentity{pair->cert_pem, cp_->ca().cert_pem()};
  });
  auto reply = MakeClient().Enroll(ctx_, {token, csr, "edge-7", "m-7"});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->node_id, "node-9");
  EXPECT_EQ(signed_csr, csr);
}

TEST_F(ClientTest, AckWithoutDetailLeavesItOut) {
  Client c = MakeClient();
  ASSERT_TRUE(c.Ack(ctx_, "c9", true, std::nullopt));
  ASSERT_TRUE(c.Ack(ctx_, "c9", true, std::nullopt));
  EXPECT_EQ(cp_->Acks().back().body, R"({"success":true})");
  auto r = c.Ack(ctx_, "c9", true, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->already_acked);
}

TEST_F(ClientTest, EmptyAcceptedReplyIsSuccess) {
  cp_->ScriptReply("POST", "/v1/telemetry", Reply::Text(202, "", ""));
  Client c = MakeClient();
  auto r = c.PushTelemetry(ctx_, {TelemetrySample{"x", 1, "", {}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
}

TEST_F(ClientTest, UnexpectedStatusesAndBadBodies) {
  struct Case {
    std::string name;
    std::string path;
    Reply reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {"envelope", "/v1/heartbeat", Reply::Envelope(500, "internal", "boom"),
       "endpoint: HTTP 500 internal: boom"},
      {"envelope without message", "/v1/heartbeat", Reply::Envelope(409, "conflict", ""),
       "endpoint: HTTP 409 conflict: "},
      {"html page", "/v1/heartbeat",
       Reply::Text(502, "\n  <html><body>Bad Gateway</body></html>\r\n"),
       "endpoint: HTTP 502: <html><body>Bad Gateway</body></html>"},
      {"envelope without code", "/v1/heartbeat",
       Reply::Text(400, R"( {"error":{"message":"no code"}} )", "application/json"),
       R"(endpoint: HTTP 400: {"error":{"message":"no code"}})"},
      {"error member of the wrong type", "/v1/heartbeat",
       Reply::Text(503, R"({"error":"down"})", "application/json"),
       R"(endpoint: HTTP 503: {"error":"down"})"},
      {"304 is unexpected here", "/v1/heartbeat", Reply::Text(304, "", ""), "endpoint: HTTP 304: "},
      {"200 where 202 is expected", "/v1/telemetry", Reply::Json(200, {{"ingested", 1}}),
       R"(endpoint: HTTP 200: {"ingested":1})"},
      {"redirect is not followed", "/v1/heartbeat",
       [] {
         Reply r = Reply::Text(302, "", "");
         r.headers.emplace_back("Location", "/v1/whoami");
         return r;
       }(),
       "endpoint: HTTP 302: "},
  };
  Client c = MakeClient();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    cp_->ScriptReply("POST", tc.path, tc.reply);
    auto before = cp_->Requests().size();
    Status s;
    if (tc.path == "/v1/telemetry") {
      auto r = c.PushTelemetry(ctx_, {});
      if (!r) s = Fail(r.error());
    } else {
      auto r = c.Heartbeat(ctx_, {});
      if (!r) s = Fail(r.error());
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), tc.want);
    EXPECT_EQ(cp_->Requests().size(), before + 1);  // one exchange, nothing followed
  }
}

TEST_F(ClientTest, ExpectedStatusWithUndecodableBody) {
  Client c = MakeClient();
  cp_->ScriptReply("POST", "/v1/commands/c1/ack", Reply::Text(200, "<html>ok</html>"));
  auto r = c.Ack(ctx_, "c1", true, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "endpoint: decode response: invalid character '<' looking for beginning of value");

  cp_->ScriptReply("GET", "/v1/whoami", Reply::Text(200, R"({"node_id": 7})", "application/json"));
  auto w = c.Whoami(ctx_);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(),
              StartsWith("endpoint: decode response: json: node_id: want a string, got number 7"));
}

TEST_F(ClientTest, SlowReplyHitsTheDeadline) {
  Reply slow = Reply::Json(200, {{"node_id", "x"}});
  slow.delay = std::chrono::seconds(20);
  cp_->ScriptReply("GET", "/v1/whoami", slow);
  Client c = MakeClient();
  auto start = Clock::now();
  auto r = c.Whoami(ctx_.WithTimeout(std::chrono::milliseconds(300)));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + cp_->URL() + "/v1/whoami\": context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(ClientTest, WholeExchangeTimeoutOfTheClient) {
  Reply slow = Reply::Json(200, {{"node_id", "x"}});
  slow.delay = std::chrono::seconds(20);
  cp_->ScriptReply("GET", "/v1/whoami", slow);
  auto roots = ServerRoots(cp_->ca().cert_pem());
  auto kp = NodeKeyPair(node_);
  Client c(cp_->URL(), std::make_shared<HttpClient>(TLSConfig{kp.cert_pem, kp.key_pem, *roots},
                                                    std::chrono::milliseconds(300)));
  auto start = Clock::now();
  auto r = c.Whoami(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout)) << r.error().message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ClientTest, CancellationEndsACallAtOnce) {
  Reply slow = Reply::Json(200, {});
  slow.delay = std::chrono::seconds(20);
  cp_->ScriptReply("POST", "/v1/heartbeat", slow);
  Client c = MakeClient();
  Context ctx = ctx_.WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto r = c.Heartbeat(ctx, {});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kCancelled)) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("context canceled"));
  // Far below the reply's 20 s, with room for a sanitizer build on a busy
  // machine.
  EXPECT_LT(took, std::chrono::seconds(5));

  // An already cancelled context sends nothing.
  auto before = cp_->Requests().size();
  auto r2 = c.Heartbeat(ctx, {});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(ErrorCode::kCancelled));
  EXPECT_EQ(cp_->Requests().size(), before);
}

TEST_F(ClientTest, OversizedReplyIsAnError) {
  Reply big = Reply::Json(200, {});
  big.body = "{\"node_id\":\"";
  big.filler_bytes = kMaxReplyBytes;  // with the prefix, one body over the cap
  cp_->ScriptReply("GET", "/v1/whoami", big);
  Client c = MakeClient();
  auto r = c.Whoami(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kTooLarge)) << r.error().message();
  // The link still works afterwards.
  EXPECT_TRUE(c.Whoami(ctx_));
}

TEST_F(ClientTest, BodyCutShortStandsAsReadSoFar) {
  Client c = MakeClient();
  Reply ok = Reply::Text(200, R"({"node_id":"half)", "application/json");
  ok.filler_bytes = 100;
  ok.cut_short = true;
  cp_->ScriptReply("GET", "/v1/whoami", ok);
  auto r = c.Whoami(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "endpoint: decode response: unexpected end of JSON input");

  Reply err = Reply::Text(500, " partial page", "text/html");
  err.filler_bytes = 100;
  err.cut_short = true;
  cp_->ScriptReply("GET", "/v1/whoami", err);
  auto r2 = c.Whoami(ctx_);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "endpoint: HTTP 500: partial page");
}

// A server that stops halfway through a body holds the transfer only as
// long as the request's low-speed window, not for the client's time-out;
// without the limit the transfer waits on.
TEST_F(ClientTest, StalledBodyEndsAtTheLowSpeedLimit) {
  auto roots = ServerRoots(cp_->ca().cert_pem());
  ASSERT_TRUE(roots);
  auto kp = NodeKeyPair(node_);
  HttpClient http(TLSConfig{kp.cert_pem, kp.key_pem, *roots}, std::chrono::minutes(5));
  for (bool limited : {true, false}) {
    Reply stalled = Reply::Text(200, "add s 192.0.2.1\n", "text/plain");
    stalled.filler_bytes = 1 << 20;
    stalled.stall = true;
    cp_->ScriptReply("GET", "/v1/whoami", stalled);
    HttpRequest req;
    req.url = cp_->URL() + "/v1/whoami";
    if (limited) {
      req.low_speed_bytes = 1024;
      req.low_speed_window = std::chrono::seconds(1);
    }
    Context ctx = ctx_.WithCancel();
    auto done = std::async(std::launch::async, [&] { return http.Do(ctx, req); });
    // Bounded: the limited transfer ends on its own long before; the other
    // one is still waiting when the bound has passed and is then cancelled.
    const bool ended =
        done.wait_for(std::chrono::seconds(limited ? 60 : 3)) == std::future_status::ready;
    EXPECT_EQ(ended, limited);
    ctx.Cancel();
    auto r = done.get();
    if (!limited) continue;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "add s 192.0.2.1\n");
    ASSERT_TRUE(r->body_error.has_value());
  }
}

TEST_F(ClientTest, NonFiniteNumbersAreNeverSent) {
  Client c = MakeClient();
  auto before = cp_->Requests().size();
  auto r = c.PushTelemetry(ctx_, {TelemetrySample{"x", std::nan(""), "", {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  SummaryRequest s;
  s.uri["/"] = SummaryEntry{1, 1, std::numeric_limits<double>::infinity(), {}};
  EXPECT_FALSE(c.PushSummary(ctx_, s));
  EXPECT_EQ(cp_->Requests().size(), before);
}

TEST_F(ClientTest, PlainHttpIsRefused) {
  std::string url = cp_->URL();
  url.replace(0, 5, "http");
  Client c = MakeClient(url);
  auto r = c.Whoami(ctx_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("only https is allowed"));
  EXPECT_TRUE(cp_->Requests().empty());
}

TEST_F(ClientTest, ProxiesFromTheEnvironmentAreIgnored) {
  // A proxy on a loopback port nobody listens on: using it would fail.
  testing::ScopedEnv a("https_proxy", "http://127.0.0.1:9");
  testing::ScopedEnv b("HTTPS_PROXY", "http://127.0.0.1:9");
  testing::ScopedEnv d("ALL_PROXY", "http://127.0.0.1:9");
  testing::ScopedEnv e("all_proxy", "http://127.0.0.1:9");
  Client c = MakeClient();
  auto r = c.Whoami(ctx_);
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(ClientTest, BaseURLPrefixAndTrailingSlashes) {
  fakecp::Options o;
  o.path_prefix = "/cp";
  StartFake(o);
  Client c = MakeClient(cp_->URL() + "//");
  EXPECT_EQ(c.BaseURL(), cp_->URL());
  auto r = c.Heartbeat(ctx_, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(cp_->Requests().back().target, "/cp/v1/heartbeat");
}

TEST_F(ClientTest, TransportErrorsNameTheRequest) {
  std::string url = cp_->URL();
  cp_->Close();
  Client c = MakeClient(url);
  auto r = c.Whoami(ctx_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Get \"" + url + "/v1/whoami\": "));
}

// A password or token planted in a URL reaches no error, whichever step
// refuses or fails it.
TEST_F(ClientTest, ErrorsNeverRepeatAURLsSecrets) {
  const std::string url = cp_->URL();
  cp_->Close();
  const std::string host = url.substr(std::string("https://").size());
  const std::string secret = "s3cr3tPl4nt";
  const std::string token = "T0kenPl4nt";
  HttpClient http(TLSConfig{}, std::chrono::seconds(5));
  auto get = [&](const std::string& u) -> std::string {
    HttpRequest req;
    req.url = u;
    auto r = http.Do(ctx_, req);
    return r ? "no error" : r.error().message();
  };
  const std::vector<std::string> errors = {
      // Refused at once, dialled and failed, or refused by the parser.
      get("http://user:" + secret + "@" + host + "/x?token=" + token),
      get("https://user:" + secret + "@" + host + "/x?token=" + token),
      get("https://user:" + secret + "@cp.test:99999/x?token=" + token),
      get("https://user:" + secret + "@/x?token=" + token),
      NewEnrollClient("http://user:" + secret + "@cp.test/?token=" + token, "").error().message(),
      WebSocket::Dial(ctx_, "ws://user:" + secret + "@cp.test/?token=" + token, TLSConfig{},
                      std::chrono::seconds(1), ProxyEnv{})
          .error()
          .message(),
      WebSocket::Dial(ctx_, "wss://user:" + secret + "@/?token=" + token, TLSConfig{},
                      std::chrono::seconds(1), ProxyEnv{})
          .error()
          .message(),
  };
  for (const std::string& e : errors) {
    EXPECT_NE(e, "no error");
    EXPECT_EQ(e.find(secret), std::string::npos) << e;
    EXPECT_EQ(e.find(token), std::string::npos) << e;
    EXPECT_EQ(e.find("user:"), std::string::npos) << e;
  }
  EXPECT_THAT(errors[1], StartsWith("Get \"https://xxxxx@" + host + "/x?token=xxxxx\": "));
}

TEST_F(ClientTest, ServerCertificateFromAnotherCAFails) {
  auto other = fakecp::TestCA::Create("someone else");
  ASSERT_TRUE(other);
  auto roots = ServerRoots(other->cert_pem());
  ASSERT_TRUE(roots);
  Client c = NewMTLSClient(cp_->URL(), *roots, NodeKeyPair(node_));
  auto r = c.Whoami(ctx_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("certificate"));
  EXPECT_TRUE(cp_->Requests().empty());

  // Without extra roots only the system's apply, which do not know the test CA.
  Client sys = NewMTLSClient(cp_->URL(), std::nullopt, NodeKeyPair(node_));
  EXPECT_FALSE(sys.Whoami(ctx_));
}

TEST_F(ClientTest, MissingClientCertificateFails) {
  auto roots = ServerRoots(cp_->ca().cert_pem());
  Client c(cp_->URL(), std::make_shared<HttpClient>(TLSConfig{"", "", *roots}));
  auto r = c.Whoami(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "endpoint: HTTP 401 unauthorized: client certificate required");

  // A certificate from a CA the server does not trust ends the handshake.
  auto other = fakecp::TestCA::Create("rogue");
  auto rogue = other->IssueClient("node-7");
  ASSERT_TRUE(rogue);
  Client c2(cp_->URL(),
            std::make_shared<HttpClient>(TLSConfig{rogue->cert_pem, rogue->key_pem, *roots}));
  EXPECT_FALSE(c2.Whoami(ctx_));
  for (auto& req : cp_->Requests()) EXPECT_TRUE(req.client_cn.empty());
}

// Opens a TLS connection to the fake with ctx, returning whether the handshake worked.
bool Handshake(SSL_CTX* ctx, std::uint16_t port, const std::string& request, std::string* reply) {
  BIO* bio = BIO_new_ssl_connect(ctx);
  SSL* ssl = nullptr;
  BIO_get_ssl(bio, &ssl);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  BIO_set_conn_hostname(bio, addr.c_str());
  bool ok = PrepareSSL(ssl, "127.0.0.1").has_value() && BIO_do_handshake(bio) == 1;
  if (ok && !request.empty()) {
    BIO_write(bio, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    int n;
    while ((n = BIO_read(bio, buf, sizeof buf)) > 0) reply->append(buf, n);
  }
  BIO_free_all(bio);
  ERR_clear_error();
  return ok;
}

TEST_F(ClientTest, ServerLimitedToTLS11Fails) {
  fakecp::Options o;
  o.max_tls_version = TLS1_1_VERSION;
  StartFake(o);
  Client c = MakeClient();
  auto r = c.Whoami(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(cp_->Requests().empty());

  // The server does speak TLS 1.1 to a client that allows it, so the failure
  // above is the client's floor and not a broken server.
  SSL_CTX* legacy = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(legacy, 0);
  SSL_CTX_set_cipher_list(legacy, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(legacy, TLS1_1_VERSION);
  SSL_CTX_set_verify(legacy, SSL_VERIFY_NONE, nullptr);
  std::string reply;
  EXPECT_TRUE(Handshake(legacy, cp_->port(), "", &reply));
  SSL_CTX_free(legacy);
}

TEST_F(ClientTest, TLSConfigServesOtherOpenSSLUsers) {
  Client c = MakeClient();
  auto tls = c.TLSConfig();
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->cert_pem, node_.cert_pem);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto s = ConfigureSSLContext(*tls, ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  std::string reply;
  ASSERT_TRUE(Handshake(ctx, cp_->port(),
                        "GET /v1/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                        &reply));
  SSL_CTX_free(ctx);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(reply, HasSubstr(R"("node_id":"node-7")"));

  // A key that does not belong to the certificate is refused.
  auto other = cp_->IssueNodeCertificate("other");
  TLSConfig bad = *tls;
  bad.key_pem = other->key_pem;
  SSL_CTX* ctx2 = SSL_CTX_new(TLS_client_method());
  EXPECT_FALSE(ConfigureSSLContext(bad, ctx2));
  SSL_CTX_free(ctx2);

  Client none("https://x", nullptr);
  EXPECT_FALSE(none.TLSConfig());
}

TEST_F(ClientTest, IdleConnectionsAreReused) {
  Client c = MakeClient();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Whoami(ctx_));
  EXPECT_EQ(cp_->ConnectionsAccepted(), 1);
}

TEST_F(ClientTest, FreshClientOpensItsOwnConnection) {
  Client c = MakeClient();
  ASSERT_TRUE(c.Whoami(ctx_));
  for (int i = 0; i < 3; ++i) {
    auto r = FreshClient(c).Heartbeat(ctx_, {});
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(cp_->ConnectionsAccepted(), 4);
  ASSERT_TRUE(c.Whoami(ctx_));
  EXPECT_EQ(cp_->ConnectionsAccepted(), 4) << "the original keeps its pooled connection";
}

TEST_F(ClientTest, RequestBuildingErrorsSendNothing) {
  struct Case {
    std::string base;
    std::string method;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "GET", "endpoint: invalid method \"BAD METHOD\""},
      {"https://[::1", "GET", "parse \"https://[::1/v1/x\": "},
      {"", "GET", "only https is allowed"},
  };
  cases[0].method = "BAD METHOD";
  cases[2].base = "ftp://127.0.0.1:" + std::to_string(cp_->port());
  for (auto& tc : cases) {
    Client c = MakeClient(tc.base);
    auto s = c.Do(ctx_, tc.method, "/v1/x", {}, 200, std::nullopt, nullptr);
    ASSERT_FALSE(s) << tc.want;
    EXPECT_THAT(s.error().message(), HasSubstr(tc.want));
  }
  EXPECT_TRUE(cp_->Requests().empty());
}

TEST_F(ClientTest, GenericCallHeaders) {
  Client c = MakeClient();
  cp_->Route("PUT", "/v1/echo", [](const fakecp::Request&) { return Reply::Text(204, "", ""); });
  Headers extra = {{"x-one", "1"}, {"X-ONE", "2"}, {"content-type", "text/plain"}, {"x-empty", ""}};
  auto s = c.Do(ctx_, "PUT", "/v1/echo", extra, 204, json::OrderedJson{{"k", "v"}}, nullptr);
  ASSERT_TRUE(s) << s.error().message();
  auto r = cp_->Requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, R"({"k":"v"})");
  EXPECT_EQ(r.Header("x-one"), "2");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_TRUE(r.HasHeader("x-empty"));
  int ones = 0;
  for (auto& [k, v] : r.headers) ones += k == "x-one";
  EXPECT_EQ(ones, 1);
}

TEST_F(ClientTest, ConcurrentCallsShareOneClient) {
  Client c = MakeClient();
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < 5; ++k) {
          if (c.Whoami(ctx_)) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 30);
}

}  // namespace
}  // namespace nv::endpoint
