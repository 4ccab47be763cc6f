#include "webstats/engine/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"

namespace nv::webstats {

std::string SnapshotFileName(const std::string& window) { return "panels-" + window + ".json"; }

Status writeJSONAtomic(const std::string& path, const json::OrderedJson& value) {
  if (auto s = MkdirAll(DirOf(path), 0755); !s) return s;
  auto bytes = json::Encode(value, 0);
  if (!bytes) return Fail(bytes.error());
  std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd.valid()) return Fail(SysError("open", tmp, errno));
  ::fchmod(fd.get(), 0640);
  if (auto s = WriteAll(fd.get(), *bytes, tmp); !s) {
    fd.reset();
    ::unlink(tmp.c_str());
    return s;
  }
  if (::close(fd.release()) != 0) {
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
