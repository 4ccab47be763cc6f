// One decoded value per version of a file: a bundle of a thousand sites
// takes tens of milliseconds to decode and several pieces of every cycle
// read it. The memo is an object its owner (the telemetry cycle's wiring)
// hands to the pieces, so that nothing is shared across the process.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "nodeops/section_cache.h"

namespace nv::nodeops {

template <class T>
class FileMemo {
 public:
  using Decode = std::function<Result<T>(const std::string& path)>;

  // decode(path), or what it gave for the same path while the file's
  // identity (device, inode, size, modification and change time) stays the
  // same. A failed decode is never kept; neither is a version changed
  // within the second before it was read, since a write in the same
  // timestamp tick would not show.
  std::shared_ptr<const Result<T>> Get(const std::string& path, const Decode& decode) {
    std::lock_guard lock(mu_);
    InputStamp stamp;
    stamp.AddFile(path);
    if (value_ && key_ == stamp.identity && path_ == path) return value_;
    auto fresh = std::make_shared<const Result<T>>(decode(path));
    value_.reset();
    if (fresh->has_value() && stamp.newest_change_ns < KernelRealtimeNs() - 1'000'000'000) {
      value_ = fresh;
      key_ = std::move(stamp.identity);
      path_ = path;
    }
    return fresh;
  }

 private:
  // The kernel's real time, read on purpose instead of the host's clock:
  // it is compared with a file's times, which the kernel stamps from this
  // clock whatever clock the process was handed (a test's ManualClock
  // included).
  static std::int64_t KernelRealtimeNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  std::mutex mu_;  // guards the three below: a rare reader runs off the loop
  std::shared_ptr<const Result<T>> value_;
  std::string key_, path_;
};

}  // namespace nv::nodeops
