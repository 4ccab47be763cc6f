// File operations with the system's error texts ("open /x: no such file or directory").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR; path only names the
// file in the error.
Status WriteAll(int fd, std::string_view bytes, const std::string& path);

// The directory part of path: "." for a bare name, "/" for a file at the root.
std::string DirOf(const std::string& path);

// Replaces path as a whole: temporary file in the same directory, write,
// fsync, chmod to mode, rename over the target, fsync the directory. Readers
// see the old bytes or the new ones, never a mix, even across a crash.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Writes path in place (create or truncate). mode applies when the file is
// created; an existing file keeps its mode.
Status WriteFileInPlace(const std::string& path, std::string_view bytes, mode_t mode);

// Reads a whole file; a file larger than max_bytes is an error (kTooLarge).
Result<std::string> ReadFile(const std::string& path,
                             std::size_t max_bytes = std::size_t{256} << 20);

// Creates path and its missing parents with mode (like mkdir -p).
Status MkdirAll(const std::string& path, mode_t mode);

bool FileExists(const std::string& path);

// Flushes a directory's entries to disk.
Status SyncDir(const std::string& dir);

namespace testhooks {
// Called by WriteFileAtomic with the target path once the temporary file is
// written and flushed, before the rename; returning false stops the write
// there (the target keeps its old bytes), as a crash at that point would.
void SetBeforeAtomicRename(std::function<bool(const std::string& path)> hook);
}  // namespace testhooks

}  // namespace nv
