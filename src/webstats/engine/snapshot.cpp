/*
 * Writes the engine's snapshot, overall and health records as compact JSON files under a runtime
 * directory. Each public writer builds its path and passes the JSON to writeJSONAtomic, which
 * creates the parent directories with mode 0755, encodes the value with indent 0 and hands the
 * bytes to the FileWriter's atomic write. An empty directory makes every writer a successful
 * no-op.
 */
#include "webstats/engine/snapshot.h"

#include "base/files.h"

namespace nv::webstats {

std::string SnapshotFileName(const std::string& window) { return "panels-" + window + ".json"; }

Status writeJSONAtomic(FileWriter& files, const std::string& path, const json::OrderedJson& value) {
  if (auto s = MkdirAll(DirOf(path), 0755); !s) return s;
  auto bytes = json::Encode(value, 0);
  if (!bytes) return Fail(bytes.error());
  return files.WriteAtomic(path, *bytes, 0640);
}

Status WriteRuntimeSnapshot(FileWriter& files, const std::string& dir, const Snapshot& s) {
  if (dir.empty()) return {};
  return writeJSONAtomic(files, dir + "/" + SnapshotFileName(s.Window), SnapshotJSON(s));
}

Status WriteRuntimeOverall(FileWriter& files, const std::string& dir, const Overall& o) {
  if (dir.empty()) return {};
  return writeJSONAtomic(files, dir + "/overall.json", OverallJSON(o));
}

Status WriteRuntimeHealth(FileWriter& files, const std::string& dir, const Health& h) {
  if (dir.empty()) return {};
  return writeJSONAtomic(files, dir + "/health.json", HealthJSON(h));
}

}  // namespace nv::webstats
