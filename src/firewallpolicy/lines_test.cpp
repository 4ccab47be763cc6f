#include "firewallpolicy/lines.h"

#include <fmt/format.h>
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

// The meter's lines only say which sources are over the rate; its chain
// accepts the rest, so a source the meter cannot add is under the rate. An
// IPv4 source is metered by its address, an IPv6 one by its /64: one host
// holds a whole /64, and keyed by address it could fill the meter alone and
// give each of its addresses a budget of its own.
TEST(MeterLines, OverTheRateReturnsAndTheRestIsAccepted) {
  Meter m{.Name = "web",
          .Enabled = true,
          .Kind = "connection",
          .Protocol = "any",
          .Ports = {80},
          .Rate = 5,
          .RateUnit = "second",
          .OnExceed = "drop"};
  MeterForm f = MeterLines(m);
  EXPECT_EQ(f.chain, "meter_web");
  EXPECT_EQ(f.input, (std::vector<std::string>{
                         "meta l4proto { tcp, udp } th dport 80 jump meter_web comment \"web\"",
                         "meta l4proto { tcp, udp } th dport 80 drop"}));
  EXPECT_EQ(f.chain_lines,
            (std::vector<std::string>{
                "meter web size 65535 { ip saddr timeout 1s limit rate over 5/second } return",
                "meter web.v6 size 65535 { ip6 saddr & ffff:ffff:ffff:ffff:: timeout 1s limit rate "
                "over 5/second } return",
                "accept comment \"web\""}));
  // With none, what is over the rate goes on to the lines after the jump.
  m.Ports.clear();
  m.OnExceed = "none";
  m.MatchNewOnly = true;
  f = MeterLines(m);
  EXPECT_EQ(f.input, std::vector<std::string>{"ct state new jump meter_web comment \"web\""});
}

// A source's entry lapses once its bucket would have refilled (five packets
// at the rate; one second of a byte rate); the meter holds what it can meet
// in that time at kMeterSourcesPerSecond, within its bounds.
TEST(MeterLines, SizedAndTimedForTheRate) {
  struct Case {
    const char* kind;
    double rate;
    const char* unit;
    const char* timeout;
    std::size_t size;
  } cases[] = {{"connection", 5, "second", "timeout 1s", kMinMeterSize},
               {"connection", 1000, "second", "timeout 1s", kMinMeterSize},
               {"connection", 10, "minute", "timeout 30s", kMinMeterSize},
               {"connection", 4, "minute", "timeout 75s", 75 * kMeterSourcesPerSecond},
               {"connection", 1, "minute", "timeout 5m", kMaxMeterSize},
               {"connection", 1, "hour", "timeout 5h", kMaxMeterSize},
               {"bandwidth", 5, "second", "timeout 1s", kMinMeterSize}};
  for (const Case& c : cases) {
    Meter m{.Name = "m",
            .Enabled = true,
            .Kind = c.kind,
            .Protocol = "tcp",
            .Rate = c.rate,
            .RateUnit = c.unit,
            .OnExceed = "none"};
    EXPECT_EQ(MeterSize(m), c.size) << c.rate << "/" << c.unit;
    const MeterForm f = MeterLines(m);
    ASSERT_EQ(f.chain_lines.size(), 3u);
    for (const std::string& line : {f.chain_lines[0], f.chain_lines[1]}) {
      EXPECT_NE(line.find(c.timeout), std::string::npos) << line;
      EXPECT_NE(line.find(fmt::format("size {} ", c.size)), std::string::npos) << line;
    }
    // Whatever the kind: IPv4 by address, IPv6 by /64.
    EXPECT_NE(f.chain_lines[0].find("{ ip saddr timeout"), std::string::npos) << f.chain_lines[0];
    EXPECT_NE(f.chain_lines[1].find("{ ip6 saddr & ffff:ffff:ffff:ffff:: timeout"),
              std::string::npos)
        << f.chain_lines[1];
  }
}

}  // namespace
}  // namespace nv::firewallpolicy
