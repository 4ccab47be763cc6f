#pragma once

#include <memory>

#include "agent/collaborators.h"
#include "agent/log_shipping.h"
#include "agent/telemetry_cycle.h"
#include "dnscheck/dnscheck.h"
#include "nodeops/runner.h"

namespace nv::agent {

// The ModSecurity audit-log collector over the node's resolved nginx settings,
// its checkpoint and spool under <var>/modsecurity, and the state's node id.
std::unique_ptr<ModsecCollector> newModsecCollector(const CollaboratorInputs& in);

// The cycle's pieces of the node: the inventory snapshot, the firewall packet
// counters and the inventory enrichment sections (the ban mirror's status
// from c.fail2ban).
// Host programs run through runner (the real ones when null) and names are
// resolved through resolver (the system's when empty).
TelemetrySeams nodeTelemetrySeams(const CollaboratorInputs& in, const Collaborators& c,
                                  exec::Runner* runner = nullptr,
                                  dnscheck::ResolveAddrs resolver = {});

}  // namespace nv::agent
