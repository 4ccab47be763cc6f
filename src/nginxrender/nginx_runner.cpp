#include "nginxrender/nginx_runner.h"

#include <chrono>

namespace nv::nginxrender {
namespace {

constexpr auto kRunLimit = std::chrono::seconds(30);
// The configuration dump (-T) of a node with many sites runs to megabytes;
// a cut dump would lose every server block after the cut.
constexpr std::size_t kMaxOutput = std::size_t{64} << 20;

}  // namespace

std::pair<std::string, bool> ResolveBin(const std::string& configured, exec::Runner& runner) {
  if (auto p = runner.Find(configured.empty() ? "nginx" : configured)) return {*p, true};
  return {"", false};
}

NginxRunResult RunNginx(const Context& ctx, const std::string& configured,
                        const std::vector<std::string>& args, exec::Runner& runner) {
  NginxRunResult r;
  auto [bin, found] = ResolveBin(configured, runner);
  if (!found) {
    r.Skipped = true;
    return r;
  }
  exec::Spec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(bin);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.capture = exec::Capture::kCombined;
  spec.max_output = kMaxOutput;
  auto out = runner.Run(ctx.WithTimeout(kRunLimit), spec);
  r.Bin = bin;
  r.Output = std::move(out.out);
  if (out.error) {
    r.Err =
        r.Output.empty() ? *out.error : Error(r.Output, out.error->code(), out.error->sys_errno());
  }
  return r;
}

}  // namespace nv::nginxrender
