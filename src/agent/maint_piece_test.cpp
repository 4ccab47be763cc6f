#include "agent/maint_piece.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/host_fake.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::agent {
namespace {

TEST(MaintPieceTest, PlugsTheMaintenanceCommands) {
  testing::TempDir root;
  paths::Paths p{.EtcDir = root.Sub("etc"), .VarDir = root.Sub("var")};
  root.Write("etc/endpoint.yaml", "x");
  root.Write("nginx/sites-enabled/old.conf", "# unmanaged\n");
  testing::ScopedEnv nginx_root("NV_NGINX_CONFIG_ROOT", root.Sub("nginx"));
  config::Config cfg = config::Default(p);
  cfg.nginx.bin = root.Sub("no-nginx-here");
  Logger log("", [](std::string_view) {});
  // The service manager's programs answer nothing; nft runs for real.
  TestHost host;
  host.programs.Install("systemctl").Install("journalctl").UseHost({"nft"});
  host.programs.Answer("systemctl", "").Answer("journalctl", "");
  std::map<std::string, Handler> handlers;
  addMaintenanceHandlers(handlers, {.p = p, .cfg = cfg, .log = log, .host = host});

  for (const char* type : {"backup_run", "backup_restore", "service_action", "auditd_action",
                           "packages_update", "diagnostics_run", "retire_unmanaged_vhosts"}) {
    EXPECT_TRUE(handlers.contains(type)) << type;
  }
  auto run = [&](const std::string& type, const std::string& payload) {
    return handlers.at(type)(Context(), {"id-1", type, payload, std::nullopt},
                             [](const Context&) { return true; });
  };
  commands::CommandResult r = run("backup_run", "");
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["contents"], nlohmann::json({p.EtcDir}));

  // The agent's nginx setting reaches the handlers that run nginx.
  r = run("retire_unmanaged_vhosts",
          R"({"files":[")" + root.Sub("nginx/sites-enabled/old.conf") + R"("]})");
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["nginx_skipped"], true);
  // Diagnostics read the firewall: only inside a namespace of our own.
  NV_RUN_IN_NETNS({
    r = run("diagnostics_run", "");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.detail["checks"]["nginx"], nlohmann::json({{"available", false}}));
    EXPECT_EQ(r.detail["checks"]["connectivity"],
              nlohmann::json({{"evaluable", true}, {"control_plane_reachable", true}}));
  });
}

}  // namespace
}  // namespace nv::agent
