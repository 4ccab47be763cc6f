#include "agent/collaborators.h"

#include <atomic>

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
  Csync2Piece(paths::Paths p, Logger& log, clustersync::ClusterSyncHost host)
      : p_(std::move(p)), log_(log), host_(std::move(host)) {}
  void Supervise(const Context& ctx) override {
    if (running_.exchange(true)) return;
    clustersync::SuperviseManagedCsync2(ctx, p_, log_, host_);
    running_ = false;
  }
  std::int64_t ReadLastSuccessUnix() override { return clustersync::ReadCsync2LastSuccessUnix(p_); }

 private:
  paths::Paths p_;
  Logger& log_;
  clustersync::ClusterSyncHost host_;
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
  // Cluster sync's programs and clock come from the one host.
  clustersync::ClusterSyncHost sync_host = clustersync::DefaultClusterSyncHost();
  sync_host.runner = &in.host.runner;
  sync_host.clock = &in.host.clock;
  c.csync2 = std::make_unique<Csync2Piece>(in.p, in.log, sync_host);
  c.handlers["cluster_sync"] = [p = in.p, sync_host](const Context& ctx,
                                                     const endpoint::Command& cmd,
                                                     const ConnectivityProbe&) {
    return clustersync::ClusterSync(ctx, p, cmd.id, cmd.payload, sync_host);
  };
  c.telemetry = newTelemetryCycle(in, c, nodeTelemetrySeams(in, c), newModsecCollector(in));
  return c;
}

}  // namespace nv::agent
