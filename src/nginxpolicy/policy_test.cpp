#include "nginxpolicy/policy.h"

#include <gtest/gtest.h>

namespace nv::nginxpolicy {
namespace {

TEST(Parse, EmptyAndForeignDocumentsGiveAnEmptyPolicy) {
  for (const char* doc :
       {"", R"({"firewall":{"enable":true},"certificates":{"items":[]}})", "null"}) {
    auto p = Parse(doc);
    ASSERT_TRUE(p) << doc << ": " << p.error().message();
    EXPECT_FALSE(p->sites) << doc;
    EXPECT_FALSE(p->proxy) << doc;
    auto j = EncodePolicyJSON(*p);
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, "{}\n");
  }
}

TEST(Parse, MemberNamesMatchExactlyFirstThenIgnoringCase) {
  auto p = Parse(R"({"SITES":{"Enable":true,"items":[{"NAME":"upper","name":"exact"}]}})");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->sites);
  EXPECT_TRUE(p->sites->enable);
  ASSERT_EQ(Items(p->sites->items).size(), 1u);
  EXPECT_EQ(Items(p->sites->items)[0].name, "exact");
}

TEST(Parse, OptionalMembersKeepAbsenceApartFromZero) {
  auto p = Parse(R"({"proxy":{"upstreams":{"u":{"nodes":[
      {"host":"a"},
      {"host":"b","port":0,"weight":null,"enable":false}]}}}})");
  ASSERT_TRUE(p) << p.error().message();
  const auto& nodes = Items(p->proxy->upstreams->at("u").nodes);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_FALSE(nodes[0].port);
  EXPECT_FALSE(nodes[0].enable);
  ASSERT_TRUE(nodes[1].port);
  EXPECT_EQ(*nodes[1].port, 0);
  EXPECT_FALSE(nodes[1].weight);
  ASSERT_TRUE(nodes[1].enable);
  EXPECT_FALSE(*nodes[1].enable);
}

TEST(Parse, WrongTypesFailNamingTheMember) {
  struct Case {
    const char* doc;
    const char* member;
  } cases[] = {
      {R"({"sites":{"enable":"yes"}})", "enable"},
      {R"({"sites":{"items":[{"listen":[80.5]}]}})", "listen"},
      {R"({"sites":{"items":[{"listen":[1e3]}]}})", "listen"},
      {R"({"streams":{"items":[{"listen":1.0}]}})", "listen"},
      {R"({"streams":{"items":[{"listen":9223372036854775808}]}})", "listen"},
      {R"({"proxy":{"upstreams":[]}})", "upstreams"},
      {R"({"sites":{"items":[{"proxy_set_headers":{"Host":1}}]}})", "proxy_set_headers"},
      {R"({"sites":{"items":[{"tls":true}]}})", "tls"},
      {R"({"waf":{"scopes":{}}})", "scopes"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.doc);
    ASSERT_FALSE(p) << c.doc;
    const std::string& m = p.error().message();
    EXPECT_EQ(m.rfind("nginxpolicy: parse bundle: ", 0), 0u) << m;
    EXPECT_NE(m.find(c.member), std::string::npos) << m;
  }
  auto syntax = Parse("{\"sites\":");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message().rfind("nginxpolicy: parse bundle: ", 0), 0u);
}

TEST(EncodePolicyJSON, OmissionNullsOrderAndEscapes) {
  auto p = Parse(R"({
    "waf":{"enable":false,"mode":""},
    "sites":{"enable":true,"items":[{"enable":true,"name":"a<b>&c","tessimar_firewall":false,
             "ddos_protection":false,"listen":[],"proxy_read_timeout":7.5}]},
    "anti_ddos":{"enable":false,"secret":""},
    "proxy":{"enable":false,"upstreams":{"b":{"method":"","nodes":null},"B":{"method":"x","nodes":[]}}}
  })");
  ASSERT_TRUE(p) << p.error().message();
  auto j = EncodePolicyJSON(*p);
  ASSERT_TRUE(j) << j.error().message();
  const char* want = R"({
  "anti_ddos": {
    "enable": false
  },
  "proxy": {
    "enable": false,
    "upstreams": {
      "B": {
        "method": "x",
        "nodes": []
      },
      "b": {
        "method": "",
        "nodes": null
      }
    },
    "rules": null
  },
  "sites": {
    "enable": true,
    "items": [
      {
        "enable": true,
        "name": "a\u003cb\u003e\u0026c",
        "server_names": null,
        "listen": [],
        "tls": null,
        "locations": null,
        "maintenance_page": null,
        "proxy_connect_timeout": null,
        "proxy_read_timeout": 7.5,
        "proxy_send_timeout": null
      }
    ]
  },
  "waf": {
    "enable": false,
    "mode": ""
  }
}
)";
  EXPECT_EQ(*j, want);
}

// Everything the decoder reads is written back, so decoding the output gives
// the same document again.
TEST(EncodePolicyJSON, RoundTripsEveryRecord) {
  const char* doc = R"({
    "matchers":{"m":{"uri":{"operator":"regex","value":"^/a"},"header":{"name_operator":"eq","name_value":"X","operator":"exist","value":""}}},
    "responses":{"r":{"content_type":"text/plain","body":"no"}},
    "filter":{"enable":true,"rules":[{"enable":true,"matcher":"m","action":"block","code":403,"response":"r"}]},
    "rate_limits":{"enable":true,"rules":[{"enable":true,"matcher":"m","window_seconds":60,"max_count":10,"separate":["ip"]}]},
    "redirects":{"enable":false,"rules":[{"enable":true,"matcher":"m","replace_re":"a","to_uri":"/b"}]},
    "uri_rewrites":{"enable":false,"rules":[]},
    "scheme_lock":{"enable":true,"rules":[{"enable":true,"matcher":"m","scheme":"https"}]},
    "browser_verify":{"enable":true,"rules":[{"enable":true,"matcher":"m","type":["cookie"]}]},
    "anti_ddos":{"enable":true,"difficulty":4,"secret":"s","rules":[{"enable":true,"matcher":"m","difficulty":5}]},
    "proxy":{"enable":true,"upstreams":{"u":{"method":"ip_hash","nodes":[{"scheme":"https","host":"h","port":8443,"weight":2,"enable":true}]}},"rules":[{"enable":true,"matcher":"m","upstream":"u","proxy_host":"x"}]},
    "static_files":{"enable":true,"rules":[{"enable":true,"matcher":"m","root":"/srv","expires":"1h"}]},
    "summary":{"request_enable":true,"with_host":false,"group_persistent_enable":false,"group_temporary_enable":false,"temporary_period_seconds":0,"collect_enable":true,"collect_rules":[{"enable":true,"matcher":"m","collect_name":"c"}]},
    "sites":{"enable":true,"items":[{"enable":true,"name":"n","server_names":["a.example"],"listen":[80,443],
      "tls":{"enable":true,"certificate":"c"},"locations":[{"path":"/","handler":"proxy","upstream":"u","return_code":301}],
      "tags":["t"],"id":"i","maintenance":true,"maintenance_page":{"retry_after":30,"bypass_cidrs":["10.0.0.0/8"],"title":"T"},
      "https_redirect":true,"proxy_connect_timeout":2,"client_max_body_size":"10m","proxy_set_headers":{"Host":"x"},
      "redirects":[{"name":"r","enable":true,"source":"/a","destination":"/b","status":"301","preserve_query":false,"priority":1}],
      "modsecurity_custom_rules":[{"id":"1","name":"n","enable":true,"rule":"SecRule ARGS \"@rx x\" \"id:1,deny\""}]}]},
    "streams":{"enable":true,"items":[{"enable":true,"name":"s","listen":53,"protocol":"udp","upstream":"u"}]},
    "blocklists":{"enable":true,"items":[{"enable":true,"cidr":"10.0.0.0/8","note":"n"}]},
    "waf":{"enable":true,"mode":"block","scopes":[{"enable":true,"scope":"domain","target":"a.example","mode":"detect","reason":"r"}],
      "modsecurity_exceptions":[{"enable":true,"rule_id":"942100","scope":"uri","uri":"/api","method":"GET","mode":"","reason":""}]},
    "openresty_defaults":{"enable":true,"pages":[{"name":"404","status":404,"content_type":"text/html","body":"x"}]}
  })";
  auto p = Parse(doc);
  ASSERT_TRUE(p) << p.error().message();
  auto once = EncodePolicyJSON(*p);
  ASSERT_TRUE(once);
  auto again = Parse(*once);
  ASSERT_TRUE(again) << again.error().message();
  auto twice = EncodePolicyJSON(*again);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*once, *twice);
  // Spot checks that the values made it through at all.
  for (const char* needle : {"\"difficulty\": 5", "\"separate\": [", "\"proxy_host\": \"x\"",
                             "\"retry_after\": 30", "\"rule_id\": \"942100\"", "\"status\": 404",
                             "\"preserve_query\": false", "\"collect_name\": \"c\""}) {
    EXPECT_NE(once->find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace nv::nginxpolicy
