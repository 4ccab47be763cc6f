// What the source files of cluster sync share and nobody else uses.
#pragma once

#include <linux/capability.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/netaddr.h"
#include "clustersync/cluster_sync.h"
#include "clustersync/csync2_rules.h"
#include "clustersync/programs.h"
#include "paths/paths.h"

namespace nv::clustersync::csync2 {

using Detail = nlohmann::json;

inline constexpr std::string_view kCsync2NotFound =
    "csync2 binary not found on this node (install the csync2 package, e.g. apt install csync2)";

// The node as cluster sync reaches it.
struct Node {
  const paths::Paths& p;
  exec::Runner& runner;
  const Clock& clock;
  FileWriter& files;
  const ClusterSyncHost& host;
};

// Address classes that never name a peer.
bool IsUnspecifiedIP(const IPAddr& ip);
bool IsLoopbackIP(const IPAddr& ip);
bool IsMulticastIP(const IPAddr& ip);

// What csync2's listener keeps of root's capabilities: taking the peer's
// owners, modes and times on files whoever owns them. Not CAP_MKNOD: a
// device node a peer sends is never data.
struct Capability {
  int number;
  std::string_view name;  // as systemd names it
};
inline constexpr Capability kListenerCapabilities[] = {{CAP_CHOWN, "CAP_CHOWN"},
                                                       {CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"},
                                                       {CAP_DAC_READ_SEARCH, "CAP_DAC_READ_SEARCH"},
                                                       {CAP_FOWNER, "CAP_FOWNER"},
                                                       {CAP_FSETID, "CAP_FSETID"}};
// The confinement the agent-run listener starts in: what it may write
// (ListenerWritablePlaces) and kListenerCapabilities; it reads only those
// places, csync2_dir (its configuration and keys) and kListenerReads.
exec::Confinement ListenerConfinement(std::vector<std::string> writable,
                                      const std::string& csync2_dir = paths::Csync2Dir());
// What running csync2 reads beyond its own places: programs and libraries,
// and the files naming hosts, users and the time zone. No secret among them.
inline constexpr std::string_view kListenerReads[] = {"/usr",
                                                      "/lib",
                                                      "/lib64",
                                                      "/bin",
                                                      "/sbin",
                                                      "/etc/ld.so.cache",
                                                      "/etc/localtime",
                                                      "/etc/hosts",
                                                      "/etc/host.conf",
                                                      "/etc/resolv.conf",
                                                      "/etc/nsswitch.conf",
                                                      "/etc/gai.conf",
                                                      "/etc/passwd",
                                                      "/etc/group",
                                                      "/etc/gnutls",
                                                      "/dev/urandom",
                                                      "/dev/random"};
// The listener's environment: csync2's directory, and TMPDIR in its first
// state place (the others it could use are read-only to it).
std::vector<std::string> ListenerEnv(const std::vector<std::string>& env,
                                     const std::string& csync2_dir, const Csync2Places& places);

// This process's environment as "K=V" entries.
std::vector<std::string> ProcessEnv();

// Files of the membership.
// Refuses a configuration whose places (include, backup-directory, tempdir,
// database) pass through a link on this node.
Status CheckCsync2PlacesOnDisk(std::string_view text);
// Creates the include and backup directories, each again held to its
// places and made without following a link.
Status EnsureCsync2Dirs(std::string_view text, const std::vector<std::string>& deny,
                        const Csync2Places& places);
// Replaces path atomically with the given mode, creating its directory.
Status WriteCsync2File(FileWriter& files, const std::string& path, std::string_view bytes,
                       mode_t mode);
Status UpsertHostsBlock(FileWriter& files, const std::string& file,
                        const std::vector<Csync2Host>& hosts);
Status RemoveHostsBlock(FileWriter& files, const std::string& file);

// Finding, installing and running csync2.
Result<std::string> LookCsync2(const Node& n);
bool SystemdLive(const Context& ctx, const Node& n);
// The real node's answer: systemd booted the host (run_dir is a
// directory) and systemctl is there to ask it.
bool DetectSystemdLive(const Context& ctx, exec::Runner& runner,
                       const std::string& run_dir = "/run/systemd/system");
Result<std::string> EnsureCsync2Binary(const Context& ctx, const Node& n, Detail& detail);
std::string MaybeWriteDebianSSLCerts(const Context& ctx, exec::Runner& runner,
                                     const std::string& csync2_dir);
struct RunOutput {
  std::string out;
  std::optional<Error> error;
  int exit_code = -1;  // csync2's exit status when it exited normally
};
// Runs csync2 with args, confined as its listener is (a database a peer
// could write into holds paths and commands of its choosing).
RunOutput RunCsync2(const Context& ctx, exec::Runner& runner, const std::string& csync2,
                    const std::vector<std::string>& args, const paths::Paths& p,
                    const Csync2Places& places);
std::int64_t WriteCsync2LastSuccess(const Node& n);
// Refuses a sync while csync2's database marks a path that is not clean
// (absolute, no "." or ".." part, no empty part): csync2 sends a row's path
// as it stands and admits it by its leading characters alone, so
// "/srv/sync/../../etc/x" would go out as a file of /srv/sync. csync2 marks
// only clean paths itself; such a row means someone else wrote its
// database, and nothing is sent until it is gone.
// listing: what "csync2 -M" printed; its failure fails the check, but for
// its exit status 2 with no row (nothing marked).
Status RefuseUncleanDirtyPaths(const RunOutput& listing);

// Whether the listener at pid runs confined: in a mount namespace other
// than this process's (one started unconfined shares it) and under a
// seccomp filter (the launcher's path guard).
bool ListenerConfined(pid_t pid);
// Whether the process at pid is still the listener launcher, not yet what
// it runs.
bool LauncherStarting(pid_t pid);

// The peer table.
struct NftApply {
  bool applied = false;
  std::string hint;
  std::optional<Error> error;
};
NftApply ApplyCsync2Nft(const Context& ctx, exec::Runner& runner,
                        const std::vector<Csync2Host>& hosts);
void DeleteCsync2Nft(const Context& ctx, exec::Runner& runner);

// The units of the systemd runtime: written with the csync2 path and the
// sync interval; removed with the distribution's own listener unit.
// True when the listener's unit changed (under systemd a running listener
// keeps its old confinement until it restarts).
Result<bool> WriteCsync2Units(const Node& n, const std::string& csync2, std::int64_t interval,
                              const std::vector<std::string>& writable);
void RemoveCsync2Units();

// The actions that use the membership.
commands::CommandResult ClusterSyncRun(const Context& ctx, const Node& n, bool dry_run,
                                       const ClusterSyncPayload& pl);
commands::CommandResult ClusterSyncConflicts(const Context& ctx, const Node& n,
                                             const ClusterSyncPayload& pl);
commands::CommandResult ClusterSyncResolve(const Context& ctx, const Node& n,
                                           const ClusterSyncPayload& pl);
commands::CommandResult ClusterSyncProbe(const Context& ctx, const Node& n,
                                         const ClusterSyncPayload& pl);

// Whether a running listener must restart to read its configuration and key
// again: files_changed when either text changed now; stale also when they
// changed after an agent-run listener started (an ensure that failed
// part-way; systemd records no such time here).
struct ListenerRestart {
  bool files_changed = false;
  bool unit_changed = false;
  bool stale = false;
};

}  // namespace nv::clustersync::csync2

namespace nv::clustersync {

// The runtime's state and the steps its public calls are made of.
struct Csync2Runtime::Impl {
  Impl(paths::Paths p, const Host& os, ClusterSyncHost host)
      : p_(std::move(p)),
        runner_(os.runner),
        clock_(os.clock),
        files_(os.files),
        host_(std::move(host)) {}
  ~Impl();

  csync2::Node node() const { return {p_, runner_, clock_, files_, host_}; }

  // The command (cluster_sync.cpp).
  bool LockCsync2(const Context& ctx, std::unique_lock<std::mutex>& lk, bool stop_supervisor);
  commands::CommandResult Ensure(const Context& ctx, const ClusterSyncPayload& pl);
  commands::CommandResult Disable(const Context& ctx);

  // The runtime (csync2_runtime.cpp). A live listener is kept unless the
  // restart says otherwise.
  Status StartRuntime(const Context& ctx, const std::string& csync2, std::int64_t interval,
                      csync2::ListenerRestart restart, csync2::Detail& detail);
  void StopRuntime(const Context& ctx, csync2::Detail& detail);
  // Starts csync2 -ii -l through the runner, in a session of its own with
  // its output appended to the listener log, and records its pid.
  Status StartListener(const Context& ctx, const std::string& csync2);
  void StopListener(const Context& ctx);
  bool ListenerAlive(pid_t pid);
  // Whether the agent-run listener's pid file was written after the
  // configuration and key files were last changed.
  bool ListenerStartedAfterItsFiles() const;
  // Ends the supervisor's csync2 run in progress, if there is one: its
  // process is killed and the step gives up (and so the lock).
  void CancelSupervisorRun();

  const paths::Paths p_;
  exec::Runner& runner_;
  const Clock& clock_;
  FileWriter& files_;
  const ClusterSyncHost host_;

  // Held around every csync2 run and every change of the cluster-sync
  // state files, by the command and by the supervisor alike.
  std::mutex csync2_mu_;

  std::mutex listener_mu_;  // guards listener_
  exec::Child listener_;    // the listener this object started, until stopped or gone

  std::mutex run_mu_;                      // guards supervisor_run_
  std::optional<Context> supervisor_run_;  // the supervisor's csync2 run in progress

  // The supervisor's, guarded by csync2_mu_: a failed periodic run is tried
  // again after a pause.
  int failures_ = 0;
  std::chrono::steady_clock::time_point retry_after_{};
};

}  // namespace nv::clustersync
