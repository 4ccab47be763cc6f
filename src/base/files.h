// File operations with the system's error texts ("open /x: no such file or directory").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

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

}  // namespace nv
