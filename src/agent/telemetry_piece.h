#pragma once

#include <memory>

#include "agent/collaborators.h"
#include "agent/log_shipping.h"
#include "agent/telemetry_cycle.h"

namespace nv::agent {

// The ModSecurity audit-log collector over the node's resolved nginx settings,
// its checkpoint and spool under <var>/modsecurity, and the state's node id.
std::unique_ptr<ModsecCollector> newModsecCollector(const CollaboratorInputs& in);

// The cycle's pieces of the node: the inventory snapshot, the firewall packet
// counters and the inventory enrichment sections (the ban mirror's status
// from c.fail2ban).
TelemetrySeams nodeTelemetrySeams(const CollaboratorInputs& in, const Collaborators& c);

}  // namespace nv::agent
