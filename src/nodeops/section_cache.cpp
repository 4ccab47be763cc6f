#include "nodeops/section_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace nv::nodeops {

void InputStamp::AddFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fmt::format_to(std::back_inserter(identity), "{}\t-\n", path);
    return;
  }
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The change time too: a touch back to the old time moves it even when
  // size and modification time stay. It is no content time, so the rule on
  // recent changes looks at the modification time only.
  const std::int64_t ctime =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  fmt::format_to(std::back_inserter(identity), "{}\t{}:{}:{}:{}:{}\n", path, st.st_dev, st.st_ino,
                 st.st_size, mtime, ctime);
  newest_change_ns = std::max(newest_change_ns, mtime);
}

void InputStamp::AddPresence(const std::string& path) {
  struct stat st {};
  char kind = '-';
  if (::stat(path.c_str(), &st) == 0) {
    kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
  }
  fmt::format_to(std::back_inserter(identity), "{}\t{}\n", path, kind);
}

void InputStamp::AddValue(std::string_view name, std::string_view value) {
  fmt::format_to(std::back_inserter(identity), "{}={}\n", name, value);
}

void InputStamp::Add(const InputStamp& other) {
  identity += other.identity;
  newest_change_ns = std::max(newest_change_ns, other.newest_change_ns);
}

}  // namespace nv::nodeops
