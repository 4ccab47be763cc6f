// The runtime files local tools read the engine's snapshots from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/host.h"
#include "base/json.h"
#include "base/time.h"
#include "webstats/counters/health.h"
#include "webstats/counters/query_model.h"

namespace nv::webstats {

// "panels-<window>.json".
std::string SnapshotFileName(const std::string& window);

// Each writes compact JSON through files, replacing the target whole (mode
// 0640); nothing for an empty directory. A failed write leaves the file as
// it was.
Status WriteRuntimeSnapshot(FileWriter& files, const std::string& dir, const Snapshot& s);
Status WriteRuntimeOverall(FileWriter& files, const std::string& dir, const Overall& o);
Status WriteRuntimeHealth(FileWriter& files, const std::string& dir, const Health& h);
Status writeJSONAtomic(FileWriter& files, const std::string& path, const json::OrderedJson& value);

}  // namespace nv::webstats
