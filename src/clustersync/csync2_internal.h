// The pieces of cluster_sync, shared by its source files and its tests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/netaddr.h"
#include "clustersync/cluster_sync.h"
#include "clustersync/csync2_config.h"
#include "paths/paths.h"

namespace nv::clustersync::csync2 {

using Detail = nlohmann::json;

inline constexpr std::string_view kCsync2NotFound =
    "csync2 binary not found on this node (install the csync2 package, e.g. apt install csync2)";

// Address classes that never name a peer.
bool IsUnspecifiedIP(const IPAddr& ip);
bool IsLoopbackIP(const IPAddr& ip);
bool IsMulticastIP(const IPAddr& ip);

// This process's environment as "K=V" entries.
std::vector<std::string> ProcessEnv();

// ---- configuration, deny list, directories, hosts block ----

// The paths no include may reach: the node's identity, configuration
// secrets, hooks and trust anchors, the whole variable-data root, host state
// directories and the csync2 directory itself. Fixed entries plus the same
// places as this node's Paths name them.
std::vector<std::string> DenyList(const paths::Paths& p, const std::string& csync2_dir);
// Lexical prefix test on whole path elements.
bool PathHasPrefix(std::string_view path, std::string_view dir);
// Refuses a path in or under a denied one; with ancestors, also a path that
// contains a denied one (an include of "/var" would sync "/var/log").
Status RejectDeniedPath(std::string_view path, const std::vector<std::string>& deny,
                        bool ancestors);
// The rules a configuration must pass before it is written: no action block
// and no config statement anywhere; include and backup-directory paths
// absolute, of plain characters (csync2 matches them with fnmatch, where a
// backslash, "*", "?" or "[" would widen a path that looks harmless) and
// clear of the deny list; key files inside csync2_dir and clear of the
// node's own places (csync2 sends a key file's first line to its peers).
Status ValidateCsync2Cfg(std::string_view text, const std::vector<std::string>& deny,
                         const std::string& csync2_dir);
// Every backup-directory of the configuration, else /var/backups/csync2.
std::vector<std::string> Csync2BackupDirs(std::string_view text);
Status EnsureCsync2Dirs(const std::vector<std::string>& includes, std::string_view text,
                        const std::vector<std::string>& deny);
// Replaces path atomically with the given mode, creating its directory.
Status WriteCsync2File(const std::string& path, std::string_view bytes, mode_t mode);

inline constexpr std::string_view kHostsBegin = "# BEGIN norvale-csync2";
inline constexpr std::string_view kHostsEnd = "# END norvale-csync2";
std::string RenderHostsBlock(const std::vector<clustersync::Csync2Host>& hosts);
// The file text with its block replaced by block (removed when empty). A
// begin marker without an end marker is refused: everything after it would
// be lost.
Result<std::string> ReplaceHostsBlock(std::string_view text, std::string_view block);
Status UpsertHostsBlock(const std::string& file, const std::vector<clustersync::Csync2Host>& hosts);
Status RemoveHostsBlock(const std::string& file);

// ---- installation and invocation ----

// csync2 as the host's seam or its runner finds it; the not-found error.
Result<std::string> LookCsync2(const ClusterSyncHost& host);
// The host's seams, or the real host through its runner where one is empty.
bool SystemdLive(const Context& ctx, const ClusterSyncHost& host);
Status StartListener(const paths::Paths& p, const ClusterSyncHost& host, const std::string& csync2);
Result<std::string> EnsureCsync2Binary(const Context& ctx, const ClusterSyncHost& host,
                                       Detail& detail);
Error WithSandboxHint(const Error& e);
void DisableDebianCsync2Inetd(const std::string& xinetd_file, const std::string& inetd_file);
std::string MaybeWriteDebianSSLCerts(const Context& ctx, exec::Runner& runner,
                                     const std::string& csync2_dir);
std::vector<std::string> WithCsync2Env(const std::vector<std::string>& env,
                                       const std::string& csync2_dir);
struct RunOutput {
  std::string out;
  std::optional<Error> error;
  int exit_code = -1;  // csync2's exit status when it exited normally
};
RunOutput RunCsync2(const Context& ctx, exec::Runner& runner, const std::string& csync2,
                    const std::vector<std::string>& args);
std::string TailLines(std::string_view text, std::size_t n);

// ---- runtime ----

std::string SystemdQuote(std::string_view v);
std::string ListenerUnit(const std::string& csync2, const std::string& csync2_dir);
std::string SyncUnit(const std::string& csync2, const std::string& csync2_dir,
                     const std::string& touch, const std::string& last_success_file);
std::string TimerUnit(std::int64_t interval);
Status WriteCsync2Units(const paths::Paths& p, const std::string& csync2, std::int64_t interval);
void RemoveCsync2Units();
bool DetectSystemdLive(const Context& ctx, exec::Runner& runner);
Status EnableCsync2Units(const Context& ctx, exec::Runner& runner, Detail& detail);
// Restarts nv-csync2.service so it reads its configuration and key again.
Status RestartListenerUnit(const Context& ctx, exec::Runner& runner, Detail& detail);
void DisableCsync2Units(const Context& ctx, exec::Runner& runner, Detail& detail);
// Whether a running listener must restart to read its configuration and key
// again: files_changed when either text changed now; stale also when they
// changed after an agent-run listener started (an ensure that failed
// part-way; systemd records no such time here).
struct ListenerRestart {
  bool files_changed = false;
  bool stale = false;
};
// A live listener is kept unless the restart says otherwise.
Status StartCsync2Runtime(const Context& ctx, const paths::Paths& p, const ClusterSyncHost& host,
                          const std::string& csync2, std::int64_t interval, ListenerRestart restart,
                          Detail& detail);
void StopCsync2Runtime(const Context& ctx, const paths::Paths& p, const ClusterSyncHost& host,
                       Detail& detail);
// Starts csync2 -ii -l through the runner, in a session of its own with its
// output appended to the listener log, and records its pid.
Status StartManagedCsync2Listener(const paths::Paths& p, const std::string& csync2,
                                  exec::Runner& runner);
void StopManagedCsync2Listener(const paths::Paths& p);
pid_t ReadPidFile(const std::string& path);
// Whether the agent-run listener's pid file was written after the
// configuration and key files were last changed.
bool ListenerStartedAfterItsFiles(const paths::Paths& p);

struct ManagedState {
  bool enabled = false;
  std::int64_t interval_seconds = 0;
  std::string runtime;
  std::int64_t listener_pid = 0;
  std::int64_t last_periodic_unix = 0;
};
Status WriteManagedState(const paths::Paths& p, const ManagedState& s);
std::optional<ManagedState> ReadManagedState(const paths::Paths& p);
void ClearManagedState(const paths::Paths& p);

// ---- peer firewall table ----

std::pair<std::vector<std::string>, std::vector<std::string>> PeerIPs(
    const std::vector<clustersync::Csync2Host>& hosts);
// The whole nft script: the table is declared, deleted and declared again
// with its rules, so one nft run replaces it in a single transaction.
std::string RenderCsync2Nft(const std::vector<std::string>& v4, const std::vector<std::string>& v6);
struct NftApply {
  bool applied = false;
  std::string hint;
  std::optional<Error> error;
};
NftApply ApplyCsync2Nft(const Context& ctx, exec::Runner& runner,
                        const std::vector<clustersync::Csync2Host>& hosts);
void DeleteCsync2Nft(const Context& ctx, exec::Runner& runner);

// ---- actions ----

commands::CommandResult ClusterSyncRun(const Context& ctx, const paths::Paths& p, exec::Runner& runner, bool dry_run,
                                       const ClusterSyncPayload& pl);
commands::CommandResult ClusterSyncConflicts(const Context& ctx, const paths::Paths& p, exec::Runner& runner,
                                             const ClusterSyncPayload& pl);
commands::CommandResult ClusterSyncResolve(const Context& ctx, const paths::Paths& p, exec::Runner& runner,
                                           const ClusterSyncPayload& pl);
commands::CommandResult ClusterSyncProbe(const Context& ctx, const paths::Paths& p,
                                         const ClusterSyncHost& host, const ClusterSyncPayload& pl);
std::vector<std::string> ParseCsync2Transferred(std::string_view output);
std::vector<std::string> ParseCsync2Errors(std::string_view output);
bool LooksLikeCsync2HardError(std::string_view output, const std::optional<Error>& err);
Status AllowlistedResolvePath(std::string_view path, const std::vector<std::string>& allowed,
                              const std::vector<std::string>& deny);
std::int64_t WriteCsync2LastSuccess(const paths::Paths& p);

}  // namespace nv::clustersync::csync2
