#include "nginxrender/nginx_runner.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"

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

std::string NginxFlags(const std::vector<std::string>& args) {
  constexpr std::string_view kTakesValue = "pcegs";
  std::string flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      flags += a[k];
      if (kTakesValue.find(a[k]) == std::string_view::npos) continue;
      if (k + 1 == a.size()) ++i;  // the value is the next word
      break;
    }
  }
  return flags;
}

Status CheckNginxVerb(const std::vector<std::string>& args, std::string_view flags,
                      std::string_view what) {
  if (NginxFlags(args).find_first_of(flags) != std::string::npos) return {};
  std::string want, line;
  for (char f : flags) want += fmt::format("{}-{}", want.empty() ? "" : " or ", f);
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return Fail(Errorf(ErrorCode::kInvalid,
                     "nginx {} {} carry no {}: nginx would start a master of its own as the "
                     "agent's child",
                     what, Quote(line), want));
}

Status CheckTestArgs(const std::vector<std::string>& validate_args) {
  return CheckNginxVerb(validate_args, "tT", "validate_args");
}

NginxRunResult RunNginxTest(const Context& ctx, const std::string& configured,
                            const std::vector<std::string>& validate_args, exec::Runner& runner) {
  if (auto s = CheckTestArgs(validate_args); !s) {
    NginxRunResult refused;
    auto [bin, found] = ResolveBin(configured, runner);
    refused.Bin = bin;
    refused.Skipped = !found;
    refused.Output = s.error().message();
    if (found) refused.Err = s.error();
    return refused;
  }
  return RunNginx(ctx, configured, validate_args, runner);
}

}  // namespace nv::nginxrender
