#include "telemetry/current_policy.h"

#include <time.h>

#include <cstdint>
#include <mutex>

#include "apply/apply.h"
#include "base/files.h"
#include "bundle/bundle.h"
#include "nodeops/section_cache.h"

namespace nv::telemetry {
namespace {

// The kernel's real time, read on purpose instead of the host's clock: it is
// compared with a file's modification time, which the kernel stamps from this
// clock whatever clock the process was handed (a test's ManualClock included).
std::int64_t KernelRealtimeNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// One decoded value per file version. Shared by every cycle of the process
// (there is one current bundle), guarded for the rare reader off the loop.
template <class T>
class FileMemo {
 public:
  std::shared_ptr<const Result<T>> Get(const std::string& path,
                                       Result<T> (*decode)(const std::string&)) {
    std::lock_guard lock(mu_);
    nodeops::InputStamp stamp;
    stamp.AddFile(path);
    if (value_ && key_ == stamp.identity && path_ == path) return value_;
    auto fresh = std::make_shared<const Result<T>>(decode(path));
    value_.reset();
    // A write within the same second as the read could leave the stamp as
    // it was: such a version is decoded again next time.
    if (fresh->has_value() && stamp.newest_change_ns < KernelRealtimeNs() - 1'000'000'000) {
      value_ = fresh;
      key_ = std::move(stamp.identity);
      path_ = path;
    }
    return fresh;
  }

 private:
  std::mutex mu_;  // guards the three below
  std::shared_ptr<const Result<T>> value_;
  std::string key_, path_;
};

Result<BundleDocument> DecodeBundleDocument(const std::string& path) {
  BundleDocument d;
  auto raw = ReadFile(path);
  if (!raw) return d;
  auto sc = bundle::Decode(*raw);
  if (!sc) return d;
  d.readable = true;
  d.doc = json::Parse(sc->bundle);
  return d;
}

}  // namespace

std::shared_ptr<const Result<nginxpolicy::Policy>> CurrentPolicy(const std::string& bundle_path) {
  static FileMemo<nginxpolicy::Policy> memo;
  return memo.Get(bundle_path, &apply::loadPolicy);
}

std::shared_ptr<const Result<BundleDocument>> CurrentBundleDocument(
    const std::string& bundle_path) {
  static FileMemo<BundleDocument> memo;
  return memo.Get(bundle_path, &DecodeBundleDocument);
}

}  // namespace nv::telemetry
