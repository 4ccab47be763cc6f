#include "agent/collaborators.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "base/files.h"
#include "testing/netns.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::agent {
namespace {

class CollaboratorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
  }
  Collaborators Make() {
    return NewCollaborators(
        CollaboratorInputs{p_, cfg_, log_, RealHost(), nullptr, [] { return std::string(); }});
  }
  testing::TempRoot root_;
  paths::Paths p_;
  config::Config cfg_;
  std::string log_text_;
  Logger log_{"", [this](std::string_view l) { log_text_ += l; }};
};

TEST_F(CollaboratorsTest, ClusterSyncHandlerAndCounters) {
  auto c = Make();
  ASSERT_TRUE(c.handlers.contains("cluster_sync"));
  auto r = c.handlers["cluster_sync"](
      Context(), endpoint::Command{"id1", "cluster_sync", "null", {}}, nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail, (nlohmann::json{{"error", "commands: empty cluster_sync payload"}}));
  ASSERT_TRUE(c.csync2);
  EXPECT_EQ(c.csync2->ReadLastSuccessUnix(), 0);
  root_.Write("var/state/csync2_last_success", "99999999999\n");
  EXPECT_EQ(c.csync2->ReadLastSuccessUnix(), 99999999999);
}

TEST_F(CollaboratorsTest, AcmeHandlersArePlugged) {
  auto c = Make();
  for (const char* type : {"acme_preflight", "acme_issue"}) {
    ASSERT_TRUE(c.handlers.contains(type)) << type;
    auto r = c.handlers[type](Context(), endpoint::Command{"id1", type, "{}", {}}, nullptr);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["engine"], "builtin");
    EXPECT_EQ(r.detail["phase"], "payload") << type;
  }
}

TEST_F(CollaboratorsTest, FailoverRenewalUsesTheAgentState) {
  auto c = Make();
  ASSERT_TRUE(c.failover);
  // Without a stored bundle the check reports why it could not load one.
  EXPECT_FALSE(c.failover->MaybeRenewFailoverSites(Context()));
  ASSERT_TRUE(MkdirAll(p_.BundlesDir(), 0700));
  ASSERT_TRUE(WriteFileAtomic(p_.CurrentBundle(), R"({"config_version":"v1","bundle":{"sites":{"enable":true,
    "items":[{"enable":true,"id":"s1","name":"one","server_names":["one.test"],
    "ssl_failover":true,"tls":{"enable":true}}]}},"signature":"c2ln"})",
                              0600));
  state::State st;
  st.AcmeLastIssueUnix["s1"] = std::time(nullptr) - 60;
  int saves = 0;
  c.state->st = &st;
  c.state->save = [&] {
    ++saves;
    return Status{};
  };
  // No route anywhere: a lookup fails at once.
  NV_RUN_IN_NETNS({
    // Issued a minute ago, as the agent's state says: nothing to do.
    EXPECT_TRUE(c.failover->MaybeRenewFailoverSites(Context()));
    EXPECT_EQ(log_text_, "");
    // Without the stamp the site is due and its name is looked up.
    st.AcmeLastIssueUnix.clear();
    EXPECT_TRUE(c.failover->MaybeRenewFailoverSites(Context()));
    EXPECT_NE(log_text_.find("acme failover skip one: no DNS A records"), std::string::npos)
        << log_text_;
    EXPECT_EQ(saves, 0);
  });
}

TEST_F(CollaboratorsTest, OneSupervisorPerProcess) {
  // Two agents' pieces (a restart builds a new one): whichever starts second
  // returns at once, the other supervises until its context ends.
  auto first = Make();
  auto second = Make();
  Context ctx = Context().WithCancel();
  std::atomic<int> returned{0};
  std::jthread a([&] {
    first.csync2->Supervise(ctx);
    ++returned;
  });
  std::jthread b([&] {
    second.csync2->Supervise(ctx);
    ++returned;
  });
  EXPECT_TRUE(testing::Eventually([&] { return returned > 0; }));
  EXPECT_EQ(returned, 1);
  // The other one still supervises: a third start, from yet another agent,
  // finds it running and returns at once.
  auto third = Make();
  Context third_ctx = Context().WithCancel();
  std::atomic<bool> third_returned{false};
  std::jthread c([&] {
    third.csync2->Supervise(third_ctx);
    third_returned = true;
  });
  EXPECT_TRUE(testing::Eventually([&] { return third_returned.load(); }))
      << "a third start supervised beside the other";
  third_ctx.Cancel();
  c.join();
  EXPECT_EQ(returned, 1) << "the other one supervises until cancelled";
  ctx.Cancel();
  a.join();
  b.join();
  EXPECT_EQ(returned, 2);
}

TEST_F(CollaboratorsTest, Fail2banPieceAndHandlers) {
  auto c = Make();
  ASSERT_TRUE(c.fail2ban);
  for (const char* type : {"fail2ban_action", "ipset_action", "firewall_investigate"}) {
    ASSERT_TRUE(c.handlers.contains(type)) << type;
  }
  auto r = c.handlers["fail2ban_action"](
      Context(), endpoint::Command{"id1", "fail2ban_action", R"({"action":"nope"})", {}}, nullptr);
  EXPECT_EQ(r.detail, (nlohmann::json{{"error", "commands: invalid fail2ban action \"nope\""}}));
  r = c.handlers["ipset_action"](Context(), endpoint::Command{"id2", "ipset_action", "", {}},
                                 nullptr);
  EXPECT_EQ(r.detail, (nlohmann::json{{"error", "commands: empty ipset_action payload"}}));
  r = c.handlers["firewall_investigate"](
      Context(), endpoint::Command{"id3", "firewall_investigate", R"({"ip":"x"})", {}}, nullptr);
  EXPECT_EQ(r.detail,
            (nlohmann::json{{"error", "commands: invalid firewall_investigate ip \"x\""}}));
}

}  // namespace
}  // namespace nv::agent
