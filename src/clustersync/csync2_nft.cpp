// The nftables table that lets only the cluster's peers reach csync2's port.
#include <arpa/inet.h>

#include <algorithm>

#include "base/exec.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "clustersync/csync2_internal.h"

namespace nv::clustersync::csync2 {

namespace {

constexpr std::string_view kTable = "norvale_csync2";

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> PeerIPs(
    const std::vector<clustersync::Csync2Host>& hosts) {
  std::vector<std::string> v4, v6;
  for (const auto& h : hosts) {
    auto ip = ParseIP(TrimSpace(h.address));
    if (!ip) continue;
    if (IsUnspecifiedIP(*ip) || IsMulticastIP(*ip) || IsLoopbackIP(*ip)) continue;
    const bool is4 = ip->IsV4();
    char buf[INET6_ADDRSTRLEN] = {};
    if (is4) {
      ::inet_ntop(AF_INET, ip->V4(), buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, ip->bytes.data(), buf, sizeof buf);
    }
    auto& list = is4 ? v4 : v6;
    if (std::find(list.begin(), list.end(), buf) == list.end()) list.emplace_back(buf);
  }
  return {v4, v6};
}

std::string RenderCsync2Nft(const std::vector<std::string>& v4,
                            const std::vector<std::string>& v6) {
  // Declaring the table first makes the delete succeed when it does not
  // exist yet; the whole script is one transaction, so the port is never
  // open to everyone and never shut to the peers in between.
  std::string t = fmt::format("table inet {}\ndelete table inet {}\n", kTable, kTable);
  t += fmt::format("table inet {} {{\n", kTable);
  t += "  chain input {\n";
  t += "    type filter hook input priority -50; policy accept;\n";
  if (!v4.empty()) {
    t += fmt::format("    tcp dport {} ip saddr {{ {} }} accept\n", kCsync2Port, Join(v4, ", "));
  }
  if (!v6.empty()) {
    t += fmt::format("    tcp dport {} ip6 saddr {{ {} }} accept\n", kCsync2Port, Join(v6, ", "));
  }
  t += fmt::format("    tcp dport {} drop\n", kCsync2Port);
  t += "  }\n}\n";
  return t;
}

NftApply ApplyCsync2Nft(const Context& ctx, exec::Runner& runner,
                        const std::vector<clustersync::Csync2Host>& hosts) {
  NftApply r;
  const auto [v4, v6] = PeerIPs(hosts);
  if (v4.empty() && v6.empty()) {
    r.hint = "no peer addresses in csync2.cfg; open TCP 30865 from cluster peer IPs only";
    return r;
  }
  auto nft = FindSystemProgram(runner, "nft");
  if (!nft) {
    std::vector<std::string> all = v4;
    all.insert(all.end(), v6.begin(), v6.end());
    r.hint = fmt::format("nft not found; open TCP {} from peer IPs only: {}", kCsync2Port,
                         Join(all, ", "));
    return r;
  }
  exec::Spec spec;
  spec.argv = {*nft, "-f", "-"};
  spec.stdin_data = RenderCsync2Nft(v4, v6);
  auto out = runner.Run(ctx.WithTimeout(std::chrono::seconds(15)), spec);
  if (out.error) {
    r.error = Errorf("nft apply: {}: {}", out.error->message(), commands::TrimAndCut(out.out, 256));
    return r;
  }
  r.applied = true;
  return r;
}

void DeleteCsync2Nft(const Context& ctx, exec::Runner& runner) {
  auto nft = FindSystemProgram(runner, "nft");
  if (!nft) return;
  exec::Spec spec;
  spec.argv = {*nft, "delete", "table", "inet", std::string(kTable)};
  (void)runner.Run(ctx.WithTimeout(std::chrono::seconds(10)), spec);
}

}  // namespace nv::clustersync::csync2
