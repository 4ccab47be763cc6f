// One window's complete view of the traffic (summary, series and the first
// page of every panel) and the runtime files local tools read it from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "webstats/counters/health.h"
#include "webstats/engine/query.h"

namespace nv::webstats {

struct Snapshot {
  TimePoint GeneratedAt{};
  std::string EngineVersion;
  webstats::Window Window;
  webstats::Overall Overall;
  std::vector<SeriesPoint> Series;
  std::map<PanelID, webstats::Result> Panels;
  std::optional<webstats::Health> Health;  // pushes only, never in the files
};

json::OrderedJson SnapshotJSON(const Snapshot& s);

// "panels-<window>.json".
std::string SnapshotFileName(const std::string& window);

// Each writes compact JSON through a temporary file renamed over the target
// (mode 0640); nothing for an empty directory.
Status WriteRuntimeSnapshot(const std::string& dir, const Snapshot& s);
Status WriteRuntimeOverall(const std::string& dir, const Overall& o);
Status WriteRuntimeHealth(const std::string& dir, const Health& h);
Status writeJSONAtomic(const std::string& path, const json::OrderedJson& value);

}  // namespace nv::webstats
