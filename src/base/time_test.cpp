/*
 * Table-driven gtest cases for the text forms of durations and instants. Each table pairs an input
 * with its expected output, its expected instant or nullopt, or its exact error message.
 * Round-trip tests feed a formatter's output back into the matching parser. At builds instants
 * from seconds and nanoseconds since the epoch, so expected values need no parsing of their own.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace nv {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Covers each unit boundary of FormatDuration: 999 ns stays in ns, 1000 ns switches to the
// microsecond sign, and a fraction appears only when the digits below the unit are nonzero.
TEST(DurationTest, FormatsAsTheNodeMessagesPrintThem) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {2200ns, "2.2\xc2\xb5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {15s, "15s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-15s, "-15s"},
      {-1ns, "-1ns"},
      {100h, "100h0m0s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Accepted forms include a fraction with no whole part (".5s"), a whole part with no fraction
// digits ("1.s"), and the three spellings of microseconds.
TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"15s", 15s},
      {"1m30s", 90s},
      {"-1.5h", -90min},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\xc2\xb5s", 1us},
      {"1\xce\xbcs", 1us},
      {"2h45m", 2h + 45min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.0000000001s", 1s},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The messages must match exactly, including which of the three error forms is chosen and the
  // quoted unit text such as "s ".
  struct Bad {
    std::string in;
    std::string msg;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1s 2s", R"(time: unknown unit "s " in duration "1s 2s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : bad) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.msg);
  }
}

// 1h + 1ns formats as "1h0m0.000000001s", so this set checks that a nine-digit fraction and inner
// zero parts read back exactly.
TEST(DurationTest, FormatReadsBack) {
  for (nanoseconds d : std::initializer_list<nanoseconds>{0ns, 1ns, 1234567ns, 1h + 1ns, -90s,
                                                          nanoseconds(987654321012345)}) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got) << FormatDuration(d);
    EXPECT_EQ(*got, d);
  }
}

// Adds nanos to whole seconds; a negative secs with positive nanos gives an instant just after
// that second, so At(-1, 500000000) is half a second before the epoch.
TimePoint At(std::int64_t secs, std::int64_t nanos = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   nanoseconds(nanos)));
}

// Each instant is checked in all three layouts. Negative seconds exercise the floor divisions in
// ToCivil, and the nano form's trimming appears in ".12" and ".00000001".
TEST(RFC3339Test, Format) {
  struct Case {
    TimePoint t;
    std::string plain, nano, log;
  } cases[] = {
      {At(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970/01/01 00:00:00"},
      {At(1136214245), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", "2006/01/02 15:04:05"},
      {At(1136214245, 120000000), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.12Z",
       "2006/01/02 15:04:05"},
      {At(951782400, 1), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000000001Z",
       "2000/02/29 00:00:00"},
      {At(-1, 500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z", "1969/12/31 23:59:59"},
      {At(7258118399), "2199-12-31T23:59:59Z", "2199-12-31T23:59:59Z", "2199/12/31 23:59:59"},
      {At(-8520336000, 10), "1700-01-01T00:00:00Z", "1700-01-01T00:00:00.00000001Z",
       "1700/01/01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatLogTime(c.t), c.log);
  }
}

// Offsets east and west of UTC, including a half-hour one, must all land on the same instant;
// fraction digits past the ninth are dropped.
TEST(RFC3339Test, Parse) {
  struct Case {
    std::string in;
    TimePoint want;
  } cases[] = {
      {"2006-01-02T15:04:05Z", At(1136214245)},
      {"2006-01-02T15:04:05.5Z", At(1136214245, 500000000)},
      {"2006-01-02T15:04:05.123456789Z", At(1136214245, 123456789)},
      {"2006-01-02T15:04:05.1234567891Z", At(1136214245, 123456789)},
      {"2006-01-02T08:04:05-07:00", At(1136214245)},
      {"2006-01-03T00:34:05+09:30", At(1136214245)},
      {"2000-02-29T00:00:00Z", At(951782400)},
      {"1969-12-31T23:59:59.5Z", At(-1, 500000000)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Syntax errors quote the unread rest of the text against the layout element, while range errors
  // name only the field; the last two cases fall outside the 64-bit nanosecond clock.
  struct Bad {
    std::string in;
    std::string msg;
  } bad[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse "Z" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00",
       R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset out of range)"},
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": time out of range)"},
      {"1600-01-01T00:00:00Z", R"(parsing time "1600-01-01T00:00:00Z": time out of range)"},
  };
  for (const auto& c : bad) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.msg);
  }
}

// Covers instants before the epoch and well after it, and nanoseconds at both ends of their range.
TEST(RFC3339Test, NanoFormReadsBack) {
  for (auto t : {At(0), At(1700000000, 999999999), At(-86401, 10), At(4102444800, 100)}) {
    auto got = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(got) << FormatRFC3339Nano(t);
    EXPECT_EQ(*got, t);
  }
}

// FromUnixSeconds and FormatRFC3339 are checked against the same known instant used in the RFC
// 3339 tables.
TEST(UnixTest, Seconds) {
  EXPECT_EQ(UnixSeconds(At(1700000000, 999999999)), 1700000000);
  EXPECT_EQ(UnixSeconds(At(-1, 500000000)), -1);  // floor, not towards zero
  EXPECT_EQ(FromUnixSeconds(1136214245), At(1136214245));
  EXPECT_EQ(FormatRFC3339(FromUnixSeconds(1136214245)), "2006-01-02T15:04:05Z");
}

// Case is ignored only for A-Z and a-z; bytes with the top bit set never become a month name.
TEST(LogTimeTest, MonthNames) {
  struct Case {
    std::string in;
    int want;
  } cases[] = {
      {"Jan", 1}, {"Dec", 12}, {"DEC", 12}, {"dec", 12}, {"dEc", 12}, {"May", 5},
      {"Dez", 0}, {"De", 0},   {"Decx", 0}, {"", 0},
      // A letter with the top bit set is no letter.
      {"D\xc5" "C", 0}, {"\xc4\xc5\xc3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MonthNumber(c.in), c.want) << c.in;
}

// Most inputs miss the exact nginx shape because of their length or the byte at index 20, so these
// cases also exercise the Cursor path.
TEST(LogTimeTest, CommonLog) {
  const auto noon_dec13 = At(1797163200);  // 2026-12-13T12:00:00Z
  struct Case {
    std::string in;
    std::optional<TimePoint> want;
  } cases[] = {
      {"13/Dec/2026:12:00:00 +0000", noon_dec13},
      // Any case of the month's name is that month, in the exact layout and
      // in the others alike.
      {"13/DEC/2026:12:00:00 +0000", noon_dec13},
      {"13/dec/2026:12:00:00 +0000", noon_dec13},
      {"13/dEC/2026:12:00:00", noon_dec13},
      {"13/Dec/2026:13:30:00 +0130", noon_dec13},
      {"13/Dec/2026:10:30:00 -0130", noon_dec13},
      {"13/Dec/2026:12:00:00", noon_dec13},
      {"13/Dec/2026:12:00:00.25 +0000", noon_dec13 + 250ms},
      {"13/Dec/2026:12:00:00,5", noon_dec13 + 500ms},
      {"13/Dec/2026:9:00:00 -0300", noon_dec13},
      {"29/Feb/2024:00:00:00 +0000", At(1709164800)},
      {"29/Feb/2026:00:00:00 +0000", std::nullopt},
      {"31/Apr/2026:00:00:00 +0000", std::nullopt},
      {"13/Dec/2026:12:00:00 +2400", std::nullopt},
      {"13/Dec/2026:12:00:00 +0060", std::nullopt},
      {"13/Dec/2026:12:00:00 *0000", std::nullopt},
      {"13/Dec/2026:12:00:00 +0000 ", std::nullopt},
      {" 13/Dec/2026:12:00:00 +0000", std::nullopt},
      {"13/Dez/2026:12:00:00 +0000", std::nullopt},
      {"13/Dec/2026:24:00:00 +0000", std::nullopt},
      {"13/Dec/2026:12:00:00.", std::nullopt},
      {"13/Dec/9999:12:00:00 +0000", std::nullopt},
      {"13/Dec", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCommonLogTime(c.in), c.want) << c.in;
  // Without a zone the default offset applies; with one, the zone does.
  EXPECT_EQ(ParseCommonLogTime("13/Dec/2026:13:00:00", 1h), noon_dec13);
  EXPECT_EQ(ParseCommonLogTime("13/Dec/2026:12:00:00 +0000", 1h), noon_dec13);
}

// The 'T' form requires a zone and the space form forbids one, so the mixed cases return nullopt;
// the last two cases lie outside the 64-bit nanosecond clock.
TEST(LogTimeTest, ISO) {
  struct Case {
    std::string in;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2006-01-02T15:04:05Z", At(1136214245)},
      {"2006-01-02T15:04:05.5Z", At(1136214245, 500000000)},
      {"2006-01-02T08:04:05-07:00", At(1136214245)},
      {"2006-01-02T08:04:05-0700", At(1136214245)},
      {"2006-01-02T8:04:05-07:00", At(1136214245)},
      {"2006-01-02 15:04:05", At(1136214245)},
      {"2006-01-02T15:04:05", std::nullopt},
      {"2006-01-02 15:04:05Z", std::nullopt},
      {"2006-02-29T15:04:05Z", std::nullopt},
      {"2006-01-02T15:04:05+24:00", std::nullopt},
      {"2262-05-01T00:00:00Z", std::nullopt},
      {"1677-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseISOTime(c.in), c.want) << c.in;
  // The space form is read at default_offset, so 16:04:05 one hour east of UTC is 15:04:05 UTC.
  EXPECT_EQ(ParseISOTime("2006-01-02 16:04:05", 1h), At(1136214245));
}

}  // namespace
}  // namespace nv
