// The lock-out guard against the real kernel: each policy goes through the
// agent's safe apply in a network namespace of its own, and what it leaves
// is judged by real connections from a peer outside (a connection counts
// only when it reads the listener's banner) and by the node's own
// connections to itself. What the guard refuses really locks out; what it
// passes really lets SSH, the node's own traffic and IPv6 through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "bans/fail2ban_action.h"
#include "bans/fail2ban_mirror.h"
#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "ctifeeds/syncer.h"
#include "firewall/firewall_apply.h"
#include "firewall/never_drop_watch.h"
#include "firewallpolicy/judge.h"
#include "firewallrender/render.h"
#include "ipfeeds/loader.h"
#include "nodeself/nodeself.h"
#include "testing/firewall/guard_apply.h"
#include "testing/firewall/ssh_judge.h"
#include "testing/netns.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv {
namespace {

using json::Json;
using testing::ConnectionJudge;
using ::testing::HasSubstr;
using ::testing::Not;
using From = ConnectionJudge::From;

constexpr int kTries = 3;

// kTries connections in a row when open is what is expected, one brief try
// when refused.
int GuardConnect(ConnectionJudge& j, bool v4, bool open, From from = From::kOnLink) {
  return open ? j.Connect(v4, kTries, from)
              : j.Connect(v4, 1, from, ConnectionJudge::kBrief) * kTries;
}

using testing::GuardApply;
using testing::GuardBlocklist;
using testing::GuardHaveTools;

// The node's own connections: to loopback and to its own addresses.
std::string SelfRefused(ConnectionJudge& j, bool v4 = true) {
  std::string out;
  std::vector<std::string> selves = {"::1", testing::kNodeV6};
  if (v4) selves.insert(selves.end(), {"127.0.0.1", testing::kNodeV4});
  for (const std::string& a : selves) {
    if (!j.SelfConnect(a)) out += a + " ";
  }
  return out;
}

const Json kSSHRule = {{"name", "ssh"}, {"ports", {22}}};

// The scanner threat feed, enabled.
const Json kScannerFeed = {{"enable", true},
                           {"base_url", "http://feeds.invalid"},
                           {"feeds", {{{"type", "scanner"}, {"enable", true}}}}};

// The scanner threat feed of doc synced once through the real syncer on
// host, the feed service answering body.
Result<ipfeeds::FeedMeta> SyncScannerFeed(const paths::Paths& p, ipfeeds::Host host,
                                          const Json& doc, const std::string& body) {
  Logger log("", [](std::string_view) {});
  auto s = ctifeeds::NewSyncer(p, log, std::move(host));
  if (!s) return Fail(s.error());
  (*s)->SetClient(
      [body](const Context&, const endpoint::HttpRequest&) -> Result<endpoint::HttpResponse> {
        endpoint::HttpResponse r;
        r.status = 200;
        r.body = body;
        return r;
      });
  (*s)->SetConfig(*ctifeeds::ParseDocument(doc).value());
  auto synced = (*s)->SyncForced(Context::Background());
  (*s)->Close();
  if (!synced) return Fail(synced.error());
  return synced->at("scanner");
}

// One node set up as `setup` with its judge, and each of the rows run on it
// in turn (a pair takes a second to carry packets): each row with a fresh
// var directory, no session held and no neighbour remembered; each apply
// replaces the whole managed table.
template <typename Row, typename F>
void GuardEachRow(const testing::JudgeSetup& setup, const std::vector<const Row*>& rows, F&& run) {
  if (rows.empty()) return;
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  EXPECT_TRUE(testing::JudgeInNamespace(setup, [&](ConnectionJudge& j) {
    for (const Row* row : rows) {
      SCOPED_TRACE(row->name);
      testing::TempRoot root;
      testing::TempDir dir;
      paths::Paths p{root.etc(), root.var()};
      j.Release();
      j.ForgetNeighbours();
      run(*row, j, p, dir);
    }
  }));
}

template <typename Row, std::size_t N, typename Pred>
std::vector<const Row*> GuardRowsWhere(const Row (&rows)[N], Pred&& pred) {
  std::vector<const Row*> out;
  for (const Row& r : rows) {
    if (pred(r)) out.push_back(&r);
  }
  return out;
}

// Each policy the guard refuses, loaded anyway (acknowledged), really
// refuses fresh SSH connections from outside; each one it lets through
// admits them. The node's interface is "vhost", as patterns meet it.
TEST(GuardKernel, RefusesWhatLocksOutAndNothingElse) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  const Json zones = {{"mgmt", {{"interfaces", {"eth9"}}}}};
  const Json ssh = {{"name", "ssh"}, {"ports", {22}}};
  // A meter at 1/hour for any protocol on one port, ahead of the SSH accept.
  auto any_meter = [&ssh](int port) {
    return Json{{"allow_established", false},
                {"meters",
                 {{{"name", "m"},
                   {"rate", 1},
                   {"rate_unit", "hour"},
                   {"protocol", "any"},
                   {"ports", {port}}}}},
                {"rules", {ssh}}};
  };
  struct Case {
    const char* name;
    Json firewall;
    bool refused;
  } cases[] = {
      {"drop of 22 before the accept of 22",
       {{"rules", {{{"name", "no"}, {"ports", {22}}, {"action", "drop"}}, ssh}}},
       true},
      {"input policy accept with a reject of 22",
       {{"default_input_policy", "accept"},
        {"rules", {{{"name", "no"}, {"ports", {22}}, {"action", "reject"}}}}},
       true},
      {"a meter at 1/hour ahead of the rules",
       {{"allow_established", false},
        {"meters", {{{"name", "m"}, {"rate", 1}, {"rate_unit", "hour"}}}},
        {"rules", {ssh}}},
       true},
      {"the SSH accept limited to one zone",
       {{"zones", zones}, {"rules", {{{"name", "ssh"}, {"ports", {22}}, {"source_zone", "mgmt"}}}}},
       true},
      {"input policy reject, SSH only from one zone",
       {{"zones", zones},
        {"default_input_policy", "reject"},
        {"rules", {{{"name", "ssh"}, {"ports", {22}}, {"source_zone", "mgmt"}}}}},
       true},
      {"an accept of 22 for all", {{"rules", {ssh}}}, false},
      {"a meter that lets the excess go on",
       {{"allow_established", false},
        {"meters", {{{"name", "m"}, {"rate", 1}, {"rate_unit", "hour"}, {"on_exceed", "none"}}}},
        {"rules", {ssh}}},
       false},
      // "any" with ports: both transport protocols on those ports only.
      {"any protocol on port 80 dropped",
       {{"rules",
         {{{"name", "web"}, {"protocol", "any"}, {"ports", {80}}, {"action", "drop"}}, ssh}}},
       false},
      {"any protocol on ports 53 and 22 dropped",
       {{"rules",
         {{{"name", "x"}, {"protocol", "any"}, {"ports", {53, 22}}, {"action", "drop"}}, ssh}}},
       true},
      {"a meter for any protocol on port 80", any_meter(80), false},
      {"a meter for any protocol on port 22", any_meter(22), true},
      // The connection arrives on "vhost": a pattern that matches it drops
      // it, a name that does not leaves it be.
      {"a drop of 22 in a zone named by pattern",
       {{"zones", {{"pat", {{"interfaces", {"v*"}}}}}},
        {"rules",
         {{{"name", "no"}, {"ports", {22}}, {"action", "drop"}, {"source_zone", "pat"}}, ssh}}},
       true},
      {"a drop of everything in a zone with a pattern among names",
       {{"zones", {{"mixed", {{"interfaces", {"eth9", "vh*"}}}}}},
        {"rules",
         {{{"name", "no"}, {"protocol", "any"}, {"action", "reject"}, {"source_zone", "mixed"}},
          ssh}}},
       true},
      {"a drop of 22 in a zone of another interface",
       {{"zones", zones},
        {"rules",
         {{{"name", "no"}, {"ports", {22}}, {"action", "drop"}, {"source_zone", "mgmt"}}, ssh}}},
       false},
      {"drops limited to other ports and protocols",
       {{"rules",
         {{{"name", "web"}, {"ports", {80}}, {"action", "drop"}},
          {{"name", "dns"}, {"protocol", "udp"}, {"action", "drop"}},
          ssh}}},
       false},
  };
  constexpr int kAttempts = 8;
  GuardEachRow<Case>(
      {.host_if = "vhost"}, GuardRowsWhere(cases, [](const Case&) { return true; }),
      [&](const Case& c, ConnectionJudge& j, const paths::Paths& p, const testing::TempDir& dir) {
        commands::CommandResult r = GuardApply(p, dir, {{"firewall", c.firewall}});
        EXPECT_EQ(!r.success, c.refused) << r.detail.dump();
        if (c.refused) {
          EXPECT_EQ(r.detail["phase"], "render");
          r = GuardApply(p, dir, {{"firewall", c.firewall}}, R"({"acknowledge_no_ssh_path":true})");
        }
        ASSERT_TRUE(r.success) << r.detail.dump();
        if (c.refused) {
          EXPECT_LT(j.Connect(true, kAttempts, From::kOnLink, ConnectionJudge::kBrief), kAttempts)
              << "the kernel let every connection in";
        } else {
          EXPECT_EQ(j.Connect(true, kAttempts), kAttempts);
          EXPECT_EQ(j.Connect(false, kAttempts), kAttempts);
        }
      });
}

// A blocklist loads whole and drops what it lists but the addresses the
// node must never drop: its own, loopback, its default gateway and its
// resolvers, each an address, never the network around it. A neighbour on
// the node's network is dropped like any client, and so is the peer of a
// connection to SSH that never logged in; one that leaves no outside
// address of a family is a lock-out and refused. Before, whole entries
// were refused: a neighbour or a bare connection's /24 could never be
// dropped.
TEST(GuardKernel, BlocklistNeverLocksTheNodeOut) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  enum class Neighbour { kClient, kGateway, kResolver };
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool v6_filler = false;
    Neighbour neighbour = Neighbour::kClient;
    bool hold_routed = false;  // the routed peer holds a bare connection to SSH during the apply
    bool commits = true;
    bool neighbour_v4_open = true;  // new connections from the peer on the node's network
    bool neighbour_v6_open = true;
    bool routed_open = true;  // and from the routed peer, over IPv4
  } cases[] = {
      {.name = "all of IPv4", .extra = {"0.0.0.0/0"}, .v6_filler = true, .commits = false},
      {.name = "all of IPv6", .extra = {"::/0"}, .commits = false},
      {.name = "the management network",
       .extra = {"10.0.0.0/24", "fd00::/64"},
       .neighbour_v4_open = false,
       .neighbour_v6_open = false},
      {.name = "the management network, the neighbour being the default gateway",
       .extra = {"10.0.0.0/24"},
       .neighbour = Neighbour::kGateway},
      {.name = "the management network, the neighbour being a resolver",
       .extra = {"10.0.0.0/24"},
       .neighbour = Neighbour::kResolver},
      {.name = "the neighbour, in both spellings",
       .extra = {"10.0.0.2", "::ffff:10.0.0.2"},
       .neighbour_v4_open = false},
      {.name = "loopback and the node's addresses",
       .extra = {"127.0.0.1", "::1", "10.0.0.1", "fd00::1"}},
      {.name = "the peer of a connection that never logged in",
       .extra = {"198.51.100.0/24"},
       .hold_routed = true,
       .routed_open = false},
      {.name = "an outside address", .extra = {"198.51.100.2"}, .routed_open = false},
  };
  GuardEachRow<Case>(
      {}, GuardRowsWhere(cases, [](const Case&) { return true; }),
      [](const Case& c, ConnectionJudge& j, const paths::Paths& p, const testing::TempDir& dir) {
        const std::string resolv =
            dir.Write("resolv.conf", c.neighbour == Neighbour::kResolver
                                         ? fmt::format("nameserver {}\n", testing::kPeerV4)
                                         : std::string("# none\n"));
        ASSERT_EQ(setenv("NV_RESOLV_CONF", resolv.c_str(), 1), 0);
        exec::Run(Context::Background(), {.argv = {"ip", "route", "del", "default"}});
        if (c.neighbour == Neighbour::kGateway) {
          ASSERT_TRUE(exec::Run(Context::Background(), {.argv = {"ip", "route", "add", "default",
                                                                 "via", testing::kPeerV4}})
                          .ok());
        }
        if (c.hold_routed) {
          ASSERT_TRUE(j.Hold(true, From::kRouted));
        }
        const Json doc = {{"firewall", {{"rules", {kSSHRule}}}},
                          {"blocklists", GuardBlocklist(c.extra, c.v6_filler)}};
        commands::CommandResult r = GuardApply(p, dir, doc);
        EXPECT_FALSE(r.detail.contains("blocklist_self_entries")) << r.detail.dump();
        if (!c.commits) {
          EXPECT_FALSE(r.success) << r.detail.dump();
          EXPECT_EQ(r.detail["phase"], "render");
          EXPECT_THAT(r.detail.value("error", ""), HasSubstr("the sets hold every one"));
          // Loaded anyway, the node still reaches itself.
          r = GuardApply(p, dir, doc, R"({"acknowledge_no_ssh_path":true})");
          ASSERT_TRUE(r.success) << r.detail.dump();
          EXPECT_EQ(SelfRefused(j), "");
          return;
        }
        ASSERT_TRUE(r.success) << r.detail.dump();
        EXPECT_EQ(r.detail["blocklist_backend"], "nftables_set");
        j.Release();
        EXPECT_EQ(GuardConnect(j, true, c.neighbour_v4_open), c.neighbour_v4_open ? kTries : 0);
        EXPECT_EQ(GuardConnect(j, false, c.neighbour_v6_open), c.neighbour_v6_open ? kTries : 0);
        EXPECT_EQ(GuardConnect(j, true, c.routed_open, From::kRouted), c.routed_open ? kTries : 0);
        EXPECT_EQ(SelfRefused(j), "");
      });
}

// Interfaces are judged against the node's own: a zone naming its only
// interface decides for every connection, a zone naming an interface it
// does not have decides nothing. What the guard refuses is loaded anyway
// (acknowledged) to show the lock-out it saw.
TEST(GuardKernel, InterfacesAreJudgedAgainstTheHost) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  auto zone = [](const char* itf) { return Json{{"z", {{"interfaces", {itf}}}}}; };
  auto in_zone = [](const char* action) {
    return Json{{"name", "x"}, {"ports", {22}}, {"action", action}, {"source_zone", "z"}};
  };
  const Json ssh_via_zone = {{"name", "ssh"}, {"ports", {22}}, {"source_zone", "z"}};
  struct Case {
    const char* name;
    bool node_v4;
    Json firewall;
    bool refused;
  } cases[] = {
      {"a drop of SSH on the only interface",
       true,
       {{"zones", zone("eth0")}, {"rules", {in_zone("drop"), kSSHRule}}},
       true},
      {"a reject of SSH on the only interface",
       true,
       {{"zones", zone("eth0")}, {"rules", {in_zone("reject"), kSSHRule}}},
       true},
      {"a drop of SSH on an interface by pattern",
       true,
       {{"zones", zone("e*")}, {"rules", {in_zone("drop"), kSSHRule}}},
       true},
      {"a drop of SSH on a missing interface",
       true,
       {{"zones", zone("eth9")}, {"rules", {in_zone("drop"), kSSHRule}}},
       false},
      {"SSH accepted only through the only interface",
       true,
       {{"zones", zone("eth0")}, {"rules", {ssh_via_zone}}},
       false},
      {"SSH accepted only through a pattern of it",
       true,
       {{"zones", zone("et*")}, {"rules", {ssh_via_zone}}},
       false},
      {"SSH accepted only through a missing interface",
       true,
       {{"zones", zone("eth9")}, {"rules", {ssh_via_zone}}},
       true},
      {"an IPv6-only node, SSH through its interface",
       false,
       {{"zones", zone("eth0")}, {"rules", {ssh_via_zone}}},
       false},
      {"an IPv6-only node, SSH dropped on its interface",
       false,
       {{"zones", zone("eth0")}, {"rules", {in_zone("reject"), kSSHRule}}},
       true},
  };
  for (bool v4 : {true, false}) {
    GuardEachRow<Case>(
        {.node_v4 = v4}, GuardRowsWhere(cases, [v4](const Case& c) { return c.node_v4 == v4; }),
        [](const Case& c, ConnectionJudge& j, const paths::Paths& p, const testing::TempDir& dir) {
          commands::CommandResult r = GuardApply(p, dir, {{"firewall", c.firewall}});
          ASSERT_EQ(!r.success, c.refused) << r.detail.dump();
          if (c.refused) {
            EXPECT_EQ(r.detail["phase"], "render");
            EXPECT_THAT(r.detail.value("error", ""), HasSubstr("arriving on eth0"));
            r = GuardApply(p, dir, {{"firewall", c.firewall}},
                           R"({"acknowledge_no_ssh_path":true})");
            ASSERT_TRUE(r.success) << r.detail.dump();
          }
          const int want = c.refused ? 0 : kTries;
          if (c.node_v4) {
            EXPECT_EQ(GuardConnect(j, true, !c.refused), want);
          }
          EXPECT_EQ(GuardConnect(j, false, !c.refused), want);
        });
  }
}

// With allow_icmp false (or a rule that drops ICMP) IPv6 still finds its
// neighbours: what IPv6 needs is always accepted, echo still follows the
// policy. On an IPv6-only node this was a full lock-out.
TEST(GuardKernel, IPv6NeedsNeighbourDiscovery) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  const Json icmp_drop = {{"name", "noping"}, {"protocol", "icmp"}, {"action", "drop"}};
  struct Case {
    const char* name;
    bool node_v4;
    Json firewall;
    bool echo;  // ICMPv6 echo answered
  } cases[] = {
      {"allow_icmp false", true, {{"allow_icmp", false}, {"rules", {kSSHRule}}}, false},
      {"allow_icmp false, IPv6-only", false, {{"allow_icmp", false}, {"rules", {kSSHRule}}}, false},
      {"allow_icmp false, a rule dropping ICMP",
       true,
       {{"allow_icmp", false}, {"rules", {icmp_drop, kSSHRule}}},
       false},
      {"allow_icmp left to its default", true, {{"rules", {kSSHRule}}}, true},
  };
  for (bool v4 : {true, false}) {
    GuardEachRow<Case>(
        {.node_v4 = v4}, GuardRowsWhere(cases, [v4](const Case& c) { return c.node_v4 == v4; }),
        [](const Case& c, ConnectionJudge& j, const paths::Paths& p, const testing::TempDir& dir) {
          commands::CommandResult r = GuardApply(p, dir, {{"firewall", c.firewall}});
          ASSERT_TRUE(r.success) << r.detail.dump();
          // Neighbours are found again after the load, not kept from before.
          j.ForgetNeighbours();
          if (c.node_v4) {
            EXPECT_EQ(j.Connect(true, kTries), kTries);
          }
          EXPECT_EQ(j.Connect(false, kTries), kTries);
          EXPECT_EQ(j.Connect(false, kTries, From::kRouted), kTries);
          EXPECT_EQ(j.Ping6(c.echo ? ConnectionJudge::kPatient : ConnectionJudge::kBrief), c.echo)
              << "echo is still the policy's to refuse";
        });
  }
}

// A blocklist that leaves no outside address of a family out of its sets
// shuts SSH to everyone off the node's own network, though no entry holds
// the node: every other network of IPv4 in a few dozen prefixes, or all of
// global IPv6 in one. The guard must refuse it as it refuses a /0; loaded
// anyway, the routed peer is cut off while the neighbour still gets in.
TEST(GuardKernel, ABlocklistLeavingNoOutsideAddressIsALockOut) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  // The networks beside the path down to a.b.c.d/to, from /from on: what
  // lies outside that network within the /(from - 1) above it.
  auto beside = [](std::uint32_t addr, int from, int to) {
    std::vector<std::string> out;
    for (int len = from; len <= to; ++len) {
      const std::uint32_t mask = ~std::uint32_t{0} << (32 - len);
      const std::uint32_t other = (addr ^ (std::uint32_t{1} << (32 - len))) & mask;
      out.push_back(fmt::format("{}.{}.{}.{}/{}", other >> 24, (other >> 16) & 255,
                                (other >> 8) & 255, other & 255, len));
    }
    return out;
  };
  // All of IPv4 but the node's 10.0.0.0/24 and loopback's 127.0.0.0/8:
  // 64.0.0.0/2 beside the node's path holds loopback, so it goes down to it.
  std::vector<std::string> v4 = beside(0x0a000000, 1, 1);
  for (const auto& part : {beside(0x7f000000, 3, 8), beside(0x0a000000, 3, 24)}) {
    v4.insert(v4.end(), part.begin(), part.end());
  }
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool v6_filler;
    bool v4;  // the family cut off
  } cases[] = {
      {"all of IPv4 but the node's network and loopback", v4, true, true},
      {"all of global IPv6", {"2000::/3"}, false, false},
  };
  GuardEachRow<Case>(
      {}, GuardRowsWhere(cases, [](const Case&) { return true; }),
      [](const Case& c, ConnectionJudge& j, const paths::Paths& p, const testing::TempDir& dir) {
        const Json doc = {{"firewall", {{"rules", {kSSHRule}}}},
                          {"blocklists", GuardBlocklist(c.extra, c.v6_filler)}};
        commands::CommandResult r = GuardApply(p, dir, doc);
        EXPECT_FALSE(r.success) << r.detail.dump();
        EXPECT_EQ(r.detail["phase"], "render");
        r = GuardApply(p, dir, doc, R"({"acknowledge_no_ssh_path":true})");
        ASSERT_TRUE(r.success) << r.detail.dump();
        EXPECT_EQ(r.detail.value("blocklist_self_entries", 0), 0) << r.detail.dump();
        EXPECT_EQ(j.Connect(c.v4, kTries), kTries) << "the neighbour";
        EXPECT_EQ(GuardConnect(j, c.v4, false, From::kRouted), 0) << "the routed peer";
      });
}

// A feed or a fail2ban ban that lists loopback or the node's own address
// never drops the node's own connections, and SSH stays open; what else
// they list is dropped, the node's neighbours included. A ban of the node
// itself is refused before fail2ban is asked (its own action would drop
// it); a ban of a neighbour goes through.
TEST(GuardKernel, TheNodeNeverDropsItself) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  const Json doc = {{"firewall", {{"rules", {kSSHRule}}}}, {"cti_feeds", kScannerFeed}};
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  EXPECT_TRUE(testing::JudgeInNamespace({}, [&](ConnectionJudge& j) {
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    ASSERT_TRUE(GuardApply(p, dir, doc).success);

    // A threat feed through the real syncer: the node's own addresses, the
    // neighbour over IPv6 and the routed peer over IPv6.
    auto synced = SyncScannerFeed(
        p, ipfeeds::Host{.runner = exec::DefaultRunner(), .clock = WallClock()}, doc,
        "add x 127.0.0.1\nadd x 10.0.0.1\nadd x ::1\nadd x fd00::1\nadd x fd00::2\n"
        "add x 2001:db8:5::2\n");
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(synced->LastError, "");
    EXPECT_EQ(synced->CountV6, 4) << "the list loads whole";
    EXPECT_EQ(SelfRefused(j), "");
    EXPECT_EQ(j.Connect(true, kTries), kTries);
    EXPECT_EQ(j.Connect(true, kTries, From::kRouted), kTries);
    EXPECT_EQ(GuardConnect(j, false, false), 0) << "the feed's neighbour";
    EXPECT_EQ(GuardConnect(j, false, false, From::kRouted), 0) << "the feed's outside entry";

    // A fail2ban ban through the command handler; fail2ban-client is
    // a stand-in that accepts every ban, the sets are the kernel's.
    exec::FakeRunner f2b;
    f2b.UseHost({"nft", "ip", "ss"});
    f2b.Install("fail2ban-client");
    f2b.Answer("fail2ban-client get sshd bantime", "600\n");
    f2b.Answer("fail2ban-client set sshd banip", "1\n");
    Host host{f2b, WallClock(), DiskWriter()};
    bans::Fail2banBanMirror mirror(p, host);
    struct Ban {
      const char* ip;
      bool done;
    } bans[] = {{"127.0.0.1", false},      {"::1", false},
                {"10.0.0.1", false},       {"fd00::1", false},
                {"::ffff:10.0.0.2", true}, {"198.51.100.2", true}};
    for (const Ban& b : bans) {
      commands::CommandResult r = bans::Fail2banAction(
          Context::Background(), p, "f2b",
          fmt::format(R"({{"action":"ban","jail":"sshd","ip":"{}"}})", b.ip), mirror, f2b);
      // A ban of the node itself is refused, not reported done.
      EXPECT_EQ(r.success, b.done) << b.ip << r.detail.dump();
    }
    EXPECT_EQ(SelfRefused(j), "");
    EXPECT_EQ(GuardConnect(j, true, false), 0) << "the ban of the neighbour";
    EXPECT_EQ(GuardConnect(j, true, false, From::kRouted), 0) << "the ban of an outside address";
  }));
}

// The never-drop sets follow the host between applies: an interface brought
// up after a feed's load, with its address listed in the feed, is spared as
// soon as the kernel says so, and so is a neighbour the feed lists once a
// route makes it the default gateway; the feed's set is not loaded again.
TEST(GuardKernel, TheNeverDropSetsFollowTheHost) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  const Json doc = {{"firewall", {{"rules", {kSSHRule}}}}, {"cti_feeds", kScannerFeed}};
  EXPECT_TRUE(testing::JudgeInNamespace({}, [&](ConnectionJudge& j) {
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    ASSERT_TRUE(GuardApply(p, dir, doc).success);
    const std::string feed = "nv_cti_scanner_v4";
    auto sh = [](const std::string& script) {
      return exec::Run(Context::Background(), {.argv = {"/bin/sh", "-ec", script}}).ok();
    };
    ASSERT_TRUE(sh("nft add element inet norvale_filter " + feed + " '{ 10.0.0.2, 10.7.0.1 }'"));
    Logger log("", [](std::string_view) {});
    firewall::NeverDropWatcher watcher(p, exec::DefaultRunner(), WallClock(), log);
    ASSERT_TRUE(watcher.Start());
    ASSERT_TRUE(testing::Eventually([&] { return watcher.Refreshes() >= 1; }));
    EXPECT_EQ(GuardConnect(j, true, false), 0) << "the neighbour the feed lists";

    ASSERT_TRUE(
        sh("ip link add eth7 type veth peer name eth7p && ip addr add 10.7.0.1/24 dev eth7 && "
           "ip link set eth7 up"));
    EXPECT_TRUE(testing::Eventually(
        [] { return ipfeeds::KernelHasNFTElement("nv_never4", "10.7.0.1").value_or(false); },
        std::chrono::seconds(60)))
        << "the new interface's address";
    ASSERT_TRUE(sh(std::string("ip route add default via ") + testing::kPeerV4));
    EXPECT_TRUE(testing::Eventually(
        [&] { return j.Connect(true, 1, From::kOnLink, ConnectionJudge::kBrief) == 1; },
        std::chrono::seconds(60)))
        << "the neighbour become the default gateway";
    EXPECT_EQ(j.Connect(true, kTries), kTries);
    for (const char* listed : {"10.0.0.2", "10.7.0.1"}) {
      EXPECT_TRUE(ipfeeds::KernelHasNFTElement(feed, listed).value_or(false))
          << listed << " left the feed's set";
    }
    watcher.Close();
    sh("ip link del eth7");
  }));
}

// A rollback restores the table as committed, with the never-drop sets of
// that moment: an address the node took since must come back into them
// without waiting for another change of the host.
TEST(GuardKernel, TheNeverDropSetsFollowTheHostPastARollback) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  const Json doc = {{"firewall", {{"rules", {kSSHRule}}}}};
  EXPECT_TRUE(testing::JudgeInNamespace({}, [&](ConnectionJudge&) {
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    ASSERT_TRUE(GuardApply(p, dir, doc).success);
    Logger log("", [](std::string_view) {});
    firewall::NeverDropWatcher watcher(p, exec::DefaultRunner(), WallClock(), log);
    ASSERT_TRUE(watcher.Start());
    auto holds = [] {
      return ipfeeds::KernelHasNFTElement("nv_never4", "10.7.0.1").value_or(false);
    };
    ASSERT_TRUE(exec::Run(Context::Background(),
                          {.argv = {"/bin/sh", "-ec",
                                    "ip link add eth7 type veth peer name eth7p && "
                                    "ip addr add 10.7.0.1/24 dev eth7 && ip link set eth7 up"}})
                    .ok());
    ASSERT_TRUE(testing::Eventually(holds, std::chrono::seconds(60)));
    const std::string bundle =
        dir.Write("current.json", R"({"config_version":"v","bundle":)" + doc.dump() +
                                      R"(,"signature":"","issued_at":""})");
    firewall::FirewallApplyEnv env{.runner = exec::DefaultRunner(),
                                   .poll_interval = std::chrono::milliseconds(20),
                                   .clock = WallClock(),
                                   .files = nv::DiskWriter(),
                                   .never_drop = &watcher};
    const commands::CommandResult r = firewall::FirewallApplySafe(
        Context::Background(), p, R"({"rollback_timeout_seconds":1})", bundle,
        [](const Context&) { return false; }, env);
    ASSERT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "rollback") << r.detail.dump();
    EXPECT_TRUE(testing::Eventually(holds, std::chrono::seconds(60)))
        << "the node's address taken since the commit";
    watcher.Close();
  }));
}

// A meter is a way in when it holds back only what is over its rate: the
// only SSH path of a policy, it commits and a new source gets in, however
// low the rate, with or without established traffic accepted ahead of it.
// A meter of new connections alone, without established traffic accepted,
// lets a connection's first packet in and loses the rest: refused, and
// loaded anyway it refuses SSH.
TEST(GuardKernel, AMeterIsAnSSHPath) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  auto meter = [](int rate, const char* unit, const char* on_exceed) {
    return Json{{"name", "m"}, {"rate", rate}, {"rate_unit", unit}, {"on_exceed", on_exceed}};
  };
  struct Case {
    const char* name;
    Json firewall;
    bool refused;
    int tries;
    int admitted;  // of tries connections in a row from one source
  } cases[] = {
      {"1000/s, excess to the next lines",
       {{"meters", {meter(1000, "second", "none")}}},
       false,
       kTries,
       kTries},
      {"1000/s, excess dropped",
       {{"meters", {meter(1000, "second", "drop")}}},
       false,
       kTries,
       kTries},
      {"1000/s of new connections alone",
       {{"allow_established", false},
        {"meters",
         {{{"name", "m"},
           {"rate", 1000},
           {"rate_unit", "second"},
           {"match_new_only", true},
           {"on_exceed", "none"}}}}},
       true,
       kTries,
       0},
      // A bucket of five packets: the sixth connection within the hour is
      // over the rate, as the policy asks.
      {"1/hour", {{"meters", {meter(1, "hour", "drop")}}}, false, 8, 5},
  };
  GuardEachRow<Case>(
      {}, GuardRowsWhere(cases, [](const Case&) { return true; }),
      [](const Case& c, ConnectionJudge& j, const paths::Paths& p, const testing::TempDir& dir) {
        commands::CommandResult r = GuardApply(p, dir, {{"firewall", c.firewall}});
        ASSERT_EQ(!r.success, c.refused) << r.detail.dump();
        if (c.refused) {
          EXPECT_EQ(r.detail["phase"], "render");
          ASSERT_TRUE(
              GuardApply(p, dir, {{"firewall", c.firewall}}, R"({"acknowledge_no_ssh_path":true})")
                  .success);
          EXPECT_LT(j.Connect(true, c.tries, From::kOnLink, ConnectionJudge::kBrief), c.tries);
          return;
        }
        EXPECT_EQ(j.Connect(true, c.tries), c.admitted);
        EXPECT_EQ(j.Connect(false, c.tries), c.admitted);
      });
}

// How many sources the meter of that name holds now.
int MeterHolds(const std::string& meter) {
  exec::Output r = exec::Run(Context::Background(),
                             {.argv = {"nft", "list", "meter", "inet", "norvale_filter", meter}});
  EXPECT_TRUE(r.ok()) << r.out;
  int n = 0;
  for (std::size_t at = r.out.find("expires"); at != std::string::npos;
       at = r.out.find("expires", at + 1)) {
    ++n;
  }
  return n;
}

// The committed table loaded again with each meter holding `room` sources
// for an hour: what fills it takes a handful of packets.
void ReloadWithSmallMeters(const paths::Paths& p, const testing::TempDir& dir, int room) {
  auto committed = ReadFile(p.FirewallActiveRuleset());
  ASSERT_TRUE(committed);
  std::string small = std::regex_replace(*committed, std::regex("size [0-9]+ \\{"),
                                         fmt::format("size {} {{", room));
  small = std::regex_replace(small, std::regex("timeout [0-9a-z]+ limit"), "timeout 1h limit");
  ASSERT_NE(small, *committed);
  exec::Output load =
      exec::Run(Context::Background(), {.argv = {"nft", "-f", dir.Write("small.nft", small)}});
  ASSERT_TRUE(load.ok()) << load.out;
}

// A meter that cannot add a new source (full: spoofed SYNs from as many
// sources as it holds, which need not be 65,535 to show it; over IPv6 each
// from a /64 of its own, as the meter keys on the /64) judges that
// source under its rate: a fresh client still reads the listener's banner
// on the meter's port, over both families. Before, such a source never met
// the meter's accept and fell through to its drop: every new client was
// locked out. What is over the rate is still dropped.
TEST(GuardKernel, AFullMeterNeverHoldsBackANewSource) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  const Json web_rule = {{"name", "web"}, {"ports", {443}}};
  auto meter = [](const char* name, int rate, const char* unit, int port) {
    return Json{{"name", name},
                {"rate", rate},
                {"rate_unit", unit},
                {"ports", {port}},
                {"match_new_only", true}};
  };
  struct Case {
    const char* name;
    Json firewall;
    const char* meter;
    int port;
    bool over_rate_dropped;  // a sixth connection in a row from one source is dropped
  } cases[] = {
      {"a web meter at 100/second",
       {{"meters", {meter("web", 100, "second", 443)}}, {"rules", {kSSHRule, web_rule}}},
       "web",
       443,
       false},
      {"an SSH meter at 5/second beside the SSH accept",
       {{"meters", {meter("ssh", 5, "second", 22)}}, {"rules", {kSSHRule}}},
       "ssh",
       22,
       false},
      {"a generous SSH meter as the only way in",
       {{"meters", {{{"name", "ssh"}, {"rate", 1000}, {"rate_unit", "second"}, {"ports", {22}}}}}},
       "ssh",
       22,
       false},
      {"10 new connections a minute, over it drop",
       {{"meters", {meter("ssh", 10, "minute", 22)}}},
       "ssh",
       22,
       true},
  };
  constexpr int kRoom = 8;
  GuardEachRow<Case>(
      {}, GuardRowsWhere(cases, [](const Case&) { return true; }),
      [&](const Case& c, ConnectionJudge& j, const paths::Paths& p, const testing::TempDir& dir) {
        // The guard judges the meter as it behaves when full: it commits.
        commands::CommandResult r = GuardApply(p, dir, {{"firewall", c.firewall}});
        ASSERT_TRUE(r.success) << r.detail.dump();
        ReloadWithSmallMeters(p, dir, kRoom);
        for (bool v4 : {true, false}) {
          SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
          const std::string set = v4 ? c.meter : std::string(c.meter) + ".v6";
          if (c.over_rate_dropped) {
            // A packet limit's bucket holds five; the sixth is over the rate.
            EXPECT_EQ(j.Connect(v4, 6, From::kOnLink, ConnectionJudge::kPatient, c.port), 5);
          }
          ASSERT_EQ(j.Flood(v4, 2 * kRoom, c.port, ConnectionJudge::Spread::kNetworkEach),
                    2 * kRoom);
          ASSERT_TRUE(testing::Eventually([&] { return MeterHolds(set) == kRoom; }))
              << "the meter never filled: " << MeterHolds(set);
          EXPECT_EQ(j.Connect(v4, kTries, From::kRouted, ConnectionJudge::kPatient, c.port), kTries)
              << "a new source is held back by a full meter";
          EXPECT_EQ(MeterHolds(set), kRoom);
        }
      });
}

// An IPv6 meter keys on the source's /64, an IPv4 one on the address: one
// host holds a whole /64, so a new address of it must not bring a fresh
// budget, and its addresses must not fill the meter (a full meter lets new
// sources through unmetered, and the limit would bind no one). A source in
// another /64 keeps a budget of its own.
TEST(GuardKernel, AnIPv6MeterKeysOnTheSourcesNetwork) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  struct Case {
    const char* name;
  } cases[] = {{"a web meter at 1/hour"}};
  constexpr int kRoom = 8;
  GuardEachRow<Case>(
      {}, GuardRowsWhere(cases, [](const Case&) { return true; }),
      [&](const Case&, ConnectionJudge& j, const paths::Paths& p, const testing::TempDir& dir) {
        const Json firewall = {{"meters",
                                {{{"name", "web"},
                                  {"rate", 1},
                                  {"rate_unit", "hour"},
                                  {"ports", {443}},
                                  {"match_new_only", true}}}},
                               {"rules", {kSSHRule, {{"name", "web"}, {"ports", {443}}}}}};
        commands::CommandResult r = GuardApply(p, dir, {{"firewall", firewall}});
        ASSERT_TRUE(r.success) << r.detail.dump();
        ReloadWithSmallMeters(p, dir, kRoom);
        constexpr auto kBrief = ConnectionJudge::kBrief;
        constexpr auto kPatient = ConnectionJudge::kPatient;
        // A bucket of five: the routed peer's five connections spend it.
        EXPECT_EQ(j.Connect(false, 5, From::kRouted, kPatient, 443), 5);
        EXPECT_EQ(j.Connect(false, 1, From::kRoutedTwin, kBrief, 443), 0)
            << "a new address of the same /64 has a budget of its own";
        EXPECT_EQ(j.Connect(false, kTries, From::kOnLink, kPatient, 443), kTries)
            << "a source in another /64 is held back";
        ASSERT_TRUE(testing::Eventually([] { return MeterHolds("web.v6") == 2; }))
            << MeterHolds("web.v6");
        // As many sources of one /64 as the meter holds, twice over: one
        // more entry (the on-link peer's next connection comes after the
        // flood on the link), and the limit still binds the routed /64.
        ASSERT_EQ(j.Flood(false, 2 * kRoom, 443, ConnectionJudge::Spread::kOneNetwork), 2 * kRoom);
        EXPECT_EQ(j.Connect(false, 1, From::kOnLink, kPatient, 443), 1);
        EXPECT_EQ(MeterHolds("web.v6"), 3) << "one /64 fills the meter";
        EXPECT_EQ(j.Connect(false, 1, From::kRoutedTwin, kBrief, 443), 0);
        // IPv4 stays by address: the twin has a budget of its own.
        EXPECT_EQ(j.Connect(true, 5, From::kRouted, kPatient, 443), 5);
        EXPECT_EQ(j.Connect(true, 1, From::kRouted, kBrief, 443), 0);
        EXPECT_EQ(j.Connect(true, kTries, From::kRoutedTwin, kPatient, 443), kTries);
      });
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

// The safe apply on a runner of the test's choosing: nft and ss are the
// namespace's own, `ip` is whatever the row makes of it.
commands::CommandResult GuardApplyWith(exec::Runner& runner, const paths::Paths& p,
                                       const testing::TempDir& dir, const Json& document) {
  const std::string bundle =
      dir.Write("current.json", R"({"config_version":"v","bundle":)" + document.dump() +
                                    R"(,"signature":"","issued_at":""})");
  firewall::FirewallApplyEnv env{.runner = runner,
                                 .poll_interval = std::chrono::milliseconds(20),
                                 .clock = WallClock(),
                                 .files = DiskWriter()};
  return firewall::FirewallApplySafe(Context::Background(), p, "", bundle, nullptr, env);
}

// A host whose addresses cannot be read (no `ip`, an `ip` that fails or
// prints what is no listing) is still the node it was: a blocklist that
// holds its management network, its peer on it or its own address must not
// commit and cut SSH off. Either the apply refuses, or what it commits
// leaves SSH and the node's own connections open.
TEST(GuardKernel, AnUnreadableHostStillNeverDropsItself) {
  if (!GuardHaveTools()) GTEST_SKIP() << "nft, ip or ss missing";
  enum class Ip { kMissing, kFails, kGarbled };
  struct Case {
    const char* name;
    Ip ip;
    std::vector<std::string> extra;
    bool hold_routed = false;  // the routed peer holds an SSH session during the apply
  } cases[] = {
      {"no ip, the management network", Ip::kMissing, {"10.0.0.0/24"}},
      {"no ip, the peer on it", Ip::kMissing, {"10.0.0.2", "fd00::2"}},
      {"no ip, the IPv6 management network", Ip::kMissing, {"fd00::/64"}},
      {"ip fails, the management network", Ip::kFails, {"10.0.0.0/24", "fd00::/64"}},
      {"ip prints no listing, the management network", Ip::kGarbled, {"10.0.0.0/8"}},
      // ss still answers, but its peers are read only with the addresses.
      {"no ip, the peer of an SSH session", Ip::kMissing, {"198.51.100.2"}, true},
  };
  GuardEachRow<Case>(
      {}, GuardRowsWhere(cases, [](const Case&) { return true; }),
      [](const Case& c, ConnectionJudge& j, const paths::Paths& p, const testing::TempDir& dir) {
        exec::FakeRunner runner;
        runner.UseHost({"nft", "ss"});
        if (c.ip != Ip::kMissing) runner.Install("ip", "/nonexistent/ip");
        if (c.ip == Ip::kFails) {
          runner.Answer("/nonexistent/ip", exec::FakeRunner::Exited(1, "ip: cannot talk\n"));
        }
        if (c.ip == Ip::kGarbled) {
          runner.Answer("/nonexistent/ip", "1: lo: <LOOPBACK,UP> mtu 65536\n", 0);
        }
        if (c.hold_routed) {
          ASSERT_TRUE(j.Hold(true, From::kRouted));
        }
        commands::CommandResult r = GuardApplyWith(
            runner, p, dir,
            {{"firewall", {{"rules", {kSSHRule}}}}, {"blocklists", GuardBlocklist(c.extra)}});
        j.Release();
        if (!r.success) return;  // refused: nothing of the node was put at risk
        if (c.hold_routed) {
          EXPECT_EQ(j.Connect(true, kTries, From::kRouted), kTries)
              << "the peer of the session the apply ran under is cut off: " << r.detail.dump();
        }
        EXPECT_EQ(j.Connect(true, kTries), kTries)
            << "committed with SSH from the management network cut off: " << r.detail.dump();
        EXPECT_EQ(j.Connect(false, kTries), kTries) << r.detail.dump();
        EXPECT_EQ(SelfRefused(j), "");
      });
}

// Without nft the ipsets' chains come before the host's accept of
// established traffic, so a list naming the control plane would cut the
// node off from the party that could undo it. The routed peer plays the
// control plane here: the blocklist, a threat feed, fail2ban's ban and the
// mirror's rebuild each name its address (and the blocklist a network
// holding it), and it keeps reaching the node while the rest of what they
// list is dropped: without nft its address stays out of every ipset (and
// no managed table is used), with nft the table's never-drop set holds it.
TEST(GuardKernel, TheControlPlaneIsNeverDroppedWithOrWithoutNft) {
  struct Row {
    const char* name;
    bool nft;
  } rows[] = {{"ipset", false}, {"nft", true}};
  const std::string cp = testing::kRoutedV4;
  const std::string cp_net = "198.51.100.0/24";
  const Json doc = {{"cti_feeds", kScannerFeed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> programs =
        row.nft ? std::vector<std::string>{"nft", "ip", "ss"}
                : std::vector<std::string>{"ipset", "iptables", "ip6tables", "ip", "ss"};
    for (const std::string& prog : programs) {
      if (!exec::FindProgram(prog)) GTEST_SKIP() << prog << " missing";
    }
    if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
    EXPECT_TRUE(testing::JudgeInNamespace({}, [&](ConnectionJudge& j) {
      testing::TempRoot root;
      testing::TempDir dir;
      paths::Paths p{root.etc(), root.var()};
      root.Write("etc/endpoint.yaml", "endpoint:\n  url: https://" + cp + ":8443/\n");
      exec::FakeRunner host_programs;
      for (const std::string& prog : programs) host_programs.UseHost({prog});
      host_programs.Install("fail2ban-client");
      host_programs.Answer("fail2ban-client get sshd bantime", "600\n");
      host_programs.Answer("fail2ban-client set sshd banip", "1\n");
      ASSERT_EQ(j.Connect(true, kTries, From::kRouted), kTries) << "before";

      // The blocklist: the on-link peer is dropped beside the control plane.
      // With nft the table carries the feed's sets, so the apply names it.
      Json applied = {{"blocklists", GuardBlocklist({cp, cp_net, testing::kPeerV4})}};
      if (row.nft) applied["cti_feeds"] = kScannerFeed;
      commands::CommandResult r = GuardApplyWith(host_programs, p, dir, applied);
      ASSERT_TRUE(r.success) << r.detail.dump();
      if (!row.nft) {
        ASSERT_EQ(r.detail["engine"], "builtin-ipset") << r.detail.dump();
      }
      EXPECT_EQ(GuardConnect(j, true, false), 0) << "the blocklist's other entry";
      EXPECT_EQ(j.Connect(true, kTries, From::kRouted), kTries) << "after the blocklist";

      // A threat feed (of addresses), as the agent's feeds read the control
      // plane.
      auto synced = SyncScannerFeed(
          p,
          ipfeeds::Host{.runner = host_programs,
                        .clock = WallClock(),
                        .control_plane = [&p] { return firewall::RecordedControlPlane(p); }},
          doc, "add x " + cp + "\nadd x ::ffff:" + cp + "\nadd x 192.0.2.9\n");
      ASSERT_TRUE(synced) << synced.error().message();
      EXPECT_EQ(synced->LastError, "");
      // The table spares the control plane at every drop, so its list loads
      // whole; the ipsets cannot, so it stays out of them.
      EXPECT_EQ(synced->CountV4, row.nft ? 2 : 1);
      EXPECT_EQ(j.Connect(true, kTries, From::kRouted), kTries) << "after the feed";

      // fail2ban's ban through the command handler, then the mirror's
      // rebuild from fail2ban's own bans.
      Host host{host_programs, WallClock(), DiskWriter()};
      bans::Fail2banMirrorTools tools;
      tools.collect = [&](const Context&) -> Result<bans::Fail2banBans> {
        return bans::Fail2banBans{{{cp, 600}, {testing::kRoutedTwinV4, 600}}, {}};
      };
      bans::Fail2banBanMirror mirror(p, host, tools);
      for (const auto& [ip, done] :
           {std::pair{cp, false}, std::pair{std::string("::ffff:") + cp, false},
            std::pair{std::string(testing::kRoutedTwinV4), true}}) {
        commands::CommandResult b =
            bans::Fail2banAction(Context::Background(), p, "f2b",
                                 fmt::format(R"({{"action":"ban","jail":"sshd","ip":"{}"}})", ip),
                                 mirror, host_programs);
        EXPECT_EQ(b.success, done) << ip << b.detail.dump();
      }
      const Status rebuilt = mirror.Rebuild(Context::Background());
      EXPECT_TRUE(rebuilt) << rebuilt.error().message();
      EXPECT_EQ(j.Connect(true, kTries, From::kRouted), kTries) << "after the bans";

      const std::string tables =
          exec::Run(Context::Background(), {.argv = {"nft", "list", "tables"}}).out;
      if (row.nft) {
        const std::string never =
            exec::Run(Context::Background(),
                      {.argv = {"nft", "list", "set", std::string(firewallrender::kTableFamily),
                                std::string(firewallrender::kTableName),
                                std::string(firewallrender::kNeverDropSet4)}})
                .out;
        EXPECT_THAT(never, HasSubstr(cp)) << never;
        return;
      }
      const std::string sets = exec::Run(Context::Background(), {.argv = {"ipset", "list"}}).out;
      EXPECT_THAT(sets, HasSubstr("192.0.2.9")) << "the feed's other entry";
      EXPECT_THAT(sets, HasSubstr(testing::kRoutedTwinV4))
          << "the ban of the control plane's neighbour";
      for (const std::string& held : {cp, cp_net}) {
        EXPECT_EQ(sets.find(held + "\n"), std::string::npos) << held << " in\n" << sets;
        EXPECT_EQ(sets.find(held + " "), std::string::npos) << held << " in\n" << sets;
      }
      EXPECT_THAT(tables, Not(HasSubstr(firewallrender::kTableName)))
          << "the managed table was not used";
    }));
  }
}

// Without nft the drop sets are ipsets matched ahead of the accept of
// established traffic, so an address that joins the never-drop reading
// after they were loaded (the control plane moved, its name now resolving
// elsewhere) must leave every set a drop rule matches, or the node cannot
// even reach the control plane that would send the next apply.
TEST(GuardKernel, WithoutNftTheDropSetsFollowAMovedControlPlane) {
  for (const char* prog : {"ipset", "iptables", "ip6tables", "ip", "ss"}) {
    if (!exec::FindProgram(prog)) GTEST_SKIP() << prog << " missing";
  }
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  // The address it moves to lies in a network the blocklist lists, and an
  // address feed and the fail2ban mirror list it.
  struct Row {
    bool v4;
    const char* moved;
    const char* url_host;  // as the url spells it
    const char* listed;
    const char* also;   // the blocklist's other entry
    const char* other;  // the feed's other entry
    int filler = 0;     // more blocklist entries, up to the set's bound
  } rows[] = {
      {true, testing::kRoutedTwinV4, testing::kRoutedTwinV4, "198.51.100.0/24", testing::kPeerV4,
       "192.0.2.9"},
      // A blocklist set holding as many entries as it is made for: the
      // exception still has room.
      {true, testing::kRoutedTwinV4, testing::kRoutedTwinV4, "198.51.100.0/24", testing::kPeerV4,
       "192.0.2.9", 65534},
      // Not the on-link peer: without nft a listed neighbour's own neighbour
      // discovery is dropped, and the routed peer is reached through it.
      {false, testing::kRoutedTwinV6, "[2001:0db8:0005:0000:0000:0000:0000:0003]",
       "2001:db8:5::/64", "2001:db8:99::9", "2001:db8:77::9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moved);
    const std::string moved = row.moved;
    EXPECT_TRUE(testing::JudgeInNamespace({}, [&](ConnectionJudge& j) {
      testing::TempRoot root;
      testing::TempDir dir;
      paths::Paths p{root.etc(), root.var()};
      root.Write("etc/endpoint.yaml", "endpoint:\n  url: https://203.0.113.7:8443/\n");
      exec::FakeRunner host_programs;
      for (const char* prog : {"ipset", "iptables", "ip6tables", "ip", "ss"}) {
        host_programs.UseHost({prog});
      }
      std::vector<std::string> listed = {row.listed, row.also};
      for (int i = 0; i < row.filler; ++i) {
        listed.push_back(fmt::format("100.{}.{}.{}", 64 + i / 65536, i / 256 % 256, i % 256));
      }
      commands::CommandResult r =
          GuardApplyWith(host_programs, p, dir, {{"blocklists", GuardBlocklist(listed)}});
      ASSERT_TRUE(r.success) << r.detail.dump();
      ASSERT_EQ(r.detail["engine"], "builtin-ipset") << r.detail.dump();
      auto synced = SyncScannerFeed(
          p,
          ipfeeds::Host{.runner = host_programs,
                        .clock = WallClock(),
                        .control_plane = [&p] { return firewall::RecordedControlPlane(p); }},
          {{"cti_feeds", kScannerFeed}}, "add x " + moved + "\nadd x " + row.other + "\n");
      ASSERT_TRUE(synced) << synced.error().message();
      Host host{host_programs, WallClock(), DiskWriter()};
      bans::Fail2banMirrorTools tools;
      tools.collect = [&](const Context&) -> Result<bans::Fail2banBans> {
        return bans::Fail2banBans{{{moved, 600}}, {}};
      };
      bans::Fail2banBanMirror mirror(p, host, tools);
      ASSERT_TRUE(mirror.Rebuild(Context::Background()));
      ASSERT_EQ(j.Connect(row.v4, kTries, From::kRoutedTwin), 0) << "listed before it moved";

      root.Write("etc/endpoint.yaml",
                 std::string("endpoint:\n  url: https://") + row.url_host + ":8443/\n");
      const Status refreshed = firewall::RefreshNeverDrop(Context::Background(), host_programs, p);
      ASSERT_TRUE(refreshed) << refreshed.error().message();
      // What the drops cost the neighbour entries is not what is judged.
      j.ForgetNeighbours();
      EXPECT_EQ(j.Connect(row.v4, kTries, From::kRoutedTwin), kTries) << "after it moved";
      // Only that address left the sets: the rest of what they list stays.
      EXPECT_EQ(j.Connect(row.v4, kTries, From::kRouted), 0) << "its neighbour in " << row.listed;
      if (row.v4) {
        EXPECT_EQ(GuardConnect(j, true, false), 0) << "the on-link peer";
      }
      const std::string sets = exec::Run(Context::Background(), {.argv = {"ipset", "list"}}).out;
      EXPECT_THAT(sets, HasSubstr(row.other)) << sets;
    }));
  }
}

}  // namespace
}  // namespace nv
