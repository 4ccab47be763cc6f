#include "firewallpolicy/judge.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nv::firewallpolicy {
namespace {

using ::testing::HasSubstr;

// A table of one set and one input chain holding the lines.
std::string JudgeScript(const std::vector<std::string>& lines, const std::string& policy = "drop",
                        const std::string& block4 = "", const std::string& chains = "") {
  std::string s =
      "table inet norvale_filter\ndelete table inet norvale_filter\n\n"
      "table inet norvale_filter {\n\tset block4 {\n\t\ttype ipv4_addr\n\t\tflags interval\n";
  if (!block4.empty()) s += "\t\telements = { " + block4 + " }\n";
  s += "\t}\n\n\tchain input {\n\t\ttype filter hook input priority 0; policy " + policy + ";\n";
  for (const std::string& l : lines) s += "\t\t" + l + "\n";
  s += "\t}\n\n" + chains;
  s += "\tchain output {\n\t\ttype filter hook output priority 0; policy accept;\n\t}\n}\n";
  return s;
}

Packet SSHFrom(const char* src, const char* iif = "eth0") {
  Packet p;
  p.src = *ParseIP(src);
  p.v4 = p.src.IsV4();
  p.iif = iif;
  return p;
}

// What each form of line the renderer writes, and some it does not, does to
// a packet: a new SSH connection from outside on eth0 unless the row says.
TEST(RulesetLine, Forms) {
  auto rs = Ruleset::Read(JudgeScript({}, "drop", "192.0.2.0/24, 198.51.100.7"));
  ASSERT_TRUE(rs.has_value());
  constexpr Match kNo = Match::kNo, kYes = Match::kYes, kMaybe = Match::kMaybe;
  Packet udp = SSHFrom("203.0.113.1");
  udp.proto = Packet::Proto::kUdp;
  Packet ns = SSHFrom("fe80::2");
  ns.proto = Packet::Proto::kIcmpv6;
  ns.icmp_type = "nd-neighbor-solicit";
  Packet est = SSHFrom("203.0.113.1");
  est.ct = "established";
  const Packet ssh = SSHFrom("203.0.113.1"), ssh6 = SSHFrom("2001:db8::1"),
               listed = SSHFrom("192.0.2.9"), unknown_itf = SSHFrom("203.0.113.1", "");
  struct Case {
    const char* line;
    Packet packet;
    Match match;
    const char* verdict;
  } cases[] = {
      {"tcp dport 22 counter accept comment \"ssh\"", ssh, kYes, "accept"},
      {"tcp dport { 80, 22 } counter accept", ssh6, kYes, "accept"},
      {"counter accept comment \"all\"", ssh, kYes, "accept"},
      {"tcp dport 80 counter drop comment \"drop accept 22\"", ssh, kNo, "drop"},
      {"tcp dport 22 counter reject", ssh, kYes, "reject"},
      {"udp dport 22 counter drop", ssh, kNo, "drop"},
      {"udp dport 22 counter drop", udp, kYes, "drop"},
      {"meta l4proto udp counter drop", ssh, kNo, "drop"},
      {"meta l4proto tcp counter drop", ssh, kYes, "drop"},
      {"meta l4proto { icmp, icmpv6 } counter drop", ns, kYes, "drop"},
      {"meta l4proto { icmp, icmpv6 } counter drop", ssh, kNo, "drop"},
      {"reject", ssh, kYes, "reject"},
      {"meta l4proto { tcp, udp } th dport 80 counter drop", ssh, kNo, "drop"},
      {"meta l4proto { tcp, udp } th dport { 53, 22 } counter drop", ssh, kYes, "drop"},
      {"tcp dport 1-100 counter drop", ssh, kYes, "drop"},
      // Interfaces against the one the packet arrives on; a pattern by its
      // prefix; an interface not known may be any.
      {"iifname \"eth9\" tcp dport 22 counter drop", ssh, kNo, "drop"},
      {"iifname \"eth0\" tcp dport 22 counter drop", ssh, kYes, "drop"},
      {"iifname { \"eth1\", \"eth0\" } tcp dport 22 counter accept", ssh, kYes, "accept"},
      {"iifname \"e*\" tcp dport 22 counter drop", ssh, kYes, "drop"},
      {"iifname \"w*\" tcp dport 22 counter drop", ssh, kNo, "drop"},
      {"iifname \"eth9\" tcp dport 22 counter drop", unknown_itf, kMaybe, "drop"},
      {"iifname \"lo\" accept", ssh, kNo, "accept"},
      // Sets by their elements, per family.
      {"ip saddr @block4 counter drop", listed, kYes, "drop"},
      {"ip saddr @block4 counter drop", ssh, kNo, "drop"},
      {"ip saddr @block4 counter drop", SSHFrom("198.51.100.7"), kYes, "drop"},
      {"ip6 saddr @block4 counter drop", ssh6, kMaybe, "drop"},
      {"ip saddr @block4 counter drop", ssh6, kNo, "drop"},
      {"ip saddr @missing counter drop", ssh, kMaybe, "drop"},
      {"ct state established,related accept", ssh, kNo, "accept"},
      {"ct state established,related accept", est, kYes, "accept"},
      {"icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept", ns, kYes, "accept"},
      {"icmpv6 type { nd-neighbor-advert } accept", ns, kNo, "accept"},
      {"icmpv6 type nd-neighbor-solicit accept", ssh, kNo, "accept"},
      // A meter that says which sources are over its rate, by its family:
      // a source it has not met (or cannot add, being full) is under any
      // packet rate, and under a byte rate that takes its first packet.
      {"meter m size 65535 { ip saddr timeout 30s limit rate over 10/minute } return", ssh, kNo,
       "return"},
      {"meter m size 8 { ip saddr timeout 5h limit rate over 1/hour } return", ssh, kNo, "return"},
      {"meter m.v6 size 8 { ip6 saddr timeout 1s limit rate over 5/second } return", ssh6, kNo,
       "return"},
      // Keyed on the source's network: a network the meter has not met is
      // under the rate as long as the key is at most one site's (an IPv6
      // /64, an IPv4 address); a wider key is spent by the neighbours too.
      {"meter m.v6 size 8 { ip6 saddr & ffff:ffff:ffff:ffff:: timeout 1s limit rate over "
       "5/second } return",
       ssh6, kNo, "return"},
      {"meter m.v6 { ip6 saddr and ffff:ffff:ffff:ffff:ffff:: limit rate over 5/second } return",
       ssh6, kNo, "return"},
      {"meter m.v6 { ip6 saddr & ffff:ffff:ffff:fffe:: limit rate over 5/second } return", ssh6,
       kMaybe, "return"},
      {"meter m.v6 { ip6 saddr & ffff:ffff:ffff:ffff::1 limit rate over 5/second } return", ssh6,
       kMaybe, "return"},
      {"meter m.v6 { ip6 saddr & ffff:ffff:ffff:ffff:: limit rate over 5/second } return", ssh, kNo,
       "return"},
      {"meter m { ip saddr & 255.255.255.255 limit rate over 5/second } return", ssh, kNo,
       "return"},
      {"meter m { ip saddr & 255.255.255.0 limit rate over 5/second } return", ssh, kMaybe,
       "return"},
      {"meter m { ip saddr & ffff:ffff:ffff:ffff:: limit rate over 5/second } return", ssh, kMaybe,
       "return"},
      {"meter m { ip saddr & 255.255.255.255 limit rate 5/second } accept", ssh, kMaybe, "accept"},
      {"meter m size 8 { ip saddr limit rate over 5 kbytes/second } return", udp, kNo, "return"},
      {"meter m size 8 { ip saddr limit rate over 512 bytes/second } return", udp, kMaybe,
       "return"},
      // A meter that accepts what is under its rate accepts no new source
      // once full, however generous.
      {"tcp dport 22 meter m { ip saddr timeout 1m limit rate 1000/second } accept", ssh, kMaybe,
       "accept"},
      {"tcp dport 22 meter m { ip saddr limit rate 1000/second } accept", ssh6, kNo, "accept"},
      {"tcp dport 22 jump meter_m comment \"m\"", ssh, kYes, "jump meter_m"},
      {"ip saddr != @block4 counter drop", listed, kNo, "drop"},
      {"ip saddr @block4 ip saddr != 192.0.2.9 counter drop", listed, kNo, "drop"},
      {"ip saddr != @block4 counter drop", ssh, kYes, "drop"},
      // Words the reader does not know: it may match, and without a
      // verdict it reads it may drop.
      {"tcp dport 22 limit rate over 1/hour drop", ssh, kMaybe, "drop"},
      {"tcp dport 80 xyz 1 drop", ssh, kNo, "drop"},
      {"xyz tcp dport 22 accept", ssh, kMaybe, "accept"},
      {"counter", ssh, kYes, ""},
  };
  for (const Case& c : cases) {
    std::string verdict;
    // Established traffic is accepted before every line here, as the
    // renderer writes it by default.
    EXPECT_EQ(rs->LineMatches(c.line, c.packet, true, &verdict), c.match) << c.line;
    EXPECT_EQ(verdict, c.verdict) << c.line;
  }
  // A meter that meets every packet of the session is over its rate sooner
  // or later, whatever the rate.
  std::string v;
  EXPECT_EQ(
      rs->LineMatches("meter m size 8 { ip saddr timeout 1s limit rate over 100000/second } return",
                      ssh, false, &v),
      kMaybe);
}

nodeself::HostView OneInterface(const char* name = "eth0") {
  auto itfs =
      nodeself::ParseIPAddressJSON(std::string(
                                       R"([{"ifname":"lo","flags":["LOOPBACK","UP"],"addr_info":[
         {"family":"inet","local":"127.0.0.1","prefixlen":8},{"family":"inet6","local":"::1","prefixlen":128}]},
       {"ifname":")") + name + R"(","flags":["UP"],"addr_info":[
         {"family":"inet","local":"10.0.0.1","prefixlen":24},
         {"family":"inet6","local":"fd00::1","prefixlen":64},
         {"family":"inet6","local":"fe80::1","prefixlen":64}]}])");
  EXPECT_TRUE(itfs.has_value());
  return {itfs.value_or(std::vector<nodeself::Interface>{}), {}};
}

// Whole scripts: what the judge refuses and what it names.
TEST(JudgeRuleset, WholeScripts) {
  const std::string base = "ct state established,related accept";
  const std::string lo = "iifname \"lo\" accept";
  const std::string nd =
      "icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem, "
      "mld-listener-query, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept";
  const std::string ssh = "tcp dport 22 counter accept comment \"ssh\"";
  const std::string ping = "meta l4proto { icmp, icmpv6 } accept";
  // Every IPv4 network but the node's 10.0.0.0/24 and loopback: at each
  // length the network beside the path down to them.
  std::string all_but_the_node;
  for (const auto& [addr, from, to] : {std::tuple{0x0a000000u, 1, 1}, std::tuple{0x7f000000u, 3, 8},
                                       std::tuple{0x0a000000u, 3, 24}}) {
    for (int len = from; len <= to; ++len) {
      const std::uint32_t other = (addr ^ (1u << (32 - len))) & (~0u << (32 - len));
      all_but_the_node +=
          fmt::format("{}{}.{}.{}.{}/{}", all_but_the_node.empty() ? "" : ", ", other >> 24,
                      (other >> 16) & 255, (other >> 8) & 255, other & 255, len);
    }
  }
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string block4;
    std::string refusal;  // a part of the message, "" when nothing is refused
  } cases[] = {
      {"the renderer's defaults", {base, lo, nd, ping, ssh}, "", ""},
      {"no ICMP at all: IPv6 neighbour discovery is cut off",
       {base, lo, ssh},
       "",
       "IPv6 neighbour discovery (nd-neighbor-solicit from fe80::2) on eth0 would be dropped by "
       "the input chain's policy drop"},
      {"a set holding the node's network before loopback",
       {base, "ip saddr @block4 counter drop", lo, nd, ssh},
       "10.0.0.0/24",
       "the node's own traffic from 10.0.0.1 over lo would be dropped by the input chain's line "
       "\"ip saddr @block4 counter drop\""},
      // Its neighbours are clients like any other.
      {"the same set after loopback",
       {base, lo, nd, "ip saddr @block4 counter drop", ssh},
       "10.0.0.0/24",
       ""},
      {"a set holding all of IPv4 before loopback",
       {base, "ip saddr @block4 counter drop", lo, nd, ssh},
       "0.0.0.0/0",
       "IPv4 SSH from an outside address (1.0.0.0; the sets hold every one)"},
      {"the same set after loopback: the node's traffic passes, SSH does not",
       {base, lo, nd, "ip saddr @block4 counter drop", ssh},
       "0.0.0.0/0",
       "IPv4 SSH from an outside address (1.0.0.0; the sets hold every one)"},
      // Only the node's neighbours get in: an operator anywhere else is
      // shut out.
      {"a set holding all of IPv4 but the node's network and loopback",
       {base, lo, nd, "ip saddr @block4 counter drop", ssh},
       all_but_the_node,
       "IPv4 SSH from an outside address (1.0.0.0; the sets hold every one)"},
      {"a set of outside addresses",
       {base, lo, nd, "ip saddr @block4 counter drop", ssh},
       "1.0.0.0/8, 198.51.100.0/24",
       ""},
      {"the node's interface named in a drop",
       {base, lo, nd, "iifname \"eth0\" tcp dport 22 counter drop comment \"x\"", ssh},
       "",
       "IPv4 SSH from an outside address in no set (1.0.0.0) arriving on eth0 would be dropped by "
       "the input chain's line \"iifname \\\"eth0\\\" tcp dport 22 counter drop comment "
       "\\\"x\\\"\""},
      {"another interface named in a drop",
       {base, lo, nd, "iifname \"eth9\" tcp dport 22 counter drop", ssh},
       "",
       ""},
      {"the SSH accept through the node's only interface",
       {base, lo, nd, "iifname \"eth0\" tcp dport 22 counter accept"},
       "",
       ""},
      {"no loopback accept",
       {base, nd, ssh},
       "",
       "the node's own traffic from 127.0.0.1 over lo would be dropped by the input chain's policy "
       "drop"},
      {"a line the judge cannot follow that drops",
       {base, lo, nd, "tcp dport 22 limit rate over 1/hour drop", ssh},
       "",
       "may be dropped (a line the guard cannot follow) by the input chain's line"},
      {"reject at the end with no SSH accept",
       {base, lo, nd, "reject"},
       "",
       "would be rejected by the input chain's line \"reject\""},
  };
  for (const Case& c : cases) {
    auto got = JudgeRuleset(JudgeScript(c.lines, "drop", c.block4), OneInterface());
    if (c.refusal.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_THAT(*got, HasSubstr(c.refusal)) << c.name;
    }
  }
}

// Meters in their chains, walked as the kernel walks them and judged as
// they behave when full: the drop after a meter holds back only what its
// chain sent back as over the rate.
TEST(JudgeRuleset, MetersAsTheyBehaveWhenFull) {
  const std::string base = "ct state established,related accept";
  const std::string lo = "iifname \"lo\" accept";
  const std::string nd =
      "icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
      "packet-too-big } accept";
  auto chain = [](const std::string& limit,
                  const std::string& key6 = "ip6 saddr & ffff:ffff:ffff:ffff::") {
    return "\tchain meter_m {\n\t\tmeter m size 65535 { ip saddr timeout 30s limit rate " + limit +
           " } return\n\t\tmeter m.v6 size 65535 { " + key6 + " timeout 30s limit rate " + limit +
           " } return\n\t\taccept\n\t}\n\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string chains;
    std::string refusal;
  } cases[] = {
      {"10 new connections a minute, over it drop",
       {base, lo, nd, "tcp dport 22 ct state new jump meter_m", "tcp dport 22 ct state new drop"},
       chain("over 10/minute"),
       ""},
      {"the same with the excess going on to an SSH accept",
       {base, lo, nd, "tcp dport 22 jump meter_m", "tcp dport 22 accept"},
       chain("over 1/hour"),
       ""},
      {"the same with the excess going on to the policy",
       {base, lo, nd, "tcp dport 22 jump meter_m"},
       chain("over 1/hour"),
       ""},
      // Without established traffic accepted first, every packet of the
      // session meets the meter.
      {"a meter every packet meets",
       {lo, nd, "meta l4proto tcp jump meter_m", "meta l4proto tcp drop", "tcp dport 22 accept"},
       chain("over 1000/second"),
       "would be dropped by the input chain's line \"meta l4proto tcp drop\""},
      {"a byte rate below a first packet",
       {base, lo, nd, "tcp dport 22 jump meter_m", "tcp dport 22 drop"},
       chain("over 16 bytes/second"),
       "would be dropped by the input chain's line \"tcp dport 22 drop\""},
      // A key wider than one client's: the neighbours may have spent the
      // budget of a source the meter never met.
      {"an IPv6 key wider than a /64",
       {base, lo, nd, "tcp dport 22 ct state new jump meter_m", "tcp dport 22 ct state new drop"},
       chain("over 10/minute", "ip6 saddr & ffff:ffff:ffff::"),
       "would be dropped by the input chain's line \"tcp dport 22 ct state new drop\""},
      // The accept form admits nothing new once full.
      {"an accept within the rate as the only way in",
       {base, lo, nd, "tcp dport 22 meter m { ip saddr limit rate 1000/second } accept"},
       "",
       "would be dropped by the input chain's policy drop"},
      {"a jump to a chain that is not there",
       {base, lo, nd, "tcp dport 22 jump nowhere", "tcp dport 22 accept"},
       "",
       "by the input chain's line \"tcp dport 22 jump nowhere\""},
  };
  for (const Case& c : cases) {
    auto got = JudgeRuleset(JudgeScript(c.lines, "drop", "", c.chains), OneInterface());
    if (c.refusal.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_THAT(*got, HasSubstr(c.refusal)) << c.name;
    }
  }
}

TEST(JudgeRuleset, HostsAndOptions) {
  const std::string zone_ssh = "iifname \"eth0\" tcp dport 22 counter accept";
  const std::string lo = "iifname \"lo\" accept";
  const std::string nd =
      "icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
      "packet-too-big } accept";
  // The accept through eth0 is a way in only where eth0 is the interface.
  EXPECT_FALSE(JudgeRuleset(JudgeScript({lo, nd, zone_ssh}), OneInterface("eth0")));
  EXPECT_THAT(JudgeRuleset(JudgeScript({lo, nd, zone_ssh}), OneInterface("ens3")).value_or(""),
              HasSubstr("arriving on ens3 would be dropped"));
  // A host that could not be read: any interface limit may miss the one
  // SSH arrives on.
  EXPECT_THAT(JudgeRuleset(JudgeScript({lo, nd, zone_ssh}), std::nullopt).value_or(""),
              HasSubstr("arriving on any interface would be dropped"));
  // Acknowledged: SSH is not judged, the node's own traffic still is.
  EXPECT_FALSE(JudgeRuleset(JudgeScript({lo, nd}), OneInterface(), {.ssh = false}));
  EXPECT_TRUE(JudgeRuleset(JudgeScript({nd}), OneInterface(), {.ssh = false}));
  EXPECT_FALSE(JudgeRuleset(JudgeScript({nd}), OneInterface(), {.ssh = false, .loopback = false}));

  // An SSH peer is judged by its own address.
  nodeself::HostView with_peer = OneInterface();
  with_peer.ssh_peers.push_back(*ParseIP("203.0.113.9"));
  const std::string ssh = "tcp dport 22 accept";
  EXPECT_THAT(
      JudgeRuleset(JudgeScript({lo, nd, "ip saddr @block4 drop", ssh}, "drop", "203.0.113.0/24"),
                   with_peer)
          .value_or(""),
      HasSubstr("IPv4 SSH from the SSH peer 203.0.113.9 arriving on eth0"));

  // SSH is judged where the host serves it: every port of it, 22 only when
  // the host says nothing else.
  for (const auto& [ports, accepted, refusal] :
       std::vector<std::tuple<std::vector<int>, std::string, std::string>>{
           {{2222}, "22", "IPv4 SSH (served on port 2222) from an outside address"},
           {{2222}, "2222", ""},
           {{22, 2222}, "2222", "IPv4 SSH from an outside address"},
           {{22, 2222}, "{ 22, 2222 }", ""},
       }) {
    nodeself::HostView h = OneInterface();
    h.ssh_ports = ports;
    auto got = JudgeRuleset(JudgeScript({lo, nd, "tcp dport " + accepted + " accept"}), h);
    EXPECT_THAT(got.value_or(""), HasSubstr(refusal)) << accepted;
    EXPECT_EQ(got.has_value(), !refusal.empty()) << accepted;
  }

  // An interface that is down, or that holds link-local addresses alone,
  // is not how the node is reached: SSH need not get in there, neighbour
  // discovery still must.
  auto with_veth = nodeself::ParseIPAddressJSON(
      R"([{"ifname":"eth0","flags":["UP"],"addr_info":[{"family":"inet","local":"10.0.0.1","prefixlen":24}]},
          {"ifname":"veth7","flags":["UP"],"addr_info":[{"family":"inet6","local":"fe80::7","prefixlen":64}]},
          {"ifname":"eth1","flags":[],"addr_info":[{"family":"inet","local":"10.1.0.1","prefixlen":24}]}])");
  ASSERT_TRUE(with_veth.has_value());
  EXPECT_FALSE(JudgeRuleset(JudgeScript({lo, nd, zone_ssh}), nodeself::HostView{*with_veth, {}}));
  EXPECT_THAT(
      JudgeRuleset(JudgeScript({lo, zone_ssh}), nodeself::HostView{*with_veth, {}}).value_or(""),
      HasSubstr("IPv6 neighbour discovery (nd-neighbor-solicit from fe80::1) on veth7"));

  // An IPv6-only node is judged in IPv6 alone.
  auto v6only = nodeself::ParseIPAddressJSON(
      R"([{"ifname":"eth0","flags":["UP"],"addr_info":[{"family":"inet6","local":"fd00::1","prefixlen":64}]}])");
  ASSERT_TRUE(v6only.has_value());
  EXPECT_FALSE(JudgeRuleset(JudgeScript({lo, nd, "ip saddr 0.0.0.0/0 drop", ssh}),
                            nodeself::HostView{*v6only, {}}));
  EXPECT_THAT(JudgeRuleset(JudgeScript({lo, ssh}), nodeself::HostView{*v6only, {}}).value_or(""),
              HasSubstr("IPv6 neighbour discovery"));
}

// A large set and a host of many addresses are judged as a small one is
// (the peer in the set found among thousands of elements, the same peer
// kept out of it let in), and a ruleset that cannot be judged before the
// context ends is refused, never passed unjudged.
TEST(JudgeRuleset, LargeSetsAndTheDeadline) {
  const std::string lo = "iifname \"lo\" accept";
  const std::string nd =
      "icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
      "packet-too-big } accept";
  nodeself::HostView host = OneInterface();
  for (int i = 0; i < 64; ++i) {
    host.interfaces[1].addrs.push_back({*ParseIP(fmt::format("10.0.{}.1", i)),
                                        *nodeself::ParsePrefix(fmt::format("10.0.{}.0/24", i))});
  }
  host.ssh_peers.push_back(*ParseIP("203.0.113.9"));
  std::string with_peer, without_peer;
  for (int i = 0; i < 20000; ++i) {
    // 198.18.0.0/15 one address at a time, the peer's /24 in the middle.
    const std::string e = fmt::format("198.{}.{}.{}, ", 18 + i / 65536, i / 256 % 256, i % 256);
    with_peer += e;
    without_peer += e;
    if (i == 10000) with_peer += "203.0.113.0/24, ";
  }
  with_peer.resize(with_peer.size() - 2);
  without_peer.resize(without_peer.size() - 2);
  const std::vector<std::string> lines = {lo, nd, "ip saddr @block4 drop", "tcp dport 22 accept"};
  const std::string locked = JudgeScript(lines, "drop", with_peer);
  const std::string open = JudgeScript(lines, "drop", without_peer);

  Context live;
  EXPECT_THAT(
      JudgeRuleset(live, locked, host).value_or(""),
      HasSubstr("IPv4 SSH from the SSH peer 203.0.113.9 arriving on eth0 would be dropped"));
  EXPECT_EQ(JudgeRuleset(live, locked, host), JudgeRuleset(locked, host));
  EXPECT_FALSE(JudgeRuleset(live, open, host));

  Context ended = live.WithCancel();
  ended.Cancel();
  for (const std::string* script : {&locked, &open}) {
    EXPECT_THAT(JudgeRuleset(ended, *script, host).value_or(""),
                HasSubstr("the rendered ruleset was not judged in time: context canceled"));
  }
  auto read = Ruleset::Read(ended, open);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), ErrorCode::kCancelled);
}

TEST(RulesetRead, Forms) {
  auto empty =
      Ruleset::Read("# header\n\ntable inet norvale_filter\ndelete table inet norvale_filter\n\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->HasTable());
  EXPECT_FALSE(JudgeRuleset("table inet norvale_filter\ndelete table inet norvale_filter\n",
                            OneInterface()));
  for (const char* bad : {
           "table inet norvale_filter {\n\tset s {\n\t\ttype ether_addr\n\t}\n}\n",
           "table inet norvale_filter {\n\tflowtable f {\n\t}\n}\n",
           "table inet norvale_filter {\n\tchain input {\n",
       }) {
    EXPECT_FALSE(Ruleset::Read(bad).has_value()) << bad;
    EXPECT_THAT(JudgeRuleset(bad, OneInterface()).value_or(""), HasSubstr("cannot be read back"));
  }
  // An element the reader cannot parse leaves a drop on its set in doubt.
  auto odd = Ruleset::Read(JudgeScript({}, "drop", "192.0.2.1, 2001:db8::1"));
  ASSERT_TRUE(odd.has_value());
  std::string v;
  EXPECT_EQ(odd->LineMatches("ip saddr @block4 drop", SSHFrom("203.0.113.1"), true, &v),
            Match::kMaybe);
}

}  // namespace
}  // namespace nv::firewallpolicy
