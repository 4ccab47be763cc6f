#include "firewall/ipset_blocklist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exec_fake.h"
#include "base/files.h"
#include "base/json.h"
#include "testing/netns.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::firewall {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SplitBlocklistCIDRs, FamiliesWithoutRepeats) {
  auto [v4, v6] = SplitBlocklistCIDRs({" 10.0.0.1 ", "", "2001:db8::1", "10.0.0.1", "10.0.0.0/8"});
  EXPECT_EQ(v4, (std::vector<std::string>{"10.0.0.1", "10.0.0.0/8"}));
  EXPECT_EQ(v6, (std::vector<std::string>{"2001:db8::1"}));
}

std::string ShOut(const std::string& cmd) {
  auto out = exec::Run(Context::Background(), {.argv = {"/bin/sh", "-c", cmd}});
  return out.ok() ? out.out : "ERROR: " + out.out;
}

std::string Bundle(const testing::TempDir& dir, const std::vector<std::string>& entries) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& e : entries) items.push_back({{"enable", true}, {"cidr", e}});
  nlohmann::json doc = {{"blocklists", {{"enable", true}, {"items", items}}}};
  return dir.Write("current.json", R"({"config_version":"v","bundle":)" + doc.dump() +
                                       R"(,"signature":"","issued_at":""})");
}

std::vector<std::string> Hosts(int n, const std::string& prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(prefix + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  return out;
}

// The whole fallback on the real ipset and iptables, nft hidden through
// the runner.
TEST(IpsetBlocklistKernel, LoadSwapAndRollback) {
  if (!exec::FindProgram("ipset") || !exec::FindProgram("iptables")) {
    GTEST_SKIP() << "ipset/iptables not installed";
  }
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    exec::FakeRunner no_nft;
    no_nft.UseHost({"ipset", "iptables", "ip6tables", "ip", "ss"});
    ManualClock clock;
    FirewallApplyEnv env{.runner = no_nft,
                         .poll_interval = std::chrono::milliseconds(10),
                         .clock = clock,
                         .files = nv::DiskWriter()};
    auto apply = [&](const std::vector<std::string>& entries, ConnectivityProbe probe = nullptr) {
      return testing::DriveClock(clock, std::chrono::milliseconds(10), [&] {
        return FirewallApplySafe(Context::Background(), p, R"({"rollback_timeout_seconds":1})",
                                 Bundle(dir, entries), probe, env);
      });
    };

    // Links planted at both snapshot files are replaced, never written
    // through.
    const std::string outside = dir.Write("outside", "keep\n");
    ASSERT_TRUE(MkdirAll(p.FirewallDir(), 0755).has_value());
    for (const std::string& f : {IpsetSnapshotPath(p), IpsetActivePath(p)}) {
      ASSERT_EQ(::symlink(outside.c_str(), f.c_str()), 0) << f;
    }

    // 1500 IPv4 entries: only the IPv4 set and only iptables get work.
    std::vector<std::string> first = Hosts(1500, "10.20.");
    first.push_back("-exist");  // refused, never an ipset option
    commands::CommandResult r = apply(first);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["engine"], "builtin-ipset");
    EXPECT_EQ(r.detail["phase"], "commit");
    EXPECT_EQ(r.detail["blocklist_entries"], 1500);
    EXPECT_EQ(r.detail["blocklist_invalid_entries"], 1);
    EXPECT_TRUE(r.detail.contains("ip6tables_bin"));
    EXPECT_THAT(ShOut("ipset list norvale_blocklist4 | grep -c '^10\\.20\\.'"), HasSubstr("1500"));
    EXPECT_THAT(ShOut("ipset list -n"), Not(HasSubstr("norvale_blocklist6")));
    EXPECT_THAT(
        ShOut("iptables -S"),
        HasSubstr("-A NORVALE_BLOCKLIST -m set --match-set norvale_blocklist4 src -j DROP"));
    EXPECT_THAT(ShOut("ip6tables -S"), Not(HasSubstr("NORVALE_BLOCKLIST")));
    EXPECT_EQ(*ReadFile(outside), "keep\n");
    for (const std::string& f : {IpsetSnapshotPath(p), IpsetActivePath(p)}) {
      struct stat st {};
      ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    const std::string active = *ReadFile(IpsetActivePath(p));
    EXPECT_THAT(active, HasSubstr("add norvale_blocklist4 10.20.0.1"));
    EXPECT_THAT(active, Not(HasSubstr("-new")));

    // Second run with IPv6: the sets are swapped in whole, the jump not doubled.
    std::vector<std::string> second = Hosts(1200, "10.30.");
    second.push_back("2001:db8::/48");
    r = apply(second);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_THAT(ShOut("ipset list norvale_blocklist4"), Not(HasSubstr("10.20.0.1")));
    EXPECT_THAT(ShOut("ipset list norvale_blocklist4"), HasSubstr("10.30.0.1"));
    EXPECT_THAT(ShOut("ipset list norvale_blocklist6"), HasSubstr("2001:db8::/48"));
    EXPECT_THAT(ShOut("iptables -S INPUT | grep -c 'NORVALE_BLOCKLIST'"), HasSubstr("1"));
    EXPECT_THAT(ShOut("ip6tables -S"), HasSubstr("--match-set norvale_blocklist6 src -j DROP"));

    // Third run never confirmed: both sets go back to the second run's
    // members, although iptables holds them in use.
    std::vector<std::string> third = Hosts(1100, "10.40.");
    third.push_back("2001:db8:ffff::1");
    r = apply(third, [](const Context&) { return false; });
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "rollback");
    EXPECT_EQ(r.detail["rolled_back"], true);
    EXPECT_EQ(r.detail["reason"], "connectivity not confirmed within rollback timeout");
    EXPECT_FALSE(r.detail.contains("rollback_error")) << r.detail.dump();
    EXPECT_FALSE(r.detail.contains("error"));
    const std::string v4 = ShOut("ipset list norvale_blocklist4");
    EXPECT_THAT(v4, HasSubstr("10.30.0.1"));
    EXPECT_THAT(v4, Not(HasSubstr("10.40.0.1")));
    EXPECT_THAT(ShOut("ipset list norvale_blocklist6"), HasSubstr("2001:db8::/48"));
    EXPECT_THAT(ShOut("ipset list -n"), Not(HasSubstr("-old")));
    EXPECT_THAT(*ReadFile(IpsetSnapshotPath(p)), Not(HasSubstr("norvale_blocklist4-new")));
  });
}

// The jump to the sets stands first in INPUT, before any loopback accept of
// the host's: the sets never hold the node, its network or loopback, and
// what is kept out is counted.
TEST(IpsetBlocklistKernel, NeverHoldsTheNode) {
  for (const char* p : {"ipset", "iptables", "ip", "ss"}) {
    if (!exec::FindProgram(p)) GTEST_SKIP() << p << " missing";
  }
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    ASSERT_THAT(ShOut("ip addr add 10.77.0.1/24 dev lo && echo ok"), HasSubstr("ok"));
    exec::FakeRunner no_nft;
    no_nft.UseHost({"ipset", "iptables", "ip6tables", "ip", "ss"});
    FirewallApplyEnv env{.runner = no_nft, .clock = WallClock(), .files = nv::DiskWriter()};
    std::vector<std::string> entries = Hosts(1000, "10.20.");
    for (const char* self : {"10.77.0.1", "10.77.0.0/16", "127.0.0.1", "::1"}) {
      entries.push_back(self);
    }
    entries.push_back("10.77.200.9");  // inside the refused /16, not the node's
    commands::CommandResult r =
        FirewallApplySafe(Context::Background(), p, "", Bundle(dir, entries), nullptr, env);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["blocklist_self_entries"], 4) << r.detail.dump();
    const std::string v4 = ShOut("ipset list norvale_blocklist4");
    EXPECT_THAT(v4, HasSubstr("10.20.0.1"));
    EXPECT_THAT(v4, HasSubstr("10.77.200.9"));
    for (const char* self : {"10.77.0.", "10.77.0.0/16", "127.0.0.1"}) {
      EXPECT_THAT(v4, Not(HasSubstr(self)));
    }
    EXPECT_THAT(ShOut("ipset list -n"), Not(HasSubstr("norvale_blocklist6")));
  });
}

TEST(IpsetBlocklistKernel, RollbackEmptiesSetsThatDidNotExist) {
  if (!exec::FindProgram("ipset") || !exec::FindProgram("iptables")) {
    GTEST_SKIP() << "ipset/iptables not installed";
  }
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    paths::Paths p{root.etc(), root.var()};
    ManualClock clock;
    commands::CommandResult r = testing::DriveClock(clock, std::chrono::milliseconds(10), [&] {
      return ApplyBlocklistIpset(
          Context::Background(), p, Hosts(1000, "10.50."), [](const Context&) { return false; },
          std::chrono::milliseconds(100), commands::Report(), exec::DefaultRunner(),
          std::chrono::milliseconds(10), clock, DiskWriter());
    });
    EXPECT_EQ(r.detail["phase"], "rollback");
    EXPECT_FALSE(r.detail.contains("rollback_error")) << r.detail.dump();
    EXPECT_THAT(ShOut("ipset list norvale_blocklist4"), Not(HasSubstr("10.50.")));
  });
}

}  // namespace
}  // namespace nv::firewall
