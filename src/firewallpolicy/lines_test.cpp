#include "firewallpolicy/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace nv::firewallpolicy {
namespace {

Firewall WithZones() {
  auto p = Parse(
      R"({"firewall":{"zones":{"lan":{"interfaces":["eth1","e*"]},"wan":{"interfaces":["eth0"]}}}})");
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
      {{.SourceZone = "lan",
        .Destination = "wan",
        .Protocol = "any",
        .Ports = {443},
        .Action = "accept"},
       "iifname { \"e*\", \"eth1\" } oifname \"eth0\" meta l4proto { tcp, udp } th dport 443 "
       "counter accept"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuleLine(f, c.rule), c.line);
}

TEST(MeterLines, AnyWithPortsKeepsItsPorts) {
  Meter m{.Name = "web",
          .Enabled = true,
          .Kind = "connection",
          .Protocol = "any",
          .Ports = {80},
          .Rate = 5,
          .RateUnit = "second",
          .OnExceed = "drop"};
  EXPECT_EQ(MeterLines(m),
            (std::vector<std::string>{
                "meta l4proto { tcp, udp } th dport 80 meter web { ip saddr timeout 1m limit rate "
                "5/second } accept comment \"web\"",
                "meta l4proto { tcp, udp } th dport 80 meter web.v6 { ip6 saddr timeout 1m limit "
                "rate 5/second } accept comment \"web\"",
                "meta l4proto { tcp, udp } th dport 80 drop"}));
  m.Ports.clear();
  m.OnExceed = "none";
  EXPECT_EQ(MeterLines(m).size(), 2u);
  EXPECT_EQ(MeterLines(m)[0],
            "meter web { ip saddr timeout 1m limit rate 5/second } accept comment \"web\"");
}

// A source's entry lapses once its bucket would have refilled, so that a
// meter never fills for good (a full meter matches no new source).
TEST(MeterLines, EntriesLapse) {
  struct Case {
    const char* kind;
    const char* unit;
    const char* timeout;
  } cases[] = {{"connection", "second", "timeout 1m"},
               {"connection", "minute", "timeout 5m"},
               {"connection", "hour", "timeout 5h"},
               {"bandwidth", "second", "timeout 1m"}};
  for (const Case& c : cases) {
    Meter m{.Name = "m",
            .Enabled = true,
            .Kind = c.kind,
            .Protocol = "tcp",
            .Rate = 5,
            .RateUnit = c.unit,
            .OnExceed = "none"};
    for (const std::string& line : MeterLines(m)) {
      EXPECT_NE(line.find(c.timeout), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace nv::firewallpolicy
