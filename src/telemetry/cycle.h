// One telemetry cycle: the metric samples, the Lua engine's traffic summary,
// the node inventory document, then the site logs, the ModSecurity events and
// the node-wide nginx logs. Runs on the agent's main loop only; no step stops
// the cycle, each failure is one log line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "endpoint/messages.h"
#include "hoststats/hoststats.h"
#include "nginxprocess/nginxprocess.h"
#include "nginxtelemetry/status_reader.h"
#include "paths/paths.h"
#include "telemetry/log_shipping.h"
#include "telemetry/nginx_cache.h"
#include "telemetry/nginx_seams.h"
#include "telemetry/sources.h"

namespace nv::endpoint {
class Client;
}

namespace nv::telemetry {

using Samples = std::vector<endpoint::TelemetrySample>;
// The inventory document: section name to value (keys sorted, as the
// document is sent).
using InventoryDoc = json::Json;

// Pieces of the cycle that other subsystems provide. Each may be empty; an
// empty one contributes nothing (no samples, no key, no change).
struct TelemetrySeams {
  // The node inventory snapshot (an object; anything else counts as empty).
  std::function<InventoryDoc(const Context&)> collect_inventory;
  // Packet counters of the managed firewall table.
  std::function<Samples(const Context&, const std::string& ts)> packet_samples;
  // Sections stored under their key.
  std::function<json::Json(const Context&)> openresty_defaults;
  std::function<json::Json(const Context&)> dns_publication;
  // Enrichers that write into the document.
  std::function<void(const Context&, InventoryDoc&)> enrich_firewall;
  std::function<void(const Context&, InventoryDoc&)> enrich_exposure;
  std::function<void(const Context&, InventoryDoc&)> enrich_backups;
  std::function<void(const Context&, InventoryDoc&)> enrich_tls;
  std::function<void(const Context&, InventoryDoc&)> enrich_vhostctl;
  std::function<void(const Context&, InventoryDoc&)> enrich_fail2ban_mirror;
};

struct TelemetryCycleDeps {
  Host os;  // the clock of the cycle and of its pieces
  paths::Paths p{};
  config::Config cfg{};
  Logger* log = nullptr;
  std::shared_ptr<endpoint::Client> client{};
  // The agent's state; bound by the agent once it exists.
  std::shared_ptr<StateAccess> state{};
  // Optional pieces (null: absent). The plain pointers are owned by the
  // caller and outlive the cycle.
  std::unique_ptr<hoststats::Collector> host{};
  std::unique_ptr<nginxprocess::Collector> nginx_proc{};
  std::unique_ptr<ModsecCollector> modsec{};
  WebStatsHealth* webstats = nullptr;
  FeedInventory* cti = nullptr;
  FeedInventory* bot = nullptr;
  FailoverRenewal* failover = nullptr;
  // Unix seconds at which the node certificate expires.
  std::function<Result<std::int64_t>()> cert_expiry{};
  // The nginx pieces' own seams (status fetcher, prober) over the same host.
  NginxSeams nginx{.host = os};
  // Rule-set directories for modsecurity_crs; empty: the default scan.
  std::vector<std::string> crs_dirs{};
  // Prefix of the fixed host log locations (tests only).
  std::string log_root{};
  TelemetrySeams seams{};
};

class Cycle : public TelemetryCycle {
 public:
  explicit Cycle(TelemetryCycleDeps deps);

  void Run(const Context& ctx, const Csync2Refresh& refresh_csync2) override;
  void SetNodeHint(const std::string& node_id) override;

  Samples webstatsHealthSamples(const std::string& ts);

 private:
  state::State& st();
  const Clock& clock() const { return d_.os.clock; }
  Samples buildSamples(const Context& ctx, const std::string& ts,
                       const nginxtelemetry::Reading& nginx);
  InventoryDoc buildInventory(const Context& ctx, InventoryDoc doc);
  Context::Duration pushDeadline() const;
  void putFeedSection(FeedInventory* syncer, const char* key, InventoryDoc& doc);

  TelemetryCycleDeps d_;
  nginxtelemetry::StatusReader status_;
  // The apply's answer on the ModSecurity module at this cycle's nginx_config
  // section, for the drift section's rendering.
  bool modsecurity_available_ = false;
  // The nginx runs between cycles.
  NginxCaches nginx_caches_;
  nodeops::SectionCache<json::Json> drift_cache_;
  LogShipper shipper_;
  state::State detached_;  // records go here until the agent binds its state
};

}  // namespace nv::telemetry
