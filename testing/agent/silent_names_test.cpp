// The daemon while a customer's names never answer. Each case runs in
// network and mount namespaces of its own: a DNS server of the test's is the
// system's resolver there (a resolv.conf naming it) and stays silent for the
// names the bundle gives, the fake control plane listens on loopback beside
// it, and tmpfs covers nginx's directories. No nginx binary is found, so that
// nothing but the context stops an apply.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "testing/agent/agent_fixture.h"
#include "testing/dns_stub.h"
#include "testing/netns.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::DnsStub;
using ::testing::HasSubstr;
using ::testing::Not;
using Steady = std::chrono::steady_clock;

// One lookup's own limit: names asked one after another would start at
// least this far apart.
constexpr auto kOneLookup = 5s;

std::vector<std::string> Names(int n, const std::string& domain) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("origin{}.{}", i, domain));
  return out;
}

std::string Quoted(const std::vector<std::string>& names, const std::string& pattern) {
  std::string out;
  for (const auto& n : names) {
    out += (out.empty() ? "" : ",") + fmt::format(fmt::runtime(pattern), n);
  }
  return out;
}

// A site proxied to an upstream of the given names.
std::string UpstreamBundle(const std::vector<std::string>& names) {
  return R"({"proxy":{"upstreams":{"slow":{"nodes":[)" + Quoted(names, R"({{"host":"{}"}})") +
         R"(]}}},"sites":{"enable":true,"items":[{"enable":true,"id":"shop",
         "server_names":["shop.test"],"listen":[18080],
         "locations":[{"path":"/","handler":"proxy","upstream":"slow"}]}]}})";
}

// How far apart the first queries for the names came: names asked together
// come within moments of each other.
Steady::duration Spread(const std::vector<DnsStub::Query>& queries,
                        const std::vector<std::string>& names) {
  std::map<std::string, Steady::time_point> first;
  for (const auto& q : queries) first.emplace(q.name, q.at);
  if (first.empty()) return Steady::duration::max();
  Steady::time_point lo = Steady::time_point::max(), hi = Steady::time_point::min();
  for (const auto& n : names) {
    auto it = first.find(n);
    if (it == first.end()) return Steady::duration::max();
    lo = std::min(lo, it->second);
    hi = std::max(hi, it->second);
  }
  return hi - lo;
}

class SilentNames : public agent_testing::AgentIntegration {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and mounts";
    if (!testing::CanUnshare(true)) GTEST_SKIP() << "needs network and mount namespaces";
  }

  // Runs body in the namespaces with the control plane, the node and a DNS
  // server silent for the names; the daemon and the control plane are
  // stopped however body ends.
  void InNamespaces(const std::vector<std::string>& silent,
                    const std::function<void(DnsStub&)>& body) {
    EXPECT_TRUE(testing::RunInNamespace(
        [&] {
          for (const char* d : {"/var/log/nginx", "/etc/nginx"}) {
            ASSERT_EQ(::mount("nv-silent", d, "tmpfs", 0, "mode=0755"), 0) << d;
          }
          const std::string resolv = root_.Write("resolv.conf", "nameserver 127.0.0.1\n");
          ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
          std::map<std::string, std::vector<DnsStub::Answer>> table;
          for (const auto& n : silent) table[n] = {DnsStub::Silent()};
          DnsStub dns(table, 53);
          ASSERT_TRUE(dns.ok()) << dns.why();
          StartControlPlaneAndNode();
          if (HasFatalFailure()) return;
          WriteEndpoint(true, "nginx:\n  bin: " + root_.Sub("no-nginx-here") + "\n");
          struct Stop {
            SilentNames* t;
            ~Stop() {
              t->daemon_.reset();
              t->cp_->Close();
            }
          } stop{this};
          body(dns);
        },
        {.mount = true, .timeout = std::chrono::minutes(3)}));
  }

  std::string Timeline() const {
    std::string out;
    const auto all = cp_->Requests();
    for (const auto& r : all) {
      out += fmt::format(
          "{:>8} {}\n",
          std::chrono::duration_cast<std::chrono::milliseconds>(r.received - all.front().received)
              .count(),
          r.path);
    }
    return out;
  }
  // Heartbeats the control plane received after from and before to.
  std::size_t HeartbeatsBetween(Steady::time_point from, Steady::time_point to) const {
    std::size_t n = 0;
    for (const auto& r : cp_->RequestsTo("/v1/heartbeat"))
      n += r.received > from && r.received < to;
    return n;
  }
};

// An apply whose upstream has twelve names that never answer: the names are
// asked together, and heartbeats keep coming at their interval while the
// apply waits on them.
TEST_F(SilentNames, HeartbeatsKeepComingWhileAnApplyWaitsOnThem) {
  const auto names = Names(12, "slow.test");
  InNamespaces(names, [&](DnsStub& dns) {
    ASSERT_TRUE(cp_->PublishBundle(UpstreamBundle(names)));
    cp_->QueueCommand({"c-apply", "apply_config", "{}", std::nullopt});
    agent_testing::Daemon& d = Start();
    ASSERT_TRUE(WaitForAck("c-apply")) << d.Log();
    const auto ack = AckFor("c-apply");
    EXPECT_TRUE(ack->success) << ack->detail;
    EXPECT_THAT(ack->detail, HasSubstr("node \\\"origin11.slow.test\\\": host does not resolve"));

    const auto beats = cp_->RequestsTo("/v1/heartbeat");
    const auto acks = cp_->RequestsTo("/v1/commands/c-apply/ack");
    ASSERT_FALSE(beats.empty());
    ASSERT_EQ(acks.size(), 1u);
    // The first heartbeat brought the command; the apply took at least one
    // lookup's limit, a connect interval of 1 s several times over.
    EXPECT_GE(HeartbeatsBetween(beats.front().received, acks.front().received), 2u)
        << "heartbeats held while the apply ran\n"
        << d.Log();
    EXPECT_LT(Spread(dns.Queries(), names), kOneLookup) << "the names were not asked together";
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(15s), 0) << d.Log();
  });
}

// A site whose eight names never answer: the inventory's DNS publication
// asks them together, and no heartbeat waits for it.
TEST_F(SilentNames, ASitesNamesDelayNoHeartbeat) {
  const auto names = Names(8, "site.test");
  InNamespaces(names, [&](DnsStub& dns) {
    ASSERT_TRUE(cp_->PublishBundle(
        R"({"sites":{"enable":true,"items":[{"enable":true,"id":"shop","server_names":[)" +
        Quoted(names, R"("{}")") + "]}]}}"));
    agent_testing::Daemon& d = Start();
    // The first cycle looks the names up: it starts once the first heartbeat
    // has brought the bundle, and pushes its samples at its end.
    ASSERT_TRUE(agent_testing::Daemon::WaitFor(
        [&] { return !cp_->RequestsTo("/v1/inventory").empty(); }, 90s))
        << d.Log();
    const auto inventory = cp_->RequestsTo("/v1/inventory").front();
    auto doc = json::Parse(inventory.body);
    ASSERT_TRUE(doc);
    json::Json section = (*doc)["sections"]["dns_publication"];
    EXPECT_EQ(section["hostname_count"], 8) << section.dump();
    EXPECT_EQ(section["counts"]["not_published"], 8) << section.dump();
    const auto pulled = cp_->RequestsTo("/v1/config").front().received;
    const auto pushed = cp_->RequestsTo("/v1/telemetry").front().received;
    EXPECT_GE(HeartbeatsBetween(pulled, pushed), 2u)
        << "heartbeats held while the cycle looked the names up\n"
        << Timeline() << d.Log();
    EXPECT_LT(Spread(dns.Queries(), names), kOneLookup) << "the names were not asked together";
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(15s), 0) << d.Log();
  });
}

// SIGTERM while the apply's names are being looked up: the apply fails as
// interrupted, no name it cut short becomes a node left out, and nothing is
// switched, committed or counted as applied, although no nginx would have
// stopped it.
TEST_F(SilentNames, AStopDuringTheLookupsChangesNothing) {
  const auto names = Names(12, "slow.test");
  InNamespaces(names, [&](DnsStub& dns) {
    ASSERT_TRUE(cp_->PublishBundle(UpstreamBundle(names)));
    cp_->QueueCommand({"c-apply", "apply_config", "{}", std::nullopt});
    agent_testing::Daemon& d = Start();
    ASSERT_TRUE(dns.WaitFor(
        [&](const std::vector<DnsStub::Query>& qs) {
          return std::any_of(qs.begin(), qs.end(),
                             [](const DnsStub::Query& q) { return q.name == "origin0.slow.test"; });
        },
        60s))
        << d.Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(15s), 0) << d.Log();

    const auto ack = AckFor("c-apply");
    ASSERT_TRUE(ack) << d.Log();
    EXPECT_FALSE(ack->success) << ack->detail;
    auto detail = json::Parse(ack->detail);
    ASSERT_TRUE(detail) << ack->detail;
    EXPECT_EQ((*detail)["error"], "interrupted: agent stopping");
    EXPECT_EQ((*detail)["phase"], "render");
    EXPECT_FALSE(detail->contains("warnings")) << ack->detail;
    EXPECT_THAT(d.Log(), Not(HasSubstr("left out")));
    EXPECT_FALSE(FileExists(var_ + "/active/generated")) << "a tree was switched in";
    const json::Json st = State();
    EXPECT_EQ(st.value("applied_version", "x"), "");
    EXPECT_EQ(st.value("apply_success_total", -1), 0);
    EXPECT_EQ(st["handled_commands"]["c-apply"], "failed");
  });
}

}  // namespace
}  // namespace nv
