#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "endpoint/client.h"
#include "firewall/firewall_apply.h"
#include "testing/fakecp/server.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using ::testing::HasSubstr;

std::string Bundle(const testing::TempDir& dir, const std::string& firewall) {
  return dir.Write("current.json", R"({"config_version":"v","bundle":{"firewall":)" + firewall +
                                       R"(},"signature":"","issued_at":""})");
}

// The control plane listens on loopback; a ruleset that drops new loopback
// connections cuts the node off from it, and only a probe over a new
// connection notices.
TEST(FirewallE2E, RollbackWhenTheNewRulesetCutsTheControlPlaneOff) {
  if (!exec::FindProgram("nft")) GTEST_SKIP() << "nft not installed";
  NV_RUN_IN_NETNS({
    auto cp = fakecp::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    auto pair = (*cp)->IssueNodeCertificate("node-1");
    ASSERT_TRUE(pair);
    auto roots = endpoint::ServerRoots((*cp)->ca().cert_pem());
    ASSERT_TRUE(roots);
    auto kp = crypto::LoadX509KeyPair(pair->cert_pem, pair->key_pem);
    ASSERT_TRUE(kp);
    endpoint::Client pooled = endpoint::NewMTLSClient((*cp)->URL(), *roots, std::move(*kp));
    ASSERT_TRUE(pooled.Whoami(Context::Background()));

    int fresh_true = 0, fresh_false = 0, kept_alive_true = 0;
    firewall::ConnectivityProbe probe = [&](const Context& ctx) {
      Context limited = ctx.WithTimeout(std::chrono::seconds(2));
      if (pooled.Heartbeat(limited, {})) kept_alive_true++;
      const bool ok = endpoint::FreshClient(pooled).Heartbeat(limited, {}).has_value();
      limited.Cancel();
      (ok ? fresh_true : fresh_false)++;
      return ok;
    };

    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    firewall::FirewallApplyEnv env{.runner = exec::DefaultRunner(),
                                   .poll_interval = std::chrono::milliseconds(50),
                                   .clock = WallClock(),
                                   .files = nv::DiskWriter()};
    const std::string port = std::to_string((*cp)->port());

    // A ruleset that admits the control plane's port commits.
    commands::CommandResult r = firewall::FirewallApplySafe(
        Context::Background(), p, R"({"rollback_timeout_seconds":5})",
        Bundle(dir, R"({"allow_loopback":false,"rules":[{"name":"ssh","ports":[22]},)"
                    R"({"name":"cp","ports":[)" +
                        port + "]}]}"),
        probe, env);
    EXPECT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["phase"], "commit");
    EXPECT_GE(fresh_true, 1);

    // Without that rule new connections to it are dropped: rolled back.
    fresh_true = fresh_false = kept_alive_true = 0;
    r = firewall::FirewallApplySafe(
        Context::Background(), p, R"({"rollback_timeout_seconds":1})",
        Bundle(dir, R"({"allow_loopback":false,"rules":[{"name":"ssh","ports":[22]}]})"), probe,
        env);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "rollback") << r.detail.dump();
    EXPECT_EQ(r.detail["rolled_back"], true);
    EXPECT_FALSE(r.detail.contains("rollback_error")) << r.detail.dump();
    EXPECT_GE(fresh_false, 1);
    EXPECT_EQ(fresh_true, 0);
    EXPECT_GE(kept_alive_true, 1) << "the kept-alive connection still got through";

    // The committed ruleset is back: new connections reach the control plane.
    EXPECT_TRUE(endpoint::FreshClient(pooled).Heartbeat(Context::Background(), {}));
    (*cp)->Close();
  });
}

}  // namespace
}  // namespace nv
