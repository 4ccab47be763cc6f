#include "firewall/firewall_tools.h"

#include <algorithm>

#include "base/netaddr.h"
#include "base/text.h"
#include "commands/hooks.h"
#include "commands/host.h"

namespace nv::firewall {

const std::vector<std::string> kNftCandidates = {"nft", "/usr/sbin/nft", "/sbin/nft",
                                                 "/usr/bin/nft"};
const std::vector<std::string> kIptablesCandidates = {"iptables", "/usr/sbin/iptables",
                                                      "/sbin/iptables"};
const std::vector<std::string> kIp6tablesCandidates = {"ip6tables", "/usr/sbin/ip6tables",
                                                       "/sbin/ip6tables"};
const std::vector<std::string> kIpsetCandidates = {"ipset", "/usr/sbin/ipset", "/sbin/ipset"};
const std::vector<std::string> kIptablesLegacyCandidates = {
    "iptables-legacy", "/usr/sbin/iptables-legacy", "/sbin/iptables-legacy"};
const std::vector<std::string> kIp6tablesLegacyCandidates = {
    "ip6tables-legacy", "/usr/sbin/ip6tables-legacy", "/sbin/ip6tables-legacy"};

std::optional<std::string> LookBin(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (auto p = exec::LookPath(c)) return *p;
  }
  return std::nullopt;
}

ExecNftRunner::ExecNftRunner(exec::Runner& runner, ProgramFinder find)
    : runner_(runner), find_(find ? std::move(find) : ProgramFinder(LookBin)) {}

std::optional<std::string> ExecNftRunner::Resolve() { return find_(kNftCandidates); }

ProgramRun ExecNftRunner::Run(const Context& ctx, std::string_view stdin_text,
                              const std::vector<std::string>& args) {
  auto bin = Resolve();
  if (!bin) return {"", Error("nft binary not found", ErrorCode::kNotFound)};
  std::optional<std::string> in;
  if (!stdin_text.empty()) in = std::string(stdin_text);
  return RunProgram(runner_, ctx, *bin, args, kNftRunLimit, std::move(in));
}

ProgramRun RunProgram(exec::Runner& runner, const Context& ctx, const std::string& program,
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
  return {std::move(out.out), std::move(out.error)};
}

bool IsIPOrCIDR(std::string_view text) {
  const auto slash = text.find('/');
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return false;
  if (slash == std::string_view::npos) return true;
  const std::string_view bits = text.substr(slash + 1);
  auto n = ParseDigits<int>(bits);
  return n && *n <= (ip->written_v4 ? 32 : 128);
}

std::string CutOutput(std::string_view output, std::size_t limit) {
  return commands::TrimAndCut(output, limit);
}

namespace {

std::vector<std::string> FieldsAfter(std::string_view text, std::string_view marker) {
  std::vector<std::string> out;
  for (std::string_view raw : SplitLines(text)) {
    const std::string_view line = TrimSpace(raw);
    if (line.find(marker) == std::string_view::npos) continue;
    std::string rest(TrimSpace(line.substr(line.find(':') + 1)));
    std::replace(rest.begin(), rest.end(), ',', ' ');
    for (std::string_view f : Fields(rest)) out.emplace_back(f);
    break;
  }
  return out;
}

}  // namespace

std::vector<std::string> parseFail2banJailNames(std::string_view text) {
  return FieldsAfter(text, "Jail list:");
}

std::vector<std::string> parseFail2banBannedIPList(std::string_view text) {
  return FieldsAfter(text, "Banned IP list:");
}

std::optional<MirrorAddr> MirrorAddress(std::string_view text) {
  text = TrimSpace(text);
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  if (ip->IsV4()) return MirrorAddr{FormatIP(*ip), true};
  return MirrorAddr{std::string(text), false};
}

}  // namespace nv::firewall
