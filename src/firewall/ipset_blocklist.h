// The blocklist without nft: two kernel ipsets filled in one `ipset restore`
// each and swapped in whole, dropped from iptables and ip6tables INPUT
// through a chain of their own, with the same connectivity guard as the nft
// path. Only the two sets are saved before the change and only they are put
// back on a rollback.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/exec.h"
#include "base/host.h"
#include "commands/handler.h"
#include "commands/hooks.h"
#include "firewall/firewall_apply.h"
#include "firewall/firewall_tools.h"
#include "paths/paths.h"

namespace nv::firewall {

inline constexpr std::string_view kIpsetSet4 = "norvale_blocklist4";
inline constexpr std::string_view kIpsetSet6 = "norvale_blocklist6";
inline constexpr std::string_view kIpsetChain = "NORVALE_BLOCKLIST";
// Each phase of ipset and iptables runs (the load, then the commit or the
// rollback after the connectivity wait) has this long.
inline constexpr std::chrono::seconds kIpsetPhaseLimit{120};

// entries: distinct canonical addresses and prefixes. d, the apply's record
// so far, receives the fallback's keys. The connectivity wait polls every poll_interval of clock.
commands::CommandResult ApplyBlocklistIpset(
    const Context& ctx, const paths::Paths& p, const std::vector<std::string>& entries,
    const ConnectivityProbe& probe, std::chrono::milliseconds rollback_timeout, commands::Report d,
    exec::Runner& runner, std::chrono::milliseconds poll_interval, const Clock& clock, FileWriter& files);

// IPv6 (containing ":") and IPv4 entries, each trimmed, without blanks and
// repeats, in order.
std::pair<std::vector<std::string>, std::vector<std::string>> SplitBlocklistCIDRs(
    const std::vector<std::string>& entries);

std::string IpsetSnapshotPath(const paths::Paths& p);
std::string IpsetActivePath(const paths::Paths& p);

}  // namespace nv::firewall
