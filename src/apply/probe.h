// The post-apply probe: an operator-configured command run after a reload,
// retried for a bounded time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/log.h"

namespace nv::apply {

// Runs one probe attempt; ctx carries the probe's remaining budget. The
// result's out and error are what the apply reports of it.
using PostApplyProbeRunner =
    std::function<exec::Output(const Context& ctx, const std::vector<std::string>& argv)>;

struct ProbeTiming {
  std::chrono::milliseconds budget{30000};
  std::chrono::milliseconds first_wait{500};
  std::chrono::milliseconds max_wait{5000};
};

struct ProbeRun {
  std::string output;
  std::optional<Error> error;
  int attempts = 0;
};

// The program argv[0] with the rest as arguments, directly, under ctx (its
// process group killed when ctx ends); output trimmed.
exec::Output defaultPostApplyProbeRunner(const Context& ctx, const std::vector<std::string>& argv,
                                         exec::Runner& runner);

// Attempts until one passes or the budget is spent, waiting on clock between
// them (doubling from first_wait, at most max_wait, cut to the time left).
// Each attempt runs under a context that ends with the budget in real time:
// that limit is what kills a hung program.
ProbeRun runProbeWithRetry(const Context& ctx, const PostApplyProbeRunner& runner,
                           const std::vector<std::string>& argv, const ProbeTiming& timing,
                           Logger& log, const Clock& clock);

}  // namespace nv::apply
