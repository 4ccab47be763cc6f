// What the firewall's kernel tests share: the safe apply as the agent runs
// it on the namespace's real programs, and a blocklist large enough to live
// in the table's sets.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "firewall/firewall_apply.h"
#include "paths/paths.h"
#include "testing/temp_root.h"

namespace nv::testing {

// Whether the programs the safe apply and the judge run are installed.
inline bool GuardHaveTools() {
  for (const char* p : {"nft", "ip", "ss"}) {
    if (!exec::FindProgram(p)) return false;
  }
  return true;
}

// The safe apply of the bundle holding document; the control plane counts
// as reached at once.
inline commands::CommandResult GuardApply(const paths::Paths& p, const TempDir& dir,
                                          const json::Json& document,
                                          const std::string& payload = "") {
  const std::string bundle =
      dir.Write("current.json", R"({"config_version":"v","bundle":)" + document.dump() +
                                    R"(,"signature":"","issued_at":""})");
  firewall::FirewallApplyEnv env{.runner = exec::DefaultRunner(),
                                 .poll_interval = std::chrono::milliseconds(20),
                                 .clock = WallClock(),
                                 .files = nv::DiskWriter()};
  return firewall::FirewallApplySafe(Context::Background(), p, payload, bundle, nullptr, env);
}

// 1000 addresses no peer has (IPv4, or IPv6 with v6_filler), so that the
// blocklist lives in the table's sets, and the extra entries.
inline json::Json GuardBlocklist(const std::vector<std::string>& extra, bool v6_filler = false) {
  json::Json items = json::Json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string e = v6_filler ? fmt::format("2001:db8:77::{:x}", i + 1)
                                    : fmt::format("198.18.{}.{}", i / 250, i % 250 + 1);
    items.push_back({{"enable", true}, {"cidr", e}});
  }
  for (const std::string& e : extra) items.push_back({{"enable", true}, {"cidr", e}});
  return {{"enable", true}, {"items", items}};
}

}  // namespace nv::testing
