#include "firewall/host_filter_probe.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/exec_fake.h"
#include "firewall/host_filter_probe_read.h"
#include "testing/netns.h"
#include "testing/titled_process.h"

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
      // The first packet is within the limit's burst; the session's later
      // packets exceed an hourly rate and meet the policy.
      {"-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 22 -m limit --limit 1/hour -j ACCEPT\n", true,
       "INPUT policy drop with no accept for established tcp/22"},
      // Only the first packet is accepted: the rest of the connection meets
      // the policy.
      {"-P INPUT DROP\n-A INPUT -p tcp -m conntrack --ctstate NEW -m tcp --dport 22 -j ACCEPT\n",
       true, "INPUT policy drop with no accept for established tcp/22"},
      {"-P INPUT DROP\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT -p tcp -m conntrack --ctstate NEW -m tcp --dport 22 -j ACCEPT\n",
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
      // Later packets meet the policy.
      {table(drop_base + "\t\tct state new tcp dport 22 accept\n\t}\n"), "", true},
      {table(drop_base +
             "\t\tct state established accept\n\t\tct state new tcp dport 22 accept\n\t}\n"),
       "", false},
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
      // With no host view the way in is not known: an interface pattern
      // decides nothing (HostViewRows matches them against the host's own).
      {"inet", "input", "accept", "iifname \"e*\" tcp dport 22 drop\n", false},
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
      // IPv6 works only with neighbour discovery, which a drop policy
      // drops when nothing accepts ICMPv6: the host has no IPv6 before any
      // apply, and with IPv4 SSH open that is no lock-out to refuse.
      {"inet", "input", "drop", "ip protocol tcp accept\nip6 nexthdr tcp accept\n", false},
      {"inet", "input", "drop",
       "ip protocol tcp accept\nip6 nexthdr tcp accept\nip6 nexthdr ipv6-icmp accept\n", false},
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
      {"inet", "input", "drop", "meta l4proto vmap { udp : accept, tcp : jump sub }\n", true},
      {"inet", "input", "drop",
       "meta l4proto vmap { udp : jump sub, tcp : accept, ipv6-icmp : accept }\n", false},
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
      // An interface not known: see NftRulesReadInFull.
      {"-P INPUT ACCEPT\n-A INPUT -i e+ -p tcp -m tcp --dport 22 -j DROP\n", 4, false},
      {"-P INPUT DROP\n-A INPUT -i e+ -p tcp -m tcp --dport 22 -j ACCEPT\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -i eth0 -p tcp -m tcp --dport 22 -j DROP\n", 4, false},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 --syn -j DROP\n", 4, true},
      // Every later packet of the session dropped, unless established
      // traffic is let through first.
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 ! --syn -j DROP\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT -p tcp -m tcp --dport 22 ! --syn -j DROP\n",
       4, false},
      // Every client's port is above 1023; a narrower range is some clients'.
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --sport 1024:65535 --dport 22 -j DROP\n", 4, true},
      {"-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --sport 40000:50000 --dport 22 -j DROP\n", 4,
       false},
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

// The host the rows below are judged for: one interface, an address of
// each family, and (where a row says so) an SSH session from outside its
// networks.
const HostView kOneInterface{{{"eth0", {"10.0.0.1/24", "fd00::1/64", "fe80::1/64"}}}, {}};
const HostView kWithPeer{{{"eth0", {"10.0.0.1/24", "fd00::1/64"}}}, {{"10.0.0.1", "203.0.113.9"}}};
// A public interface and a management one; in the second, an operator is
// connected through the management one.
const HostView kTwoInterfaces{{{"eth0", {"203.0.113.10/24"}}, {"eth1", {"10.0.0.1/24"}}}, {}};
const HostView kTwoWithOperator{{{"eth0", {"203.0.113.10/24"}}, {"eth1", {"10.0.0.1/24"}}},
                                {{"10.0.0.1", "10.0.0.9"}}};
const HostView kV6Only{{{"eth0", {"fd00::1/64", "fe80::1/64"}}}, {}};
// sshd served on 2222 alone (or reached there through a NAT redirect).
const HostView kServedOn2222{{{"eth0", {"10.0.0.1/24"}}}, {}, {2222}};

std::string HostNft(const std::string& family, const std::string& policy, const std::string& rules,
                    const std::string& decls = "", const std::string& hook = "input") {
  return "table " + family + " h {\n" + decls + "\tchain in {\n\t\ttype filter hook " + hook +
         " priority 0; policy " + policy + ";\n" + rules + "\t}\n\tchain sub {\n\t\tip saddr " +
         "192.0.2.0/24 return\n\t\ttcp dport 22 drop\n\t}\n}\n";
}

std::string SetListing(const std::string& decl, const std::string& elements) {
  return "table ip h {\n\tset s {\n\t\t" + decl + "\n\t\telements = { " + elements + " }\n\t}\n}\n";
}

// Whole host firewalls as their managers write them: a zone firewall's nft
// table (SSH open in its default zone) and an uncomplicated iptables
// front end's chains (SSH rate-limited per source), with their IPv6 halves.
TEST(FilterListing, HostFirewallManagers) {
  const std::string zones = R"(table inet zonefw {
	chain filter_PREROUTING {
		type filter hook prerouting priority filter + 10; policy accept;
		icmpv6 type { nd-router-advert, nd-neighbor-solicit } accept
		meta nfproto ipv6 fib saddr . mark . iif oif missing drop
	}
	chain filter_INPUT {
		type filter hook input priority filter + 10; policy accept;
		ct state { established, related } accept
		ct status dnat accept
		iifname "lo" accept
		jump filter_INPUT_ZONES
		ct state { invalid } drop
		reject with icmpx admin-prohibited
	}
	chain filter_INPUT_ZONES {
		iifname "eth0" goto filter_IN_public
		goto filter_IN_public
	}
	chain filter_IN_public {
		jump filter_IN_public_pre
		jump filter_IN_public_log
		jump filter_IN_public_deny
		jump filter_IN_public_allow
		jump filter_IN_public_post
		meta l4proto { icmp, ipv6-icmp } accept
	}
	chain filter_IN_public_pre {
	}
	chain filter_IN_public_log {
	}
	chain filter_IN_public_deny {
	}
	chain filter_IN_public_allow {
		tcp dport 22 ct state { new, untracked } accept
		ip6 daddr fe80::/64 udp dport 546 ct state { new, untracked } accept
	}
	chain filter_IN_public_post {
	}
}
)";
  const std::string front_end =
      "-P INPUT DROP\n-N ufw-before-input\n-N ufw-not-local\n-N ufw-user-input\n"
      "-N ufw-user-limit\n-N ufw-user-limit-accept\n-N ufw-after-input\n-N ufw-logging-deny\n"
      "-A INPUT -j ufw-before-input\n-A INPUT -j ufw-after-input\n"
      "-A ufw-before-input -i lo -j ACCEPT\n"
      "-A ufw-before-input -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
      "-A ufw-before-input -m conntrack --ctstate INVALID -j ufw-logging-deny\n"
      "-A ufw-before-input -m conntrack --ctstate INVALID -j DROP\n"
      "-A ufw-before-input -p icmp -m icmp --icmp-type 8 -j ACCEPT\n"
      "-A ufw-before-input -p udp -m udp --sport 67 --dport 68 -j ACCEPT\n"
      "-A ufw-before-input -j ufw-not-local\n"
      "-A ufw-before-input -d 224.0.0.251/32 -p udp -m udp --dport 5353 -j ACCEPT\n"
      "-A ufw-before-input -j ufw-user-input\n"
      "-A ufw-not-local -m addrtype --dst-type LOCAL -j RETURN\n"
      "-A ufw-not-local -m addrtype --dst-type MULTICAST -j RETURN\n"
      "-A ufw-not-local -m limit --limit 3/min --limit-burst 10 -j ufw-logging-deny\n"
      "-A ufw-not-local -j DROP\n"
      "-A ufw-user-input -p tcp -m tcp --dport 22 -m conntrack --ctstate NEW -m recent --set "
      "--name DEFAULT --mask 255.255.255.255 --rsource\n"
      "-A ufw-user-input -p tcp -m tcp --dport 22 -m conntrack --ctstate NEW -m recent "
      "--update --seconds 30 --hitcount 6 --name DEFAULT --mask 255.255.255.255 --rsource -j "
      "ufw-user-limit\n"
      "-A ufw-user-input -p tcp -m tcp --dport 22 -j ufw-user-limit-accept\n"
      "-A ufw-user-limit -m limit --limit 3/min -j LOG --log-prefix \"[UFW LIMIT BLOCK] \"\n"
      "-A ufw-user-limit -j REJECT --reject-with icmp-port-unreachable\n"
      "-A ufw-user-limit-accept -j ACCEPT\n"
      "-A ufw-after-input -p udp -m udp --dport 137 -j ufw-skip-to-policy-input\n";
  const std::string front_end6 =
      "-P INPUT DROP\n-N ufw6-before-input\n-N ufw6-user-input\n"
      "-A INPUT -j ufw6-before-input\n"
      "-A ufw6-before-input -i lo -j ACCEPT\n"
      "-A ufw6-before-input -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
      "-A ufw6-before-input -m conntrack --ctstate INVALID -j DROP\n"
      "-A ufw6-before-input -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT\n"
      "-A ufw6-before-input -p ipv6-icmp -m icmp6 --icmpv6-type 136 -m hl --hl-eq 255 -j ACCEPT\n"
      "-A ufw6-before-input -j ufw6-user-input\n"
      "-A ufw6-user-input -p tcp -m tcp --dport 22 -j ACCEPT\n";
  auto no_sets = [](std::string_view, std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  HostFilterAnswer a = NftRulesetBlocksTCP22(zones, kOneInterface, no_sets);
  EXPECT_FALSE(a.blocked) << a.reason;
  a = IptablesRulesBlockTCP22(front_end, 4, kOneInterface, nullptr);
  EXPECT_FALSE(a.blocked) << a.reason;
  a = IptablesRulesBlockTCP22(front_end6, 6, kOneInterface, nullptr);
  EXPECT_FALSE(a.blocked) << a.reason;

  // Each with SSH taken out of what it admits is a lock-out.
  std::string closed = zones;
  closed.replace(closed.find("tcp dport 22"), 12, "tcp dport 2222");
  a = NftRulesetBlocksTCP22(closed, kOneInterface, no_sets);
  EXPECT_TRUE(a.blocked);
  EXPECT_THAT(a.reason, HasSubstr("reject with icmpx admin-prohibited"));
  std::string closed4 = front_end;
  closed4.replace(closed4.find("-j ufw-user-limit-accept"), 24, "-j ufw-user-limit");
  a = IptablesRulesBlockTCP22(closed4, 4, kOneInterface, nullptr);
  EXPECT_TRUE(a.blocked);
  EXPECT_THAT(a.reason, HasSubstr("-A ufw-user-limit -j REJECT"));
  std::string closed6 = front_end6;
  closed6.replace(closed6.find("--icmpv6-type 135"), 17, "--icmpv6-type 128");
  a = IptablesRulesBlockTCP22(closed6, 6, kOneInterface, nullptr);
  EXPECT_TRUE(a.blocked);
  EXPECT_THAT(a.reason, HasSubstr("IPv6 neighbour discovery"));
}

// Whole rulesets judged for the host's ways in: the clients that matter are
// every source, the host's own networks and its SSH peers, the interfaces
// are the host's, and the sets a rule matches are read.
TEST(FilterListing, HostViewRows) {
  const std::string est = "\t\tct state established,related accept\n";
  // What IPv6 needs besides: neighbour discovery.
  const std::string nd = "\t\tmeta l4proto ipv6-icmp accept\n";
  const std::string v4set = "\tset s {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t}\n";
  struct Case {
    const char* name;
    std::string listing;  // an nft ruleset, or "-P ..." for iptables (ip6tables when named so)
    std::string set;      // the listing of the set or ipset "s" a rule matches
    const HostView* host;
    bool blocked;
    std::string reason;  // part of the reason when blocked
  } cases[] = {
      // Lock-outs the probe missed.
      {"two halves of IPv4",
       HostNft("ip", "accept", "\t\tip saddr 0.0.0.0/1 drop\n\t\tip saddr 128.0.0.0/1 drop\n"), "",
       &kOneInterface, true,
       "nft ip h: rule \"ip saddr 0.0.0.0/1 drop\" would drop inbound tcp/22; nft ip h: rule \"ip "
       "saddr 128.0.0.0/1 drop\" would drop inbound tcp/22, together from every IPv4 source on "
       "eth0"},
      {"iptables: two halves of IPv4",
       "-P INPUT ACCEPT\n-A INPUT -s 0.0.0.0/1 -j DROP\n-A INPUT -s 128.0.0.0/1 -j DROP\n", "",
       &kOneInterface, true, "together from every IPv4 source on eth0"},
      {"a named set holding /0", HostNft("ip", "accept", "\t\tip saddr @s drop\n", v4set),
       SetListing("type ipv4_addr\n\t\tflags interval", "0.0.0.0/0"), &kOneInterface, true,
       "rule \"ip saddr @s drop\" would drop inbound tcp/22 from every IPv4 source on eth0"},
      {"a named set holding both halves", HostNft("ip", "accept", "\t\tip saddr @s drop\n", v4set),
       SetListing("type ipv4_addr\n\t\tflags interval", "0.0.0.0/1, 128.0.0.0/1"), &kOneInterface,
       true, "from every IPv4 source on eth0"},
      {"an ipset holding both halves",
       "-P INPUT ACCEPT\n-A INPUT -m set --match-set s src -j DROP\n",
       "Name: s\nType: hash:net\nHeader: family inet hashsize "
       "1024\nMembers:\n0.0.0.0/1\n128.0.0.0/1\n",
       &kOneInterface, true, "from every IPv4 source on eth0"},
      {"all but another network dropped",
       HostNft("ip", "accept", "\t\tip saddr != 192.0.2.0/24 tcp dport 22 drop\n"), "",
       &kOneInterface, true, "from 10.0.0.0/24 on eth0"},
      {"iptables: all but another network dropped",
       "-P INPUT ACCEPT\n-A INPUT ! -s 192.0.2.0/24 -p tcp -m tcp --dport 22 -j DROP\n", "",
       &kOneInterface, true, "from 10.0.0.0/24 on eth0"},
      {"a per-source meter on every packet",
       HostNft("ip", "accept",
               "\t\ttcp dport 22 meter m size 65535 { ip saddr limit rate over 1/minute } drop\n"),
       "", &kOneInterface, true, "would drop established inbound tcp/22"},
      {"a per-source set cap on every packet",
       HostNft("inet", "accept",
               "\t\ttcp dport 22 update @m { ip saddr limit rate over 10/minute burst 5 packets } "
               "drop\n"),
       "", &kOneInterface, true, "would drop established inbound tcp/22"},
      {"iptables: hashlimit on every packet",
       "-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 -m hashlimit --hashlimit-above 1/min "
       "--hashlimit-burst 5 --hashlimit-mode srcip --hashlimit-name ssh -j DROP\n",
       "", &kOneInterface, true, "would drop established inbound tcp/22"},
      {"the only interface dropped",
       HostNft("inet", "accept", "\t\tiifname \"eth0\" tcp dport 22 drop\n"), "", &kOneInterface,
       true, "from every IPv4 source on eth0"},
      {"iptables: the only interface dropped",
       "-P INPUT ACCEPT\n-A INPUT -i eth0 -p tcp -m tcp --dport 22 -j DROP\n", "", &kOneInterface,
       true, "from every IPv4 source on eth0"},
      {"packets to the host dropped",
       HostNft("inet", "accept", "\t\tmeta pkttype host tcp dport 22 drop\n"), "", &kOneInterface,
       true, "meta pkttype host"},
      {"iptables: unicast dropped",
       "-P INPUT ACCEPT\n-A INPUT -p tcp -m pkttype --pkt-type unicast -m tcp --dport 22 -j DROP\n",
       "", &kOneInterface, true, "pkt-type unicast"},
      {"the host's own addresses dropped",
       HostNft("inet", "accept", "\t\tfib daddr type local tcp dport 22 drop\n"), "",
       &kOneInterface, true, "fib daddr type local"},
      {"iptables: local addresses dropped",
       "-P INPUT ACCEPT\n-A INPUT -p tcp -m addrtype --dst-type LOCAL -m tcp --dport 22 -j DROP\n",
       "", &kOneInterface, true, "dst-type LOCAL"},
      {"only new connections accepted",
       HostNft("inet", "drop", "\t\tct state new tcp dport 22 accept\n"), "", &kOneInterface, true,
       "INPUT policy drop with no accept for established tcp/22"},
      {"an SSH peer outside the host's networks",
       HostNft("ip", "accept", "\t\tip saddr != 10.0.0.0/24 tcp dport 22 drop\n"), "", &kWithPeer,
       true, "from SSH peer 203.0.113.9 on eth0"},
      {"IPv6 dropped from the host's network",
       HostNft("inet", "accept", "\t\tip6 saddr fd00::/64 tcp dport 22 drop\n"), "", &kOneInterface,
       true, "from fd00::/64 on eth0"},
      {"a netdev chain on the host's interface",
       "table netdev n {\n\tchain c {\n\t\ttype filter hook ingress device \"eth0\" priority 0; "
       "policy accept;\n\t\ttcp dport 22 drop\n\t}\n}\n",
       "", &kOneInterface, true, "nft netdev n: rule \"tcp dport 22 drop\""},
      {"an interface pattern taking the host's",
       HostNft("inet", "accept", "\t\tiifname \"e*\" tcp dport 22 drop\n"), "", &kOneInterface,
       true, "on eth0"},
      {"a jump to a chain that drops what it does not return",
       HostNft("ip", "accept", "\t\ttcp dport 22 jump sub\n"), "", &kOneInterface, true,
       "rule \"tcp dport 22 drop\" would drop inbound tcp/22 from 10.0.0.0/24"},
      {"sources dropped through a verdict map",
       HostNft("ip", "accept", "\t\tip saddr vmap { 10.0.0.0/8 : drop, 192.0.2.0/24 : accept }\n"),
       "", &kOneInterface, true, "from 10.0.0.0/24 on eth0"},
      {"an interval set admitting part of the host's network",
       HostNft("ip", "drop", est + "\t\tip saddr @s tcp dport 22 accept\n", v4set),
       SetListing("type ipv4_addr\n\t\tflags interval", "10.0.0.100-10.0.0.200, 192.168.0.0/16"),
       &kOneInterface, true,
       "INPUT policy drop with no accept for tcp/22 from 10.0.0.0/24 on eth0"},
      {"every port but 22 accepted", HostNft("ip", "drop", est + "\t\ttcp dport != 22 accept\n"),
       "", &kOneInterface, true, "INPUT policy drop"},
      {"a prerouting policy", HostNft("ip", "drop", "", "", "prerouting"), "", &kOneInterface, true,
       "PREROUTING policy drop with no accept for tcp/22"},
      {"TCP dropped", HostNft("inet", "accept", "\t\tmeta l4proto tcp drop\n"), "", &kOneInterface,
       true, "meta l4proto tcp"},
      {"port 22 of any transport dropped", HostNft("inet", "accept", "\t\tth dport 22 drop\n"), "",
       &kOneInterface, true, "th dport 22"},
      // A host whose own ruleset already drops IPv6's neighbour discovery
      // has no IPv6 before the apply: with IPv4 SSH open, the apply makes
      // nothing worse. Where no family is left for SSH, it is a lock-out.
      {"IPv6 without neighbour discovery, IPv4 SSH open",
       HostNft("inet", "drop", est + "\t\ttcp dport 22 accept\n"), "", &kOneInterface, false, ""},
      {"untracked packets dropped, IPv4 SSH open",
       HostNft("inet", "accept", "\t\tct state untracked drop\n"), "", &kOneInterface, false, ""},
      {"IPv6 without neighbour discovery, IPv4 SSH dropped",
       HostNft("inet", "drop", est + "\t\ttcp dport 80 accept\n"), "", &kOneInterface, true,
       "INPUT policy drop with no accept for tcp/22 from every IPv4 source on eth0"},
      {"an IPv6-only host without neighbour discovery",
       HostNft("inet", "drop", est + "\t\ttcp dport 22 accept\n"), "", &kV6Only, true,
       "INPUT policy drop with no accept for IPv6 neighbour discovery from every IPv6 source on "
       "eth0"},
      {"ip6tables: only TCP admitted",
       "-P INPUT DROP\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n",
       "", &kOneInterface, true, "IPv6 neighbour discovery"},
      // Safe hosts the probe refused.
      {"SSH only from the host's network",
       HostNft("ip", "drop", est + "\t\tip saddr 10.0.0.0/24 tcp dport 22 accept\n"), "",
       &kOneInterface, false, ""},
      {"iptables: SSH only from the host's network",
       "-P INPUT DROP\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT -s 10.0.0.0/24 -p tcp -m tcp --dport 22 -j ACCEPT\n",
       "", &kOneInterface, false, ""},
      {"SSH only on the host's interface",
       HostNft("inet", "drop", est + nd + "\t\tiifname \"eth0\" tcp dport 22 accept\n"), "",
       &kOneInterface, false, ""},
      {"iptables: SSH only on the host's interface",
       "-P INPUT DROP\n-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT -i eth0 -p tcp -m tcp --dport 22 -j ACCEPT\n",
       "", &kOneInterface, false, ""},
      {"SSH through its SYN",
       HostNft("inet", "drop", est + nd + "\t\ttcp flags syn tcp dport 22 accept\n"), "",
       &kOneInterface, false, ""},
      {"SSH through its SYN, masked",
       HostNft("inet", "drop",
               est + nd + "\t\ttcp flags syn / fin,syn,rst,ack tcp dport 22 accept\n"),
       "", &kOneInterface, false, ""},
      {"SSH through its SYN at a limited rate",
       HostNft("inet", "drop",
               est + nd +
                   "\t\ttcp flags syn tcp dport 22 limit rate 3/minute burst 5 packets accept\n"),
       "", &kOneInterface, false, ""},
      {"iptables: SSH through its SYN at a limited rate",
       "-P INPUT DROP\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT -p tcp -m tcp --dport 22 --tcp-flags FIN,SYN,RST,ACK SYN -m limit --limit 3/min "
       "-j ACCEPT\n",
       "", &kOneInterface, false, ""},
      {"all but the host's network dropped",
       HostNft("ip", "accept", "\t\tip saddr != 10.0.0.0/24 tcp dport 22 drop\n"), "",
       &kOneInterface, false, ""},
      // Forms of the same kinds that leave SSH open.
      {"invalid packets dropped first",
       HostNft("inet", "drop",
               "\t\tct state invalid drop\n" + est + nd + "\t\ttcp dport 22 accept\n"),
       "", &kOneInterface, false, ""},
      {"a jump to a chain that returns the host's network",
       HostNft("ip", "accept", "\t\tjump guard\n",
               "\tchain guard {\n\t\tip saddr 10.0.0.0/24 return\n\t\ttcp dport 22 drop\n\t}\n"),
       "", &kOneInterface, false, ""},
      {"another interface dropped",
       HostNft("inet", "accept", "\t\tiifname \"eth1\" tcp dport 22 drop\n"), "", &kOneInterface,
       false, ""},
      {"an interface pattern admitting the host's",
       HostNft("inet", "drop", est + nd + "\t\tiifname \"e*\" tcp dport 22 accept\n"), "",
       &kOneInterface, false, ""},
      {"a netdev chain on another interface",
       "table netdev n {\n\tchain c {\n\t\ttype filter hook ingress device \"eth1\" priority 0; "
       "policy drop;\n\t}\n}\n",
       "", &kOneInterface, false, ""},
      {"SSH admitted through a verdict map",
       HostNft("ip", "drop", est + "\t\ttcp dport vmap { 22 : accept, 23 : drop }\n"), "",
       &kOneInterface, false, ""},
      {"a set of other sources dropped", HostNft("ip", "accept", "\t\tip saddr @s drop\n", v4set),
       SetListing("type ipv4_addr\n\t\tflags interval", "192.0.2.0/24, 198.51.100.7"),
       &kOneInterface, false, ""},
      {"iptables: an ipset of other sources dropped",
       "-P INPUT ACCEPT\n-A INPUT -m set --match-set s src -j DROP\n",
       "Name: s\nType: hash:ip\nHeader: family inet hashsize 1024\nMembers:\n192.0.2.1 timeout "
       "60\n",
       &kOneInterface, false, ""},
      {"a reverse path check", "-P PREROUTING ACCEPT\n-A PREROUTING -m rpfilter --invert -j DROP\n",
       "", &kOneInterface, false, ""},
      {"iptables: a connection count over three",
       "-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 -m connlimit --connlimit-above 3 "
       "--connlimit-mask 32 --connlimit-saddr -j REJECT --reject-with tcp-reset\n",
       "", &kOneInterface, false, ""},
      {"a reverse path check in nft",
       HostNft("inet", "accept", "\t\tfib saddr . iif oif missing drop\n", "", "prerouting"), "",
       &kOneInterface, false, ""},
      {"neighbour discovery by its types, at hop limit 255",
       HostNft("inet", "drop",
               "\t\tct state invalid drop\n" + est +
                   "\t\ticmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 "
                   "accept\n\t\ttcp dport 22 accept\n"),
       "", &kOneInterface, false, ""},
      {"ip6tables: neighbour discovery by its types",
       "-P INPUT DROP\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT\n"
       "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 136 -m hl --hl-eq 255 -j ACCEPT\n"
       "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n",
       "", &kOneInterface, false, ""},
      // Several ways in: SSH is locked out when every way of a family stops
      // its clients, or an operator's session is cut off.
      {"SSH only on the management interface",
       HostNft("ip", "drop", est + "\t\tiifname \"eth1\" tcp dport 22 accept\n"), "",
       &kTwoInterfaces, false, ""},
      {"SSH dropped on every interface",
       HostNft("ip", "accept", "\t\tiifname { \"eth0\", \"eth1\" } tcp dport 22 drop\n"), "",
       &kTwoInterfaces, true,
       "would drop inbound tcp/22 from every IPv4 source on eth0; nft ip h: rule"},
      {"the management interface dropped, nobody connected through it",
       HostNft("ip", "accept", "\t\tiifname \"eth1\" tcp dport 22 drop\n"), "", &kTwoInterfaces,
       false, ""},
      {"the management interface dropped under an operator's session",
       HostNft("ip", "accept", "\t\tiifname \"eth1\" tcp dport 22 drop\n"), "", &kTwoWithOperator,
       true, "from SSH peer 10.0.0.9 on eth1"},
      // SSH is judged where it is served, not on 22.
      {"SSH served on 2222, only 22 accepted", HostNft("inet", "drop", "\t\ttcp dport 22 accept\n"),
       "", &kServedOn2222, true, "INPUT policy drop with no accept for tcp/2222"},
      {"SSH served on 2222 and accepted there",
       HostNft("inet", "drop", "\t\ttcp dport 2222 accept\n"), "", &kServedOn2222, false, ""},
      {"iptables: SSH served on 2222, only 22 accepted",
       "-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n", "", &kServedOn2222, true,
       "INPUT policy drop with no accept for tcp/2222"},
      {"iptables: SSH served on 2222, accepted by --ports",
       "-P INPUT DROP\n-A INPUT -p tcp -m multiport --ports 80,2222 -j ACCEPT\n", "",
       &kServedOn2222, false, ""},
      {"iptables: SSH served on 2222, a drop of 2222",
       "-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 2222 -j DROP\n", "", &kServedOn2222, true,
       "would drop inbound tcp/2222"},
      // An iptables-nft rule nft cannot show decides nothing.
      {"an xt match", HostNft("ip", "accept", "\t\ttcp dport 22 xt match recent drop\n"), "",
       &kOneInterface, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFilterAnswer a;
    if (c.listing.starts_with("-P")) {
      const int family = std::string_view(c.name).starts_with("ip6tables") ? 6 : 4;
      a = IptablesRulesBlockTCP22(c.listing, family, *c.host,
                                  [&](std::string_view set) -> std::optional<std::string> {
                                    if (set != "s" || c.set.empty()) return std::nullopt;
                                    return c.set;
                                  });
    } else {
      a = NftRulesetBlocksTCP22(
          c.listing, *c.host,
          [&](std::string_view, std::string_view set) -> std::optional<std::string> {
            if (set != "s" || c.set.empty()) return std::nullopt;
            return c.set;
          });
    }
    EXPECT_EQ(a.blocked, c.blocked) << a.reason;
    EXPECT_THAT(a.reason, HasSubstr(c.reason));
  }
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

// The arithmetic every judgment rests on, at the edges of each family.
TEST(HostProbeAddresses, SetArithmetic) {
  using hostprobe::AddrSet;
  auto set = [](int family, std::vector<std::string> texts) {
    std::vector<hostprobe::Range> r;
    for (const std::string& t : texts) r.push_back(*hostprobe::ParseAddrRange(t, family));
    return AddrSet::FromRanges(r);
  };
  struct Case {
    const char* name;
    int family;
    AddrSet got;
    std::string want;
  } cases[] = {
      {"halves make the family", 4, set(4, {"128.0.0.0/1", "0.0.0.0/1"}), "every IPv4 source"},
      {"halves make the family (IPv6)", 6, set(6, {"8000::/1", "::/1"}), "every IPv6 source"},
      {"adjacent ranges merge", 4, set(4, {"10.0.0.0/25", "10.0.0.128-10.0.0.255"}), "10.0.0.0/24"},
      {"overlapping ranges merge", 4, set(4, {"10.0.0.0/8", "10.1.0.0/16", "9.255.255.255"}),
       "9.255.255.255-10.255.255.255"},
      {"the complement reaches the family's end", 4, set(4, {"0.0.0.0/1"}).Complement(4),
       "128.0.0.0/1"},
      {"the complement of the top address", 6,
       set(6, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}).Complement(6),
       "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"the complement of nothing", 4, AddrSet().Complement(4), "every IPv4 source"},
      {"a whole-width prefix", 6, set(6, {"fd00::1/128", "fd00::2/127"}), "fd00::1-fd00::3"},
      {"a whole-width prefix (IPv4)", 4, set(4, {"10.0.0.1/32", "10.0.0.0/32"}), "10.0.0.0/31"},
      {"a hole cut", 4, set(4, {"10.0.0.0/24"}).Minus(set(4, {"10.0.0.2"})),
       "10.0.0.0/31, 10.0.0.3-10.0.0.255"},
      {"cut to the end", 4, set(4, {"10.0.0.0/24", "11.0.0.1"}).Minus(set(4, {"10.0.0.128/25"})),
       "10.0.0.0/25, 11.0.0.1"},
      {"cut away whole", 4, set(4, {"10.0.0.0/24"}).Minus(set(4, {"0.0.0.0/0"})), ""},
      {"what two share", 4,
       set(4, {"10.0.0.0/8", "192.168.0.0/16"}).Intersect(set(4, {"10.1.0.0/16", "192.168.1.1"})),
       "10.1.0.0/16, 192.168.1.1"},
      {"many, shown in part", 4,
       set(4, {"10.0.0.1", "10.0.0.3", "10.0.0.5", "10.0.0.7", "10.0.0.9"}),
       "10.0.0.1, 10.0.0.3, 10.0.0.5 and 2 more"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.Describe(c.family), c.want) << c.name;
  }
  const AddrSet net = set(4, {"10.0.0.0/24"});
  EXPECT_TRUE(net.Intersects(set(4, {"10.0.0.255", "11.0.0.0/8"})));
  EXPECT_FALSE(net.Intersects(set(4, {"10.0.1.0", "9.0.0.0/8"})));
  EXPECT_TRUE(net.Contains(0x0a000000u));
  EXPECT_TRUE(net.Contains(0x0a0000ffu));
  EXPECT_FALSE(net.Contains(0x0a000100u));
  // Text of the other family is no address of this one.
  EXPECT_FALSE(hostprobe::ParseAddrRange("::ffff:10.0.0.1", 4).has_value());
  EXPECT_FALSE(hostprobe::ParseAddrRange("10.0.0.1", 6).has_value());
  EXPECT_FALSE(hostprobe::ParseAddrRange("10.0.0.9-10.0.0.1", 4).has_value());
}

// What a named set holds, from nft's listing and from ipset's.
TEST(HostProbeAddresses, SetListings) {
  auto nft = hostprobe::ParseNftSetListing(
      "table inet h {\n\tset s {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t\telements = { "
      "10.0.0.0/8, 192.0.2.1,\n\t\t\t     198.51.100.1-198.51.100.9 }\n\t}\n}\n");
  ASSERT_TRUE(nft.has_value());
  EXPECT_EQ(hostprobe::AddrSet::FromRanges(nft->ranges).Describe(4),
            "10.0.0.0/8, 192.0.2.1, 198.51.100.1-198.51.100.9");
  auto map = hostprobe::ParseNftSetListing(
      "\tmap m {\n\t\ttype inet_service : verdict\n\t\telements = { 22 : accept, 80-90 : jump "
      "web, 23 : drop }\n\t}\n");
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->verdicts.size(), 3u);
  EXPECT_EQ(map->verdicts[1].verdict, hostprobe::Verdict::kJump);
  EXPECT_EQ(map->verdicts[1].target, "web");
  EXPECT_EQ(static_cast<int>(map->ranges[1].hi), 90);
  // Concatenated keys are not read.
  EXPECT_FALSE(hostprobe::ParseNftSetListing(
                   "set p {\n\ttype ipv4_addr . inet_service\n\telements = { 10.0.0.1 . 22 }\n}\n")
                   .has_value());

  // hash:net keeps the most specific entry: a "nomatch" one takes its
  // addresses out of a wider one, a narrower one puts some back.
  auto ipset = hostprobe::ParseIpsetList(
      "Name: s\nType: hash:net\nRevision: 7\nHeader: family inet hashsize 1024 maxelem 65536\n"
      "Size in memory: 1\nReferences: 1\nNumber of entries: 3\nMembers:\n10.1.2.3\n"
      "10.1.0.0/16 nomatch\n10.0.0.0/8\n");
  ASSERT_TRUE(ipset.has_value());
  EXPECT_EQ(ipset->members.Describe(4), "10.0.0.0/16, 10.1.2.3, 10.2.0.0-10.255.255.255");
  EXPECT_FALSE(hostprobe::ParseIpsetList("Name: s\nType: hash:ip,port\nMembers:\n10.0.0.1,tcp:22\n")
                   .has_value());
}

// The host's interfaces and SSH sessions as the kernel holds them.
// The probe reads the host through the node's one reader of itself: the
// same interfaces and sessions the drop sets are spared by.
TEST(ProbeHostFilter, HostViewIsTheNodesOwnReading) {
  exec::FakeRunner r;
  r.Install("ip").Install("ss");
  r.Answer(
      "ip -j address show",
      R"([{"ifname":"lo","flags":["LOOPBACK","UP"],"addr_info":[{"local":"127.0.0.1","prefixlen":8}]},)"
      R"({"ifname":"eth0","flags":["UP"],"addr_info":[{"local":"10.9.0.5","prefixlen":24},)"
      R"({"local":"2001:db8::5","prefixlen":64}]},)"
      R"({"ifname":"eth1","flags":["BROADCAST"],"addr_info":[{"local":"192.0.2.1","prefixlen":24}]}])");
  // Only the session an sshd past authentication holds is one; a user's
  // process that titles itself so (any may) is not sshd.
  const ::nv::testing::TitledProcess operator_sshd("sshd: alice@pts/0");
  const ::nv::testing::TitledProcess bare_sshd("sshd: [accepted]");
  const ::nv::testing::TitledProcess users_own("sshd: root@pts/0", 65534);
  r.Answer("ss", fmt::format("0 0 [::ffff:10.9.0.5]:22 [::ffff:198.51.100.7]:40000 "
                             "users:((\"sshd\",pid={},fd=4))\n"
                             "0 0 [::ffff:10.9.0.5]:22 [::ffff:198.51.100.8]:40001 "
                             "users:((\"sshd\",pid={},fd=4))\n"
                             "0 0 [::ffff:10.9.0.5]:22 [::ffff:198.51.100.9]:40002 "
                             "users:((\"sshd\",pid={},fd=4))\n",
                             operator_sshd.pid(), bare_sshd.pid(), users_own.pid()));
  const HostView v = ReadHostView(Context(), r);
  ASSERT_EQ(v.interfaces.size(), 1u);
  EXPECT_EQ(v.interfaces[0].name, "eth0");
  EXPECT_EQ(v.interfaces[0].addresses, (std::vector<std::string>{"10.9.0.5/24", "2001:db8::5/64"}));
  ASSERT_EQ(v.ssh_sessions.size(), 1u);
  EXPECT_EQ(v.ssh_sessions[0].local, "10.9.0.5");
  EXPECT_EQ(v.ssh_sessions[0].peer, "198.51.100.7");
}

TEST(ProbeHostFilter, ReadsTheHostsWaysIn) {
  if (!exec::FindProgram("ip")) GTEST_SKIP() << "ip missing";
  NV_RUN_IN_NETNS({
    Sh("ip link add eth0 type veth peer name eth1 && ip addr add 10.0.0.1/24 dev eth0 && "
       "ip addr add fd00::1/64 dev eth0 nodad && ip addr add 10.0.0.2/24 dev eth1 && "
       "ip addr add fd00::2/64 dev eth1 nodad && ip link set eth0 up && ip link set eth1 up && "
       "ip link add down0 type veth peer name down1 && ip addr add 192.0.2.1/24 dev down0");
    // A dual-stack listener on 22 with a session of each family.
    const int l = socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0, one = 1;
    setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(22);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    auto session = [](int family, const char* from, const char* to) {
      const int fd = socket(family, SOCK_STREAM, 0);
      sockaddr_storage src{}, dst{};
      socklen_t len = 0;
      if (family == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(&src);
        auto* d = reinterpret_cast<sockaddr_in*>(&dst);
        s->sin_family = d->sin_family = AF_INET;
        inet_pton(AF_INET, from, &s->sin_addr);
        inet_pton(AF_INET, to, &d->sin_addr);
        d->sin_port = htons(22);
        len = sizeof(sockaddr_in);
      } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&src);
        auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
        s->sin6_family = d->sin6_family = AF_INET6;
        inet_pton(AF_INET6, from, &s->sin6_addr);
        inet_pton(AF_INET6, to, &d->sin6_addr);
        d->sin6_port = htons(22);
        len = sizeof(sockaddr_in6);
      }
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), len), 0);
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), len), 0);
      return fd;
    };
    const int s4 = session(AF_INET, "10.0.0.2", "10.0.0.1");
    const int s6 = session(AF_INET6, "fd00::2", "fd00::1");
    // The server's ends held by a process titled as an sshd past
    // authentication (it inherits them): sessions of a logged-in operator.
    const int a4 = accept(l, nullptr, nullptr);
    const int a6 = accept(l, nullptr, nullptr);
    ASSERT_GE(a4, 0);
    ASSERT_GE(a6, 0);
    const ::nv::testing::TitledProcess sshd("sshd: alice@notty");
    const HostView v = ReadHostView(Context(), exec::DefaultRunner());
    std::map<std::string, std::vector<std::string>> ifs;
    for (const HostInterface& i : v.interfaces) {
      for (const std::string& addr : i.addresses) {
        if (!addr.starts_with("fe80:")) ifs[i.name].push_back(addr);
      }
    }
    // Loopback and the interface that is down are no ways in.
    EXPECT_EQ(ifs, (std::map<std::string, std::vector<std::string>>{
                       {"eth0", {"10.0.0.1/24", "fd00::1/64"}},
                       {"eth1", {"10.0.0.2/24", "fd00::2/64"}}}));
    std::vector<std::pair<std::string, std::string>> sessions;
    for (const SSHSession& s : v.ssh_sessions) sessions.emplace_back(s.local, s.peer);
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(sessions, (std::vector<std::pair<std::string, std::string>>{{"10.0.0.1", "10.0.0.2"},
                                                                          {"fd00::1", "fd00::2"}}));
    close(s4);
    close(s6);
    close(a4);
    close(a6);
    close(l);
  });
}

// Named sets read from the kernel (the rules' sets are dumped, or, past a
// size, asked about the addresses that matter), and the tables
// iptables-nft lists read once, in full.
TEST(ProbeHostFilter, KernelSets) {
  for (const char* p : {"nft", "iptables", "ipset"}) {
    if (!exec::FindProgram(p)) GTEST_SKIP() << p << " missing";
  }
  auto input = [](const std::string& policy, const std::string& decls, const std::string& rules) {
    return "nft -f - <<'EOF'\ntable inet h {\n" + decls +
           " chain in {\n  type filter hook input priority 0; policy " + policy + ";\n" + rules +
           " }\n}\nEOF\n";
  };
  auto set4 = [](const std::string& elements) {
    return " set s { type ipv4_addr; flags interval; elements = { " + elements + " } }\n";
  };
  const std::string est = "  ct state established,related accept\n";
  struct Case {
    const char* name;
    std::string setup;
    bool blocked;
  } cases[] = {
      {"both halves of IPv4",
       input("accept", set4("0.0.0.0/1, 128.0.0.0/1"), "  ip saddr @s drop\n"), true},
      {"the lower half, with the host's network",
       input("accept", set4("0.0.0.0/1"), "  ip saddr @s drop\n"), true},
      {"the upper half, to the family's end",
       input("accept", set4("128.0.0.0/1"), "  ip saddr @s drop\n"), false},
      {"all of IPv6",
       input("accept", " set s { type ipv6_addr; flags interval; elements = { ::/0 } }\n",
             "  ip6 saddr @s drop\n"),
       true},
      {"the host's network admitted in two parts",
       input("drop", set4("10.0.0.0/25, 10.0.0.128/25, 192.168.0.0/16"),
             est + "  ip saddr @s tcp dport 22 accept\n  meta nfproto ipv6 accept\n"),
       false},
      {"part of the host's network admitted",
       input("drop", set4("10.0.0.100-10.0.0.200"),
             est + "  ip saddr @s tcp dport 22 accept\n  meta nfproto ipv6 accept\n"),
       true},
      {"a port range holding 22",
       input("accept", " set p { type inet_service; flags interval; elements = { 20-30 } }\n",
             "  tcp dport @p drop\n"),
       true},
      {"the host's interface",
       input("accept", " set i { type ifname; elements = { \"eth0\" } }\n",
             "  iifname @i tcp dport 22 drop\n"),
       true},
      {"another interface",
       input("accept", " set i { type ifname; elements = { \"eth1\" } }\n",
             "  iifname @i tcp dport 22 drop\n"),
       false},
      {"a verdict map admitting SSH",
       input("drop", " map m { type inet_service : verdict; elements = { 22 : accept } }\n",
             est + "  meta l4proto ipv6-icmp accept\n  tcp dport vmap @m\n"),
       false},
      {"a verdict map dropping SSH",
       input("accept", " map m { type inet_service : verdict; elements = { 22 : drop } }\n",
             "  tcp dport vmap @m\n"),
       true},
      {"an ipset admitting the host's network",
       "ipset create ok hash:net && ipset add ok 10.0.0.0/24 && iptables -P INPUT DROP && "
       "iptables -A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT && "
       "iptables -A INPUT -m set --match-set ok src -p tcp --dport 22 -j ACCEPT",
       false},
      {"an ipset admitting another network",
       "ipset create ok hash:net && ipset add ok 192.0.2.0/24 && iptables -P INPUT DROP && "
       "iptables -A INPUT -m set --match-set ok src -p tcp --dport 22 -j ACCEPT",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NV_RUN_IN_NETNS({
      Sh(c.setup);
      auto a = ProbeHostFilterTCP22(Context::Background(), exec::DefaultRunner(), kOneInterface);
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->blocked, c.blocked) << a->reason;
    });
  }
}

}  // namespace
}  // namespace nv::firewall
