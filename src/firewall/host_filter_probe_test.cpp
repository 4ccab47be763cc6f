#include "firewall/host_filter_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <tuple>

#include "base/exec_fake.h"
#include "testing/netns.h"

namespace nv::firewall {
namespace {

using ::testing::HasSubstr;

// `iptables -S` listings, as the probe reads them.
TEST(FilterListing, IptablesCases) {
  struct Case {
    std::string listing;
    bool blocked;
    std::string reason;
  } cases[] = {
      {"-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n-A INPUT -j DROP\n", false, ""},
      {"-P INPUT DROP\n-A INPUT -p udp -m udp --dport 53 -j ACCEPT\n", true,
       "INPUT policy drop with no accept for tcp/22"},
      {"-P INPUT ACCEPT\n-A INPUT -j DROP\n", true,
       "rule \"-A INPUT -j DROP\" would drop inbound tcp/22"},
      {"-P INPUT ACCEPT\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT -p tcp -m tcp --dport 22 -j REJECT --reject-with icmp-port-unreachable\n",
       true,
       "rule \"-A INPUT -p tcp -m tcp --dport 22 -j REJECT --reject-with icmp-port-unreachable\" "
       "would reject inbound tcp/22"},
      // A udp rule for port 22 is not about SSH.
      {"-P INPUT ACCEPT\n-A INPUT -p udp -m udp --dport 22 -j DROP\n", false, ""},
      // Whole port tokens: 2222, 220 and 122 are other ports.
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 2222 -j DROP\n"
       "-A INPUT -p tcp -m multiport --dports 220,122 -j DROP\n",
       false, ""},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m multiport --dports 80,22 -j DROP\n", true,
       "rule \"-A INPUT -p tcp -m multiport --dports 80,22 -j DROP\" would drop inbound tcp/22"},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 20:30 -j DROP\n", true,
       "rule \"-A INPUT -p tcp -m tcp --dport 20:30 -j DROP\" would drop inbound tcp/22"},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp ! --dport 22 -j DROP\n", false, ""},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp ! --dport 80 -j DROP\n", true,
       "rule \"-A INPUT -p tcp -m tcp ! --dport 80 -j DROP\" would drop inbound tcp/22"},
      // Numeric protocols: 6 is tcp.
      {"-P INPUT ACCEPT\n-A INPUT -p 6 -m tcp --dport 22 -j DROP\n", true,
       "rule \"-A INPUT -p 6 -m tcp --dport 22 -j DROP\" would drop inbound tcp/22"},
      {"-P INPUT DROP\n-A INPUT -p 6 -m tcp --dport 22 -j ACCEPT\n", false, ""},
      // Only loopback is admitted: -L hides the interface, -S shows it.
      {"-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n", true,
       "INPUT policy drop with no accept for tcp/22"},
      {"-P INPUT ACCEPT\n-A INPUT ! -i lo -p tcp -m tcp --dport 22 -j DROP\n", true,
       "rule \"-A INPUT ! -i lo -p tcp -m tcp --dport 22 -j DROP\" would drop inbound tcp/22"},
      // A chain entered by a jump decides as if inline; one that runs out
      // comes back.
      {"-P INPUT ACCEPT\n-N GUARD\n-A INPUT -j GUARD\n-A GUARD -p tcp -m tcp --dport 22 -j DROP\n",
       true, "rule \"-A GUARD -p tcp -m tcp --dport 22 -j DROP\" would drop inbound tcp/22"},
      {"-P INPUT DROP\n-N WEB\n-N SSH\n-A INPUT -j WEB\n-A INPUT -j SSH\n"
       "-A WEB -p tcp -m tcp --dport 80 -j ACCEPT\n-A SSH -p tcp -m tcp --dport 22 -j ACCEPT\n",
       false, ""},
      {"-P INPUT ACCEPT\n-N A\n-A INPUT -j A\n-A INPUT -j DROP\n-A A -j RETURN\n"
       "-A A -p tcp -j ACCEPT\n",
       true, "rule \"-A INPUT -j DROP\" would drop inbound tcp/22"},
      // Limited to one source, a source set, or a rate: no verdict for all.
      {"-P INPUT ACCEPT\n-A INPUT -s 192.0.2.1/32 -j DROP\n", false, ""},
      {"-P INPUT ACCEPT\n-N NORVALE_BLOCKLIST\n-A INPUT -j NORVALE_BLOCKLIST\n"
       "-A NORVALE_BLOCKLIST -m set --match-set norvale_blocklist4 src -j DROP\n",
       false, ""},
      {"-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 22 -m limit --limit 1/hour -j ACCEPT\n", true,
       "INPUT policy drop with no accept for tcp/22"},
      {"-P INPUT DROP\n-A INPUT -p tcp -m conntrack --ctstate NEW -m tcp --dport 22 -j ACCEPT\n",
       false, ""},
      // A comment is text, not a verdict.
      {"-P INPUT ACCEPT\n-A INPUT -p udp -m comment --comment \"-j DROP tcp 22\" -j DROP\n", false,
       ""},
  };
  for (const Case& c : cases) {
    HostFilterAnswer a = FilterListingBlocksTCP22(c.listing, true);
    EXPECT_EQ(a.blocked, c.blocked) << c.listing;
    EXPECT_EQ(a.reason, c.reason) << c.listing;
  }
}

// Whole rulesets: jumps into other chains of the table and named port sets.
TEST(FilterListing, NftRulesets) {
  auto table = [](const std::string& chains) {
    return "table ip filter {\n\tset ssh_ports {\n\t\ttype inet_service\n\t}\n" + chains + "}\n";
  };
  const std::string drop_base =
      "\tchain INPUT {\n\t\ttype filter hook input priority filter; policy drop;\n";
  const std::string accept_base =
      "\tchain INPUT {\n\t\ttype filter hook input priority filter; policy accept;\n";
  struct Case {
    std::string ruleset;
    std::string set_listing;  // what listing the set gives; "" fails
    bool blocked;
  } cases[] = {
      {table(drop_base + "\t\ttcp dport @ssh_ports accept\n\t}\n"),
       "table ip filter {\n\tset ssh_ports {\n\t\telements = { 22, 2222 }\n\t}\n}\n", false},
      {table(drop_base + "\t\ttcp dport @ssh_ports accept\n\t}\n"),
       "table ip filter {\n\tset ssh_ports {\n\t\telements = { 2222 }\n\t}\n}\n", true},
      // A set that cannot be listed proves neither an accept nor a drop.
      {table(drop_base + "\t\ttcp dport @ssh_ports accept\n\t}\n"), "", true},
      {table(accept_base + "\t\ttcp dport @ssh_ports drop\n\t}\n"), "", false},
      {table(accept_base + "\t\tjump guard\n\t}\n\tchain guard {\n\t\ttcp dport 22 drop\n\t}\n"),
       "", true},
      {table(drop_base + "\t\tjump ssh\n\t}\n\tchain ssh {\n\t\ttcp dport 22 accept\n\t}\n"), "",
       false},
      {table(drop_base + "\t\tiifname \"lo\" accept\n\t}\n"), "", true},
      {table(drop_base + "\t\tiifname \"eth0\" tcp dport 22 accept\n\t}\n"), "", true},
      {table(accept_base + "\t\tip saddr 192.0.2.1 drop\n\t}\n"), "", false},
      {table(accept_base + "\t\tip saddr @blocked drop\n\t}\n"), "", false},
      {table(drop_base + "\t\ttcp dport 22 limit rate 1/hour accept\n\t}\n"), "", true},
      {table(drop_base + "\t\tct state new tcp dport 22 accept\n\t}\n"), "", false},
      {table(accept_base + "\t\tct state invalid drop\n\t}\n"), "", false},
      {table(accept_base + "\t\tmeta l4proto udp drop\n\t}\n"), "", false},
      {table(accept_base + "\t\tmeta l4proto tcp drop\n\t}\n"), "", true},
      {table(accept_base + "\t\tudp dport 22 drop\n\t}\n"), "", false},
      // The managed table never counts.
      {"table inet norvale_filter {\n" + drop_base + "\t}\n}\n", "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    HostFilterAnswer a = NftRulesetBlocksTCP22(
        c.ruleset, [&](std::string_view t, std::string_view s) -> std::optional<std::string> {
          asked.push_back(std::string(t) + " " + std::string(s));
          if (c.set_listing.empty()) return std::nullopt;
          return c.set_listing;
        });
    EXPECT_EQ(a.blocked, c.blocked) << c.ruleset << a.reason;
    if (c.ruleset.find("@ssh_ports") != std::string::npos) {
      EXPECT_EQ(asked, std::vector<std::string>{"ip filter ssh_ports"});
    }
  }
}

TEST(FilterListing, NftChains) {
  struct Case {
    std::string chain;
    bool blocked;
  } cases[] = {
      {"chain input {\ntype filter hook input priority filter; policy drop;\ntcp dport 22 "
       "accept\n}\n",
       false},
      {"chain input {\ntype filter hook input priority 0; policy accept;\ntcp dport 22 drop\n}\n",
       true},
      {"chain input {\ntype filter hook input priority 0; policy accept;\ntcp dport 2222 drop\n}\n",
       false},
      {"chain input {\ntype filter hook input priority 0; policy accept;\ntcp dport { 80, 22 } "
       "counter packets 0 bytes 0 drop\n}\n",
       true},
      {"chain input {\ntype filter hook input priority 0; policy accept;\ntcp dport != 22 "
       "drop\n}\n",
       false},
      {"chain input {\ntype filter hook input priority 0; policy drop;\n}\n", true},
      {"chain input {\ntype filter hook input priority 0; policy accept;\ndrop\n}\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterListingBlocksTCP22(c.chain, false).blocked, c.blocked) << c.chain;
  }
}

// Rules read one by one: a rule decides only when its whole match is read
// and takes every new connection to 22 of the family; the direction of
// each case the probe cannot prove either way is stated in its row.
TEST(FilterListing, NftRulesReadInFull) {
  auto ruleset = [](const std::string& family, const std::string& hook, const std::string& policy,
                    const std::string& rules) {
    return "table " + family + " t {\n\tchain c {\n\t\ttype filter hook " + hook +
           " priority 0; policy " + policy + ";\n" + rules +
           "\t}\n\tchain sub {\n\t\ttcp dport "
           "22 drop\n\t}\n}\n";
  };
  struct Case {
    std::string family, hook, policy, rules;
    bool blocked;
  } cases[] = {
      // Matches the probe does not read decide nothing either way: a drop
      // proves no lock-out, an accept proves no way in.
      {"ip", "input", "accept", "tcp dport 22 ct state new xt match recent drop\n", false},
      {"ip", "input", "drop", "tcp dport 22 xt match recent accept\n", true},
      {"ip", "input", "accept", "xt match set counter packets 0 bytes 0 drop\n", false},
      {"ip", "input", "accept", "tcp flags ! fin,syn,rst,psh,ack,urg drop\n", false},
      {"ip", "input", "accept", "tcp flags != syn / fin,syn,rst,ack ct state new drop\n", false},
      {"ip", "input", "accept", "ip frag-off & 8191 != 0 drop\n", false},
      {"ip", "input", "accept", "fib daddr type broadcast drop\n", false},
      {"ip", "input", "accept", "ip saddr . tcp dport @pairs drop\n", false},
      {"ip", "input", "accept", "tcp dport 22 queue\n", false},
      // Interface patterns: as every interface for a drop, as some for an accept.
      {"inet", "input", "accept", "iifname \"e*\" tcp dport 22 drop\n", true},
      {"inet", "input", "drop", "iifname \"e*\" tcp dport 22 accept\n", true},
      {"inet", "input", "accept", "iifname \"eth0\" tcp dport 22 drop\n", false},
      {"inet", "input", "accept", "iifname != \"lo\" tcp dport 22 drop\n", true},
      {"inet", "input", "accept", "iifname != \"eth0\" tcp dport 22 drop\n", false},
      {"inet", "input", "accept", "iifname { \"lo\", \"eth0\" } tcp dport 22 drop\n", false},
      // Sources and destinations: only the whole family takes every one.
      {"inet", "input", "accept", "ip saddr 0.0.0.0/0 tcp dport 22 drop\n", true},
      {"inet", "input", "accept", "ip6 saddr ::/0 tcp dport 22 drop\n", true},
      {"inet", "input", "accept", "ip saddr 0.0.0.0/1 tcp dport 22 drop\n", false},
      {"inet", "input", "accept", "ip saddr != 10.0.0.0/8 tcp dport 22 drop\n", false},
      {"inet", "input", "accept", "ip daddr 10.0.0.1 tcp dport 22 drop\n", false},
      // One family dropped is a lock-out; a table of one family is read for it alone.
      {"inet", "input", "accept", "meta nfproto ipv6 tcp dport 22 drop\n", true},
      {"ip", "input", "accept", "meta nfproto ipv6 tcp dport 22 drop\n", false},
      {"ip6", "input", "accept", "ip saddr 0.0.0.0/0 tcp dport 22 drop\n", false},
      {"inet", "input", "drop", "ip protocol tcp accept\n", true},
      {"inet", "input", "drop", "ip protocol tcp accept\nip6 nexthdr tcp accept\n", false},
      // Protocols and ports.
      {"inet", "input", "accept", "meta l4proto { tcp, udp } th dport 22 drop\n", true},
      {"inet", "input", "accept", "meta l4proto udp th dport 22 drop\n", false},
      {"inet", "input", "accept", "tcp dport < 1024 drop\n", true},
      {"inet", "input", "accept", "tcp dport > 1024 drop\n", false},
      {"inet", "input", "accept", "tcp dport 20-30 drop\n", true},
      // Verdict maps, and jumps inside them.
      {"inet", "input", "accept", "tcp dport vmap { 22 : drop, 80 : accept }\n", true},
      {"inet", "input", "accept", "tcp dport vmap { 2222 : drop, 80 : accept }\n", false},
      {"inet", "input", "accept", "meta l4proto vmap { tcp : jump sub, udp : accept }\n", true},
      {"inet", "input", "drop", "meta l4proto vmap { udp : jump sub, tcp : accept }\n", false},
      {"inet", "input", "accept", "ct state vmap { new : drop, established : accept }\n", true},
      {"inet", "input", "drop",
       "ct state vmap { invalid : drop, established : accept, related : accept }\n", true},
      {"inet", "input", "accept", "iifname vmap { \"lo\" : accept, \"eth0\" : drop }\n", false},
      {"inet", "input", "accept", "tcp dport vmap @ports\n", false},
      // Rates: a limited accept admits only some; a cap over a rate drops
      // the packets beyond it, which ends every session when each packet
      // meets a cap under one a second.
      {"inet", "input", "drop", "tcp dport 22 limit rate 1/hour accept\n", true},
      {"inet", "input", "accept", "tcp dport 22 limit rate over 1/hour drop\n", true},
      {"inet", "input", "accept", "tcp dport 22 limit rate over 30/minute burst 5 packets drop\n",
       true},
      {"inet", "input", "accept", "tcp dport 22 limit rate over 100/second drop\n", false},
      {"inet", "input", "accept", "tcp dport 22 limit rate over 10 kbytes/second drop\n", false},
      {"inet", "input", "accept",
       "ct state established,related accept\ntcp dport 22 limit rate over 1/hour drop\n", false},
      {"inet", "input", "accept",
       "ct state vmap { established : accept, related : accept }\n"
       "tcp dport 22 limit rate over 1/hour drop\n",
       false},
      {"inet", "input", "accept", "tcp dport 22 ct state new limit rate over 1/hour drop\n", false},
      // Every base chain on the way in counts, whatever its type or priority.
      {"ip", "prerouting", "accept", "tcp dport 22 counter packets 0 bytes 0 drop\n", true},
      {"ip", "output", "accept", "tcp dport 22 drop\n", false},
      {"ip", "forward", "drop", "", false},
      {"netdev", "ingress", "accept", "tcp dport 22 drop\n", false},
      // Statements around the match change nothing.
      {"inet", "input", "accept",
       "tcp dport 22 counter packets 3 bytes 180 log prefix \"ssh \" level info drop comment "
       "\"no ssh\"\n",
       true},
  };
  for (const Case& c : cases) {
    const std::string rs = ruleset(c.family, c.hook, c.policy, c.rules);
    HostFilterAnswer a = NftRulesetBlocksTCP22(rs, nullptr);
    EXPECT_EQ(a.blocked, c.blocked) << rs << a.reason;
  }
  // A nat chain on prerouting can drop too.
  const std::string nat =
      "table ip n {\n\tchain pre {\n\t\ttype nat hook prerouting priority dstnat; policy "
      "accept;\n\t\ttcp dport 22 drop\n\t}\n}\n";
  EXPECT_EQ(NftRulesetBlocksTCP22(nat, nullptr).reason,
            "nft ip n: rule \"tcp dport 22 drop\" would drop inbound tcp/22");
  const std::string pre_policy =
      "table ip r {\n\tchain pre {\n\t\ttype filter hook prerouting priority raw; policy "
      "drop;\n\t}\n}\n";
  EXPECT_EQ(NftRulesetBlocksTCP22(pre_policy, nullptr).reason,
            "nft ip r: PREROUTING policy drop with no accept for tcp/22");
}

TEST(FilterListing, IptablesRulesReadInFull) {
  struct Case {
    std::string listing;
    int family;
    bool blocked;
  } cases[] = {
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 -m state --state NEW -m recent "
       "--update --seconds 60 --hitcount 4 --name DEFAULT --rsource -j DROP\n",
       4, false},
      {"-P INPUT ACCEPT\n-A INPUT -m set --match-set bl src -j DROP\n", 4, false},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG NONE -j "
       "DROP\n",
       4, false},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp ! --tcp-flags FIN,SYN,RST,ACK SYN -m state "
       "--state NEW -j DROP\n",
       4, false},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --tcp-flags SYN,RST SYN,RST -j DROP\n", 4, false},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --tcp-flags ALL SYN --dport 22 -j DROP\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --tcp-flags ALL ACK --dport 22 -j DROP\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --tcp-flags ALL,BOGUS SYN -j DROP\n", 4, false},
      {"-P INPUT ACCEPT\n-A INPUT -f -j DROP\n", 4, false},
      {"-P INPUT ACCEPT\n-A INPUT ! -f -p tcp --dport 22 -j DROP\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -m addrtype --dst-type BROADCAST -j DROP\n", 4, false},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 -j NFQUEUE --queue-num 1\n", 4, false},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 -j LOG\n-A INPUT -p tcp -j DROP\n", 4,
       true},
      {"-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 22 -m recent --rcheck -j ACCEPT\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -s 0.0.0.0/0 -p tcp -m tcp --dport 22 -j DROP\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -s ::/0 -p tcp -m tcp --dport 22 -j DROP\n", 6, true},
      {"-P INPUT ACCEPT\n-A INPUT -i e+ -p tcp -m tcp --dport 22 -j DROP\n", 4, true},
      {"-P INPUT DROP\n-A INPUT -i e+ -p tcp -m tcp --dport 22 -j ACCEPT\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -i eth0 -p tcp -m tcp --dport 22 -j DROP\n", 4, false},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 --syn -j DROP\n", 4, true},
      // Every later packet of the session dropped, unless established
      // traffic is let through first.
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 ! --syn -j DROP\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT -p tcp -m tcp --dport 22 ! --syn -j DROP\n",
       4, false},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --sport 1024:65535 --dport 22 -j DROP\n", 4, false},
      {"-P PREROUTING ACCEPT\n-P OUTPUT ACCEPT\n-A PREROUTING -p tcp -m tcp --dport 22 -j DROP\n",
       4, true},
      {"-P OUTPUT ACCEPT\n-A OUTPUT -p tcp -m tcp --sport 22 -j DROP\n", 4, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IptablesRulesBlockTCP22(c.listing, c.family).blocked, c.blocked) << c.listing;
  }
  std::string chain;
  HostFilterAnswer a = IptablesRulesBlockTCP22(
      "-P PREROUTING ACCEPT\n-A PREROUTING -p tcp -m tcp --dport 22 -j DROP\n", 4, &chain);
  EXPECT_EQ(chain, "PREROUTING");
  EXPECT_EQ(a.reason,
            "rule \"-A PREROUTING -p tcp -m tcp --dport 22 -j DROP\" would drop "
            "inbound tcp/22");
}

Result<HostFilterAnswer> Probe(exec::Runner& runner = exec::DefaultRunner()) {
  return ProbeHostFilterTCP22(Context::Background(), runner);
}

void Sh(const std::string& cmd) {
  auto out = exec::Run(Context::Background(), {.argv = {"/bin/sh", "-c", cmd}});
  ASSERT_TRUE(out.ok()) << cmd << ": " << out.out;
}

// The real programs in a fresh namespace, which starts with empty tables.
TEST(ProbeHostFilter, RealListings) {
  if (!exec::FindProgram("nft") || !exec::FindProgram("iptables"))
    GTEST_SKIP() << "nft/iptables missing";
  NV_RUN_IN_NETNS({
    auto a = Probe();
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->blocked) << a->reason;

    Sh("iptables -P INPUT DROP && iptables -A INPUT -p tcp --dport 22 -j ACCEPT");
    a = Probe();
    EXPECT_FALSE(a->blocked) << a->reason;

    Sh("iptables -F INPUT && iptables -A INPUT -p tcp --dport 2222 -j ACCEPT");
    a = Probe();
    EXPECT_TRUE(a->blocked);
    EXPECT_EQ(a->reason, "iptables INPUT: INPUT policy drop with no accept for tcp/22");
    Sh("iptables -F INPUT && iptables -P INPUT ACCEPT");

    Sh("ip6tables -A INPUT -p tcp --dport 22 -j REJECT");
    a = Probe();
    EXPECT_TRUE(a->blocked);
    EXPECT_EQ(a->reason,
              "ip6tables INPUT: rule \"-A INPUT -p tcp -m tcp --dport 22 -j REJECT --reject-with "
              "icmp6-port-unreachable\" would reject inbound tcp/22");
    Sh("ip6tables -F INPUT");

    // An inet table of the host's own, and the managed table, which never counts.
    Sh("nft add table inet norvale_filter && nft add chain inet norvale_filter input "
       "'{ type filter hook input priority 0; policy drop; }'");
    a = Probe();
    EXPECT_FALSE(a->blocked) << a->reason;
    Sh("nft add table inet hostfw && nft add chain inet hostfw in "
       "'{ type filter hook input priority 5; policy accept; }' && "
       "nft add rule inet hostfw in tcp dport 22 drop");
    a = Probe();
    EXPECT_TRUE(a->blocked);
    EXPECT_EQ(a->reason, "nft inet hostfw: rule \"tcp dport 22 drop\" would drop inbound tcp/22");

    // With every program hidden nothing can block.
    exec::FakeRunner none;
    a = Probe(none);
    EXPECT_FALSE(a->blocked);
  });
}

// Each set-up in a fresh namespace of its own, read by the real programs:
// the listings the probe misread before.
TEST(ProbeHostFilter, RealSetUps) {
  if (!exec::FindProgram("nft") || !exec::FindProgram("iptables"))
    GTEST_SKIP() << "nft/iptables missing";
  const bool legacy = exec::FindProgram("iptables-legacy").has_value();
  struct Case {
    const char* name;
    std::string setup;
    bool blocked;
    std::string reason;  // prefix of the reason when blocked
  } cases[] = {
      {"legacy: policy drop, only loopback admitted",
       "iptables-legacy -P INPUT DROP && iptables-legacy -A INPUT -i lo -j ACCEPT", true,
       "iptables-legacy INPUT: INPUT policy drop with no accept for tcp/22"},
      {"legacy: policy drop, SSH admitted",
       "iptables-legacy -P INPUT DROP && iptables-legacy -A INPUT -i lo -j ACCEPT && "
       "iptables-legacy -A INPUT -p tcp --dport 22 -j ACCEPT",
       false, ""},
      {"a chain jumped to drops 22",
       "iptables -N GUARD && iptables -A GUARD -p tcp --dport 22 -j DROP && "
       "iptables -A INPUT -j GUARD",
       true, "iptables INPUT: rule \"-A GUARD -p tcp -m tcp --dport 22 -j DROP\""},
      {"one source dropped", "iptables -A INPUT -s 192.0.2.1 -j DROP", false, ""},
      {"nft: SSH admitted through a port set",
       "nft add table ip hostfw && nft add set ip hostfw ssh_ports '{ type inet_service; }' && "
       "nft add element ip hostfw ssh_ports '{ 22, 2222 }' && "
       "nft add chain ip hostfw in '{ type filter hook input priority 0; policy drop; }' && "
       "nft add rule ip hostfw in tcp dport @ssh_ports accept",
       false, ""},
      {"nft: the port set lacks 22",
       "nft add table ip hostfw && nft add set ip hostfw ssh_ports '{ type inet_service; }' && "
       "nft add element ip hostfw ssh_ports '{ 2222 }' && "
       "nft add chain ip hostfw in '{ type filter hook input priority 0; policy drop; }' && "
       "nft add rule ip hostfw in tcp dport @ssh_ports accept",
       true, "nft ip hostfw: INPUT policy drop with no accept for tcp/22"},
  };
  for (const Case& c : cases) {
    if (std::string(c.setup).find("legacy") != std::string::npos && !legacy) continue;
    NV_RUN_IN_NETNS({
      Sh(c.setup);
      auto a = Probe();
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->blocked, c.blocked) << c.name << ": " << a->reason;
      EXPECT_EQ(a->reason.substr(0, c.reason.size()), c.reason) << c.name;
    });
  }
}

// ---- the judge: real connections from outside ----

constexpr const char* kHostIf = "eth-nv";  // the host's side, as an "e*" pattern meets it
constexpr const char* kPeerIf = "nvpeer";
constexpr int kAttempts = 3;

// One connection to [addr]:22 that reads the listener's banner: the whole
// handshake and data both ways, not only a SYN answered.
bool Exchange(int family, const char* addr) {
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(22);
    inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(22);
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) {
    pollfd pfd{fd, POLLIN, 0};
    char buf[16] = {};
    // The banner arrives only over an established connection.
    // Long enough for one lost SYN to be sent again.
    if (poll(&pfd, 1, 2500) == 1 && (pfd.revents & POLLIN) != 0) {
      ok = read(fd, buf, sizeof buf) > 0 && std::string(buf).starts_with("SSH-2.0-");
    }
  }
  close(fd);
  return ok;
}

// Whether SSH on this namespace takes kAttempts connections in a row from
// a peer in a namespace of its own, over a veth pair, in each family. The
// listener answers every connection with a banner until the peer is done.
bool SSHOpenFromOutside(std::string* why) {
  const int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int zero = 0, one = 1;
  setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(22);
  a.sin6_addr = in6addr_any;
  const bool listening =
      bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(lfd, 64) == 0;
  // The peer: kAttempts connections in each family, IPv6 only after IPv4.
  const auto knock = [] {
    int bits = 0;
    for (auto [bit, family, addr] :
         {std::tuple{1, AF_INET, "10.0.0.1"}, std::tuple{2, AF_INET6, "fd00::1"}}) {
      int n = 0;
      while (n < kAttempts && Exchange(family, addr)) ++n;
      if (n < kAttempts) break;  // refused in one family is refused
      bits |= bit;
    }
    return bits;
  };
  const auto answer = [lfd] {
    pollfd pfd{lfd, POLLIN, 0};
    if (poll(&pfd, 1, 20) != 1) return;
    const int cfd = accept(lfd, nullptr, nullptr);
    if (cfd < 0) return;
    (void)!write(cfd, "SSH-2.0-nv\r\n", 12);
    close(cfd);
  };
  const int open =
      listening ? testing::RunOutsidePeer({.host_if = kHostIf, .peer_if = kPeerIf}, knock, answer)
                : -1;
  close(lfd);
  if (open < 0 || open > 3) {
    *why = "judge failed to run: status " + std::to_string(open);
    return false;
  }
  *why = std::string("IPv4 ") + (open & 1 ? "open" : "refused") + ", IPv6 " +
         (open & 2   ? "open"
          : open & 1 ? "refused"
                     : "not tried");
  return open == 3;
}

// Host rulesets the probe misread before, each loaded into a namespace of
// its own and judged by real connections from outside: the probe refuses
// exactly where SSH is refused in either family.
TEST(ProbeHostFilter, AgreesWithRealConnections) {
  for (const char* p : {"nft", "iptables", "ip6tables", "ipset", "ip"}) {
    if (!exec::FindProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const std::string ipt = "iptables -A INPUT ";
  const std::string nft_in =
      "nft add table inet h && nft add chain inet h in "
      "'{ type filter hook input priority 0; policy accept; }' && ";
  const std::string nft_in_drop =
      "nft add table inet h && nft add chain inet h in "
      "'{ type filter hook input priority 0; policy drop; }' && ";
  struct Case {
    const char* name;
    std::string setup;
    bool blocked;
  } cases[] = {
      // Common hosts: limiters, source sets and hardening rules decide
      // nothing for every new connection.
      {"iptables: the usual SSH limiter",
       ipt + "-p tcp --dport 22 -m state --state NEW -m recent --set && " + ipt +
           "-p tcp --dport 22 -m state --state NEW -m recent --update --seconds 60 --hitcount 8 "
           "-j DROP",
       false},
      {"iptables: a source set dropped",
       "ipset create bl hash:ip && ipset add bl 192.0.2.1 && " + ipt +
           "-m set --match-set bl src -j DROP",
       false},
      {"iptables: fail2ban's own ipset action",
       "ipset create f2b-sshd hash:ip && " + ipt +
           "-p tcp -m multiport --dports 22 -m set --match-set f2b-sshd src -j REJECT "
           "--reject-with icmp-port-unreachable",
       false},
      {"iptables: a hardened host with policy drop",
       "iptables -P INPUT DROP && " + ipt + "-i lo -j ACCEPT && " + ipt +
           "-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT && " + ipt +
           "-p tcp --tcp-flags ALL NONE -j DROP && " + ipt +
           "-p tcp ! --syn -m state --state NEW -j DROP && " + ipt + "-f -j DROP && " + ipt +
           "-m addrtype --dst-type BROADCAST -j DROP && " + ipt +
           "-p tcp -m multiport --dports 22,80 -j ACCEPT && "
           "ip6tables -P INPUT DROP && ip6tables -A INPUT -m conntrack --ctstate "
           "RELATED,ESTABLISHED -j ACCEPT && ip6tables -A INPUT -p ipv6-icmp -j ACCEPT && "
           "ip6tables -A INPUT -p tcp --dport 22 -j ACCEPT",
       false},
      {"nft: a jump inside a protocol map",
       nft_in_drop +
           "nft add chain inet h tcp_in && nft add chain inet h udp_in && "
           "nft add rule inet h in ct state vmap '{ established : accept, related : accept, "
           "invalid : drop }' && "
           "nft add rule inet h in meta l4proto ipv6-icmp accept && "
           "nft add rule inet h in meta l4proto vmap '{ tcp : jump tcp_in, udp : jump udp_in }' "
           "&& nft add rule inet h tcp_in tcp dport 22 accept",
       false},
      {"nft: a limit on new connections",
       nft_in + "nft add rule inet h in tcp dport 22 ct state new limit rate over 30/minute "
                "burst 10 packets drop",
       false},
      {"nft: drops limited to loopback and a few sources",
       nft_in + "nft add rule inet h in iifname lo tcp dport 22 drop && "
                "nft add rule inet h in ip saddr 192.0.2.0/24 tcp dport 22 drop",
       false},
      // Lock-outs the probe missed before.
      {"nft: a port map that drops 22",
       nft_in + "nft add rule inet h in tcp dport vmap '{ 22 : drop, 80 : accept }'", true},
      {"nft: a jump inside a protocol map to a drop of 22",
       nft_in + "nft add chain inet h tcp_in && "
                "nft add rule inet h in meta l4proto vmap '{ tcp : jump tcp_in }' && "
                "nft add rule inet h tcp_in tcp dport 22 drop",
       true},
      {"nft: a source covering all of IPv4",
       nft_in + "nft add rule inet h in ip saddr 0.0.0.0/0 tcp dport 22 drop", true},
      {"nft: an interface pattern",
       nft_in + "nft add rule inet h in iifname 'e*' tcp dport 22 drop", true},
      {"nft: a filter chain on prerouting",
       "nft add table ip h && nft add chain ip h pre "
       "'{ type filter hook prerouting priority -150; policy accept; }' && "
       "nft add rule ip h pre tcp dport 22 drop",
       true},
      {"nft: a cap on every packet of SSH",
       nft_in + "nft add rule inet h in tcp dport 22 limit rate over 1/hour drop", true},
      {"iptables: raw PREROUTING", "iptables -t raw -A PREROUTING -p tcp --dport 22 -j DROP", true},
      {"iptables: mangle INPUT", "iptables -t mangle -A INPUT -p tcp --dport 22 -j DROP", true},
      {"iptables: an interface pattern", ipt + "-i e+ -p tcp --dport 22 -j DROP", true},
      {"iptables: every later packet of SSH dropped", ipt + "-p tcp --dport 22 ! --syn -j DROP",
       true},
      {"ip6tables: only IPv6 dropped", "ip6tables -A INPUT -p tcp --dport 22 -j DROP", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NV_RUN_IN_NETNS({
      Sh(c.setup);
      auto a = Probe();
      ASSERT_TRUE(a.has_value());
      std::string judged;
      const bool open = SSHOpenFromOutside(&judged);
      ASSERT_EQ(judged.find("judge failed"), std::string::npos) << judged;
      EXPECT_EQ(!open, c.blocked) << judged;
      EXPECT_EQ(a->blocked, c.blocked) << a->reason << " / connections: " << judged;
    });
  }
}

}  // namespace
}  // namespace nv::firewall
