#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nginxpolicy/policy.h"
#include "paths/paths.h"
#include "telemetry/current_policy.h"

namespace nv::telemetry {

struct ManagedSite {
  std::string ID;
  std::string Name;
};

// The sites block of the current bundle's nginx policy; nullopt when
// current.json cannot be read or parsed, or has no sites block.
// bundle: the owner's decoded forms of the bundle (none: decoded afresh).
std::optional<nginxpolicy::Sites> currentSites(const paths::Paths& p,
                                               CurrentBundle* bundle = nullptr);

// The enabled sites of the current bundle's nginx policy: the name trimmed,
// the id trimmed or, when empty, the name; sites with neither are skipped.
// Empty when current.json cannot be read or parsed.
std::vector<ManagedSite> managedSites(const paths::Paths& p, CurrentBundle* bundle = nullptr);

// The access logs the web statistics engine follows for these sites: every
// id, then the names that are not empty and differ from their site's id.
std::vector<std::string> webstatsLogPaths(const std::vector<ManagedSite>& sites);

}  // namespace nv::telemetry
