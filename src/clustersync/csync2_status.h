// The "csync2" section of the node inventory: how cluster sync stands here.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/host.h"

namespace nv::clustersync {

// Builds the section from the host (csync2's dirty and conflict listings,
// systemctl's unit states, the files cluster sync writes), running programs
// through the host's runner and stamped with its clock. Never fails.
nlohmann::json CollectCsync2(const Context& ctx, const Host& host);

// The service manager's units as already listed: a unit's active state, or
// nothing when the manager has not loaded it.
using UnitActiveLookup = std::function<std::optional<std::string>(std::string_view unit)>;
// The same section with the unit states taken from units instead of
// systemctl; an empty units asks systemctl.
nlohmann::json CollectCsync2(const Context& ctx, const Host& host, const UnitActiveLookup& units);

// True when pid names a live csync2 process: /proc shows it running (not a
// zombie) and its program is csync2 (or a script named csync2 that an
// interpreter runs), so a reused pid does not count.
bool Csync2ProcessAlive(pid_t pid);

// The later of the last-success file's modification time and the Unix
// seconds it holds; 0 when the file cannot be examined.
std::int64_t Csync2LastSuccessUnix(const std::string& path);

}  // namespace nv::clustersync
