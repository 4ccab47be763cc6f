// The pieces of later subsystems that the agent holds. Each is absent (null)
// until its subsystem plugs it in; the agent behaves for an absent one as for
// a command type without a built-in (its hook, else "no handler installed").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "commands/hooks.h"
#include "config/config.h"
#include "endpoint/messages.h"
#include "paths/paths.h"
#include "state/state.h"
#include "webstats/counters/health.h"

namespace nv::endpoint {
class Client;
}

namespace nv::agent {

// The connectivity check the agent lends to handlers: a bare heartbeat with
// a 5-second limit; true when the control plane answered.
using ConnectivityProbe = std::function<bool(const Context&)>;

// A built-in handler of a command type; it looks for its own hook.
using Handler = std::function<commands::CommandResult(const Context&, const endpoint::Command&,
                                                      const ConnectivityProbe&)>;

// The apply engine: renders and applies a stored bundle (or runs the
// apply_config hook).
class ApplyEngine {
 public:
  virtual ~ApplyEngine() = default;
  virtual commands::CommandResult RunApply(const Context& ctx, const std::string& command_id,
                                           const std::string& payload,
                                           const std::string& bundle_path) = 0;
  // Finishes an apply that the agent's previous run left cut short (a crash
  // between the switch and the commit), before anything else touches nginx.
  virtual Status RecoverInterrupted(const Context& ctx) {
    (void)ctx;
    return {};
  }
};

// One IP feed syncer (threat intelligence or bot).
class FeedSyncer {
 public:
  struct Forced {
    nlohmann::json feeds;  // feed id or type -> status record; null when none
    std::optional<Error> error;
  };
  virtual ~FeedSyncer() = default;
  // The syncer's task; returns when ctx ends or the syncer is closed.
  virtual void Run(const Context& ctx) = 0;
  virtual void Close() = 0;
  // A non-blocking wake-up; one pending wake-up absorbs the next.
  virtual void Wake() = 0;
  // Parses the syncer's section of a bundle document and hands it over;
  // true when the settings changed. The error is the section parser's.
  virtual Result<bool> SetConfigFromBundle(const nlohmann::json& bundle) = 0;
  virtual Forced SyncForced(const Context& ctx) = 0;
  virtual Status RepopulateFromCache(const Context& ctx) = 0;
  // The feeds as the node inventory reports them (a JSON object).
  virtual nlohmann::json InventorySection() = 0;
};

// Hands the current bundle's feed section to the syncer; true when its
// settings changed. A bundle that cannot be read gives false silently; a
// section that does not parse logs "<section> parse failed: <error>".
bool RefreshFeedConfig(const paths::Paths& p, FeedSyncer* syncer, std::string_view section,
                       Logger& log);

class FirewallApplier {
 public:
  virtual ~FirewallApplier() = default;
  virtual commands::CommandResult ApplySafe(const Context& ctx, const std::string& payload,
                                            const std::string& bundle_path,
                                            const ConnectivityProbe& probe) = 0;
};

class Fail2banMirror {
 public:
  virtual ~Fail2banMirror() = default;
  virtual void EnsureCatalogDropIns(const Context& ctx, Logger& log) = 0;
  virtual void MaybeScheduledRebuild(const Context& ctx) = 0;
  virtual Status Rebuild(const Context& ctx) = 0;
  // The mirror's status as the inventory reports it (pending_count, set
  // names, member counts, last rebuild and error).
  virtual nlohmann::json StatusMap() = 0;
};

// The automatic ACME renewal of sites with SSL failover; the telemetry cycle
// runs it once per cycle and ignores the result (it logs its own outcome).
class FailoverRenewal {
 public:
  virtual ~FailoverRenewal() = default;
  virtual Status MaybeRenewFailoverSites(const Context& ctx) = 0;
};

class Csync2Supervisor {
 public:
  virtual ~Csync2Supervisor() = default;
  // Runs until ctx ends.
  virtual void Supervise(const Context& ctx) = 0;
  // Unix seconds of the last successful synchronisation; 0 when unknown.
  virtual std::int64_t ReadLastSuccessUnix() = 0;
};

class WebStats {
 public:
  virtual ~WebStats() = default;
  virtual bool Enabled() const = 0;
  virtual void RunEngine(const Context& ctx) = 0;
  virtual void Close() = 0;
  // The channel to the control plane; absent when not created.
  virtual bool HasChannel() const = 0;
  virtual void RunChannel(const Context& ctx) = 0;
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

// The agent's state for pieces that record into it from the main loop; the
// agent binds it once it exists (unbound, records are dropped).
struct StateAccess {
  state::State* st = nullptr;
  std::function<Status()> save;  // the error of writing the state file
};

struct Collaborators {
  std::shared_ptr<StateAccess> state = std::make_shared<StateAccess>();
  std::unique_ptr<ApplyEngine> apply;
  std::unique_ptr<FeedSyncer> cti;
  std::unique_ptr<FeedSyncer> bot;
  std::unique_ptr<FirewallApplier> firewall;
  std::unique_ptr<Fail2banMirror> fail2ban;
  std::unique_ptr<FailoverRenewal> failover;
  std::unique_ptr<Csync2Supervisor> csync2;
  std::unique_ptr<WebStats> webstats;
  std::unique_ptr<TelemetryCycle> telemetry;
  // Built-in handlers that the agent passes through unchanged, by command
  // type: validate, reload_nginx, cert_renew, acme_preflight, acme_issue,
  // diagnostics_run, firewall_investigate, ipset_action, fail2ban_action,
  // cluster_sync, backup_run, backup_restore, service_action, auditd_action,
  // packages_update, retire_unmanaged_vhosts. A type missing here has no
  // built-in.
  std::map<std::string, Handler> handlers;
};

// The node id as the main loop last settled it, for tasks that read it from
// their own threads (the web statistics channel).
class SharedNodeID {
 public:
  explicit SharedNodeID(std::string id = {}) : id_(std::move(id)) {}
  void Set(std::string id) {
    std::lock_guard lk(mu_);
    id_ = std::move(id);
  }
  std::string Get() const {
    std::lock_guard lk(mu_);
    return id_;
  }

 private:
  mutable std::mutex mu_;  // guards id_
  std::string id_;
};

// What later subsystems may need to build their pieces.
struct CollaboratorInputs {
  const paths::Paths& p;
  const config::Config& cfg;
  Logger& log;
  std::shared_ptr<endpoint::Client> client{};
  // The state's current node_id each time it is called.
  std::function<std::string()> node_id{};
};

// The one place where later subsystems plug their pieces in; a piece that
// cannot be created is logged and left absent.
Collaborators NewCollaborators(const CollaboratorInputs& in);

}  // namespace nv::agent
