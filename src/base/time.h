// Time as text: durations the way the node's messages print them, RFC 3339
// for JSON documents, Unix seconds for state files, the log line stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// A date and time of day as written, the month from 1.
struct CivilTime {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

// The instant of c written at offset east of UTC; nullopt for a date or time
// of day that does not exist, and for instants the clock cannot hold (it
// counts nanoseconds in 64 bits: about the years 1678 to 2261).
std::optional<TimePoint> FromCivilTime(const CivilTime& c, std::chrono::seconds offset);

// 1 to 12 for "Jan" to "Dec", 0 for anything else. nginx writes "Dec";
// other writers of the same layouts do not all keep that case, and a name
// in another case ("DEC", "dec") means the same month, so the case of
// A-Z/a-z does not matter here.
int MonthNumber(std::string_view abbrev);

// The common log time, "02/Jan/2006:15:04:05 -0700" as nginx writes it, and
// the forms access logs write close to it: the hour in one or two digits, a
// fraction of the second after "." or ",", no zone (default_offset east of
// UTC applies then, UTC when it is unset). The month by MonthNumber.
// nullopt for anything else, including dates that do not exist, zones
// beyond 23:59 and instants FromCivilTime refuses.
std::optional<TimePoint> ParseCommonLogTime(
    std::string_view text, std::optional<std::chrono::seconds> default_offset = std::nullopt);

// The forms of RFC 3339 that logs write: "2006-01-02T15:04:05Z", with a
// fraction of the second after "." or ",", an hour of one digit, a zone
// "+hh:mm" or "+hhmm"; and "2006-01-02 15:04:05" without a zone, read at
// default_offset east of UTC (UTC when it is unset). nullopt for anything
// else, as ParseCommonLogTime.
std::optional<TimePoint> ParseISOTime(
    std::string_view text, std::optional<std::chrono::seconds> default_offset = std::nullopt);

// Whole seconds since the epoch (floor for instants before it).
std::int64_t UnixSeconds(TimePoint t);
TimePoint FromUnixSeconds(std::int64_t secs);

// "2006/01/02 15:04:05" in UTC, the stamp of every log line.
std::string FormatLogTime(TimePoint t);

}  // namespace nv
