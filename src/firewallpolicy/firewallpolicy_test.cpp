#include "firewallpolicy/firewallpolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::firewallpolicy {
namespace {

Firewall MustParse(const std::string& doc) {
  auto p = Parse(doc);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  EXPECT_TRUE(p && p->has_value()) << doc;
  return p && *p ? **p : Firewall{};
}

// The error Normalized gives for the "firewall" object, "" when it passes.
std::string NormalizeError(const std::string& firewall_object) {
  Firewall f = MustParse(R"({"firewall":)" + firewall_object + "}");
  auto n = f.Normalized();
  return n ? "" : n.error().message();
}

TEST(Parse, AbsentPolicies) {
  for (const char* doc : {"", "{}", R"({"firewall":null})", R"({"other":[1,2]})"}) {
    auto p = Parse(doc);
    ASSERT_TRUE(p.has_value()) << doc;
    EXPECT_FALSE(p->has_value()) << doc;
    auto n = Normalized(*p);
    ASSERT_TRUE(n.has_value());
    EXPECT_FALSE(n->has_value());
  }
}

TEST(Parse, DecodesMembersCaseInsensitively) {
  Firewall f = MustParse(R"({"FIREWALL":{"Profile":"edge","default_input_policy":"accept",
    "allow_icmp":false,"allow_loopback":null,
    "zones":{"lan":{"interfaces":["eth1","eth2"]}},
    "rules":[{"name":"ssh","source_zone":"lan","ports":[22,2222],"ACTION":"drop"}],
    "meters":[{"name":"m","rate":5,"match_new_only":true,"enabled":false}],
    "acknowledge_no_ssh_path":true,"unknown":1}})");
  EXPECT_EQ(f.Profile, "edge");
  EXPECT_EQ(f.DefaultInputPolicy, "accept");
  EXPECT_EQ(f.AllowICMP, false);
  EXPECT_FALSE(f.AllowLoopback.has_value());
  EXPECT_FALSE(f.AllowEstablished.has_value());
  ASSERT_NE(f.FindZone("lan"), nullptr);
  EXPECT_EQ(f.FindZone("lan")->Interfaces, (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_EQ(f.FindZone("LAN"), nullptr) << "zone keys match exactly";
  ASSERT_EQ(f.Rules.size(), 1u);
  EXPECT_EQ(f.Rules[0].Ports, (std::vector<std::int64_t>{22, 2222}));
  EXPECT_EQ(f.Rules[0].Action, "drop");
  EXPECT_EQ(f.Rules[0].Protocol, "") << "Parse fills no defaults";
  ASSERT_EQ(f.Meters.size(), 1u);
  EXPECT_EQ(f.Meters[0].Enabled, false);
  EXPECT_TRUE(f.Meters[0].MatchNewOnly);
  EXPECT_TRUE(f.AcknowledgeNoSSHPath);
}

TEST(Parse, DecodingFailuresAreWrapped) {
  for (const char* doc :
       {"{", "[1]", R"({"firewall":[]})", R"({"firewall":{"rules":[{"ports":[1.5]}]}})",
        R"({"firewall":{"meters":[{"rate":"x"}]}})", R"({"firewall":{"zones":[]}})"}) {
    auto p = Parse(doc);
    ASSERT_FALSE(p.has_value()) << doc;
    EXPECT_EQ(p.error().message().rfind("firewallpolicy: parse bundle: ", 0), 0u)
        << p.error().message();
  }
}

TEST(Normalized, FillsDefaultsWithoutTouchingInput) {
  Firewall f = MustParse(R"({"firewall":{"zones":{"lan":{"interfaces":["eth1"]}},
    "acknowledge_no_ssh_path":true,"rules":[{"name":"ssh","ports":[22]},{"name":"fw","destination":"lan","source_zone":"lan"}],
    "meters":[{"name":" conn ","rate":10},{"name":"bw","kind":"bandwidth","rate":2}]}})");
  auto n = f.Normalized();
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->DefaultInputPolicy, "drop");
  EXPECT_EQ(n->DefaultForwardPolicy, "drop");
  EXPECT_EQ(n->AllowEstablished, true);
  EXPECT_EQ(n->AllowLoopback, true);
  EXPECT_EQ(n->AllowICMP, true);
  EXPECT_EQ(n->Zones.get(), f.Zones.get()) << "the zone map is shared";
  EXPECT_EQ(n->Rules[0].Protocol, "tcp");
  EXPECT_EQ(n->Rules[0].Action, "accept");
  EXPECT_EQ(n->Rules[0].Destination, "local");
  EXPECT_EQ(n->Rules[1].Destination, "lan");
  const Meter& conn = n->Meters[0];
  EXPECT_EQ(conn.Name, "conn");
  EXPECT_EQ(conn.Enabled, true);
  EXPECT_EQ(conn.Kind, "connection");
  EXPECT_EQ(conn.Protocol, "tcp");
  EXPECT_EQ(conn.RateUnit, "minute");
  EXPECT_EQ(conn.ByteUnit, "");
  EXPECT_EQ(conn.Key, "ip_saddr");
  EXPECT_EQ(conn.OnExceed, "drop");
  EXPECT_EQ(n->Meters[1].ByteUnit, "mbytes");
  EXPECT_EQ(n->Meters[1].RateUnit, "second");
  // The input keeps its empty values.
  EXPECT_EQ(f.DefaultInputPolicy, "");
  EXPECT_EQ(f.Rules[0].Protocol, "");
  EXPECT_EQ(f.Meters[0].Name, " conn ");
  EXPECT_FALSE(f.AllowEstablished.has_value());
}

TEST(Normalized, Errors) {
  const std::string ssh = R"({"name":"ssh","ports":[22]})";
  struct Case {
    std::string firewall;
    std::string error;  // "" when it passes
  } cases[] = {
      {"{}",
       "firewallpolicy: default_input_policy \"drop\" requires an input-chain TCP/22 accept with "
       "destination \"local\" (set acknowledge_no_ssh_path to override)"},
      {R"({"acknowledge_no_ssh_path":true})", ""},
      {R"({"default_input_policy":"reject"})",
       "firewallpolicy: default_input_policy \"reject\" requires an input-chain TCP/22 accept "
       "with destination \"local\" (set acknowledge_no_ssh_path to override)"},
      {R"({"default_input_policy":"accept"})", ""},
      {R"({"default_input_policy":"DROP"})",
       "firewallpolicy: invalid default_input_policy \"DROP\""},
      {R"({"default_input_policy":"accept","default_forward_policy":"allow"})",
       "firewallpolicy: invalid default_forward_policy \"allow\""},
      {"{\"rules\":[" + ssh + "]}", ""},
      {R"({"rules":[{"name":"s","ports":[22],"action":"drop"}]})",
       "firewallpolicy: default_input_policy"},
      {R"({"rules":[{"name":"s","ports":[22],"protocol":"udp"}]})",
       "firewallpolicy: default_input_policy"},
      {R"({"rules":[{"name":"s","ports":[80]}]})", "firewallpolicy: default_input_policy"},
      {R"({"rules":[{"name":"s","protocol":"any","ports":[80]}]})",
       "firewallpolicy: default_input_policy"},
      {R"({"rules":[{"name":"all","protocol":"any"}]})", ""},
      {R"({"rules":[{"name":"s","destination":" Local ","ports":[22]}]})",
       "firewallpolicy: rule 0 (\"s\"): destination \" Local \" must be \"local\" or a known zone "
       "name"},
      {R"({"rules":[{"name":"s","destination":"LOCAL","ports":[22]}]})", ""},
      // A meter that accepts TCP/22 within its rate is a way in here; whether
      // its rate admits a login is judged on the rendered ruleset.
      {R"({"meters":[{"name":"m","rate":10,"on_exceed":"none"}]})", ""},
      {R"({"meters":[{"name":"m","rate":10,"ports":[22]}]})", ""},
      {R"({"meters":[{"name":"m","rate":10,"ports":[80]}]})",
       "firewallpolicy: default_input_policy"},
      {R"({"meters":[{"name":"m","rate":10,"enabled":false}]})",
       "firewallpolicy: default_input_policy"},
      {"{\"rules\":[" + ssh + R"(,{"name":"x","protocol":"TCP"}]})",
       "firewallpolicy: rule 1 (\"x\"): invalid protocol \"TCP\""},
      {"{\"rules\":[" + ssh + R"(,{"name":"x","action":"Accept"}]})",
       "firewallpolicy: rule 1 (\"x\"): invalid action \"Accept\""},
      {"{\"rules\":[" + ssh + R"(,{"name":"x","ports":[0,65535]}]})", ""},
      {"{\"rules\":[" + ssh + R"(,{"name":"x","ports":[80,65536]}]})",
       "firewallpolicy: rule 1 (\"x\"): port 65536 out of range"},
      {"{\"rules\":[" + ssh + R"(,{"name":"x","ports":[-1]}]})",
       "firewallpolicy: rule 1 (\"x\"): port -1 out of range"},
      {"{\"rules\":[" + ssh + R"(,{"name":"x","source_zone":"10.0.0.0/8"}]})",
       "firewallpolicy: rule 1 (\"x\"): source_zone \"10.0.0.0/8\" looks like an IP/CIDR; use a "
       "named zone with interfaces"},
      {"{\"rules\":[" + ssh + R"(,{"name":"x","source_zone":"office"}]})",
       "firewallpolicy: rule 1 (\"x\"): unknown source_zone \"office\""},
      {"{\"rules\":[" + ssh + R"(,{"name":"x","destination":"192.0.2.1"}]})",
       "firewallpolicy: rule 1 (\"x\"): destination \"192.0.2.1\" looks like an IP/CIDR; use "
       "\"local\" or a known zone name (CIDR destinations are not forwarded)"},
      {"{\"rules\":[" + ssh + R"(,{"name":"x","destination":"2001:db8::/129"}]})",
       "firewallpolicy: rule 1 (\"x\"): destination \"2001:db8::/129\" must be \"local\" or a "
       "known zone name"},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"  ","rate":1}]})",
       "firewallpolicy: meter 0: name is required"},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"1m","rate":1}]})",
       "firewallpolicy: meter 0 (\"1m\"): name must be an nft identifier"},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1},{"name":" a","rate":1}]})",
       "firewallpolicy: meter 1 (\"a\"): duplicate meter name"},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1,"kind":"pps"}]})",
       "firewallpolicy: meter 0 (\"a\"): invalid kind \"pps\""},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1,"protocol":"sctp"}]})",
       "firewallpolicy: meter 0 (\"a\"): invalid protocol \"sctp\""},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":0}]})",
       "firewallpolicy: meter 0 (\"a\"): rate must be positive"},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1.5}]})",
       ""},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1,"rate_unit":"day"}]})",
       "firewallpolicy: meter 0 (\"a\"): invalid rate_unit \"day\""},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1,"rate_unit":"day","kind":"bandwidth"}]})",
       ""},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1,"byte_unit":"gbytes","kind":"bandwidth"}]})",
       "firewallpolicy: meter 0 (\"a\"): invalid byte_unit \"gbytes\""},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1,"key":"ip6_saddr"}]})",
       "firewallpolicy: meter 0 (\"a\"): unsupported key \"ip6_saddr\" (only ip_saddr)"},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1,"on_exceed":"log"}]})",
       "firewallpolicy: meter 0 (\"a\"): invalid on_exceed \"log\""},
      {"{\"acknowledge_no_ssh_path\":true,\"rules\":[" + ssh +
           R"(],"meters":[{"name":"a","rate":1,"ports":[70000]}]})",
       "firewallpolicy: meter 0 (\"a\"): port 70000 out of range"},
  };
  for (const Case& c : cases) {
    const std::string got = NormalizeError(c.firewall);
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.firewall;
    } else {
      EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.firewall;
      EXPECT_FALSE(got.empty()) << c.firewall;
    }
  }
}

// Items nft would refuse are left out with a warning naming them; the rest
// of the policy stands. The limits are nft's own (checked against the real
// nft in the firewall apply's kernel tests).
TEST(Normalized, LeavesOutWhatNftRefuses) {
  const std::string long300(300, 'm'), long249(249, 'm');
  const std::string ssh = R"({"name":"ssh","ports":[22]})";
  struct Case {
    std::string meter;    // one meter object, or "" for none
    std::string zone;     // interfaces of zone "z", a JSON list
    std::string warning;  // "" when nothing is left out
    std::size_t meters, rules;
  } cases[] = {
      {R"({"name":"all","rate":1})", "", "meter 0 (\"all\"): name is an nft keyword", 0, 2},
      {R"({"name":"counter","rate":1})", "", "meter 0 (\"counter\"): name is an nft keyword", 0, 2},
      {R"({"name":"type","rate":1})", "", "name is an nft keyword", 0, 2},
      {R"({"name":"meters","rate":1})", "", "", 1, 2},
      {R"({"name":"nv_fail2ban4","rate":1})", "", "name is taken by the table's own sets", 0, 2},
      {R"({"name":"nv_cti_scanner_v4","rate":1})", "", "taken by the table's own sets", 0, 2},
      {R"({"name":"nv_fail2ban","rate":1})", "", "", 1, 2},
      {R"({"name":")" + long300 + R"(","rate":1})", "", "name is longer than 249 characters", 0, 2},
      {R"({"name":")" + long249 + R"(","rate":1})", "", "", 1, 2},
      {R"({"name":"b","kind":"bandwidth","rate":4294967295})", "",
       "meter 0 (\"b\"): rate 4294967295 mbytes/second is beyond nft's range; meter left out", 0,
       2},
      {R"({"name":"b","kind":"bandwidth","rate":17592})", "", "", 1, 2},
      {R"({"name":"b","kind":"bandwidth","rate":17593})", "", "beyond nft's range", 0, 2},
      {R"({"name":"b","kind":"bandwidth","byte_unit":"kbytes","rate":18014398})", "", "", 1, 2},
      {R"({"name":"b","kind":"bandwidth","byte_unit":"kbytes","rate":18014399})", "",
       "beyond nft's range", 0, 2},
      {R"({"name":"c","rate":4294967295})", "", "", 1, 2},
      {R"({"name":"c","rate":4294967296})", "", "rate is beyond 4294967295", 0, 2},
      {R"({"name":"c","rate":1.5})", "", "rate must be a whole number", 0, 2},
      {"", R"(["!!!"])", "zone \"z\": interface \"!!!\" is empty once cleaned; left out", 0, 1},
      {"", R"(["*"])", "interface \"*\" is only a wildcard", 0, 1},
      {"", "[\"" + std::string(40, 'e') + "\"]", "is longer than 15 characters", 0, 1},
      {"", "[\"" + std::string(15, 'e') + "\"]", "", 0, 2},
      {"", R"(["eth*"])", "", 0, 2},
      // One good interface keeps the rule, limited to it.
      {"", R"(["eth0","*"])", "interface \"*\" is only a wildcard", 0, 2},
  };
  for (const Case& c : cases) {
    const std::string doc =
        R"({"firewall":{"acknowledge_no_ssh_path":true,"zones":{"z":{"interfaces":)" +
        (c.zone.empty() ? "[]" : c.zone) + R"(}},"rules":[)" + ssh +
        R"(,{"name":"web","source_zone":"z","ports":[80]}],"meters":[)" + c.meter + R"(]}})";
    auto n = MustParse(doc).Normalized();
    ASSERT_TRUE(n.has_value()) << doc << ": " << n.error().message();
    EXPECT_EQ(n->Meters.size(), c.meters) << doc;
    EXPECT_EQ(n->Rules.size(), c.rules) << doc;
    if (c.warning.empty()) {
      EXPECT_TRUE(n->Warnings.empty()) << doc << ": " << n->Warnings.front();
    } else {
      ASSERT_EQ(n->Warnings.size(), c.rules == 1 ? 2u : 1u) << doc;
      EXPECT_NE(n->Warnings.front().find(c.warning), std::string::npos)
          << doc << ": " << n->Warnings.front();
      if (c.rules == 1) {
        EXPECT_EQ(n->Warnings.back(),
                  "firewallpolicy: rule 1 (\"web\"): zone \"z\" has no usable interface; rule "
                  "left out");
      }
    }
  }
  // A zone that loses an interface is a new map; the input keeps its own.
  Firewall f = MustParse(R"({"firewall":{"zones":{"z":{"interfaces":["eth0","!!!"]}},
    "rules":[{"name":"ssh","ports":[22]}]}})");
  auto n = f.Normalized();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->FindZone("z")->Interfaces, std::vector<std::string>{"eth0"});
  EXPECT_EQ(f.FindZone("z")->Interfaces, (std::vector<std::string>{"eth0", "!!!"}));
}

TEST(HasInputSSHPath, RawRules) {
  struct Case {
    Rule rule;
    bool want;
  } cases[] = {
      {{.Ports = {22}}, true},
      {{}, true},
      {{.Destination = " LOCAL ", .Protocol = "any", .Ports = {80}}, false},
      {{.Destination = " LOCAL ", .Protocol = "any", .Ports = {80, 22}}, true},
      {{.SourceZone = "lan", .Ports = {22}}, true},
      {{.Destination = "lan", .Ports = {22}}, false},
      {{.Ports = {22}, .Action = "reject"}, false},
      {{.Protocol = "udp", .Ports = {22}}, false},
      {{.Ports = {2222}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasInputSSHPath({c.rule}), c.want)
        << c.rule.Destination << "/" << c.rule.Protocol << "/" << c.rule.Action;
  }
  EXPECT_FALSE(HasInputSSHPath({}));
}

TEST(LooksLikeIPOrCIDR, Forms) {
  for (const char* yes : {"10.0.0.0/8", " 192.0.2.1 ", "2001:db8::/32", "::1", "0.0.0.0/0"}) {
    EXPECT_TRUE(LooksLikeIPOrCIDR(yes)) << yes;
  }
  for (const char* no :
       {"", "office", "10.0.0.0/33", "10.0.0/8", "::/129", "1.2.3.4/", "1.2.3.4/+8"}) {
    EXPECT_FALSE(LooksLikeIPOrCIDR(no)) << no;
  }
}

}  // namespace
}  // namespace nv::firewallpolicy
