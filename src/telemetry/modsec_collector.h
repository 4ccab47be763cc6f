// The ModSecurity audit-log collector behind the shipping step's interface.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/host.h"
#include "base/log.h"
#include "config/config.h"
#include "paths/paths.h"
#include "telemetry/log_shipping.h"

namespace nv::telemetry {

// The collector over the node's resolved nginx settings, its checkpoint and
// spool under <var>/modsecurity, stamping node_hint on its events and its
// reads (and the records without a time of their own) from clock, writing
// its checkpoint and spool through files.
std::unique_ptr<ModsecCollector> newModsecCollector(const paths::Paths& p,
                                                    const config::Config& cfg, Logger& log,
                                                    const Clock& clock, FileWriter& files,
                                                    std::string node_hint);

}  // namespace nv::telemetry
