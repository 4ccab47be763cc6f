// The nginx_manual_drift section: every .lua, .conf and .json file of the
// active tree that differs from what the current bundle renders to, or that
// the rendering does not produce at all.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "nodeops/section_cache.h"
#include "telemetry/nginx_seams.h"

namespace nv::telemetry {

// modsecurity_available: the apply's answer (see ActiveConfigSection). With
// a cache, the tree is rendered and read again only when the bundle, the
// render's own inputs or a file of the active tree changed (or at the
// cache's bound): on a node of a thousand sites the render and the hashing
// of every file cost more than everything else of a cycle.
json::Json ManualDriftSection(const NginxSeams& s, bool modsecurity_available,
                              nodeops::SectionCache<json::Json>* cache = nullptr);

// The current bundle rendered in memory: relative path to content; empty on
// any failure.
std::map<std::string, std::string> ExpectedGeneratedFiles(const NginxSeams& s,
                                                          bool modsecurity_available);

std::string manualDriftID(const std::string& rel, std::string_view sha256_raw);

}  // namespace nv::telemetry
