// The one way every part of the system starts the nginx executable
// (configuration test, reload, build options, configuration dump).
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// The one-letter flags of an nginx command line as nginx reads them: "-tq"
// is -t and -q; p, c, e, g and s take the rest of their word or the next.
std::string NginxFlags(const std::vector<std::string>& args);

// Arguments the node passes nginx for a test (flags t or T) or a reload
// (flag s): what else they say is the operator's, but without that flag
// nginx would start a master of its own, as the caller's child, which dies
// with the agent's service and runs in its sandbox. what names the setting
// in the error.
Status CheckNginxVerb(const std::vector<std::string>& args, std::string_view flags,
                      std::string_view what);
// The same for the configured test arguments (validate_args): -t or -T.
Status CheckTestArgs(const std::vector<std::string>& validate_args);

// RunNginx with the configured test arguments, once CheckTestArgs passes
// them; otherwise nothing runs and Err says why (Skipped only when there is
// no executable).
NginxRunResult RunNginxTest(const Context& ctx, const std::string& configured,
                            const std::vector<std::string>& validate_args, exec::Runner& runner);

}  // namespace nv::nginxrender
