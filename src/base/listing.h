// Reading listings of the host: the entries of a directory, and the fields of
// a line of text such as /proc and nginx print them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"  // Fields, for the lines of listings

namespace nv {

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself: a link to a directory is not one
};

// The entries of a directory sorted by name, without "." and "..". Errors
// read "open <dir>: <reason>" (or "readdirent ...") with the errno kept.
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

}  // namespace nv
