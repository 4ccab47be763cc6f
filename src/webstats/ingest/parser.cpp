#include "webstats/ingest/parser.h"

#include <fmt/format.h>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "webstats/ingest/enrich.h"

namespace nv::webstats {
namespace {

namespace od = simdjson::ondemand;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether a text could hold anything but ASCII white space; TrimSpace is only
// needed then (most log values have no surrounding blanks at all).
inline std::string_view Trim(std::string_view s) {
  if (s.empty()) return s;
  auto ascii_clean = [](unsigned char c) { return c > ' ' && c < 0x80; };
  if (ascii_clean(static_cast<unsigned char>(s.front())) &&
      ascii_clean(static_cast<unsigned char>(s.back())))
    return s;
  return TrimSpace(s);
}

std::string_view TrimLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Replaces *dst with v (which must not point into *dst), within the storage
// *dst already has where it suffices. Inlined into the decoder's loop (as
// is StoreString): a call per member costs measurably.
[[gnu::always_inline]] inline void Set(std::string* dst, std::string_view v) {
  dst->clear();
  dst->append(v.data(), v.size());
}

void AssignTrimmed(std::string* dst, std::string_view v) { Set(dst, Trim(v)); }

// Trimmed, "-" meaning empty.
void AssignDash(std::string* dst, std::string_view v) {
  v = Trim(v);
  if (v == "-") v = {};
  Set(dst, v);
}

void AsciiUpper(std::string* s) {
  for (char& c : *s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// The members of one JSON line, in the order of the record's fields.
enum Field {
  kTs,
  kAppID,
  kRequestID,
  kHost,
  kRemoteAddr,
  kMethod,
  kURI,
  kStatus,
  kBytes,
  kRequestTime,
  kSSLProtocol,
  kUserAgent,
  kReferer,
  kRemoteUser,
  kSSLCipher,
  kCacheStatus,
  kContentType,
  kServerProtocol,
  kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"ts",
                                                                   "app_id",
                                                                   "request_id",
                                                                   "host",
                                                                   "remote_addr",
                                                                   "method",
                                                                   "uri",
                                                                   "status",
                                                                   "bytes",
                                                                   "request_time",
                                                                   "ssl_protocol",
                                                                   "http_user_agent",
                                                                   "http_referer",
                                                                   "remote_user",
                                                                   "ssl_cipher",
                                                                   "upstream_cache_status",
                                                                   "sent_http_content_type",
                                                                   "server_protocol"};

bool IsNumberField(int f) { return f == kStatus || f == kBytes || f == kRequestTime; }

// The member with exactly this name; -1 for none. Told apart by length and
// one distinguishing byte, so that at most one comparison of bytes runs.
int ExactFieldIndex(std::string_view key) {
  auto is = [&key](int f) { return key == kFieldNames[static_cast<std::size_t>(f)] ? f : -1; };
  switch (key.size()) {
    case 2:
      return is(kTs);
    case 3:
      return is(kURI);
    case 4:
      return is(kHost);
    case 5:
      return is(kBytes);
    case 6:
      return key[0] == 'a' ? is(kAppID) : key[0] == 'm' ? is(kMethod) : is(kStatus);
    case 10:
      return key[0] == 'r' ? is(kRequestID) : is(kSSLCipher);
    case 11:
      return key[7] == 'a' ? is(kRemoteAddr) : is(kRemoteUser);
    case 12:
      return key[0] == 'r' ? is(kRequestTime) : key[0] == 's' ? is(kSSLProtocol) : is(kReferer);
    case 15:
      return key[0] == 'h' ? is(kUserAgent) : is(kServerProtocol);
    case 21:
      return is(kCacheStatus);
    case 22:
      return is(kContentType);
    default:
      return -1;
  }
}

// Exact name first, then ASCII case-insensitive, as the control plane's
// decoder matches members; -1 for a member the record does not have.
int FieldIndex(std::string_view key) {
  if (key.empty()) return -1;
  if (int f = ExactFieldIndex(key); f >= 0) return f;
  for (int i = 0; i < kFieldCount; ++i)
    if (EqualFoldASCII(kFieldNames[static_cast<std::size_t>(i)], key)) return i;
  return -1;
}

// Empties a record but keeps its strings' storage for the next line.
void Reset(Record* r) {
  r->Time = kNoTime;
  for (std::string* s :
       {&r->Host, &r->AppID, &r->RequestID, &r->RemoteAddr, &r->Method, &r->URI, &r->Path,
        &r->Query, &r->SSLProtocol, &r->UserAgent, &r->Referer, &r->RemoteUser, &r->SSLCipher,
        &r->CacheStatus, &r->ContentType, &r->ServerProtocol, &r->Source})
    s->clear();
  r->Status = 0;
  r->Bytes = 0;
  r->RequestTime = 0;
}

// The record's text fields by the member they come from; null for the
// members that fill no text of the record.
constexpr std::array<std::string Record::*, kFieldCount> kTextFields = {nullptr,
                                                                        &Record::AppID,
                                                                        &Record::RequestID,
                                                                        &Record::Host,
                                                                        &Record::RemoteAddr,
                                                                        &Record::Method,
                                                                        &Record::URI,
                                                                        nullptr,
                                                                        nullptr,
                                                                        nullptr,
                                                                        &Record::SSLProtocol,
                                                                        &Record::UserAgent,
                                                                        &Record::Referer,
                                                                        &Record::RemoteUser,
                                                                        &Record::SSLCipher,
                                                                        &Record::CacheStatus,
                                                                        &Record::ContentType,
                                                                        &Record::ServerProtocol};

// Empties the text fields that the members in `stored` (one bit per field)
// did not fill: cheaper than emptying all of them before a line that fills
// most. Path and Query follow from URI; Time and the numbers are assigned
// for every line.
void ClearUnstored(Record* r, uint32_t stored) {
  constexpr uint32_t kTexts = [] {
    uint32_t m = 0;
    for (std::size_t f = 0; f < kFieldCount; ++f)
      if (kTextFields[f] != nullptr) m |= 1u << f;
    return m;
  }();
  for (uint32_t left = kTexts & ~stored; left != 0; left &= left - 1)
    (r->*kTextFields[static_cast<std::size_t>(std::countr_zero(left))]).clear();
  r->Source.clear();
}

// What the decoding of one line collects before the record is filled.
struct Collected {
  uint32_t stored = 0;  // the fields StoreString filled, one bit each
  // Points into the line's buffer, the JSON parser's string buffer or
  // ts_storage; valid until the line is done.
  std::string_view ts;
  std::string ts_storage;
  bool has_ts = false;
  double status = 0, bytes = 0, request_time = 0;
};

// How a member's text becomes the field: trimmed; trimmed with "-" for
// empty; trimmed and upper-cased; or as it stands.
enum class TextForm : uint8_t { kNone, kTrimmed, kDash, kUpper, kVerbatim };

constexpr std::array<TextForm, kFieldCount> kTextForms = {
    TextForm::kNone,    TextForm::kTrimmed, TextForm::kTrimmed,  TextForm::kTrimmed,
    TextForm::kTrimmed, TextForm::kUpper,   TextForm::kVerbatim, TextForm::kNone,
    TextForm::kNone,    TextForm::kNone,    TextForm::kDash,     TextForm::kDash,
    TextForm::kDash,    TextForm::kDash,    TextForm::kDash,     TextForm::kDash,
    TextForm::kDash,    TextForm::kDash};

[[gnu::always_inline]] inline void StoreString(int f, std::string_view v, Record* r, Collected* c) {
  c->stored |= 1u << f;
  if (f == kTs) {
    c->ts = v;
    c->has_ts = true;
    return;
  }
  auto i = static_cast<std::size_t>(f);
  if (kTextFields[i] == nullptr) return;
  std::string* dst = &(r->*kTextFields[i]);
  switch (kTextForms[i]) {
    case TextForm::kTrimmed:
      AssignTrimmed(dst, v);
      break;
    case TextForm::kDash:
      AssignDash(dst, v);
      break;
    case TextForm::kUpper:
      AssignTrimmed(dst, v);
      AsciiUpper(dst);
      break;
    case TextForm::kVerbatim:
      Set(dst, v);
      break;
    case TextForm::kNone:
      break;
  }
}

void StoreNumber(int f, double v, Collected* c) {
  if (f == kStatus) c->status = v;
  if (f == kBytes) c->bytes = v;
  if (f == kRequestTime) c->request_time = v;
}

constexpr double kPow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7, 1e8,
                             1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};

// Plain digits with at most one point at the start of [p, end), as nginx
// writes its numbers: where they stop, and their value when there are 1 to
// 15 digits. That many digits are exact in a double, and so is a power of
// ten up to 1e22, so one division gives the correctly rounded value.
struct PlainDigits {
  const char* end;
  bool ok;
  double value;
};

PlainDigits ReadPlainDigits(const char* p, const char* end) {
  int64_t n = 0;
  int digits = 0;
  const char* point = nullptr;
  for (; p != end; ++p) {
    char ch = *p;
    if (ch >= '0' && ch <= '9') {
      // Past 15 digits the value is not used: stop before it could overflow.
      if (++digits <= 15) n = n * 10 + (ch - '0');
    } else if (ch == '.' && point == nullptr) {
      point = p;
    } else {
      break;
    }
  }
  if (digits == 0 || digits > 15) return {p, false, 0};
  double v = static_cast<double>(n);
  if (point != nullptr) v /= kPow10[p - point - 1];
  return {p, true, v};
}

// After the "quoted or not" step of LenientNum.
double LenientText(std::string_view t) {
  t = Trim(t);
  if (t.empty() || t == "-") return 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i] == ',' || t[i] == ' ') {
      t = t.substr(0, i);
      break;
    }
  }
  const char* t_end = t.data() + t.size();
  if (PlainDigits d = ReadPlainDigits(t.data(), t_end); d.ok && d.end == t_end) return d.value;
  // Decimal and "inf"/"nan" texts, with an optional "+"; no hex floats, and
  // the same in every locale.
  if (t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || t.front() == '-') return 0;
  }
  // A float: the whole-text readers in base take integers only.
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  // NaN and the infinities carry nothing countable: as absent as "-".
  if (!std::isfinite(v)) return 0;
  return v;
}

int64_t CutToInt64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2233720368547758e18) return INT64_MAX;
  if (v <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int CutToInt(double v) {
  int64_t x = CutToInt64(v);
  if (x > INT32_MAX) return INT32_MAX;
  if (x < INT32_MIN) return INT32_MIN;
  return static_cast<int>(x);
}

// The member order of the previous line: lines of one log name the same
// members in the same order, so the name at each position is checked
// against this guess before anything else.
constexpr std::size_t kRememberedMembers = 32;
constexpr int8_t kUnknownMember = -1;

// The last timestamp read and its value: a busy log writes the same second
// on many lines in a row.
struct TimeMemo {
  static constexpr std::size_t kMaxText = 32;
  char text[kMaxText] = {};
  std::size_t size = 0;
  bool valid = false;
  std::optional<std::chrono::seconds> default_offset;
  TimePoint value = kNoTime;
};

struct ThreadJSON {
  od::parser parser;
  std::string buf;
  std::array<int8_t, kRememberedMembers> order;
  TimeMemo time;
  ThreadJSON() { order.fill(kUnknownMember); }
};

ThreadJSON& Local() {
  thread_local ThreadJSON t;
  return t;
}

enum class Fast { kOk, kTypeError, kFallback };

std::string_view KindOfToken(char first) {
  switch (first) {
    case '[':
      return "array";
    case '{':
      return "object";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Whether a value beginning with this character is one simdjson would
// type (rather than reject).
bool StartsValue(char first) {
  return first == '[' || first == '{' || first == 't' || first == 'f' || first == '-' ||
         (first >= '0' && first <= '9');
}

bool IsJSONSpaceChar(char c) {
  constexpr uint64_t kSpaces = (1ULL << ' ') | (1ULL << '\t') | (1ULL << '\n') | (1ULL << '\r');
  auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((kSpaces >> u) & 1) != 0;
}

// A number as nginx writes it, bare or quoted: digits with at most one
// point and nothing but JSON white space after. The value LenientNum gives
// such a token, read without its general steps; false for any other token.
bool PlainNumber(std::string_view tok, double* out) {
  const char* p = tok.data();
  const char* end = p + tok.size();
  bool quoted = p != end && *p == '"';
  if (quoted) ++p;
  PlainDigits d = ReadPlainDigits(p, end);
  if (!d.ok) return false;
  p = d.end;
  if (quoted) {
    if (p == end || *p != '"') return false;
    ++p;
  }
  while (p != end && IsJSONSpaceChar(*p)) ++p;
  if (p != end) return false;
  *out = d.value;
  return true;
}

// Whether s holds a backslash. s lies in the padded line buffer, so whole
// blocks may be read past its end (and masked off).
bool HasBackslash(std::string_view s) {
#if defined(__SSE2__)
  const __m128i slash = _mm_set1_epi8('\\');
  for (std::size_t i = 0; i < s.size(); i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    auto hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, slash)));
    std::size_t left = s.size() - i;
    if (left < 16) hits &= (1u << left) - 1;
    if (hits != 0) return true;
  }
  return false;
#else
  return std::memchr(s.data(), '\\', s.size()) != nullptr;
#endif
}

// The member's name as written (escapes not undone): from after its opening
// quote to its closing quote, found back from the value's first byte across
// the colon. Empty when the text there is not as expected.
std::string_view RawKey(const od::field& field, const char* value_start) {
  const char* k = field.key().raw();
  const char* p = value_start;
  while (p > k && IsJSONSpaceChar(p[-1])) --p;
  if (p == k || p[-1] != ':') return {};
  --p;
  while (p > k && IsJSONSpaceChar(p[-1])) --p;
  if (p == k || p[-1] != '"') return {};
  return std::string_view(k, static_cast<std::size_t>(p - 1 - k));
}

// Whether the SIMDJSON_PADDING bytes after text may be read where they
// are: when they lie in the same 4 KiB block as its last byte they are in a
// mapped page (pages are made of such blocks), and simdjson's results do not
// depend on what the padding holds. Sanitizers would report such reads,
// so their builds always copy.
bool PaddingReadable(std::string_view text) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
  return false;
#endif
#endif
  if (text.empty()) return false;
  auto last = reinterpret_cast<uintptr_t>(text.data() + text.size() - 1);
  return (last >> 12) == ((last + simdjson::SIMDJSON_PADDING) >> 12);
}

// The line with readable padding after it: where it is, or else copied to
// the thread's buffer, followed by a NUL and more padding than simdjson
// reads or the scans below look ahead.
std::string_view Padded(std::string_view text) {
  if (PaddingReadable(text)) return text;
  ThreadJSON& t = Local();
  if (t.buf.size() < text.size() + simdjson::SIMDJSON_PADDING)
    t.buf.resize(text.size() + simdjson::SIMDJSON_PADDING, '\0');
  std::memcpy(t.buf.data(), text.data(), text.size());
  t.buf[text.size()] = '\0';
  return std::string_view(t.buf.data(), text.size());
}

// Each field's name followed by its closing quote, and the mask of those
// bytes, laid out for a comparison of 32 bytes at once.
struct NamePattern {
  alignas(16) std::array<char, 32> bytes{};
  alignas(16) std::array<char, 32> mask{};
};

constexpr std::array<NamePattern, kFieldCount> MakeNamePatterns() {
  std::array<NamePattern, kFieldCount> out{};
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    std::string_view name = kFieldNames[f];
    for (std::size_t i = 0; i < name.size(); ++i) {
      out[f].bytes[i] = name[i];
      out[f].mask[i] = static_cast<char>(0xFF);
    }
    out[f].bytes[name.size()] = '"';
    out[f].mask[name.size()] = static_cast<char>(0xFF);
  }
  return out;
}

constexpr std::array<NamePattern, kFieldCount> kNamePatterns = MakeNamePatterns();

// Whether the member name beginning at k (after its opening quote, in the
// padded line buffer, which has room for 32 bytes from any name in it) is
// exactly field f's name: its bytes followed by the closing quote, which no
// backslash can escape since no name ends in one.
bool NameIs(const char* k, int f) {
#if defined(__SSE2__)
  const NamePattern& p = kNamePatterns[static_cast<std::size_t>(f)];
  auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  auto pattern = [](const char* at) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(at));
  };
  __m128i lo =
      _mm_and_si128(_mm_xor_si128(load(k), pattern(p.bytes.data())), pattern(p.mask.data()));
  __m128i hi = _mm_and_si128(_mm_xor_si128(load(k + 16), pattern(p.bytes.data() + 16)),
                             pattern(p.mask.data() + 16));
  __m128i diff = _mm_or_si128(lo, hi);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF;
#else
  std::string_view name = kFieldNames[static_cast<std::size_t>(f)];
  return std::memcmp(k, name.data(), name.size()) == 0 && k[name.size()] == '"';
#endif
}

// The field a member names, from its name as written, unescaped where it
// must be; -1 for none. *failed when simdjson cannot unescape the name.
int MemberField(od::field& field, const char* value_start, bool* failed) {
  std::string_view raw_key = RawKey(field, value_start);
  int f = raw_key.empty() ? -1 : ExactFieldIndex(raw_key);
  if (f >= 0) return f;
  std::string_view key = raw_key;
  if (raw_key.empty() || HasBackslash(raw_key)) {
    if (field.unescaped_key().get(key)) {
      *failed = true;
      return -1;
    }
  }
  return FieldIndex(key);
}

// The simdjson pass, one walk over the members in their order. A type error
// is reported as the record decoder words it; anything simdjson rejects goes
// to the slower, exact decoder, which also produces the message.
// text as Padded returned it. has_backslash: whether the line holds one
// anywhere; without, every string's body is its value as it stands.
Fast DecodeFast(std::string_view text, bool has_backslash, Record* r, Collected* c, Error* err) {
  ThreadJSON& t = Local();
  od::document doc;
  if (t.parser.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING).get(doc))
    return Fast::kFallback;
  od::object obj;
  if (doc.get_object().get(obj)) return Fast::kFallback;
  std::size_t position = 0;
  for (auto field_r : obj) {
    od::field field;
    if (std::move(field_r).get(field)) return Fast::kFallback;
    od::value& v = field.value();
    // The value's text up to the next structural character: a string with
    // its quotes and perhaps blanks after it.
    std::string_view tok = v.raw_json_token();
    int f;
    int guess = position < kRememberedMembers ? t.order[position] : kUnknownMember;
    if (guess >= 0 && NameIs(field.key().raw(), guess)) {
      f = guess;
    } else {
      bool failed = false;
      f = MemberField(field, tok.data(), &failed);
      if (failed) return Fast::kFallback;
      if (position < kRememberedMembers) t.order[position] = static_cast<int8_t>(f);
    }
    ++position;
    if (f < 0) continue;  // skipped by the iterator
    if (IsNumberField(f)) {
      double n;
      if (!PlainNumber(tok, &n)) n = LenientNum(tok);
      StoreNumber(f, n, c);
      continue;
    }
    if (tok.empty()) return Fast::kFallback;
    if (tok.front() != '"') {
      if (tok.front() == 'n') {
        bool is_null = false;
        if (v.is_null().get(is_null) || !is_null) return Fast::kFallback;
        continue;
      }
      if (!StartsValue(tok.front())) return Fast::kFallback;
      *err = json::UnmarshalTypeError(KindOfToken(tok.front()),
                                      kFieldNames[static_cast<std::size_t>(f)], "string");
      return Fast::kTypeError;
    }
    while (tok.size() > 1 && IsJSONSpaceChar(tok.back())) tok.remove_suffix(1);
    std::string_view body;
    if (tok.size() >= 2 && tok.back() == '"') body = tok.substr(1, tok.size() - 2);
    if (tok.size() < 2 || tok.back() != '"' || (has_backslash && HasBackslash(body))) {
      // Escapes: simdjson unescapes into its own buffer.
      if (v.get_string().get(body)) return Fast::kFallback;
    }
    // The input was checked as UTF-8 as a whole; an unescaped body is
    // exactly the string.
    StoreString(f, body, r, c);
  }
  // Anything after the object (other than white space) is the exact
  // decoder's to reject.
  const char* trailing = nullptr;
  if (!doc.current_location().get(trailing)) return Fast::kFallback;
  return Fast::kOk;
}

double LenientJSON(const json::OrderedJson& v) {
  if (v.is_number()) {
    // A literal too large for a double arrives here as an infinity.
    double d = v.get<double>();
    return std::isfinite(d) ? d : 0;
  }
  if (v.is_string()) return LenientText(v.get_ref<const std::string&>());
  return 0;
}

// The exact decoder: Go's messages, U+FFFD for lone surrogate escapes.
Status DecodeSlow(std::string_view text, Record* r, Collected* c) {
  auto doc = json::ParseOrdered(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object())
    return Fail(json::UnmarshalTypeError(json::KindName(*doc), "", "webstats.jsonRecord"));
  std::optional<Error> first;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    int f = FieldIndex(it.key());
    if (f < 0) continue;
    const auto& v = it.value();
    if (IsNumberField(f)) {
      StoreNumber(f, LenientJSON(v), c);
      continue;
    }
    if (v.is_null()) continue;
    if (!v.is_string()) {
      if (!first)
        first = json::UnmarshalTypeError(json::KindName(v),
                                         kFieldNames[static_cast<std::size_t>(f)], "string");
      continue;
    }
    StoreString(f, v.get_ref<const std::string&>(), r, c);
  }
  if (first) return Fail(*first);
  // The document's strings go with it.
  if (c->has_ts) {
    c->ts_storage.assign(c->ts.data(), c->ts.size());
    c->ts = c->ts_storage;
  }
  return {};
}

// Combined format: the field after an opening double quote, up to the next
// quote that no backslash precedes; nothing is unescaped. `rest` gets what
// follows the closing quote (empty when there is none).
std::string_view SplitQuoted(std::string_view s, std::string_view* rest) {
  // s starts right after the opening quote. A backslash escapes the byte
  // after it; user agents are long and rarely hold one, so the closing
  // quote is found with memchr and only a backslash before it takes a step.
  const char* base = s.data();
  std::size_t i = 0;
  while (i < s.size()) {
    const void* q = std::memchr(base + i, '"', s.size() - i);
    std::size_t qi =
        q != nullptr ? static_cast<std::size_t>(static_cast<const char*>(q) - base) : s.size();
    const void* bs = std::memchr(base + i, '\\', qi - i);
    if (bs == nullptr) {
      if (q == nullptr) break;
      *rest = s.substr(qi + 1);
      return s.substr(0, qi);
    }
    i = static_cast<std::size_t>(static_cast<const char*>(bs) - base) + 2;
  }
  *rest = {};
  return s;
}

// The next blank-separated field of s (Go's strings.Fields splits on any
// Unicode white space; the fields of a log line are ASCII).
bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool AtMostSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view NextField(std::string_view* s) {
  const std::size_t n = s->size();
  std::size_t i = 0;
  while (i < n && IsFieldSpace((*s)[i])) ++i;
  std::size_t j = i;
  // Every field space is at most ' ': one comparison per byte of the field,
  // the exact test only where a byte that low turns up.
  const char* d = s->data();
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they lie inside s: a byte is low when
    // its unsigned minimum with ' ' is itself.
    const __m128i space = _mm_set1_epi8(' ');
    while (j + 16 <= n) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + j));
      auto low = static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(block, space), block)));
      if (low != 0) {
        j += static_cast<std::size_t>(std::countr_zero(low));
        break;
      }
      j += 16;
    }
#endif
    while (j < n && !AtMostSpace(d[j])) ++j;
    if (j >= n || IsFieldSpace(d[j])) break;
    ++j;
  }
  std::string_view f = s->substr(i, j - i);
  *s = s->substr(j);
  return f;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool HasByte(std::string_view s, char b) { return std::memchr(s.data(), b, s.size()) != nullptr; }

// ParseLogTime, answered from the thread's memo when the text and the
// default offset are those of the previous call.
TimePoint RememberedLogTime(std::string_view text,
                            std::optional<std::chrono::seconds> default_offset) {
  TimeMemo& m = Local().time;
  if (m.valid && text.size() == m.size && default_offset == m.default_offset &&
      std::memcmp(text.data(), m.text, text.size()) == 0)
    return m.value;
  TimePoint t = ParseLogTime(text, default_offset);
  if (text.size() <= TimeMemo::kMaxText) {
    std::memcpy(m.text, text.data(), text.size());
    m.size = text.size();
    m.default_offset = default_offset;
    m.value = t;
    m.valid = true;
  }
  return t;
}

}  // namespace

Error ErrSkipLine() { return Error(std::string(kSkipLineMessage), ErrorCode::kEmpty); }
bool IsSkipLine(const Error& e) { return e.Is(ErrorCode::kEmpty); }

Parser NewParser(std::string mode, bool anonymize) {
  Parser p;
  p.Mode = std::move(mode);
  p.AnonymizeClientIP = anonymize;
  return p;
}

double LenientNum(std::string_view raw) {
  std::string_view t = raw;
  while (!t.empty() && IsJSONSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsJSONSpace(t.back())) t.remove_suffix(1);
  if (t.empty() || t == "null") return 0;
  if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return LenientText(t);
}

TimePoint ParseLogTime(std::string_view text, std::optional<std::chrono::seconds> def) {
  // What nginx writes ($time_iso8601, $time_local) is read as it stands;
  // blanks around the text take the second round.
  for (int round = 0; round < 2; ++round) {
    if (auto t = ParseISOTime(text, def)) return *t;
    if (auto t = ParseCommonLogTime(text, def)) return *t;
    std::string_view trimmed = TrimSpace(text);
    if (trimmed.size() == text.size()) break;
    text = trimmed;
  }
  return kNoTime;
}

std::string RepairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 1;
    char32_t r = DecodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

Status Parser::ParseJSON(std::string_view text, Record* r) const {
  Collected c;
  Error err;
  // A repaired copy of the line; the values collected point into it until
  // the record is complete.
  std::string fixed;
  Fast f = DecodeFast(Padded(text), HasByte(text, '\\'), r, &c, &err);
  if (f == Fast::kFallback && !ValidUTF8(text)) {
    // Raw bytes above 0x7F that are no UTF-8 (nginx writes them as they came):
    // the line is repaired and decoded again.
    fixed = RepairUTF8(text);
    Reset(r);
    c = Collected{};
    f = DecodeFast(Padded(fixed), HasByte(fixed, '\\'), r, &c, &err);
    if (f == Fast::kFallback) {
      Reset(r);
      c = Collected{};
      if (auto s = DecodeSlow(fixed, r, &c); !s) return s;
      f = Fast::kOk;
    }
  } else if (f == Fast::kFallback) {
    Reset(r);
    c = Collected{};
    if (auto s = DecodeSlow(text, r, &c); !s) return s;
    f = Fast::kOk;
  }
  if (f == Fast::kTypeError) return Fail(err);
  ClearUnstored(r, c.stored);
  r->Status = CutToInt(c.status);
  r->Bytes = CutToInt64(c.bytes);
  // Seconds beyond what milliseconds can hold would become an infinity
  // downstream and pin every maximum they reach: absent, like "inf".
  r->RequestTime = std::isfinite(c.request_time * 1000) ? c.request_time : 0;
  r->Time = c.has_ts ? RememberedLogTime(c.ts, DefaultLocation) : kNoTime;
  Normalize(r);
  return {};
}

Status Parser::ParseCombined(std::string_view s, Record* r) const {
  std::size_t lb = s.find('['), rb = s.find(']'), q = s.find('"');
  if (lb == std::string_view::npos || rb == std::string_view::npos || rb < lb ||
      q == std::string_view::npos || q < rb)
    return Fail(Error("webstats: unrecognized log line", ErrorCode::kInvalid));
  std::string_view head = s.substr(0, lb);
  std::string_view addr = NextField(&head);
  if (addr.empty())
    return Fail(Error("webstats: combined line has no client address", ErrorCode::kInvalid));
  Set(&r->RemoteAddr, addr);
  r->Time = RememberedLogTime(s.substr(lb + 1, rb - lb - 1), DefaultLocation);
  std::string_view rest;
  std::string_view request = SplitQuoted(s.substr(q + 1), &rest);
  if (request.empty())
    return Fail(Error("webstats: combined line has no request", ErrorCode::kInvalid));
  std::string_view words = request;
  std::string_view method = NextField(&words);
  std::string_view uri = NextField(&words);
  Set(&r->Method, method);
  AsciiUpper(&r->Method);
  Set(&r->URI, uri);
  std::string_view after = rest;
  std::size_t nq = after.find('"');
  std::string_view numbers = after.substr(0, nq);
  std::string_view status = NextField(&numbers);
  std::string_view bytes = NextField(&numbers);
  r->Status = ParseInt<int>(status).value_or(0);
  if (!bytes.empty() && bytes != "-") r->Bytes = ParseInt<int64_t>(bytes).value_or(0);
  if (nq != std::string_view::npos) {
    std::string_view rest2;
    AssignDash(&r->Referer, SplitQuoted(after.substr(nq + 1), &rest2));
    std::size_t nq2 = rest2.find('"');
    if (nq2 != std::string_view::npos) {
      std::string_view rest3;
      AssignDash(&r->UserAgent, SplitQuoted(rest2.substr(nq2 + 1), &rest3));
    }
  }
  Normalize(r);
  return {};
}

void Parser::Normalize(Record* r) const {
  if (r->URI.empty()) r->URI = "-";
  std::string_view uri = r->URI;
  std::size_t qm = uri.find('?');
  if (qm == std::string_view::npos) {
    Set(&r->Path, uri);
    r->Query.clear();
  } else {
    Set(&r->Path, uri.substr(0, qm));
    Set(&r->Query, uri.substr(qm + 1));
  }
  if (r->Method.empty()) r->Method = "-";
  if (r->Host.empty()) r->Host = "-";
  if (r->Bytes < 0) r->Bytes = 0;
  if (r->RequestTime < 0) r->RequestTime = 0;
  if (AnonymizeClientIP) r->RemoteAddr = AnonymizeIP(r->RemoteAddr);
}

Status Parser::ParseLineInto(std::string_view line, Record* out) const {
  std::string_view s = TrimLineEnds(line);
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  // Carriage returns and line feeds inside the leading white space count as
  // blank too: a line of nothing but them is skipped.
  std::size_t k = 0;
  while (k < s.size() && (IsBlank(s[k]) || s[k] == '\r' || s[k] == '\n')) ++k;
  if (k == s.size()) {
    Reset(out);
    return Fail(ErrSkipLine());
  }
  if (s.front() == '{') {
    // Sets or empties every field of *out itself.
    auto st = ParseJSON(s, out);
    if (st) return st;
    Reset(out);
    if (Mode == "json") return st;
  } else if (Mode == "json") {
    Reset(out);
    return Fail(Error("webstats: not a JSON log line", ErrorCode::kInvalid));
  } else {
    Reset(out);
  }
  auto st = ParseCombined(s, out);
  if (!st) Reset(out);
  return st;
}

Result<Record> Parser::ParseLine(std::string_view line) const {
  Record r;
  if (auto st = ParseLineInto(line, &r); !st) return Fail(st.error());
  return r;
}

}  // namespace nv::webstats
