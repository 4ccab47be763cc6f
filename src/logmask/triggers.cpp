// The first look at a text: which passes it needs, found in one scan. Each
// pass runs only on texts that hold its trigger, and most texts hold none,
// so masking them costs that one scan.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "logmask/logmask.h"
#include "logmask/passes.h"

namespace nv::logmask::internal {

// Whether a name holds "pw" or "code" in any case, in one walk.
bool GluedPwOrCode(std::string_view name) {
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    const char c = Lower(name[i]);
    if (c == 'p' && Lower(name[i + 1]) == 'w') return true;
    if (c == 'c' && i + 3 < name.size() && Lower(name[i + 1]) == 'o' && Lower(name[i + 2]) == 'd' &&
        Lower(name[i + 3]) == 'e')
      return true;
  }
  return false;
}

namespace {

unsigned MarkerOf(unsigned char c) {
  return (c == '/' ? kSlash : 0) | (c == '=' ? kEquals : 0) | (c == '`' ? kBackquote : 0) |
         (c == '\n' ? kNewline : 0);
}

bool EscapeByte(unsigned char c) {
  c |= 0x20;
  return c == '%' || c == '&' || c == '|' || c == '+';
}
struct Needle {
  std::string_view text;  // lower case
  unsigned trigger;
};
// A needle starts where the words of ordinary logs rarely do: "server",
// "recv", "referer" and "backend" would each send a line through every
// pass ("mlresp" for "SAMLResponse", "efresh", "ifier" for a verifier,
// "covery", "ckup" for "backup_code"). A "pw" glued to a name ("rootpw",
// "bind_pw") is found by what follows a name ("=", ":", a quote, a blank).
// The vector scans compare bytes with bit 5 set: each needle's first three
// bytes must have it (small letters, digits, blank, "-"), or those scans
// would pass over the needle (the differential check would tell).
// clang-format off
constexpr Needle kNeedles[] = {
    {"auth", kName},        {"cookie", kName},
    {"pass", kName},        {"pwd", kName},
    {"token", kName},       {"secret", kName},
    {"key", kName},         {"pin", kName},
    {"jwt", kName},         {"sess", kName},
    {"cred", kName},        {"otp", kName},
    {"sig", kName},         {"kty", kName},
    {"bearer", kScheme},    {"basic", kScheme},
    {"-----begin", kPem},   {"secure_link", kSigning},
    {"set_hmac", kSigning}, {"secrule ", kRule},
    {" --", kFlag},         {" -u", kShortFlag},
    {" -p", kShortFlag},    {" -a", kShortFlag},
    {"set ", kSet},         {"set\t", kSet},
    {"eyj", kJWT},          {"private-lines", kPutty},
    {"identified", kSQL},   {"password '", kSQL},
    {"password(", kSQL},
    {"kennwort", kName},    {"psk", kName},
    {"hmac", kName},        {"mlresp", kName},
    {"mlart", kName},       {"efresh", kName},
    {"ifier", kName},       {"covery", kName},
    {"ckup", kName},        {"mfa", kName},
    {"pw=", kName},         {"pw:", kName},
    {"pw\"", kName},        {"pw ", kName},
    {"login", kCommand},    {"setuser", kCommand},
    {" -w", kShortFlag},    {" -k", kShortFlag},
    {"\"-p", kShortFlag},   {"\"-a", kShortFlag},
    {"\"-u", kShortFlag},   {"\"-w", kShortFlag},
    {"add_user", kCommand},
};
// clang-format on

static_assert(std::size(kNeedles) <= 64);
constexpr bool FirstBytesHaveBit5() {
  for (const auto& n : kNeedles) {
    for (std::size_t i = 0; i < 3; ++i) {
      if ((static_cast<unsigned char>(n.text[i]) & 0x20) == 0) return false;
    }
  }
  return true;
}
static_assert(FirstBytesHaveBit5());

// For each byte, the needles whose first byte it is, and those whose
// second (bit i for kNeedles[i]): a position is compared with the needles
// in both sets of its two bytes alone. Four kilobytes, which stay in the
// cache.
struct NeedleBytes {
  std::array<std::uint64_t, 256> first{}, second{};
};
constexpr NeedleBytes kNeedleBytes = [] {
  NeedleBytes t;
  for (std::size_t i = 0; i < std::size(kNeedles); ++i) {
    t.first[static_cast<unsigned char>(kNeedles[i].text[0])] |= std::uint64_t{1} << i;
    t.second[static_cast<unsigned char>(kNeedles[i].text[1])] |= std::uint64_t{1} << i;
  }
  return t;
}();

// The triggers of the needles that text holds at i.
unsigned NeedleAt(std::string_view text, std::size_t i) {
  if (i + 2 > text.size()) return 0;
  std::uint64_t candidates = kNeedleBytes.first[static_cast<unsigned char>(Lower(text[i]))] &
                             kNeedleBytes.second[static_cast<unsigned char>(Lower(text[i + 1]))];
  unsigned found = 0;
  for (; candidates != 0; candidates &= candidates - 1) {
    const auto& n = kNeedles[std::countr_zero(candidates)];
    if (i + n.text.size() > text.size()) continue;
    std::size_t k = 2;
    while (k < n.text.size() && Lower(text[i + k]) == n.text[k]) ++k;
    if (k == n.text.size()) found |= n.trigger;
  }
  return found;
}

// The first three bytes of each needle, each byte folded to its
// low five bits, so that a letter and its capital fold alike: a set of
// 15-bit numbers in 4 KiB, which stays in the cache. A hit is a candidate
// for NeedleAt; nothing that NeedleAt accepts is missed.
using TrigramSet = std::array<std::uint64_t, (1 << 15) / 64>;
constexpr std::uint32_t Trigram(const unsigned char* p) {
  return (p[0] & 31u) << 10 | (p[1] & 31u) << 5 | (p[2] & 31u);
}
const TrigramSet& NeedleTrigrams() {
  static const TrigramSet set = [] {
    TrigramSet t{};
    auto add = [&t](std::string_view n) {
      std::uint32_t h = Trigram(reinterpret_cast<const unsigned char*>(n.data()));
      t[h >> 6] |= std::uint64_t{1} << (h & 63);
    };
    for (auto n : kNeedles) add(n.text);
    return t;
  }();
  return set;
}

// The needles' distinct first three bytes ("secret" and "secure_link"
// share theirs): one comparison lane each.
const std::vector<std::string_view>& LaneTrigrams() {
  static const auto firsts = [] {
    std::vector<std::string_view> f;
    for (auto n : kNeedles) {
      if (std::find(f.begin(), f.end(), n.text.substr(0, 3)) == f.end())
        f.push_back(n.text.substr(0, 3));
    }
    return f;
  }();
  return firsts;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The needles' first three bytes sorted into eight groups, one bit each,
// and for each of the three bytes two tables by nibble: the groups whose
// byte has that low nibble, and those whose byte has that high one. A
// position's three bytes, looked up and the six answers and-ed, leave the
// groups that may start there; a group holds few trigrams, so what is left
// is mostly a needle, checked exactly as before. Six table lookups a step,
// however many needles there are.
struct NibbleTables {
  alignas(16) unsigned char low[3][16], high[3][16];
};
const NibbleTables& TrigramNibbles() {
  static const NibbleTables tables = [] {
    NibbleTables t{};
    auto firsts = LaneTrigrams();
    // Neighbours in sorted order share their first bytes, so a group of
    // them adds few false candidates.
    std::sort(firsts.begin(), firsts.end());
    const std::size_t per_group = (firsts.size() + 7) / 8;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      auto bit = static_cast<unsigned char>(1u << (i / per_group));
      for (std::size_t k = 0; k < 3; ++k) {
        auto c = static_cast<unsigned char>(firsts[i][k]);
        t.low[k][c & 15] |= bit;
        t.high[k][c >> 4] |= bit;
      }
    }
    return t;
  }();
  return tables;
}

// The scan below, thirty-two positions at a time where the processor has
// AVX2 (most that run the node do), escape bytes (kEscape) noted on the
// way. The last positions are scanned in one more block that ends with the
// text; a text too short for a block, in a copy with blanks after it
// (blanks start no needle and open no escape; the exact check reads the
// text itself). Returns where it stopped: at most two positions are left.
template <typename Look>
__attribute__((target("avx2"))) std::size_t ScanAVX2(const unsigned char* p, std::size_t n,
                                                     Look& look, bool* escapes, bool* wide,
                                                     unsigned* markers) {
  // Loaded here: lambdas and initialisers would not see this function's
  // target.
  const auto& t = TrigramNibbles();
#define NV_LOGMASK_TABLE(bytes) \
  _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)))
  // Six tables, each in a register of its own for the whole scan (in an
  // array indexed by a loop they were read from memory at every step).
  const __m256i low0 = NV_LOGMASK_TABLE(t.low[0]), low1 = NV_LOGMASK_TABLE(t.low[1]),
                low2 = NV_LOGMASK_TABLE(t.low[2]);
  const __m256i high0 = NV_LOGMASK_TABLE(t.high[0]), high1 = NV_LOGMASK_TABLE(t.high[1]),
                high2 = NV_LOGMASK_TABLE(t.high[2]);
#undef NV_LOGMASK_TABLE
  const __m256i bit5 = _mm256_set1_epi8(0x20);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i at_sign = _mm256_set1_epi8('`');
  // A "/" has bit 5 set already: where one stands (or a control byte
  // 0x0F), the exact check sees whether a flow's segment may open.
  const __m256i slash = _mm256_set1_epi8('/');
  // The escape bytes by their low nibble, each alone on its own: a byte
  // looked up by its low nibble and equal to the answer is one of them.
  const __m256i escape_bytes = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 0, 0, 0, 0, '%', '&', 0, 0, 0, 0, '+', '|', 0, 0, 0));
  __m256i escape_seen = zero;
  __m256i wide_seen = zero;  // bit 7 of every byte, or-ed
  // The markers, compared with the bytes as they are: each has a low
  // nibble of its own, so a byte looked up by its low nibble and equal to
  // the answer is one, and a second lookup gives its bit.
  const __m256i marker_bytes = _mm256_broadcastsi128_si256(
      _mm_setr_epi8('`', 0, 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0, 0, '=', 0, '/'));
  const __m256i marker_bits = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(kBackquote, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNewline, 0, 0, kEquals, 0, kSlash));
  __m256i markers_seen = zero;
  // The groups a position's k-th byte allows, x that byte lower-cased.
#define NV_LOGMASK_GROUPS(x, lo, hi)                                         \
  _mm256_and_si256(_mm256_shuffle_epi8((lo), _mm256_and_si256((x), nibble)), \
                   _mm256_shuffle_epi8((hi), _mm256_and_si256(_mm256_srli_epi16((x), 4), nibble)))
#define NV_LOGMASK_LOAD(q) \
  _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), bit5)
  // The candidates of the 32 positions from q on (34 bytes readable there).
  // A macro, not a lambda: a lambda would not see this function's target.
#define NV_LOGMASK_BLOCK(q, out)                                                                  \
  do {                                                                                            \
    const __m256i x0 = NV_LOGMASK_LOAD(q), x1 = NV_LOGMASK_LOAD((q) + 1),                         \
                  x2 = NV_LOGMASK_LOAD((q) + 2);                                                  \
    const __m256i groups = _mm256_and_si256(                                                      \
        _mm256_and_si256(NV_LOGMASK_GROUPS(x0, low0, high0), NV_LOGMASK_GROUPS(x1, low1, high1)), \
        NV_LOGMASK_GROUPS(x2, low2, high2));                                                      \
    wide_seen = _mm256_or_si256(wide_seen, x0);                                                   \
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));                  \
    const __m256i low = _mm256_and_si256(raw, nibble);                                            \
    markers_seen = _mm256_or_si256(                                                               \
        markers_seen,                                                                             \
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(marker_bytes, low), raw),          \
                         _mm256_shuffle_epi8(marker_bits, low)));                                 \
    escape_seen = _mm256_or_si256(                                                                \
        escape_seen,                                                                              \
        _mm256_cmpeq_epi8(_mm256_shuffle_epi8(escape_bytes, _mm256_and_si256(x0, nibble)), x0));  \
    (out) = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, zero))) |       \
            static_cast<unsigned>(_mm256_movemask_epi8(                                           \
                _mm256_or_si256(_mm256_cmpeq_epi8(x0, at_sign), _mm256_cmpeq_epi8(x0, slash))));  \
  } while (0)
  std::size_t at = 0;
  for (; at + 34 <= n; at += 32) {
    unsigned c = 0;
    NV_LOGMASK_BLOCK(p + at, c);
    for (; c != 0; c &= c - 1) look(at + static_cast<std::size_t>(std::countr_zero(c)));
  }
  if (n >= 34 && at + 2 < n) {
    // One more block that ends with the text, its positions before at
    // (seen already) left out; the last two positions are left to the
    // caller.
    const std::size_t base = n - 34;
    unsigned c = 0;
    NV_LOGMASK_BLOCK(p + base, c);
    c &= ~((1u << (at - base)) - 1);
    for (; c != 0; c &= c - 1) look(base + static_cast<std::size_t>(std::countr_zero(c)));
    at = n - 2;
  } else if (n < 34 && n > 0) {
    alignas(32) unsigned char rest[64];
    std::memset(rest, ' ', sizeof rest);
    std::memcpy(rest, p, n);
    unsigned c = 0;
    NV_LOGMASK_BLOCK(rest, c);
    if (n < 32) c &= (1u << n) - 1;
    for (; c != 0; c &= c - 1) look(static_cast<std::size_t>(std::countr_zero(c)));
    at = std::min<std::size_t>(n, 32);
  }
#undef NV_LOGMASK_BLOCK
#undef NV_LOGMASK_LOAD
#undef NV_LOGMASK_GROUPS
  *escapes = !_mm256_testz_si256(escape_seen, escape_seen);
  *wide = _mm256_movemask_epi8(wide_seen) != 0;
  // The bits of the 32 lanes or-ed together.
  __m128i m =
      _mm_or_si128(_mm256_castsi256_si128(markers_seen), _mm256_extracti128_si256(markers_seen, 1));
  m = _mm_or_si128(m, _mm_srli_si128(m, 8));
  m = _mm_or_si128(m, _mm_srli_si128(m, 4));
  m = _mm_or_si128(m, _mm_srli_si128(m, 2));
  m = _mm_or_si128(m, _mm_srli_si128(m, 1));
  *markers |= static_cast<unsigned>(_mm_cvtsi128_si32(m)) & 0xff;
  return at;
}
#endif

}  // namespace

Found Triggers(std::string_view raw) {
  NV_LOGMASK_PASS("Triggers");
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  Found result;
  unsigned& found = result.triggers;
  // A position whose three bytes are a needle's first three is checked
  // exactly, an "@" for the user information before it.
  // A "/" for the segment after it (a letter, then another, before the
  // whole look). A candidate of the vector scans is looked up in the set
  // of first three bytes before it is compared with the needles.
  const auto& trigrams = NeedleTrigrams();
  auto look_at = [&](std::size_t at) __attribute__((always_inline)) {
    if (p[at] == '@') {
      if (UserInfoBefore(raw, at) != std::string_view::npos || URLUserBefore(raw, at))
        found |= kUserInfo;
    } else if (p[at] == '/') {
      auto letter = [](unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26; };
      if (at + 2 < n && letter(p[at + 1]) && letter(p[at + 2]) &&
          internal::MayOpenFlowSegment(raw, at + 1))
        result.markers |= kFlowSegment;
    } else if (at + 3 <= n) {
      const std::uint32_t h = Trigram(p + at);
      if ((trigrams[h >> 6] >> (h & 63) & 1) == 0) return;
      unsigned here = NeedleAt(raw, at);
      if (here & kScheme) result.schemes.push_back(at);
      if (here & kName) result.names.push_back(at);
      if (here & kCommand) result.commands.push_back(at);
      found |= here;
    }
  };
  if (t_plain_scans) {
    for (std::size_t i = 0; i < n; ++i) {
      look_at(i);
      if (EscapeByte(p[i])) found |= kEscape;
      if (p[i] >= 0x80) found |= kWide;
      result.markers |= MarkerOf(p[i]);
    }
    return result;
  }
  std::size_t at = 0;
  bool escapes = false;  // a byte that may open an escape stands somewhere
  bool wide = false;     // a byte beyond ASCII stands somewhere
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) at = ScanAVX2(p, n, look_at, &escapes, &wide, &result.markers);
#endif
#if defined(__SSE2__)
  // Sixteen positions at a time, bytes lower-cased by setting bit 5 (which
  // turns only capitals into letters, and a few other bytes into the
  // needles' ones, weeded out by the exact check).
  struct Lanes {
    __m128i b0, b1, b2;
  };
  static const auto lanes = [] {
    std::vector<Lanes> l;
    for (auto t : LaneTrigrams())
      l.push_back({_mm_set1_epi8(t[0]), _mm_set1_epi8(t[1]), _mm_set1_epi8(t[2])});
    return l;
  }();
  const __m128i bit5 = _mm_set1_epi8(0x20);
  // '@' | 0x20 is '`', which nothing else lower-cases to but '`' itself.
  const __m128i at_sign = _mm_set1_epi8('`');
  auto load = [&](std::size_t i) {
    return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), bit5);
  };
  const __m128i percent = _mm_set1_epi8('%'), ampersand = _mm_set1_epi8('&'),
                backslash = _mm_set1_epi8('|'), plus = _mm_set1_epi8('+');
  __m128i escape_seen = _mm_setzero_si128(), wide_seen = _mm_setzero_si128();
  __m128i slash_seen = _mm_setzero_si128(), equals_seen = _mm_setzero_si128(),
          backquote_seen = _mm_setzero_si128(), newline_seen = _mm_setzero_si128();
  for (; at + 18 <= n; at += 16) {
    __m128i x0 = load(at), x1 = load(at + 1), x2 = load(at + 2);
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    slash_seen = _mm_or_si128(slash_seen, _mm_cmpeq_epi8(raw, _mm_set1_epi8('/')));
    equals_seen = _mm_or_si128(equals_seen, _mm_cmpeq_epi8(raw, _mm_set1_epi8('=')));
    backquote_seen = _mm_or_si128(backquote_seen, _mm_cmpeq_epi8(raw, _mm_set1_epi8('`')));
    newline_seen = _mm_or_si128(newline_seen, _mm_cmpeq_epi8(raw, _mm_set1_epi8('\n')));
    __m128i any = _mm_or_si128(_mm_cmpeq_epi8(x0, at_sign), _mm_cmpeq_epi8(x0, _mm_set1_epi8('/')));
    wide_seen = _mm_or_si128(wide_seen, x0);
    escape_seen = _mm_or_si128(
        escape_seen,
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x0, percent), _mm_cmpeq_epi8(x0, ampersand)),
                     _mm_or_si128(_mm_cmpeq_epi8(x0, backslash), _mm_cmpeq_epi8(x0, plus))));
    for (const auto& l : lanes) {
      any = _mm_or_si128(
          any, _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(x0, l.b0), _mm_cmpeq_epi8(x1, l.b1)),
                             _mm_cmpeq_epi8(x2, l.b2)));
    }
    for (auto hits = static_cast<unsigned>(_mm_movemask_epi8(any)); hits != 0; hits &= hits - 1) {
      look_at(at + static_cast<std::size_t>(std::countr_zero(hits)));
    }
  }
  escapes |= _mm_movemask_epi8(escape_seen) != 0;
  wide |= _mm_movemask_epi8(wide_seen) != 0;
  result.markers |= (_mm_movemask_epi8(slash_seen) != 0 ? kSlash : 0) |
                    (_mm_movemask_epi8(equals_seen) != 0 ? kEquals : 0) |
                    (_mm_movemask_epi8(backquote_seen) != 0 ? kBackquote : 0) |
                    (_mm_movemask_epi8(newline_seen) != 0 ? kNewline : 0);
#endif
  // The rest (all of it without SSE2): each position's three bytes, folded
  // to their low five bits, looked up in a set of the needles' first three.
  const auto& set = NeedleTrigrams();
  for (; at < n; ++at) {
    escapes |= EscapeByte(p[at]);
    wide |= p[at] >= 0x80;
    result.markers |= MarkerOf(p[at]);
    if (p[at] == '@' || p[at] == '/') {
      look_at(at);
      continue;
    }
    if (at + 3 > n) continue;
    std::uint32_t h = Trigram(p + at);
    if ((set[h >> 6] >> (h & 63) & 1) != 0) look_at(at);
  }
  if (escapes) found |= kEscape;
  if (wide) found |= kWide;
  return result;
}

// Whether a needle of a secret name stands somewhere in text, looked for
// through the set of first three bytes as above.
bool NeedleWithin(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto& set = NeedleTrigrams();
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    std::uint32_t h = Trigram(p + i);
    if (!t_plain_scans && (set[h >> 6] >> (h & 63) & 1) == 0) continue;
    if (NeedleAt(text, i) & kName) return true;
  }
  return false;
}

// Whether a short text holds anything a pass looks for but an escape
// byte: the scalar form of Triggers, for a few dozen bytes.
bool AnyTriggerWithin(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto& set = NeedleTrigrams();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (p[i] == '@' || p[i] == '%' || p[i] == '&' || p[i] == '\\') return true;
    if (i + 3 > text.size()) continue;
    std::uint32_t h = Trigram(p + i);
    if ((set[h >> 6] >> (h & 63) & 1) != 0 && NeedleAt(text, i) != 0) return true;
  }
  return false;
}

}  // namespace nv::logmask::internal
