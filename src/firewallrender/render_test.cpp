#include "firewallrender/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/exec.h"
#include "base/files.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::firewallrender {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Golden(const std::string& name) {
  auto b = ReadFile(std::string(NV_FIREWALLRENDER_TESTDATA) + "/" + name);
  EXPECT_TRUE(b.has_value()) << name;
  return b ? *b : "";
}

std::optional<firewallpolicy::Firewall> Policy(const std::string& firewall_object) {
  auto p = firewallpolicy::Parse(R"({"firewall":)" + firewall_object + "}");
  EXPECT_TRUE(p.has_value());
  return p ? *p : std::nullopt;
}

std::string Render(const std::optional<firewallpolicy::Firewall>& policy,
                   const std::vector<std::string>& blocklist = {},
                   const std::vector<std::string>& cti = {},
                   const std::vector<std::string>& bots = {}) {
  auto r = RenderWithExtras(policy, blocklist, cti, bots);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? r->script : "";
}

std::vector<std::string> Hosts(int n, const std::string& prefix = "10.1.") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(prefix + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  return out;
}

// A policy that touches every kind of line the renderer writes.
constexpr const char* kFullPolicy = R"({
  "profile":"edge \"web\"\\node\nx",
  "default_input_policy":"reject","default_forward_policy":"reject",
  "acknowledge_no_ssh_path":true,
  "zones":{"lan":{"interfaces":["eth1","bond0.10","we\"ird;"]},"dmz":{"interfaces":["eth2"]},"none":{}},
  "rules":[
    {"name":"ssh","ports":[22]},
    {"name":"web","ports":[443,80,80],"source_zone":"lan"},
    {"name":"dns","protocol":"udp"},
    {"name":"ping","protocol":"icmp","ports":[1]},
    {"name":"","protocol":"any","action":"drop","source_zone":"none"},
    {"name":"to dmz","destination":"dmz","source_zone":"lan","ports":[8080]},
    {"name":"to none","destination":"none","action":"reject","protocol":"udp","ports":[53]}
  ],
  "meters":[
    {"name":"ssh_new","rate":10,"ports":[22],"match_new_only":true,"comment":"SSH \"brute\""},
    {"name":"bw","kind":"bandwidth","rate":5,"byte_unit":"kbytes","protocol":"udp","on_exceed":"reject"},
    {"name":"soft","rate":100,"rate_unit":"second","protocol":"any","on_exceed":"none"},
    {"name":"everyone","rate":3,"protocol":"any"},
    {"name":"off","rate":1,"enabled":false}
  ]})";

TEST(Render, NoPolicyBelowThresholdOnlyRemovesTheTable) {
  std::vector<std::string> entries = Hosts(999);
  entries.insert(entries.end(), entries.begin(), entries.begin() + 50);  // repeats
  EXPECT_EQ(Render(std::nullopt, entries), Golden("empty.nft"));
}

TEST(Render, NoPolicyWithLargeBlocklistUsesOpenChains) {
  std::vector<std::string> entries = Hosts(999);
  entries.push_back("2001:db8::1");
  entries.push_back(" 2001:DB8:0:0::/48 ");  // holds the address above
  entries.push_back("10.1.0.1/32");          // a repeat in another form
  entries.push_back("10.1.0.1 } ; flush ruleset");
  auto r = RenderWithExtras(std::nullopt, entries, {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->invalid_blocklist_entries, 1u);
  const std::string& s = r->script;
  EXPECT_THAT(
      s, HasSubstr("\t\ttype ipv6_addr\n\t\tflags interval\n\t\telements = { 2001:db8::/48 }\n"));
  EXPECT_THAT(s, HasSubstr("type filter hook input priority 0; policy accept;"));
  EXPECT_THAT(s, HasSubstr("type filter hook forward priority 0; policy accept;"));
  EXPECT_THAT(s, Not(HasSubstr("established")));
  EXPECT_THAT(s, Not(HasSubstr("iifname \"lo\"")));
  EXPECT_THAT(s, Not(HasSubstr("icmpv6")));
  EXPECT_THAT(s, HasSubstr("\t\telements = { 10.1.0.1, 10.1.0.10, 10.1.0.100,"));
  EXPECT_THAT(
      s,
      HasSubstr("\t\tip saddr != @nv_never4 ip saddr @norvale_blocklist4 counter drop comment "
                "\"norvale blocklist v4\"\n"
                "\t\tip6 saddr != @nv_never6 ip6 saddr @norvale_blocklist6 counter drop comment "
                "\"norvale blocklist v6\"\n"
                "\t\tip saddr != @nv_never4 ip saddr @nv_fail2ban4 counter drop comment "
                "\"fail2ban mirror v4\"\n"));
}

TEST(Render, FullPolicyGolden) {
  auto p = Policy(kFullPolicy);
  std::vector<std::string> entries = {"192.0.2.7/24", "1.2.3.4; flush ruleset", "-exist"};
  auto r = RenderWithExtras(p, entries, {"scanner", "brute-force", "x.y-z", "scanner"},
                            {"Big.Search Bot", "!!!", " crawler "});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->invalid_blocklist_entries, 2u);
  EXPECT_EQ(r->script, Golden("full.nft"));
  EXPECT_EQ(
      Render(p, entries, {"brute-force", "x.y-z", "scanner"}, {"crawler", "!!!", "Big.Search Bot"}),
      r->script)
      << "the same input in another order renders the same script";
}

TEST(Render, IPv6SetDeclaredWithoutEntries) {
  const std::string s = Render(std::nullopt, Hosts(1000));
  EXPECT_THAT(
      s, HasSubstr("\tset norvale_blocklist6 {\n\t\ttype ipv6_addr\n\t\tflags interval\n\t}\n"));
}

// nft refuses a bare element after "elements =": a lone entry of either
// family is braced like many (the kernel tests load such scripts).
TEST(Render, OneElementIsBraced) {
  std::vector<std::string> v4 = Hosts(1000);
  v4.push_back("2001:db8::5");
  EXPECT_THAT(
      Render(Policy(R"({"default_input_policy":"accept"})"), v4),
      HasSubstr("\t\ttype ipv6_addr\n\t\tflags interval\n\t\telements = { 2001:db8::5 }\n"));
  std::vector<std::string> v6;
  for (int i = 1; i <= 1000; ++i) v6.push_back(fmt::format("2001:db8::{:x}", i));
  v6.push_back("192.0.2.1");
  EXPECT_THAT(Render(std::nullopt, v6),
              HasSubstr("\t\ttype ipv4_addr\n\t\tflags interval\n\t\telements = { 192.0.2.1 }\n"));
}

// A rule or meter for "any" protocol keeps its ports for both transport
// protocols; before, its ports were dropped and the line matched every
// packet (a drop of port 80 dropped SSH, an accept of 53 opened the host).
TEST(Render, AnyProtocolKeepsItsPorts) {
  struct Case {
    std::string item;  // members of the firewall object
    std::string line;
  } cases[] = {
      {R"("rules":[{"name":"ssh","ports":[22]},{"name":"web","protocol":"any","ports":[80],"action":"drop"}])",
       "\t\tmeta l4proto { tcp, udp } th dport 80 counter drop comment \"web\"\n"},
      {R"("rules":[{"name":"ssh","ports":[22]},{"name":"dns","protocol":"any","ports":[53]}])",
       "\t\tmeta l4proto { tcp, udp } th dport 53 counter accept comment \"dns\"\n"},
      {R"("rules":[{"name":"ssh","ports":[22]},{"name":"all","protocol":"any","action":"reject"}])",
       "\t\tcounter reject comment \"all\"\n"},
      {R"("rules":[{"name":"ssh","ports":[22]}],"meters":[{"name":"m","protocol":"any","ports":[80,443],"rate":5}])",
       "\t\tmeta l4proto { tcp, udp } th dport { 80, 443 } drop\n"},
      {R"("zones":{"lan":{"interfaces":["eth1"]}},"rules":[{"name":"ssh","ports":[22]},{"name":"f","source_zone":"lan","destination":"lan","protocol":"any","ports":[8080]}])",
       "\t\tiifname \"eth1\" oifname \"eth1\" meta l4proto { tcp, udp } th dport 8080 counter "
       "accept "
       "comment \"f\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Render(Policy("{" + c.item + "}")), HasSubstr(c.line)) << c.item;
  }
}

TEST(Render, PolicyErrorIsReturnedUnchanged) {
  auto r = RenderWithExtras(Policy(R"({"rules":[{"protocol":"sctp"}]})"), {}, {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "firewallpolicy: rule 0 (\"\"): invalid protocol \"sctp\"");
}

TEST(CleanBlocklist, CanonicalFormsAndRefusals) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {" 192.0.2.1/32 ", "192.0.2.1"},
      {"192.0.2.77/24", "192.0.2.0/24"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:DB8:0000::1", "2001:db8::1"},
      {"2001:db8::1/128", "2001:db8::1"},
      {"2001:db8:ffff::/33", "2001:db8:8000::/33"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"192.0.2.1/33", std::nullopt},
      {"192.0.2.1/", std::nullopt},
      {"192.0.2.1/-1", std::nullopt},
      {"192.0.2.01", std::nullopt},
      {"192.0.2", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"192.0.2.1:80", std::nullopt},
      {"-exist", std::nullopt},
      {"1.2.3.4 }; flush ruleset; add rule", std::nullopt},
      {"1.2.3.4\n", "1.2.3.4"},
      {"example.com", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalCIDR(c.in), c.want) << c.in;

  Blocklist b = CleanBlocklist({"10.1.2.3", "", "  ", "10.0.0.0/8", "10.0.0.0/9", "10.128.0.0/9",
                                "11.0.0.1", "11.0.0.1/32", "bad", "2001:db8::/32",
                                "2001:db8:1::/48", "2001:db9::", "::/0;"});
  EXPECT_EQ(b.invalid, 2u);
  EXPECT_EQ(b.entries,
            (std::vector<std::string>{"10.0.0.0/8", "11.0.0.1", "2001:db8::/32", "2001:db9::"}));
}

TEST(Files, CandidateAndActivate) {
  testing::TempRoot root;
  paths::Paths p{root.etc(), root.Sub("var/deep")};
  auto missing = Activate(DiskWriter(), p);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(),
              HasSubstr("firewallrender: read pending for activate: open "));

  auto path = WriteCandidate(DiskWriter(), p, "one\n");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, p.FirewallPendingRuleset());
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(p.FirewallDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ASSERT_TRUE(Activate(DiskWriter(), p).has_value());
  EXPECT_EQ(*ReadFile(p.FirewallActiveRuleset()), "one\n");
  ASSERT_TRUE(WriteCandidate(DiskWriter(), p, "two\n").has_value());
  EXPECT_EQ(*ReadFile(p.FirewallActiveRuleset()), "one\n") << "only Activate commits";
}

// The committed table names its feeds, so that a refill after a rollback
// loads the feeds the table declares rather than those of the bundle the
// rollback refused.
TEST(Files, CommittedFeedsAreThoseOfTheCommittedScript) {
  testing::TempRoot root;
  paths::Paths p{root.etc(), root.var()};
  auto none = CommittedFeeds(p);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->cti_feed_types.empty() && none->bot_feed_ids.empty());

  auto first = RenderWithExtras(std::nullopt, {}, {"scanner", " spam "}, {"Big \"Bot\"\n# x"});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(WriteCandidate(DiskWriter(), p, first->script).has_value());
  ASSERT_TRUE(Activate(DiskWriter(), p).has_value());
  auto second = RenderWithExtras(std::nullopt, {}, {"ddos"}, {});
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(
      WriteCandidate(DiskWriter(), p, second->script).has_value());  // refused later: not committed

  auto committed = CommittedFeeds(p);
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->cti_feed_types, (std::vector<std::string>{"scanner", "spam"}));
  EXPECT_EQ(committed->bot_feed_ids, std::vector<std::string>{"Big \"Bot\"\n# x"});
  const TableFeeds candidate = FeedsOfScript(second->script);
  EXPECT_EQ(candidate.cti_feed_types, std::vector<std::string>{"ddos"});
  EXPECT_TRUE(candidate.bot_feed_ids.empty());
  EXPECT_TRUE(
      FeedsOfScript(Render(Policy(R"({"default_input_policy":"accept"})"))).cti_feed_types.empty());
}

// Both rulesets are replaced whole: a link planted at either place (the
// firewall directory may be reachable by a less trusted writer) is
// replaced, never written through, and the file keeps its 0600.
TEST(Files, LinksAtTheRulesetsAreReplacedNotFollowed) {
  testing::TempRoot root;
  paths::Paths p{root.etc(), root.var()};
  struct Case {
    std::string target;
    std::function<Status()> write;
  } cases[] = {
      {p.FirewallPendingRuleset(),
       [&]() -> Status {
         auto r = WriteCandidate(DiskWriter(), p, "candidate\n");
         if (!r) return Fail(r.error());
         return {};
       }},
      {p.FirewallActiveRuleset(), [&] { return Activate(DiskWriter(), p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string outside = root.Sub("outside-" + std::to_string(&c - cases));
    ASSERT_TRUE(WriteFileAtomic(outside, "keep\n", 0644).has_value());
    ASSERT_TRUE(MkdirAll(p.FirewallDir(), 0755).has_value());
    ::unlink(c.target.c_str());
    ASSERT_EQ(::symlink(outside.c_str(), c.target.c_str()), 0);
    ASSERT_TRUE(c.write().has_value());
    EXPECT_EQ(*ReadFile(outside), "keep\n");
    struct stat st {};
    ASSERT_EQ(::lstat(c.target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(*ReadFile(c.target), "candidate\n");
  }
}

// The goldens are what nft itself must accept: check each in a namespace.
TEST(Render, GoldensPassNftCheck) {
  if (!exec::LookPath("nft")) GTEST_SKIP() << "nft not installed";
  std::vector<std::string> scripts = {Golden("empty.nft"), Golden("full.nft"),
                                      Render(std::nullopt, Hosts(1000))};
  NV_RUN_IN_NETNS({
    testing::TempDir dir;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      const std::string f = dir.Write("s" + std::to_string(i) + ".nft", scripts[i]);
      auto out = exec::Run(Context::Background(), {.argv = {"nft", "-c", "-f", f}});
      EXPECT_TRUE(out.ok()) << i << ": " << out.out;
      // And loaded for real, twice: the script replaces its own table.
      for (int k = 0; k < 2; ++k) {
        out = exec::Run(Context::Background(), {.argv = {"nft", "-f", f}});
        EXPECT_TRUE(out.ok()) << i << ": " << out.out;
      }
    }
  });
}

}  // namespace
}  // namespace nv::firewallrender
