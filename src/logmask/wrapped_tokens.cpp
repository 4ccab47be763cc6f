// JSON Web Tokens by their shape, and tokens or key bodies wrapped over
// lines at a fixed width.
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

#include "logmask/logmask.h"
#include "logmask/passes.h"

namespace nv::logmask::internal {

// A JSON Web Token wherever it stands, named or not: a bearer credential
// by its shape ("eyJ" opens the encoded JSON of its header and of its
// claims), signed (three parts, also with a blank or two around its dots,
// as a token pasted into a message is broken) or encrypted (five parts:
// the header, then the wrapped key, empty under direct encryption, the
// vector, the ciphertext and the tag).
void BareJWTs(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("BareJWTs");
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

namespace {

// A byte of a token or key body that a writer may wrap at a fixed width.
bool WrapByte(char c) { return AlnumByte(c) || In("-_.+/=", c); }

// Where the line break that ends at be (raw, or escaped in a JSON string,
// with its "\r") begins.
std::size_t BreakStart(std::string_view text, std::size_t at, std::size_t brk) {
  if (brk == 1 && at > 0 && text[at - 1] == '\r') return at - 1;
  if (brk == 2 && text[at] == '\\' && at >= 2 && text.compare(at - 2, 2, "\\r") == 0) return at - 2;
  return at;
}

}  // namespace

// A token or key body wrapped at a fixed width (a JSON Web Token at 64 or
// 76 columns in a log message or a JSON string): the runs on either side of
// each line break between two of its bytes are read as one word, and a
// shape found there hides its bytes on every line. PEM blocks are judged
// whole already. Linear: each run is joined once.
void WrappedTokens(std::string_view text, bool escapes, const std::vector<Span>& blocks,
                   std::vector<Span>& spans) {
  NV_LOGMASK_PASS("WrappedTokens");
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
    // so a reader still sees where each line ends. What was found is merged
    // first and laid over the pieces in one walk: a word of many lines with
    // a find in each is not walked once for each find.
    MergeOverlapping(found);
    std::size_t p = 0;
    for (const Span& f : found) {
      if (f.end <= f.begin) continue;
      const std::size_t fb = from[f.begin], fe = from[f.end - 1] + 1;
      while (p < pieces.size() && pieces[p].end <= fb) ++p;
      for (std::size_t q = p; q < pieces.size() && pieces[q].begin < fe; ++q) {
        const std::size_t pb = std::max(pieces[q].begin, fb), pe = std::min(pieces[q].end, fe);
        if (pb < pe) spans.push_back({pb, pe});
      }
    }
  }
}

}  // namespace nv::logmask::internal
