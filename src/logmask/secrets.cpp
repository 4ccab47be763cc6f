// Credentials in free text: request records, journal lines, command output,
// configuration excerpts. Each pass below finds byte ranges to hide; the
// ranges are then replaced in one copy, so everything that is not a secret
// stays exactly as it was written. No pass backtracks over the text: a
// record of a megabyte costs a few linear scans.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "logmask/internal.h"
#include "logmask/logmask.h"

namespace nv::logmask {

using internal::Span;

namespace {

// Set by internal::PlainScans: the scanners below then take their plain
// forms, the reference the fast ones are checked against.
thread_local bool t_plain_scans = false;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerCopy(std::string_view s) {
  std::string k(s);
  std::transform(k.begin(), k.end(), k.begin(), Lower);
  return k;
}

bool Contains(std::string_view lower, std::string_view part) {
  return lower.find(part) != std::string_view::npos;
}

// Whether a name holds "pw" or "code" in any case, in one walk.
bool GluedPwOrCode(std::string_view name) {
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    const char c = Lower(name[i]);
    if (c == 'p' && Lower(name[i + 1]) == 'w') return true;
    if (c == 'c' && i + 3 < name.size() && Lower(name[i + 1]) == 'o' &&
        Lower(name[i + 2]) == 'd' && Lower(name[i + 3]) == 'e')
      return true;
  }
  return false;
}

// What a text holds that the passes look for, found in one scan: each pass
// runs only on texts that hold its trigger, and most texts hold none, so
// masking them costs that one scan.
enum Trigger : unsigned {
  kName = 1,         // a word every secret name holds
  kScheme = 2,       // "Bearer", "Basic"
  kPem = 4,          // "-----BEGIN"
  kUserInfo = 8,     // "user:password@"
  kSigning = 16,     // nginx directives that carry a signing secret
  kRule = 32,        // "SecRule"
  kFlag = 64,        // " --" of a command line's flag
  kSet = 128,        // nginx's "set"
  kShortFlag = 256,  // " -u", " -p", " -a", " -w", " -k": a command line's one-letter flag
  kJWT = 512,        // "eyJ", how a JSON Web Token starts
  // A byte that may open an escape ("%", "\", "&", "+"), as the scans see
  // bytes: with bit 5 set, so "\" counts with "|" and control bytes with
  // their neighbours. Gates the decoding of runs alone.
  kEscape = 1024,
  kSQL = 2048,    // "IDENTIFIED", "PASSWORD '": SQL's password literals
  kPutty = 4096,  // "Private-Lines": a PuTTY key's private part
  kWide = 8192,   // a byte of a character beyond ASCII
  // A protocol command whose arguments may hold a credential ("LOGIN",
  // "ACL SETUSER"; "AUTH" and "PASS" are names' needles too).
  kCommand = 16384,
};

// Bytes the passes that start from no needle need, each exactly: a pass
// runs only on a text that holds its byte.
constexpr unsigned kSlash = 1;      // "/": a URL's path or query
constexpr unsigned kEquals = 2;     // "=": a query's pair
constexpr unsigned kBackquote = 4;  // "`": how ModSecurity quotes a rule's operator and variable
constexpr unsigned kNewline = 8;    // a line break: a token wrapped over lines
// A "/" before a segment that may name a flow handing out a credential.
constexpr unsigned kFlowSegment = 16;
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

// A set of bytes, made when the program is compiled from the literal that
// lists them: a pass asks of every byte it passes whether it is one.
struct ByteSet {
  consteval ByteSet(const char* set) {  // NOLINT: literals convert
    std::size_t n = 0;
    for (const char* c = set; *c != '\0'; ++c, ++n) {
      auto u = static_cast<unsigned char>(*c);
      bits[u >> 6] |= std::uint64_t{1} << (u & 63);
    }
    if (n == 1) single = set[0];
  }
  bool Has(char c) const {
    auto u = static_cast<unsigned char>(c);
    return (bits[u >> 6] >> (u & 63) & 1) != 0;
  }
  std::array<std::uint64_t, 4> bits{};
  char single = '\0';  // the set's one byte, when it has one
};

// Whether c is one of the bytes of set. A NUL byte is in no set: a value
// that holds one goes on past it.
__attribute__((always_inline)) inline bool In(const ByteSet& set, char c) { return set.Has(c); }

// Schemes whose "name:" comes right before an address with an "@" that is
// not a password's end.
bool AddressScheme(std::string_view token) {
  for (std::string_view s : {"mailto:", "sip:", "sips:", "xmpp:", "tel:", "im:", "pres:"}) {
    if (token.size() >= s.size() &&
        std::equal(s.begin(), s.end(), token.begin(), [](char a, char b) { return a == Lower(b); }))
      return true;
  }
  return false;
}

// Where the user information "user:password" (or ":password") before the
// "@" at at begins, the host after it; npos when the word before it holds
// no ":" or no host follows. A scheme's "//" ends the look back as any
// delimiter does, so URLs and bare "svc:pw@10.0.0.5:8080" alike are found.
std::size_t UserInfoBefore(std::string_view text, std::size_t at) {
  constexpr std::size_t kMaxUserInfo = 256;
  if (at + 1 >= text.size()) return std::string_view::npos;
  char host = text[at + 1];
  if (!((host >= 'a' && host <= 'z') || (host >= 'A' && host <= 'Z') ||
        (host >= '0' && host <= '9') || host == '['))
    return std::string_view::npos;
  std::size_t b = at;
  bool colon = false;
  while (b > 0 && !In(" \t\r\n\"'`/@<>()[]{},;=\\", text[b - 1])) {
    if (at - b >= kMaxUserInfo) return std::string_view::npos;
    colon |= text[b - 1] == ':';
    --b;
  }
  if (!colon || AddressScheme(text.substr(b, at - b))) return std::string_view::npos;
  return b;
}

// Whether the "@" at at ends a URL's user information that has no ":"
// ("https://TOKEN@host/", a token sent as the user name): the word before
// it follows the scheme's "://" directly.
bool URLUserBefore(std::string_view text, std::size_t at) {
  constexpr std::size_t kMaxUserInfo = 256;
  std::size_t b = at;
  while (b > 0 && at - b < kMaxUserInfo && !In(" \t\r\n\"'`/@<>()[]{},;=\\", text[b - 1])) --b;
  return b < at && b >= 3 && text.compare(b - 3, 3, "://") == 0;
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
  const __m256i marker_bits = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      kBackquote, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNewline, 0, 0, kEquals, 0, kSlash));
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
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(                           \
                _mm256_cmpeq_epi8(x0, at_sign), _mm256_cmpeq_epi8(x0, slash))));                  \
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
  __m128i m = _mm_or_si128(_mm256_castsi256_si128(markers_seen),
                           _mm256_extracti128_si256(markers_seen, 1));
  m = _mm_or_si128(m, _mm_srli_si128(m, 8));
  m = _mm_or_si128(m, _mm_srli_si128(m, 4));
  m = _mm_or_si128(m, _mm_srli_si128(m, 2));
  m = _mm_or_si128(m, _mm_srli_si128(m, 1));
  *markers |= static_cast<unsigned>(_mm_cvtsi128_si32(m)) & 0xff;
  return at;
}
#endif

// The triggers a text holds, and where its "Bearer" and "Basic" stand (in
// any case), so that their pass looks there alone; likewise where a word of
// a secret name stands, for the passes that start from a name with no
// delimiter after it.
struct Found {
  unsigned triggers = 0;
  unsigned markers = 0;
  std::vector<std::size_t> schemes;
  std::vector<std::size_t> names;
  std::vector<std::size_t> commands;  // where a kCommand needle stands
};
Found Triggers(std::string_view raw) {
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

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The two bytes of a needle a search compares at every position before
// the whole needle: its first and last that are not blanks (blanks are
// everywhere in text, so a blank there would stop the search at most
// words), distinct places where the needle has two.
struct ProbeBytes {
  std::size_t first, last;
};
ProbeBytes ProbesOf(std::string_view needle) {
  std::size_t f = 0, l = needle.size() - 1;
  while (f < l && Blank(needle[f])) ++f;
  while (l > f && Blank(needle[l])) --l;
  if (f == l) {
    if (f > 0) f = 0;
    else l = needle.size() - 1;
  }
  return {f, l};
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Where needle (two bytes or more) first starts in [p, p + n), thirty-two
// positions a step: a position whose bytes at the needle's probes are the
// needle's is compared whole. The last positions are looked at in one more
// step that ends with the text. Returns n when there is none; a text too
// short for a step is left to the caller, from the returned *stop.
// The positions from at on (thirty-two) whose bytes at the probes are f
// and l, a bit each.
__attribute__((target("avx2"), always_inline)) inline unsigned ProbeHits(const char* p,
                                                                       std::size_t at,
                                                                       ProbeBytes probe, char f,
                                                                       char l) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + probe.first));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + probe.last));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
      _mm256_cmpeq_epi8(a, _mm256_set1_epi8(f)), _mm256_cmpeq_epi8(b, _mm256_set1_epi8(l)))));
}
__attribute__((target("avx2"))) std::size_t FindAVX2(const char* p, std::size_t n,
                                                     std::string_view needle, std::size_t* stop) {
  const std::size_t len = needle.size();
  const ProbeBytes probe = ProbesOf(needle);
  const char f = needle[probe.first], l = needle[probe.last];
  // Positions from at on whose needle would end in the text.
  std::size_t at = 0;
  for (; at + len - 1 + 32 <= n; at += 32) {
    for (unsigned hits = ProbeHits(p, at, probe, f, l); hits != 0; hits &= hits - 1) {
      std::size_t i = at + static_cast<std::size_t>(std::countr_zero(hits));
      if (std::memcmp(p + i, needle.data(), len) == 0) return i;
    }
  }
  if (at == 0) {
    *stop = 0;
    return n;
  }
  if (at + len <= n) {
    // One more step that ends with the text, its positions before at (seen
    // already) left out.
    const std::size_t base = n - len + 1 - 32;
    unsigned hits = ProbeHits(p, base, probe, f, l) & ~((1u << (at - base)) - 1);
    for (; hits != 0; hits &= hits - 1) {
      std::size_t i = base + static_cast<std::size_t>(std::countr_zero(hits));
      if (std::memcmp(p + i, needle.data(), len) == 0) return i;
    }
  }
  *stop = n;
  return n;
}
#endif

// text.find(needle, from), which stops at every byte equal to the needle's
// first: for needles such as "add_header" or "scgi_param" that is a good
// part of any text. Each pass looks for its markers with it, so it looks at
// two of a needle's bytes together, many positions at a time.
std::size_t Find(std::string_view text, std::string_view needle, std::size_t from = 0) {
  if (t_plain_scans || needle.size() < 2) return text.find(needle, from);
  if (from > text.size() || text.size() - from < needle.size()) return std::string_view::npos;
  const char* p = text.data() + from;
  std::size_t n = text.size() - from;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    std::size_t stop = 0;
    std::size_t i = FindAVX2(p, n, needle, &stop);
    if (i < n) return from + i;
    p += stop;
    n -= stop;
    from += stop;
  }
#endif
  // What is left (a short text, or all of it without AVX2): the probes,
  // then the needle, at each position.
  const ProbeBytes probe = ProbesOf(needle);
  const char pf = needle[probe.first], pl = needle[probe.last];
  for (std::size_t i = 0; i + needle.size() <= n; ++i) {
    if (p[i + probe.first] == pf && p[i + probe.last] == pl &&
        std::memcmp(p + i, needle.data(), needle.size()) == 0)
      return from + i;
  }
  return std::string_view::npos;
}

void Apply(std::string_view text, std::vector<Span>& spans, std::string* out_ptr) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string& out = *out_ptr;
  out.clear();
  out.reserve(text.size() + spans.size() * kRedacted.size());
  std::size_t at = 0;
  for (const auto& s : spans) {
    if (s.end <= at) continue;  // inside one already hidden
    std::size_t begin = std::max(s.begin, at);
    out.append(text.substr(at, begin - at));
    if (begin == s.begin) out.append(kRedacted);
    at = s.end;
  }
  out.append(text.substr(at));
}

bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The first position at or after i that holds a byte of set, or the text's
// end. A pass asks with i growing; a stretch already scanned is not scanned
// again, so a hostile text of many names and no delimiters stays linear.
class NextStop {
 public:
  NextStop(std::string_view text, const ByteSet& set) : text_(text), set_(set) {}
  __attribute__((always_inline)) std::size_t From(std::size_t i) {
    if (scanned_ && i >= from_ && i <= stop_) return stop_;
    std::size_t e = i;
    if (set_.single != '\0') {
      e = std::min(text_.find(set_.single, i), text_.size());
    } else {
      while (e < text_.size() && !set_.Has(text_[e])) ++e;
    }
    scanned_ = true;
    from_ = i;
    stop_ = e;
    return e;
  }

 private:
  std::string_view text_;
  // A set of one byte is looked for with find, which is memchr.
  ByteSet set_;
  bool scanned_ = false;
  std::size_t from_ = 0, stop_ = 0;
};

// The same for a text to find: where it starts at or after i, or the end.
class NextText {
 public:
  NextText(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t From(std::size_t i) {
    if (scanned_ && i >= from_ && i <= found_) return found_;
    std::size_t f = Find(text_, needle_, i);
    scanned_ = true;
    from_ = i;
    found_ = f == std::string_view::npos ? text_.size() : f;
    return found_;
  }

 private:
  std::string_view text_, needle_;
  bool scanned_ = false;
  std::size_t from_ = 0, found_ = 0;
};

bool VarChar(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// The words that come before the credential in an Authorization value.
bool AuthScheme(std::string_view word) {
  std::string w = LowerCopy(word);
  return w == "basic" || w == "bearer" || w == "digest" || w == "token" || w == "negotiate" ||
         w == "ntlm" || w == "hoba" || w == "mutual" || w.starts_with("aws4-");
}

// Words a credential's name is followed by in a report of how it fared or
// whether one is set ("auth: failed", "token: expired", "password=none"),
// not by the credential. Kept small: each is a value a credential could
// in principle be, and that one would leave.
constexpr std::string_view kStatusWords[] = {
    "accepted", "denied",    "disabled", "empty",    "enabled", "error",     "expired", "failed",
    "false",    "incorrect", "invalid",  "missing",  "nil",     "no",        "none",    "null",
    "ok",       "refused",   "rejected", "required", "revoked", "succeeded", "success", "true",
    "unknown",  "unset",     "valid",    "wrong",    "yes"};
// Words that open a phrase about a status after it on a header's line
// ("auth: failed for user bob", "token: expired at 12:00").
constexpr std::string_view kStatusJoiners[] = {"for", "at",    "on",    "by",      "from",
                                               "to",  "after", "since", "because", "with",
                                               "in",  "while", "when",  "due"};

// Whether w is the lower-cased word of set, written in small letters, in
// capitals or with a capital first ("failed", "FAILED", "Failed"; not
// "fAiled", "failed2").
template <std::size_t N>
bool WordOf(std::string_view w, const std::string_view (&set)[N]) {
  constexpr std::size_t kLongest = 9;
  if (w.size() < 2 || w.size() > kLongest) return false;

  char lower[kLongest];
  bool capitals = true, small_rest = true;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c >= 'A' && c <= 'Z') {
      lower[i] = static_cast<char>(c + 32);
      small_rest &= i == 0;
    } else if (c >= 'a' && c <= 'z') {
      lower[i] = c;
      capitals = false;
    } else {
      return false;
    }
  }
  if (!capitals && !small_rest) return false;
  const std::string_view k(lower, w.size());
  return std::find(std::begin(set), std::end(set), k) != std::end(set);
}

// Whether the value a pass found after a credential's name is one status
// word and nothing else but a "." or ")" that ends a sentence or an aside.
bool StatusValue(std::string_view v) {
  // Most values begin with a letter no status word begins with, and are
  // told at one look ("password" in every row of a table).
  static constexpr std::uint32_t kFirsts = [] {
    std::uint32_t bits = 0;
    for (std::string_view word : kStatusWords) bits |= 1u << (word[0] - 'a');
    return bits;
  }();
  if (v.empty()) return false;
  const unsigned first = static_cast<unsigned char>(v[0] | 0x20) - 'a';
  if (first >= 26 || !(kFirsts >> first & 1u)) return false;
  if (v.back() == '.' || v.back() == ')') v.remove_suffix(1);
  return WordOf(v, kStatusWords);
}

// The same for a value that runs to its line's end (a header's): the
// status word alone, or followed by a phrase a joiner opens that holds no
// word shaped like a secret. Anything else after the word ("none
// hunter2") keeps the whole value hidden.
bool SecretShaped(std::string_view v);
bool StatusLine(std::string_view rest) {
  // Quoted whole, as YAML quotes a value: the status inside.
  if (rest.size() >= 2 && (rest[0] == '"' || rest[0] == '\'') && rest.back() == rest[0])
    return StatusValue(rest.substr(1, rest.size() - 2));
  std::size_t e = std::min(rest.find_first_of(" \t\r\n"), rest.size());
  if (!StatusValue(rest.substr(0, e))) return false;
  for (bool first = true;; first = false) {
    std::size_t b = e;
    while (b < rest.size() && (Blank(rest[b]) || rest[b] == '\n' || rest[b] == '\r')) ++b;
    if (b == rest.size()) return true;
    e = std::min(rest.find_first_of(" \t\r\n", b), rest.size());
    const std::string_view word = rest.substr(b, e - b);
    // A phrase, not what a secret is made of ("failed for user bob", not
    // "failed for Zq7hQx4L"), nor one that names a credential and goes on
    // with it ("failed for bob with password X").
    if (first ? !(e < rest.size() && WordOf(word, kStatusJoiners))
              : SecretShaped(word) || (rest.find_first_not_of(" \t\r\n", e) != std::string_view::npos &&
                                       IsSecretName(word)))
      return false;
  }
}

// A named value's span, unless it is empty or a status.
void PushValue(std::string_view text, Span value, std::vector<Span>& spans) {
  if (value.end > value.begin && !StatusValue(text.substr(value.begin, value.end - value.begin)))
    spans.push_back(value);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) std::size_t ColonsAVX2(std::string_view text,
                                                       std::vector<std::size_t>& out) {
  const __m256i colon = _mm256_set1_epi8(':');
  std::size_t at = 0;
  for (; at + 32 <= text.size(); at += 32) {
    auto hits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at)), colon)));
    for (; hits != 0; hits &= hits - 1) {
      out.push_back(at + static_cast<std::size_t>(std::countr_zero(hits)));
    }
  }
  return at;
}
#endif

// Where the text's colons stand, in order: the two passes on "name: value"
// and JSON members go through them alike, found once. JSON records hold a
// colon every few bytes, too many to look for each one by one.
std::vector<std::size_t> Colons(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && !t_plain_scans) at = ColonsAVX2(text, out);
#endif
  for (at = text.find(':', at); at != std::string_view::npos; at = text.find(':', at + 1)) {
    out.push_back(at);
  }
  return out;
}

std::optional<Span> QuotedAt(std::string_view text, std::size_t q, NextStop& eol_at);

// A YAML block's indicator ("|", ">-", "|+2"): its value is on the lines
// below.
bool BlockIndicator(std::string_view word) {
  if (word.empty() || (word[0] != '|' && word[0] != '>')) return false;
  return std::all_of(word.begin() + 1, word.end(),
                     [](char c) { return c == '+' || c == '-' || (c >= '0' && c <= '9'); });
}

// Whether the line at i continues the value above it: it begins with a
// blank, and is not the start of something of its own (a JSON member or
// bracket, a markup tag, another "name: value").
bool Folded(std::string_view text, std::size_t i) {
  if (!Blank(text[i])) return false;
  while (i < text.size() && Blank(text[i])) ++i;
  if (i >= text.size() || In("\"{}[]<\r\n", text[i])) return false;
  std::size_t w = i;
  while (w < text.size() && TokenChar(text[w])) ++w;
  if (w == i || w + 1 >= text.size()) return true;
  // "name: value", "name=value"; not base64's closing "=".
  const char next = text[w + 1];
  return !((text[w] == ':' && In(" \t\r\n", next)) || (text[w] == '=' && !In("=\r\n", next)));
}

// The end of a value that starts at v on its line, with the lines after
// it that begin with a blank (folded into it, as headers and YAML blocks
// fold), without a last "\r".
std::size_t FoldedEnd(std::string_view text, std::size_t v, NextStop& eol_at) {
  std::size_t end = eol_at.From(v);
  while (end + 1 < text.size() && Folded(text, end + 1)) end = eol_at.From(end + 1);
  if (end > v && text[end - 1] == '\r') --end;
  return end;
}

// Where a name ends before the colon at colon: past at most max_gap
// blanks and, when across_lines, at most one line break with the blanks
// before it (a pretty printer or a writer may put the colon on the line
// after the name).
std::size_t NameEndBefore(std::string_view text, std::size_t colon, bool across_lines,
                          std::size_t max_gap) {
  std::size_t j = colon;
  while (j > 0 && colon - j < max_gap && Blank(text[j - 1])) --j;
  if (!across_lines || j == 0 || text[j - 1] != '\n') return j;
  std::size_t k = j - 1;
  if (k > 0 && text[k - 1] == '\r') --k;
  const std::size_t line_end = k;
  while (k > 0 && line_end - k < max_gap && Blank(text[k - 1])) --k;
  return k;
}

// "name: value" with a secret name: a header line (the name opens the line)
// hides the rest of the line; inside a line ("app[7]: password: x", a
// more_set_headers argument) the value's word, or the scheme and the word
// after it.
void ColonPairs(std::string_view text, const std::vector<std::size_t>& colons,
                std::vector<Span>& spans) {
  NextStop eol_at(text, "\n"), word_at(text, " \t\r\n\"'`,;}&\\"), cookie_at(text, "\\\r\n\"'`}"),
      fold_eol(text, "\n");
  for (std::size_t colon : colons) {
    // "password\t:\tx": blanks may stand between the name and its colon,
    // and a line break where a blank follows the colon ("password\n: x").
    const bool spaced = colon + 1 < text.size() && Blank(text[colon + 1]);
    std::size_t j = NameEndBefore(text, colon, spaced, 8);
    std::size_t k = j;
    while (k > 0 && j - k <= 64 && TokenChar(text[k - 1])) --k;
    if (k == j) continue;
    if (k > 0 && !std::strchr(" \t\r\n\"'{,;([`", text[k - 1])) continue;
    if (colon + 1 < text.size() && text[colon + 1] == '/') continue;  // a URL's scheme
    std::string_view key = text.substr(k, j - k);
    // ModSecurity's "REQUEST_COOKIES:sid: value" names a collection, not a
    // header: RuleNotes reads it.
    if (colon + 1 < text.size() && !Blank(text[colon + 1]) &&
        std::all_of(key.begin(), key.end(), VarChar))
      continue;
    if (!IsSecretName(key)) continue;
    // A cookie list runs on past its ";" and blanks.
    NextStop& stop_at = Contains(LowerCopy(key), "cookie") ? cookie_at : word_at;
    std::size_t line = k;
    while (line > 0 && Blank(text[line - 1])) --line;
    bool header_line = line == 0 || text[line - 1] == '\n';
    std::size_t v = colon + 1;
    while (v < text.size() && Blank(text[v])) ++v;
    std::size_t eol = eol_at.From(v);
    std::string_view rest = text.substr(v, eol - v);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    if (rest.empty() || BlockIndicator(rest)) {
      // Nothing after the name on its line (a header folded at once, a
      // name logged on a line of its own) or a YAML block: the value is
      // the next line, and the lines folded into it.
      std::size_t next = eol + 1;
      while (next < text.size() && Blank(text[next])) ++next;
      if (next >= text.size() || text[next] == '\n' || text[next] == '\r') continue;
      const std::size_t folded_end = FoldedEnd(text, next, fold_eol);
      if (!StatusLine(text.substr(next, folded_end - next))) spans.push_back({next, folded_end});
      continue;
    }
    std::size_t end = v;
    if (header_line) {
      // A header's value goes on over the lines folded into it (each
      // begins with a blank).
      end = FoldedEnd(text, v, fold_eol);
      if (StatusLine(text.substr(v, end - v))) continue;
    } else if (auto q = QuotedAt(text, v, eol_at)) {
      // password: 'x y', as YAML and messages quote a value.
      PushValue(text, *q, spans);
      continue;
    } else {
      auto word_end = [&](std::size_t from) { return std::min(stop_at.From(from), eol); };
      end = word_end(v);
      if (end < eol && Blank(text[end]) && AuthScheme(text.substr(v, end - v))) {
        std::size_t next = end;
        while (next < eol && Blank(text[next])) ++next;
        end = std::max(end, word_end(next));
      }
    }
    PushValue(text, {v, end}, spans);
  }
}

// The end of the JSON string that opens at v (its closing quote, or the
// closing \" of a string inside a string); the text's end when unterminated.
std::size_t StringEnd(std::string_view text, std::size_t v, bool escaped) {
  std::size_t e = v + (escaped ? 2 : 1);
  if (!escaped) {
    while (e < text.size() && text[e] != '"') e += text[e] == '\\' ? 2 : 1;
    return std::min(e, text.size());
  }
  // Inside the outer string, the inner string's own escapes are doubled:
  // \\\" is a quote in it and \\\\ a backslash; a bare \" closes it.
  while (e < text.size()) {
    if (text.compare(e, 4, "\\\\\\\"") == 0 || text.compare(e, 4, "\\\\\\\\") == 0) {
      e += 4;
    } else if (text.compare(e, 2, "\\\"") == 0) {
      return e;
    } else {
      e += text[e] == '\\' ? 2 : 1;
    }
  }
  return text.size();
}

// Whether no brace stands in s: the members around it are of one object.
bool NoBrace(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '{' || c == '}'; });
}

// "name": "value" with a secret name, also inside a JSON string that holds
// JSON (\"name\":\"value\"): the value's characters; a non-string value up to
// its end.
// {"type":"password","value":"..."}, as forms describe their fields: the
// "value" of an object whose type, name or id is a secret name, in either
// order. The two members pair when no brace stands between them.
class TypedValues {
 public:
  void Member(std::string_view text, std::string_view key, std::size_t key_begin, std::size_t v,
              bool escaped, std::vector<Span>& spans) {
    if (key.size() > 5 || key.size() < 2) return;
    char lowered[5];
    std::transform(key.begin(), key.end(), lowered, Lower);
    const std::string_view k(lowered, key.size());
    bool is_value = k == "value";
    if (!is_value && k != "type" && k != "name" && k != "id" && k != "field" && k != "kind" &&
        k != "key")
      return;
    std::size_t begin = v + (escaped ? 2 : 1);
    Span value{begin, std::max(begin, StringEnd(text, v, escaped))};
    if (is_value) {
      if (typed_ && SameObject(text, *typed_, key_begin)) {
        PushValue(text, value, spans);
      } else {
        value_ = {key_begin, value};
      }
    } else {
      if (!IsSecretName(text.substr(value.begin, value.end - value.begin))) return;
      if (value_ && SameObject(text, value_->first, key_begin))
        PushValue(text, value_->second, spans);
      typed_ = key_begin;
    }
  }

 private:
  static bool SameObject(std::string_view text, std::size_t a, std::size_t b) {
    constexpr std::size_t kMaxObject = 1024;
    if (b < a || b - a > kMaxObject) return false;
    return NoBrace(text.substr(a, b - a));
  }
  std::optional<std::size_t> typed_;
  std::optional<std::pair<std::size_t, Span>> value_;
};

// A JSON Web Key's private members ("d", "p", "q", "dp", "dq", "qi", and an
// octet key's "k") in an object that has a "kty", in either order.
class JWKMembers {
 public:
  void Member(std::string_view text, std::string_view key, std::size_t key_begin, std::size_t v,
              bool escaped, std::vector<Span>& spans) {
    if (key.size() > 3 || (key != "kty" && !Private(key))) return;
    std::size_t begin = v + (escaped ? 2 : 1);
    Span value{begin, std::max(begin, StringEnd(text, v, escaped))};
    if (key == "kty") {
      kty_ = key_begin;
      for (const auto& [at, span] : pending_) {
        if (SameObject(text, at, key_begin)) spans.push_back(span);
      }
      pending_.clear();
      return;
    }
    if (value.end == value.begin) return;
    if (kty_ && SameObject(text, *kty_, key_begin)) {
      spans.push_back(value);
    } else {
      // Members of other objects before them: the newest are kept.
      if (pending_.size() == 8) pending_.erase(pending_.begin());
      pending_.emplace_back(key_begin, value);
    }
  }

 private:
  static bool Private(std::string_view k) {
    return k == "d" || k == "p" || k == "q" || k == "dp" || k == "dq" || k == "qi" || k == "k";
  }
  // A key's members lie within a few kilobytes (an RSA key of 4096 bits
  // writes about three) with no brace between them.
  static bool SameObject(std::string_view text, std::size_t a, std::size_t b) {
    constexpr std::size_t kMaxKey = 16 << 10;
    if (b < a) std::swap(a, b);
    if (b - a > kMaxKey) return false;
    return NoBrace(text.substr(a, b - a));
  }
  std::optional<std::size_t> kty_;
  std::vector<std::pair<std::size_t, Span>> pending_;
};

// Where a member's value starts after its colon: past blanks and at most
// one line break (a pretty printer puts a long value on the line after its
// name), spelled "\n" inside a JSON string.
std::size_t ValueStart(std::string_view text, std::size_t v, bool escaped) {
  auto blanks = [&] {
    while (v < text.size()) {
      if (Blank(text[v])) {
        ++v;
      } else if (escaped && text.compare(v, 2, "\\t") == 0) {
        v += 2;
      } else {
        break;
      }
    }
  };
  blanks();
  if (v >= text.size()) return v;
  if (text[v] == '\r' || text[v] == '\n') {
    if (text[v] == '\r') ++v;
    if (v < text.size() && text[v] == '\n') ++v;
  } else if (escaped && text[v] == '\\' && v + 1 < text.size() &&
             (text[v + 1] == 'r' || text[v + 1] == 'n')) {
    if (text[v + 1] == 'r') v += 2;
    if (text.compare(v, 2, "\\n") == 0) v += 2;
  } else {
    return v;
  }
  blanks();
  return v;
}

// The scalars of the JSON object or list that opens at v, at any depth:
// the characters of every string that is not a member's name, and every
// number. Returns where the container ends (the text's end when it does
// not).
std::size_t ContainerValues(std::string_view text, std::size_t v, bool escaped,
                            std::vector<Span>& spans) {
  const std::size_t q = escaped ? 2 : 1;
  std::size_t depth = 0;
  std::size_t e = v;
  while (e < text.size()) {
    char c = text[e];
    if (c == '{' || c == '[') {
      ++depth;
      ++e;
    } else if (c == '}' || c == ']') {
      ++e;
      if (--depth == 0) return e;
    } else if (escaped ? text.compare(e, 2, "\\\"") == 0 : c == '"') {
      std::size_t end = StringEnd(text, e, escaped);
      std::size_t after = std::min(end + q, text.size());
      std::size_t a = after;
      while (a < text.size() && Blank(text[a])) ++a;
      bool name = a < text.size() && text[a] == ':';
      if (!name && end > e + q) spans.push_back({e + q, end});
      e = after;
    } else if (c == '\\') {
      e += 2;  // an escape of the outer string
    } else if ((c >= '0' && c <= '9') || c == '-') {
      std::size_t b = e;
      while (e < text.size() && ((text[e] >= '0' && text[e] <= '9') || In(".eE+-", text[e]))) ++e;
      spans.push_back({b, e});
    } else {
      ++e;
    }
  }
  return text.size();
}

// A member name's JSON escapes undone ("pass\u0077ord" reads "password");
// nullopt for an escape of a visible character beyond ASCII.
std::optional<std::string> UnescapedName(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\\') {
      out.push_back(key[i]);
      continue;
    }
    if (i + 1 >= key.size()) return std::nullopt;
    char c = key[++i];
    if (c != 'u') {
      out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
      continue;
    }
    unsigned code = 0;
    for (std::size_t h = 1; h <= 4; ++h) {
      if (i + h >= key.size()) return std::nullopt;
      char d = Lower(key[i + h]);
      if (d >= '0' && d <= '9') {
        code = code * 16 + static_cast<unsigned>(d - '0');
      } else if (d >= 'a' && d <= 'f') {
        code = code * 16 + static_cast<unsigned>(d - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    i += 4;
    // Characters a reader does not see (the byte-order mark, zero-width
    // ones, the soft hyphen) drop out of the name as FoldLookalikes drops
    // them from text.
    // A name written as UTF-16 code units ("p\u0000a\u0000s...") holds a
    // NUL beside each letter; a reader sees the letters alone.
    if (code == 0 || code == 0xFEFF || code == 0xAD || (code >= 0x200B && code <= 0x200D) ||
        code == 0x2060)
      continue;
    if (code >= 0x80) return std::nullopt;
    out.push_back(static_cast<char>(code));
  }
  return out;
}

// 'name': 'value' as Python and others print a mapping ({'password':
// 'x'}): a single-quoted secret name and the value after it, quoted or up
// to the next delimiter, on its line.
void ReprMember(std::string_view text, std::size_t close, std::size_t colon,
                std::vector<Span>& spans) {
  std::size_t k = close;
  while (k > 0 && close - k <= 64 && text[k - 1] != '\'' && text[k - 1] != '\n') --k;
  if (k == 0 || text[k - 1] != '\'') return;
  if (!IsSecretName(text.substr(k, close - k))) return;
  // The value may stand on the next line, as a pretty printer wraps a
  // long mapping.
  std::size_t v = ValueStart(text, colon + 1, false);
  if (v >= text.size()) return;
  std::size_t e = v;
  if (text[v] == '\'' || text[v] == '"') {
    const char q = text[v++];
    e = v;
    while (e < text.size() && text[e] != q && text[e] != '\n') e += text[e] == '\\' ? 2 : 1;
    e = std::min(e, text.size());
  } else {
    while (e < text.size() && !In(",}]) \t\r\n", text[e])) ++e;
  }
  PushValue(text, {v, e}, spans);
}

void JSONMembers(std::string_view text, const std::vector<std::size_t>& colons,
                 std::vector<Span>& spans) {
  NextStop value_at(text, ",}]\\\r\n \t");
  TypedValues typed;
  JWKMembers jwk;
  std::size_t hidden_end = 0;  // members before it sit in a container already hidden
  for (std::size_t colon : colons) {
    if (colon < hidden_end) continue;
    std::size_t j = NameEndBefore(text, colon, true, text.size());
    if (j > 0 && text[j - 1] == '\'') {
      ReprMember(text, j - 1, colon, spans);
      continue;
    }
    if (j == 0 || text[j - 1] != '"') continue;
    std::size_t close = j - 1;  // the key's closing quote
    bool escaped = close > 0 && text[close - 1] == '\\';
    std::size_t key_end = escaped ? close - 1 : close;
    std::size_t k = key_end;
    while (k > 0 && key_end - k <= 64 && text[k - 1] != '"') --k;
    if (k == 0 || text[k - 1] != '"') continue;
    std::size_t key_begin = k;
    if (escaped) {
      if (key_begin < 2 || text[key_begin - 2] != '\\') continue;
    }
    std::string_view key = text.substr(key_begin, key_end - key_begin);
    std::optional<std::string> unescaped;
    if (key.find('\\') != std::string_view::npos) {
      // A name spelled with escapes is read as a decoder reads it; inside
      // a string in a string its escapes are doubled, which is not followed.
      if (escaped || !(unescaped = UnescapedName(key))) continue;
      key = *unescaped;
    }
    std::size_t v = ValueStart(text, colon + 1, escaped);
    if (v >= text.size()) continue;
    bool string_value = escaped ? text.compare(v, 2, "\\\"") == 0 : text[v] == '"';
    if (!IsSecretName(key)) {
      if (string_value) {
        typed.Member(text, key, key_begin, v, escaped, spans);
        jwk.Member(text, key, key_begin, v, escaped, spans);
      }
      continue;
    }
    if (string_value) {
      std::size_t e = StringEnd(text, v, escaped);
      PushValue(text, {v + (escaped ? 2 : 1), e}, spans);
    } else if (text[v] == '[' || text[v] == '{') {
      // A list or an object ("Authorization": ["..."], "password":
      // {"value": "..."}): every value in it, at any depth.
      hidden_end = ContainerValues(text, v, escaped, spans);
    } else {
      // A number, true, false or null: hidden whatever it is, as a logged
      // JSON line hides it.
      std::size_t e = value_at.From(v);
      if (e > v) spans.push_back({v, e});
    }
  }
}

__attribute__((always_inline)) inline bool Token68Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         In("-._~+/", c);
}

// The end of the credential that follows an authorization scheme word at
// [v, word_end) and the blanks after it, or word_end when the word is no
// scheme.
std::size_t SchemeCredentialEnd(std::string_view text, std::size_t v, std::size_t word_end) {
  if (word_end >= text.size() || !Blank(text[word_end]) ||
      !AuthScheme(text.substr(v, word_end - v)))
    return word_end;
  std::size_t e = word_end;
  while (e < text.size() && Blank(text[e])) ++e;
  std::size_t begin = e;
  while (e < text.size() && Token68Char(text[e])) ++e;
  while (e < text.size() && text[e] == '=') ++e;
  return e > begin ? e : word_end;
}

// The value of a quoted string that opens at q ('"', '\'', an escaped \"
// inside a JSON string, or Lua's [[): [begin, end) of its text, at most to
// the line's end; nullopt when no string opens there.
std::optional<Span> QuotedAt(std::string_view text, std::size_t q, NextStop& eol_at) {
  if (q >= text.size()) return std::nullopt;
  std::size_t eol = eol_at.From(q);
  if (text.compare(q, 2, "\\\"") == 0) {
    std::size_t e = Find(text.substr(0, eol), "\\\"", q + 2);
    return Span{q + 2, e == std::string_view::npos ? eol : e};
  }
  if (text.compare(q, 2, "[[") == 0) {
    // Masked already: the long string ends after the mask's own "]".
    if (text.compare(q + 2, kRedacted.size(), kRedacted) == 0)
      return Span{q + 2, q + 2 + kRedacted.size()};
    std::size_t e = Find(text, "]]", q + 2);
    return Span{q + 2, e == std::string_view::npos ? text.size() : e};
  }
  if (text[q] != '"' && text[q] != '\'') return std::nullopt;
  std::size_t e = q + 1;
  while (e < eol && text[e] != text[q]) e += text[e] == '\\' ? 2 : 1;
  return Span{q + 1, std::min(e, eol)};
}

bool NameChar(char c) { return TokenChar(c) || c == '[' || c == ']' || c == '%'; }

// password=... in query strings, fragments, form bodies, cookie lists, log
// lines, environments ("Environment=DB_PASSWORD=x") and rule actions
// ("setvar:tx.api_key=x"); also "name = value" and quoted values as
// configuration files and Lua spell them ("local api_key = 'x'").
// A quoted name before j (after an optional "]"): ["X-Api-Key"] = "v" in
// Lua, 'token' => 'v' in PHP; npos-begun span when there is none.
std::optional<Span> QuotedNameBefore(std::string_view text, std::size_t j) {
  if (j > 0 && text[j - 1] == ']') --j;
  if (j == 0 || (text[j - 1] != '"' && text[j - 1] != '\'')) return std::nullopt;
  const char q = text[j - 1];
  std::size_t close = j - 1, open = close;
  while (open > 0 && close - open <= 64 && text[open - 1] != q) --open;
  if (open == 0 || text[open - 1] != q || open == close) return std::nullopt;
  if (open >= 2 && !In("[ \t\r\n{(,;", text[open - 2])) return std::nullopt;
  return Span{open, close};
}

// password=... in query strings, fragments, form bodies, cookie lists, log
// lines, environments ("Environment=DB_PASSWORD=x") and rule actions
// ("setvar:tx.api_key=x"); also "name = value" and quoted values as
// configuration files and Lua spell them ("local api_key = 'x'", a value on
// the next line, ["X-Api-Key"] = "x"), and PHP's 'token' => 'x'. In text
// decoded from a URL a blank in a value is the value's own.
void FormFields(std::string_view text, bool blanks_in_values, std::vector<Span>& spans) {
  NextStop value_at(text, blanks_in_values ? ByteSet("&;\"'\\\r\n") : ByteSet("&;\"'\\ \t\r\n")),
      eol_at(text, "\n"), phrase_at(text, "\"',}\\\r\n");
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq + 1 < text.size() && text[eq + 1] == '=') continue;  // a comparison
    std::size_t j = eq;
    while (j > 0 && eq - j < 8 && Blank(text[j - 1])) --j;
    std::size_t k = j;
    while (k > 0 && j - k <= 64 && NameChar(text[k - 1])) --k;
    std::string_view name = text.substr(k, j - k);
    bool account = false;  // MySQL's SET PASSWORD FOR 'user'@'host' = 'x'
    if (k == j || name == "]") {
      if (j > 0 && text[j - 1] == '\'') {
        constexpr std::size_t kStatement = 160;
        const std::size_t from = j > kStatement ? j - kStatement : 0;
        std::string before = LowerCopy(text.substr(from, j - from));
        const std::size_t set = before.rfind("password for ");
        account = set != std::string::npos && before.find('\n', set) == std::string::npos;
      }
      if (!account) {
        auto quoted = QuotedNameBefore(text, j);
        if (!quoted) continue;
        name = text.substr(quoted->begin, quoted->end - quoted->begin);
      }
    } else if (k > 0 && !std::strchr("&?#;:=$ \t\r\n\"',({", text[k - 1])) {
      continue;
    }
    if (!account && !IsSecretName(name)) continue;
    std::size_t v = eq + 1;
    if (v < text.size() && text[v] == '>') ++v;  // =>
    while (v < text.size() && Blank(text[v])) ++v;
    // A shell's line continued ("export API_TOKEN=\" and the value below).
    if (v + 1 < text.size() && text[v] == '\\' && (text[v + 1] == '\n' || text[v + 1] == '\r')) ++v;
    // Nothing more on the line: the value is on the next one.
    if (v < text.size() && (text[v] == '\n' || text[v] == '\r')) {
      if (text[v] == '\r') ++v;
      if (v < text.size() && text[v] == '\n') ++v;
      while (v < text.size() && Blank(text[v])) ++v;
      // PHP's var_dump writes the value's type and length before it.
      if (text.compare(v, 7, "string(") == 0) {
        std::size_t d = v + 7;
        while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
        if (d < text.size() && text[d] == ')') v = d + 1;
        while (v < text.size() && Blank(text[v])) ++v;
      }
    }
    // TOML's multi-line strings run to their closing triple quote.
    if (v + 2 < text.size() && (text[v] == '"' || text[v] == '\'') && text[v + 1] == text[v] &&
        text[v + 2] == text[v]) {
      const std::size_t close = Find(text, text.substr(v, 3), v + 3);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      PushValue(text, {v + 3, end}, spans);
      continue;
    }
    if (auto q = QuotedAt(text, v, eol_at)) {
      PushValue(text, *q, spans);
      continue;
    }
    // A value hidden already (a masked key re-read inside a CSV row): what
    // follows it is the row's, not the value's.
    if (text.compare(v, kRedacted.size(), kRedacted) == 0) {
      const std::size_t after = v + kRedacted.size();
      if (after == text.size() || In("&;\"'\\ \t\r\n,", text[after])) continue;
    }
    std::size_t e = value_at.From(v);
    if (e < text.size() && e > v && Blank(text[e]) && Contains(LowerCopy(name), "authoriz")) {
      // "authorization = Basic x y": the words up to a quote, comma or brace.
      e = phrase_at.From(v);
      while (e > v && Blank(text[e - 1])) --e;
    } else {
      e = SchemeCredentialEnd(text, v, e);
    }
    PushValue(text, {v, e}, spans);
  }
}

// f("X-Api-Key", "x"), ("password", "x"): a call's (or a tuple's) first
// argument a quoted secret name, the second a quoted value.
void QuotedCallPairs(std::string_view text, std::vector<Span>& spans) {
  NextStop eol_at(text, "\n");
  for (std::size_t open = text.find('('); open != std::string_view::npos;
       open = text.find('(', open + 1)) {
    std::size_t q = open + 1;
    while (q < text.size() && Blank(text[q])) ++q;
    if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) continue;
    const std::size_t close = text.substr(q + 1, 65).find(text[q]);
    if (close == std::string_view::npos || close == 0) continue;
    if (!IsSecretName(text.substr(q + 1, close))) continue;
    std::size_t c = q + 1 + close + 1;
    while (c < text.size() && Blank(text[c])) ++c;
    if (c >= text.size() || text[c] != ',') continue;
    std::size_t v = c + 1;
    while (v < text.size() && (Blank(text[v]) || text[v] == '\r' || text[v] == '\n')) ++v;
    if (auto value = QuotedAt(text, v, eol_at)) PushValue(text, *value, spans);
  }
}

bool AlnumChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// <input type="password" value="x">, <meta name="csrf-token" content="x">:
// an element whose type, name, id or autocomplete says credential keeps
// its value (or content) attribute off the node, whatever the order. XML
// configuration names its entries the same way (<add key="DbPassword"
// value="x" />, <property name="password">x</property>, <entry
// key="db.password">x</entry>): an element a name or key attribute calls
// a credential loses its text as well, unless HTML makes it empty.
// HTML's elements that hold no text: what follows one is the page's.
bool VoidElement(std::string_view element) {
  const std::string e = LowerCopy(element);
  return e == "input" || e == "meta" || e == "param" || e == "link";
}

void HtmlFields(std::string_view text, std::vector<Span>& spans) {
  constexpr std::size_t kMaxTag = 2048;
  for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    std::size_t i = lt + 1;
    while (i < text.size() && AlnumChar(text[i])) ++i;
    if (i == lt + 1) continue;
    // An XML element's name, its namespace's prefix left out
    // (<soap:Password>, <api_key>).
    std::size_t name_end = i;
    while (name_end < text.size() && (AlnumChar(text[name_end]) || In("-_:.", text[name_end])))
      ++name_end;
    std::string_view element = text.substr(lt + 1, name_end - lt - 1);
    element.remove_prefix(std::min(element.size(), element.rfind(':') + 1));
    const bool secret_element = IsSecretName(element);
    const std::size_t limit = std::min(text.size(), lt + kMaxTag);
    bool secret = false, named_secret = false;
    std::vector<Span> values;
    while (i < limit) {
      while (i < limit && (Blank(text[i]) || In("\r\n/", text[i]))) ++i;
      if (i < limit && text[i] == '>' && text[i - 1] != '/' &&
          (secret_element || (named_secret && !VoidElement(element)))) {
        // <password>x</password>: the element's text, up to the next tag;
        // text held as CDATA, or in a <value> child (<setting
        // name="Password"><value>x</value>), up to its end.
        std::size_t b = i + 1;
        while (b < text.size() && (Blank(text[b]) || In("\r\n", text[b]))) ++b;
        std::size_t e = std::string_view::npos;
        if (text.compare(b, 9, "<![CDATA[") == 0) {
          b += 9;
          e = text.find("]]>", b);
        } else if (b + 7 <= text.size() && LowerCopy(text.substr(b, 7)) == "<value>") {
          b += 7;
          e = text.find('<', b);
        } else {
          b = i + 1;
          e = text.find('<', b);
        }
        if (e == std::string_view::npos) e = text.size();
        PushValue(text, {b, e}, spans);
      }
      if (i >= limit || text[i] == '>' || text[i] == '<') break;
      std::size_t an = i;
      while (i < limit && (AlnumChar(text[i]) || In("-_:", text[i]))) ++i;
      if (i == an) {
        ++i;
        continue;
      }
      std::string attr = LowerCopy(text.substr(an, i - an));
      while (i < limit && Blank(text[i])) ++i;
      if (i >= limit || text[i] != '=') continue;
      ++i;
      while (i < limit && Blank(text[i])) ++i;
      Span value{i, i};
      const std::string_view tag = text.substr(0, limit);
      if (tag.compare(i, 2, "\\\"") == 0) {  // inside a JSON string
        std::size_t e = tag.find("\\\"", i + 2);
        value = {i + 2, std::min(e, limit)};
        i = std::min(value.end + 2, limit);
      } else if (i < limit && (text[i] == '"' || text[i] == '\'')) {
        std::size_t e = tag.find(text[i], i + 1);
        value = {i + 1, std::min(e, limit)};
        i = std::min(value.end + 1, limit);
      } else {
        while (i < limit && !Blank(text[i]) && !In("\r\n>", text[i])) ++i;
        value = {value.begin, i};
      }
      if (attr == "type" || attr == "name" || attr == "id" || attr == "autocomplete" ||
          attr == "key") {
        const bool named = IsSecretName(text.substr(value.begin, value.end - value.begin));
        secret |= named;
        named_secret |= named && (attr == "name" || attr == "key");
      } else if ((attr == "value" || attr == "content") && value.end > value.begin) {
        values.push_back(value);
      }
    }
    if (secret) {
      for (const Span& value : values) PushValue(text, value, spans);
    }
  }
}

// "--api-key X", "--password 'X'": a command line's flag with a secret name
// and the word after it ("--api-key=X" is FormFields'); "--user name:X"
// and "--proxy-user name:X" (curl's) hide what follows the colon. Flags of
// one dash and a word ("-storepass X", "-passout pass:X") are read the
// same way; those of one letter are ShortFlags'.
void CommandFlags(std::string_view text, std::vector<Span>& spans) {
  NextStop word_at(text, " \t\r\n\"'`;&|"), eol_at(text, "\n");
  // After a blank, as a command line spells them, or opening the text (an
  // argument list on its own).
  for (std::size_t at = text.starts_with("-") ? 0 : Find(text, " -"); at != std::string_view::npos;
       at = Find(text, " -", at + 1)) {
    if (text[at] == ' ') ++at;
    const bool long_flag = at + 1 < text.size() && text[at + 1] == '-';
    std::size_t n = at + (long_flag ? 2 : 1), ne = n;
    while (ne < text.size() && ne - n <= 64 && TokenChar(text[ne])) ++ne;
    if (ne == n || ne >= text.size() || (!long_flag && ne - n < 2)) continue;
    std::string_view flag = text.substr(n, ne - n);
    const bool user = long_flag && (flag == "user" || flag == "proxy-user");
    if (!Blank(text[ne]) && !(user && text[ne] == '=')) continue;
    if (!user && !IsSecretName(flag)) continue;
    std::size_t v = ne + (text[ne] == '=' ? 1 : 0);
    while (v < text.size() && Blank(text[v])) ++v;
    if (v >= text.size() || text[v] == '-') continue;
    std::optional<Span> value = QuotedAt(text, v, eol_at);
    if (!value) value = Span{v, word_at.From(v)};
    if (user) {
      std::size_t colon = text.substr(value->begin, value->end - value->begin).find(':');
      if (colon == std::string_view::npos) continue;
      value->begin += colon + 1;
    }
    PushValue(text, *value, spans);
  }
}

// The latest start of a word before at, found by a finder that only moves
// forward: each pass over many flags stays linear.
class LastBefore {
 public:
  LastBefore(std::string_view text, std::string_view needle)
      : text_(text), needle_(needle), next_(std::min(Find(text, needle), text.size())) {}
  // npos when there is none before at.
  std::size_t At(std::size_t at) {
    while (next_ < at) {
      last_ = next_;
      next_ = std::min(Find(text_, needle_, next_ + 1), text_.size());
    }
    return last_;
  }

 private:
  std::string_view text_, needle_;
  std::size_t next_;
  std::size_t last_ = std::string_view::npos;
};

// Whether a word stands earlier on the line of at: both finders are made
// when first asked and only move on, so the positions asked must not go
// back.
bool OnLineBefore(std::string_view text, std::optional<LastBefore>& line,
                  std::optional<LastBefore>& word, std::string_view spelling, std::size_t at) {
  if (!line) line.emplace(text, "\n");
  if (!word) word.emplace(text, spelling);
  const std::size_t l = line->At(at), w = word->At(at);
  return w != std::string_view::npos && (l == std::string_view::npos || w > l);
}

// The one-letter flags that carry a password, by the program that reads
// them so: a table, since the same letter is a port, a path or a switch to
// other programs. The program stands earlier on the flag's line (its name
// or a longer one that holds it: "mysqldump", "ldapsearch", "mosquitto_pub").
// How a program reads its flag's value: attached ("-pX"), apart ("-p X"),
// or either, as getopt reads every flag that takes one.
enum class FlagValue { kAttached, kApart, kEither };
struct FlagProgram {
  char flag;
  FlagValue value;
  std::string_view program;
};
constexpr FlagProgram kFlagPrograms[] = {
    {'p', FlagValue::kEither, "mysql"},
    {'p', FlagValue::kEither, "mariadb"},
    {'p', FlagValue::kAttached, "7z"},
    {'p', FlagValue::kEither, "sshpass"},
    {'p', FlagValue::kEither, " login"},  // a registry's: docker, podman, helm registry login -p X
    {'a', FlagValue::kApart, "redis-cli"},
    {'w', FlagValue::kEither, "ldap"},
    {'k', FlagValue::kApart, "openssl"},  // attached, "-keyform" and its kin
    {'P', FlagValue::kApart, "zip"},
    {'P', FlagValue::kApart, "mosquitto_"},
    {'P', FlagValue::kApart, "sqlcmd"},
    {'P', FlagValue::kEither, "ipmitool"},
    {'p', FlagValue::kEither, "mongo"},  // mongosh, mongodump, mongorestore
    {'p', FlagValue::kApart, "rabbitmqadmin"},
    {'p', FlagValue::kAttached, "unrar"},
};

// curl -u name:X (and -U, its proxy's; Samba's tools -U name%X, lftp's
// -u name,X), and the flags of kFlagPrograms.
void ShortFlags(std::string_view text, std::vector<Span>& spans) {
  NextStop word_at(text, " \t\r\n\"'`;&|"), eol_at(text, "\n");
  std::optional<LastBefore> line;
  // Each program's finder, made when a flag first asks for it.
  std::array<std::optional<LastBefore>, std::size(kFlagPrograms)> programs;
  std::optional<LastBefore> lftp;
  auto on_line = [&](std::optional<LastBefore>& program, std::string_view name, std::size_t at) {
    return OnLineBefore(text, line, program, name, at);
  };
  // A flag is a word of its own: after a blank or a tab, or quoted as an
  // argument list or an audit record writes it ("-a", a2="-pX").
  for (std::size_t at = Find(text, "-"); at != std::string_view::npos; at = Find(text, "-", at + 1)) {
    if (at == 0 || !In(" \t\"'", text[at - 1])) continue;
    const char quote = In("\"'", text[at - 1]) ? text[at - 1] : '\0';
    std::size_t f = at + 1;
    if (f >= text.size()) break;
    const char c = text[f];
    if (!In("uUpPawk", c)) continue;
    std::size_t v = f + 1;
    const bool attached =
        v < text.size() && !Blank(text[v]) && !In("\r\n", text[v]) && text[v] != quote;
    if (!attached && quote != '\0') {
      // The list's next string: past the flag's closing quote and a comma.
      if (v >= text.size() || text[v] != quote) continue;
      ++v;
      while (v < text.size() && (Blank(text[v]) || text[v] == ',')) ++v;
      if (v >= text.size() || text[v] != quote) continue;
    }
    while (v < text.size() && Blank(text[v])) ++v;
    if (v >= text.size() || In("-\r\n", text[v])) continue;
    std::optional<Span> value = QuotedAt(text, v, eol_at);
    if (!value) value = Span{v, word_at.From(v)};
    if (c == 'u' || c == 'U') {
      std::string_view word = text.substr(value->begin, value->end - value->begin);
      std::size_t cut = word.find(':');
      if (cut != std::string_view::npos && word.substr(cut).starts_with("://")) continue;
      if (cut == std::string_view::npos) cut = word.find('%');
      if (cut == std::string_view::npos) {
        cut = word.find(',');
        if (cut != std::string_view::npos && !on_line(lftp, "lftp", at)) cut = std::string_view::npos;
      }
      if (cut == std::string_view::npos) continue;
      value->begin += cut + 1;
    } else {
      bool takes = false;
      for (std::size_t k = 0; k < std::size(kFlagPrograms) && !takes; ++k) {
        const FlagProgram& fp = kFlagPrograms[k];
        const bool form = fp.value == FlagValue::kEither || (fp.value == FlagValue::kAttached) == attached;
        takes = fp.flag == c && form && on_line(programs[k], fp.program, at);
      }
      if (!takes) continue;
    }
    if (value->end > value->begin) spans.push_back(*value);
  }
}

// Whether a value has the mix of a secret rather than of a word: six
// bytes or more of at least two kinds among small letters, capitals past
// the first byte, digits and symbols (a path's "/", ".", "-" and "_" are
// no symbols).
bool SecretShaped(std::string_view v) {
  if (v.size() < 6) return false;
  bool lower = false, upper = false, digit = false, symbol = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper |= i > 0;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (static_cast<unsigned char>(c) > ' ' && !In("/.-_", c)) {
      symbol = true;
    }
  }
  return lower + upper + digit + symbol >= 2;
}

// The bytes of a name's word: letters, digits, "_" and "-".
constexpr ByteSet kNameWord("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
__attribute__((always_inline)) inline bool NameWordChar(char c) {
  return kNameWord.Has(c);
}

// The words of one command, from at to the end of its line, to a shell
// operator or to the close of the substitution or subshell it runs in
// ("$(openssl passwd -6 X)", "`...`"): [begin, end) of each, quotes left
// out of quoted ones.
std::vector<Span> CommandWords(std::string_view text, std::size_t at, NextStop& eol_at) {
  std::vector<Span> words;
  const std::size_t eol = eol_at.From(at);
  constexpr std::size_t kMaxWords = 32;
  while (at < eol && words.size() < kMaxWords) {
    while (at < eol && (Blank(text[at]) || text[at] == '\r')) ++at;
    if (at >= eol || In(";|&<>)`", text[at])) break;
    if (auto q = QuotedAt(text, at, eol_at)) {
      words.push_back(*q);
      at = std::min(eol, q->end + 1);
      continue;
    }
    std::size_t e = at;
    while (e < eol && !Blank(text[e]) && !In("\r;|&<>)`\"'", text[e])) ++e;
    words.push_back({at, e});
    at = e;
  }
  return words;
}

// htpasswd in batch mode ("-b", with others in one cluster: "-bc", "-nbB")
// takes the password from its command line, as the last of its words
// after the file and the user (after the user alone with "-n"): the rule
// is the program's own, so it holds whatever the words are.
void BatchPassword(std::string_view text, std::size_t after, NextStop& eol_at,
                   std::vector<Span>& spans) {
  bool batch = false;
  std::size_t positional = 0;
  Span last{0, 0};
  for (const Span& w : CommandWords(text, after, eol_at)) {
    std::string_view word = text.substr(w.begin, w.end - w.begin);
    if (word.size() > 1 && word[0] == '-' && word[1] != '-') {
      batch |= word.find('b') != std::string_view::npos;
      continue;
    }
    ++positional;
    last = w;
  }
  if (batch && positional >= 2 && last.end > last.begin) spans.push_back(last);
}

// "user:password" lines fed to chpasswd on its command line: what an echo
// or printf before the pipe into it prints, or a here-string after it.
void ChpasswdInput(std::string_view text, std::size_t b, std::size_t e, NextStop& eol_at,
                   std::vector<Span>& spans) {
  auto after_colon = [&](Span w) {
    const std::size_t colon = text.substr(w.begin, w.end - w.begin).find(':');
    if (colon != std::string_view::npos && w.begin + colon + 1 < w.end)
      spans.push_back({w.begin + colon + 1, w.end});
  };
  std::size_t v = e;
  while (v < text.size() && Blank(text[v])) ++v;
  if (text.compare(v, 3, "<<<") == 0) {
    auto words = CommandWords(text, v + 3, eol_at);
    if (!words.empty()) after_colon(words.front());
    return;
  }
  // Back over blanks and one "|" (with "sudo" or a path before the name).
  std::size_t p = b;
  constexpr std::size_t kReach = 256;
  while (p > 0 && b - p < kReach && text[p - 1] != '|' && text[p - 1] != '\n') --p;
  if (p == 0 || text[p - 1] != '|') return;
  std::size_t line = p - 1;
  while (line > 0 && p - line < kReach && text[line - 1] != '\n') --line;
  std::optional<Span> last;
  for (const Span& w : CommandWords(text, line, eol_at)) {
    if (w.end >= p) break;
    last = w;
  }
  if (last) after_colon(*last);
}

// A CSV header on the line that starts at line: the columns it names a
// credential, hidden in the rows below it as long as they have the
// header's number of fields. Returns where the last row it read ends (the
// header's end when none), so that no line is read twice.
std::size_t CSVColumns(std::string_view text, std::size_t line, NextStop& eol_at,
                       std::vector<Span>& spans) {
  constexpr std::size_t kMaxHeader = 1024;
  const std::size_t end = eol_at.From(line);
  std::string_view header = text.substr(line, end - line);
  if (header.ends_with('\r')) header.remove_suffix(1);
  if (header.size() > kMaxHeader || header.find(',') == std::string_view::npos) return end;
  auto field_char = [](char c) { return AlnumChar(c) || In("_- ", c); };
  if (!std::all_of(header.begin(), header.end(), [&](char c) { return c == ',' || field_char(c); }))
    return end;
  std::vector<std::size_t> columns;
  std::size_t fields = 0;
  for (std::size_t fb = 0; fb <= header.size(); ++fields) {
    const std::size_t fe = std::min(header.find(',', fb), header.size());
    if (IsSecretName(header.substr(fb, fe - fb))) columns.push_back(fields);
    fb = fe + 1;
  }
  if (columns.empty()) return end;
  std::size_t row = end + 1, last = end;
  for (; row < text.size(); row = last + 1) {
    const std::size_t row_end = eol_at.From(row);
    std::string_view r = text.substr(row, row_end - row);
    if (r.ends_with('\r')) r.remove_suffix(1);
    if (static_cast<std::size_t>(std::count(r.begin(), r.end(), ',')) + 1 != fields) break;
    std::size_t column = 0;
    for (std::size_t fb = 0; fb <= r.size(); ++column) {
      const std::size_t fe = std::min(r.find(',', fb), r.size());
      if (std::find(columns.begin(), columns.end(), column) != columns.end())
        PushValue(text, {row + fb, row + fe}, spans);
      fb = fe + 1;
    }
    last = row_end;
  }
  return last;
}

// A password's name glued to what it opens, which prose does not write
// ("rootpw", "bindpwd", "adminpass"; "bypass" is prose).
bool GluedPassword(std::string_view name) {
  const std::string k = LowerCopy(name);
  return k.size() > 4 && (k.ends_with("pw") || k.ends_with("pwd") || k.ends_with("pass")) &&
         internal::JudgeNameWords(k) == internal::NameWords::kCredential;
}

// A name and its value apart by blanks alone ("machine h login bob
// password S" in a netrc file, "aws_secret_access_key S" in a listing,
// "  password S" on a configuration line). Prose writes words after these
// names too, so a blank pair counts where a reader takes it for one: the
// name is a credential word or an identifier that names a credential
// (with a "_", "-" or digit in it, no word of prose), and the value is
// all that follows the name on its line, or follows netrc's words, or has
// the mix of a secret. Also the commands whose password is one of their
// words (htpasswd in batch mode, chpasswd's input) and a CSV table's
// credential column.
// names: where the first scan saw a word of a secret name.
void NamedWords(std::string_view text, const std::vector<std::size_t>& names,
                std::vector<Span>& spans) {
  NextStop eol_at(text, "\n"), word_at(text, " \t\r\n\"'`");
  // Finders that only move on, as names do: made when first asked.
  std::optional<LastBefore> line_at, machine_at, login_at, mysqladmin_at;
  auto on_line = [&](std::optional<LastBefore>& word, std::string_view spelling, std::size_t b) {
    return OnLineBefore(text, line_at, word, spelling, b);
  };
  std::size_t done = 0;      // the end of the last name judged
  std::size_t csv_done = 0;  // lines before it were read as a table's
  auto equal_fold = [](std::string_view w, std::string_view lower) {
    return w.size() == lower.size() &&
           std::equal(w.begin(), w.end(), lower.begin(), [](char a, char b) { return Lower(a) == b; });
  };
  for (std::size_t at : names) {
    if (at < done) continue;
    // A run of dashes ("KEY-----") ends a name.
    const std::size_t stop = std::min(text.size(), at + 64);
    std::size_t e = at;
    while (e < stop && NameWordChar(text[e])) {
      if (text[e] == '-' && e + 1 < stop && text[e + 1] == '-') break;
      ++e;
    }
    done = e;
    // "name=", "name:", "name = " and the like are other passes'.
    const bool blank = e < text.size() && Blank(text[e]);
    if (!blank && e < text.size() && text[e] != ',' && text[e] != '\r' && text[e] != '\n')
      continue;
    std::size_t v = e;
    while (v < text.size() && Blank(text[v])) ++v;
    if (blank && (v >= text.size() || text[v] == '=' || text[v] == ':')) continue;
    // A flag after the name ("--password --verbose") is CommandFlags', but
    // for the programs below ("htpasswd -b", both end in "passwd").
    const bool passwd = text.substr(at, e - at) == "passwd";
    if (blank && text[v] == '-' && !passwd) continue;
    std::size_t b = at;
    while (b > 0 && at - b <= 64 && NameWordChar(text[b - 1])) --b;
    if (b > 0 && !In(" \t\r\n\"'`([{,;/", text[b - 1])) continue;
    if (text[b] == '-') continue;  // a flag is CommandFlags'
    const std::string_view name = text.substr(b, e - b);
    if (passwd && (equal_fold(name, "htpasswd") || equal_fold(name, "mosquitto_passwd"))) {
      BatchPassword(text, e, eol_at, spans);
      continue;
    }
    // "openssl passwd -6 -salt s X" hashes X, its last word; "mysqladmin
    // ... password X" sets X.
    if (blank && (equal_fold(name, "passwd") || equal_fold(name, "password"))) {
      std::size_t p = b;
      while (p > 0 && Blank(text[p - 1])) --p;
      constexpr std::string_view kOpenssl = "openssl";
      bool ran = false;
      if (passwd) {
        ran = p >= kOpenssl.size() && text.substr(p - kOpenssl.size(), kOpenssl.size()) == kOpenssl;
      } else {
        ran = on_line(mysqladmin_at, "mysqladmin", b);
      }
      if (ran) {
        std::optional<Span> last;
        for (const Span& w : CommandWords(text, e, eol_at)) {
          if (text[w.begin] == '-' && passwd) continue;
          last = w;
          if (!passwd) break;  // mysqladmin's password is the next word
        }
        if (last && last->end > last->begin) spans.push_back(*last);
        continue;
      }
    }
    if (passwd && equal_fold(name, "chpasswd")) {
      ChpasswdInput(text, b, e, eol_at, spans);
      continue;
    }
    if (!blank) {
      if ((b == 0 || text[b - 1] == '\n' || text[b - 1] == ',') && b >= csv_done) {
        std::size_t line = b;
        while (line > 0 && b - line < 1024 && text[line - 1] != '\n') --line;
        if (line == 0 || text[line - 1] == '\n')
          csv_done = CSVColumns(text, line, eol_at, spans);
      }
      continue;
    }
    const bool word = equal_fold(name, "password") || equal_fold(name, "passwd") ||
                      equal_fold(name, "passphrase") || equal_fold(name, "secret") ||
                      equal_fold(name, "token") || GluedPassword(name);
    const bool identifier =
        !word && !name.ends_with('-') && !Contains(name, "--") &&
        std::any_of(name.begin(), name.end(),
                    [](char c) { return c == '_' || c == '-' || (c >= '0' && c <= '9'); });
    if (!word && !identifier) continue;
    if (In("-\r\n", text[v])) continue;
    std::optional<Span> value = QuotedAt(text, v, eol_at);
    const std::size_t value_end = value ? std::min(value->end + 1, text.size()) : word_at.From(v);
    if (!value) value = Span{v, value_end};
    if (value->end <= value->begin) continue;
    // An nginx directive's argument (";" ends it), a variable and an
    // address are configuration, judged by the directives' own passes.
    const std::string_view shown = text.substr(value->begin, value->end - value->begin);
    if (shown.ends_with(';') || shown.starts_with('$') || Contains(shown, "://")) continue;
    // The line around the pair.
    std::size_t line = b;
    while (line > 0 && Blank(text[line - 1])) --line;
    const bool opens_line = line == 0 || text[line - 1] == '\n';
    std::size_t rest = value_end;
    while (rest < text.size() && (Blank(text[rest]) || text[rest] == '\r')) ++rest;
    const bool ends_line = rest == text.size() || text[rest] == '\n';
    bool pair = (opens_line && ends_line) || SecretShaped(shown);
    if (!pair) {
      // netrc's words before it on its line ("machine h login bob").
      pair = on_line(machine_at, "machine ", b) || on_line(login_at, "login ", b);
    }
    if (pair && IsSecretName(name)) PushValue(text, *value, spans);
  }
}

// A word boundary before i, as \b sees one.
bool WordStart(std::string_view text, std::size_t i) {
  return i == 0 || !(TokenChar(text[i - 1]) && text[i - 1] != '-' && text[i - 1] != '.');
}

// Whether a Basic credential's word looks encoded, not like the next word
// of a sentence ("Basic authentication failed").
bool LooksEncoded(std::string_view w) {
  if (w.size() < 4) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if ((c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=' ||
        (i > 0 && c >= 'A' && c <= 'Z'))
      return true;
  }
  return false;
}

// "Bearer X" and "Basic X" wherever they stand: a map entry's value, an
// argument of a Lua call, a line of a log.
// at: where the first scan saw "bearer" or "basic" in any case; the
// spellings a header takes are "Bearer", "bearer" and "BEARER".
void SchemeCredentials(std::string_view text, const std::vector<std::size_t>& at,
                       std::vector<Span>& spans) {
  struct Scheme {
    std::string_view tail;
    std::size_t length;
    bool basic;
  };
  constexpr Scheme kSchemes[] = {
      {"earer", 6, false}, {"EARER", 6, false}, {"asic", 5, true}, {"ASIC", 5, true}};
  for (std::size_t i : at) {
    if ((text[i] | 0x20) != 'b' || !WordStart(text, i)) continue;
    const auto* sc = std::find_if(std::begin(kSchemes), std::end(kSchemes), [&](const Scheme& s) {
      return text.compare(i + 1, s.tail.size(), s.tail) == 0;
    });
    if (sc == std::end(kSchemes)) continue;
    std::size_t v = i + sc->length;
    // A browser sets no header on a WebSocket: a bearer token rides in its
    // subprotocol ("base64url.bearer.authorization.k8s.io.<token>").
    constexpr std::string_view kSubprotocol = ".authorization.k8s.io.";
    if (!sc->basic && text.compare(v, kSubprotocol.size(), kSubprotocol) == 0) {
      const std::size_t b = v + kSubprotocol.size();
      std::size_t e = b;
      while (e < text.size() && Token68Char(text[e]) && text[e] != '.') ++e;
      if (e > b) spans.push_back({b, e});
      continue;
    }
    if (v >= text.size() || !Blank(text[v])) continue;
    while (v < text.size() && Blank(text[v])) ++v;
    std::size_t e = v;
    while (e < text.size() && Token68Char(text[e])) ++e;
    while (e < text.size() && text[e] == '=') ++e;
    if (e == v || (sc->basic && !LooksEncoded(text.substr(v, e - v)))) continue;
    spans.push_back({v, e});
  }
}

bool Base64URLChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A JSON Web Token wherever it stands, named or not: a bearer credential
// by its shape ("eyJ" opens the encoded JSON of its header and of its
// claims), signed (three parts, also with a blank or two around its dots,
// as a token pasted into a message is broken) or encrypted (five parts:
// the header, then the wrapped key, empty under direct encryption, the
// vector, the ciphertext and the tag).
void BareJWTs(std::string_view text, std::vector<Span>& spans) {
  constexpr std::string_view kOpen = "eyJ";
  constexpr std::size_t kMinPart = 10;
  auto part_end = [&](std::size_t b) {
    while (b < text.size() && Base64URLChar(text[b])) ++b;
    return b;
  };
  // Where the part after a dot at or a blank or two past e starts; npos
  // when no dot stands there.
  auto after_dot = [&](std::size_t e) {
    std::size_t d = e;
    while (d < text.size() && d - e < 2 && text[d] == ' ') ++d;
    if (d >= text.size() || text[d] != '.') return std::string_view::npos;
    std::size_t f = ++d;
    while (f < text.size() && f - d < 2 && text[f] == ' ') ++f;
    return f;
  };
  for (std::size_t at = Find(text, kOpen); at != std::string_view::npos;
       at = Find(text, kOpen, at + 1)) {
    if (at > 0 && Base64URLChar(text[at - 1])) continue;
    std::size_t e = part_end(at);
    if (e - at < kMinPart || e >= text.size()) continue;
    const std::size_t claims = after_dot(e);
    if (claims == std::string_view::npos) continue;
    const std::size_t ce = part_end(claims);
    if (ce - claims >= kMinPart && text.compare(claims, kOpen.size(), kOpen) == 0) {
      std::size_t end = ce;
      if (const std::size_t sig = after_dot(ce);
          sig != std::string_view::npos && part_end(sig) - sig >= kMinPart)
        end = part_end(sig);
      for (int more = 0; more < 2 && end < text.size() && text[end] == '.'; ++more)
        end = part_end(end + 1);
      spans.push_back({at, end});
      at = end - 1;
      continue;
    }
    if (text[e] != '.') continue;
    std::size_t ends[5] = {e, 0, 0, 0, 0};
    std::size_t parts = 1;
    for (; parts < 5 && ends[parts - 1] < text.size() && text[ends[parts - 1]] == '.'; ++parts)
      ends[parts] = part_end(ends[parts - 1] + 1);
    if (parts < 5 || ends[3] - ends[2] - 1 < kMinPart) continue;
    spans.push_back({at, ends[4]});
    at = ends[4] - 1;
  }
}

// Key material and issued tokens by their shape, named or not. A key's
// body reaches the node's exits without its BEGIN line (a tail cut below
// it, a key logged over JSON lines, a key pasted into a field), and a
// vendor's token carries its own fixed prefix and length.
constexpr std::array<bool, 256> kShapeBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '_' || c == '-';
  }
  return t;
}();
__attribute__((always_inline)) inline bool ShapeChar(char c) {
  return kShapeBytes[static_cast<unsigned char>(c)];
}
bool AlnumByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The shortest word a shape below can be.
constexpr std::size_t kMinShape = 20;

// Where the first run of kMinShape bytes or more of ShapeChar starts, npos
// when there is none: most texts hold none, and need no other look.
std::size_t FirstLongRunPlain(const char* p, std::size_t n, std::size_t i, std::size_t run) {
  for (; i < n; ++i) {
    run = ShapeChar(p[i]) ? run + 1 : 0;
    if (run >= kMinShape) return i + 1 - run;
  }
  return std::string_view::npos;
}
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The bytes of ShapeChar among the 64 at p, a bit each: each byte
// classified by two table lookups (the groups of bytes whose low nibble,
// and whose high nibble, a byte has: ShapeChar's bytes are where the two
// meet).
__attribute__((target("avx2"), always_inline)) inline std::uint64_t ShapeMask64(const char* p) {
  // Groups: 1 "+", "-", "/"; 2 digits; 4 "A"-"O", "a"-"o"; 8 "P"-"Z",
  // "p"-"z"; 16 "_".
  const __m256i low_groups =
      _mm256_setr_epi8(2 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8,
                       2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 4 | 8, 1 | 4, 4, 1 | 4, 4, 1 | 4 | 16,
                       2 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8,
                       2 | 4 | 8, 2 | 4 | 8, 2 | 4 | 8, 4 | 8, 1 | 4, 4, 1 | 4, 4, 1 | 4 | 16);
  const __m256i high_groups = _mm256_setr_epi8(0, 0, 1, 2, 4, 8 | 16, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 1, 2, 4, 8 | 16, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F), zero = _mm256_setzero_si256();
  std::uint64_t outside = 0;
  for (std::size_t half = 0; half < 2; ++half) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
    const __m256i lo = _mm256_shuffle_epi8(low_groups, _mm256_and_si256(v, nibble));
    const __m256i hi =
        _mm256_shuffle_epi8(high_groups, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    outside |= std::uint64_t{static_cast<std::uint32_t>(
                   _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), zero)))}
               << (32 * half);
  }
  return ~outside;
}

// Where twenty bits from a bit on are all set, found by and-ing the mask
// with itself shifted: the first such bit, or 64.
inline std::size_t RunOfTwenty(std::uint64_t m) {
  static_assert(kMinShape == 20, "the shifts below find runs of twenty");
  m &= m >> 1;
  m &= m >> 2;
  m &= m >> 4;
  m &= m >> 8;
  m &= m >> 4;
  return static_cast<std::size_t>(std::countr_zero(m));
}

// Sixty-four bytes a step, a run carried across steps; the last bytes in
// one more step that ends with the text, a text shorter than a step in a
// copy with bytes of no shape after it.
__attribute__((target("avx2"))) std::size_t FirstLongRunAVX2(const char* p, std::size_t n) {
  if (n < 64) {
    char padded[64] = {};
    std::memcpy(padded, p, n);
    const std::size_t at = RunOfTwenty(ShapeMask64(padded));
    return at < 64 ? at : std::string_view::npos;
  }
  std::size_t i = 0, run = 0;
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t m = ShapeMask64(p + i);
    if (m == ~std::uint64_t{0}) {
      run += 64;
      if (run >= kMinShape) return i + 64 - run;
      continue;
    }
    if (run + static_cast<std::size_t>(std::countr_one(m)) >= kMinShape) return i - run;
    if (const std::size_t at = RunOfTwenty(m); at < 64) return i + at;
    run = static_cast<std::size_t>(std::countl_one(m));
  }
  // Too few bytes left to make a run, with the one carried.
  if (run + (n - i) < kMinShape) return std::string_view::npos;
  const std::size_t last = n - 64;
  const std::uint64_t m = ShapeMask64(p + last);
  if (run + static_cast<std::size_t>(std::countr_one(m >> (i - last))) >= kMinShape) return i - run;
  const std::size_t at = RunOfTwenty(m);
  return at < 64 ? last + at : std::string_view::npos;
}
#endif
std::size_t FirstLongRun(std::string_view text) {
  if (text.size() < kMinShape) return std::string_view::npos;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && !t_plain_scans) return FirstLongRunAVX2(text.data(), text.size());
#endif
  return FirstLongRunPlain(text.data(), text.size(), 0, 0);
}

// Issued tokens whose issuer documents a fixed prefix and a length: the
// whole word is the credential.
struct VendorToken {
  std::string_view prefix;
  std::size_t min_body, max_body;
  bool (*body_char)(char);
};
bool AlnumUnderscore(char c) { return AlnumByte(c) || c == '_'; }
bool AlnumDashUnderscore(char c) { return AlnumByte(c) || c == '_' || c == '-'; }
bool AlnumDash(char c) { return AlnumByte(c) || c == '-'; }
bool UpperDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool Base64Byte(char c) { return AlnumByte(c) || c == '+' || c == '/'; }
constexpr VendorToken kVendorTokens[] = {
    {"ghp_", 36, 36, AlnumByte},
    {"gho_", 36, 36, AlnumByte},
    {"ghu_", 36, 36, AlnumByte},
    {"ghs_", 36, 36, AlnumByte},
    {"ghr_", 36, 36, AlnumByte},
    // Fine-grained: 22 and 59 characters around a "_", given or take the
    // issuer's next revision.
    {"github_pat_", 60, 255, AlnumUnderscore},
    {"glpat-", 20, 20, AlnumDashUnderscore},
    {"xoxb-", 10, 250, AlnumDash},
    {"xoxp-", 10, 250, AlnumDash},
    {"xoxa-", 10, 250, AlnumDash},
    {"xoxr-", 10, 250, AlnumDash},
    {"sk_live_", 24, 247, AlnumByte},
    {"rk_live_", 24, 247, AlnumByte},
    {"AKIA", 16, 16, UpperDigit},
    {"ASIA", 16, 16, UpperDigit},
    {"AIza", 30, 64, AlnumDashUnderscore},
    // The model vendors' keys: a family prefix, then the key.
    {"sk-proj-", 20, 300, AlnumDashUnderscore},
    {"sk-svcacct-", 20, 300, AlnumDashUnderscore},
    {"sk-admin-", 20, 300, AlnumDashUnderscore},
    {"sk-ant-", 20, 300, AlnumDashUnderscore},
    {"hf_", 30, 64, AlnumByte},
    {"dop_v1_", 40, 80, AlnumByte},
    {"doo_v1_", 40, 80, AlnumByte},
    {"dor_v1_", 40, 80, AlnumByte},
    {"shpat_", 32, 32, AlnumByte},
    {"shpca_", 32, 32, AlnumByte},
    {"shppa_", 32, 32, AlnumByte},
    {"shpss_", 32, 32, AlnumByte},
    {"npm_", 36, 36, AlnumByte},
    // age's identity: Bech32 after its human-readable part.
    {"AGE-SECRET-KEY-1", 58, 58, UpperDigit},
    {"whsec_", 24, 88, Base64Byte},
    {"GOCSPX-", 24, 40, AlnumDashUnderscore},
    {"glrt-", 20, 64, AlnumDashUnderscore},
    {"gldt-", 20, 64, AlnumDashUnderscore},
    {"glptt-", 20, 64, AlnumDashUnderscore},
    {"glsa_", 32, 48, AlnumUnderscore},
    {"pypi-", 50, 300, AlnumDashUnderscore},
    {"dckr_pat_", 24, 64, AlnumDashUnderscore},
    {"xapp-", 20, 250, AlnumDash},
    {"lin_api_", 32, 64, AlnumByte},
    {"PMAK-", 50, 80, AlnumDash},
    {"sntrys_", 40, 300, Base64Byte},
    {"sntryu_", 40, 80, AlnumByte},
};
// The first bytes of the prefixes above: most words start otherwise and
// are passed at one look.
constexpr std::array<bool, 256> kVendorFirsts = [] {
  std::array<bool, 256> t{};
  for (const auto& v : kVendorTokens) t[static_cast<unsigned char>(v.prefix[0])] = true;
  return t;
}();

// Tokens whose prefix ends in a ".", which no word of a shape holds:
// SendGrid's "SG.<id>.<secret>", Vault's "hvs.<token>" (and its batch and
// recovery kinds), Terraform's "<id>.atlasv1.<secret>". The word at [b, e)
// is the token's body; the span covers prefix and body (and SendGrid's
// second part, Terraform's id).
std::optional<Span> DottedToken(std::string_view text, std::size_t b, std::size_t e) {
  auto prefix = [&](std::string_view p) {
    return b >= p.size() && text.compare(b - p.size(), p.size(), p) == 0 &&
           (b == p.size() || !AlnumByte(text[b - p.size() - 1]));
  };
  for (std::string_view vault : {"hvs.", "hvb.", "hvr."}) {
    if (prefix(vault)) return Span{b - vault.size(), e};
  }
  if (prefix("SG.") && e < text.size() && text[e] == '.') {
    std::size_t f = e + 1;
    while (f < text.size() && AlnumDashUnderscore(text[f])) ++f;
    if (f - e > 20) return Span{b - 3, f};
  }
  constexpr std::string_view kAtlas = ".atlasv1.";
  constexpr std::size_t kAtlasId = 14;
  if (b >= kAtlas.size() + kAtlasId &&
      text.compare(b - kAtlas.size(), kAtlas.size(), kAtlas) == 0) {
    const std::size_t id = b - kAtlas.size() - kAtlasId;
    if (std::all_of(text.begin() + static_cast<std::ptrdiff_t>(id),
                    text.begin() + static_cast<std::ptrdiff_t>(b - kAtlas.size()), AlnumByte) &&
        (id == 0 || !AlnumByte(text[id - 1])))
      return Span{id, e};
  }
  return std::nullopt;
}

// Secrets that are a URL's path, by the path's shape: a chat webhook's
// last segments (".../services/T.../B.../<secret>", ".../api/webhooks/
// <id>/<secret>") and a bot's token ("/bot<digits>:<secret>/"). The word at
// [b, e) is a run of a path's bytes; whether it held one.
bool URLPathSecrets(std::string_view text, std::size_t b, std::size_t e, std::vector<Span>& spans) {
  const std::string_view w = text.substr(b, e - b);
  auto segment_end = [&](std::size_t from) {
    const std::size_t slash = w.find('/', from);
    return slash == std::string_view::npos ? w.size() : slash;
  };
  bool found = false;
  // "bot123456:" stands before the word, which ":" ended.
  if (b > 1 && text[b - 1] == ':') {
    std::size_t d = b - 1;
    while (d > 0 && text[d - 1] >= '0' && text[d - 1] <= '9') --d;
    if (d < b - 1 && d >= 4 && text.compare(d - 4, 4, "/bot") == 0) {
      spans.push_back({b, b + segment_end(0)});
      found = true;
    }
  }
  for (std::size_t at = w.find("api/webhooks/"); at != std::string_view::npos;
       at = w.find("api/webhooks/", at + 1)) {
    std::size_t id = at + 13, ide = id;
    while (ide < w.size() && w[ide] >= '0' && w[ide] <= '9') ++ide;
    if (ide == id || ide >= w.size() || w[ide] != '/' || ide + 1 >= w.size()) continue;
    spans.push_back({b + ide + 1, b + segment_end(ide + 1)});
    found = true;
  }
  for (std::size_t at = w.find("services/T"); at != std::string_view::npos;
       at = w.find("services/T", at + 1)) {
    // services/T<team>/B<hook>/<secret>
    std::size_t team_end = segment_end(at + 9);
    if (team_end + 2 >= w.size() || w[team_end + 1] != 'B') continue;
    std::size_t hook_end = segment_end(team_end + 1);
    if (hook_end + 1 >= w.size()) continue;
    spans.push_back({b + hook_end + 1, b + segment_end(hook_end + 1)});
    found = true;
  }
  return found;
}

void AWSSecretAfter(std::string_view text, std::size_t from, std::vector<Span>& spans);

// Whether the word at [b, e) is a vendor's token, hidden then.
bool VendorTokenAt(std::string_view text, std::size_t b, std::size_t e, std::vector<Span>& spans) {
  const std::string_view w = text.substr(b, e - b);
  if (w.empty() || !kVendorFirsts[static_cast<unsigned char>(w[0])]) return false;
  for (const auto& t : kVendorTokens) {
    if (t.prefix[0] != w[0] || !w.starts_with(t.prefix)) continue;
    std::string_view body = w.substr(t.prefix.size());
    if (body.size() < t.min_body || body.size() > t.max_body ||
        !std::all_of(body.begin(), body.end(), t.body_char))
      return false;
    spans.push_back({b, e});
    if (w[0] == 'A' && (w[1] == 'K' || w[1] == 'S')) AWSSecretAfter(text, e, spans);
    return true;
  }
  return false;
}

// A key id's secret: AWS prints (and people paste) the access key id and
// its 40-character secret key together, on one line.
constexpr std::size_t kMinAWSSecret = 40, kMaxAWSSecret = 64, kAWSPairReach = 256;
void AWSSecretAfter(std::string_view text, std::size_t from, std::vector<Span>& spans) {
  const std::size_t stop = std::min(text.size(), from + kAWSPairReach);
  auto base64 = [](char c) { return AlnumByte(c) || c == '+' || c == '/'; };
  for (std::size_t i = from; i < stop && text[i] != '\n';) {
    if (!base64(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && base64(text[e])) ++e;
    if (e - i >= kMinAWSSecret && e - i <= kMaxAWSSecret) {
      spans.push_back({i, e});
      return;
    }
    i = e;
  }
}
// A key's body line: base64 of a key's line width (PEM and PuTTY 64,
// OpenSSH 70, MIME 76, give or take a short line) with the mix of capitals,
// small letters and digits that random bytes have and words, hex digests
// and paths do not; or, at any length, the encoding of a DER key or
// certificate ("MII", "MHc", "MIG") or of an OpenSSH key.
constexpr std::size_t kMinKeyLine = 60, kMaxKeyLine = 76;
bool KeyBody(std::string_view w) {
  if (w.size() < kMinKeyLine) return false;
  std::size_t upper = 0, lower = 0, digits = 0, slashes = 0;
  for (char c : w) {
    if (c == '-' || c == '_') return false;  // base64 of the URL's alphabet: a token's
    upper += c >= 'A' && c <= 'Z';
    lower += c >= 'a' && c <= 'z';
    digits += c >= '0' && c <= '9';
    slashes += c == '/';
  }
  constexpr std::string_view kDER[] = {"MII", "MHc", "MIG", "b3BlbnNzaC1rZXktdjE"};
  for (std::string_view der : kDER) {
    if (w.starts_with(der)) return true;
  }
  if (w.size() > kMaxKeyLine || w.front() == '/') return false;
  return upper >= 8 && lower >= 8 && digits >= 1 && slashes <= 4;
}

// "-----BEGIN" in base64, as a secret store or a manifest holds a whole
// PEM file encoded once, on one line.
constexpr std::string_view kEncodedBegin = "LS0tLS1CRUdJTi";
void PemBlocks(std::string_view text, std::vector<Span>& spans, std::vector<Span>& blocks);
// Whether the base64 word w decodes to a PEM block the masker hides (a
// key, a certificate).
bool EncodedSecretPem(std::string_view w) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string decoded;
  decoded.reserve(w.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : w) {
    const int v = value(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  std::vector<Span> found, blocks;
  PemBlocks(decoded, found, blocks);
  return !found.empty();
}

// A password hash in crypt's form ("$6$salt$hash", "$2y$10$...",
// "$apr1$salt$hash", "$y$j9T$salt$hash"), as shadow and htpasswd files
// hold them: whoever reads one can guess the password offline. The word
// at [b, e) is a run of its last part; whether it was one (hidden from its
// first "$" on, the user's name before it kept).
bool CryptHash(std::string_view text, std::size_t b, std::size_t e, std::vector<Span>& spans) {
  auto crypt_char = [](char c) { return AlnumByte(c) || c == '.' || c == '/'; };
  constexpr std::size_t kReach = 160;
  std::size_t s = b;
  while (s > 0 && b - s < kReach && (crypt_char(text[s - 1]) || text[s - 1] == '$')) --s;
  // The hash's first "$", which nothing of the hash's alphabet comes before.
  while (s < b && text[s] != '$') ++s;
  if (s >= b) return false;
  const std::size_t id_end = text.find('$', s + 1);
  if (id_end == std::string_view::npos || id_end >= b) return false;
  const std::string_view id = text.substr(s + 1, id_end - s - 1);
  constexpr std::string_view kIds[] = {"1", "2a", "2b", "2y",   "5",   "6",
                                       "7", "y",  "gy", "apr1", "sha1"};
  if (std::find(std::begin(kIds), std::end(kIds), id) == std::end(kIds)) return false;
  // The id, its parameters or salt, then the hash: three "$" at least.
  if (std::count(text.begin() + s, text.begin() + b, '$') < 3) return false;
  std::size_t end = e;
  while (end < text.size() && crypt_char(text[end])) ++end;
  spans.push_back({s, end});
  return true;
}

// Whether the base64 word w (either alphabet) decodes to text that holds a
// credential as the masker reads text: "name=value" and JSON sent encoded
// once, a form or a header's value. Only words that decode to printable
// text are read, and that is judged byte by byte, so a key's or a hash's
// base64 stops at its first bytes. Decoded text is not decoded again.
thread_local bool t_in_encoded_text = false;
bool EncodedCredential(std::string_view w) {
  constexpr std::size_t kMaxEncoded = 64 << 10;
  if (t_in_encoded_text || w.size() % 4 == 1 || w.size() > kMaxEncoded) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    return 63;  // "/" or "_": the word holds base64's bytes alone
  };
  std::string decoded;
  decoded.reserve(w.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  bool separator = false;
  for (char c : w) {
    bits = (bits << 6) | static_cast<std::uint32_t>(value(c));
    count += 6;
    if (count < 8) continue;
    count -= 8;
    const char byte = static_cast<char>((bits >> count) & 0xFF);
    if ((byte < ' ' || byte > '~') && byte != '\t' && byte != '\n' && byte != '\r') return false;
    separator |= byte == '=' || byte == ':';
    decoded.push_back(byte);
  }
  if (!separator) return false;
  t_in_encoded_text = true;
  std::vector<Span> found;
  internal::CollectSpans(decoded, found);
  t_in_encoded_text = false;
  if (found.empty()) return false;
  // Text masked before it was encoded (a record the node encodes itself)
  // is found again where it says "[REDACTED]": only a value still in the
  // clear counts.
  std::string masked;
  Apply(decoded, found, &masked);
  return masked != decoded;
}

// The bytes of a line break at i, raw or escaped inside a JSON string; 0
// when none.
std::size_t BreakAt(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '\n') return 1;
  if (text.compare(i, 2, "\r\n") == 0 || text.compare(i, 2, "\\n") == 0) return 2;
  if (text.compare(i, 4, "\\r\\n") == 0) return 4;
  return 0;
}

// Texts are probed every kMinShape bytes from the first long word on: a
// word as long as the shortest shape holds a probed byte, so most text
// costs the look for that first word alone.
// blocks: the text's PEM blocks in order, whose base64 is judged with its
// block.
void Shapes(std::string_view text, const std::vector<Span>& blocks, std::vector<Span>& spans) {
  const std::size_t n = text.size();
  const std::size_t first = FirstLongRun(text);
  if (first == std::string_view::npos) return;
  std::size_t next_block = 0;
  for (std::size_t probe = first + kMinShape - 1; probe < n;) {
    if (!ShapeChar(text[probe])) {
      probe += kMinShape;
      continue;
    }
    // The first probe stands in the run found, which starts at first.
    std::size_t b = probe == first + kMinShape - 1 ? first : probe, e = probe + 1;
    while (b > 0 && ShapeChar(text[b - 1])) --b;
    while (e < n && ShapeChar(text[e])) ++e;
    probe = e + kMinShape;
    // A JSON string's "\n" before a line of it: the "n" is the escape's.
    if (b > 0 && text[b - 1] == '\\' && (text[b] == 'n' || text[b] == 'r' || text[b] == 't')) ++b;
    if (e - b < kMinShape) continue;
    // Inside a PEM block: judged with the block.
    while (next_block < blocks.size() && blocks[next_block].end <= b) ++next_block;
    if (next_block < blocks.size() && blocks[next_block].begin <= b) {
      probe = std::max(probe, blocks[next_block].end + kMinShape - 1);
      continue;
    }
    std::string_view w = text.substr(b, e - b);
    if (VendorTokenAt(text, b, e, spans)) continue;
    // A token as a segment of a path ("/static/AIza.../map.js").
    bool in_path = false;
    for (std::size_t slash = w.find('/'); slash != std::string_view::npos;) {
      const std::size_t next = w.find('/', slash + 1);
      const std::size_t seg_end = next == std::string_view::npos ? w.size() : next;
      if (seg_end - slash > kMinShape)
        in_path |= VendorTokenAt(text, b + slash + 1, b + seg_end, spans);
      slash = next;
    }
    if (in_path) continue;
    if (b > 0 && text[b - 1] == '.') {
      if (const auto token = DottedToken(text, b, e)) {
        spans.push_back(*token);
        probe = std::max(probe, token->end + kMinShape);
        continue;
      }
    }
    if (URLPathSecrets(text, b, e, spans)) continue;
    if (w.starts_with(kEncodedBegin)) {
      std::size_t end = e;
      while (end < n && end - e < 2 && text[end] == '=') ++end;
      if (EncodedSecretPem(w)) {
        spans.push_back({b, end});
        continue;
      }
    }
    if (b > 0 && In("$./", text[b - 1]) && CryptHash(text, b, e, spans)) {
      probe = std::max(probe, e + kMinShape);
      continue;
    }
    if (EncodedCredential(w)) {
      std::size_t end = e;
      while (end < n && end - e < 2 && text[end] == '=') ++end;
      spans.push_back({b, end});
      continue;
    }
    if (e - b < kMinKeyLine - 2) continue;
    std::size_t end = e;
    while (end < n && end - e < 2 && text[end] == '=') ++end;
    if (!KeyBody(text.substr(b, end - b))) continue;
    spans.push_back({b, end});
    // The run's last line is short: it goes with the lines above it.
    std::size_t next = end + (end < n && text[end] == '\r' ? 1 : 0);
    std::size_t brk = BreakAt(text, next);
    if (brk == 0) continue;
    std::size_t lb = next + brk, le = lb;
    while (le < n && (text[le] == '+' || text[le] == '/' || AlnumByte(text[le]))) ++le;
    std::size_t pe = le;
    while (pe < n && pe - le < 2 && text[pe] == '=') ++pe;
    if (pe > lb && (pe == n || BreakAt(text, pe) != 0 || In("\r\"\\", text[pe]))) {
      spans.push_back({lb, pe});
      probe = std::max(probe, pe + kMinShape);
    }
  }
}

// A byte of a token or key body that a writer may wrap at a fixed width.
bool WrapByte(char c) { return AlnumByte(c) || In("-_.+/=", c); }

// Where the line break that ends at be (raw, or escaped in a JSON string,
// with its "\r") begins.
std::size_t BreakStart(std::string_view text, std::size_t at, std::size_t brk) {
  if (brk == 1 && at > 0 && text[at - 1] == '\r') return at - 1;
  if (brk == 2 && text[at] == '\\' && at >= 2 && text.compare(at - 2, 2, "\\r") == 0)
    return at - 2;
  return at;
}

// A token or key body wrapped at a fixed width (a JSON Web Token at 64 or
// 76 columns in a log message or a JSON string): the runs on either side of
// each line break between two of its bytes are read as one word, and a
// shape found there hides its bytes on every line. PEM blocks are judged
// whole already. Linear: each run is joined once.
void WrappedTokens(std::string_view text, bool escapes, const std::vector<Span>& blocks,
                   std::vector<Span>& spans) {
  const std::size_t n = text.size();
  // The next raw and the next escaped break, each looked for again only
  // once passed: a text of many of the one and none of the other is
  // scanned once.
  std::size_t raw = 0, esc = escapes ? 0 : n;
  bool raw_found = false, esc_found = !escapes;
  auto next_break = [&](std::size_t from) -> std::size_t {
    if (from >= n) return n;
    if (!raw_found || (raw < from && raw < n)) {
      const void* hit = std::memchr(text.data() + from, '\n', n - from);
      raw = hit == nullptr ? n : static_cast<const char*>(hit) - text.data();
      raw_found = true;
    }
    if (!esc_found || (esc < from && esc < n)) {
      const std::size_t at = Find(text, "\\n", from);
      esc = at == std::string_view::npos ? n : at;
      esc_found = true;
    }
    return std::min(raw, esc);
  };
  std::string joined;
  std::vector<std::size_t> from;
  std::vector<Span> found, pieces;
  std::size_t done = 0, next_block = 0;
  for (std::size_t at = next_break(0); at < n; at = next_break(std::max(at + 1, done))) {
    const std::size_t brk = BreakAt(text, at);
    const std::size_t bs = BreakStart(text, at, brk), be = at + brk;
    if (brk == 0 || bs <= done || be >= n || !WrapByte(text[bs - 1]) || !WrapByte(text[be]))
      continue;
    while (next_block < blocks.size() && blocks[next_block].end <= bs) ++next_block;
    if (next_block < blocks.size() && blocks[next_block].begin <= bs) {
      done = blocks[next_block].end;
      continue;
    }
    std::size_t b = bs;
    while (b > done && WrapByte(text[b - 1])) --b;
    // The word's pieces, line by line; most joined words (two words of
    // prose about a line break) are too short for any shape and are not
    // copied.
    pieces.assign(1, Span{b, bs});
    std::size_t cur = be, e = be, total = bs - b;
    while (true) {
      e = cur;
      while (e < n && WrapByte(text[e])) ++e;
      pieces.push_back({cur, e});
      total += e - cur;
      const std::size_t next = e < n && text[e] == '\r' ? e + 1 : e;
      const std::size_t more = next < n ? BreakAt(text, next) : 0;
      if (more == 0 || (!escapes && text[next] == '\\') || next + more >= n ||
          !WrapByte(text[next + more]))
        break;
      cur = next + more;
    }
    done = e;
    if (total < kMinShape) continue;
    joined.clear();
    from.clear();
    for (const Span& p : pieces) {
      joined.append(text.substr(p.begin, p.end - p.begin));
      for (std::size_t k = p.begin; k < p.end; ++k) from.push_back(k);
    }
    found.clear();
    Shapes(joined, {}, found);
    BareJWTs(joined, found);
    // Each line's piece is hidden on its own: the line breaks between stay,
    // so a reader still sees where each line ends.
    for (const Span& f : found) {
      if (f.end <= f.begin) continue;
      const std::size_t fb = from[f.begin], fe = from[f.end - 1] + 1;
      for (const Span& p : pieces) {
        const std::size_t pb = std::max(p.begin, fb), pe = std::min(p.end, fe);
        if (pb < pe) spans.push_back({pb, pe});
      }
    }
  }
}

// The mechanisms an AUTH command names, and an AUTH capability lists
// ("250-AUTH PLAIN LOGIN"): names, never credentials.
bool SASLMechanism(std::string_view w) {
  constexpr std::string_view kMechanisms[] = {
      "PLAIN",       "LOGIN",         "CRAM-MD5", "DIGEST-MD5", "XOAUTH2",  "OAUTHBEARER",
      "SCRAM-SHA-1", "SCRAM-SHA-256", "GSSAPI",   "NTLM",       "EXTERNAL", "ANONYMOUS"};
  return std::find(std::begin(kMechanisms), std::end(kMechanisms), w) != std::end(kMechanisms);
}

// A line break at i, as it stands or written as an escape (a transcript
// logged inside a JSON string): its length, 0 for none.
std::size_t LineBreakAt(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  if (i >= n) return 0;
  if (text[i] == '\r') return i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
  if (text[i] == '\n') return 1;
  if (text[i] == '\\' && i + 1 < n && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
    return text[i + 1] == 'r' && text.compare(i + 2, 2, "\\n") == 0 ? 4 : 2;
  }
  return 0;
}

// What a SASL mechanism still owes after its command (given: the
// responses the command line held), each a line of base64 alone: PLAIN's
// one response, a bearer token's (XOAUTH2, OAUTHBEARER), LOGIN's user and
// password; a server's prompt may stand before each ("334 ..." in mail,
// "+ ..." in IMAP and POP3). eol: where the command's line ends.
// A line may open with a mark of who speaks, as transcripts and debug
// logs write them: "C: ", "-> ", "> ", a log's prefix ending in
// "host[10.0.0.5]:25: "; the prompt or the response follows the mark. A
// server's reply ("535 5.7.8 Error: rejected") ends the exchange.
void SASLResponses(std::string_view text, std::string_view mechanism, std::size_t given,
                   std::size_t eol, std::vector<Span>& spans) {
  // A line of more words than a log's prefix, its mark and a prompt take
  // is prose.
  constexpr std::size_t kLineWords = 16;
  auto line_break = [&](std::size_t i) { return LineBreakAt(text, i); };
  auto word = [&](Span w) { return text.substr(w.begin, w.end - w.begin); };
  auto base64_word = [&](Span w) {
    return w.end - w.begin >= 4 && std::all_of(word(w).begin(), word(w).end(), [](char c) {
             return AlnumByte(c) || c == '+' || c == '/' || c == '=';
           });
  };
  // A mark of who speaks ends in ':' or is made of arrows ("->", "<~",
  // ">"): neither stands in base64.
  auto speaker = [&](Span w) {
    const std::string_view s = word(w);
    return s.back() == ':' || s.find_first_not_of("<>-~") == std::string_view::npos;
  };
  // A server's reply code ("535", "5.7.8").
  auto reply = [&](Span w) {
    const std::string_view s = word(w);
    return (s.size() == 3 || (s.size() == 5 && s[1] == '.' && s[3] == '.')) &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  };
  std::size_t owed = mechanism == "LOGIN"                                                      ? 2
                     : mechanism == "PLAIN" || mechanism == "XOAUTH2" || mechanism == "OAUTHBEARER" ? 1
                                                                                                : 0;
  owed -= std::min(owed, given);
  std::size_t prompts = owed;  // one before each response at most
  std::vector<Span> line;
  for (std::size_t l = eol; owed > 0 && l < text.size();) {
    for (std::size_t k = line_break(l); k > 0; k = line_break(l)) l += k;
    line.clear();
    // A quote ends the string the exchange was logged in.
    std::size_t i = l;
    while (i < text.size() && line_break(i) == 0 && text[i] != '"' && line.size() <= kLineWords) {
      while (i < text.size() && Blank(text[i])) ++i;
      std::size_t e = i;
      while (e < text.size() && !Blank(text[e]) && line_break(e) == 0 && text[e] != '"') ++e;
      if (e == i) break;
      line.push_back({i, e});
      i = e;
    }
    if (line.empty() || line.size() > kLineWords) break;
    const bool closed = i < text.size() && text[i] == '"';
    // Where what is said begins: past the first mark and the marks that
    // follow it ("postfix/smtp[12]: > mx[10.0.0.5]:25:"), if the line has one.
    std::size_t said = 0;
    while (said < line.size() && !speaker(line[said])) ++said;
    if (said == line.size()) said = 0;
    while (said < line.size() && speaker(line[said])) ++said;
    if (said == line.size()) break;
    const std::string_view first = word(line[said]);
    if (first == "+" || first.starts_with("334")) {
      if (prompts-- == 0 || closed) break;
      l = i;
      continue;
    }
    if (line.size() - said != 1 || !base64_word(line[said]) ||
        std::any_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(said), reply))
      break;
    spans.push_back(line[said]);
    --owed;
    if (closed) break;
    l = i;
  }
}

// The protocol commands whose own arguments carry a credential, with no
// name before it to go by, and which of their arguments that is.
enum class CommandSecret {
  kAuth,         // SASL's "AUTH PLAIN <b64>", or a cache's "AUTH [user] <password>"
  kSASL,         // "AUTHENTICATE <mechanism> [<response>]"
  kUserThenPw,   // "<command> <user> <password>": IMAP's LOGIN, a cache's AUTH2, a broker's add_user
  kAfterPass,    // news's "AUTHINFO PASS <password>"
  kAll,          // "PASS <password>": every word, since a password may hold blanks
  kOnly,         // "masterauth <password>": the one argument, or the first after "CONFIG SET"
  kSecondOfTwo,  // "auth-pass <master> <password>", or the first after "SENTINEL SET <master>"
  kACLRules,     // "ACL SETUSER <user> ... ><password> #<sha256> ..."
};
struct Command {
  std::string_view word;  // lower case
  CommandSecret secret;
  bool plain_word;  // the word reads as prose too: it must stand where a command does;
                    // otherwise the word alone tells the command
  bool capitals;    // outside a session's own marks, only in capitals
};
constexpr Command kCommands[] = {
    {"auth", CommandSecret::kAuth, true, false},
    {"authenticate", CommandSecret::kSASL, true, false},
    {"auth2", CommandSecret::kUserThenPw, false, false},
    {"login", CommandSecret::kUserThenPw, true, true},
    {"pass", CommandSecret::kAll, true, true},
    {"masterauth", CommandSecret::kOnly, false, false},
    {"requirepass", CommandSecret::kOnly, false, false},
    {"sentinel-pass", CommandSecret::kOnly, false, false},
    {"auth-pass", CommandSecret::kSecondOfTwo, false, false},
    {"setuser", CommandSecret::kACLRules, false, false},
    {"authinfo", CommandSecret::kAfterPass, false, false},
    {"add_user", CommandSecret::kUserThenPw, false, false},
    {"changeuserpassword", CommandSecret::kUserThenPw, false, false},
    {"change_password", CommandSecret::kUserThenPw, false, false},
    {"authenticate_user", CommandSecret::kUserThenPw, false, false},
};

// Where only a log's prefix tells a command from prose, whether its
// argument reads as a password: encoded-looking, and not what such a line
// goes on with instead (an address, a number, a time, a path, a
// "name=value" pair of its own: "LOGIN bob 10.0.0.1", "AUTH 401 /admin",
// "type=AUTH id=7f3a").
bool WeakCommandPassword(std::string_view w) {
  constexpr std::size_t kMinPassword = 6;  // "ssh2", "md5" are words of a line
  if (w.size() < kMinPassword || !LooksEncoded(w)) return false;
  if (std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || In(".:/-", c); }))
    return false;
  if (w.front() == '/') return false;
  const std::size_t eq = w.find('=');
  if (eq != std::string_view::npos && eq > 0 && eq + 1 < w.size() &&
      std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                  [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
    return false;
  return true;
}

// Credentials in the words of a protocol command, wherever the command
// stands in a line and however it is written:
//   as sent on a console or in a transcript: "AUTH default S",
//   "127.0.0.1:6379> AUTH S", "C: a001 LOGIN bob S", "USER bob" then
//   "PASS S", "HELLO 3 AUTH default S SETNAME x", "MIGRATE ... AUTH S KEYS k",
//   "ACL SETUSER bob on >S", "masterauth S" (a comment after it or not);
//   after a log line's own prefix ("2026-12-17T01:00:00Z redis: AUTH S",
//   "cmd=AUTH S", "FTP command: \"PASS S\"");
//   as a cache's monitor quotes its words ("\"AUTH\" \"S\"");
//   in the cache's wire form ("*2\r\n$4\r\nAUTH\r\n$1\r\nS"), with its line
//   breaks as they are or written as escapes;
//   and SASL's "AUTH PLAIN <b64>", "AUTH LOGIN" and then the user and the
//   password in base64, each alone on a line (a server's "334" prompt
//   between).
// The command's words are read as the protocol reads them: a word that
// reads as prose too ("auth", "pass", "login") counts only where a
// command stands (a line's start, past a writer's mark or a prompt, after
// a tag, a quote or "="), and a sentence ("mail: AUTH failed for bob, 535")
// has more words than the command takes. Where only a log's prefix tells
// a command from prose, the password must look encoded, or follow the
// cache's "default" user; a prompt, a tag, the monitor's quotes and the
// wire form tell a command for sure.
// at: where the first scan saw "auth", "pass", "login" or "setuser" in
// any case.
void ProtocolCommands(std::string_view text, const std::vector<std::size_t>& at_words,
                      std::vector<Span>& spans) {
  constexpr std::size_t kMaxArgs = 8, kMaxWord = 20, kContext = 512;
  const std::size_t n = text.size();
  auto word_byte = [](char c) { return AlnumByte(c) || c == '-' || c == '_'; };
  auto line_break = [&](std::size_t i) { return LineBreakAt(text, i); };
  auto equal_lower = [&](Span w, std::string_view lower) {
    return w.end - w.begin == lower.size() &&
           std::equal(lower.begin(), lower.end(), text.begin() + static_cast<std::ptrdiff_t>(w.begin),
                      [](char a, char c) { return a == Lower(c); });
  };
  // The word that ends before b on its line, past blanks and quotes.
  auto word_before = [&](std::size_t b) {
    std::size_t e = b;
    while (e > 0 && (Blank(text[e - 1]) || text[e - 1] == '"' || text[e - 1] == '\'')) --e;
    std::size_t s = e;
    while (s > 0 && e - s < kMaxWord && word_byte(text[s - 1])) --s;
    return Span{s, e};
  };
  auto all_of = [&](Span w, auto pred) {
    return w.end > w.begin && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(w.begin),
                                          text.begin() + static_cast<std::ptrdiff_t>(w.end), pred);
  };
  // Where a word that tells a command stands before it on its line:
  // "MIGRATE" (whose AUTH and AUTH2 close the command) and the cache's
  // console run with its flags ("redis-cli -h h AUTH S"). Each is looked
  // for once, the first time a command may belong to one.
  using Places = std::optional<std::vector<std::size_t>>;
  Places migrates, consoles;
  auto earlier = [&](Places& places, std::initializer_list<std::string_view> spellings,
                     std::size_t b, bool wire) {
    if (!places) {
      places.emplace();
      for (std::string_view w : spellings) {
        for (std::size_t p = Find(text, w); p != std::string_view::npos; p = Find(text, w, p + 1))
          places->push_back(p);
      }
      std::sort(places->begin(), places->end());
    }
    auto it = std::lower_bound(places->begin(), places->end(), b);
    if (it == places->begin()) return false;
    const std::size_t p = *--it;
    if (b - p > kContext || (p > 0 && word_byte(text[p - 1]))) return false;
    for (std::size_t q = p; q < b; ++q) {
      // In the wire form each word has a line of its own, and the next
      // command opens with its count of words ("*3").
      if (!wire && (text[q] == '\n' || text[q] == '\r')) return false;
      if (wire && text[q] == '*' && q > 0 && (text[q - 1] == '\n' || (q >= 2 && text[q - 2] == '\\' && text[q - 1] == 'n')))
        return false;
    }
    return true;
  };
  auto in_migrate = [&](std::size_t b, bool wire) {
    return earlier(migrates, {"MIGRATE", "migrate"}, b, wire);
  };
  // In the wire form, where the "$" of the length before the word at b
  // stands ("$4\r\nAUTH"), or npos.
  auto length_before = [&](std::size_t b) -> std::size_t {
    for (std::size_t k = 1; k <= 4; k *= 2) {  // "\n", "\r\n", "\n" or "\r\n" as escapes
      if (b < k || line_break(b - k) != k) continue;
      std::size_t d = b - k;
      while (d > 0 && b - k - d < 4 && text[d - 1] >= '0' && text[d - 1] <= '9') --d;
      if (d < b - k && d > 0 && text[d - 1] == '$') return d - 1;
    }
    return std::string_view::npos;
  };
  // In the wire form, the word before the one at b, on the line before
  // its length; empty when there is none.
  auto wire_before = [&](std::size_t b) -> Span {
    const std::size_t dollar = length_before(b);
    if (dollar == std::string_view::npos) return {b, b};
    for (std::size_t k = 4; k >= 1; k /= 2) {
      if (dollar < k || line_break(dollar - k) != k) continue;
      const std::size_t e = dollar - k;
      std::size_t s = e;
      while (s > 0 && e - s <= kMaxWord && text[s - 1] != '\n' && text[s - 1] != '\r' &&
             !(s >= 2 && text[s - 2] == '\\' && In("nr", text[s - 1])))
        --s;
      return e - s <= kMaxWord ? Span{s, e} : Span{b, b};
    }
    return {b, b};
  };

  std::size_t done = 0;  // a command's words are read once
  for (std::size_t at : at_words) {
    if (at < done) continue;
    // The whole word the needle stands in: "masterauth", "AUTH2", "auth-pass".
    std::size_t b = at, e = at;
    // A line break written as an escape ends the word before ("\\nAUTH").
    while (b > 0 && at - b < kMaxWord && word_byte(text[b - 1]) &&
           !(b >= 2 && text[b - 2] == '\\' && In("nr", text[b - 1])))
      --b;
    while (e < n && e - b <= kMaxWord && word_byte(text[e])) ++e;
    const Span cmd{b, e};
    const Command* c = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command& k) { return equal_lower(cmd, k.word); });
    if (c == std::end(kCommands)) continue;
    const char before = b > 0 ? text[b - 1] : '\n';
    const std::size_t after_break = line_break(e);
    // The wire form: the command's length on the line before ("$4").
    const bool wire = after_break > 0 && length_before(b) != std::string_view::npos;
    // The word before another, as the command's form writes them.
    auto before_word = [&](std::size_t w) { return wire ? wire_before(w) : word_before(w); };
    // Each word in quotes: the monitor's form ("AUTH" "S"), or a client's
    // call or list ('AUTH', 'S'), not a member of an object
    // ({"event":"AUTH","user":"bob"}).
    const bool quoted = [&] {
      if ((before != '"' && before != '\'') || e >= n || text[e] != before) return false;
      std::size_t s = b - 1, z = e + 1;
      while (s > 0 && Blank(text[s - 1])) --s;
      while (z < n && Blank(text[z])) ++z;
      return !(s > 0 && text[s - 1] == ':') && !(z < n && text[z] == ':');
    }();
    // A list tells no command for sure: ["auth", "blocked", "sqli"] is tags;
    // a client library's list of a command in capitals does ('AUTH', 'S').
    const bool listed = quoted && [&] {
      std::size_t i = e + 1;
      while (i < n && Blank(text[i])) ++i;
      return i < n && text[i] == ',';
    }();
    const bool capital = all_of(cmd, [](char ch) { return ch < 'a' || ch > 'z'; });
    // A method called with the user and the password: a database shell's
    // db.auth("bob", "S") or db.changeUserPassword("bob", "S"), a mail or
    // file client library's server.login(USER, 'S'), a cache client's
    // r.auth("S"), PHP's $imap->login('bob', 'S'). The password is the
    // last argument given by place, a string; the user may be a name of the
    // program's (a variable, an attribute), arguments given by name
    // (username="bob") may follow, and a call may go on over lines.
    const bool method = before == '.' || (before == '>' && b >= 2 && text[b - 2] == '-');
    if ((c->word == "auth" || c->word == "login" || c->word == "changeuserpassword") && method &&
        e < n && text[e] == '(') {
      constexpr std::size_t kMaxCall = 256;
      std::vector<std::optional<Span>> call_args;  // a string's characters, or none for a name
      bool named = false;                           // an argument given by name came
      std::size_t i = e + 1;
      auto gap = [&] {
        while (i < n && i - e < kMaxCall && (Blank(text[i]) || text[i] == '\n' || text[i] == '\r')) ++i;
      };
      while (call_args.size() < 3 && i - e < kMaxCall) {
        gap();
        if (!call_args.empty()) {
          if (i >= n || text[i] != ',') break;
          ++i;
          gap();
        }
        if (i >= n) break;
        if (text[i] == '"' || text[i] == '\'') {
          const char q = text[i];
          std::size_t z = i + 1;
          while (z < n && text[z] != q && line_break(z) == 0) z += text[z] == '\\' && z + 1 < n ? 2 : 1;
          if (z >= n || text[z] != q) break;
          call_args.emplace_back(Span{i + 1, z});
          i = z + 1;
          continue;
        }
        std::size_t z = i;
        // A name of the program's: "USER", "self.user", PHP's "$user".
        while (z < n && z - i <= kMaxWord * 2 && (word_byte(text[z]) || In(".$", text[z]))) ++z;
        if (z == i) break;
        i = z;
        // "username=" and what it is given: not counted among the places.
        if (i < n && text[i] == '=' && !(i + 1 < n && text[i + 1] == '=')) {
          ++i;
          gap();
          if (i < n && (text[i] == '"' || text[i] == '\'')) {
            const char q = text[i];
            std::size_t y = i + 1;
            while (y < n && text[y] != q && line_break(y) == 0) y += text[y] == '\\' && y + 1 < n ? 2 : 1;
            if (y >= n || text[y] != q) break;
            i = y + 1;
          } else {
            const std::size_t from = i;
            while (i < n && i - from <= kMaxWord * 2 && (word_byte(text[i]) || In(".$", text[i]))) ++i;
          }
          named = true;
          continue;
        }
        if (named) break;  // a place after a name: not a call read this way
        call_args.emplace_back(std::nullopt);
      }
      gap();
      const bool closed = i < n && text[i] == ')';
      const bool alone = call_args.size() == 1 && c->word == "auth";
      if (closed && (call_args.size() == 2 || alone) && call_args.back())
        spans.push_back(*call_args.back());
      continue;
    }
    if (!wire && !quoted && !(e < n && Blank(text[e]))) continue;
    // Where the words of a command stand, and what tells a command for sure.
    std::size_t mark = b;
    while (mark > 0 && b - mark < 8 && Blank(text[mark - 1])) --mark;
    const char lead = mark > 0 ? text[mark - 1] : '\n';
    const Span prev = before_word(b);
    // An IMAP client's tag before its command: "a001", "A1", "7", ".".
    const bool imap = c->word == "login" || c->word == "authenticate";
    // Where a command may stand: a line's start, past a writer's mark or a
    // prompt, after a quote, "=" or a bracket.
    auto command_lead = [&](char ch) { return In("\n\r:>]\"'=|([{,;`", ch); };
    const char tag_lead = [&] {
      std::size_t s = prev.begin;
      while (s > 0 && Blank(text[s - 1])) --s;
      return s > 0 ? text[s - 1] : '\n';
    }();
    const bool tag = imap && prev.end > prev.begin && prev.end - prev.begin <= 8 &&
                     all_of(prev, [](char ch) { return AlnumByte(ch) || ch == '.'; }) &&
                     std::any_of(text.begin() + static_cast<std::ptrdiff_t>(prev.begin),
                                 text.begin() + static_cast<std::ptrdiff_t>(prev.end),
                                 [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; });
    // A tag that opens its line, or follows who speaks ("C:") or a prompt,
    // tells a command for sure; after a quote or "=" it stands where one may.
    const bool tagged = tag && In("\n\r:>", tag_lead);
    const bool prompt = lead == '>';
    const bool command_place = command_lead(lead) || (tag && command_lead(tag_lead)) ||
                               (mark >= 2 && text[mark - 2] == '\\' && In("nr", lead));
    const bool hello = c->secret == CommandSecret::kAuth && all_of(prev, [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                       equal_lower(before_word(prev.begin), "hello");
    const bool migrate = (c->word == "auth" || c->word == "auth2") && in_migrate(b, wire);
    // The console's own command line: its command follows its flags (not
    // a message the console wrote: "redis-cli: auth failed").
    const bool console = !wire && lead != ':' && c->secret == CommandSecret::kAuth &&
                         earlier(consoles, {"redis-cli"}, b, false);
    const bool sure = !c->plain_word || wire || (quoted && (!listed || capital)) || prompt ||
                      tagged || hello || migrate || console;
    if (c->plain_word && !sure && !command_place) continue;
    if (c->capitals && !sure && !all_of(cmd, [](char ch) { return ch < 'a' || ch > 'z'; })) continue;
    if (c->secret == CommandSecret::kACLRules && !equal_lower(prev, "acl")) continue;

    // The command's arguments, as the protocol reads them. A sentence has
    // more words than a command takes, but where the words before tell the
    // command, its arguments run on: an ACL rule's list, MIGRATE's keys.
    const std::size_t most =
        hello || migrate || c->secret == CommandSecret::kACLRules ? n : kMaxArgs;
    // ">" adds a password and "<" removes one, both in the clear; "#" and
    // "!" give its SHA-256.
    auto acl_rule = [&](const Span& w) {
      if (w.end - w.begin >= 2 && In("><#!", text[w.begin])) spans.push_back({w.begin + 1, w.end});
    };
    // The first arguments are kept; an ACL rule past them is read as it is met.
    std::vector<Span> args;
    std::size_t count = 0;
    bool literal = false;  // an argument sent as IMAP's literal tells the command for sure
    auto take = [&](Span w) {
      ++count;
      if (args.size() <= kMaxArgs) {
        args.push_back(w);
      } else if (c->secret == CommandSecret::kACLRules) {
        acl_rule(w);
      }
    };
    std::size_t end = e;
    if (wire) {
      for (std::size_t i = e; count <= most;) {
        const std::size_t k = line_break(i);
        if (k == 0 || i + k >= n || text[i + k] != '$') break;
        std::size_t d = i + k + 1;
        while (d < n && text[d] >= '0' && text[d] <= '9') ++d;
        const std::size_t k2 = line_break(d);
        if (d == i + k + 1 || k2 == 0) break;
        std::size_t a = d + k2, z = a;
        while (z < n && line_break(z) == 0) ++z;
        take({a, z});
        i = end = z;
      }
    } else {
      // A quote that opens before the command, or before its tag, closes
      // its words.
      const char opening = before == '"' || before == '\'' ? before : tag ? tag_lead : '\0';
      const char enclosing = !quoted && (opening == '"' || opening == '\'') ? opening : '\0';
      std::size_t i = e + (quoted ? 1 : 0);
      while (count <= most) {
        while (i < n && Blank(text[i])) ++i;
        if (quoted && i < n && text[i] == ',') {
          ++i;
          while (i < n && Blank(text[i])) ++i;
        }
        // Quoted words take quoted arguments only; one that names a member
        // says an object, not a command.
        if (quoted && (i >= n || text[i] != before)) break;
        if (i >= n || line_break(i) > 0 || text[i] == enclosing) break;
        // Quoted words end where the quotes do: "['AUTH', 'S'] sent".
        if (quoted && text[i] != '"' && text[i] != '\'') break;
        // A comment after the command: "# ", not a password that starts with "#".
        if (text[i] == '#' && !args.empty() && (i + 1 == n || Blank(text[i + 1]))) break;
        if (text[i] == '"' || text[i] == '\'') {
          const char q = text[i];
          std::size_t z = i + 1;
          while (z < n && text[z] != q && line_break(z) == 0) z += text[z] == '\\' && z + 1 < n ? 2 : 1;
          if (z >= n || text[z] != q) {  // unclosed: the rest of the line
            take({i + 1, z});
            i = z;
            break;
          }
          take({i + 1, z});
          i = z + 1;
          std::size_t y = i;
          while (y < n && Blank(text[y])) ++y;
          if (quoted && y < n && text[y] == ':') {
            count = 0;
            break;
          }
          continue;
        }
        std::size_t z = i;
        while (z < n && !Blank(text[z]) && line_break(z) == 0 && text[z] != enclosing) ++z;
        // A shell's operator ends the command ("add_user bob S && ...").
        const std::string_view w = text.substr(i, z - i);
        if (w == "&&" || w == "||" || w == "|" || w == ";") break;
        take({i, z});
        // IMAP's literal: "{12}" at the line's end, and its 12 bytes open
        // the next line ("{12+}" when the client does not wait). In a
        // transcript ("C: a001 LOGIN bob {12}") the server's continuation
        // may stand between ("S: + Ready"), and the bytes follow the
        // client's mark.
        i = z;
        std::size_t k = line_break(z);
        if (imap && k > 0 && tagged && tag_lead != '\n' && tag_lead != '\r') {
          auto past_mark = [&](std::size_t q) {
            std::size_t m = q;
            while (m < n && !Blank(text[m]) && line_break(m) == 0) ++m;
            const std::string_view mw = text.substr(q, m - q);
            const bool mark = !mw.empty() && (mw.back() == ':' || mw.find_first_not_of("<>-~") == std::string_view::npos);
            return mark && m < n && Blank(text[m]) ? m + 1 : q;
          };
          std::size_t q = past_mark(z + k);
          if (q < n && text[q] == '+' && (q + 1 >= n || Blank(text[q + 1]) || line_break(q + 1) > 0)) {
            while (q < n && line_break(q) == 0) ++q;
            q += line_break(q);
            q = past_mark(q);
          }
          k = q - z;
        }
        if (imap && k > 0 && w.size() >= 3 && w.front() == '{' && w.back() == '}') {
          const std::string_view digits = w.substr(1, w.size() - (w[w.size() - 2] == '+' ? 3 : 2));
          std::size_t bytes = 0;
          if (!digits.empty() && digits.size() <= 4 &&
              std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            for (char ch : digits) bytes = bytes * 10 + static_cast<std::size_t>(ch - '0');
          }
          if (bytes > 0 && z + k + bytes <= n) {
            args.back() = {z + k, z + k + bytes};
            i = z + k + bytes;
            literal = true;
          }
        }
      }
      end = i;
    }
    done = end;
    if (count == 0 || count > most) continue;
    auto word_of = [&](const Span& w) { return text.substr(w.begin, w.end - w.begin); };
    // Where only the place tells a command, a password reads as one.
    auto secret = [&](const Span& w, bool told) {
      if (w.end > w.begin && (sure || told || WeakCommandPassword(word_of(w)))) spans.push_back(w);
    };
    switch (c->secret) {
      case CommandSecret::kAuth:
      case CommandSecret::kSASL: {
        // A mechanism in small letters, as a client may send it, where a
        // command is sure ("a1 authenticate plain ..."), not in prose.
        std::string upper(word_of(args[0]).substr(0, kMaxWord));
        if (sure) {
          std::transform(upper.begin(), upper.end(), upper.begin(),
                         [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch; });
        }
        const std::string_view first = upper;
        if (SASLMechanism(first)) {
          if (count > 2) break;
          if (count == 2) {
            if (SASLMechanism(word_of(args[1]))) break;  // a capability
            spans.push_back(args[1]);
          }
          SASLResponses(text, first, count - 1, end, spans);
          break;
        }
        if (c->secret == CommandSecret::kSASL) break;
        if (hello) {
          if (count >= 2) spans.push_back(args[1]);
        } else if (migrate) {
          spans.push_back(args[0]);
        } else if (count <= 2) {
          secret(args.back(), count == 2 && word_of(args[0]) == "default");
        }
        break;
      }
      case CommandSecret::kUserThenPw:
        if (count == 2 || (migrate && count > 2)) secret(args[1], migrate || literal);
        break;
      case CommandSecret::kAll:
        // A password with blanks where the command is sure; where only the
        // place tells it, one word ("PASS src/a.test.js (5.1 s)" is a test
        // runner's result).
        if (count == 1 || (sure && count <= 4)) {
          for (const Span& w : args) spans.push_back(w);
        }
        break;
      case CommandSecret::kAfterPass:
        if (count >= 2 && count <= 5 && equal_lower(args[0], "pass")) {
          for (std::size_t k = 1; k < count; ++k) spans.push_back(args[k]);
        }
        break;
      // "CONFIG SET requirepass S maxmemory 1gb", "SENTINEL SET m auth-pass S":
      // a setting's value follows its name, whatever follows it.
      case CommandSecret::kOnly:
        if (count == 1 || equal_lower(prev, "set")) spans.push_back(args[0]);
        break;
      case CommandSecret::kSecondOfTwo:
        if (equal_lower(before_word(prev.begin), "set")) {
          spans.push_back(args[0]);
        } else if (count == 2) {
          spans.push_back(args[1]);
        }
        break;
      case CommandSecret::kACLRules:
        for (std::size_t k = 1; k < args.size(); ++k) acl_rule(args[k]);
        break;
    }
  }
}

// A credential told in a sentence without a name to go by: "the password
// is S", "your API key is S.", "the token was 'S'", "password set to
// 'S'". The word after the
// phrase, of at least six bytes, without the punctuation that ends the
// sentence.
void ProseCredentials(std::string_view text, std::vector<Span>& spans) {
  constexpr std::size_t kMinWord = 6;
  constexpr std::string_view kSubjects[] = {"password", "passphrase", "token",   "secret",
                                            "api key",  "api-key",    "api_key", "apikey"};
  // What a value is given with: "set to", "changed to", "reset to".
  auto assigned_before = [&](std::size_t at) -> std::size_t {
    for (std::string_view verb : {" set", " changed", " reset", " updated"}) {
      if (at >= verb.size() &&
          std::equal(verb.begin(), verb.end(),
                     text.begin() + static_cast<std::ptrdiff_t>(at - verb.size()),
                     [](char a, char c) { return a == Lower(c); }))
        return at - verb.size();
    }
    return std::string_view::npos;
  };
  // The verb in small letters or in capitals: one look through the text
  // each.
  // "to" in small letters alone: each verb costs a look through the text.
  for (std::string_view verb : {" is", " IS", " was", " WAS", " to"}) {
    const bool to = verb[1] == 't';
    for (std::size_t at = Find(text, verb); at != std::string_view::npos;
         at = Find(text, verb, at + 1)) {
      const std::size_t after = at + verb.size();
      if (after >= text.size() || !(Blank(text[after]) || text[after] == ':')) continue;
      const std::size_t subject_end = to ? assigned_before(at) : at;
      if (subject_end == std::string_view::npos) continue;
      bool named = false;
      for (std::string_view subject : kSubjects) {
        if (subject_end < subject.size()) continue;
        const std::size_t b = subject_end - subject.size();
        if (b > 0 && (AlnumByte(text[b - 1]) || text[b - 1] == '_')) continue;
        named = std::equal(subject.begin(), subject.end(), text.begin() + static_cast<std::ptrdiff_t>(b),
                           [](char a, char c) { return a == Lower(c); });
        if (named) break;
      }
      if (!named) continue;
      std::size_t v = after;
      while (v < text.size() && Blank(text[v])) ++v;
      if (v < text.size() && text[v] == ':') ++v;
      while (v < text.size() && Blank(text[v])) ++v;
      const bool quoted = v < text.size() && In("\"'`", text[v]);
      if (quoted) ++v;
      // Masked already: its closing "]" is no sentence's end to cut off.
      if (text.compare(v, kRedacted.size(), kRedacted) == 0) continue;
      std::size_t e = v;
      while (e < text.size() && !In(" \t\r\n\"'`,;", text[e])) ++e;
      while (e > v && In(".!?)]", text[e - 1])) --e;
      // "password set to expire", "token reset to default": a word of
      // small letters after "to" goes on with the sentence.
      if (to && !quoted &&
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(v),
                      text.begin() + static_cast<std::ptrdiff_t>(e),
                      [](char c) { return c >= 'a' && c <= 'z'; }))
        continue;
      // "the token is Bearer X": the scheme's pass hides what follows it.
      // "the password is incorrect", "token was expired": a status.
      if (e - v >= kMinWord && !AuthScheme(text.substr(v, e - v))) PushValue(text, {v, e}, spans);
    }
  }
}

// A line of a password file (PostgreSQL's ~/.pgpass, what its tools echo):
// "host:port:database:user:password", the port digits or "*", the host a
// name or an address (a letter, a "." or "*": no MAC address or clock), the
// database and the user named with a letter or "*", no blank before the
// password, which runs to the line's end.
void PasswordFileLines(std::string_view text, std::vector<Span>& spans) {
  constexpr std::size_t kFields = 4, kMaxPort = 5;
  const char* p = text.data();
  const std::size_t n = text.size();
  auto field_byte = [](char c) {
    return AlnumByte(c) || c == '.' || c == '-' || c == '_' || c == '*';
  };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*'; };
  // A line is read only where a colon is followed by a port and a colon.
  auto port_after = [&](std::size_t colon) {
    std::size_t k = colon + 1;
    if (k < n && p[k] == '*') return k + 1 < n && p[k + 1] == ':';
    while (k < n && k - colon <= kMaxPort && p[k] >= '0' && p[k] <= '9') ++k;
    return k > colon + 1 && k < n && p[k] == ':';
  };
  // Line by line, from the first colon of the text on: a line is read
  // where field bytes run from its start to that colon (most lines stop at
  // a blank first), else the look goes on after its end.
  for (std::size_t line = 0; line < n;) {
    const void* hit = std::memchr(p + line, ':', n - line);
    if (hit == nullptr) return;
    const std::size_t colon = static_cast<const char*>(hit) - p;
    std::size_t k = line;
    while (k < colon && field_byte(p[k])) ++k;
    // Lines without a colon before the colon's own: read from its start.
    std::size_t last_break = colon;
    for (std::size_t b = k; b < colon; ++b)
      if (p[b] == '\n') last_break = b;
    if (last_break < colon) {
      line = last_break + 1;
      continue;
    }
    const void* eol = std::memchr(p + colon, '\n', n - colon);
    const std::size_t end = eol == nullptr ? n : static_cast<const char*>(eol) - p;
    const std::size_t start = line;
    line = end + 1;
    if (k < colon || k == start || !port_after(colon)) continue;
    std::size_t i = start, fields = 0;
    bool ok = true;
    std::array<bool, kFields> named{};
    std::size_t port = 0;
    for (; i < end && fields < kFields; ++i) {
      const char c = p[i];
      if (c == ':') {
        ok = i > start && p[i - 1] != ':' && (fields != 1 || (port > 0 && port <= kMaxPort));
        if (!ok) break;
        ++fields;
        continue;
      }
      if (!field_byte(c)) {
        ok = false;
        break;
      }
      if (fields == 1) {
        ok = (c >= '0' && c <= '9') || (c == '*' && port == 0);
        if (!ok) break;
        ++port;
      }
      named[fields] = named[fields] || letter(c) || (fields == 0 && c == '.');
    }
    if (!ok || fields < kFields || !named[0] || !named[2] || !named[3]) continue;
    std::size_t e = end;
    if (e > i && p[e - 1] == '\r') --e;
    if (e > i) spans.push_back({i, e});
  }
}

// SQL's "IDENTIFIED BY 'x'", "[WITH] PASSWORD 'x'" (CREATE USER, ALTER
// ROLE) and "PASSWORD('x')": the quoted literal ("SET PASSWORD FOR account = 'x'" is
// FormFields').
void SQLPasswords(std::string_view text, std::vector<Span>& spans) {
  NextStop eol_at(text, "\n");
  for (std::string_view kw :
       {"IDENTIFIED BY", "identified by", "PASSWORD", "password", "Password"}) {
    for (std::size_t at = Find(text, kw); at != std::string_view::npos;
         at = Find(text, kw, at + kw.size())) {
      if (at > 0 && (AlnumByte(text[at - 1]) || text[at - 1] == '_')) continue;
      std::size_t p = at + kw.size();
      // MySQL's hashing function: "SET PASSWORD FOR u = PASSWORD('x')".
      const bool call = kw.size() == 8 && p < text.size() && text[p] == '(';
      if (p >= text.size() || !(Blank(text[p]) || call)) continue;
      if (call) ++p;
      while (p < text.size() && Blank(text[p])) ++p;
      // MySQL's "IDENTIFIED BY PASSWORD '*hash'".
      if (kw.size() > 8 &&
          (text.compare(p, 8, "PASSWORD") == 0 || text.compare(p, 8, "password") == 0)) {
        p += 8;
        while (p < text.size() && Blank(text[p])) ++p;
      }
      if (p >= text.size() || (text[p] != '\'' && text[p] != '"')) continue;
      if (auto v = QuotedAt(text, p, eol_at); v && v->end > v->begin) spans.push_back(*v);
    }
  }
}

// PuTTY's key file names how many lines its private part takes.
void PuttyPrivateLines(std::string_view text, std::vector<Span>& spans) {
  constexpr std::string_view kMarker = "Private-Lines:";
  for (std::size_t at = Find(text, kMarker); at != std::string_view::npos;
       at = Find(text, kMarker, at + kMarker.size())) {
    std::size_t p = at + kMarker.size();
    while (p < text.size() && Blank(text[p])) ++p;
    std::size_t count = 0, d = p;
    while (d < text.size() && d - p < 4 && text[d] >= '0' && text[d] <= '9')
      count = count * 10 + static_cast<std::size_t>(text[d++] - '0');
    if (d == p) continue;
    std::size_t line = d;
    while (line < text.size() && BreakAt(text, line) == 0) ++line;
    for (std::size_t k = 0; k < count && line < text.size(); ++k) {
      std::size_t b = line + BreakAt(text, line), e = b;
      while (e < text.size() && BreakAt(text, e) == 0 && text[e] != '"') ++e;
      if (e > b) spans.push_back({b, e});
      line = e;
      if (line < text.size() && text[line] == '"') break;
    }
  }
}

// Private key blocks and certificates. A key block cut short (an excerpt's
// end) is hidden to the end of the text: its first lines are as secret as
// the rest.
// blocks: every block BEGIN to END, in order, those hidden and the public
// ones (a certificate request, a public key) that stay.
void PemBlocks(std::string_view text, std::vector<Span>& spans, std::vector<Span>& blocks) {
  constexpr std::string_view kBegin = "-----BEGIN ", kCert = "CERTIFICATE-----",
                             kKeyEnd = "PRIVATE KEY-----", kEnd = "-----END ";
  NextText cert_end(text, "-----END CERTIFICATE-----"), key_end(text, kKeyEnd);
  for (std::size_t at = Find(text, kBegin); at != std::string_view::npos;
       at = Find(text, kBegin, at + 1)) {
    std::size_t label = at + kBegin.size();
    std::size_t close = Find(text.substr(0, std::min(text.size(), label + 64)), "-----", label);
    if (close == std::string_view::npos) continue;
    std::string_view header = text.substr(label, close + 5 - label);
    std::size_t end = text.size();
    if (header == kCert) {
      std::size_t e = cert_end.From(close + 5);
      if (e == text.size()) continue;
      end = e + kEnd.size() + kCert.size();
    } else if (header.ends_with(kKeyEnd) &&
               std::all_of(header.begin(), header.end() - kKeyEnd.size(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
               })) {
      // The first "PRIVATE KEY-----" after the header that closes an END
      // line; with none the rest of the text.
      for (std::size_t e = key_end.From(close + 5); e < text.size(); e = key_end.From(e + 1)) {
        std::size_t b = e;
        while (b > close && e - b <= 64 && text[b - 1] != '-') --b;
        if (b >= 5 && text.compare(b - 5, kEnd.size(), kEnd) == 0) {
          end = e + kKeyEnd.size();
          break;
        }
      }
    } else if (header.size() > 5 && Contains(header, "PRIVATE KEY") &&
               std::all_of(header.begin(), header.end() - 5, [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
               })) {
      // Another label that says private key ("PGP PRIVATE KEY BLOCK"):
      // up to its own END line, or the rest of the text.
      std::string end_line = std::string(kEnd) + std::string(header);
      std::size_t e = Find(text, end_line, close + 5);
      if (e != std::string_view::npos) end = e + end_line.size();
    } else {
      // Public material: kept, and its base64 is no key's body.
      std::string end_line = std::string(kEnd) + std::string(header);
      std::size_t e = Find(text, end_line, close + 5);
      if (e == std::string_view::npos) continue;
      blocks.push_back({at, e + end_line.size()});
      at = e + end_line.size() - 1;
      continue;
    }
    spans.push_back({at, end});
    blocks.push_back({at, end});
    at = end - 1;
  }
}

// "svc:pw@10.0.0.5:8080" with no scheme before it, as nginx quotes an
// upstream it cannot resolve.
void BareUserInfo(std::string_view text, std::vector<Span>& spans) {
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t b = UserInfoBefore(text, at);
    if (b != std::string_view::npos) spans.push_back({b, at});
  }
}

// scheme://user:password@host: the user information, whoever reads it could
// log in.
void URLUserInfo(std::string_view text, std::vector<Span>& spans) {
  NextStop authority_end(text, "/?#\\ \t\r\n\"'`<>");
  std::size_t last_end = std::string_view::npos, last_at = std::string_view::npos;
  for (std::size_t s = text.find("://"); s != std::string_view::npos; s = text.find("://", s + 3)) {
    std::size_t begin = s + 3;
    std::size_t e = authority_end.From(begin);
    // The last "@" before the authority's end, found once per end.
    if (e != last_end) {
      last_end = e;
      last_at = std::string_view::npos;
      for (std::size_t i = e; i > begin; --i) {
        if (text[i - 1] == '@') {
          last_at = i - 1;
          break;
        }
      }
    }
    if (last_at != std::string_view::npos && last_at > begin) spans.push_back({begin, last_at});
  }
}

// Whether a ModSecurity target ("REQUEST_COOKIES:sid", "ARGS:password",
// "REQUEST_HEADERS:Authorization") holds a credential.
bool SecretTarget(std::string_view var, std::string_view name) {
  if (var == "REQUEST_COOKIES") return true;
  if (var.ends_with("_NAMES")) return false;
  return !name.empty() && IsSecretName(name);
}

// The nginx directives that carry a credential, and which of their
// arguments it is; more_set_headers and the like take "Name: value" and are
// ColonPairs'.
enum class Carries {
  kNamedValue,  // a header, parameter or variable name, then its value
  kAll,         // every argument: a signing secret inside an expression
  kSecond,      // the second argument: an HMAC's key
};
struct Directive {
  std::string_view name;
  Carries carries;
};
constexpr Directive kDirectives[] = {
    {"proxy_set_header", Carries::kNamedValue}, {"grpc_set_header", Carries::kNamedValue},
    {"fastcgi_param", Carries::kNamedValue},    {"uwsgi_param", Carries::kNamedValue},
    {"scgi_param", Carries::kNamedValue},       {"add_header", Carries::kNamedValue},
    {"add_trailer", Carries::kNamedValue},      {"set", Carries::kNamedValue},
    {"secure_link_md5", Carries::kAll},         {"secure_link_secret", Carries::kAll},
    {"set_hmac_sha1", Carries::kSecond},        {"set_hmac_sha256", Carries::kSecond},
};

// One argument of an nginx directive at i, which may stand on a later line
// than the one before it: [begin, end) of its text without quotes, and the
// index after it.
struct Arg {
  std::size_t begin, end, next;
};
std::optional<Arg> NginxArg(std::string_view text, std::size_t i) {
  while (i < text.size() && (Blank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
  if (i >= text.size() || In(";{}", text[i])) return std::nullopt;
  if (text[i] == '"' || text[i] == '\'') {
    char q = text[i];
    std::size_t e = i + 1;
    while (e < text.size() && text[e] != q) e += text[e] == '\\' ? 2 : 1;
    e = std::min(e, text.size());
    return Arg{i + 1, e, std::min(e + 1, text.size())};
  }
  std::size_t e = i;
  while (e < text.size() && !In(" \t;\r\n", text[e])) e += text[e] == '\\' ? 2 : 1;
  e = std::min(e, text.size());
  return Arg{i, e, e};
}

// Whether a directive's name can stand at at: after a delimiter (also a
// quote, as nginx's own messages quote a directive) and before a blank or a
// line break.
bool DirectiveAt(std::string_view text, std::size_t at, std::size_t len) {
  if (at > 0 && !std::strchr(" \t\r\n;{}\"'", text[at - 1])) return false;
  std::size_t after = at + len;
  return after < text.size() && (Blank(text[after]) || text[after] == '\r' || text[after] == '\n');
}

// proxy_set_header Authorization "Basic ..."; set $api_token "..."; and
// their kind: the value argument, and everything else up to the
// directive's end on the value's line when the value is left unquoted.
void HeaderDirectives(std::string_view text, unsigned triggers, std::vector<Span>& spans) {
  // Each directive but "set" has a "_" followed by "se", "pa", "he", "tr",
  // "li" or "hm": most texts have few "_".
  bool any = false;
  for (std::size_t u = text.find('_'); !any && u != std::string_view::npos;
       u = text.find('_', u + 1)) {
    std::string_view next = text.substr(u + 1, 2);
    any = next == "se" || next == "pa" || next == "he" || next == "tr" || next == "li" ||
          next == "hm";
  }
  for (const auto& d : kDirectives) {
    // A directive is looked for where its trigger is: a secret name for the
    // named values, "set " for set, the signing directives' own names.
    bool set = d.name == "set";
    unsigned need = set ? (kSet | kName) : d.carries == Carries::kNamedValue ? kName : kSigning;
    if ((triggers & need) != need || (!set && !any)) continue;
    NextStop directive_end(text, ";\r\n"), statement_end(text, ";{}");
    for (std::size_t at = Find(text, d.name); at != std::string_view::npos;
         at = Find(text, d.name, at + d.name.size())) {
      if (!DirectiveAt(text, at, d.name.size())) continue;
      std::size_t after = at + d.name.size();
      if (d.carries == Carries::kAll) {
        auto first = NginxArg(text, after);
        if (!first) continue;
        std::size_t end = statement_end.From(first->begin);
        while (end > first->begin && In(" \t\r\n\"'", text[end - 1])) --end;
        if (end > first->begin) spans.push_back({first->begin, end});
        continue;
      }
      auto name = NginxArg(text, after);
      if (!name) continue;
      std::string_view n = text.substr(name->begin, name->end - name->begin);
      if (d.carries == Carries::kSecond) {
        auto key = NginxArg(text, name->next);
        if (key && key->end > key->begin) spans.push_back({key->begin, key->end});
        continue;
      }
      if (d.name == "set") {
        if (!n.starts_with('$')) continue;
        n.remove_prefix(1);
      }
      if (!IsSecretName(n)) continue;
      auto value = NginxArg(text, name->next);
      if (!value) continue;
      std::size_t end = value->end;
      if (value->begin == value->next) {  // unquoted: up to the ";" on its line
        end = std::max(end, directive_end.From(end));
        while (end > value->begin && Blank(text[end - 1])) --end;
      }
      if (end > value->begin) spans.push_back({value->begin, end});
    }
  }
}

// The literal of a rule on a credential, as the audit log's section K lists
// the rules that matched: SecRule ARGS:password "@streq X" hides X.
void RuleLiterals(std::string_view text, std::vector<Span>& spans) {
  constexpr std::string_view kSecRule = "SecRule";
  for (std::size_t at = Find(text, kSecRule); at != std::string_view::npos;
       at = Find(text, kSecRule, at + kSecRule.size())) {
    if (!DirectiveAt(text, at, kSecRule.size())) continue;
    auto targets = NginxArg(text, at + kSecRule.size());
    if (!targets) continue;
    bool secret = false;
    std::string_view list = text.substr(targets->begin, targets->end - targets->begin);
    for (std::size_t b = 0; b <= list.size() && !secret;) {
      std::size_t e = std::min(list.find('|', b), list.size());
      std::string_view t = list.substr(b, e - b);
      while (!t.empty() && (t.front() == '!' || t.front() == '&')) t.remove_prefix(1);
      std::size_t colon = t.find(':');
      secret = SecretTarget(t.substr(0, colon),
                            colon == std::string_view::npos ? "" : t.substr(colon + 1));
      b = e + 1;
    }
    if (!secret) continue;
    auto op = NginxArg(text, targets->next);
    if (!op) continue;
    std::size_t v = op->begin;
    if (v < op->end && text[v] == '!') ++v;
    if (v < op->end && text[v] == '@') {
      while (v < op->end && !Blank(text[v])) ++v;
      while (v < op->end && Blank(text[v])) ++v;
    }
    std::size_t end = op->end;
    if (end > v && text[end - 1] == '\\') --end;  // the \" of a JSON string
    if (end > v) spans.push_back({v, end});
  }
}

// A line break as the text spells it: raw, or escaped inside a JSON string.
struct Breaks {
  std::string_view blank_line, next_part;
};
constexpr Breaks kBreaks[] = {
    {"\r\n\r\n", "\r\n--"},
    {"\n\n", "\n--"},
    {"\\r\\n\\r\\n", "\\r\\n--"},
    {"\\n\\n", "\\n--"},
};

// Whether a Content-Disposition header's field name says credential: the
// "name" parameter in any case, quoted (also as \" inside a JSON string) or
// bare, and RFC 5987's "name*=UTF-8''..."; both read through
// percent-encoding, as the server that receives the form reads them.
bool SecretDispositionName(std::string_view header) {
  for (std::size_t b = 0; b < header.size();) {
    std::size_t e = std::min(header.find(';', b), header.size());
    std::string_view param = header.substr(b, e - b);
    b = e + 1;
    while (!param.empty()) {
      if (In(" \t\r\n", param.front())) {
        param.remove_prefix(1);
      } else if (param.starts_with("\\r") || param.starts_with("\\n")) {
        param.remove_prefix(2);
      } else {
        break;
      }
    }
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = param.substr(0, eq);
    while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
    const bool extended = name.size() == 5 && name.back() == '*';
    if (extended) name.remove_suffix(1);
    if (name.size() != 4 || LowerCopy(name) != "name") continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && Blank(value.front())) value.remove_prefix(1);
    if (value.starts_with("\\\"")) {
      value = value.substr(2, value.find("\\\"", 2) - 2);
    } else if (value.starts_with("\"")) {
      value = value.substr(1, value.find('"', 1) - 1);
    } else {
      std::size_t end = 0;
      while (end < value.size() && !In(" \t\r\n\\", value[end])) ++end;
      value = value.substr(0, end);
    }
    if (extended) {
      std::size_t q = value.find('\'');
      q = q == std::string_view::npos ? q : value.find('\'', q + 1);
      if (q != std::string_view::npos) value.remove_prefix(q + 1);
    }
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto hex = [](char c) {
        c = Lower(c);
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 &&
          hex(value[i + 2]) >= 0) {
        decoded.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
        i += 2;
      } else {
        decoded.push_back(value[i]);
      }
    }
    if (IsSecretName(decoded)) return true;
  }
  return false;
}

// A multipart form field with a secret name: the part's body, from the
// blank line after its headers to the next boundary. The part's
// Content-Disposition header is read whole, lines folded onto it included.
void MultipartFields(std::string_view text, const std::vector<std::size_t>& colons,
                     std::vector<Span>& spans) {
  // A part's headers are short: its blank line is looked for this far.
  constexpr std::size_t kHeadersWindow = 1024;
  std::vector<NextText> next_part;
  for (const auto& b : kBreaks) next_part.emplace_back(text, b.next_part);
  // The header's name before one of the text's colons, in any case.
  constexpr std::string_view kHeader = "content-disposition";
  for (std::size_t colon : colons) {
    if (colon >= kHeader.size()) {
      std::size_t k = 0;
      const std::size_t at = colon - kHeader.size();
      while (k < kHeader.size() && Lower(text[at + k]) == kHeader[k]) ++k;
      if (k < kHeader.size()) continue;
      // The header's value, lines folded onto it included.
      const std::size_t h = colon + 1;
      std::size_t header_end = h;
      while (header_end < text.size() && header_end - h < kHeadersWindow) {
        std::size_t brk = BreakAt(text, header_end);
        if (brk == 0) {
          ++header_end;
        } else if (header_end + brk < text.size() && Blank(text[header_end + brk])) {
          header_end += brk;  // folded onto the next line
        } else {
          break;
        }
      }
      if (!SecretDispositionName(text.substr(h, header_end - h))) continue;
      // The nearest blank line of any spelling ends the part's headers.
      std::size_t body = std::string_view::npos;
      const Breaks* form = nullptr;
      const std::size_t from = header_end;
      std::string_view headers = text.substr(from, kHeadersWindow);
      for (const auto& b : kBreaks) {
        std::size_t f = headers.find(b.blank_line);
        if (f != std::string_view::npos && (body == std::string_view::npos || f < body)) {
          body = f;
          form = &b;
        }
      }
      if (form == nullptr) continue;
      std::size_t begin = from + body + form->blank_line.size();
      std::size_t end = next_part[form - kBreaks].From(begin);
      if (end == text.size()) {
        // Cut short (a truncated body): up to the end of the JSON string, or
        // of the text.
        if (form->blank_line.front() == '\\') {
          std::size_t e = begin;
          while (e < text.size() && text[e] != '"') e += text[e] == '\\' ? 2 : 1;
          end = std::min(e, text.size());
        }
      }
      if (end > begin) spans.push_back({begin, end});
    }
  }
}

// Whether a ModSecurity target is a request's body or its arguments whole
// or by a name that says nothing ("XML:/*", "REQUEST_BODY", "ARGS:q"): a
// value there can be a credential sent under any name, or none.
bool BodyTarget(std::string_view var) {
  return var == "XML" || var == "JSON" || var == "REQUEST_BODY" || var == "ARGS" ||
         var == "ARGS_POST" || var == "ARGS_GET";
}

// The words of a body target's value that have a token's shape: eight
// bytes or more of a token's alphabet, mixing letters with digits or
// capitals. An attack's payload (quotes, brackets, blanks) stays readable.
void TokenWords(std::string_view text, std::size_t b, std::size_t end, std::vector<Span>& spans) {
  auto token_char = [](char c) { return AlnumChar(c) || In("-_+/=.~", c); };
  for (std::size_t i = b; i < end;) {
    if (!token_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < end && token_char(text[e])) ++e;
    if (e - i >= 8 && SecretShaped(text.substr(i, e - i))) spans.push_back({i, e});
    i = e;
  }
}

// The end of a value that ModSecurity wrote into a message: the message's
// own quote (raw, or escaped in a JSON string), a line break, or the end.
std::size_t NoteValueEnd(std::string_view text, std::size_t v, NextStop& quote_or_break) {
  std::size_t e = quote_or_break.From(v);
  if (e > v && e < text.size() && text[e] == '"' && text[e - 1] == '\\') --e;
  return e;
}

// What a rule saw in a credential: "Matched Data: X found within
// REQUEST_COOKIES:sid: VALUE" hides X and VALUE; "against variable
// `ARGS:password' (Value: `VALUE' )" hides VALUE.
void RuleNotes(std::string_view text, std::vector<Span>& spans) {
  NextStop note_end(text, "\"\r\n"), quote_or_line(text, "\"\n"), apostrophe(text, "'");
  constexpr std::string_view kMatched = "Matched Data: ";
  NextText matched_at(text, kMatched), value_close(text, "' )");
  std::size_t last_matched = std::string_view::npos, matched_scan = 0;
  constexpr std::string_view kWithin = "found within ";
  for (std::size_t at = Find(text, kWithin); at != std::string_view::npos;
       at = Find(text, kWithin, at + kWithin.size())) {
    std::size_t v = at + kWithin.size();
    std::size_t e = v;
    while (e < text.size() && VarChar(text[e])) ++e;
    std::string_view var = text.substr(v, e - v);
    std::string_view name;
    if (e < text.size() && text[e] == ':') {
      std::size_t n = e + 1;
      std::size_t ne = n;
      while (ne < text.size() && text[ne] != ':' && !In(" \t\r\n\"'", text[ne])) ++ne;
      name = text.substr(n, ne - n);
      e = ne;
    }
    if (var.empty()) continue;
    if (!SecretTarget(var, name)) {
      // "ARGS:q: VALUE", or with no name "REQUEST_BODY: VALUE".
      std::size_t b = e + 1 < text.size() && text[e] == ':' && text[e + 1] == ' ' ? e + 2
                      : name.empty() && e < text.size() && text[e] == ' ' && text[e - 1] == ':'
                          ? e + 1
                          : std::string_view::npos;
      if (BodyTarget(var) && b != std::string_view::npos)
        TokenWords(text, b, NoteValueEnd(text, b, note_end), spans);
      continue;
    }
    // The last "Matched Data: " before this note, when nothing (a quote, a
    // line break) ends the note in between.
    for (std::size_t f = matched_at.From(matched_scan); f < at; f = matched_at.From(matched_scan)) {
      last_matched = f;
      matched_scan = f + 1;
    }
    std::size_t m = last_matched;
    if (m != std::string_view::npos && quote_or_line.From(m) >= at) {
      std::size_t b = m + kMatched.size();
      std::size_t end = at > b && text[at - 1] == ' ' ? at - 1 : at;
      if (end > b) spans.push_back({b, end});
    }
    if (e + 1 < text.size() && text[e] == ':' && text[e + 1] == ' ') {
      std::size_t b = e + 2;
      std::size_t end = NoteValueEnd(text, b, note_end);
      if (end > b) spans.push_back({b, end});
    }
  }
  constexpr std::string_view kVariable = "against variable `";
  for (std::size_t at = Find(text, kVariable); at != std::string_view::npos;
       at = Find(text, kVariable, at + kVariable.size())) {
    std::size_t v = at + kVariable.size();
    std::size_t e = v;
    while (e < text.size() && VarChar(text[e])) ++e;
    std::string_view var = text.substr(v, e - v);
    std::string_view name;
    std::size_t close = apostrophe.From(e);
    if (close == text.size()) continue;
    if (text[e] == ':') name = text.substr(e + 1, close - e - 1);
    if (var.empty()) continue;
    const bool secret = SecretTarget(var, name);
    if (!secret && !BodyTarget(var)) continue;
    constexpr std::string_view kValue = " (Value: `";
    if (text.compare(close + 1, kValue.size(), kValue) != 0) continue;
    std::size_t b = close + 1 + kValue.size();
    std::size_t end = std::min(value_close.From(b), NoteValueEnd(text, b, note_end));
    if (!secret) {
      TokenWords(text, b, end, spans);
    } else if (end > b) {
      spans.push_back({b, end});
    }
  }
}

}  // namespace

namespace {

std::optional<std::string> FoldLookalikes(std::string_view text, std::vector<std::size_t>* from);

// The rule on one name, or one part of a composite name.
bool SecretPart(std::string_view name) {
  if (name.size() < 2 || name.size() > 64) return false;
  // Every credential's name holds a needle of one, or a "pw" or "code"
  // glued to a word: most names hold neither and are passed at one look.
  if (!NeedleWithin(name) && !GluedPwOrCode(name)) return false;
  // The names a credential is most often given, whole: no word to judge.
  if (internal::SensitiveKeyName(name)) return true;
  switch (internal::JudgeNameWords(name)) {
    case internal::NameWords::kCredential:
      return true;
    case internal::NameWords::kAttribute:
      return false;
    case internal::NameWords::kNone:
      break;
  }
  if (internal::SensitiveKeyWords(name)) return true;
  std::string k;
  internal::LowerWithoutOtherWords(name, k);
  // Short form-field spellings and key names that the JSON member names do
  // not cover ("proxy-authorization", "x-auth-token" are covered there);
  // "auth" also names "X-Auth" and "auth_key", but "author" and
  // "authority" are not secrets.
  if (k == "session" || k.ends_with("sessionid") || k.ends_with("session_id") ||
      k.ends_with("sessid") || Contains(k, "jwt") || Contains(k, "passphrase") ||
      Contains(k, "credential") || Contains(k, "access_key") || Contains(k, "access-key") ||
      Contains(k, "accesskey") || Contains(k, "private_key") || Contains(k, "private-key"))
    return true;
  return Contains(k, "auth") && (!Contains(k, "author") || Contains(k, "authoriz"));
}

}  // namespace

bool IsSecretName(std::string_view name) {
  if (name.size() < 2 || name.size() > 96) return false;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; })) {
    // Read as a reader sees it: "pass\u00adword", a fullwidth name.
    std::vector<std::size_t> from;
    if (auto folded = FoldLookalikes(name, &from)) return IsSecretName(*folded);
  }
  if (name.size() > 64) return false;
  if (SecretPart(name)) return true;
  if (name.find_first_of("[]%.:") == std::string_view::npos) return false;
  // A composite name: "user[password]", its URL-encoded "user%5Bpwd%5D",
  // "tx.api_key". Each part is judged alone.
  std::string plain;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      std::string code = LowerCopy(name.substr(i + 1, 2));
      if (code == "5b" || code == "5d" || code == "2e") {
        plain.push_back('.');
        i += 2;
        continue;
      }
    }
    plain.push_back(name[i]);
  }
  for (std::size_t b = 0; b < plain.size();) {
    std::size_t e = plain.find_first_of("[].:", b);
    if (e == std::string::npos) e = plain.size();
    if (SecretPart(std::string_view(plain).substr(b, e - b))) return true;
    b = e + 1;
  }
  return false;
}

namespace {

// How far a text was decoded to reach the masker.
struct Reading {
  int decodings = 0;
  // Decoded from a URL or form: a blank in a value was "+" or "%20", the
  // value's own.
  bool blanks_in_values = false;
  // Read again with its lookalike characters folded (FoldLookalikes).
  bool folded = false;
};
// Text encoded twice ("%2570") is still read; three times is no text a
// server reads.
constexpr int kMaxDecodings = 2;

void Collect(std::string_view text, const Reading& r, std::vector<Span>& spans);

// The names of a credential in other scripts that are read as their
// English names: a small allowed set, not every language. Password:
// Russian and Ukrainian "пароль", Spanish "contraseña", Polish "hasło",
// Chinese "密码"/"密碼"/"口令", Japanese "パスワード", Korean "비밀번호";
// token: Russian "токен", Chinese "令牌"; secret: Russian "секрет",
// Chinese "密钥". (German and French names in Latin letters are
// SecretWord's.) Cyrillic in small letters, capitalised and in capitals;
// the ASCII letters of a Latin name in any case.
struct Translation {
  std::string_view text;  // as written, its wide letters in one case
  std::size_t wide_at;    // where its first byte beyond ASCII stands
  std::string_view as;
};
constexpr Translation kTranslations[] = {
    {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", 0, "password"},  // пароль
    {"\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", 0, "password"},  // Пароль
    {"\xD0\x9F\xD0\x90\xD0\xA0\xD0\x9E\xD0\x9B\xD0\xAC", 0, "password"},  // ПАРОЛЬ
    {"\xD1\x82\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD", 0, "token"},               // токен
    {"\xD0\xA2\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD", 0, "token"},               // Токен
    {"\xD0\xA2\xD0\x9E\xD0\x9A\xD0\x95\xD0\x9D", 0, "token"},               // ТОКЕН
    {"\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82", 0, "secret"},    // секрет
    {"\xD0\xA1\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82", 0, "secret"},    // Секрет
    {"\xD0\xA1\xD0\x95\xD0\x9A\xD0\xA0\xD0\x95\xD0\xA2", 0, "secret"},    // СЕКРЕТ
    {"contrase\xC3\xB1" "a", 8, "password"},                                       // contraseña
    {"contrase\xC3\x91" "a", 8, "password"},                                       // CONTRASEÑA
    {"has\xC5\x82o", 3, "password"},                                               // hasło
    {"HAS\xC5\x81O", 3, "password"},                                               // HASŁO
    {"\xE5\xAF\x86\xE7\xA0\x81", 0, "password"},                                 // 密码
    {"\xE5\xAF\x86\xE7\xA2\xBC", 0, "password"},                                 // 密碼
    {"\xE5\x8F\xA3\xE4\xBB\xA4", 0, "password"},                                 // 口令
    {"\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89", 0,
     "password"},                                                                     // パスワード
    {"\xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8", 0, "password"},  // 비밀번호
    {"\xE4\xBB\xA4\xE7\x89\x8C", 0, "token"},                                   // 令牌
    {"\xE5\xAF\x86\xE9\x92\xA5", 0, "secret"},                                  // 密钥
};

// The translated name whose first wide byte is text[i], if one is there.
const Translation* TranslatedNameAt(std::string_view text, std::size_t i) {
  for (const Translation& t : kTranslations) {
    if (i < t.wide_at || text.size() - (i - t.wide_at) < t.text.size()) continue;
    const std::string_view at = text.substr(i - t.wide_at, t.text.size());
    if (at.substr(t.wide_at) != t.text.substr(t.wide_at)) continue;
    if (std::equal(t.text.begin(), t.text.begin() + static_cast<std::ptrdiff_t>(t.wide_at),
                   at.begin(), [](char a, char b) { return Lower(a) == Lower(b); }))
      return &t;
  }
  return nullptr;
}

// Characters a reader reads as ASCII, or does not see, folded: no-break
// and other wide spaces read as a blank; the soft hyphen, zero-width
// characters and the byte-order mark drop out; fullwidth ASCII reads as
// ASCII; an overlong encoding of an ASCII byte (what "%C0%BD" decodes to)
// reads as that byte; Cyrillic letters drawn as Latin ones read as those
// where a run of them touches a Latin letter ("p\u0430ssword"), so that
// words of Cyrillic text stay as they are; a credential's name in another
// script reads as its English name (kTranslations). The folded text, with where
// each of its bytes came from in *from (one more entry: text's end);
// nullopt when nothing folds.
std::optional<std::string> FoldLookalikes(std::string_view text, std::vector<std::size_t>* from) {
  auto latin = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  // The Latin letter a Cyrillic one at i is drawn as, or 0.
  auto cyrillic = [&](std::size_t i) -> char {
    if (i + 1 >= text.size()) return 0;
    const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
    if (a == 0xD0) {
      switch (b) {
        case 0x90:
          return 'A';
        case 0x92:
          return 'B';
        case 0x95:
          return 'E';
        case 0x9A:
          return 'K';
        case 0x9C:
          return 'M';
        case 0x9D:
          return 'H';
        case 0x9E:
          return 'O';
        case 0xA0:
          return 'P';
        case 0xA1:
          return 'C';
        case 0xA2:
          return 'T';
        case 0xA5:
          return 'X';
        case 0xB0:
          return 'a';
        case 0xB5:
          return 'e';
        case 0xBE:
          return 'o';
        default:
          return 0;
      }
    }
    if (a == 0xD1) {
      switch (b) {
        case 0x80:
          return 'p';
        case 0x81:
          return 'c';
        case 0x83:
          return 'y';
        case 0x85:
          return 'x';
        case 0x95:
          return 's';
        case 0x96:
          return 'i';
        case 0x98:
          return 'j';
        default:
          return 0;
      }
    }
    return 0;
  };
  // Nothing is copied before the first character that folds: most text
  // beyond ASCII holds none.
  std::string out;
  bool changed = false;
  const std::size_t n = text.size();
  auto emit = [&](char c, std::size_t at) {
    if (!changed) return;
    out.push_back(c);
    from->push_back(at);
  };
  auto start = [&](std::size_t at) {
    if (changed) return;
    changed = true;
    out.assign(text.substr(0, at));
    from->resize(at);
    for (std::size_t k = 0; k < at; ++k) (*from)[k] = k;
  };
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      emit(text[i], i);
      ++i;
      continue;
    }
    if (auto t = c >= 0xC0 ? TranslatedNameAt(text, i) : nullptr) {
      // Read as the English name it translates; the ASCII letters before
      // its first wide one were passed on already and are taken back.
      const std::size_t b = i - t->wide_at;
      if (changed) {
        out.resize(out.size() - t->wide_at);
        from->resize(from->size() - t->wide_at);
      } else {
        start(b);
      }
      for (char a : t->as) emit(a, b);
      i = b + t->text.size();
      continue;
    }
    const auto c1 = i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto c2 = i + 2 < n ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (cyrillic(i) != 0) {
      // A run of lookalikes, folded when a Latin letter stands at either end.
      std::size_t e = i;
      while (cyrillic(e) != 0) e += 2;
      const bool touches = (i > 0 && latin(static_cast<unsigned char>(text[i - 1]))) ||
                           (e < n && latin(static_cast<unsigned char>(text[e])));
      if (touches) start(i);
      for (std::size_t k = i; k < e; k += 2) {
        if (touches) {
          emit(cyrillic(k), k);
        } else {
          emit(text[k], k);
          emit(text[k + 1], k + 1);
        }
      }
      i = e;
      continue;
    }
    // What the character at i reads as (-1: nothing) and its length; 0
    // when it reads as itself.
    int as = -1;
    std::size_t len = 0;
    if (c == 0xC2 && c1 == 0xA0) {
      as = ' ';
      len = 2;
    } else if (c == 0xC2 && c1 == 0xAD) {
      len = 2;
    } else if ((c == 0xC0 || c == 0xC1) && (c1 & 0xC0) == 0x80) {
      as = ((c & 1) << 6) | (c1 & 0x3F);
      len = 2;
    } else if (c == 0xE0 && c1 == 0x80 && (c2 & 0xC0) == 0x80) {
      as = c2 & 0x3F;
      len = 3;
    } else if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xAF)) {
      as = ' ';
      len = 3;  // the wide spaces
    } else if ((c == 0xE2 && c1 == 0x80 && c2 >= 0x8B && c2 <= 0x8D) ||
               (c == 0xE2 && c1 == 0x81 && c2 == 0xA0) || (c == 0xEF && c1 == 0xBB && c2 == 0xBF)) {
      len = 3;  // zero-width
    } else if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) {
      as = ' ';
      len = 3;
    } else if (c == 0xEF && ((c1 == 0xBC && c2 >= 0x81 && c2 <= 0xBF) ||
                             (c1 == 0xBD && c2 >= 0x80 && c2 <= 0x9E))) {
      as = 0x21 + ((c1 - 0xBC) << 6) + c2 - 0x81;
      len = 3;  // U+FF01..U+FF5E: "!".."~"
    }
    if (len == 0) {
      emit(text[i], i);
      ++i;
      continue;
    }
    start(i);
    if (as >= 0) emit(static_cast<char>(as), i);
    i += len;
  }
  if (!changed) return std::nullopt;
  from->push_back(n);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An HTML character reference at i ("&quot;", "&#34;", "&#x22;") for a
// character of ASCII: its length, and the character in *byte; 0 when none.
std::size_t EntityAt(std::string_view text, std::size_t i, char* byte) {
  constexpr std::size_t kMaxEntity = 8;
  const std::size_t semi = text.substr(i, kMaxEntity).find(';');
  if (semi == std::string_view::npos || semi < 3) return 0;
  std::string_view name = text.substr(i + 1, semi - 1);
  constexpr std::pair<std::string_view, char> kNamed[] = {
      {"quot", '"'}, {"apos", '\''}, {"amp", '&'},    {"lt", '<'},
      {"gt", '>'},   {"colon", ':'}, {"equals", '='}, {"sol", '/'}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      *byte = c;
      return semi + 1;
    }
  }
  if (name[0] != '#') return 0;
  unsigned code = 0;
  const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  for (char d : digits) {
    int v = HexDigit(d);
    if (v < 0 || (!hex && v > 9)) return 0;
    code = code * (hex ? 16 : 10) + static_cast<unsigned>(v);
  }
  if (code == 0 || code >= 0x80) return 0;
  *byte = static_cast<char>(code);
  return semi + 1;
}

// The byte an escape at i stands for ("%3D", nginx's "\x3D", "&quot;"),
// with its length; 0 when no escape starts there.
std::size_t EscapeAt(std::string_view text, std::size_t i, char* byte) {
  if (text[i] == '&') return EntityAt(text, i, byte);
  std::size_t h = 0;
  if (text[i] == '%') {
    h = i + 1;
  } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
    h = i + 2;
  } else {
    return 0;
  }
  if (h + 2 > text.size()) return 0;
  int hi = HexDigit(text[h]), lo = HexDigit(text[h + 1]);
  if (hi < 0 || lo < 0) return 0;
  *byte = static_cast<char>(hi * 16 + lo);
  return h + 2 - i;
}

// Where a run of encoded text stops: a blank, a line break, a quote, an
// angle bracket, a backslash that escapes nothing here.
bool RunStop(std::string_view text, std::size_t i) {
  char unused;
  return In(" \t\r\n\"'<>`", text[i]) || (text[i] == '\\' && EscapeAt(text, i, &unused) == 0);
}

// Percent-escapes, nginx's "\xHH", HTML's character references and "+" for
// a blank, as a reader (and the server, or a browser) reads them: each run of text that holds one
// is decoded and masked as any text, and what is found there hides the bytes it was decoded from
// ("pass%77ord=x", a key uploaded as "-----BEGIN+PRIVATE+KEY-----%0D%0A...").
// A run of "+" alone is read only where the text holds something to look
// for (plus): "+" is common in base64, and without a marker nothing in the
// decoded run is found.
// blocks: the text's PEM blocks in order; their base64 is no encoded text
// ("+" is a digit of it, not a blank), and each is judged whole already.
void EncodedRuns(std::string_view text, bool plus, const Reading& r,
                 const std::vector<Span>& blocks, std::vector<Span>& spans) {
  const char* base = text.data();
  auto next_of = [&](char c, std::size_t from) -> std::size_t {
    if (from >= text.size()) return text.size();
    const void* hit = std::memchr(base + from, c, text.size() - from);
    return hit == nullptr ? text.size() : static_cast<const char*>(hit) - base;
  };
  std::size_t pct = next_of('%', 0), bs = next_of('\\', 0), amp = next_of('&', 0);
  std::size_t pl = plus ? next_of('+', 0) : text.size();
  // Past a run or a block, each marker is looked for again only if it
  // stands behind: searched again from where it already stands ahead, a
  // text of many short runs and no '%' would be read whole for each run.
  auto move_past = [&](std::size_t from) {
    if (pct < from) pct = next_of('%', from);
    if (bs < from) bs = next_of('\\', from);
    if (amp < from) amp = next_of('&', from);
    if (plus && pl < from) pl = next_of('+', from);
  };
  std::size_t done = 0;  // runs end at or before it
  std::string decoded;
  std::vector<std::size_t> from;  // decoded byte -> its first encoded byte
  std::vector<Span> found;
  std::size_t next_block = 0;
  while (true) {
    std::size_t i = std::min({pct, bs, amp, pl});
    if (i >= text.size()) break;
    while (next_block < blocks.size() && blocks[next_block].end <= i) ++next_block;
    if (next_block < blocks.size() && blocks[next_block].begin <= i) {
      done = std::max(done, blocks[next_block].end);
      move_past(done);
      continue;
    }
    char byte;
    const bool marker = text[i] == '+' || EscapeAt(text, i, &byte) != 0;
    if (!marker || i < done) {
      if (i == pct) pct = next_of('%', i + 1);
      if (i == bs) bs = next_of('\\', i + 1);
      if (i == amp) amp = next_of('&', i + 1);
      if (i == pl) pl = next_of('+', i + 1);
      continue;
    }
    std::size_t b = i;
    while (b > done && !RunStop(text, b - 1)) --b;
    std::size_t e = i;
    const std::size_t limit = next_block < blocks.size() ? blocks[next_block].begin : text.size();
    while (e < limit && !RunStop(text, e)) {
      std::size_t len = EscapeAt(text, e, &byte);
      e += len == 0 ? 1 : len;
    }
    e = std::min(e, limit);
    decoded.clear();
    from.clear();
    for (std::size_t k = b; k < e;) {
      from.push_back(k - b);
      std::size_t len = EscapeAt(text, k, &byte);
      if (len == 0) byte = text[k] == '+' ? ' ' : text[k];
      decoded.push_back(byte);
      k += len == 0 ? 1 : len;
    }
    from.push_back(e - b);
    found.clear();
    Collect(decoded, Reading{r.decodings + 1, true, false}, found);
    for (const auto& f : found) spans.push_back({b + from[f.begin], b + from[f.end]});
    done = e;
    move_past(e);
  }
}

// Lua's decimal escapes ("\112assword" for "password"), each of a printable
// character (a regular expression's "\1" is none): the text with them read,
// with where each of its bytes came from in *from (one more entry: text's
// end); nullopt when none stands in text.
std::optional<std::string> DecimalEscapesRead(std::string_view text,
                                              std::vector<std::size_t>* from) {
  constexpr std::size_t kMaxDigits = 3;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Most texts hold no backslash before a digit: found by memchr alone.
  std::size_t start = text.size();
  for (const void* hit = std::memchr(text.data(), '\\', text.size()); hit != nullptr;) {
    const std::size_t at = static_cast<const char*>(hit) - text.data();
    if (at + 1 < text.size() && digit(text[at + 1])) {
      start = at;
      break;
    }
    hit = std::memchr(text.data() + at + 1, '\\', text.size() - at - 1);
  }
  if (start == text.size()) return std::nullopt;
  std::string out;
  bool changed = false;
  for (std::size_t i = start; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && digit(text[i + 1])) {
      unsigned code = 0;
      std::size_t k = i + 1;
      for (; k < text.size() && k - i <= kMaxDigits && digit(text[k]); ++k)
        code = code * 10 + static_cast<unsigned>(text[k] - '0');
      if (code >= 0x20 && code < 0x7F) {
        if (!changed) {
          out.assign(text.substr(0, i));
          from->resize(i);
          for (std::size_t j = 0; j < i; ++j) (*from)[j] = j;
          changed = true;
        }
        out.push_back(static_cast<char>(code));
        from->push_back(i);
        i = k;
        continue;
      }
    }
    if (changed) {
      out.push_back(text[i]);
      from->push_back(i);
    }
    ++i;
  }
  if (!changed) return std::nullopt;
  from->push_back(text.size());
  return out;
}

void Collect(std::string_view text, const Reading& r, std::vector<Span>& spans) {
  const Found found = Triggers(text);
  const unsigned triggers = found.triggers;
  if ((triggers & kWide) && !r.folded) {
    // Read again as a reader sees it, what is found there hiding the
    // characters it was folded from.
    std::vector<std::size_t> from;
    if (auto folded = FoldLookalikes(text, &from)) {
      std::vector<Span> found_folded;
      Reading again = r;
      again.folded = true;
      Collect(*folded, again, found_folded);
      for (const auto& f : found_folded) spans.push_back({from[f.begin], from[f.end]});
    }
  }
  if ((triggers & kEscape) && r.decodings < kMaxDecodings) {
    std::vector<std::size_t> from;
    if (auto read = DecimalEscapesRead(text, &from)) {
      std::vector<Span> found_read;
      Collect(*read, Reading{r.decodings + 1, r.blanks_in_values, r.folded}, found_read);
      for (const auto& f : found_read) spans.push_back({from[f.begin], from[f.end]});
    }
  }
  // A member name spelled with JSON escapes ("\u0070assword") holds no
  // name's needle until it is read as a decoder reads it.
  if (!(triggers & kName) && (triggers & kEscape) && Find(text, "\\u00") != std::string_view::npos)
    JSONMembers(text, Colons(text), spans);
  if (triggers & kName) {
    const auto colons = Colons(text);
    ColonPairs(text, colons, spans);
    JSONMembers(text, colons, spans);
    FormFields(text, r.blanks_in_values, spans);
    QuotedCallPairs(text, spans);
    HtmlFields(text, spans);
    MultipartFields(text, colons, spans);
    RuleNotes(text, spans);
    ProseCredentials(text, spans);
    NamedWords(text, found.names, spans);
    if (triggers & kRule) RuleLiterals(text, spans);
  } else if (found.markers & kBackquote) {
    // ModSecurity's note on a body names no credential, and may hold one;
    // its messages quote the rule's operator and variable with "`".
    RuleNotes(text, spans);
  }
  if (triggers & (kName | kCommand)) {
    std::vector<std::size_t> words;
    std::merge(found.names.begin(), found.names.end(), found.commands.begin(),
               found.commands.end(), std::back_inserter(words));
    ProtocolCommands(text, words, spans);
  }
  if ((triggers & (kFlag | kName)) || text.starts_with("--")) CommandFlags(text, spans);
  if (triggers & kShortFlag) ShortFlags(text, spans);
  if (triggers & kSQL) SQLPasswords(text, spans);
  PasswordFileLines(text, spans);
  if (triggers & (kName | kSigning)) HeaderDirectives(text, triggers, spans);
  if (triggers & kScheme) SchemeCredentials(text, found.schemes, spans);
  std::vector<Span> blocks;
  if (triggers & kPem) {
    PemBlocks(text, spans, blocks);
    if (blocks.empty() && Find(text, "-----begin ") != std::string_view::npos) {
      // A private key's armour in small letters, as hand edits write it:
      // no parser reads it, but the key inside is as secret. Read with the
      // armour's lines in capitals, every byte where it was.
      std::string upper(text);
      for (std::string_view marker : {"-----begin ", "-----end "}) {
        for (std::size_t at = Find(text, marker); at != std::string_view::npos;
             at = Find(text, marker, at + 1)) {
          const std::size_t stop = std::min(text.size(), at + marker.size() + 64);
          const std::size_t close = Find(text.substr(0, stop), "-----", at + marker.size());
          if (close == std::string_view::npos ||
              text.substr(at, close - at).find("private key") == std::string_view::npos)
            continue;
          for (std::size_t i = at; i < close; ++i) {
            if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
          }
        }
      }
      PemBlocks(upper, spans, blocks);
    }
  }
  if (triggers & kPutty) PuttyPrivateLines(text, spans);
  if (text.size() >= kMinShape) Shapes(text, blocks, spans);
  if (triggers & kJWT) BareJWTs(text, spans);
  // A break raw, or escaped ("\\n", an escape byte).
  if ((found.markers & kNewline) || (triggers & kEscape))
    WrappedTokens(text, (triggers & kEscape) != 0, blocks, spans);
  if ((found.markers & kSlash) && (found.markers & (kEquals | kFlowSegment)))
    internal::URLCredentialSpans(text, spans);
  if (triggers & kUserInfo) {
    URLUserInfo(text, spans);
    BareUserInfo(text, spans);
  }
  if ((triggers & kEscape) && r.decodings < kMaxDecodings)
    EncodedRuns(text, (triggers & ~kEscape) != 0, r, blocks, spans);
}

}  // namespace

namespace internal {

void CollectSpans(std::string_view text, std::vector<Span>& spans) { Collect(text, {}, spans); }

void TokenShapeSpans(std::string_view text, std::vector<Span>& spans) {
  Shapes(text, {}, spans);
  BareJWTs(text, spans);
}

void ApplySpans(std::string_view text, std::vector<Span>& spans, std::string* out) {
  Apply(text, spans, out);
}

PlainScans::PlainScans() : was_(t_plain_scans) { t_plain_scans = true; }
PlainScans::~PlainScans() { t_plain_scans = was_; }

unsigned TriggerBits(std::string_view text, std::vector<std::size_t>* schemes) {
  Found f = Triggers(text);
  if (schemes != nullptr) *schemes = std::move(f.schemes);
  return f.triggers | f.markers << 16;
}

std::size_t FindText(std::string_view text, std::string_view needle, std::size_t from) {
  return Find(text, needle, from);
}

std::vector<std::size_t> ColonPositions(std::string_view text) { return Colons(text); }

bool HeadHoldsTrigger(std::string_view head) { return AnyTriggerWithin(head); }

std::size_t FirstShapeRun(std::string_view text) { return FirstLongRun(text); }

bool StatusOnly(std::string_view value) { return StatusValue(value); }

}  // namespace internal

bool MaskSecretsInto(std::string_view text, std::string* out) {
  std::vector<Span> spans;
  Collect(text, {}, spans);
  if (spans.empty()) return false;
  Apply(text, spans, out);
  return true;
}

std::size_t CharacterReferenceAt(std::string_view text, std::size_t i, char* byte) {
  return i < text.size() && text[i] == '&' ? EntityAt(text, i, byte) : 0;
}

std::string MaskSecrets(std::string_view text) {
  std::string out;
  if (!MaskSecretsInto(text, &out)) return std::string(text);
  return out;
}

std::string WithoutUserInfo(std::string_view url) {
  std::size_t s = url.find("://");
  std::size_t begin = s == std::string_view::npos ? 0 : s + 3;
  std::size_t e = begin;
  std::size_t at = std::string_view::npos;
  while (e < url.size() && !In("/?#", url[e])) {
    if (url[e] == '@') at = e;
    ++e;
  }
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, begin)) + std::string(url.substr(at + 1));
}

}  // namespace nv::logmask
