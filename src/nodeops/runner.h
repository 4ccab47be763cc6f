// How the node inventory runs host programs: read-only commands, each under
// its own short deadline, standard output only. A command that cannot run or
// fails is simply absent from the inventory, so the run reports a flag and
// never an error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/exec.h"

namespace nv::nodeops {

inline constexpr std::chrono::seconds kCommandLimit{10};

struct CommandOutput {
  std::string out;  // standard output; standard error is discarded
  bool ok = false;  // started, not stopped by the deadline, exit status 0
};

// Finds program through the runner (a table name through its candidates, a
// bare name on PATH, a path as it is) and runs it under min(ctx, 10 s). A
// program that is not found gives (empty, false) without a start; an output
// cut at the capture limit counts as a failure.
CommandOutput RunCommand(const Context& ctx, exec::Runner& runner, const std::string& program,
                         const std::vector<std::string>& args);

}  // namespace nv::nodeops
