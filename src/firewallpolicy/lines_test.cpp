#include "firewallpolicy/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::firewallpolicy {
namespace {

// What the reader makes of each form a line of the input chain takes, the
// renderer's own and forms it does not write.
TEST(JudgeSSHLine, Forms) {
  constexpr SSHEffect kNone = SSHEffect::kNone, kAccepts = SSHEffect::kAccepts,
                      kDrops = SSHEffect::kDrops;
  struct Case {
    const char* line;
    SSHEffect effect;
    const char* verdict;
  } cases[] = {
      {"tcp dport 22 counter accept comment \"ssh\"", kAccepts, "accept"},
      {"tcp dport { 80, 22 } counter accept", kAccepts, "accept"},
      {"counter accept comment \"all\"", kAccepts, "accept"},
      {"tcp dport 80 counter drop comment \"drop accept 22\"", kNone, "drop"},
      {"tcp dport 22 counter drop", kDrops, "drop"},
      {"tcp dport 22 counter reject", kDrops, "reject"},
      {"udp dport 22 counter drop", kNone, "drop"},
      {"meta l4proto udp counter drop", kNone, "drop"},
      {"meta l4proto tcp counter drop", kDrops, "drop"},
      {"meta l4proto { icmp, icmpv6 } counter drop", kNone, "drop"},
      {"counter drop", kDrops, "drop"},
      {"reject", kDrops, "reject"},
      // "any" with ports: both transport protocols on those ports.
      {"meta l4proto { tcp, udp } th dport 80 counter drop", kNone, "drop"},
      {"meta l4proto { tcp, udp } th dport { 53, 22 } counter drop", kDrops, "drop"},
      {"meta l4proto { tcp, udp } th dport 53 counter accept", kNone, "accept"},
      {"meta l4proto { tcp, udp } th dport 22 counter accept", kAccepts, "accept"},
      // Interfaces by name limit the line; by pattern they may be any.
      {"iifname \"eth9\" tcp dport 22 counter drop", kNone, "drop"},
      {"iifname { \"eth1\", \"eth9\" } tcp dport 22 counter drop", kNone, "drop"},
      {"iifname \"e*\" tcp dport 22 counter drop", kDrops, "drop"},
      {"iifname { \"e*\", \"eth9\" } counter reject", kDrops, "reject"},
      {"iifname \"e*\" tcp dport 22 counter accept", kNone, "accept"},
      {"iifname \"eth0\" tcp dport 22 counter accept", kNone, "accept"},
      {"iifname \"lo\" accept", kNone, "accept"},
      // Source sets, established traffic and rates.
      {"ip saddr @nv_bot_x_v4 counter accept comment \"bot x v4\"", kNone, "accept"},
      {"ip saddr @norvale_blocklist4 counter drop", kNone, "drop"},
      {"ct state established,related accept", kNone, "accept"},
      {"tcp dport 22 ct state new meter m { ip saddr limit rate 10/minute } accept comment \"m\"",
       kNone, "accept"},
      {"tcp dport 22 ct state new drop", kDrops, "drop"},
      {"meter m.v6 { ip6 saddr limit rate 3/minute } accept", kNone, "accept"},
      // Ports that are not plain numbers may hold 22.
      {"tcp dport 1-100 counter drop", kDrops, "drop"},
      // Words the reader does not know: a drop counts, an accept does not.
      {"tcp dport 22 limit rate over 1/hour drop", kDrops, "drop"},
      {"tcp dport 80 xyz 1 drop", kDrops, "drop"},
      {"xyz tcp dport 22 accept", kNone, "accept"},
      {"counter", kNone, ""},
  };
  for (const Case& c : cases) {
    const LineJudgement j = JudgeSSHLine(c.line);
    EXPECT_EQ(j.effect, c.effect) << c.line;
    EXPECT_EQ(j.verdict, c.verdict) << c.line;
  }
}

Firewall WithZones() {
  auto p = Parse(R"({"firewall":{"zones":{"lan":{"interfaces":["eth1","e*"]},"wan":{"interfaces":["eth0"]}}}})");
  EXPECT_TRUE(p && *p);
  return p && *p ? **p : Firewall{};
}

TEST(RuleLine, ProtocolsPortsAndZones) {
  const Firewall f = WithZones();
  struct Case {
    Rule rule;
    std::string line;
  } cases[] = {
      {{.Name = "ssh", .Protocol = "tcp", .Ports = {22}, .Action = "accept"},
       "tcp dport 22 counter accept comment \"ssh\""},
      {{.Protocol = "udp", .Action = "accept"}, "meta l4proto udp counter accept"},
      {{.Protocol = "icmp", .Ports = {8}, .Action = "accept"},
       "meta l4proto { icmp, icmpv6 } counter accept"},
      {{.Protocol = "any", .Action = "drop"}, "counter drop"},
      {{.Protocol = "any", .Ports = {80}, .Action = "drop"},
       "meta l4proto { tcp, udp } th dport 80 counter drop"},
      {{.Protocol = "any", .Ports = {53, 5353}, .Action = "accept"},
       "meta l4proto { tcp, udp } th dport { 53, 5353 } counter accept"},
      {{.SourceZone = "lan", .Protocol = "tcp", .Ports = {22}, .Action = "drop"},
       "iifname { \"e*\", \"eth1\" } tcp dport 22 counter drop"},
      {{.SourceZone = "lan", .Destination = "wan", .Protocol = "any", .Ports = {443},
        .Action = "accept"},
       "iifname { \"e*\", \"eth1\" } oifname \"eth0\" meta l4proto { tcp, udp } th dport 443 "
       "counter accept"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuleLine(f, c.rule), c.line);
}

TEST(MeterLines, AnyWithPortsKeepsItsPorts) {
  Meter m{.Name = "web", .Enabled = true, .Kind = "connection", .Protocol = "any",
          .Ports = {80}, .Rate = 5, .RateUnit = "second", .OnExceed = "drop"};
  EXPECT_EQ(MeterLines(m),
            (std::vector<std::string>{
                "meta l4proto { tcp, udp } th dport 80 meter web { ip saddr limit rate 5/second } "
                "accept comment \"web\"",
                "meta l4proto { tcp, udp } th dport 80 meter web.v6 { ip6 saddr limit rate "
                "5/second } accept comment \"web\"",
                "meta l4proto { tcp, udp } th dport 80 drop"}));
  m.Ports.clear();
  m.OnExceed = "none";
  EXPECT_EQ(MeterLines(m).size(), 2u);
  EXPECT_EQ(MeterLines(m)[0], "meter web { ip saddr limit rate 5/second } accept comment \"web\"");
}

}  // namespace
}  // namespace nv::firewallpolicy
