// The pieces of other packages that the agent holds. Each is absent (null)
// until its package plugs it in; the agent behaves for an absent one as for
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
#include "base/host.h"
#include "base/log.h"
#include "commands/hooks.h"
#include "config/config.h"
#include "endpoint/messages.h"
#include "paths/paths.h"
#include "state/state.h"
#include "telemetry/sources.h"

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
class FeedSyncer : public telemetry::FeedInventory {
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
  virtual Forced SyncForced(const Context& ctx) = 0;
  virtual Status RepopulateFromCache(const Context& ctx) = 0;
};

using telemetry::RefreshFeedConfig;

class FirewallApplier {
 public:
  virtual ~FirewallApplier() = default;
  virtual commands::CommandResult ApplySafe(const Context& ctx, const std::string& payload,
                                            const std::string& bundle_path,
                                            const ConnectivityProbe& probe) = 0;
};

class Fail2banMirror : public telemetry::BanMirrorStatus {
 public:
  virtual ~Fail2banMirror() = default;
  virtual void EnsureCatalogDropIns(const Context& ctx, Logger& log) = 0;
  virtual void MaybeScheduledRebuild(const Context& ctx) = 0;
  virtual Status Rebuild(const Context& ctx) = 0;
};

using telemetry::FailoverRenewal;

class Csync2Supervisor {
 public:
  virtual ~Csync2Supervisor() = default;
  // Runs until ctx ends.
  virtual void Supervise(const Context& ctx) = 0;
  // Unix seconds of the last successful synchronisation; 0 when unknown.
  virtual std::int64_t ReadLastSuccessUnix() = 0;
};

// The web statistics engine and its channel; the cycle reads its health.
class WebStats : public telemetry::WebStatsHealth {
 public:
  virtual void RunEngine(const Context& ctx) = 0;
  virtual void Close() = 0;
  virtual void RunChannel(const Context& ctx) = 0;
};

using telemetry::Csync2Refresh;
using telemetry::StateAccess;
using telemetry::TelemetryCycle;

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

// What the other packages may need to build their pieces.
struct CollaboratorInputs {
  const paths::Paths& p;
  const config::Config& cfg;
  Logger& log;
  const Host& host;  // the one host every piece reaches the system through
  std::shared_ptr<endpoint::Client> client{};
  // The state's current node_id each time it is called.
  std::function<std::string()> node_id{};
};

// The one place where the other packages plug their pieces in; a piece that
// cannot be created is logged and left absent.
Collaborators NewCollaborators(const CollaboratorInputs& in);

}  // namespace nv::agent
