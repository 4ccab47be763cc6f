// The scanners every pass of the text masker is made of: byte classes,
// finders that only move forward (so a pass over a hostile text stays
// linear) and the search for a marker, many positions at a time. Not for
// other packages.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logmask/internal.h"

namespace nv::logmask::internal {

// Set by PlainScans: the scanners then take their plain forms, the
// reference the fast ones are checked against.
extern constinit thread_local bool t_plain_scans;

// Where needle starts at or after from in text, npos when nowhere:
// text.find, but looking at two of the needle's bytes at many positions
// at once.
std::size_t Find(std::string_view text, std::string_view needle, std::size_t from = 0);

// Where the text's colons stand, in order.
std::vector<std::size_t> Colons(std::string_view text);

// text with every span replaced by kRedacted (overlapping spans as one);
// sorts spans.
void Apply(std::string_view text, std::vector<Span>& spans, std::string* out);

// The bytes of a line break at i, raw ("\n", "\r\n") or escaped inside a
// JSON string; 0 when none.
std::size_t BreakAt(std::string_view text, std::size_t i);
// A line break at i, as it stands (also a lone "\r") or written as an
// escape (a transcript logged inside a JSON string): its length, 0 for none.
std::size_t LineBreakAt(std::string_view text, std::size_t i);

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string LowerCopy(std::string_view s) {
  std::string k(s);
  std::transform(k.begin(), k.end(), k.begin(), Lower);
  return k;
}

inline bool Contains(std::string_view lower, std::string_view part) {
  return lower.find(part) != std::string_view::npos;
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

inline bool Blank(char c) { return c == ' ' || c == '\t'; }

inline bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The first position at or after i that holds a byte of set, or the text's
// end. A pass asks with i growing; a stretch already scanned is not scanned
// again, so a hostile text of many names and no delimiters stays linear.
class NextStop {
 public:
  NextStop(std::string_view text, const ByteSet& set) : text_(text), set_(set) {}
  // Whether c is one of the bytes it stops at.
  bool Stops(char c) const { return set_.Has(c); }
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

inline bool VarChar(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

__attribute__((always_inline)) inline bool Token68Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         In("-._~+/", c);
}

inline bool AlnumChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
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

// The bytes of a name's word: letters, digits, "_" and "-".
constexpr ByteSet kNameWord("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
__attribute__((always_inline)) inline bool NameWordChar(char c) { return kNameWord.Has(c); }

inline bool Base64URLChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

inline bool AlnumByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What the escape after a run of backslashes, at i, stands for: its length
// from i and the break or tab in *byte (0: a colour code, read as nothing);
// 0 when it is none of them.
std::size_t EscapeAfterBackslashes(std::string_view text, std::size_t i, char* byte);

// Whether a name with its value starts at i ("region=eu", "Host: x"): the
// next line's after an escaped break, not more of a value glued to it.
inline bool NameOfNextLineAt(std::string_view text, std::size_t i, std::size_t limit) {
  constexpr std::size_t kMaxName = 64;
  std::size_t k = i;
  while (k < limit && k - i < kMaxName && (AlnumByte(text[k]) || text[k] == '_' || text[k] == '-'))
    ++k;
  if (k == i || k + 1 >= limit) return false;
  return (text[k] == '=' && AlnumByte(text[k + 1])) || (text[k] == ':' && text[k + 1] == ' ');
}

// The ASCII byte a "u00XX" or "xXX" escape after a backslash at i stands
// for, 0 when none stands there.
inline char AsciiEscapeAt(std::string_view text, std::size_t i) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::size_t digits = 0;
  if (text.compare(i, 3, "u00") == 0) {
    digits = i + 3;
  } else if (i < text.size() && text[i] == 'x') {
    digits = i + 1;
  } else {
    return 0;
  }
  if (text.size() - digits < 2) return 0;
  const int hi = hex(text[digits]), lo = hex(text[digits + 1]);
  if (hi < 0 || lo < 0 || hi > 7) return 0;
  return static_cast<char>(hi * 16 + lo);
}

// Where a bare value ends, given where its stop finder stopped (e) and the
// most it may run to (limit). A password holds any byte: a backslash there
// is the value's own, and the value runs on over it, unless it quotes the
// quote that closes a string around the value, or it is an escaped break
// with nothing of the value glued after it (what is hidden besides is a
// word of the next line where the escape was a break). Looked at byte by
// byte over a value's length at most: the finder's own position is left
// where it was, so it still only moves on.
inline std::size_t PastOwnBackslashes(std::string_view text, std::size_t e, std::size_t limit,
                                      const NextStop& stop) {
  constexpr std::size_t kMaxValue = 256;
  const std::size_t from = e;
  while (e < limit && text[e] == '\\' && e - from < kMaxValue) {
    std::size_t run = e;
    while (run < limit && text[run] == '\\') ++run;
    if (run >= limit || text[run] == '"' || text[run] == '\'') break;
    char byte = 0;
    const std::size_t after = run + EscapeAfterBackslashes(text, run, &byte);
    if (after == run ? stop.Stops(text[run]) : after >= limit || !AlnumByte(text[after])) break;
    if (after != run && NameOfNextLineAt(text, after, limit)) break;
    // An escape of a byte other than a break that ends a value ("\\u0026",
    // as an encoder writes "&" in a URL it logs) ends it; a quote or a
    // backslash so escaped is a byte of the value.
    if (const char ends = after == run ? AsciiEscapeAt(text, run) : '\0';
        ends != '\0' && ends != '"' && ends != '\'' && ends != '\\' && stop.Stops(ends))
      break;
    e = after;
    while (e < limit && e - from < kMaxValue && !stop.Stops(text[e])) ++e;
  }
  return e;
}

// The first line break at or after i (where BreakAt is not 0), or the
// text's end; asked with i growing, as NextStop is.
class NextBreak {
 public:
  explicit NextBreak(std::string_view text)
      : text_(text), raw_(text, "\n"), escaped_(text, "\\n") {}
  std::size_t From(std::size_t i) {
    std::size_t raw = raw_.From(i);
    if (raw > i && raw < text_.size() && text_[raw - 1] == '\r') --raw;
    std::size_t escaped = escaped_.From(i);
    if (escaped >= i + 2 && escaped < text_.size() && text_.compare(escaped - 2, 2, "\\r") == 0)
      escaped -= 2;
    return std::min(raw, escaped);
  }

 private:
  std::string_view text_;
  NextStop raw_;
  NextText escaped_;
};

// Whether a word stands earlier on the line of at: both finders are made
// when first asked and only move on, so the positions asked must not go
// back.
bool OnLineBefore(std::string_view text, std::optional<LastBefore>& line,
                  std::optional<LastBefore>& word, std::string_view spelling, std::size_t at);

}  // namespace nv::logmask::internal
