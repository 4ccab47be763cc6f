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
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerCopy(std::string_view s) {
  std::string k(s);
  std::transform(k.begin(), k.end(), k.begin(), Lower);
  return k;
}

bool Contains(std::string_view lower, std::string_view part) {
  return lower.find(part) != std::string_view::npos;
}

// What a text holds that the passes look for, found in one scan: each pass
// runs only on texts that hold its trigger, and most texts hold none, so
// masking them costs that one scan.
enum Trigger : unsigned {
  kName = 1,      // a word every secret name holds
  kScheme = 2,    // "Bearer", "Basic"
  kPem = 4,       // "-----BEGIN"
  kUserInfo = 8,  // "user:password@"
  kSigning = 16,  // nginx directives that carry a signing secret
  kRule = 32,     // "SecRule"
  kFlag = 64,     // " --" of a command line's flag
  kSet = 128,     // nginx's "set"
};
struct Needle {
  std::string_view text;  // lower case
  unsigned trigger;
};
constexpr Needle kNeedles[] = {
    {"auth", kName},        {"cookie", kName},     {"pass", kName},
    {"pwd", kName},         {"token", kName},      {"secret", kName},
    {"key", kName},         {"pin", kName},        {"jwt", kName},
    {"sess", kName},        {"credential", kName}, {"bearer", kScheme},
    {"basic", kScheme},     {"-----begin", kPem},  {"secure_link", kSigning},
    {"set_hmac", kSigning}, {"secrule ", kRule},   {" --", kFlag},
    {"set ", kSet},         {"set\t", kSet},
};

static_assert(std::size(kNeedles) <= 32);

// For each lower-case pair of bytes, the needles that start with it (bit i
// for kNeedles[i]), so that a position is compared with those alone.
const std::array<std::uint32_t, 65536>& NeedleStarts() {
  static const auto table = [] {
    std::array<std::uint32_t, 65536> t{};
    for (std::size_t i = 0; i < std::size(kNeedles); ++i) {
      const auto n = kNeedles[i].text;
      t[static_cast<unsigned char>(n[0]) << 8 | static_cast<unsigned char>(n[1])] |= 1u << i;
    }
    return t;
  }();
  return table;
}

// The triggers of the needles that text holds at i.
unsigned NeedleAt(std::string_view text, std::size_t i) {
  if (i + 2 > text.size()) return 0;
  std::uint32_t candidates = NeedleStarts()[static_cast<unsigned char>(Lower(text[i])) << 8 |
                                            static_cast<unsigned char>(Lower(text[i + 1]))];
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

bool In(const char* set, char c);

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
// AVX2 (most that run the node do). Returns where it stopped.
template <typename Look>
__attribute__((target("avx2"))) std::size_t ScanAVX2(const unsigned char* p, std::size_t n,
                                                     Look& look) {
  // Loaded here: lambdas and initialisers would not see this function's
  // target.
  const auto& t = TrigramNibbles();
  __m256i low[3], high[3];
  for (std::size_t k = 0; k < 3; ++k) {
    low[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.low[k])));
    high[k] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.high[k])));
  }
  const __m256i bit5 = _mm256_set1_epi8(0x20);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i at_sign = _mm256_set1_epi8('`');
  std::size_t at = 0;
  for (; at + 34 <= n; at += 32) {
    __m256i groups = _mm256_set1_epi8(-1);
    __m256i x0{};
    for (std::size_t k = 0; k < 3; ++k) {
      __m256i x = _mm256_or_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + k)), bit5);
      if (k == 0) x0 = x;
      __m256i lo = _mm256_shuffle_epi8(low[k], _mm256_and_si256(x, nibble));
      __m256i hi =
          _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
      groups = _mm256_and_si256(groups, _mm256_and_si256(lo, hi));
    }
    auto candidates = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, zero)));
    candidates |= static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, at_sign)));
    for (; candidates != 0; candidates &= candidates - 1) {
      look(at + static_cast<std::size_t>(std::countr_zero(candidates)));
    }
  }
  return at;
}
#endif

// The triggers a text holds, and where its "Bearer" and "Basic" stand (in
// any case), so that their pass looks there alone.
struct Found {
  unsigned triggers = 0;
  std::vector<std::size_t> schemes;
};
Found Triggers(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  Found result;
  unsigned& found = result.triggers;
  // A position whose three bytes are a needle's first three is checked
  // exactly, an "@" for the user information before it.
  auto look_at = [&](std::size_t at) {
    if (p[at] == '@') {
      if (UserInfoBefore(raw, at) != std::string_view::npos) found |= kUserInfo;
    } else {
      unsigned here = NeedleAt(raw, at);
      if (here & kScheme) result.schemes.push_back(at);
      found |= here;
    }
  };
  std::size_t at = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) at = ScanAVX2(p, n, look_at);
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
  for (; at + 18 <= n; at += 16) {
    __m128i x0 = load(at), x1 = load(at + 1), x2 = load(at + 2);
    __m128i any = _mm_cmpeq_epi8(x0, at_sign);
    for (const auto& l : lanes) {
      any = _mm_or_si128(
          any, _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(x0, l.b0), _mm_cmpeq_epi8(x1, l.b1)),
                             _mm_cmpeq_epi8(x2, l.b2)));
    }
    for (auto hits = static_cast<unsigned>(_mm_movemask_epi8(any)); hits != 0; hits &= hits - 1) {
      look_at(at + static_cast<std::size_t>(std::countr_zero(hits)));
    }
  }
#endif
  // The rest (all of it without SSE2): each position's three bytes, folded
  // to their low five bits, looked up in a set of the needles' first three.
  const auto& set = NeedleTrigrams();
  for (; at < n; ++at) {
    if (p[at] == '@') {
      look_at(at);
      continue;
    }
    if (at + 3 > n) continue;
    std::uint32_t h = Trigram(p + at);
    if ((set[h >> 6] >> (h & 63) & 1) != 0) look_at(at);
  }
  return result;
}

// Whether a needle of a secret name stands somewhere in text, looked for
// through the set of first three bytes as above.
bool NeedleWithin(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto& set = NeedleTrigrams();
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    std::uint32_t h = Trigram(p + i);
    if ((set[h >> 6] >> (h & 63) & 1) == 0) continue;
    if (NeedleAt(text, i) & kName) return true;
  }
  return false;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Where needle (two bytes or more) first starts in [p, p + n), thirty-two
// positions a step: a position whose byte is the needle's first and whose
// byte needle.size() - 1 on is its last is compared whole. Returns n when
// there is none; the last stretch, too short for a step, is left to
// memmem, from the returned *stop.
__attribute__((target("avx2"))) std::size_t FindAVX2(const char* p, std::size_t n,
                                                     std::string_view needle, std::size_t* stop) {
  const std::size_t last = needle.size() - 1;
  const __m256i first_byte = _mm256_set1_epi8(needle.front());
  const __m256i last_byte = _mm256_set1_epi8(needle.back());
  std::size_t at = 0;
  for (; at + last + 32 <= n; at += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + last));
    auto hits = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first_byte), _mm256_cmpeq_epi8(b, last_byte))));
    for (; hits != 0; hits &= hits - 1) {
      std::size_t i = at + static_cast<std::size_t>(std::countr_zero(hits));
      if (std::memcmp(p + i + 1, needle.data() + 1, last - 1) == 0) return i;
    }
  }
  *stop = at;
  return n;
}
#endif

// text.find(needle, from), which stops at every byte equal to the needle's
// first: for needles such as "add_header" or "scgi_param" that is a good
// part of any text. Each pass looks for its markers with it, so it looks at
// a needle's first and last bytes together, many positions at a time.
std::size_t Find(std::string_view text, std::string_view needle, std::size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const char* p = text.data() + from;
  std::size_t n = text.size() - from;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && needle.size() >= 2) {
    std::size_t stop = 0;
    std::size_t i = FindAVX2(p, n, needle, &stop);
    if (i < n) return from + i;
    p += stop;
    n -= stop;
    from += stop;
  }
#endif
  const void* hit = ::memmem(p, n, needle.data(), needle.size());
  if (hit == nullptr) return std::string_view::npos;
  return from + static_cast<std::size_t>(static_cast<const char*>(hit) - p);
}

struct Span {
  std::size_t begin, end;  // the bytes replaced by kRedacted
};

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

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Whether c is one of the bytes of set. A NUL byte is in no set: a value
// that holds one goes on past it.
bool In(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The first position at or after i that holds a byte of set, or the text's
// end. A pass asks with i growing; a stretch already scanned is not scanned
// again, so a hostile text of many names and no delimiters stays linear.
class NextStop {
 public:
  NextStop(std::string_view text, const char* set) : text_(text) {
    for (const char* c = set; *c != '\0'; ++c) {
      auto u = static_cast<unsigned char>(*c);
      bits_[u >> 6] |= std::uint64_t{1} << (u & 63);
    }
    if (std::strlen(set) == 1) single_ = set[0];
  }
  std::size_t From(std::size_t i) {
    if (scanned_ && i >= from_ && i <= stop_) return stop_;
    std::size_t e = i;
    if (single_ != '\0') {
      e = std::min(text_.find(single_, i), text_.size());
    } else {
      while (e < text_.size() && !Stops(text_[e])) ++e;
    }
    scanned_ = true;
    from_ = i;
    stop_ = e;
    return e;
  }

 private:
  bool Stops(char c) const {
    auto u = static_cast<unsigned char>(c);
    return (bits_[u >> 6] >> (u & 63) & 1) != 0;
  }
  std::string_view text_;
  // The set as bits, one a byte value; a set of one byte is looked for
  // with find, which is memchr.
  std::array<std::uint64_t, 4> bits_{};
  char single_ = '\0';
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
  if (avx2) at = ColonsAVX2(text, out);
#endif
  for (at = text.find(':', at); at != std::string_view::npos; at = text.find(':', at + 1)) {
    out.push_back(at);
  }
  return out;
}

// "name: value" with a secret name: a header line (the name opens the line)
// hides the rest of the line; inside a line ("app[7]: password: x", a
// more_set_headers argument) the value's word, or the scheme and the word
// after it.
void ColonPairs(std::string_view text, const std::vector<std::size_t>& colons,
                std::vector<Span>& spans) {
  NextStop eol_at(text, "\n"), word_at(text, " \t\r\n\"'`,;}&\\"), cookie_at(text, "\\\r\n\"'`}");
  for (std::size_t colon : colons) {
    std::size_t k = colon;
    while (k > 0 && colon - k <= 64 && TokenChar(text[k - 1])) --k;
    if (k == colon) continue;
    if (k > 0 && !std::strchr(" \t\r\n\"'{,;([`", text[k - 1])) continue;
    if (colon + 1 < text.size() && text[colon + 1] == '/') continue;  // a URL's scheme
    std::string_view key = text.substr(k, colon - k);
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
    std::size_t end = v;
    if (header_line) {
      end = eol;
      if (end > v && text[end - 1] == '\r') --end;
    } else {
      auto word_end = [&](std::size_t from) { return std::min(stop_at.From(from), eol); };
      end = word_end(v);
      if (end < eol && Blank(text[end]) && AuthScheme(text.substr(v, end - v))) {
        std::size_t next = end;
        while (next < eol && Blank(text[next])) ++next;
        end = std::max(end, word_end(next));
      }
    }
    if (end > v) spans.push_back({v, end});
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
    std::string k = LowerCopy(key);
    bool is_value = k == "value";
    if (!is_value && k != "type" && k != "name" && k != "id" && k != "field" && k != "kind" &&
        k != "key")
      return;
    std::size_t begin = v + (escaped ? 2 : 1);
    Span value{begin, std::max(begin, StringEnd(text, v, escaped))};
    if (is_value) {
      if (typed_ && SameObject(text, *typed_, key_begin)) {
        if (value.end > value.begin) spans.push_back(value);
      } else {
        value_ = {key_begin, value};
      }
    } else {
      if (!IsSecretName(text.substr(value.begin, value.end - value.begin))) return;
      if (value_ && SameObject(text, value_->first, key_begin) &&
          value_->second.end > value_->second.begin)
        spans.push_back(value_->second);
      typed_ = key_begin;
    }
  }

 private:
  static bool SameObject(std::string_view text, std::size_t a, std::size_t b) {
    constexpr std::size_t kMaxObject = 1024;
    if (b < a || b - a > kMaxObject) return false;
    std::string_view between = text.substr(a, b - a);
    return between.find_first_of("{}") == std::string_view::npos;
  }
  std::optional<std::size_t> typed_;
  std::optional<std::pair<std::size_t, Span>> value_;
};

void JSONMembers(std::string_view text, const std::vector<std::size_t>& colons,
                 std::vector<Span>& spans) {
  NextStop value_at(text, ",}]\\\r\n \t");
  TypedValues typed;
  std::size_t list_end = 0;  // members before it sit in a list already hidden
  for (std::size_t colon : colons) {
    if (colon < list_end) continue;
    std::size_t j = colon;
    while (j > 0 && Blank(text[j - 1])) --j;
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
    if (key.find('\\') != std::string_view::npos) continue;
    std::size_t v = colon + 1;
    while (v < text.size() && Blank(text[v])) ++v;
    if (v >= text.size()) continue;
    bool string_value = escaped ? text.compare(v, 2, "\\\"") == 0 : text[v] == '"';
    if (!IsSecretName(key)) {
      if (string_value) typed.Member(text, key, key_begin, v, escaped, spans);
      continue;
    }
    if (string_value) {
      std::size_t e = StringEnd(text, v, escaped);
      std::size_t begin = v + (escaped ? 2 : 1);
      if (e > begin) spans.push_back({begin, e});
    } else if (text[v] == '[') {
      // A list of values ("Authorization": ["..."]): each string in it.
      std::size_t e = v + 1;
      while (e < text.size() && text[e] != ']') {
        if (escaped ? text.compare(e, 2, "\\\"") == 0 : text[e] == '"') {
          std::size_t begin = e + (escaped ? 2 : 1);
          std::size_t end = StringEnd(text, e, escaped);
          if (end > begin) spans.push_back({begin, end});
          e = end + (escaped ? 2 : 1);
        } else {
          ++e;
        }
      }
      list_end = e;
    } else if (text[v] != '{') {
      std::size_t e = value_at.From(v);
      if (e > v) spans.push_back({v, e});
    }
  }
}

bool Token68Char(char c) {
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
void FormFields(std::string_view text, std::vector<Span>& spans) {
  NextStop value_at(text, "&;\"'\\ \t\r\n"), eol_at(text, "\n"), phrase_at(text, "\"',}\\\r\n");
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq + 1 < text.size() && text[eq + 1] == '=') continue;  // a comparison
    std::size_t j = eq;
    while (j > 0 && eq - j < 8 && Blank(text[j - 1])) --j;
    std::size_t k = j;
    while (k > 0 && j - k <= 64 && NameChar(text[k - 1])) --k;
    if (k == j) continue;
    if (k > 0 && !std::strchr("&?#;:=$ \t\r\n\"',({", text[k - 1])) continue;
    std::string_view name = text.substr(k, j - k);
    if (!IsSecretName(name)) continue;
    std::size_t v = eq + 1;
    while (v < text.size() && Blank(text[v])) ++v;
    if (auto q = QuotedAt(text, v, eol_at)) {
      if (q->end > q->begin) spans.push_back(*q);
      continue;
    }
    std::size_t e = value_at.From(v);
    if (e < text.size() && e > v && Blank(text[e]) && Contains(LowerCopy(name), "authoriz")) {
      // "authorization = Basic x y": the words up to a quote, comma or brace.
      e = phrase_at.From(v);
      while (e > v && Blank(text[e - 1])) --e;
    } else {
      e = SchemeCredentialEnd(text, v, e);
    }
    if (e > v) spans.push_back({v, e});
  }
}

// "--api-key X", "--password 'X'": a command line's flag with a secret name
// and the word after it ("--api-key=X" is FormFields').
void CommandFlags(std::string_view text, std::vector<Span>& spans) {
  NextStop word_at(text, " \t\r\n\"'`;&|"), eol_at(text, "\n");
  // After a blank, as a command line spells them, or opening the text (an
  // argument list on its own).
  for (std::size_t at = text.starts_with("--") ? 0 : Find(text, " --");
       at != std::string_view::npos; at = Find(text, " --", at + 1)) {
    if (text[at] == ' ') ++at;
    std::size_t n = at + 2, ne = n;
    while (ne < text.size() && ne - n <= 64 && TokenChar(text[ne])) ++ne;
    if (ne == n || ne >= text.size() || !Blank(text[ne])) continue;
    if (!IsSecretName(text.substr(n, ne - n))) continue;
    std::size_t v = ne;
    while (v < text.size() && Blank(text[v])) ++v;
    if (v >= text.size() || text[v] == '-') continue;
    if (auto q = QuotedAt(text, v, eol_at)) {
      if (q->end > q->begin) spans.push_back(*q);
      continue;
    }
    std::size_t e = word_at.From(v);
    if (e > v) spans.push_back({v, e});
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
    if (v >= text.size() || !Blank(text[v])) continue;
    while (v < text.size() && Blank(text[v])) ++v;
    std::size_t e = v;
    while (e < text.size() && Token68Char(text[e])) ++e;
    while (e < text.size() && text[e] == '=') ++e;
    if (e == v || (sc->basic && !LooksEncoded(text.substr(v, e - v)))) continue;
    spans.push_back({v, e});
  }
}

// Private key blocks and certificates. A key block cut short (an excerpt's
// end) is hidden to the end of the text: its first lines are as secret as
// the rest.
void PemBlocks(std::string_view text, std::vector<Span>& spans) {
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
    } else {
      continue;
    }
    spans.push_back({at, end});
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

// A multipart form field with a secret name: the part's body, from the
// blank line after its headers to the next boundary.
void MultipartFields(std::string_view text, std::vector<Span>& spans) {
  constexpr std::string_view kName = "name=";
  // A part's headers are short: its blank line is looked for this far.
  constexpr std::size_t kHeadersWindow = 1024;
  std::vector<NextText> next_part;
  for (const auto& b : kBreaks) next_part.emplace_back(text, b.next_part);
  for (std::size_t at = Find(text, kName); at != std::string_view::npos;
       at = Find(text, kName, at + kName.size())) {
    if (at == 0 || !std::strchr(" ;\t", text[at - 1])) continue;
    std::size_t n = at + kName.size();
    std::size_t name_begin = n, name_end = n;
    if (text.compare(n, 2, "\\\"") == 0) {
      name_begin = n + 2;
      name_end = text.find("\\\"", name_begin);
    } else if (n < text.size() && text[n] == '"') {
      name_begin = n + 1;
      name_end = text.find('"', name_begin);
    } else {
      while (name_end < text.size() && TokenChar(text[name_end])) ++name_end;
    }
    if (name_end == std::string_view::npos || name_end <= name_begin) continue;
    if (!IsSecretName(text.substr(name_begin, name_end - name_begin))) continue;
    // Only in a Content-Disposition header, which is short: looked for just
    // before the name, on the same line (a JSON string spells its line
    // breaks "\n").
    constexpr std::size_t kHeaderWindow = 256;
    std::size_t back = at > kHeaderWindow ? at - kHeaderWindow : 0;
    std::string window = LowerCopy(text.substr(back, at - back));
    std::size_t cd = window.rfind("content-disposition:");
    if (cd == std::string::npos || window.find('\n', cd) != std::string::npos ||
        window.find("\\n", cd) != std::string::npos)
      continue;
    // The nearest blank line of any spelling ends the part's headers.
    std::size_t body = std::string_view::npos;
    const Breaks* form = nullptr;
    std::string_view headers = text.substr(name_end, kHeadersWindow);
    for (const auto& b : kBreaks) {
      std::size_t f = headers.find(b.blank_line);
      if (f != std::string_view::npos && (body == std::string_view::npos || f < body)) {
        body = f;
        form = &b;
      }
    }
    if (form == nullptr) continue;
    std::size_t begin = name_end + body + form->blank_line.size();
    std::size_t end = next_part[form - kBreaks].From(begin);
    if (end == text.size()) {
      // Cut short (a truncated body): up to the end of the JSON string, or
      // of the text.
      end = text.size();
      if (form->blank_line.front() == '\\') {
        std::size_t e = begin;
        while (e < text.size() && text[e] != '"') e += text[e] == '\\' ? 2 : 1;
        end = std::min(e, text.size());
      }
    }
    if (end > begin) spans.push_back({begin, end});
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
    if (var.empty() || !SecretTarget(var, name)) continue;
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
    if (var.empty() || !SecretTarget(var, name)) continue;
    constexpr std::string_view kValue = " (Value: `";
    if (text.compare(close + 1, kValue.size(), kValue) != 0) continue;
    std::size_t b = close + 1 + kValue.size();
    std::size_t end = std::min(value_close.From(b), NoteValueEnd(text, b, note_end));
    if (end > b) spans.push_back({b, end});
  }
}

}  // namespace

namespace {

// The rule on one name, or one part of a composite name.
bool SecretPart(std::string_view name) {
  if (name.size() < 3 || name.size() > 64) return false;
  if (!NeedleWithin(name)) return false;
  if (IsSensitiveKey(name)) return true;
  std::string k = LowerCopy(name);
  // Short form-field spellings and key names that the JSON member names do
  // not cover ("proxy-authorization", "x-auth-token" are covered there);
  // "auth" also names "X-Auth" and "auth_key", but "author" and
  // "authority" are not secrets.
  if (k == "pass" || k == "pwd" || k == "pin" || k == "session" || k.ends_with("sessionid") ||
      k.ends_with("session_id") || k.ends_with("sessid") || Contains(k, "jwt") ||
      Contains(k, "passphrase") || Contains(k, "credential") || Contains(k, "access_key") ||
      Contains(k, "access-key") || Contains(k, "accesskey") || Contains(k, "private_key") ||
      Contains(k, "private-key"))
    return true;
  if (Contains(k, "auth") && (!Contains(k, "author") || Contains(k, "authoriz"))) return true;
  // "key" as one part of a longer name: "X-License-Key", "client_key";
  // alone ("key: none") or inside a word ("keyword", "monkey") it is not.
  std::size_t parts = 1;
  bool key_part = false;
  for (std::size_t b = 0; b <= k.size();) {
    std::size_t e = k.find_first_of("-_.", b);
    if (e == std::string::npos) e = k.size();
    key_part |= k.compare(b, e - b, "key") == 0;
    if (e < k.size()) ++parts;
    b = e + 1;
  }
  return key_part && parts > 1;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  if (name.size() < 3 || name.size() > 64) return false;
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

bool MaskSecretsInto(std::string_view text, std::string* out) {
  const Found found = Triggers(text);
  const unsigned triggers = found.triggers;
  if (triggers == 0) return false;
  std::vector<Span> spans;
  if (triggers & kName) {
    const auto colons = Colons(text);
    ColonPairs(text, colons, spans);
    JSONMembers(text, colons, spans);
    FormFields(text, spans);
    MultipartFields(text, spans);
    RuleNotes(text, spans);
    if ((triggers & kFlag) || text.starts_with("--")) CommandFlags(text, spans);
    if (triggers & kRule) RuleLiterals(text, spans);
  }
  if (triggers & (kName | kSigning)) HeaderDirectives(text, triggers, spans);
  if (triggers & kScheme) SchemeCredentials(text, found.schemes, spans);
  if (triggers & kPem) PemBlocks(text, spans);
  if (triggers & kUserInfo) {
    URLUserInfo(text, spans);
    BareUserInfo(text, spans);
  }
  if (spans.empty()) return false;
  Apply(text, spans, out);
  return true;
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
