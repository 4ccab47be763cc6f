// How the cycle reports a push that did not go through.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace nv::telemetry {

// Logs "<failed>: <cause>" (failed reads "telemetry push failed") unless the agent's own stop cut
// the push short: a stop is no failure, and what did not go out is sent by the next run (events
// stay spooled). A push cut by the cycle's deadline is logged as waiting for the next cycle.
void LogPushFailure(Logger& log, std::string_view failed, const Error& err);

}  // namespace nv::telemetry
