// The one way every part of the system starts the nginx executable
// (configuration test, reload, build options, configuration dump).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"

namespace nv::nginxrender {

struct NginxRunResult {
  bool Skipped = false;  // no nginx executable was found; nothing ran
  std::string Bin;       // the executable that ran
  std::string Output;    // standard output and standard error together
  // None when the run succeeded. Otherwise its text is the output when there
  // is any, else the run's own error; the code tells a timeout apart.
  std::optional<Error> Err;

  bool Ok() const { return !Skipped && !Err.has_value(); }
};

// The executable for the configured setting, as runner finds it: an empty
// setting or "nginx" takes the first of nginx, openresty and the usual
// install locations that exists; any other setting is looked up alone.
// (path, found).
std::pair<std::string, bool> ResolveBin(const std::string& configured, exec::Runner& runner);

// Runs the executable runner resolves with args, no standard input, under a limit of
// 30 seconds within ctx (the whole process group is killed at the limit or at
// ctx's cancellation).
NginxRunResult RunNginx(const Context& ctx, const std::string& configured,
                        const std::vector<std::string>& args, exec::Runner& runner);

}  // namespace nv::nginxrender
