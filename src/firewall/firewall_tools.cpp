#include "firewall/firewall_tools.h"

#include <algorithm>

#include "base/netaddr.h"
#include "base/text.h"
#include "commands/hooks.h"

namespace nv::firewall {

exec::Output RunNft(exec::Runner& runner, const Context& ctx, std::string_view stdin_text,
                    const std::vector<std::string>& args) {
  auto bin = runner.Find("nft");
  if (!bin) {
    exec::Output none;
    none.error = Error("nft binary not found", ErrorCode::kNotFound);
    return none;
  }
  std::optional<std::string> in;
  if (!stdin_text.empty()) in = std::string(stdin_text);
  return RunProgram(runner, ctx, *bin, args, kNftRunLimit, std::move(in));
}

exec::Output RunProgram(exec::Runner& runner, const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args, std::chrono::milliseconds limit,
                        std::optional<std::string> stdin_text) {
  exec::Spec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_data = std::move(stdin_text);
  spec.max_output = std::size_t{64} << 20;
  Context limited = ctx.WithTimeout(limit);
  exec::Output out = runner.Run(limited, spec);
  limited.Cancel();
  return out;
}

bool IsIPOrCIDR(std::string_view text) { return ParsePrefix(text).has_value(); }

std::optional<MirrorAddr> MirrorAddress(std::string_view text) {
  text = TrimSpace(text);
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  if (ip->IsV4()) return MirrorAddr{FormatIP(*ip), true};
  return MirrorAddr{std::string(text), false};
}

}  // namespace nv::firewall
