// The tree switch's building blocks, for its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "nginxrender/render.h"
#include "paths/paths.h"

namespace nv::nginxrender {

// Called before every change the switch makes on disk (a rename, a removal of
// one entry, a directory or file created, a file's bytes written) with what is
// done and to which path. Tests use it to stop a switch at each step; null in
// production.
using SwitchStepHook = void (*)(std::string_view what, const std::string& path);
void SetSwitchStepHook(SwitchStepHook hook);

// Removes path and everything below it; a missing path is success.
Status removeAll(const std::string& path);

// Renames src to dst; across file systems, copies src to a temporary sibling
// of dst (owner, group and permission bits kept), renames that into place and
// removes src.
Status renameDir(const std::string& src, const std::string& dst);

// Copies the tree at src to dst in lexical order, keeping owner, group and
// permission bits; only directories and regular files are copied.
Status copyTree(const std::string& src, const std::string& dst, bool durable);

}  // namespace nv::nginxrender
