#include "base/exec.h"

namespace nv::exec {

Status Output::status() const {
  if (error) return Fail(*error);
  return {};
}

Output Run(const Context&, const Spec&) {
  Output o;
  o.error = Error("exec: not implemented yet", ErrorCode::kUnsupported);
  return o;
}

Result<std::string> LookPath(std::string_view name) {
  return Fail(Error("exec: not implemented yet", ErrorCode::kUnsupported));
}

std::string SignalName(int sig) { return "signal " + std::to_string(sig); }

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) { return env; }

namespace {
class RealRunner : public Runner {
 public:
  Output Run(const Context& ctx, const Spec& spec) override { return exec::Run(ctx, spec); }
};
}  // namespace

Runner& DefaultRunner() {
  static RealRunner r;
  return r;
}

}  // namespace nv::exec
