/*
 * Converts durations and instants to and from text. Durations are written and read as a number
 * followed by a unit, in ns, µs, ms, s, m and h. Instants are split into calendar fields by
 * ToCivil, which inverts DaysFromCivil, and DateTime lays those fields out for the RFC 3339 stamp
 * and the log-line stamp. ParseRFC3339 reads one fixed layout and names the layout element that
 * failed. ParseISOTime and ParseCommonLogTime first try an exact-shape fast path through
 * MatchShape, then fall back to a Cursor that reads one element at a time; all three parsers end
 * in FromCivilTime or the same range checks.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace nv {
namespace {

using std::chrono::nanoseconds;

// Writes the fraction v / 10^prec backwards into buf ending at w, without
// trailing zeros (and without the dot when the fraction is zero); returns the
// new start and the integer part.
std::size_t FormatFrac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t* rest) {
  // Digits come lowest first, so print stays false through the trailing zeros and turns on at the
  // first nonzero one. For v=2200 and prec=3, the two zeros are skipped, "2" is written, then "."
  // is written, and rest becomes 2.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Zero is written as "0" rather than nothing, so FormatDuration keeps inner parts such as the "0m"
// in "1h0m0s".
std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February and its leap day fall at the end of the counted year;
  // January and February belong to the previous one.
  y -= m <= 2;
  // Floors the division by 400 for negative years, so yoe always lands in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153*mp+2)/5 is the number of days before month mp of a March-based year: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Each 400-year era has 146097 days. Subtracting 719468 makes the epoch day come out as 0: that
  // day gives era 4 and doe 135080, and 4*146097+135080 is 719468.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
};

// Rounds toward negative infinity, unlike the / operator: FloorDiv(-1, 86400) is -1 where -1/86400
// is 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Civil ToCivil(TimePoint t) {
  std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Flooring keeps nanos in 0..999999999 before the epoch too: -500000000 ns gives secs -1 and
  // nanos 500000000.
  std::int64_t secs = FloorDiv(ns, 1'000'000'000);
  Civil c{};
  c.nanos = static_cast<std::uint32_t>(ns - secs * 1'000'000'000);
  // Flooring again keeps sod in 0..86399: secs -1 gives days -1 and sod 86399, which reads as
  // 23:59:59 of the previous day.
  std::int64_t days = FloorDiv(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  // Undoes the offset from DaysFromCivil, counting days from the start of a March-based era; era
  // is floored as in DaysFromCivil.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Corrects doe for the leap days before it, so the last day of a 4-, 100- or 400-year cycle
  // still maps to the year it belongs to.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  // Maps the March-based month back to 1..12; January and February add one to the year because
  // they were counted at the end of the previous year.
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Writes "YYYY<sep>MM<sep>DD<mid>hh:mm:ss". FormatRFC3339 uses '-' and 'T', and FormatLogTime uses
// '/' and ' '.
std::string DateTime(const Civil& c, char date_sep, char mid) {
  // The fixed 19-byte layout has room for only four year digits, so other years go through fmt.
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04d}{}{:02d}{}{:02d}{}{:02d}:{:02d}:{:02d}", c.year, date_sep, c.month,
                       date_sep, c.day, mid, c.hour, c.minute, c.second);
  }
  // The common years by hand: formatting is a good part of the cost of
  // naming events by the million.
  char b[19];
  auto two = [](char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  // The year is written as two pairs of digits; 1970 becomes "19" and "70".
  two(b, static_cast<unsigned>(c.year / 100));
  two(b + 2, static_cast<unsigned>(c.year % 100));
  b[4] = date_sep;
  two(b + 5, c.month);
  b[7] = date_sep;
  two(b + 8, c.day);
  b[10] = mid;
  two(b + 11, c.hour);
  b[13] = ':';
  two(b + 14, c.minute);
  b[16] = ':';
  two(b + 17, c.second);
  return std::string(b, sizeof b);
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Reads a time written by hand-made layouts one element at a time.
struct Cursor {
  std::string_view s;
  // The read position in s. Only Zone can advance it and still return false, which is why callers
  // copy the Cursor before a Zone attempt they may retry.
  std::size_t i = 0;
  // Exactly n digits.
  bool Digits(int n, int* out) {
    // Fails without moving i when fewer than n bytes remain.
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    *out = v;
    return true;
  }
  // One or two digits (an hour written as "3").
  bool Hour(int* out) {
    if (!Digits(1, out)) return false;
    int d;
    // Reads at most two digits, so in "123" the "3" is left for the next element.
    if (i < s.size() && s[i] >= '0' && s[i] <= '9' && Digits(1, &d)) *out = *out * 10 + d;
    return true;
  }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool End() const { return i == s.size(); }
  // Nothing, or "." or "," followed by digits: nanoseconds (digits past the
  // ninth are read and dropped).
  bool Fraction(std::int64_t* ns) {
    *ns = 0;
    // When there is no '.' or ',' there is no fraction; this is success with 0 ns.
    if (i >= s.size() || (s[i] != '.' && s[i] != ',')) return true;
    std::size_t j = i + 1;
    std::int64_t v = 0;
    int n = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      if (n < 9) {
        v = v * 10 + (s[j] - '0');
        ++n;
      }
      ++j;
    }
    // A '.' or ',' followed by no digit fails, and i stays on the separator.
    if (j == i + 1) return false;
    // Pads the fraction to nine digits: ".25" reads 25 and becomes 250000000 ns.
    for (; n < 9; ++n) v *= 10;
    *ns = v;
    i = j;
    return true;
  }
  // "+hhmm" or "-hhmm" ("+hh:mm" with colon), at most 23:59.
  bool Zone(bool colon, std::chrono::seconds* off) {
    int sign = 0;
    if (Lit('+')) {
      sign = 1;
    } else if (Lit('-')) {
      sign = -1;
    } else {
      return false;
    }
    int hh, mm;
    // On failure i is left past the sign and any digits already read.
    if (!Digits(2, &hh) || (colon && !Lit(':')) || !Digits(2, &mm) || hh > 23 || mm > 59)
      return false;
    *off = std::chrono::seconds(sign * (hh * 3600 + mm * 60));
    return true;
  }
};

// Fills the digit positions ('d') of shape from s, of shape's length, and
// checks the others: 's' a sign, 'M' anything, any other byte itself.
template <std::size_t N>
bool MatchShape(std::string_view s, const char (&shape)[N], int (&v)[N - 1]) {
  // Reads s[i] without a bounds check, so s must hold at least N-1 bytes; both callers check the
  // length first. Entries of v follow the positions in shape, and only the 'd' entries are set.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    char want = shape[i];
    if (want == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
      v[i] = s[i] - '0';
    } else if (want == 's') {
      if (s[i] != '+' && s[i] != '-') return false;
    } else if (want != 'M' && s[i] != want) {
      return false;
    }
  }
  return true;
}

// Two and Four combine consecutive single digits, each starting at the index the shape gives that
// field.
int Two(const int* v) { return v[0] * 10 + v[1]; }
int Four(const int* v) { return v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]; }

// "dddd-dd-ddTdd:dd:ddZ", the form nginx writes in UTC, read in one go.
std::optional<TimePoint> ISOExactUTC(std::string_view s) {
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  int v[sizeof kShape - 1];
  if (!MatchShape(s, kShape, v)) return std::nullopt;
  CivilTime c;
  c.year = Four(v);
  c.month = Two(v + 5);
  c.day = Two(v + 8);
  c.hour = Two(v + 11);
  c.minute = Two(v + 14);
  c.second = Two(v + 17);
  // The date and time are not range-checked here: FromCivilTime returns nullopt for a month of 13
  // or a 29 February in a common year.
  return FromCivilTime(c, std::chrono::seconds(0));
}

// "dd/MMM/dddd:dd:dd:dd sdddd", the layout nginx writes, read in one go.
std::optional<TimePoint> CommonLogExact(std::string_view s) {
  static constexpr char kShape[] = "dd/MMM/dddd:dd:dd:dd sdddd";
  int v[sizeof kShape - 1];
  if (!MatchShape(s, kShape, v)) return std::nullopt;
  CivilTime c;
  // 'M' accepts any byte at positions 3..5, and MonthNumber then decides whether they name a
  // month.
  c.month = MonthNumber(s.substr(3, 3));
  if (c.month == 0) return std::nullopt;
  c.day = Two(v);
  c.year = Four(v + 7);
  c.hour = Two(v + 12);
  c.minute = Two(v + 15);
  c.second = Two(v + 18);
  // The zone sign is at index 21 and its digits at 22..25; the same range limits as Cursor::Zone
  // apply.
  int hh = Two(v + 22), mm = Two(v + 24);
  if (hh > 23 || mm > 59) return std::nullopt;
  int sign = s[21] == '-' ? -1 : 1;
  return FromCivilTime(c, std::chrono::seconds(sign * (hh * 3600 + mm * 60)));
}

}  // namespace

// Fills buf from its end toward the front. The longest result, for the minimum value, is 25 bytes,
// well inside 32.
std::string FormatDuration(nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Two's complement negation keeps the minimum value representable.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  // Below one second a single unit is used, and prec digits of u become its fraction. For 1500000
  // ns the unit is ms with prec 6, giving "1.5ms".
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    // Zero returns before the unit is chosen, so it always prints as "0s".
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    // From one second up, u is read in seconds with a nine-digit fraction, and the whole part is
    // then split into h, m and s.
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9, &u);
    // Seconds are u % 60; minutes and hours follow only when something is left over, so 90 s gives
    // "1m30s", while 1 h gives "1h0m0s" because the inner zeros print.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  // u holds the magnitude, so the sign is the only part that depends on neg.
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign followed by one or more number-and-unit pieces, summing their magnitudes
// in unsigned 64 bits and applying the sign at the end.
Result<nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] {
    return Fail(Errorf(ErrorCode::kInvalid, "time: invalid duration {}", Quote(orig)));
  };
  // 2^63 is the magnitude of the minimum int64. Every running value may reach it, and only a
  // positive result is held to 2^63-1 at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without a sign, is the only form allowed without a unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before the multiply, so v*10 cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    std::uint64_t f = 0;
    // After the loop, scale is 10 raised to the number of digits kept in f, so f/scale is the
    // fraction's value.
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && is_digit(s[k]); ++k) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;  // later digits cannot change the nanoseconds
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // Either side of the dot may be empty but not both, so "." and ".s" are invalid.
    if (!pre && !post) return invalid();
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    // The unit runs until the next digit or dot, so in "1s 2s" it is "s ", which is unknown.
    if (u == 0) {
      return Fail(Errorf(ErrorCode::kInvalid, "time: missing unit in duration {}", Quote(orig)));
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    // Besides "us", two multibyte spellings of the unit map to microseconds.
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs")
      unit = 1'000;
    else if (unit_text == "ms")
      unit = 1'000'000;
    else if (unit_text == "s")
      unit = 1'000'000'000;
    else if (unit_text == "m")
      unit = 60'000'000'000;
    else if (unit_text == "h")
      unit = 3'600'000'000'000;
    else {
      return Fail(Errorf(ErrorCode::kInvalid, "time: unknown unit {} in duration {}",
                         Quote(unit_text), Quote(orig)));
    }
    // Checks that v*unit stays within 2^63 before multiplying: 3000000h fails because 2^63/3.6e12
    // is about 2562047.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double and truncated. For "1.5h", f=5 and scale=10 add
      // 5*3.6e12/10 = 1.8e12 ns. For "1.0000000001s" the added 0.1 ns truncates to 0.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negating in unsigned arithmetic lets d = 2^63 become the minimum int64.
  if (neg) return nanoseconds(static_cast<std::int64_t>(~d + 1));
  // A positive total of 2^63 is out of range, so "9223372036854775808ns" fails only without a
  // minus sign.
  if (d > kLimit - 1) return invalid();
  return nanoseconds(static_cast<std::int64_t>(d));
}

// Drops the nanoseconds, because DateTime prints whole seconds only.
std::string FormatRFC3339(TimePoint t) { return DateTime(ToCivil(t), '-', 'T') + "Z"; }

std::string FormatRFC3339Nano(TimePoint t) {
  Civil c = ToCivil(t);
  std::string out = DateTime(c, '-', 'T');
  if (c.nanos != 0) {
    char frac[9];
    std::uint32_t n = c.nanos;
    // Fills the nine digits right to left, so 120000000 becomes "120000000" and is trimmed to
    // ".12".
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    std::size_t len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  out += 'Z';
  return out;
}

// All syntax is checked first, then trailing text, then field ranges, so a malformed string
// reports the first element it cannot read, even when its fields are also out of range.
Result<TimePoint> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  // Quotes s as it is when called, so the message shows the unread rest of the text: for a space
  // in place of 'T' it quotes " 15:04:05Z".
  auto cannot = [&](std::string_view layout_elem) {
    return Fail(Errorf(ErrorCode::kInvalid, "parsing time {} as {}: cannot parse {} as {}",
                       Quote(text), Quote(kRFC3339Layout), Quote(s), Quote(layout_elem)));
  };
  auto out_of_range = [&](std::string_view what) {
    return Fail(Errorf(ErrorCode::kInvalid, "parsing time {}: {} out of range", Quote(text), what));
  };
  auto digits = [&](std::size_t n, unsigned* out) {
    if (s.size() < n) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    *out = v;
    s.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  unsigned year, month, day, hour, minute, second;
  if (!digits(4, &year)) return cannot("2006");
  if (!literal('-')) return cannot("-");
  if (!digits(2, &month)) return cannot("01");
  if (!literal('-')) return cannot("-");
  if (!digits(2, &day)) return cannot("02");
  if (!literal('T')) return cannot("T");
  if (!digits(2, &hour)) return cannot("15");
  if (!literal(':')) return cannot(":");
  if (!digits(2, &minute)) return cannot("04");
  if (!literal(':')) return cannot(":");
  if (!digits(2, &second)) return cannot("05");
  std::int64_t nanos = 0;
  if (!s.empty() && (s[0] == '.' || s[0] == ',')) {
    s.remove_prefix(1);
    std::size_t n = 0;
    // The first fraction digit is worth 10^8 ns. After nine digits scale reaches 0, so any further
    // digits add nothing.
    std::int64_t scale = 100'000'000;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      nanos += (s[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    // A separator with no digits fails, and the message quotes what follows, such as "Z".
    if (n == 0) return cannot("Z07:00");
    s.remove_prefix(n);
  }
  std::int64_t offset = 0;
  if (literal('Z')) {
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    std::string_view at = s;
    s.remove_prefix(1);
    unsigned oh, om;
    if (!digits(2, &oh) || !literal(':') || !digits(2, &om)) {
      // Restores s to the sign, so the message for "+0700" quotes the whole zone and not just
      // "00".
      s = at;
      return cannot("Z07:00");
    }
    if (oh > 23 || om > 59) return out_of_range("time zone offset");
    offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return cannot("Z07:00");
  }
  if (!s.empty()) {
    return Fail(
        Errorf(ErrorCode::kInvalid, "parsing time {}: extra text: {}", Quote(text), Quote(s)));
  }
  // The day limit depends on the year: 29 is out of range in February of a common year.
  if (month < 1 || month > 12) return out_of_range("month");
  if (day < 1 || day > DaysIn(year, month)) return out_of_range("day");
  if (hour > 23) return out_of_range("hour");
  if (minute > 59) return out_of_range("minute");
  if (second > 59) return out_of_range("second");
  // The offset is subtracted to get UTC: "08:04:05-07:00" has offset -25200, which adds seven
  // hours.
  std::int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit is 9223372035 s; even with 999999999 ns added, the nanosecond count stays below the
  // int64 maximum.
  if (secs < -kMaxSecs || secs > kMaxSecs) return out_of_range("time");
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   nanoseconds(nanos)));
}

// Floors, so half a second before the epoch is -1, not 0.
std::int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixSeconds(std::int64_t secs) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs)));
}

std::string FormatLogTime(TimePoint t) { return DateTime(ToCivil(t), '/', ' '); }

// Validates every field, then range-checks the year, then the resulting instant, and only then
// converts to the clock.
std::optional<TimePoint> FromCivilTime(const CivilTime& c, std::chrono::seconds offset) {
  if (c.month < 1 || c.month > 12 || c.day < 1 ||
      static_cast<unsigned>(c.day) > DaysIn(c.year, static_cast<unsigned>(c.month)) ||
      c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 ||
      c.second > 59 || c.nanos < 0 || c.nanos > 999'999'999)
    return std::nullopt;
  // Whole seconds first, in a range where the sum cannot overflow.
  if (c.year < -1'000'000 || c.year > 1'000'000) return std::nullopt;
  // With the year limited to plus or minus one million, days*86400 stays around 3e16 and the sum
  // cannot overflow int64.
  std::int64_t secs = DaysFromCivil(c.year, static_cast<unsigned>(c.month),
                                    static_cast<unsigned>(c.day)) *
                          86400 +
                      c.hour * 3600 + c.minute * 60 + c.second - offset.count();
  // The same limit as ParseRFC3339, leaving room for up to 999999999 added nanoseconds.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   nanoseconds(c.nanos)));
}

int MonthNumber(std::string_view abbrev) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // Checking the length first keeps the three-byte copy below in bounds.
  if (abbrev.size() != 3) return 0;
  // Setting bit 0x20 lowers A-Z and keeps a-z; of all bytes only the two
  // cases of a letter land on that lower-case letter.
  const char low[3] = {static_cast<char>(abbrev[0] | 0x20), static_cast<char>(abbrev[1] | 0x20),
                       static_cast<char>(abbrev[2] | 0x20)};
  const std::string_view lowered(low, 3);
  for (int m = 0; m < 12; ++m) {
    if (lowered == kMonths[m]) return m + 1;
  }
  return 0;
}

// A 20-byte text ending in 'Z' tries the exact UTC shape first. On nullopt it falls through to the
// general reader, which accepts the same text.
std::optional<TimePoint> ParseISOTime(std::string_view text,
                                      std::optional<std::chrono::seconds> default_offset) {
  if (text.size() == 20 && text[19] == 'Z') {
    if (auto t = ISOExactUTC(text)) return t;
  }
  Cursor k{text};
  CivilTime c;
  int year = 0;
  if (!k.Digits(4, &year) || !k.Lit('-') || !k.Digits(2, &c.month) || !k.Lit('-') ||
      !k.Digits(2, &c.day))
    return std::nullopt;
  c.year = year;
  // 'T' requires a zone afterwards, while a space forbids one and uses default_offset.
  bool zoned;
  if (k.Lit('T')) {
    zoned = true;
  } else if (k.Lit(' ')) {
    zoned = false;
  } else {
    return std::nullopt;
  }
  if (!k.Hour(&c.hour) || !k.Lit(':') || !k.Digits(2, &c.minute) || !k.Lit(':') ||
      !k.Digits(2, &c.second) || !k.Fraction(&c.nanos))
    return std::nullopt;
  std::chrono::seconds off{0};
  if (!zoned) {
    off = default_offset.value_or(std::chrono::seconds(0));
  } else if (!k.Lit('Z')) {
    // Tries "+hh:mm" first. A failed attempt has moved the Cursor, so the copy is restored before
    // trying "+hhmm": for "-0700" the first attempt stops at the missing ':' after reading "07".
    Cursor save = k;
    if (!k.Zone(true, &off)) {
      k = save;
      if (!k.Zone(false, &off)) return std::nullopt;
    }
  }
  // Any trailing byte, even a space, makes the text unreadable.
  if (!k.End()) return std::nullopt;
  return FromCivilTime(c, off);
}

std::optional<TimePoint> ParseCommonLogTime(std::string_view text,
                                            std::optional<std::chrono::seconds> default_offset) {
  // What nginx writes, in one go; anything else takes the general way.
  if (text.size() == 26 && text[20] == ' ') {
    // Only a 26-byte text with a space at index 20 can match the exact shape; anything else, or a
    // nullopt, goes on to the Cursor.
    if (auto t = CommonLogExact(text)) return t;
  }
  Cursor k{text};
  CivilTime c;
  // Three bytes must remain for the month name before it is taken out of text.
  if (!k.Digits(2, &c.day) || !k.Lit('/') || k.i + 3 > text.size()) return std::nullopt;
  c.month = MonthNumber(text.substr(k.i, 3));
  if (c.month == 0) return std::nullopt;
  // MonthNumber reads text directly, so the Cursor is moved past the name by hand.
  k.i += 3;
  int year = 0;
  if (!k.Lit('/') || !k.Digits(4, &year) || !k.Lit(':') || !k.Hour(&c.hour) || !k.Lit(':') ||
      !k.Digits(2, &c.minute) || !k.Lit(':') || !k.Digits(2, &c.second) || !k.Fraction(&c.nanos))
    return std::nullopt;
  c.year = year;
  std::chrono::seconds off = default_offset.value_or(std::chrono::seconds(0));
  // After the seconds there must be either nothing, or one space, a "+hhmm" zone without a colon,
  // and nothing after it; a zone found there replaces default_offset.
  if (!k.End() && (!k.Lit(' ') || !k.Zone(false, &off) || !k.End())) return std::nullopt;
  return FromCivilTime(c, off);
}

}  // namespace nv
