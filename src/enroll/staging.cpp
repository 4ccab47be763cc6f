#include "enroll/staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/files.h"

namespace nv::enroll {

Staging::~Staging() {
  for (const Entry& e : entries_) ::unlink(e.temp.c_str());
}

Status Staging::Add(const std::string& path, std::string_view bytes, mode_t mode, mode_t dir_mode) {
  const std::string dir = DirOf(path);
  if (auto s = MkdirAll(dir, dir_mode); !s) return Fail(Wrap(s.error(), "mkdir {}", dir));
  std::string temp = path + ".enroll-XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.valid()) return Fail(Errorf("create {}: {}", temp, std::strerror(errno)));
  entries_.push_back(Entry{temp, path});
  if (auto s = WriteAll(fd.get(), bytes, temp); !s) return s;
  if (::fchmod(fd.get(), mode) != 0)
    return Fail(Errorf("chmod {}: {}", temp, std::strerror(errno)));
  if (::fsync(fd.get()) != 0) return Fail(Errorf("sync {}: {}", temp, std::strerror(errno)));
  return {};
}

Status Staging::Commit() {
  std::set<std::string> dirs;
  while (!entries_.empty()) {
    const Entry e = entries_.front();
    if (::rename(e.temp.c_str(), e.path.c_str()) != 0) {
      return Fail(Errorf("rename {} {}: {}", e.temp, e.path, std::strerror(errno)));
    }
    entries_.erase(entries_.begin());
    dirs.insert(DirOf(e.path));
  }
  for (const std::string& d : dirs) {
    if (auto s = SyncDir(d); !s) return s;
  }
  return {};
}

}  // namespace nv::enroll
