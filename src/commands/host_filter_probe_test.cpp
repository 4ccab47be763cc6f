/*
 * Tests the firewall probe at three levels. Table-driven cases feed iptables and nft text to
 * FilterListingBlocksTCP22, and a sample ruleset checks which chains NftInputChains keeps. A live
 * test runs the real programs inside a fresh network namespace and changes its rules between
 * probes. Probe and Sh are helpers for the live test; Sh fails the test when a shell command
 * fails.
 */
#include "commands/host_filter_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/netns.h"

namespace nv::commands {
namespace {

using ::testing::HasSubstr;

// The header has policy DROP, so cases built on it block unless a rule accepts tcp/22.
constexpr const char* kIptablesHead =
    "Chain INPUT (policy DROP)\n"
    "target     prot opt source               destination         \n";

// Covers blocking by policy alone, rule verdicts, whole-port and range matching, negation, numeric
// protocols and the managed-table marker. Reasons quote the rule with its spacing compacted.
TEST(FilterListing, IptablesCases) {
  struct Case {
    std::string listing;
    bool blocked;
    std::string reason;
  } cases[] = {
      {std::string(kIptablesHead) +
           "ACCEPT     tcp  --  0.0.0.0/0            0.0.0.0/0            tcp dpt:22\n"
           "DROP       all  --  0.0.0.0/0            0.0.0.0/0           \n",
       false, ""},
      {std::string(kIptablesHead) +
           "ACCEPT     udp  --  0.0.0.0/0            0.0.0.0/0            udp dpt:53\n",
       true, "INPUT policy drop with no accept for tcp/22"},
      {"Chain INPUT (policy ACCEPT)\ntarget     prot opt source   destination\n"
       "DROP       all  --  0.0.0.0/0            0.0.0.0/0           \n",
       true, "rule \"DROP all -- 0.0.0.0/0 0.0.0.0/0\" would drop inbound tcp/22"},
      {"Chain INPUT (policy ACCEPT)\n"
       "ACCEPT     all  --  0.0.0.0/0            0.0.0.0/0            ctstate RELATED,ESTABLISHED\n"
       "REJECT     tcp  --  0.0.0.0/0            0.0.0.0/0            tcp dpt:22 reject-with "
       "icmp-port-unreachable\n",
       true,
       "rule \"REJECT tcp -- 0.0.0.0/0 0.0.0.0/0 tcp dpt:22 reject-with icmp-port-unreachable\" "
       "would reject inbound tcp/22"},
      // A udp rule for port 22 is not about SSH.
      {"Chain INPUT (policy ACCEPT)\nDROP       udp  --  0.0.0.0/0    0.0.0.0/0    udp dpt:22\n",
       false, ""},
      // Whole port tokens: 2222, 220 and 122 are other ports.
      {"Chain INPUT (policy ACCEPT)\n"
       "DROP       tcp  --  0.0.0.0/0    0.0.0.0/0    tcp dpt:2222\n"
       "DROP       tcp  --  0.0.0.0/0    0.0.0.0/0    multiport dports 220,122\n",
       false, ""},
      {"Chain INPUT (policy ACCEPT)\n"
       "DROP       tcp  --  0.0.0.0/0    0.0.0.0/0    multiport dports 80,22\n",
       true,
       "rule \"DROP tcp -- 0.0.0.0/0 0.0.0.0/0 multiport dports 80,22\" would drop inbound tcp/22"},
      {"Chain INPUT (policy ACCEPT)\n"
       "DROP       tcp  --  0.0.0.0/0    0.0.0.0/0    tcp dpts:20:30\n",
       true, "rule \"DROP tcp -- 0.0.0.0/0 0.0.0.0/0 tcp dpts:20:30\" would drop inbound tcp/22"},
      {"Chain INPUT (policy ACCEPT)\n"
       "DROP       tcp  --  0.0.0.0/0    0.0.0.0/0    tcp dpt:!22\n",
       false, ""},
      // Numeric protocols: 6 is tcp, 0 is every protocol.
      {"Chain INPUT (policy ACCEPT)\nDROP       6    --  0.0.0.0/0    0.0.0.0/0    dpt:22\n", true,
       "rule \"DROP 6 -- 0.0.0.0/0 0.0.0.0/0 dpt:22\" would drop inbound tcp/22"},
      {"Chain INPUT (policy ACCEPT)\nDROP       0    --  0.0.0.0/0    0.0.0.0/0\n", true,
       "rule \"DROP 0 -- 0.0.0.0/0 0.0.0.0/0\" would drop inbound tcp/22"},
      {"Chain INPUT (policy DROP)\nACCEPT     6    --  0.0.0.0/0    0.0.0.0/0    dpt:22\n", false,
       ""},
      {"Chain INPUT (policy ACCEPT)\nDROP  all -- 0.0.0.0/0 0.0.0.0/0 /* norvale_filter */\n",
       false, ""},
  };
  for (const Case& c : cases) {
    HostFilterAnswer a = FilterListingBlocksTCP22(c.listing, true);
    EXPECT_EQ(a.blocked, c.blocked) << c.listing;
    EXPECT_EQ(a.reason, c.reason) << c.listing;
  }
}

// Each chain is passed whole with iptables_mode off, so its policy comes from its own type line
// and no protocol column applies; only blocked is checked.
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

// The ruleset mixes a forward chain, the managed table, sets, a chain with no hook and a quoted
// brace. Only the input-hook chains outside the managed table remain, in listing order.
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
  // The three are ip filter INPUT, inet host in and ip6 six i; FORWARD, the managed input and
  // helper are dropped.
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(chains[0].table, "ip filter");
  EXPECT_THAT(chains[0].text, HasSubstr("tcp dport 22 accept"));
  EXPECT_EQ(chains[1].table, "inet host");
  EXPECT_THAT(chains[1].text, HasSubstr("policy drop"));
  // helper starts a new chain after in closes, so its tcp/22 drop stays out of in's text.
  EXPECT_THAT(chains[1].text, ::testing::Not(HasSubstr("helper")));
  EXPECT_EQ(chains[2].table, "ip6 six");
}

// Runs the probe on the default runner; passing another finder hides or redirects the program
// lookup.
Result<HostFilterAnswer> Probe(const ProgramFinder& find = LookBin) {
  return ProbeHostFilterTCP22(Context::Background(), exec::DefaultRunner(), find);
}

// Runs cmd through /bin/sh -c. When the run fails, it fails the test and prints the output; the
// ASSERT returns only from this helper.
void Sh(const std::string& cmd) {
  auto out = exec::Run(Context::Background(), {.argv = {"/bin/sh", "-c", cmd}});
  ASSERT_TRUE(out.ok()) << cmd << ": " << out.out;
}

// The real programs in a fresh namespace, which starts with empty tables.
TEST(ProbeHostFilter, RealListings) {
  // The live test needs both nft and iptables on the host.
  if (!LookBin(kNftCandidates) || !LookBin(kIptablesCandidates))
    GTEST_SKIP() << "nft/iptables missing";
  // The first probe sees empty tables. A 2222 accept under policy DROP blocks through the policy.
  // ip6tables lists tcp as protocol 6. The managed table alone never blocks, while a drop in inet
  // hostfw does. With every program hidden, the answer is not blocked. Rules are flushed and the
  // policy restored between steps, so earlier steps do not decide later probes.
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
    EXPECT_THAT(a->reason, HasSubstr("ip6tables INPUT: rule \"REJECT 6 -- ::/0 ::/0 tcp dpt:22"))
        << "ip6tables lists the protocol by number";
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
    a = Probe([](const std::vector<std::string>&) { return std::nullopt; });
    EXPECT_FALSE(a->blocked);
  });
}

}  // namespace
}  // namespace nv::commands
