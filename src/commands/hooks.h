// Executable command hooks: an operator takes over a command type, or adds a
// new one, by placing an executable file named after the type in <etc>/hooks.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "paths/paths.h"

namespace nv::commands {

// What every command handler returns and what the acknowledgement carries:
// {"success": bool, "detail": object}. A null detail means the handler gave
// none (it is acknowledged as null).
struct CommandResult {
  bool success = false;
  nlohmann::json detail;
};

// A failure whose detail holds only "error".
CommandResult Failure(std::string message);

inline constexpr std::chrono::seconds kHookTimeout{60};
inline constexpr std::size_t kHookOutputLimit = 4096;
inline constexpr std::string_view kTruncatedMarker = "...(truncated)";

// Not empty, not "." or "..", and without "/": only such names are looked up.
bool IsPlainHookName(std::string_view name);

// <etc>/hooks/<name>, cleaned.
std::string HookPath(const paths::Paths& p, std::string_view name);

// True when name is a plain name and HookPath (symbolic links followed) is a
// non-directory with at least one execute bit. Look-up errors give false.
bool HasExecutableHook(const paths::Paths& p, std::string_view name);

// Refuses a hook that someone other than root could have changed: the file
// and its directory (and, for a symbolic link, the file it resolves to and
// that file's directory) must be owned by root (or by this process's own
// user) and not writable by group or others. The error names the offender.
Status CheckHookSafe(const std::string& hook_path);

// Runs the hook `name` directly (no shell, no arguments, stdin empty) for at
// most kHookTimeout, with the agent's environment plus NV_COMMAND_ID,
// NV_COMMAND_TYPE, NV_COMMAND_PAYLOAD (payload is the raw JSON text as
// received: empty when the command had no payload member, "null" for JSON
// null), NV_BUNDLE_PATH and then extra_env ("K=V", later entries win).
// Detail: "hook", "output" (combined output cut to kHookOutputLimit bytes
// plus kTruncatedMarker), and "error" on failure. Success is the exit status
// alone. When the time limit passes the hook's whole process group is killed.
CommandResult ExecuteHook(const Context& ctx, const paths::Paths& p, std::string_view name,
                          std::string_view command_id, std::string_view command_type,
                          std::string_view payload, std::string_view bundle_path,
                          const std::vector<std::string>& extra_env);

// The "no handler installed ..." message for a type without built-in or hook.
std::string NoHandlerMessage(std::string_view command_type, std::string_view hook_path);

// Cuts s to limit bytes and appends kTruncatedMarker when it was longer.
std::string TruncateOutput(std::string s, std::size_t limit = kHookOutputLimit);

}  // namespace nv::commands
