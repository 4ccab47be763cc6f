#include "agent/telemetry_piece.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/exec_fake.h"
#include "base/json.h"
#include "telemetry/telemetry_test_support.h"
#include "testing/temp_root.h"

namespace nv::agent {
namespace {

using telemetry::FakeModsec;
using ::testing::ElementsAre;

// The agent's own telemetry tick over the real cycle: the cycle's state
// changes (the WAF fold, the csync2 refresh) reach agent.json.
TEST(TelemetryPieceTest, TheAgentRunsTheCycleAndSavesItsState) {
  testing::TempRoot root;
  testing::ScopedEnv nginx_root{"NV_NGINX_CONFIG_ROOT", root.Sub("nginx")};
  auto cp = fakecp::FakeControlPlane::Start();
  ASSERT_TRUE(cp) << cp.error().message();
  ManualClock clock{FromUnixSeconds(1'800'000'000)};
  // nginx runs answer nothing: no configuration test, no dump.
  exec::FakeRunner runner{exec::FakeRunner::Exited(1)};
  const Host host{runner, clock, DiskWriter()};
  testing::CapturedLog captured;
  Context ctx;
  root.Write("var/telemetry/summary.json", R"({"events": {"waf_events_total": 5}})");
  root.Write("var/bundles/current.json",
             R"({"config_version":"v1","bundle":{"sites":{"enable":true,"items":[)"
             R"({"enable":true,"id":"s1","name":"shop"}]}},"signature":"","issued_at":""})");
  root.Write("host/var/log/nginx/sites/shop.access.log", "GET / HTTP/1.1\n");

  Collaborators c;
  telemetry::TelemetryCycleDeps d{.os = host};
  d.p = paths::Paths{root.etc(), root.var()};
  d.cfg.nginx.bin = "/bin/true";
  runner.Install(d.cfg.nginx.bin);
  d.log = &captured.logger();
  d.client = telemetry::NodeClient(**cp);
  d.state = c.state;
  d.nginx.fetch = [](const Context&, const std::string&) -> Result<nginxtelemetry::HttpReply> {
    return Fail(Error("connection refused"));
  };
  d.crs_dirs = {root.Sub("crs")};
  d.log_root = root.Sub("host");
  auto modsec = std::make_unique<FakeModsec>();
  FakeModsec* m = modsec.get();
  m->Add("e1");
  d.modsec = std::move(modsec);
  d.seams.collect_inventory = [](const Context&) {
    return telemetry::InventoryDoc{{"csync2", {{"conflicts", {"x"}}}}};
  };
  c.telemetry = std::make_unique<telemetry::Cycle>(std::move(d));

  agent::Deps ad;
  ad.p = paths::Paths{root.etc(), root.var()};
  ad.cfg = config::Default(ad.p);
  ad.log = &captured.logger();
  ad.st.NodeID = "node-7";
  ad.collab = std::move(c);
  Agent agent(host, std::move(ad));
  agent.telemetry(ctx);

  std::vector<std::string> paths;
  for (const auto& r : (*cp)->Requests()) paths.push_back(r.path);
  EXPECT_THAT(paths, ElementsAre("/v1/telemetry", "/v1/inventory", "/v1/logs",
                                 "/v1/modsecurity/events", "/v1/telemetry"));
  EXPECT_EQ(telemetry::Bodies(**cp, "/v1/logs")[0]["lines"][0]["vhost"], "shop");
  EXPECT_EQ(m->settings.NodeHint, "node-7");
  auto saved = state::Load(paths::Paths{root.etc(), root.var()});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->WAFEventsTotal, 5);
  EXPECT_EQ(saved->NginxWAFSnapshot, 5);
  EXPECT_EQ(saved->Csync2Conflicts, 1);
  EXPECT_EQ(saved->NodeID, "node-7");
}

}  // namespace
}  // namespace nv::agent
