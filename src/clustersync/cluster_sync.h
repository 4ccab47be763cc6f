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
#include <utility>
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

// Where csync2 may write on this node, by what it writes there. A peer's
// files land root-owned with the peer's modes wherever an include reaches,
// so each set holds only places where what arrives stays data: nothing on
// the node runs it, loads it or takes it for a credential. Fixed texts on a
// real node (tests name temporary places).
struct Csync2Places {
  // include (and backup-directory, tempdir): site data the web server
  // serves as it stands. /srv holds a site's data by the file-system
  // hierarchy's convention and no Debian package reads code or
  // configuration from it; /var/www is the web server's document root,
  // which the generated configuration hands to no interpreter.
  std::vector<std::string> data{"/srv", "/var/www"};
  // backup-directory besides the data places: csync2's own backup place
  // (the default), apart from the distribution's files in /var/backups.
  std::vector<std::string> backups{"/var/backups/csync2"};
  // database and tempdir: csync2's own state directory, root's alone.
  std::vector<std::string> state{"/var/lib/csync2"};
};

// What cluster sync asks of the node beyond its programs, clock and files,
// so tests can stand in for it. Every seam is required: the wiring hands in
// the real node's (DefaultClusterSyncHost), a test its own.
struct ClusterSyncHost {
  using Hostname = std::function<Result<std::string>()>;
  // Whether the package manager could write under /usr.
  using UsrWritable = std::function<bool()>;
  // Connects to "host:port" and closes at once; the time taken.
  using Dial = std::function<Result<std::chrono::milliseconds>(const Context&,
                                                               const std::string& host_port)>;
  // Whether systemd runs the host; programs it asks run through the runner.
  using SystemdLive = std::function<bool(const Context&, exec::Runner&)>;

  ClusterSyncHost(Hostname hostname, UsrWritable usr_writable, Dial dial, SystemdLive systemd_live)
      : hostname(std::move(hostname)),
        usr_writable(std::move(usr_writable)),
        dial(std::move(dial)),
        systemd_live(std::move(systemd_live)) {}

  Hostname hostname;
  UsrWritable usr_writable;
  Dial dial;
  SystemdLive systemd_live;
  Csync2Places places;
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
