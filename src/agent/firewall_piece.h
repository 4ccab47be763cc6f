#pragma once

#include <memory>

#include "agent/collaborators.h"

namespace nv::agent {

// firewall_apply_safe with the real nft, host-stack probe and ipset tools.
std::unique_ptr<FirewallApplier> newFirewall(const CollaboratorInputs& in);

}  // namespace nv::agent
