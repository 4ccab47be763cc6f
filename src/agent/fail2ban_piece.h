#pragma once

#include <memory>

#include "agent/collaborators.h"

namespace nv::agent {

// The ban mirror the agent owns (its status loaded from disk here), the
// catalog drop-ins and the fail2ban_action, ipset_action and
// firewall_investigate handlers.
std::unique_ptr<Fail2banMirror> newFail2ban(const CollaboratorInputs& in,
                                            std::map<std::string, Handler>& handlers);

}  // namespace nv::agent
