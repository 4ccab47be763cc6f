// retire_unmanaged_vhosts: takes nginx virtual-host files that this system
// did not write out of nginx's site directories without deleting them. Each
// file is moved into a time-stamped quarantine directory under <var> (a
// symbolic link is removed and its target remembered), then nginx's
// configuration is tested; when the test fails every change is undone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "commands/hooks.h"
#include "commands/host.h"
#include "config/config.h"
#include "paths/paths.h"

namespace nv::maint {

struct RetireUnmanagedVhostsPayload {
  std::vector<std::string> Files;
};

// One retired file, in retirement order.
struct retiredEntry {
  std::string src;    // the cleaned path it was retired from
  std::string dst{};  // its path in quarantine; empty for a link
  bool wasSymlink = false;
  std::string linkTarget{};
  // The directory src lies in, as opened when it was retired: undo goes back
  // through it rather than through a path that may have changed since.
  std::shared_ptr<UniqueFd> parent;
};

// Retires only regular files and symbolic links strictly below one of the
// three site directories, never a directory, never one of the roots, never
// anything under the generated trees or with a generated name; nothing on the
// way is followed through a symbolic link, and nothing in quarantine is ever
// replaced (RENAME_NOREPLACE). cfg may be null.
commands::CommandResult RetireUnmanagedVhosts(const Context& ctx, const paths::Paths& p,
                                              const config::Config* cfg,
                                              std::string_view command_id, std::string_view payload,
                                              const commands::Host& host);

Result<std::vector<std::string>> ParseRetireUnmanagedVhostsPayload(std::string_view payload);

// sites-enabled, sites-available and conf.d under the nginx configuration root.
std::vector<std::string> allowedRetireRoots(const paths::Paths& p);

// After lexical cleaning of both: the path equals a root or lies below one.
bool underAnyRoot(std::string_view path, const std::vector<std::string>& roots);

// The path equals or lies under the active or pending generated tree, or holds
// "/norvale/", "norvale_sites" or "norvale_server" anywhere.
bool underGenerated(std::string_view path, const paths::Paths& p);

}  // namespace nv::maint
