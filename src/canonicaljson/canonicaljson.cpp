#include "canonicaljson/canonicaljson.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "base/json.h"

namespace nv::canonicaljson {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at p (p < end). Returns its length, or 0 when
// the byte there does not begin a valid sequence (overlong forms, surrogates
// and values beyond U+10FFFF included); such a byte stands for U+FFFD.
inline std::size_t ValidUtf8Len(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

template <typename Buffer>
inline void AppendUtf8(Buffer& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The escape for a byte below 0x20, '"' or '\\'.
template <typename Buffer>
inline void AppendEscapedAscii(Buffer& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

// Bytes that can be copied as they are, in and out of a string: printable
// ASCII other than '"' and '\\'.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// The first byte at or after p that is not plain (end when there is none).
// Sixteen bytes at a time where SSE2 is there: a signed "less than 0x20"
// takes in the control bytes and every byte from 0x80 on.
inline const unsigned char* PlainRun(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(x, space),
                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (hits != 0) return p + std::countr_zero(hits);
    p += 16;
  }
#endif
  while (p < end && kPlain.plain[*p]) ++p;
  return p;
}

// Writes s (any bytes) as a canonical string literal.
template <typename Buffer>
void AppendString(Buffer& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    p = PlainRun(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      AppendEscapedAscii(out, c);
      ++p;
      continue;
    }
    std::size_t n = ValidUtf8Len(p, end);
    if (n == 0) {
      out += kReplacement;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out.push_back('"');
}

// A byte as the control plane's decoder quotes it in its messages.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  switch (c) {
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    default:
      break;
  }
  if (c < 0x80) return fmt::format("'\\x{:02x}'", c);
  if (c < 0xA0 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  AppendUtf8(s, c);
  s += "'";
  return s;
}

Error SyntaxError(unsigned char c, std::string_view context) {
  return Error(fmt::format("invalid character {} {}", QuoteChar(c), context), ErrorCode::kInvalid);
}

Error UnexpectedEof() { return Error("unexpected EOF", ErrorCode::kInvalid); }

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The canonical bytes under way: a string sized a little ahead of what is
// written, so that adding a byte is a store and a compare rather than a
// call (most of the output goes a byte or a short run at a time). The
// string's capacity is reserved up front; it is sized, and its pages
// touched, a step at a time as the output grows.
class Out {
 public:
  explicit Out(std::size_t capacity) { buf_.reserve(capacity); }
  std::size_t size() const { return len_; }
  [[gnu::always_inline]] void push_back(char c) {
    if (len_ == buf_.size()) Grow(1);
    buf_[len_++] = c;
  }
  [[gnu::always_inline]] void append(const char* p, std::size_t n) {
    if (buf_.size() - len_ < n) Grow(n);
    std::memcpy(buf_.data() + len_, p, n);
    len_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  Out& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  // Drops what follows the first n bytes.
  void truncate(std::size_t n) { len_ = std::min(len_, n); }
  std::string_view view(std::size_t pos, std::size_t n) const {
    return std::string_view(buf_).substr(pos, n);
  }
  std::string Take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  static constexpr std::size_t kStep = std::size_t{256} << 10;
  [[gnu::noinline]] void Grow(std::size_t n) {
    std::size_t want = std::max(len_ + n, buf_.size() + kStep);
    if (want > buf_.capacity()) want = std::max(want, 2 * buf_.capacity());
    buf_.resize(want);
  }

  std::string buf_;
  std::size_t len_ = 0;
};

// Objects whose canonical bytes are at least this long are not reordered
// when they close: their members are put in order once, when the whole
// output is assembled. Smaller ones are reordered at once through a scratch
// buffer that stays in the cache.
constexpr std::size_t kDeferredObjectBytes = std::size_t{64} << 10;

class Canonicalizer {
 public:
  explicit Canonicalizer(std::string_view in)
      : p_(reinterpret_cast<const unsigned char*>(in.data())),
        end_(p_ + in.size()),
        out_(in.size()) {}

  Result<std::string> Run();

 private:
  struct Member {
    std::size_t key_off;
    std::size_t key_len;
    std::size_t seg_start;
    std::size_t seg_end;
  };
  struct Frame {
    bool is_object;
    std::size_t out_start;
    std::size_t members_base;
    std::size_t keys_base;
    std::size_t count;
  };
  // A large object left in the order it was written: its bytes in out_
  // ('{' to '}'), and its members' "key":value bytes in canonical order
  // (duplicates dropped) as pieces_[first, first + count).
  struct Deferred {
    std::size_t start, end;
    std::size_t first, count;
  };
  struct Piece {
    std::size_t start, end;
  };

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  Status Push(bool is_object);
  void CloseObject();
  void CloseArray();
  // The finished output: out_ itself, or out_ with the deferred objects'
  // members put in order.
  std::string Assemble();
  // Parses the string at p_ (just past its opening quote). With escape set
  // the canonical literal goes to out_; otherwise the decoded bytes go to
  // keys_.
  template <bool kEscape, typename Buffer>
  Status ReadString(Buffer& dst);
  Status ReadNumber();
  Status ReadLiteral(std::string_view word);
  // Parses a member key at p_ (at its opening quote) and the colon after it.
  Status ReadKey();
  std::string_view Key(const Member& m) const {
    return std::string_view(keys_).substr(m.key_off, m.key_len);
  }

  const unsigned char* p_;
  const unsigned char* end_;
  Out out_;
  std::string keys_;
  std::string scratch_;
  std::vector<Member> members_;
  std::vector<Frame> stack_;
  std::vector<std::size_t> order_;
  std::vector<Deferred> deferred_;
  std::vector<Piece> pieces_;
};

Status Canonicalizer::Push(bool is_object) {
  if (stack_.size() >= kMaxDepth) return Fail(Error("exceeded max depth", ErrorCode::kInvalid));
  stack_.push_back(Frame{is_object, out_.size(), members_.size(), keys_.size(), 0});
  out_.push_back(is_object ? '{' : '[');
  ++p_;
  return {};
}

void Canonicalizer::CloseArray() {
  out_.push_back(']');
  stack_.pop_back();
}

void Canonicalizer::CloseObject() {
  Frame f = stack_.back();
  stack_.pop_back();
  std::size_t n = members_.size() - f.members_base;
  Member* m = members_.data() + f.members_base;
  bool ordered = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (!(Key(m[i - 1]) < Key(m[i]))) {
      ordered = false;
      break;
    }
  }
  if (!ordered) {
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    // Stable, so among equal keys the last occurrence stays last and wins.
    // Most objects have a handful of members: sorted by insertion, with no
    // buffer to allocate as stable_sort's merging wants.
    auto less = [&](std::size_t a, std::size_t b) { return Key(m[a]) < Key(m[b]); };
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0 && less(order_[j], order_[j - 1]); --j) {
          std::swap(order_[j], order_[j - 1]);
        }
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    auto kept = [&](std::size_t i) {
      return i + 1 == n || Key(m[order_[i]]) != Key(m[order_[i + 1]]);
    };
    if (out_.size() - f.out_start >= kDeferredObjectBytes) {
      // Only the members' places are noted; their bytes move once, in
      // Assemble, instead of once per enclosing large object.
      std::size_t first = pieces_.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (kept(i)) pieces_.push_back(Piece{m[order_[i]].seg_start, m[order_[i]].seg_end});
      }
      deferred_.push_back(Deferred{f.out_start, out_.size() + 1, first, pieces_.size() - first});
    } else {
      scratch_.clear();
      bool first = true;
      for (std::size_t i = 0; i < n; ++i) {
        if (!kept(i)) continue;
        const Member& mm = m[order_[i]];
        if (!first) scratch_.push_back(',');
        first = false;
        scratch_.append(out_.view(mm.seg_start, mm.seg_end - mm.seg_start));
      }
      out_.truncate(f.out_start + 1);
      out_ += scratch_;
    }
  }
  out_.push_back('}');
  members_.resize(f.members_base);
  keys_.resize(f.keys_base);
}

std::string Canonicalizer::Assemble() {
  if (deferred_.empty()) return out_.Take();
  // Closed inner objects come before outer ones; walking wants them by
  // where they begin (an outer object before the objects inside it).
  std::sort(deferred_.begin(), deferred_.end(),
            [](const Deferred& a, const Deferred& b) { return a.start < b.start; });
  std::string result;
  result.reserve(out_.size());  // dropping duplicates only ever shrinks it
  // Each level copies a range of out_; a deferred object met in it opens a
  // level that copies the object's pieces in order. An explicit stack, as
  // deferred objects may nest as deep as kMaxDepth.
  struct Level {
    std::size_t pos, end;
    const Deferred* object;  // null for the whole output
    std::size_t next_piece;
  };
  std::vector<Level> levels;
  levels.push_back(Level{0, out_.size(), nullptr, 0});
  while (!levels.empty()) {
    Level& l = levels.back();
    if (l.pos < l.end) {
      auto inner =
          std::lower_bound(deferred_.begin(), deferred_.end(), l.pos,
                           [](const Deferred& d, std::size_t pos) { return d.start < pos; });
      if (inner != deferred_.end() && inner->start < l.end) {
        result.append(out_.view(l.pos, inner->start - l.pos));
        l.pos = inner->end;
        result.push_back('{');
        levels.push_back(Level{0, 0, &*inner, 0});
      } else {
        result.append(out_.view(l.pos, l.end - l.pos));
        l.pos = l.end;
      }
      continue;
    }
    if (l.object == nullptr) break;
    if (l.next_piece == l.object->count) {
      result.push_back('}');
      levels.pop_back();
      continue;
    }
    if (l.next_piece > 0) result.push_back(',');
    const Piece& piece = pieces_[l.object->first + l.next_piece++];
    l.pos = piece.start;
    l.end = piece.end;
  }
  return result;
}

template <bool kEscape, typename Buffer>
Status Canonicalizer::ReadString(Buffer& dst) {
  if constexpr (kEscape) dst.push_back('"');
  while (true) {
    const unsigned char* run = p_;
    p_ = PlainRun(p_, end_);
    dst.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    if (p_ >= end_) return Fail(UnexpectedEof());
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      if constexpr (kEscape) dst.push_back('"');
      return {};
    }
    if (c < 0x20) return Fail(SyntaxError(c, "in string literal"));
    if (c >= 0x80) {
      std::size_t n = ValidUtf8Len(p_, end_);
      if (n == 0) {
        dst += kReplacement;
        ++p_;
      } else {
        dst.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
      }
      continue;
    }
    // c == '\\'
    ++p_;
    if (p_ >= end_) return Fail(UnexpectedEof());
    unsigned char e = *p_++;
    uint32_t cp = 0;
    switch (e) {
      case '"':
        cp = '"';
        break;
      case '\\':
        cp = '\\';
        break;
      case '/':
        cp = '/';
        break;
      case 'b':
        cp = '\b';
        break;
      case 'f':
        cp = '\f';
        break;
      case 'n':
        cp = '\n';
        break;
      case 'r':
        cp = '\r';
        break;
      case 't':
        cp = '\t';
        break;
      case 'u': {
        auto read4 = [&](uint32_t* v) -> Status {
          uint32_t r = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ >= end_) return Fail(UnexpectedEof());
            int h = HexVal(*p_);
            if (h < 0) return Fail(SyntaxError(*p_, "in \\u hexadecimal character escape"));
            r = r << 4 | static_cast<uint32_t>(h);
            ++p_;
          }
          *v = r;
          return {};
        };
        if (auto st = read4(&cp); !st) return st;
        if (cp >= 0xD800 && cp < 0xE000) {
          // A high surrogate combines with an immediately following low one;
          // anything else leaves U+FFFD and the next escape is read on its own.
          uint32_t combined = 0xFFFD;
          if (cp < 0xDC00 && end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
            const unsigned char* save = p_;
            p_ += 2;
            uint32_t lo = 0;
            if (auto st = read4(&lo); !st) return st;
            if (lo >= 0xDC00 && lo < 0xE000) {
              combined = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
            }
          }
          cp = combined;
        }
        break;
      }
      default:
        return Fail(SyntaxError(e, "in string escape code"));
    }
    if (kEscape && (cp < 0x20 || cp == '"' || cp == '\\')) {
      AppendEscapedAscii(dst, static_cast<unsigned char>(cp));
    } else {
      AppendUtf8(dst, cp);
    }
  }
}

Status Canonicalizer::ReadNumber() {
  const unsigned char* start = p_;
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto need_digit = [&]() -> Status {
    if (p_ >= end_) return Fail(UnexpectedEof());
    if (!digit(*p_)) return Fail(SyntaxError(*p_, "in numeric literal"));
    return {};
  };
  if (*p_ == '-') {
    ++p_;
    if (auto st = need_digit(); !st) return st;
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && digit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (auto st = need_digit(); !st) return st;
    while (p_ < end_ && digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (auto st = need_digit(); !st) return st;
    while (p_ < end_ && digit(*p_)) ++p_;
  }
  out_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
  return {};
}

Status Canonicalizer::ReadLiteral(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
    if (p_ >= end_) return Fail(UnexpectedEof());
    if (*p_ != static_cast<unsigned char>(word[i])) {
      if (i == 0) return Fail(SyntaxError(*p_, "looking for beginning of value"));
      return Fail(SyntaxError(*p_, fmt::format("in literal {} (expecting '{}')", word, word[i])));
    }
  }
  out_.append(word);
  return {};
}

Status Canonicalizer::ReadKey() {
  Frame& f = stack_.back();
  if (f.count > 0) out_.push_back(',');
  ++f.count;
  std::size_t key_off = keys_.size();
  ++p_;  // opening quote
  const unsigned char* plain_end = PlainRun(p_, end_);
  Member m{key_off, 0, out_.size(), 0};
  if (plain_end < end_ && *plain_end == '"') {
    // The usual key, nothing in it to decode or escape: its bytes as they
    // stand are both the key and its canonical literal.
    std::string_view key(reinterpret_cast<const char*>(p_),
                         static_cast<std::size_t>(plain_end - p_));
    keys_.append(key);
    out_.push_back('"');
    out_.append(key);
    out_.push_back('"');
    p_ = plain_end + 1;
    m.key_len = key.size();
  } else {
    if (auto st = ReadString<false>(keys_); !st) return st;
    m.key_len = keys_.size() - key_off;
    AppendString(out_, Key(m));
  }
  out_.push_back(':');
  members_.push_back(m);
  SkipSpace();
  if (p_ >= end_) return Fail(UnexpectedEof());
  if (*p_ != ':') return Fail(SyntaxError(*p_, "after object key"));
  ++p_;
  return {};
}

Result<std::string> Canonicalizer::Run() {
  SkipSpace();
  if (p_ >= end_) return Fail(Error("EOF", ErrorCode::kInvalid));
  while (true) {
    // A value is expected here.
    SkipSpace();
    if (p_ >= end_) return Fail(UnexpectedEof());
    switch (*p_) {
      case '{': {
        if (auto st = Push(true); !st) return Fail(st.error());
        SkipSpace();
        if (p_ >= end_) return Fail(UnexpectedEof());
        if (*p_ == '}') {
          ++p_;
          CloseObject();
          break;
        }
        if (*p_ != '"') return Fail(SyntaxError(*p_, "looking for beginning of object key string"));
        if (auto st = ReadKey(); !st) return Fail(st.error());
        continue;  // the member's value
      }
      case '[': {
        if (auto st = Push(false); !st) return Fail(st.error());
        SkipSpace();
        if (p_ >= end_) return Fail(UnexpectedEof());
        if (*p_ == ']') {
          ++p_;
          CloseArray();
          break;
        }
        continue;  // the first element
      }
      case '"': {
        ++p_;
        if (auto st = ReadString<true>(out_); !st) return Fail(st.error());
        break;
      }
      case 't':
        if (auto st = ReadLiteral("true"); !st) return Fail(st.error());
        break;
      case 'f':
        if (auto st = ReadLiteral("false"); !st) return Fail(st.error());
        break;
      case 'n':
        if (auto st = ReadLiteral("null"); !st) return Fail(st.error());
        break;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          if (auto st = ReadNumber(); !st) return Fail(st.error());
          break;
        }
        return Fail(SyntaxError(*p_, "looking for beginning of value"));
    }
    // A value is complete: close every container that ends here, then go on
    // with the next element or member.
    while (true) {
      if (stack_.empty()) return Assemble();
      Frame& f = stack_.back();
      SkipSpace();
      if (p_ >= end_) return Fail(UnexpectedEof());
      unsigned char c = *p_;
      if (f.is_object) {
        members_.back().seg_end = out_.size();
        if (c == '}') {
          ++p_;
          CloseObject();
          continue;
        }
        if (c != ',') return Fail(SyntaxError(c, "after object key:value pair"));
        ++p_;
        SkipSpace();
        if (p_ >= end_) return Fail(UnexpectedEof());
        if (*p_ != '"') return Fail(SyntaxError(*p_, "looking for beginning of object key string"));
        if (auto st = ReadKey(); !st) return Fail(st.error());
        break;
      }
      if (c == ']') {
        ++p_;
        CloseArray();
        continue;
      }
      if (c != ',') return Fail(SyntaxError(c, "after array element"));
      ++p_;
      out_.push_back(',');
      break;
    }
  }
}

// ---- decoded values ----

Status FloatInto(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return Fail(Errorf(ErrorCode::kInvalid, "canonicaljson: unsupported value: {}",
                       std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  out += nv::json::FormatFloat(d);
  return {};
}

Error TooDeep() { return Error("canonicaljson: exceeded max depth", ErrorCode::kInvalid); }

// Both encoders walk the value with an explicit stack: values built in
// memory may be as deep as kMaxDepth, far more than a thread's stack holds
// in recursive calls.
Result<std::string> EncodeValue(const Value& root) {
  struct Frame {
    const Value::Array* array;
    const Value::Object* object;
    std::size_t index;
    Value::Object::const_iterator it;
  };
  std::string out;
  std::vector<Frame> stack;
  const Value* next = &root;
  while (true) {
    if (next != nullptr) {
      const auto& v = next->v;
      next = nullptr;
      if (const auto* a = std::get_if<Value::Array>(&v)) {
        if (stack.size() >= kMaxDepth) return Fail(TooDeep());
        out.push_back('[');
        stack.push_back(Frame{a, nullptr, 0, {}});
      } else if (const auto* o = std::get_if<Value::Object>(&v)) {
        if (stack.size() >= kMaxDepth) return Fail(TooDeep());
        out.push_back('{');
        // std::map iterates in byte order of the keys already.
        stack.push_back(Frame{nullptr, o, 0, o->begin()});
      } else if (std::holds_alternative<std::nullptr_t>(v)) {
        out += "null";
      } else if (const auto* b = std::get_if<bool>(&v)) {
        out += *b ? "true" : "false";
      } else if (const auto* str = std::get_if<std::string>(&v)) {
        AppendString(out, *str);
      } else if (const auto* num = std::get_if<Number>(&v)) {
        out += num->text;
      } else if (auto st = FloatInto(out, std::get<double>(v)); !st) {
        return Fail(st.error());
      }
    }
    if (stack.empty()) return out;
    Frame& f = stack.back();
    if (f.array != nullptr) {
      if (f.index < f.array->size()) {
        if (f.index > 0) out.push_back(',');
        next = &(*f.array)[f.index++];
      } else {
        out.push_back(']');
        stack.pop_back();
      }
    } else if (f.it != f.object->end()) {
      if (f.index++ > 0) out.push_back(',');
      AppendString(out, f.it->first);
      out.push_back(':');
      next = &f.it->second;
      ++f.it;
    } else {
      out.push_back('}');
      stack.pop_back();
    }
  }
}

Result<std::string> EncodeJson(const nlohmann::json& root) {
  using T = nlohmann::json::value_t;
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  const nlohmann::json* next = &root;
  while (true) {
    if (next != nullptr) {
      const nlohmann::json& v = *next;
      next = nullptr;
      switch (v.type()) {
        case T::null:
          out += "null";
          break;
        case T::boolean:
          out += v.get<bool>() ? "true" : "false";
          break;
        case T::string:
          AppendString(out, v.get_ref<const std::string&>());
          break;
        case T::number_integer:
          out += std::to_string(v.get<int64_t>());
          break;
        case T::number_unsigned:
          out += std::to_string(v.get<uint64_t>());
          break;
        case T::number_float:
          if (auto st = FloatInto(out, v.get<double>()); !st) return Fail(st.error());
          break;
        case T::array:
        case T::object:
          if (stack.size() >= kMaxDepth) return Fail(TooDeep());
          // Objects of nlohmann::json are std::maps: keys in byte order.
          out.push_back(v.is_array() ? '[' : '{');
          stack.push_back(Frame{&v, v.cbegin(), true});
          break;
        default:
          return Fail(
              Errorf(ErrorCode::kUnsupported, "canonicaljson: unsupported type {}", v.type_name()));
      }
    }
    if (stack.empty()) return out;
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      out.push_back(f.container->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (f.container->is_object()) {
      AppendString(out, f.it.key());
      out.push_back(':');
    }
    next = &*f.it;
    ++f.it;
  }
}

}  // namespace

Value::~Value() {
  // Children are moved out into a work list before they are destroyed, so
  // every destructor below this one finds a shallow value.
  auto* a = std::get_if<Array>(&v);
  auto* o = std::get_if<Object>(&v);
  if ((a == nullptr || a->empty()) && (o == nullptr || o->empty())) return;
  std::vector<Value> pending;
  auto take = [&pending](Value& x) {
    if (auto* xa = std::get_if<Array>(&x.v)) {
      for (Value& e : *xa) pending.push_back(std::move(e));
      xa->clear();
    } else if (auto* xo = std::get_if<Object>(&x.v)) {
      for (auto& [k, e] : *xo) pending.push_back(std::move(e));
      xo->clear();
    }
  };
  take(*this);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    take(last);
  }
}

Result<std::string> CanonicalizeRaw(std::string_view raw) {
  Canonicalizer c(raw);
  auto out = c.Run();
  if (!out) return Fail(Wrap(out.error(), "canonicaljson: decode"));
  return out;
}

Result<std::string> Canonicalize(const Value& value) { return EncodeValue(value); }

Result<std::string> Canonicalize(const nlohmann::json& value) { return EncodeJson(value); }

}  // namespace nv::canonicaljson
