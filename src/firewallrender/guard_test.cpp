// The lock-out guard over what the renderer writes: each policy rendered,
// then judged against a host. The kernel tests (testing/firewall) load the
// same kinds of policy and judge them by real connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "firewallpolicy/judge.h"
#include "firewallrender/render.h"

namespace nv::firewallrender {
namespace {

using ::testing::HasSubstr;

// eth0 (or the interfaces named) with one IPv4 and one IPv6 network each.
nodeself::HostView GuardHost(std::vector<std::string> names = {"eth0"}) {
  json::Json links = json::Json::array();
  links.push_back({{"ifname", "lo"},
                   {"flags", {"LOOPBACK", "UP"}},
                   {"addr_info", {{{"local", "127.0.0.1"}, {"prefixlen", 8}}}}});
  int n = 1;
  for (const std::string& name : names) {
    links.push_back({{"ifname", name},
                     {"flags", {"UP"}},
                     {"addr_info",
                      {{{"local", fmt::format("10.0.{}.1", n)}, {"prefixlen", 24}},
                       {{"local", fmt::format("fd00:{}::1", n)}, {"prefixlen", 64}},
                       {{"local", fmt::format("fe80::{}", n)}, {"prefixlen", 64}}}}});
    ++n;
  }
  auto itfs = nodeself::ParseIPAddressJSON(links.dump());
  EXPECT_TRUE(itfs.has_value());
  return {itfs.value_or(std::vector<nodeself::Interface>{}), {}};
}

// The guard's answer for the firewall object, as the apply asks it: the
// policy's own acknowledgement set aside, loopback judged when allowed.
std::string Judged(const std::string& firewall_object, const nodeself::HostView& host) {
  auto p = firewallpolicy::Parse(R"({"firewall":)" + firewall_object + "}");
  EXPECT_TRUE(p && *p) << firewall_object;
  if (!p || !*p) return "unparsed";
  firewallpolicy::Firewall f = **p;
  f.AcknowledgeNoSSHPath = true;  // so that rendering does not stop short of the judge
  auto r = RenderWithExtras(f, {}, {}, {}, nodeself::NeverDrop(host));
  EXPECT_TRUE(r.has_value()) << firewall_object;
  if (!r) return "unrendered";
  return firewallpolicy::JudgeRuleset(r->script, host,
                                      {.ssh = true, .loopback = f.AllowLoopback.value_or(true)})
      .value_or("");
}

// The forms that drop SSH before its accept, or never accept it, are
// refused, naming the line; the forms that leave it be are not. Interfaces
// are judged against the host's own.
TEST(Guard, RenderedPoliciesAgainstTheHost) {
  const std::string zones =
      R"("zones":{"mgmt":{"interfaces":["eth9"]},"none":{"interfaces":[]},"pat":{"interfaces":["e*"]},)"
      R"("mixed":{"interfaces":["eth9","en*"]},"only":{"interfaces":["eth0"]}},)";
  const std::string ssh = R"({"name":"ssh","ports":[22]})";
  struct Case {
    std::string body;     // members of the firewall object after the zones
    std::string refusal;  // a part of the guard's message; "" when it passes
    std::vector<std::string> interfaces = {"eth0"};
  } cases[] = {
      {R"("rules":[)" + ssh + "]", ""},
      {R"("rules":[{"name":"x","ports":[22],"action":"drop"},)" + ssh + "]",
       "would be dropped by the input chain's line \"tcp dport 22 counter drop comment "
       "\\\"x\\\"\""},
      {R"("rules":[{"name":"x","protocol":"any","action":"reject"},)" + ssh + "]",
       "would be rejected by the input chain's line \"counter reject comment \\\"x\\\"\""},
      {R"("rules":[{"name":"x","ports":[80],"action":"drop"},)" + ssh + "]", ""},
      {R"("rules":[{"name":"x","protocol":"udp","action":"drop"},{"name":"ssh"}])", ""},
      {R"("default_input_policy":"accept","rules":[{"name":"x","ports":[22],"action":"reject"}])",
       "tcp dport 22 counter reject"},
      {R"("default_input_policy":"accept")", ""},
      {R"("rules":[{"name":"dns","protocol":"any","ports":[53]}])",
       "the input chain's policy drop"},
      // Meters: what is over the rate is dropped, a new source never is
      // (a full meter cannot add it); a meter every packet of the session
      // meets is over its rate sooner or later.
      {R"("allow_established":false,"meters":[{"name":"m","rate":1,"rate_unit":"hour"}],"rules":[)" +
           ssh + "]",
       "line \"meta l4proto tcp drop\""},
      {R"("meters":[{"name":"m","rate":1,"on_exceed":"reject","ports":[22,80]}],"rules":[)" + ssh +
           "]",
       ""},
      {R"("meters":[{"name":"m","rate":10,"ports":[22],"match_new_only":true}])", ""},
      {R"("meters":[{"name":"m","rate":1,"ports":[80]},{"name":"n","rate":1,"protocol":"udp"}],"rules":[)" +
           ssh + "]",
       ""},
      {R"("meters":[{"name":"m","rate":1,"on_exceed":"none"}],"rules":[)" + ssh + "]", ""},
      {R"("meters":[{"name":"m","rate":1,"enabled":false}],"rules":[)" + ssh + "]", ""},
      {R"("meters":[{"name":"m","rate":1,"protocol":"any","ports":[80]}],"rules":[)" + ssh + "]",
       ""},
      {R"("meters":[{"name":"m","rate":1,"protocol":"any","ports":[22]}],"rules":[)" + ssh + "]",
       ""},
      {R"("meters":[{"name":"m","rate":1000,"rate_unit":"second","on_exceed":"none"}])", ""},
      {R"("meters":[{"name":"m","rate":1000,"rate_unit":"second","ports":[22]}])", ""},
      {R"("meters":[{"name":"m","rate":10,"on_exceed":"none"}])", ""},
      {R"("meters":[{"name":"m","kind":"bandwidth","rate":1,"byte_unit":"kbytes","ports":[22],"on_exceed":"none"}])",
       ""},
      {R"("allow_established":false,"meters":[{"name":"m","rate":1000,"rate_unit":"second","on_exceed":"none"}])",
       "arriving on eth0 would be dropped by the input chain's policy drop"},
      {R"("allow_established":false,"meters":[{"name":"m","rate":1000,"rate_unit":"second","on_exceed":"reject"}],"rules":[)" +
           ssh + "]",
       "arriving on eth0 would be rejected by the input chain's line \"meta l4proto tcp reject\""},
      {R"("allow_established":false,"meters":[{"name":"m","rate":50,"rate_unit":"second","on_exceed":"none"}])",
       "the input chain's policy drop"},
      {R"("meters":[{"name":"m","kind":"bandwidth","rate":1,"byte_unit":"kbytes","ports":[22]}])",
       ""},
      // A connection is more than its first packet: a meter of new
      // connections alone lets the handshake's first packet in, and without
      // established traffic accepted the rest is dropped.
      {R"("allow_established":false,"meters":[{"name":"m","rate":1000,"rate_unit":"second","match_new_only":true,"on_exceed":"none"}])",
       "the connection's later packets would be dropped by the input chain's policy drop"},
      {R"("allow_established":false,"rules":[)" + ssh + "]", ""},
      // Zones against the host's interfaces.
      {R"("rules":[{"name":"ssh","ports":[22],"source_zone":"mgmt"}])",
       "IPv4 SSH from an outside address in no set (1.0.0.0) arriving on eth0 would be dropped by "
       "the input chain's policy drop"},
      {R"("default_input_policy":"reject","rules":[{"name":"ssh","ports":[22],"source_zone":"mgmt"}])",
       "line \"reject\""},
      {R"("rules":[{"name":"ssh","ports":[22],"source_zone":"none"}])", ""},
      {R"("rules":[{"name":"ssh","ports":[22],"source_zone":"only"}])", ""},
      {R"("rules":[{"name":"ssh","ports":[22],"source_zone":"pat"}])", ""},
      {R"("rules":[{"name":"ssh","ports":[22],"source_zone":"only"}])",
       "arriving on eth1 would be dropped",
       {"eth0", "eth1"}},
      {R"("rules":[{"name":"x","ports":[22],"action":"drop","source_zone":"only"},)" + ssh + "]",
       "iifname \\\"eth0\\\" tcp dport 22 counter drop"},
      {R"("rules":[{"name":"x","ports":[22],"action":"reject","source_zone":"only"},)" + ssh + "]",
       "would be rejected",
       {"eth1", "eth0"}},
      {R"("rules":[{"name":"x","ports":[22],"action":"drop","source_zone":"pat"},)" + ssh + "]",
       "iifname \\\"e*\\\""},
      {R"("rules":[{"name":"x","protocol":"any","action":"reject","source_zone":"mixed"},)" + ssh +
           "]",
       ""},
      {R"("rules":[{"name":"x","protocol":"any","action":"reject","source_zone":"mixed"},)" + ssh +
           "]",
       "arriving on ens3 would be rejected",
       {"ens3"}},
      {R"("rules":[{"name":"x","ports":[22],"action":"drop","source_zone":"mgmt"},)" + ssh + "]",
       ""},
      {R"("rules":[{"name":"f","destination":"mgmt","action":"drop"},)" + ssh + "]", ""},
      // ICMP: echo and the rest follow allow_icmp; what IPv6 needs does not.
      {R"("allow_icmp":false,"rules":[)" + ssh + "]", ""},
      {R"("allow_icmp":false,"rules":[{"name":"x","protocol":"icmp","action":"drop"},)" + ssh + "]",
       ""},
      {R"("allow_loopback":false,"rules":[)" + ssh + "]", ""},
  };
  for (const Case& c : cases) {
    const std::string object = "{" + zones + c.body + "}";
    const std::string got = Judged(object, GuardHost(c.interfaces));
    if (c.refusal.empty()) {
      EXPECT_EQ(got, "") << object;
    } else {
      EXPECT_THAT(got, HasSubstr(c.refusal)) << object;
    }
  }
}

// Every drop of a set spares the node's never-drop addresses, address by
// address, and nothing else: the blocklist keeps its entries whole (the
// node's own network, which holds its neighbours, and an operator's /24
// alike), and loopback and what IPv6 needs come before any set.
TEST(Guard, EveryDropOfASetSparesTheNode) {
  std::vector<std::string> entries;
  for (int i = 1; i <= 1000; ++i) entries.push_back(fmt::format("2001:db8:77::{:x}", i));
  for (const char* e : {"10.0.1.0/24", "203.0.113.0/24", "127.0.0.1", "192.0.2.1", "fd00:1::/48"}) {
    entries.push_back(e);
  }
  nodeself::HostView host = GuardHost();
  host.ssh_peers.push_back(*ParseIP("203.0.113.5"));
  host.gateways.push_back(*ParseIP("192.0.2.1"));
  auto p = firewallpolicy::Parse(R"({"firewall":{"allow_icmp":false,"rules":[{"ports":[22]}]}})");
  ASSERT_TRUE(p && *p);
  auto r = RenderWithExtras(*p, entries, {"scanner"}, {}, nodeself::NeverDrop(host));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->blocklist_set_entries, 1005u);
  const std::string& s = r->script;
  EXPECT_THAT(s,
              HasSubstr("\t\telements = { 10.0.1.0/24, 127.0.0.1, 192.0.2.1, 203.0.113.0/24 }\n"));
  EXPECT_THAT(s,
              HasSubstr("\tset nv_never4 {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t\telements "
                        "= { 10.0.1.1, 127.0.0.0/8, 192.0.2.1, 203.0.113.5 }\n"));
  for (const char* line : {"ip saddr != @nv_never4 ip saddr @norvale_blocklist4 counter drop",
                           "ip6 saddr != @nv_never6 ip6 saddr @norvale_blocklist6 counter drop",
                           "ip saddr != @nv_never4 ip saddr @nv_cti_scanner_v4 counter drop",
                           "ip6 saddr != @nv_never6 ip6 saddr @nv_fail2ban6 counter drop"}) {
    EXPECT_THAT(s, HasSubstr(line));
  }
  EXPECT_FALSE(firewallpolicy::JudgeRuleset(s, host).has_value());

  const auto lo = s.find("iifname \"lo\" accept");
  const auto nd = s.find("icmpv6 type {");
  const auto first_set = s.find("saddr @");
  ASSERT_NE(lo, std::string::npos);
  ASSERT_NE(nd, std::string::npos);
  EXPECT_LT(lo, first_set);
  EXPECT_LT(nd, first_set);

  // Loopback alone spared (a host not read): the judge, which knows the
  // host, refuses what the sets then drop of the operator.
  r = RenderWithExtras(*p, entries, {}, {}, nodeself::NeverDrop());
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(firewallpolicy::JudgeRuleset(r->script, host).value_or(""),
              HasSubstr("IPv4 SSH from the SSH peer 203.0.113.5 arriving on eth0 would be "
                        "dropped by the input chain's line \"ip saddr != @nv_never4 ip saddr "
                        "@norvale_blocklist4"));
}

}  // namespace
}  // namespace nv::firewallrender
