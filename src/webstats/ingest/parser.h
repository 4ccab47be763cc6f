// Turns one access-log line into a Record: the JSON lines that the generated
// nginx configuration writes for every managed site, and (outside "json"
// mode) the combined format of the default nginx log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "webstats/counters/record.h"

namespace nv::webstats {

inline constexpr std::string_view kSkipLineMessage = "webstats: skip line";

// The error of a line holding nothing but blanks, tabs and line ends
// (ErrorCode::kEmpty, which IsSkipLine looks at). Callers count it as skipped
// rather than as a parse error.
Error ErrSkipLine();
bool IsSkipLine(const Error& e);

class Parser {
 public:
  // "json" accepts only JSON lines; anything else also accepts combined lines.
  std::string Mode = "json";
  bool AnonymizeClientIP = false;
  // Offset east of UTC for timestamps without one; unset means UTC.
  std::optional<std::chrono::seconds> DefaultLocation;

  nv::Result<Record> ParseLine(std::string_view line) const;
  // The same into *out (reset first), reusing its strings' storage.
  Status ParseLineInto(std::string_view line, Record* out) const;

 private:
  Status ParseJSON(std::string_view text, Record* out) const;
  Status ParseCombined(std::string_view text, Record* out) const;
  void Normalize(Record* r) const;
};

Parser NewParser(std::string mode, bool anonymize);

// The six layouts that log timestamps come in (RFC 3339 with and without a
// fraction, with a colon-less offset, the common log time with and without
// an offset, "YYYY-MM-DD HH:MM:SS"); kNoTime when none matches. Layouts
// without a zone are read at default_offset east of UTC.
TimePoint ParseLogTime(std::string_view text,
                       std::optional<std::chrono::seconds> default_offset = std::nullopt);

// A number from whatever nginx logs in a numeric position (a JSON number, a
// quoted number, "-", a list of upstream times): never fails, 0 when unreadable.
double LenientNum(std::string_view raw_json);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string RepairUTF8(std::string_view s);

}  // namespace nv::webstats
