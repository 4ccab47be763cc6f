#pragma once

#include <memory>

#include "agent/collaborators.h"
#include "dnscheck/dnscheck.h"
#include "nodeops/runner.h"
#include "telemetry/cycle.h"
#include "telemetry/log_shipping.h"

namespace nv::agent {

// The ModSecurity audit-log collector over the node's resolved nginx settings,
// its checkpoint and spool under <var>/modsecurity, and the state's node id.
std::unique_ptr<telemetry::ModsecCollector> newModsecCollector(const CollaboratorInputs& in);

// The cycle over the agent's collaborators (which must already be in c) and
// the host's real collectors; seams that the node has no piece for stay empty.
std::unique_ptr<TelemetryCycle> newTelemetryCycle(
    const CollaboratorInputs& in, Collaborators& c, telemetry::TelemetrySeams seams = {},
    std::unique_ptr<telemetry::ModsecCollector> modsec = nullptr);

// The cycle's pieces of the node: the inventory snapshot, the firewall packet
// counters and the inventory enrichment sections (the ban mirror's status
// from c.fail2ban).
// Host programs run through in.host and names are resolved through resolver
// (the system's when empty).
telemetry::TelemetrySeams nodeTelemetrySeams(const CollaboratorInputs& in, const Collaborators& c,
                                             dnscheck::ResolveAddrs resolver = {});

}  // namespace nv::agent
