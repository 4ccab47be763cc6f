#include "agent/collaborators.h"

#include <atomic>
#include <memory>

#include "agent/apply_piece.h"
#include "agent/fail2ban_piece.h"
#include "agent/feeds_piece.h"
#include "agent/firewall_piece.h"
#include "agent/maint_piece.h"
#include "agent/telemetry_piece.h"
#include "agent/webstats_piece.h"
#include "base/json.h"
#include "bundle/bundle.h"
#include "clustersync/cluster_sync.h"

namespace nv::agent {

namespace {

// Cluster sync's supervisor. A restart builds a new agent that starts it
// again; a Supervise while another one runs in this process returns at once,
// so csync2 is supervised by one task per process.
class Csync2Piece : public Csync2Supervisor {
 public:
  Csync2Piece(std::shared_ptr<clustersync::Csync2Runtime> runtime, Logger& log)
      : runtime_(std::move(runtime)), log_(log) {}
  void Supervise(const Context& ctx) override {
    if (running_.exchange(true)) return;
    runtime_->Supervise(ctx, log_);
    running_ = false;
  }
  std::int64_t ReadLastSuccessUnix() override { return runtime_->LastSuccessUnix(); }

 private:
  std::shared_ptr<clustersync::Csync2Runtime> runtime_;
  Logger& log_;
  static inline std::atomic<bool> running_{false};
};

}  // namespace

Collaborators NewCollaborators(const CollaboratorInputs& in) {
  Collaborators c;
  // Every package the agent drives plugs its piece in here: apply (the
  // engine, its handlers and the failover renewal), webstats, the ctifeeds
  // and botfeeds syncers (a store that cannot be opened is logged, and its
  // syncer left out), firewall, the bans mirror with its handlers, maint's
  // handlers, clustersync's supervisor and handler; the telemetry cycle
  // comes last, as it reads from the others.
  addApply(in, c);
  c.webstats = newWebStats(in);
  c.cti = newCTIFeeds(in);
  c.bot = newBotFeeds(in);
  c.firewall = newFirewall(in);
  c.fail2ban = newFail2ban(in, c.handlers);
  addMaintenanceHandlers(c.handlers, in);
  // Cluster sync's command and supervisor share one runtime, which holds
  // the listener it starts and the lock between the two.
  auto csync2 = std::make_shared<clustersync::Csync2Runtime>(
      in.p, in.host, clustersync::DefaultClusterSyncHost());
  c.csync2 = std::make_unique<Csync2Piece>(csync2, in.log);
  c.handlers["cluster_sync"] = [csync2](const Context& ctx, const endpoint::Command& cmd,
                                        const ConnectivityProbe&) {
    return csync2->Handle(ctx, cmd.id, cmd.payload);
  };
  c.telemetry = newTelemetryCycle(in, c, nodeTelemetrySeams(in, c), newModsecCollector(in));
  return c;
}

}  // namespace nv::agent
