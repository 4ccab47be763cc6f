/*
 * Renders a Health as a JSON object with its keys in a fixed order, using snake_case names and a
 * _total suffix on the rotation and truncation counters.
 */
#include "webstats/counters/health.h"

namespace nv::webstats {
namespace {

// An unset time is written as the zero time in RFC 3339 form, so every time key holds a string.
std::string TimeOrZero(const std::optional<TimePoint>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(*t);
}

}  // namespace

json::OrderedJson HealthJSON(const Health& h) {
  json::OrderedJson j = json::OrderedJson::object();
  j["enabled"] = h.Enabled;
  j["engine_version"] = h.EngineVersion;
  j["parse_lag_lines"] = h.ParseLagLines;
  j["parse_errors_total"] = h.ParseErrorsTotal;
  j["lines_parsed_total"] = h.LinesParsedTotal;
  j["lines_dropped_total"] = h.LinesDroppedTotal;
  j["rings_memory_bytes"] = h.RingsMemoryBytes;
  j["max_memory_bytes"] = h.MaxMemoryBytes;
  // panels_shed is always an array, and it is empty when no panel was shed.
  json::OrderedJson shed = json::OrderedJson::array();
  for (const auto& p : h.PanelsShed) shed.push_back(p);
  j["panels_shed"] = std::move(shed);
  j["last_snapshot_at"] = TimeOrZero(h.LastSnapshotAt);
  j["last_ingest_at"] = TimeOrZero(h.LastIngestAt);
  j["last_ingest_ms"] = h.LastIngestMs;
  j["log_files_watched"] = h.LogFilesWatched;
  j["rotations_total"] = h.Rotations;
  j["truncations_total"] = h.Truncations;
  j["subscribers"] = h.Subscribers;
  j["checkpoint_loaded"] = h.CheckpointLoaded;
  j["checkpoint_saved_at"] = TimeOrZero(h.CheckpointSavedAt);
  j["lines_future_dropped_total"] = h.LinesFutureDroppedTotal;
  j["log_files_refused_total"] = h.LogFilesRefusedTotal;
  return j;
}

}  // namespace nv::webstats
