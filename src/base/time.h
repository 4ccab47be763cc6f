// Time as text: durations the way the node's messages print them, RFC 3339
// for JSON documents, Unix seconds for state files, the log line stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

using TimePoint = std::chrono::system_clock::time_point;

// "1h0m0s", "1m30s", "1.5s", "500ms", "2µs" (U+00B5), "0s", "-15s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads "300ms", "-1.5h", "2h45m", "1us"/"1µs" (units ns us µs ms s m h, a
// bare "0" allowed). Errors: `time: invalid duration "x"`, `time: missing unit
// in duration "1"`, `time: unknown unit "x" in duration "1x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "2006-01-02T15:04:05Z" (UTC, whole seconds).
std::string FormatRFC3339(TimePoint t);
// "2006-01-02T15:04:05.999999999Z" with trailing zeros (and a bare dot) trimmed.
std::string FormatRFC3339Nano(TimePoint t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" and returns the
// instant (offsets applied, so the result is UTC).
Result<TimePoint> ParseRFC3339(std::string_view text);

// Whole seconds since the epoch (floor for instants before it).
std::int64_t UnixSeconds(TimePoint t);
TimePoint FromUnixSeconds(std::int64_t secs);

// "2006/01/02 15:04:05" in UTC, the stamp of every log line.
std::string FormatLogTime(TimePoint t);

}  // namespace nv
