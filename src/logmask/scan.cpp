// The scanners the passes share: the search for a marker, many positions
// at a time, the colons of a text, the replacement of what was found.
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

// Set by internal::PlainScans: the scanners below then take their plain
// forms, the reference the fast ones are checked against.
constinit thread_local bool t_plain_scans = false;

namespace {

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
    if (f > 0)
      f = 0;
    else
      l = needle.size() - 1;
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

}  // namespace

// text.find(needle, from), which stops at every byte equal to the needle's
// first: for needles such as "add_header" or "scgi_param" that is a good
// part of any text. Each pass looks for its markers with it, so it looks at
// two of a needle's bytes together, many positions at a time.
std::size_t Find(std::string_view text, std::string_view needle, std::size_t from) {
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

void MergeOverlapping(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (out > 0 && spans[i].begin < spans[out - 1].end) {
      spans[out - 1].end = std::max(spans[out - 1].end, spans[i].end);
    } else {
      spans[out++] = spans[i];
    }
  }
  spans.resize(out);
}

void Apply(std::string_view text, std::vector<Span>& spans, std::string* out_ptr) {
  NV_LOGMASK_PASS("Apply");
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {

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

}  // namespace
#endif

// Where the text's colons stand, in order: the two passes on "name: value"
// and JSON members go through them alike, found once. JSON records hold a
// colon every few bytes, too many to look for each one by one.
std::vector<std::size_t> Colons(std::string_view text) {
  NV_LOGMASK_PASS("Colons");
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

// The bytes of a line break at i, raw or escaped inside a JSON string; 0
// when none.
std::size_t BreakAt(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '\n') return 1;
  if (text.compare(i, 2, "\r\n") == 0 || text.compare(i, 2, "\\n") == 0) return 2;
  if (text.compare(i, 4, "\\r\\n") == 0) return 4;
  return 0;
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

}  // namespace nv::logmask::internal
