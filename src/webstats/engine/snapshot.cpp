#include "webstats/engine/snapshot.h"

#include "base/files.h"

namespace nv::webstats {

std::string SnapshotFileName(const std::string& window) { return "panels-" + window + ".json"; }

Status writeJSONAtomic(const std::string& path, const json::OrderedJson& value) {
  if (auto s = MkdirAll(DirOf(path), 0755); !s) return s;
  auto bytes = json::Encode(value, 0);
  if (!bytes) return Fail(bytes.error());
  return WriteFileAtomic(path, *bytes, 0640);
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
