// Files written beside their targets first and renamed into place together,
// so that a failure while preparing any of them changes none.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv::enroll {

class Staging {
 public:
  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Removes whatever was staged and not committed.
  ~Staging();

  // Creates the target's directory (dir_mode, parents too) when missing and
  // writes bytes to a new temporary file there, flushed and set to mode.
  Status Add(const std::string& path, std::string_view bytes, mode_t mode, mode_t dir_mode);

  // Renames every staged file over its target, in the order added, then
  // flushes the directories. The first failure stops it.
  Status Commit();

 private:
  struct Entry {
    std::string temp;
    std::string path;
  };
  std::vector<Entry> entries_;
};

}  // namespace nv::enroll
