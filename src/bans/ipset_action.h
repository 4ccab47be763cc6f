// ipset_action: the control plane lists, creates, destroys, fills and
// flushes the host's ipsets, apart from the sets this system manages, and
// gets every set's state back after a change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "commands/hooks.h"
#include "commands/host.h"
#include "firewall/firewall_tools.h"
#include "paths/paths.h"

namespace nv::bans {

struct IpsetPayload {
  std::string Action;
  std::string Set;
  std::string Type;
  std::string Family;
  std::string Entry;
  std::vector<std::string> CreateOpts;

  std::vector<std::string> args() const;
};

Result<IpsetPayload> ParseIpsetPayload(std::string_view payload);
// An entry is made of the characters an ipset entry may hold and leads with
// an address or network that the one address parser reads.
Status validateIpsetEntry(std::string_view entry);
// A valid entry as ipset is given it: an IPv4-mapped address or network
// leading it written as IPv4, anything else as it is.
std::string CanonicalIpsetEntry(std::string_view entry);
// Whether name is one of the sets this system fills itself.
bool IsManagedIpsetName(std::string_view name);

commands::CommandResult IpsetAction(const Context& ctx, const paths::Paths& p,
                                    std::string_view command_id, std::string_view payload,
                                    const commands::Host& host);

}  // namespace nv::bans
