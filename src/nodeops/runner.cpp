#include "nodeops/runner.h"

namespace nv::nodeops {

CommandOutput RunCommand(const Context& ctx, exec::Runner& runner, const std::string& program,
                         const std::vector<std::string>& args) {
  auto path = runner.Find(program);
  if (!path) return {};
  exec::Spec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(*path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.capture = exec::Capture::kSeparate;
  // Listings of large rulesets and sets run to megabytes; an output cut
  // short would be parsed as a shorter listing, so a cut counts as failure.
  spec.max_output = 64 << 20;
  Context limited = ctx.WithTimeout(kCommandLimit);
  exec::Output o = runner.Run(limited, spec);
  limited.Cancel();
  if (!o.ok() || o.out_truncated) return {};
  return {std::move(o.out), true};
}

}  // namespace nv::nodeops
