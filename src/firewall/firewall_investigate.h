// firewall_investigate: which of the system's blocking places (the managed
// nftables sets, the ipsets of the same names, fail2ban's jails) hold one
// address. It only reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "commands/hooks.h"
#include "firewall/firewall_tools.h"

namespace nv::firewall {

Result<std::string> ParseFirewallInvestigatePayload(std::string_view payload);

// The family's blocklist and fail2ban sets, then the managed table's
// threat-intelligence sets of that family.
std::vector<std::string> discoverInvestigateSets(const Context& ctx, exec::Runner& runner,
                                                 const std::string& nft, bool v6);

commands::CommandResult FirewallInvestigate(const Context& ctx, std::string_view command_id,
                                            std::string_view payload, exec::Runner& runner);

}  // namespace nv::firewall
