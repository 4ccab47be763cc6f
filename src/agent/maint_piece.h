#pragma once

#include <map>
#include <string>

#include "agent/collaborators.h"

namespace nv::agent {

// The node maintenance commands: backup_run, backup_restore, service_action,
// auditd_action, packages_update, diagnostics_run, retire_unmanaged_vhosts.
void addMaintenanceHandlers(std::map<std::string, Handler>& handlers, const CollaboratorInputs& in);

}  // namespace nv::agent
