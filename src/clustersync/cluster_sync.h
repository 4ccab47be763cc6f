// The cluster_sync command: membership of a csync2 cluster (join, leave),
// keeping the cluster's files in step, conflicts, and peer checks; plus the
// supervisor that runs csync2 where systemd does not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/host.h"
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

// What cluster sync asks of the node beyond its programs, clock and files,
// so tests can stand in for it.
struct ClusterSyncHost {
  std::function<Result<std::string>()> hostname;
  // Whether the package manager could write under /usr.
  std::function<bool()> usr_writable;
  // Where csync2 is before and after an installation (through the runner
  // when empty).
  std::function<std::optional<std::string>()> find_csync2;
  // Connects to "host:port" and closes at once; the time taken.
  std::function<Result<std::chrono::milliseconds>(const Context&, const std::string& host_port)>
      dial;
  // Whether systemd runs the host (asked through the runner when empty).
  std::function<bool(const Context&)> systemd_live;
  // The distribution's inetd files that an install through apt may enable.
  std::string xinetd_file = "/etc/xinetd.d/csync2";
  std::string inetd_file = "/etc/inetd.conf";
  // How long a command waits for a csync2 run of the supervisor before it
  // answers busy: the command runs on the agent's main loop, which must not
  // stall behind a sync to an unreachable peer.
  std::chrono::milliseconds lock_wait{5000};
};

// The real node's seams.
ClusterSyncHost DefaultClusterSyncHost();

// What the supervisor waits after a failed periodic run before it tries
// again: the pause doubles with each failure in a row, from 10 seconds up
// to the sync interval (at least 10 seconds), so a peer that cannot be
// reached does not keep csync2 and its lock busy.
std::chrono::seconds Csync2RetryPause(int failures, std::int64_t interval_seconds);

// Cluster sync on this node: the cluster_sync command and the supervisor
// that keeps the agent-run listener and the periodic sync going where
// systemd does not. One lock keeps the command's csync2 runs and state
// changes apart from the supervisor's. Programs run through the host's
// runner, every wait is on its clock and every file the installation writes
// goes through its writer; the host's parts outlive the object.
class Csync2Runtime {
 public:
  Csync2Runtime(paths::Paths p, const Host& os, ClusterSyncHost host);
  // Leaves a listener it started running: the pid file names it to the
  // next agent, which keeps it or stops it.
  ~Csync2Runtime();
  Csync2Runtime(const Csync2Runtime&) = delete;
  Csync2Runtime& operator=(const Csync2Runtime&) = delete;

  // The command handler. Never fails on its own: every failure is a false
  // flag with "error" in the detail.
  commands::CommandResult Handle(const Context& ctx, std::string_view command_id,
                                 std::string_view payload);

  // Runs one supervision step every 2 seconds on the clock until ctx ends.
  void Supervise(const Context& ctx, Logger& log);
  // One step: keeps the agent-run listener alive and runs the periodic sync
  // when it is due. It never waits for the lock: while a command holds it
  // the step does nothing.
  void Tick(const Context& ctx, Logger& log);

  // Unix seconds of the last successful synchronisation (0 when unknown).
  std::int64_t LastSuccessUnix() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv::clustersync
