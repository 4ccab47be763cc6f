// How the node inventory runs host programs: read-only commands, each under
// its own short deadline, standard output only. A command that cannot run or
// fails is simply absent from the inventory: its result is not ok() and
// carries no output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/exec.h"

namespace nv::nodeops {

inline constexpr std::chrono::seconds kCommandLimit{10};

// Finds program through the runner (a table name through its candidates, a
// bare name on PATH, a path as it is) and runs it under min(ctx, 10 s). A
// program that is not found fails without a start; an output cut at the
// capture limit counts as a failure. out holds standard output only (standard
// error is discarded), and only when the run is ok().
exec::Output RunCommand(const Context& ctx, exec::Runner& runner, const std::string& program,
                         const std::vector<std::string>& args);

}  // namespace nv::nodeops
