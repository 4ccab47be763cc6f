// What cluster sync writes for csync2 and reads back from it, as functions
// of text alone: the configuration rules and the deny list, the hosts block,
// the systemd units, the peer table's nft script, and the reading of
// csync2's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "clustersync/cluster_sync.h"
#include "clustersync/csync2_config.h"
#include "paths/paths.h"

namespace nv::clustersync::csync2 {

// ---- configuration and deny list ----

// The paths no include may reach: the node's identity, configuration
// secrets, hooks and trust anchors, the whole variable-data root, host state
// directories and the csync2 directory itself. Fixed entries plus the same
// places as this node's Paths name them.
std::vector<std::string> DenyList(const paths::Paths& p, const std::string& csync2_dir);
// The deny list where csync2 writes: also the whole configuration root and
// the host places the node writes its programs' configuration to (nginx's
// tree, systemd units, fail2ban's drop-ins, the hosts file), wherever their
// overrides put them, so an allowed place holds none of them. (Resolve keeps
// DenyList: its default places lie in the configuration root.)
std::vector<std::string> WriteDenyList(const paths::Paths& p, const std::string& csync2_dir);
// Lexical prefix test on whole path elements.
bool PathHasPrefix(std::string_view path, std::string_view dir);
// Refuses a path in or under a denied one; with ancestors, also a path that
// contains a denied one (an include of "/var" would sync "/var/log").
Status RejectDeniedPath(std::string_view path, const std::vector<std::string>& deny,
                        bool ancestors);
// The characters a path in the configuration may hold besides ASCII letters
// and digits: each one csync2 reads in a path as itself.
inline constexpr std::string_view kCsync2PathPunctuation = "/._-+,:=~";
// The rules a configuration must pass before it is written, read as csync2
// reads it: only statements whose every path is judged here (or that name
// none), so no action block and no config statement, each in the shape and
// place csync2 reads (what csync2 would refuse would pass ensure and fail
// every sync after it); every path absolute,
// clean and of plain characters (csync2 matches them with fnmatch, where a
// backslash, "*", "?" or "[" would widen a path that looks harmless);
// include, backup-directory, tempdir and database in their allowed places
// and clear of the deny list; key files inside csync2_dir and clear of the
// node's own places (csync2 sends a key file's first line to its peers).
Status ValidateCsync2Cfg(std::string_view text, const std::vector<std::string>& deny,
                         const std::string& csync2_dir, const Csync2Places& places);
// Where csync2's listener may write, all else being read-only to it: the
// state places (its database) and each include, backup-directory and
// tempdir of the configuration that lies in its allowed places, clear of
// deny. A peer's link followed below one of them ends where the kernel
// refuses the write.
std::vector<std::string> ListenerWritablePlaces(std::string_view text,
                                                const std::vector<std::string>& deny,
                                                const Csync2Places& places);
// Every backup-directory of the configuration, else /var/backups/csync2.
std::vector<std::string> Csync2BackupDirs(std::string_view text);
// Where resolve may force a file: an absolute path without "..", under one
// of allowed and clear of deny.
Status AllowlistedResolvePath(std::string_view path, const std::vector<std::string>& allowed,
                              const std::vector<std::string>& deny);

// ---- hosts block ----

inline constexpr std::string_view kHostsBegin = "# BEGIN norvale-csync2";
inline constexpr std::string_view kHostsEnd = "# END norvale-csync2";
std::string RenderHostsBlock(const std::vector<Csync2Host>& hosts);
// The file text with its block replaced by block (removed when empty). A
// begin marker without an end marker is refused: everything after it would
// be lost.
Result<std::string> ReplaceHostsBlock(std::string_view text, std::string_view block);

// ---- systemd units ----

std::string SystemdQuote(std::string_view v);
// The listener's unit, confined as the agent-run listener is: it may write
// only in writable, keeps only the listener's capabilities, and has the
// rest of systemd's sandboxing that csync2 does not need lifted.
std::string ListenerUnit(const std::string& launcher, const std::string& csync2,
                         const std::string& csync2_dir, const std::vector<std::string>& writable,
                         const std::string& tmpdir);

// The listener unit's entry point, a mode of the agent's own program:
// `<launcher> csync2-listener [--writable PLACE]... -- CSYNC2 ARG...` enters
// the agent-run listener's confinement (links inside the writable places
// not followed, which systemd cannot say) and execs csync2.
inline constexpr std::string_view kListenerLauncherMode = "csync2-listener";
std::vector<std::string> ListenerLauncherArgv(const std::string& launcher,
                                              const std::vector<std::string>& writable,
                                              const std::vector<std::string>& csync2_argv);
// Runs the mode on the arguments after its name; returns only on failure
// (a malformed command line has ErrorCode::kInvalid).
Error RunListenerLauncher(const std::vector<std::string>& args);
// The sync unit's runs, another mode of the agent's program:
// `<launcher> csync2-send [--writable PLACE]... -- CSYNC2 ARG...` confines
// itself as the listener is (reading only what the listener may) and execs
// csync2 only while its database marks no path that is not clean
// (RefuseUncleanDirtyPaths).
inline constexpr std::string_view kGuardedSendMode = "csync2-send";
Error RunGuardedSend(exec::Runner& runner, const std::vector<std::string>& args);
// This program's own file: the launcher the unit names.
std::string ThisProgram();
std::string SyncUnit(const std::string& launcher, const std::string& csync2,
                     const std::string& csync2_dir, const std::string& touch,
                     const std::string& last_success_file, const std::vector<std::string>& writable,
                     const std::string& tmpdir);
std::string TimerUnit(std::int64_t interval);

// ---- peer firewall table ----

// The peers' addresses, IPv4 and IPv6 apart, each once; names, loopback,
// unspecified and multicast addresses left out.
std::pair<std::vector<std::string>, std::vector<std::string>> PeerIPs(
    const std::vector<Csync2Host>& hosts);
// The whole nft script: the table is declared, deleted and declared again
// with its rules, so one nft run replaces it in a single transaction.
std::string RenderCsync2Nft(const std::vector<std::string>& v4, const std::vector<std::string>& v6);

// ---- csync2's environment and output ----

// env without any CSYNC2_SYSTEM_DIR, then csync2_dir as the one.
std::vector<std::string> WithCsync2Env(const std::vector<std::string>& env,
                                       const std::string& csync2_dir);
// The files csync2 -x -v sent or deleted; one it then left dirty does not count.
std::vector<std::string> ParseCsync2Transferred(std::string_view output);
std::vector<std::string> ParseCsync2Errors(std::string_view output);
// Whether a failed csync2 run failed as a whole (no program, no
// configuration, no access, or not a word of output) rather than reporting
// differences.
bool LooksLikeCsync2HardError(std::string_view output, const std::optional<Error>& err);
// The last n non-blank lines of text, trimmed.
std::string TailLines(std::string_view text, std::size_t n);
// e with a hint when it failed on a read-only file system: the agent's unit
// must let it write there.
Error WithSandboxHint(const Error& e);

}  // namespace nv::clustersync::csync2
