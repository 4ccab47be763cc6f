/*
 * Pins the exact encoded text of the request records and the behaviour of the reply decoders. Enc
 * encodes through json::Encode, records a test failure and returns an empty string if encoding
 * fails. The encoding tests check member order, which members drop out when empty or zero, and
 * that empty lists and maps become null. The decoding tests check case-insensitive lookup, ignored
 * unknown members, raw payload capture and the exact wording of type errors.
 */
#include "endpoint/messages.h"

#include <gtest/gtest.h>

#include <limits>

namespace nv::endpoint {
namespace {

std::string Enc(const json::OrderedJson& doc) {
  auto s = json::Encode(doc);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : "";
}

TEST(MessagesTest, HeartbeatOmitsOnlyWhatIsEmptyOrUnset) {
  // A default heartbeat omits every member.
  EXPECT_EQ(Enc(HeartbeatRequest{}.ToJson()), "{}");
  HeartbeatRequest all;
  all.config_version = "v";
  all.services["z"] = 1;
  // The nested object keeps its own insertion order y, b, while the map's keys come out a before
  // z.
  all.services["a"] = json::OrderedJson{{"y", 1}, {"b", 2}};
  all.cert_expiry_seconds = -5;
  all.csync2["ok"] = true;
  // Engaged optionals holding 0 must still appear, unlike zero plain integers or empty strings.
  all.apply_success_total = 0;
  all.apply_failures_total = 0;
  all.csync2_conflicts = 0;
  all.firewall_apply_failures_total = 0;
  all.last_apply_success_at = "t";
  EXPECT_EQ(
      Enc(all.ToJson()),
      R"({"config_version":"v","services":{"a":{"y":1,"b":2},"z":1},"cert_expiry_seconds":-5,)"
      R"("csync2":{"ok":true},"apply_success_total":0,"apply_failures_total":0,)"
      R"("csync2_conflicts":0,"firewall_apply_failures_total":0,"last_apply_success_at":"t"})");
}

TEST(MessagesTest, ModSecurityEventMemberOrderAndOmission) {
  ModSecurityEvent e;
  // A default event writes only its always-present members.
  EXPECT_EQ(
      Enc(e.ToJson()),
      R"({"event_id":"","transaction_id":"","occurred_at":"","parser_version":"","format":"",)"
      R"("action":"","raw_sha256":"","raw_bytes":0,"raw_truncated":false})");
  e.event_id = "e";
  e.site_name = "s";
  e.client_port = 1;
  e.server_port = 2;
  e.http_version = "HTTP/1.1";
  e.status = 200;
  // 1<<40 encodes as 1099511627776, so response_size must stay 64-bit on the way out.
  e.response_size = 1LL << 40;
  e.engine_mode = "On";
  e.highest_severity = 2;
  // The second, default hit must encode as {}.
  e.rule_hits = {ModSecurityRuleHit{"942100", "sqli", 2, {"t"}, "d", "f.conf", 7, true},
                 ModSecurityRuleHit{}};
  e.messages = {"m"};
  e.raw_base64 = "AA==";
  e.raw_truncated = true;
  // 3<<30 is 3221225472, above the int32 range.
  e.raw_bytes = 3LL << 30;  // a cut record's whole length may pass 2 GiB
  // extra must never reach the output.
  e.extra["internal"] = "x";
  EXPECT_EQ(
      Enc(e.ToJson()),
      R"({"event_id":"e","transaction_id":"","occurred_at":"","parser_version":"","format":"",)"
      R"("site_name":"s","client_port":1,"server_port":2,"http_version":"HTTP/1.1",)"
      R"("status":200,"response_size":1099511627776,"action":"","engine_mode":"On",)"
      R"("highest_severity":2,"rule_hits":[{"rule_id":"942100","message":"sqli",)"
      R"("severity":2,"tags":["t"],"data":"d","file":"f.conf","line":7,"disruptive":true},{}],)"
      R"("messages":["m"],"raw_base64":"AA==","raw_sha256":"","raw_bytes":3221225472,)"
      R"("raw_truncated":true})");
}

TEST(MessagesTest, AbsentListsAndMapsAreNull) {
  // Each empty collection is written as null, not [] or {}.
  EXPECT_EQ(Enc(TelemetryRequest{}.ToJson()), R"({"samples":null})");
  EXPECT_EQ(Enc(LogsRequest{}.ToJson()), R"({"stream":"","lines":null})");
  EXPECT_EQ(Enc(InventoryRequest{}.ToJson()), R"({"sections":null})");
  EXPECT_EQ(Enc(ModSecurityEventsRequest{}.ToJson()), R"({"events":null})");
  EXPECT_EQ(Enc(SummaryRequest{}.ToJson()), R"({"type":"","uri":null,"collect":null})");
}

TEST(MessagesTest, RepliesFollowTheDecoderRules) {
  // Mixes wrong-case names, a null array element, a member of null value and unknown members.
  auto hb = HeartbeatResponse::Decode(
      R"({"Commands":[{"ID":"1","type":"t","payload":{"x" : [1,2.50]},"deadline":null,"extra":1},)"
      R"(null,{"id":"3","type":"u"}],"FORCE_PULL":true,"unknown":{}})");
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_TRUE(hb->force_pull);
  ASSERT_EQ(hb->commands.size(), 3u);
  EXPECT_EQ(hb->commands[0].id, "1");
  // The payload keeps its spacing and the number 2.50 as sent.
  EXPECT_EQ(hb->commands[0].payload, R"({"x" : [1,2.50]})");
  // The null element still takes index 1, with empty fields.
  EXPECT_EQ(hb->commands[1].id, "");
  EXPECT_EQ(hb->commands[2].payload, "");

  auto whoami = WhoamiResponse::Decode(R"({"node_id":"n","config_version":null})");
  ASSERT_TRUE(whoami);
  EXPECT_FALSE(whoami->config_version);
  EXPECT_TRUE(WhoamiResponse::Decode("null"));

  struct Bad {
    std::string body;
    std::string want;
  };
  // Each error message is compared word for word, including the member path such as commands.id.
  for (auto& b : std::vector<Bad>{
           {R"({"commands":{}})", "json: commands: want an array, got object"},
           {R"([])", "json: want an object, got array"},
           {R"({"force_pull":"yes"})", "json: force_pull: want a boolean, got string"},
           {R"({"commands":[{"id":1}]})", "json: commands.id: want a string, got number 1"},
       }) {
    auto r = HeartbeatResponse::Decode(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().message(), b.want);
  }
  // A fractional number is rejected for an integer field.
  auto t = TelemetryResponse::Decode(R"({"ingested":1.5})");
  ASSERT_FALSE(t);
}

TEST(MessagesTest, ErrorEnvelope) {
  auto e = ErrorEnvelope::Decode(R"({"Error":{"Code":"c","message":"m"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "c");
  EXPECT_EQ(e->message, "m");
  EXPECT_FALSE(ErrorEnvelope::Decode("<html>"));
  // A numeric code makes decoding fail, so no envelope is returned.
  EXPECT_FALSE(ErrorEnvelope::Decode(R"({"error":{"code":5}})"));
}

}  // namespace
}  // namespace nv::endpoint
