#include "nodeops/runner.h"

namespace nv::nodeops {

exec::Output RunCommand(const Context& ctx, exec::Runner& runner, const std::string& program,
                        const std::vector<std::string>& args) {
  auto path = runner.Find(program);
  if (!path) {
    exec::Output none;
    none.error = Errorf(ErrorCode::kNotFound, "{} not found", program);
    return none;
  }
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
  if (o.ok() && o.out_truncated) o.error = Error("output cut at the capture limit");
  if (!o.ok()) o.out.clear();
  return o;
}

}  // namespace nv::nodeops
