#include "base/time.h"

namespace nv {
std::string FormatDuration(std::chrono::nanoseconds) { return ""; }
Result<std::chrono::nanoseconds> ParseDuration(std::string_view) {
  return Fail(Errorf("time: not implemented"));
}
std::string FormatRFC3339(TimePoint) { return ""; }
std::string FormatRFC3339Nano(TimePoint) { return ""; }
Result<TimePoint> ParseRFC3339(std::string_view) { return Fail(Errorf("time: not implemented")); }
std::int64_t UnixSeconds(TimePoint) { return 0; }
TimePoint FromUnixSeconds(std::int64_t) { return {}; }
std::string FormatLogTime(TimePoint) { return ""; }
}  // namespace nv
