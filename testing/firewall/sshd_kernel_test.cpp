// The firewall against a real OpenSSH sshd in the node's namespace: who
// earns the shield of a logged-in operator, and where SSH is served. Each
// is judged by real connections from the routed peer (a connection counts
// only when it reads the listener's banner) and real logins with a
// throw-away key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "firewall/firewall_apply.h"
#include "testing/firewall/guard_apply.h"
#include "testing/firewall/ssh_judge.h"
#include "testing/firewall/test_sshd.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using json::Json;
using testing::ConnectionJudge;
using ::testing::HasSubstr;
using From = ConnectionJudge::From;

constexpr int kSshdTries = 3;

bool SshdHaveTools() { return testing::GuardHaveTools() && testing::TestSshd::Available(); }

int SshdRefused(ConnectionJudge& j, bool v4, From from, int port) {
  return j.Connect(v4, 1, from, ConnectionJudge::kBrief, port);
}

// A bare TCP connection to sshd (it reads sshd's banner and holds the
// connection, as sshd allows for two minutes) earns its source nothing:
// the blocklist that lists the peer's networks drops it, and it reaches no
// :443. A session logged in with a key does earn the shield, for its own
// address alone: another address of the same listed /24, and the peer's
// IPv6 address without a session, stay dropped.
TEST(GuardKernelSshd, OnlyALoggedInSessionEarnsTheShield) {
  if (!SshdHaveTools()) GTEST_SKIP() << "nft, ip, ss, sshd or ssh missing";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  const Json rules = {{{"name", "ssh"}, {"ports", {22}}}, {{"name", "web"}, {"ports", {443}}}};
  const Json open = {{"firewall", {{"rules", rules}}}};
  const Json blocked = {
      {"firewall", {{"rules", rules}}},
      {"blocklists", testing::GuardBlocklist({"198.51.100.0/24", "2001:db8:5::/64"})}};
  EXPECT_TRUE(testing::JudgeInNamespace({.listen_ports = {443}}, [&](ConnectionJudge& j) {
    auto sshd = testing::TestSshd::Start({22});
    ASSERT_TRUE(sshd) << sshd.error().message();
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};

    ASSERT_TRUE(j.Hold(true, From::kRouted, 22)) << "sshd's banner over IPv4";
    ASSERT_TRUE(j.Hold(false, From::kRouted, 22)) << "sshd's banner over IPv6";
    commands::CommandResult r = testing::GuardApply(p, dir, blocked);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(SshdRefused(j, true, From::kRouted, 443), 0) << "a bare connection's IPv4 source";
    EXPECT_EQ(SshdRefused(j, false, From::kRouted, 443), 0) << "a bare connection's IPv6 source";

    j.Release();
    ASSERT_TRUE(testing::GuardApply(p, dir, open).success);
    ASSERT_TRUE(j.Login(true, From::kRouted, 22, (*sshd)->user_key())) << (*sshd)->Log();
    r = testing::GuardApply(p, dir, blocked);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(j.Connect(true, kSshdTries, From::kRouted, ConnectionJudge::kPatient, 443),
              kSshdTries)
        << "the logged-in operator's address";
    EXPECT_EQ(SshdRefused(j, true, From::kRoutedTwin, 443), 0) << "its /24 beside it";
    EXPECT_EQ(SshdRefused(j, false, From::kRouted, 443), 0) << "its IPv6 address, not logged in";
    j.Release();
  }));
}

}  // namespace
}  // namespace nv
