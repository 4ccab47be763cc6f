// The runtime files local tools read the engine's snapshots from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "webstats/counters/health.h"
#include "webstats/counters/query_model.h"

namespace nv::webstats {

// "panels-<window>.json".
std::string SnapshotFileName(const std::string& window);

// Each writes compact JSON through a temporary file renamed over the target
// (mode 0640); nothing for an empty directory.
Status WriteRuntimeSnapshot(const std::string& dir, const Snapshot& s);
Status WriteRuntimeOverall(const std::string& dir, const Overall& o);
Status WriteRuntimeHealth(const std::string& dir, const Health& h);
Status writeJSONAtomic(const std::string& path, const json::OrderedJson& value);

}  // namespace nv::webstats
