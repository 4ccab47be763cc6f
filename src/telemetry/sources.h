// What the telemetry cycle reads from pieces other subsystems own. The agent's
// collaborators implement these; the cycle holds them by plain pointer and
// treats a null one as absent (it contributes nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "paths/paths.h"
#include "state/state.h"
#include "telemetry/current_policy.h"
#include "webstats/counters/health.h"

namespace nv::telemetry {

// The agent's state for pieces that record into it from the main loop; the
// agent binds it once it exists (unbound, records are dropped).
struct StateAccess {
  state::State* st = nullptr;
  std::function<Status()> save;  // the error of writing the state file
};

// The web statistics engine as its health samples see it.
class WebStatsHealth {
 public:
  virtual ~WebStatsHealth() = default;
  virtual bool Enabled() const = 0;
  // The channel to the control plane; absent when not created.
  virtual bool HasChannel() const = 0;
  // One snapshot of the engine's health, taken under the engine's lock.
  virtual webstats::Health Health() = 0;
  // The channel's counters, each an atomic read of its own.
  struct ChannelCounters {
    bool connected = false;
    std::int64_t reconnects = 0;
    std::int64_t dropped_pushes = 0;
  };
  virtual ChannelCounters Channel() const = 0;
};

// An IP feed syncer as the inventory reports it.
class FeedInventory {
 public:
  virtual ~FeedInventory() = default;
  // Parses the syncer's section of a bundle document and hands it over;
  // true when the settings changed. The error is the section parser's.
  virtual Result<bool> SetConfigFromBundle(const nlohmann::json& bundle) = 0;
  // The feeds as the node inventory reports them (a JSON object).
  virtual nlohmann::json InventorySection() = 0;
};

// Hands the current bundle's feed section to the syncer; true when its
// settings changed. A bundle that cannot be read gives false silently; a
// section that does not parse logs "<section> parse failed: <error>".
// bundle: the owner's decoded forms of the bundle (none: decoded afresh).
bool RefreshFeedConfig(const paths::Paths& p, FeedInventory* syncer, std::string_view section,
                       Logger& log, CurrentBundle* bundle = nullptr);

// The ban mirror as the inventory reports it.
class BanMirrorStatus {
 public:
  virtual ~BanMirrorStatus() = default;
  // The mirror's status (pending_count, set names, member counts, last
  // rebuild and error).
  virtual nlohmann::json StatusMap() = 0;
};

// The automatic ACME renewal of sites with SSL failover; the cycle runs it
// once per cycle and ignores the result (it logs its own outcome).
class FailoverRenewal {
 public:
  virtual ~FailoverRenewal() = default;
  virtual Status MaybeRenewFailoverSites(const Context& ctx) = 0;
};

// The agent's cluster-sync counter refresh, given the inventory's csync2
// section.
using Csync2Refresh = std::function<void(const nlohmann::json& csync2_section)>;

// One telemetry cycle (samples, summary, inventory, logs, events). The agent
// saves the state after it.
class TelemetryCycle {
 public:
  virtual ~TelemetryCycle() = default;
  // The cycle calls refresh_csync2 with the inventory's csync2 section when
  // that is an object, before it builds the samples that report the counters.
  virtual void Run(const Context& ctx, const Csync2Refresh& refresh_csync2) = 0;
  // The node id the ModSecurity collector stamps on its events; called when
  // the identity check at start adopts a new id.
  virtual void SetNodeHint(const std::string& node_id) = 0;
};

}  // namespace nv::telemetry
