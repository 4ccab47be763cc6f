#include "webstats/engine/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"

namespace nv::webstats {
namespace {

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
  return j;
}

json::OrderedJson SnapshotJSON(const Snapshot& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["generated_at"] = FormatRFC3339Nano(s.GeneratedAt);
  j["engine_version"] = s.EngineVersion;
  j["window"] = s.Window;
  j["overall"] = OverallJSON(s.Overall);
  if (!s.Series.empty()) {
    json::OrderedJson series = json::OrderedJson::array();
    for (const auto& p : s.Series) series.push_back(SeriesPointJSON(p));
    j["series"] = std::move(series);
  }
  if (!s.Panels.empty()) {
    json::OrderedJson panels = json::OrderedJson::object();
    for (const auto& [id, r] : s.Panels) panels[id] = ResultJSON(r);
    j["panels"] = std::move(panels);
  }
  if (s.Health) j["health"] = HealthJSON(*s.Health);
  return j;
}

std::string SnapshotFileName(const std::string& window) { return "panels-" + window + ".json"; }

Status writeJSONAtomic(const std::string& path, const json::OrderedJson& value) {
  if (auto s = MkdirAll(DirOf(path), 0755); !s) return s;
  auto bytes = json::Encode(value, 0);
  if (!bytes) return Fail(bytes.error());
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  ::fchmod(fd, 0640);
  std::size_t off = 0;
  while (off < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(SysError("write", tmp, e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", tmp, e));
  }
  return {};
}

Status WriteRuntimeSnapshot(const std::string& dir, const Snapshot& s) {
  if (dir.empty()) return {};
  return writeJSONAtomic(dir + "/" + SnapshotFileName(s.Window), SnapshotJSON(s));
}

Status WriteRuntimeOverall(const std::string& dir, const Overall& o) {
  if (dir.empty()) return {};
  return writeJSONAtomic(dir + "/overall.json", OverallJSON(o));
}

Status WriteRuntimeHealth(const std::string& dir, const Health& h) {
  if (dir.empty()) return {};
  return writeJSONAtomic(dir + "/health.json", HealthJSON(h));
}

}  // namespace nv::webstats
