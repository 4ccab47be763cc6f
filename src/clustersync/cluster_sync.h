// The cluster_sync command: membership of a csync2 cluster (join, leave),
// keeping the cluster's files in step, conflicts, and peer checks; plus the
// supervisor that runs csync2 where systemd does not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/log.h"
#include "commands/hooks.h"
#include "paths/paths.h"

namespace nv::clustersync {

struct ClusterSyncPeer {
  std::string Hostname;
  std::string Address;
};

struct ClusterSyncPayload {
  std::string Action;
  std::string LocalName;
  std::string Cfg;
  std::string Key;
  std::optional<std::int64_t> IntervalSeconds;
  std::string Path;
  std::string Force;
  std::vector<ClusterSyncPeer> Peers;

  // The given interval, else 60.
  std::int64_t Interval() const;
};

inline constexpr std::int64_t kMinSyncInterval = 1;
inline constexpr std::int64_t kMaxSyncInterval = 86400;
inline constexpr int kCsync2Port = 30865;
// probe dials its peers side by side, each for at most 3 seconds, all under
// one deadline; a payload names at most kMaxProbePeers peers.
inline constexpr std::size_t kMaxProbePeers = 64;
inline constexpr std::chrono::seconds kProbeDeadline{4};

Result<ClusterSyncPayload> ParseClusterSyncPayload(std::string_view payload);

// What cluster sync asks of the host beyond files, so tests can stand in for
// it. Programs (csync2, systemctl, nft, apt-get, openssl) are found and run
// through the runner; an empty seam takes the real host through it.
struct ClusterSyncHost {
  exec::Runner* runner = nullptr;  // exec::DefaultRunner() when null
  std::function<Result<std::string>()> hostname;
  // Whether the package manager could write under /usr.
  std::function<bool()> usr_writable;
  // Where csync2 is before and after an installation.
  std::function<std::optional<std::string>()> find_csync2;
  // Connects to "host:port" and closes at once; the time taken.
  std::function<Result<std::chrono::milliseconds>(const Context&, const std::string& host_port)>
      dial;
  std::function<bool(const Context&)> systemd_live;
  std::function<Status(const paths::Paths&, const std::string& csync2)> start_listener;
  std::function<void(const paths::Paths&)> stop_listener;
  // The distribution's inetd files that an install through apt may enable.
  std::string xinetd_file = "/etc/xinetd.d/csync2";
  std::string inetd_file = "/etc/inetd.conf";
  // How long a command waits for a csync2 run of the supervisor before it
  // answers busy: the command runs on the agent's main loop, which must not
  // stall behind a sync to an unreachable peer.
  std::chrono::milliseconds lock_wait{5000};
  // The supervisor's clock: its ticks, sync interval and retry pauses (the
  // wall clock when null).
  const Clock* clock = nullptr;

  exec::Runner& Runner() const { return runner != nullptr ? *runner : exec::DefaultRunner(); }
};

// The real host.
ClusterSyncHost DefaultClusterSyncHost();

// The command handler. Never fails on its own: every failure is a false flag
// with "error" in the detail.
commands::CommandResult ClusterSync(const Context& ctx, const paths::Paths& p,
                                    std::string_view command_id, std::string_view payload);
commands::CommandResult ClusterSync(const Context& ctx, const paths::Paths& p,
                                    std::string_view command_id, std::string_view payload,
                                    const ClusterSyncHost& host);

// Unix seconds of the last successful synchronisation (0 when unknown).
std::int64_t ReadCsync2LastSuccessUnix(const paths::Paths& p);

// Runs one supervision step every 2 seconds until ctx ends: keeps the
// agent-run listener alive and runs the periodic sync when it is due.
void SuperviseManagedCsync2(const Context& ctx, const paths::Paths& p, Logger& log);
void SuperviseManagedCsync2(const Context& ctx, const paths::Paths& p, Logger& log,
                            const ClusterSyncHost& host);

// What the supervisor keeps between its steps: a failed periodic run is
// tried again after a pause that doubles with each failure in a row (from
// 10 seconds up to the sync interval, at least 10 seconds), so a peer that
// cannot be reached does not keep csync2 and its lock busy.
struct Csync2SupervisorState {
  int failures = 0;
  std::chrono::steady_clock::time_point retry_after{};
};
std::chrono::seconds Csync2RetryPause(int failures, std::int64_t interval_seconds);
// One step. It never waits for the lock: while a command holds it the step
// does nothing.
void TickManagedCsync2(const Context& ctx, const paths::Paths& p, Logger& log,
                       const ClusterSyncHost& host, Csync2SupervisorState& state);

// Held around every csync2 run and every change of the cluster-sync state
// files, by the command and by the supervisor alike.
std::timed_mutex& Csync2Mutex();
// Ends the supervisor's csync2 run in progress, if there is one: its
// process is killed and the step gives up (and so the lock).
void CancelSupervisorCsync2Run();

}  // namespace nv::clustersync
