// One telemetry cycle: the metric samples, the Lua engine's traffic summary,
// the node inventory document, then the site logs, the ModSecurity events and
// the node-wide nginx logs. Runs on the agent's main loop only; no step stops
// the cycle, each failure is one log line.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// The pieces that return a value (the snapshot, the packet counters and the
// two sections stored under their key) run on a thread of their own under a
// deadline (see StepRunner): what they capture must stay valid on its own
// (shared or process-wide), as one that overruns is left to end in the
// background. The enrichers run on the cycle's own thread under a deadline.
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
  // The decoded forms of the bundle the pieces above share with the cycle;
  // the cycle makes its own when there is none.
  std::shared_ptr<CurrentBundle> bundle{};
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
  // How long one step of the collection may take; zero: the telemetry
  // period, but never less than kStepLimitFloor.
  Context::Duration step_limit{};
};

// A step may take at least this long whatever the period: an inventory
// snapshot runs a dozen programs, each allowed seconds.
inline constexpr std::chrono::seconds kStepLimitFloor{30};
// How long closing waits for steps that overran to end once cancelled.
inline constexpr std::chrono::seconds kStepStopWait{3};

// Runs collectors on worker threads kept from step to step, each under a
// deadline, so that one that overruns (a peer that stopped answering, a call
// that ignores its context) is reported as timed out, cancelled and left to
// end in the background on its worker while the caller goes on. A step still running from an
// earlier call is not started again until it has ended: steps never pile up, and a step never races
// its own later run over what it captured. Used from one thread.
class StepRunner {
 public:
  explicit StepRunner(Logger& log);
  // Cancels the steps still running and waits up to kStepStopWait for them;
  // one that still has not ended (a call that ignores its context) is let go
  // with a log line rather than holding up the agent's stop.
  ~StepRunner();
  StepRunner(const StepRunner&) = delete;
  StepRunner& operator=(const StepRunner&) = delete;

  // fn's value, or nothing when it overran limit (or ctx ended first) or is
  // still running from an earlier call; each of those is logged.
  template <typename T>
  std::optional<T> Run(const Context& ctx, std::string_view name, Context::Duration limit,
                       std::function<T(const Context&)> fn) {
    auto out = std::make_shared<std::optional<T>>();
    const bool done =
        RunStep(ctx, name, limit, [out, fn = std::move(fn)](const Context& c) { *out = fn(c); });
    if (!done) return std::nullopt;
    return std::move(*out);
  }

  // The steps that overran and have not ended yet.
  std::vector<std::string> Running();

 private:
  struct Worker;
  bool RunStep(const Context& ctx, std::string_view name, Context::Duration limit,
               std::function<void(const Context&)> body);
  // Forgets the steps that have ended since they overran.
  void Reap();
  // A worker without a step, started when every one has a step.
  Worker& IdleWorker();

  Logger& log_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // The steps that overran and have not ended, each on its worker.
  std::map<std::string, Worker*, std::less<>> running_;
};

// The engine's summary as it may leave the node. Its keys are made of data:
// $uri keeps ";jsessionid=..." and decodes "%3Faccess_token%3D...", so they
// pass the masker as text, and the entries of keys that are one once masked
// are added up.
std::map<std::string, endpoint::SummaryEntry> MaskedSummary(
    std::map<std::string, endpoint::SummaryEntry> entries);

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
  Context::Duration stepLimit() const;
  // Runs a step that shares the cycle's state on the cycle's own thread,
  // under a deadline of a step: what it calls must keep to its context.
  void OnCycleThread(const Context& ctx, const std::function<void(const Context&)>& step);
  void putFeedSection(FeedInventory* syncer, const char* key, InventoryDoc& doc);

  TelemetryCycleDeps d_;
  nginxtelemetry::StatusReader status_;
  // The apply's answer on the ModSecurity module at this cycle's nginx_config
  // section, for the drift section's rendering.
  bool modsecurity_available_ = false;
  // The nginx runs between cycles.
  NginxCaches nginx_caches_;
  nodeops::SectionCache<json::Json> drift_cache_{nodeops::kSectionMaxAge, &nginx_caches_.pacer};
  LogShipper shipper_;
  StepRunner steps_;
  state::State detached_;  // records go here until the agent binds its state
};

}  // namespace nv::telemetry
