#include "firewall/host_filter_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
      {table(drop_base + "\t\ttcp dport @ssh_ports accept\n\t}\n"), "", true},
      {table(accept_base + "\t\ttcp dport @ssh_ports drop\n\t}\n"), "", true},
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

TEST(NftInputChains, EveryInputHookButTheManagedTable) {
  const char* ruleset =
      "table ip filter {\n"
      "\tchain INPUT {\n\t\ttype filter hook input priority filter; policy accept;\n"
      "\t\ttcp dport 22 accept comment \"a } brace\"\n\t}\n"
      "\tchain FORWARD {\n\t\ttype filter hook forward priority filter; policy drop;\n\t}\n"
      "}\n"
      "table inet norvale_filter {\n"
      "\tset nv_fail2ban4 {\n\t\ttype ipv4_addr\n\t\tflags interval,timeout\n\t}\n"
      "\tchain input {\n\t\ttype filter hook input priority 0; policy drop;\n\t}\n"
      "}\n"
      "table inet host {\n"
      "\tset s {\n\t\ttype ipv4_addr\n\t}\n"
      "\tchain in {\n\t\ttype filter hook input priority 10; policy drop;\n"
      "\t\tip saddr { 1.2.3.4, 5.6.7.8 } accept\n\t}\n"
      "\tchain helper {\n\t\ttcp dport 22 drop\n\t}\n"
      "}\n"
      "table ip6 six {\n"
      "\tchain i {\n\t\ttype filter hook input priority 0; policy accept;\n\t}\n"
      "}\n";
  auto chains = NftInputChains(ruleset);
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(chains[0].table, "ip filter");
  EXPECT_THAT(chains[0].text, HasSubstr("tcp dport 22 accept"));
  EXPECT_EQ(chains[1].table, "inet host");
  EXPECT_THAT(chains[1].text, HasSubstr("policy drop"));
  EXPECT_THAT(chains[1].text, ::testing::Not(HasSubstr("helper")));
  EXPECT_EQ(chains[2].table, "ip6 six");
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

}  // namespace
}  // namespace nv::firewall
