// The engine's state as operators and the control plane see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "webstats/counters/catalog.h"

namespace nv::webstats {

struct Health {
  bool Enabled = false;
  std::string EngineVersion;
  int64_t ParseLagLines = 0;
  int64_t ParseErrorsTotal = 0;
  int64_t LinesParsedTotal = 0;
  int64_t LinesDroppedTotal = 0;
  int64_t RingsMemoryBytes = 0;
  int64_t MaxMemoryBytes = 0;
  std::vector<PanelID> PanelsShed;
  std::optional<TimePoint> LastSnapshotAt;  // unset: the zero time
  std::optional<TimePoint> LastIngestAt;
  double LastIngestMs = 0;
  int LogFilesWatched = 0;
  int64_t Rotations = 0;
  int64_t Truncations = 0;
  int Subscribers = 0;
  bool CheckpointLoaded = false;
  std::optional<TimePoint> CheckpointSavedAt;
  // Records dated too far ahead of the clock, since start.
  int64_t LinesFutureDroppedTotal = 0;
  // Followed files refused for a symbolic link in their path, each counted
  // once (when its refusal is logged), since start.
  int64_t LogFilesRefusedTotal = 0;
};

json::OrderedJson HealthJSON(const Health& h);

}  // namespace nv::webstats
