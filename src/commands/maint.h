// What the node maintenance handlers (backups, diagnostics, packages,
// services, auditd, retirement of unmanaged vhosts) share: payload decoding,
// the hook take-over, output cutting and the host they act on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "commands/hooks.h"
#include "paths/paths.h"

namespace nv::commands {

// The host programs and files the handlers reach, so that tests can point
// them at fakes; every default is the real host.
struct Host {
  const Clock* clock = nullptr;    // WallClock() when null
  exec::Runner* runner = nullptr;  // exec::DefaultRunner() when null
  // Looked up in order; a bare name on PATH, an absolute path as it stands.
  std::vector<std::string> auditctl{"auditctl", "/usr/sbin/auditctl", "/sbin/auditctl"};
  std::vector<std::string> nft{"nft", "/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"};
  std::string meminfo = "/proc/meminfo";
  // Present as a directory when systemd manages the host's services.
  std::string systemd_run_dir = "/run/systemd/system";
  // Tests only: called with each file's path while a backup archives it,
  // after its size was taken and before its content is read.
  std::function<void(const std::string&)> backup_before_read;

  const Clock& Time() const { return clock != nullptr ? *clock : WallClock(); }
  exec::Runner& Runner() const { return runner != nullptr ? *runner : exec::DefaultRunner(); }
};

// An empty payload or the four bytes "null": no payload.
bool IsEmptyPayload(std::string_view payload);

// One JSON object (or null); the error is the decoder's.
Result<json::Json> ParsePayloadObject(std::string_view payload);

// Runs hooks/<type> for the command when it is executable; nullopt when
// there is no such hook. The bundle path is the current bundle.
std::optional<CommandResult> RunHookIfPresent(const Context& ctx, const paths::Paths& p,
                                              std::string_view type, std::string_view command_id,
                                              std::string_view payload,
                                              std::vector<std::string> extra_env = {});

// Output for a detail record: white space removed at both ends, then cut to
// limit bytes followed by "...(truncated)" when longer.
std::string TrimAndCut(std::string_view out, std::size_t limit = kHookOutputLimit);

// The text split at "\n" (a last empty piece included).
std::vector<std::string_view> SplitLines(std::string_view s);

// The blank-separated fields of a line (blanks: space, tab, CR, VT, FF).
std::vector<std::string_view> SplitFields(std::string_view line);

// The first of the candidates that is an executable file (bare names on
// PATH); nullopt when none is.
std::optional<std::string> FindProgram(const std::vector<std::string>& candidates);

}  // namespace nv::commands
