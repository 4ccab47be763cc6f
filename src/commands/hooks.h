// Executable command hooks: an operator takes over a command type, or adds a
// new one, by placing an executable file named after the type in <etc>/hooks.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "paths/paths.h"

namespace nv::commands {

// What every command handler returns and what the acknowledgement carries:
// {"success": bool, "detail": object}. A null detail means the handler gave
// none (it is acknowledged as null).
struct CommandResult {
  bool success = false;
  nlohmann::json detail;
  // Work that must wait until the outcome is recorded and acknowledged,
  // because it ends the agent (a restart of its own service or package).
  // The dispatcher runs it once, after the acknowledgement, and logs an error.
  std::function<Status(const Context&)> after_ack{};
};

// A failure whose detail holds only "error".
CommandResult Failure(std::string message);

inline constexpr std::chrono::seconds kHookTimeout{60};
inline constexpr std::size_t kHookOutputLimit = 4096;
inline constexpr std::string_view kTruncatedMarker = kCutMarker;

// <etc>/hooks/<name>, cleaned.
std::string HookPath(const paths::Paths& p, std::string_view name);

// True when name is a plain file name (not empty, not "." or "..", without
// "/") and HookPath (symbolic links followed) is a non-directory with at
// least one execute bit. Look-up errors give false.
bool HasExecutableHook(const paths::Paths& p, std::string_view name);

// One run of a hook: which hook, and what it is told about its command. The
// texts are views: the record lives for the one call it is built for.
struct HookCall {
  std::string_view name{};          // the hook's file name under <etc>/hooks
  std::string_view command_id{};    // NV_COMMAND_ID
  std::string_view command_type{};  // NV_COMMAND_TYPE
  // NV_COMMAND_PAYLOAD: the raw JSON text as received, empty when the command
  // had no payload member, "null" for JSON null.
  std::string_view payload{};
  std::string_view bundle_path{};        // NV_BUNDLE_PATH
  std::vector<std::string> extra_env{};  // "K=V" after the four above, later entries win
};

// Runs the hook call.name directly (no shell, no arguments, stdin empty) for
// at most kHookTimeout with the agent's environment plus the call's
// variables. The hook and its directory (and, for a symbolic link, the file
// it resolves to and that file's directory) must be owned by root (or by this
// process's own user) and not writable by group or others; otherwise it is
// refused without running. Detail: "hook", "output" (combined output cut to
// kHookOutputLimit bytes plus kTruncatedMarker, as text), and "error" on
// failure. Success is the exit status alone. When the time limit passes the
// hook's whole process group is killed.
CommandResult ExecuteHook(const Context& ctx, const paths::Paths& p, const HookCall& call,
                          exec::Runner& runner);

// What a handler's result says when a hook took its command over: the
// handlers of the agent itself (apply, rollback, validate, reload, the
// certificate commands) add "engine": "hook" to the hook's detail; the
// handlers of the firewall, bans, cluster sync and maintenance packages
// return the hook's detail unchanged.
enum class HookReport { kAsIs, kEngineHook };

// A command type that a hook of the same name may take over.
struct HookTakeOver {
  std::string_view type{};        // hook name and NV_COMMAND_TYPE
  std::string_view command_id{};  // NV_COMMAND_ID
  std::string_view payload{};     // NV_COMMAND_PAYLOAD, the raw text
  // NV_BUNDLE_PATH; empty: the current bundle.
  std::string_view bundle_path{};
  std::vector<std::string> extra_env{};  // "K=V", validated values only
  HookReport report = HookReport::kAsIs;
};

// The one take-over every handler uses: when HasExecutableHook finds a hook
// named after the type, ExecuteHook runs it and its result (tagged as
// take.report says) is the command's; nullopt when there is no such hook.
std::optional<CommandResult> RunHookIfPresent(const Context& ctx, const paths::Paths& p,
                                              HookTakeOver take, exec::Runner& runner);

// The "no handler installed ..." message for a type without built-in or hook.
std::string NoHandlerMessage(std::string_view command_type, std::string_view hook_path);

// Cuts s to limit bytes and appends kTruncatedMarker when it was longer.
std::string TruncateOutput(std::string s, std::size_t limit = kHookOutputLimit);

// Output for a detail record: white space removed at both ends, then cut to
// limit bytes followed by "...(truncated)" when longer.
std::string TrimAndCut(std::string_view out, std::size_t limit = kHookOutputLimit);

}  // namespace nv::commands
