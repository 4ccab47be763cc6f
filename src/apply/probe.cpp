#include "apply/probe.h"

#include <algorithm>

#include "base/text.h"
#include "base/time.h"

namespace nv::apply {

exec::Output defaultPostApplyProbeRunner(const Context& ctx, const std::vector<std::string>& argv,
                                         exec::Runner& runner) {
  exec::Output r;
  if (argv.empty()) {
    r.error = Error("empty probe command");
    return r;
  }
  exec::Spec spec;
  spec.argv = argv;
  spec.capture = exec::Capture::kCombined;
  r = runner.Run(ctx, spec);
  r.out = std::string(TrimSpace(r.out));
  if (r.error) {
    r.error = Errorf("post-apply probe failed: {}", r.out.empty() ? r.error->message() : r.out);
  }
  return r;
}

ProbeRun runProbeWithRetry(const Context& ctx, const PostApplyProbeRunner& runner,
                           const std::vector<std::string>& argv, const ProbeTiming& timing,
                           Logger& log, const Clock& clock) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = clock.SteadyNow() + timing.budget;
  // Every attempt's program is killed when the budget ends.
  const Context budget = ctx.WithTimeout(timing.budget);
  auto wait = std::chrono::duration_cast<Steady::duration>(timing.first_wait);
  ProbeRun r;
  for (;;) {
    ++r.attempts;
    exec::Output o = runner(budget, argv);
    r.output = std::move(o.out);
    r.error = std::move(o.error);
    if (!r.error) return r;
    auto left = deadline - clock.SteadyNow();
    if (left <= Steady::duration::zero()) return r;
    wait = std::min(wait, left);
    log.Printf("apply_config: post-apply probe attempt {} failed ({}); retrying in {}", r.attempts,
               r.error->message(), FormatDuration(wait));
    if (clock.WaitFor(ctx, wait)) return r;
    wait = std::min(wait * 2, std::chrono::duration_cast<Steady::duration>(timing.max_wait));
  }
}

}  // namespace nv::apply
