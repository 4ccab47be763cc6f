#include "nodeops/runner.h"

#include <algorithm>

#include "base/exec.h"

namespace nv::nodeops {

namespace {

class ExecRunner : public CommandRunner {
 public:
  CommandOutput Run(const Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override {
    auto path = exec::LookPath(program);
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
    exec::Output o = exec::Run(limited, spec);
    limited.Cancel();
    if (!o.ok() || o.out_truncated) return {};
    return {std::move(o.out), true};
  }
  std::optional<std::string> Find(const std::vector<std::string>& candidates) override {
    for (const auto& c : candidates) {
      if (auto p = exec::LookPath(c)) return *p;
    }
    return std::nullopt;
  }
};

}  // namespace

CommandRunner& DefaultCommandRunner() {
  static ExecRunner r;
  return r;
}

CommandOutput FakeCommandRunner::Run(const Context&, const std::string& program,
                                     const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  calls.push_back(line);
  auto it = answers.find(line);
  return it == answers.end() ? CommandOutput{} : it->second;
}

std::optional<std::string> FakeCommandRunner::Find(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (std::find(present.begin(), present.end(), c) != present.end()) return c;
  }
  return std::nullopt;
}

}  // namespace nv::nodeops
