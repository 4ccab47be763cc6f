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

CommandResult Failure(std::string message) {
  CommandResult r;
  r.detail = nlohmann::json::object();
  r.detail["error"] = std::move(message);
  return r;
}

bool IsPlainHookName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string HookPath(const paths::Paths& p, std::string_view name) {
  return JoinPath({p.HooksDir(), name});
}

bool HasExecutableHook(const paths::Paths& p, std::string_view name) {
  if (!IsPlainHookName(name)) return false;
  struct stat st {};
  if (::stat(HookPath(p, name).c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string NoHandlerMessage(std::string_view command_type, std::string_view hook_path) {
  return fmt::format(
      "no handler installed for command {} (no built-in and no executable hook at {})",
      Quote(command_type), hook_path);
}

std::string TruncateOutput(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  s.resize(limit);
  s += kTruncatedMarker;
  return s;
}

namespace {

// One file or directory of the hook's chain: owned by root (or by us) and not
// writable by anyone else.
Status CheckOwnerAndMode(const std::string& path, std::string_view what,
                         const std::string& hook_path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Wrap(SysError("stat", path, errno), "hook {}: refusing to run", hook_path));
  }
  const uid_t self = ::geteuid();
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

}  // namespace

Status CheckHookSafe(const std::string& hook_path) {
  if (auto s = CheckOwnerAndMode(DirOf(hook_path), "directory", hook_path); !s) return s;
  if (auto s = CheckOwnerAndMode(hook_path, "file", hook_path); !s) return s;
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

CommandResult ExecuteHook(const Context& ctx, const paths::Paths& p, std::string_view name,
                          std::string_view command_id, std::string_view command_type,
                          std::string_view payload, std::string_view bundle_path,
                          const std::vector<std::string>& extra_env) {
  const std::string path = HookPath(p, name);
  if (!HasExecutableHook(p, name)) {
    CommandResult r = Failure(NoHandlerMessage(command_type, path));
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
      "NV_COMMAND_ID=" + std::string(command_id),
      "NV_COMMAND_TYPE=" + std::string(command_type),
      "NV_COMMAND_PAYLOAD=" + std::string(payload),
      "NV_BUNDLE_PATH=" + std::string(bundle_path),
  };
  spec.env_extra.insert(spec.env_extra.end(), extra_env.begin(), extra_env.end());
  spec.capture = exec::Capture::kCombined;
  spec.max_output = kHookOutputLimit;

  Context limited = ctx.WithTimeout(kHookTimeout);
  exec::Output out = exec::Run(limited, spec);
  limited.Cancel();

  CommandResult r;
  r.detail = nlohmann::json::object();
  r.detail["hook"] = path;
  std::string text = std::move(out.out);
  if (out.out_truncated || text.size() > kHookOutputLimit) {
    // The runner keeps exactly the limit and drops the rest, so a cut output
    // is only recognisable by its flag.
    if (text.size() > kHookOutputLimit) text.resize(kHookOutputLimit);
    text += kTruncatedMarker;
  }
  r.detail["output"] = std::move(text);
  if (out.error) {
    r.detail["error"] = out.error->message();
    r.success = false;
  } else {
    r.success = true;
  }
  return r;
}

}  // namespace nv::commands
