/*
 * Looks up, vets and runs executable hooks that take over a command type, and turns each run into
 * a CommandResult whose detail is a JSON object. RunHookIfPresent asks HasExecutableHook whether a
 * hook exists and, if so, hands a HookCall to ExecuteHook. ExecuteHook repeats the lookup, refuses
 * any hook that fails CheckHookSafe's owner and mode checks, and only then gives an exec::Spec to
 * the Runner. The captured output is cut to the limit and repaired into valid UTF-8 before it
 * enters the detail. Success depends only on whether the runner reported an error.
 */
#include "commands/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/exec.h"
#include "base/files.h"
#include "base/text.h"

namespace nv::commands {

namespace {

// Only such names are looked up: anything else could leave the hooks directory.
bool IsPlainHookName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// One file or directory of the hook's chain: owned by root (or by us) and not
// writable by anyone else.
Status CheckOwnerAndMode(const std::string& path, std::string_view what,
                         const std::string& hook_path) {
  // stat follows symbolic links, so for a link the owner and mode checked are those of its target.
  // Any stat failure refuses the hook.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Wrap(SysError("stat", path, errno), "hook {}: refusing to run", hook_path));
  }
  const uid_t self = ::geteuid();
  // Root or this process's effective uid may own the path. A file chowned to 65534 is refused, and
  // the message carries that uid.
  if (st.st_uid != 0 && st.st_uid != self) {
    return Fail(Errorf(ErrorCode::kPermission,
                       "hook {}: refusing to run: {} {} is owned by uid {}, not root", hook_path,
                       what, path, st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(
        Errorf(ErrorCode::kPermission,
               "hook {}: refusing to run: {} {} is writable by group or others (mode {:04o})",
               hook_path, what, path, st.st_mode & 07777));
  }
  return {};
}

// Refuses a hook that someone other than root could have changed; the error
// names the offender.
Status CheckHookSafe(const std::string& hook_path) {
  if (auto s = CheckOwnerAndMode(DirOf(hook_path), "directory", hook_path); !s) return s;
  if (auto s = CheckOwnerAndMode(hook_path, "file", hook_path); !s) return s;
  // realpath resolves every link in the path. When the result differs, the resolved file and its
  // directory get the same checks, so a link in a safe directory to a file in a world-writable
  // directory is refused, and the error names that directory.
  char resolved[PATH_MAX];
  if (::realpath(hook_path.c_str(), resolved) == nullptr) {
    return Fail(
        Wrap(SysError("realpath", hook_path, errno), "hook {}: refusing to run", hook_path));
  }
  std::string real(resolved);
  if (real != hook_path) {
    if (auto s = CheckOwnerAndMode(DirOf(real), "directory", hook_path); !s) return s;
    if (auto s = CheckOwnerAndMode(real, "file", hook_path); !s) return s;
  }
  return {};
}

// Captured bytes as text for a detail record: each byte that does not begin
// a valid UTF-8 sequence (a cut may split the last character) becomes U+FFFD.
std::string ValidText(std::string s) {
  if (ValidUTF8(s)) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    const char32_t r = DecodeRune(s, i, &n);
    // Only an invalid byte decodes as U+FFFD with length one; a genuine U+FFFD in the input is
    // three bytes long and is copied as is. For example, 4095 'x' followed by the first byte of a
    // two-byte character leaves that byte alone, and it becomes one replacement character.
    if (r == 0xFFFD && n == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace

CommandResult Failure(std::string message) {
  CommandResult r;
  r.detail = nlohmann::json::object();
  r.detail["error"] = std::move(message);
  return r;
}

std::string HookPath(const paths::Paths& p, std::string_view name) {
  return JoinPath({p.HooksDir(), name});
}

bool HasExecutableHook(const paths::Paths& p, std::string_view name) {
  if (!IsPlainHookName(name)) return false;
  struct stat st {};
  if (::stat(HookPath(p, name).c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  // Any single execute bit is enough, so 0654 and 0645 both qualify. Whether this process may
  // actually execute the file is left to the run.
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string NoHandlerMessage(std::string_view command_type, std::string_view hook_path) {
  return fmt::format(
      "no handler installed for command {} (no built-in and no executable hook at {})",
      Quote(command_type), hook_path);
}

std::string TruncateOutput(std::string s, std::size_t limit) { return CutText(s, limit); }

CommandResult ExecuteHook(const Context& ctx, const paths::Paths& p, const HookCall& call,
                          exec::Runner& runner) {
  const std::string path = HookPath(p, call.name);
  // Unsafe names and missing hooks give the same no-handler failure, with "hook" but no "output",
  // and nothing runs.
  if (!HasExecutableHook(p, call.name)) {
    CommandResult r = Failure(NoHandlerMessage(call.command_type, path));
    r.detail["hook"] = path;
    return r;
  }
  if (auto safe = CheckHookSafe(path); !safe) {
    CommandResult r = Failure(safe.error().message());
    r.detail["hook"] = path;
    return r;
  }

  exec::Spec spec;
  spec.argv = {path};
  spec.env_extra = {
      "NV_COMMAND_ID=" + std::string(call.command_id),
      "NV_COMMAND_TYPE=" + std::string(call.command_type),
      "NV_COMMAND_PAYLOAD=" + std::string(call.payload),
      "NV_BUNDLE_PATH=" + std::string(call.bundle_path),
  };
  // The call's own variables come after the four fixed ones, so an entry such as NV_ACTION=block
  // overrides an inherited NV_ACTION.
  spec.env_extra.insert(spec.env_extra.end(), call.extra_env.begin(), call.extra_env.end());
  spec.capture = exec::Capture::kCombined;
  // One byte past the limit tells a cut output from one of exactly the limit.
  spec.max_output = kHookOutputLimit + 1;

  // The hook limit is derived from ctx, so an earlier deadline already on ctx, such as a 300 ms
  // test context, is the one that fires.
  Context limited = ctx.WithTimeout(kHookTimeout);
  exec::Output out = runner.Run(limited, spec);
  limited.Cancel();

  CommandResult r;
  r.detail = nlohmann::json::object();
  r.detail["hook"] = path;
  // Cutting comes before the UTF-8 repair, so a character split at the limit becomes one
  // replacement character followed by the marker.
  r.detail["output"] = ValidText(TruncateOutput(std::move(out.out)));
  r.success = !out.error;
  if (out.error) r.detail["error"] = out.error->message();
  return r;
}

std::optional<CommandResult> RunHookIfPresent(const Context& ctx, const paths::Paths& p,
                                              HookTakeOver take, exec::Runner& runner) {
  if (!HasExecutableHook(p, take.type)) return std::nullopt;
  // An empty bundle path means the current bundle, so the hook then sees p.CurrentBundle() as
  // NV_BUNDLE_PATH.
  const std::string bundle =
      take.bundle_path.empty() ? p.CurrentBundle() : std::string(take.bundle_path);
  CommandResult r = ExecuteHook(ctx, p,
                                {.name = take.type,
                                 .command_id = take.command_id,
                                 .command_type = take.type,
                                 .payload = take.payload,
                                 .bundle_path = bundle,
                                 .extra_env = std::move(take.extra_env)},
                                runner);
  if (take.report == HookReport::kEngineHook) {
    if (!r.detail.is_object()) r.detail = nlohmann::json::object();
    r.detail["engine"] = "hook";
  }
  return r;
}

std::string TrimAndCut(std::string_view out, std::size_t limit) {
  return CutText(TrimSpace(out), limit);
}

}  // namespace nv::commands
