/*
 * Validates, parses, scans and encodes JSON text with the grammar and error messages of the
 * control plane's decoder, and reads decoded records through typed getters. One iterative Scanner
 * walks the text with a byte stack of open containers and reports each token to a sink: NullSink
 * only validates, while TreeSink builds a Json or OrderedJson tree. ParseAs runs the scanner
 * twice, first to validate the whole text and then to build, so a syntax error anywhere is
 * reported before a number range error. EncodeAs writes a tree back without recursion, using
 * WriteString and FormatFloat. BasicObjectReader wraps one object with its record type and dotted
 * path, finds members exactly or ignoring ASCII case, and turns mismatches into "want …, got …"
 * errors.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace nv::json {
namespace {

// Carries kTruncated (see EndError), so a caller can tell input that stopped short from input that
// is malformed.
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Returns -1 for a byte that is not hex; ScanString refuses such bytes, so Unquote's read_u4 only
// ever sees valid digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as the control plane's decoder names it in messages: 'x'.
std::string QuoteChar(char c) {
  // Both quote bytes are written out directly rather than built from Quote; any other byte reuses
  // Quote's escaping with its double quotes cut off and single quotes put around it.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string(1, c));
  if (static_cast<unsigned char>(c) >= 0x80) {
    // A byte outside ASCII is shown as the Latin-1 rune of that value.
    std::string r;
    AppendRune(r, static_cast<unsigned char>(c));
    q = Quote(r);
  }
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The context finishes the message, e.g. "invalid character 'x' looking for beginning of value".
Error SyntaxError(char c, std::string_view context) {
  return Errorf(ErrorCode::kInvalid, "invalid character {} {}", QuoteChar(c), context);
}
Error EndError() { return Error(std::string(kUnexpectedEnd), ErrorCode::kTruncated); }

// Appends the decoded form of a JSON string body (between the quotes, already
// validated): escapes resolved, invalid UTF-8 and lone surrogates as U+FFFD.
void Unquote(std::string_view body, std::string* out) {
  // Clearing first lets TreeSink reuse its key_ buffer from one key to the next.
  out->clear();
  out->reserve(body.size());
  std::size_t i = 0;
  // Reads four hex digits at at, e.g. "00e9" gives 0xE9; ScanString has already checked that they
  // exist, so there is no bounds check here.
  auto read_u4 = [&](std::size_t at) {
    char32_t r = 0;
    for (std::size_t k = 0; k < 4; ++k) r = r << 4 | static_cast<char32_t>(HexValue(body[at + k]));
    return r;
  };
  while (i < body.size()) {
    char c = body[i];
    if (c == '\\') {
      // The body was validated, so a backslash is never its last byte.
      char e = body[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          char32_t r = read_u4(i);
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // The size check guards against a high surrogate at the very end of the body.
            if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
              char32_t r2 = read_u4(i + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                i += 6;
                AppendRune(*out, r);
                break;
              }
            }
            // A high surrogate without a low one becomes U+FFFD; any escape after it is decoded on
            // its own in the next pass of the loop.
            r = 0xFFFD;
          } else if (r >= 0xDC00 && r < 0xE000) {
            // A lone low surrogate also becomes U+FFFD.
            r = 0xFFFD;
          }
          AppendRune(*out, r);
          break;
        }
        default:
          *out += e;
          break;  // " \ /
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      *out += c;
      ++i;
      continue;
    }
    // DecodeRune returning U+FFFD with n == 1 marks one invalid byte, which is replaced. A valid
    // sequence, including an encoded U+FFFD with n == 3, is copied as it stands.
    std::size_t n = 1;
    char32_t r = DecodeRune(body, i, &n);
    if (r == 0xFFFD && n == 1) {
      AppendRune(*out, 0xFFFD);
    } else {
      out->append(body.substr(i, n));
    }
    i += n;
  }
}

// Receives nothing: plain validation.
struct NullSink {
  Status BeginObject() { return {}; }
  void Key(std::string_view) {}
  void EndObject() {}
  Status BeginArray() { return {}; }
  void EndArray() {}
  void String(std::string_view) {}
  // Accepts every literal, so the validating pass never reports a number out of range; only
  // TreeSink::Number can.
  Status Number(std::string_view) { return {}; }
  void Bool(bool) {}
  void Null() {}
};

// Builds a document without recursion: a stack of the open containers. Only
// the innermost container grows while it is open, so the pointers to its
// ancestors (elements of their own parents) stay valid.
template <typename J>
class TreeSink {
 public:
  Status BeginObject() {
    // Put returns where the new container was stored (the root, an array's last element or a
    // member slot), so the values that follow go inside it.
    stack_.push_back(Put(J::object()));
    return {};
  }
  void EndObject() { stack_.pop_back(); }
  Status BeginArray() {
    stack_.push_back(Put(J::array()));
    return {};
  }
  void EndArray() { stack_.pop_back(); }
  // key_ holds the latest key; Scanner always reports a key before its member's value, and Put
  // uses it for that value.
  void Key(std::string_view body) { Unquote(body, &key_); }
  void String(std::string_view body) {
    std::string s;
    Unquote(body, &s);
    Put(J(std::move(s)));
  }
  Status Number(std::string_view lit) {
    // "-0" stays a float so that it writes back as "-0".
    bool integral = lit.find_first_of(".eE") == std::string_view::npos && lit != "-0";
    if (integral) {
      // A negative literal that ParseInt yields no value for, and likewise a positive one that
      // ParseDigits yields no value for, falls through to the float path below.
      if (lit[0] == '-') {
        if (auto v = ParseInt<std::int64_t>(lit)) {
          Put(J(*v));
          return {};
        }
      } else if (auto v = ParseDigits<std::uint64_t>(lit)) {
        Put(J(*v));
        return {};
      }
    }
    double d = 0;  // a float, whose underflow is no error here (below)
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    // After an out-of-range result, from_chars leaves d untouched, so strtod recomputes it:
    // "1e-400" reads as zero, while "1e400" gives infinity and is refused.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero or a subnormal; overflow is refused.
      std::string copy(lit);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) {
        return Fail(Errorf(ErrorCode::kInvalid, "json: number {} is out of range", lit));
      }
    }
    Put(J(d));
    return {};
  }
  void Bool(bool b) { Put(J(b)); }
  void Null() { Put(J(nullptr)); }

  J TakeRoot() { return std::move(root_); }

 private:
  // With no container open the value becomes the root. Otherwise it is appended to an open array
  // or stored under key_ in an open object.
  J* Put(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // operator[] reuses an existing slot, so with a duplicate key the last value wins.
    J& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }

  J root_;
  std::vector<J*> stack_;
  std::string key_;
};

// One value at pos (after white space) with the grammar and the messages of
// the control plane's scanner. Iterative: the open containers are a stack of
// bytes, bounded by kMaxDepth. The steps report failure by returning false
// (or kFailed) with the error kept aside, which keeps the byte loops free of
// Result traffic.
template <typename Sink>
class Scanner {
 public:
  Scanner(std::string_view t, std::size_t pos, Sink& sink)
      : t_(t), n_(t.size()), i_(pos), sink_(sink) {}

  // The offset just past the value.
  Result<std::size_t> Scan() {
    // Alternates between reading a value and handling what follows it, until a value completes
    // with no container open.
    Next next = kValue;
    while (true) {
      if (next == kValue) {
        next = Value();
      } else {
        // An empty stack here means the top-level value is complete, and i_ is just past it.
        if (stack_.empty()) return i_;
        next = AfterValue();
      }
      // Every path that yields kFailed has set error_ through Refuse or Stop.
      if (next == kFailed) return Fail(std::move(*error_));
    }
  }

 private:
  // Either at the beginning of a value, or just after one (then the
  // enclosing container decides what may follow).
  enum Next { kValue, kAfterValue, kFailed };

  // Refuse serves the steps that return bool and Stop the ones that return Next; both keep the
  // error for Scan to return.
  bool Refuse(Error e) {
    error_ = std::move(e);
    return false;
  }
  Next Stop(Error e) {
    error_ = std::move(e);
    return kFailed;
  }

  void SkipSpace() {
    while (i_ < n_ && IsSpace(t_[i_])) ++i_;
  }

  // At the beginning of a value. An opened container wants its first element
  // or member value next; anything else is complete.
  Next Value() {
    SkipSpace();
    // Input that ends where a value is due, e.g. "[1,", is reported as truncated.
    if (i_ >= n_) return Stop(EndError());
    char c = t_[i_];
    bool ok;
    switch (c) {
      case '{':
      case '[':
        return Open(c);
      case '"':
        ok = StringValue();
        break;
      case 't':
      case 'f':
      case 'n':
        ok = LiteralValue(c);
        break;
      default:
        // Any other byte, e.g. the x in "[x]", cannot start a value.
        if (c != '-' && !IsDigit(c)) return Stop(SyntaxError(c, "looking for beginning of value"));
        ok = NumberValue();
    }
    return ok ? kAfterValue : kFailed;
  }

  // Just after a value inside a container: a separator, which another value
  // follows, or the container's end.
  Next AfterValue() {
    SkipSpace();
    if (i_ >= n_) return Stop(EndError());
    char c = t_[i_];
    // The innermost open bracket tells whether a comma leads to an element or to a key.
    if (stack_.back() == '[') return AfterElement(c);
    return AfterMember(c);
  }

  Next AfterElement(char c) {
    if (c == ',') {
      ++i_;
      return kValue;
    }
    if (c != ']') return Stop(SyntaxError(c, "after array element"));
    Close();
    return kAfterValue;
  }

  Next AfterMember(char c) {
    if (c == '}') {
      Close();
      return kAfterValue;
    }
    if (c != ',') return Stop(SyntaxError(c, "after object key:value pair"));
    ++i_;
    // After a comma a key must follow, so a trailing comma such as {"a":1,} fails in Key at the
    // '}'.
    SkipSpace();
    if (i_ >= n_) return Stop(EndError());
    return Key() ? kValue : kFailed;
  }

  bool Push(char c) {
    // The depth check comes before the push; the message names the bracket byte that would have
    // gone too deep.
    if (stack_.size() >= kMaxDepth) return Refuse(SyntaxError(c, "exceeded max depth"));
    stack_.push_back(c);
    ++i_;
    return true;
  }

  // At '{' or '['. An empty container is complete at once; otherwise its
  // first element comes next, or its first member's value once the key has
  // been read.
  Next Open(char c) {
    if (!Push(c)) return kFailed;
    // The sink learns of the container only after the depth check has passed; a sink error stops
    // the scan.
    if (auto s = c == '{' ? sink_.BeginObject() : sink_.BeginArray(); !s) return Stop(s.error());
    SkipSpace();
    if (i_ >= n_) return Stop(EndError());
    // An empty container such as "[]" or "{ }" closes at once and is a complete value.
    if (t_[i_] == (c == '{' ? '}' : ']')) {
      Close();
      return kAfterValue;
    }
    if (c == '[') return kValue;
    // For an object the first key and its colon are read now, so that a value is due next.
    return Key() ? kValue : kFailed;
  }

  // At the innermost container's closing bracket.
  void Close() {
    // Steps over the closing bracket before reporting the container's end to the sink.
    ++i_;
    char c = stack_.back();
    stack_.pop_back();
    if (c == '{') {
      sink_.EndObject();
    } else {
      sink_.EndArray();
    }
  }

  // A member's key and its colon, at a byte that is not white space.
  bool Key() {
    // Callers have already skipped white space and checked that input remains, so t_[i_] exists.
    if (t_[i_] != '"') {
      return Refuse(SyntaxError(t_[i_], "looking for beginning of object key string"));
    }
    std::string_view key;
    if (!ScanString(&key)) return false;
    // The key goes to the sink raw, still escaped; TreeSink unquotes it.
    sink_.Key(key);
    SkipSpace();
    if (i_ >= n_) return Refuse(EndError());
    if (t_[i_] != ':') return Refuse(SyntaxError(t_[i_], "after object key"));
    ++i_;
    return true;
  }

  bool StringValue() {
    std::string_view body;
    if (!ScanString(&body)) return false;
    sink_.String(body);
    return true;
  }

  bool NumberValue() {
    std::string_view lit;
    if (!ScanNumber(&lit)) return false;
    if (auto s = sink_.Number(lit); !s) return Refuse(s.error());
    return true;
  }

  // true, false or null, told by their first byte.
  bool LiteralValue(char first) {
    std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    if (!ScanLiteral(word)) return false;
    if (first == 'n') {
      sink_.Null();
    } else {
      sink_.Bool(first == 't');
    }
    return true;
  }

  // At the opening quote; on success past the closing one, with the bytes
  // between them in *body. The byte loops run on a local index, kept in a
  // register, and store it back once the token is complete.
  bool ScanString(std::string_view* body) {
    std::size_t i = i_ + 1;
    const std::size_t start = i;
    while (true) {
      if (i >= n_) return Refuse(EndError());
      char c = t_[i];
      if (c == '"') break;
      // Raw control bytes are refused inside strings, e.g. a literal newline.
      if (static_cast<unsigned char>(c) < 0x20) return Refuse(SyntaxError(c, "in string literal"));
      if (c == '\\') {
        if (++i >= n_) return Refuse(EndError());
        char e = t_[i];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i >= n_) return Refuse(EndError());
            if (HexValue(t_[i]) < 0) {
              return Refuse(SyntaxError(t_[i], "in \\u hexadecimal character escape"));
            }
          }
        } else if (std::strchr("bfnrt\\/\"", e) == nullptr || e == '\0') {
          return Refuse(SyntaxError(e, "in string escape code"));
        }
      }
      ++i;
    }
    *body = t_.substr(start, i - start);
    i_ = i + 1;
    return true;
  }

  bool ScanNumber(std::string_view* lit) {
    std::size_t i = i_;
    const std::size_t start = i;
    // A leading '-' must be followed by a digit: "-" alone is truncated and "-x" is refused.
    if (t_[i] == '-') {
      if (++i >= n_) return Refuse(EndError());
      if (!IsDigit(t_[i])) return Refuse(SyntaxError(t_[i], "in numeric literal"));
    }
    // A leading zero takes no more digits: "01" scans as "0", and the '1' is then refused by
    // whatever follows the value.
    if (t_[i] == '0') {
      ++i;
    } else {
      while (i < n_ && IsDigit(t_[i])) ++i;
    }
    // A fraction needs at least one digit: "1." at the end is truncated and "1.x" is refused.
    if (i < n_ && t_[i] == '.') {
      if (++i >= n_) return Refuse(EndError());
      if (!IsDigit(t_[i])) {
        return Refuse(SyntaxError(t_[i], "after decimal point in numeric literal"));
      }
      while (i < n_ && IsDigit(t_[i])) ++i;
    }
    // The exponent takes an optional sign and then at least one digit, e.g. "1e+5"; "1e" at the
    // end is truncated.
    if (i < n_ && (t_[i] == 'e' || t_[i] == 'E')) {
      if (++i >= n_) return Refuse(EndError());
      if (t_[i] == '+' || t_[i] == '-') {
        if (++i >= n_) return Refuse(EndError());
      }
      if (!IsDigit(t_[i])) return Refuse(SyntaxError(t_[i], "in exponent of numeric literal"));
      while (i < n_ && IsDigit(t_[i])) ++i;
    }
    *lit = t_.substr(start, i - start);
    i_ = i;
    return true;
  }

  bool ScanLiteral(std::string_view word) {
    // Compares byte by byte; e.g. "tru e" fails at the space with "in literal true (expecting
    // 'e')".
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= n_) return Refuse(EndError());
      if (t_[i_] != word[k]) {
        return Refuse(SyntaxError(
            t_[i_], fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k]))));
      }
    }
    return true;
  }

  const std::string_view t_;
  const std::size_t n_;
  std::size_t i_;
  Sink& sink_;
  std::vector<char> stack_;  // '{' or '['
  // Set by Refuse or Stop and moved out by Scan.
  std::optional<Error> error_;
};

template <typename Sink>
Result<std::size_t> ScanOne(std::string_view t, std::size_t pos, Sink& sink) {
  return Scanner<Sink>(t, pos, sink).Scan();
}

// Only white space may follow the value.
Status CheckTail(std::string_view text, std::size_t end) {
  while (end < text.size() && IsSpace(text[end])) ++end;
  // E.g. "1 2" fails at '2' with "after top-level value".
  if (end < text.size()) return Fail(SyntaxError(text[end], "after top-level value"));
  return {};
}

template <typename J>
Result<J> ParseAs(std::string_view text) {
  // Validate the whole text first, as the control plane's decoder does: a
  // syntax error anywhere wins over a value error (a number out of range).
  NullSink check;
  auto end = ScanOne(text, 0, check);
  if (!end) return Fail(end.error());
  if (auto s = CheckTail(text, *end); !s) return Fail(s.error());
  TreeSink<J> sink;
  // Text that passed the first scan can fail here only in the sink, e.g. a number too large for a
  // double.
  auto built = ScanOne(text, 0, sink);
  if (!built) return Fail(built.error());
  return sink.TakeRoot();
}

// ---- Encoding ----

constexpr char kHex[] = "0123456789abcdef";

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      // Moves past the escaped byte and starts a new run after it.
      start = ++i;
      continue;
    }
    std::size_t n = 1;
    char32_t r = DecodeRune(s, i, &n);
    // A valid multi-byte sequence stays in the current run; only an invalid byte is replaced.
    if (r == 0xFFFD && n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

template <typename J>
Status WriteScalar(std::string& out, const J& v) {
  // Containers never come here because emit handles them, so the default case is left with the
  // discarded type. NaN and infinities are refused rather than written.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::string:
      WriteString(out, v.template get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::number_integer:
      out += fmt::format_int(v.template get<std::int64_t>()).c_str();
      return {};
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format_int(v.template get<std::uint64_t>()).c_str();
      return {};
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      if (std::isnan(d)) return Fail(Errorf(ErrorCode::kInvalid, "json: unsupported value: NaN"));
      if (std::isinf(d)) {
        return Fail(
            Errorf(ErrorCode::kInvalid, "json: unsupported value: {}", d > 0 ? "+Inf" : "-Inf"));
      }
      out += FormatFloat(d);
      return {};
    }
    case nlohmann::json::value_t::binary:
      return Fail(Errorf(ErrorCode::kUnsupported, "json: unsupported type: binary"));
    default:
      return Fail(Errorf(ErrorCode::kUnsupported, "json: unsupported type: discarded"));
  }
}

// Without recursion: one frame per open container.
template <typename J>
Result<std::string> EncodeAs(const J& root, int indent) {
  std::string out;
  // Each frame holds an open container, the iterator to its next child and whether a comma is
  // still needed.
  struct Frame {
    const J* node;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  // An indent of zero or less gives compact output; otherwise each line starts with depth * indent
  // spaces.
  auto newline = [&](std::size_t depth) {
    if (indent <= 0) return;
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent), ' ');
  };
  // Writes v, or opens it when it is a non-empty container.
  auto emit = [&](const J& v) -> Status {
    if (v.is_object() || v.is_array()) {
      // Empty containers are written inline without a frame, so they come out as "{}" or "[]" even
      // with indent.
      if (v.empty()) {
        out += v.is_object() ? "{}" : "[]";
        return {};
      }
      out += v.is_object() ? '{' : '[';
      stack.push_back(Frame{&v, v.cbegin(), true});
      return {};
    }
    return WriteScalar(out, v);
  };
  if (auto s = emit(root); !s) return Fail(s.error());
  while (!stack.empty()) {
    Frame& f = stack.back();
    // The frame is popped before the newline, so the closing bracket is indented at the parent's
    // depth.
    if (f.it == f.node->cend()) {
      bool obj = f.node->is_object();
      stack.pop_back();
      newline(stack.size());
      out += obj ? '}' : ']';
      continue;
    }
    // A comma goes before every child but the first.
    if (!f.first) out += ',';
    f.first = false;
    newline(stack.size());
    const J& v = *f.it;
    if (f.node->is_object()) {
      WriteString(out, f.it.key());
      out += indent > 0 ? ": " : ":";
    }
    ++f.it;  // before emit: emit may grow the stack and move f
    if (auto s = emit(v); !s) return Fail(s.error());
  }
  return out;
}

}  // namespace

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

Result<std::string> Encode(const Json& value, int indent) { return EncodeAs(value, indent); }
Result<std::string> Encode(const OrderedJson& value, int indent) { return EncodeAs(value, indent); }

std::string FormatFloat(double v) {
  // The shortest digits that read back, then laid out the way the control
  // plane writes them: plain from 1e-6 up to below 1e21, exponent form outside.
  // (Fixed-format to_chars would print the exact binary value of large
  // numbers, 12345678901234567168 where the shortest digits give ...7000.)
  char buf[64];
  // Scientific form gives the shortest digits that read back, e.g. 1234.5 gives "1.2345e+03", and
  // 0.00015 gives "1.5e-04".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" reads "1e-7"; positive exponents keep their two digits and sign.
    std::size_t k = sci.size();
    // E.g. "1e-07" has 'e', '-', '0' at k-4..k-2, and erasing the '0' leaves "1e-7".
    if (k >= 4 && sci[k - 4] == 'e' && sci[k - 3] == '-' && sci[k - 2] == '0') sci.erase(k - 2, 1);
    return sci;
  }
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  // For "1.2345e+03": digits "12345" and exp10 3, so int_len is 4, giving "1234.5". For 1e20 the
  // result is "1" followed by 20 zeros.
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp10 = std::atoi(sci.c_str() + e + 1);
  // Zero returns early; -0.0 keeps its '-' from sci and is written as "-0", matching the float
  // that TreeSink keeps for "-0".
  if (a == 0) return out + "0";
  if (exp10 >= 0) {
    std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    // For "1.5e-04": "0." plus three zeros plus "15" gives "0.00015".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

Result<std::size_t> ScanValue(std::string_view text, std::size_t pos) {
  // A pos equal to the size also gives EndError, from Value.
  if (pos > text.size()) return Fail(EndError());
  NullSink sink;
  return ScanOne(text, pos, sink);
}

Status Valid(std::string_view text) {
  auto end = ScanValue(text, 0);
  if (!end) return Fail(end.error());
  return CheckTail(text, *end);
}

Result<std::optional<std::string_view>> RawMember(std::string_view text, std::string_view name) {
  // Validating first means that the loops below can index text without bounds checks, since every
  // byte they step over belongs to a complete object. The member's raw text is returned; an exact
  // key beats one matching only when ASCII case is ignored, and among several matches of one kind
  // the last wins.
  if (auto s = Valid(text); !s) return Fail(s.error());
  std::size_t i = 0;
  while (IsSpace(text[i])) ++i;
  if (text[i] != '{') {
    return Fail(
        Errorf(ErrorCode::kInvalid, "json: cannot read member {} of a non-object", Quote(name)));
  }
  ++i;
  std::optional<std::string_view> exact, folded;
  std::string key;
  NullSink sink;
  while (true) {
    while (IsSpace(text[i])) ++i;
    if (text[i] == '}') break;
    // Commas between members are skipped, since the text is known to be valid.
    if (text[i] == ',') {
      ++i;
      continue;
    }
    // A key: the text is valid, so the closing quote is the first unescaped one.
    std::size_t start = ++i;
    while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    Unquote(text.substr(start, i - start), &key);
    ++i;
    while (IsSpace(text[i])) ++i;
    // Valid text guarantees that only white space lies between the key and its ':'.
    ++i;  // ':'
    while (IsSpace(text[i])) ++i;
    std::size_t vstart = i;
    // A NullSink scan finds where the value ends without building it.
    auto end = ScanOne(text, i, sink);
    if (!end) return Fail(end.error());
    i = *end;
    std::string_view value = text.substr(vstart, i - vstart);
    if (key == name) {
      exact = value;
    } else if (EqualFoldASCII(key, name)) {
      folded = value;
    }
  }
  return exact ? exact : folded;
}

Result<std::optional<std::string_view>> ValueStream::Next() {
  // Once a scan has failed, every later call fails too.
  if (failed_) return Fail(Errorf(ErrorCode::kInvalid, "json: stream already failed"));
  std::size_t i = pos_;
  while (i < text_.size() && IsSpace(text_[i])) ++i;
  if (i >= text_.size()) {
    // pos_ moves to the end, so calls made after the end keep returning an empty optional.
    pos_ = i;
    return std::optional<std::string_view>();
  }
  auto end = ScanValue(text_, i);
  if (!end) {
    failed_ = true;
    return Fail(end.error());
  }
  pos_ = *end;
  // E.g. "1 {} x" yields "1", then "{}", then an error at x.
  return std::optional<std::string_view>(text_.substr(i, *end - i));
}

// ---- Decoding records ----

template <typename J>
std::string KindName(const J& v) {
  // All three number types are reported as "number".
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}
template std::string KindName(const Json&);
template std::string KindName(const OrderedJson&);

namespace {

// What a field of the given decoded type wants, in JSON's own words.
std::string WantedJSON(std::string_view type) {
  struct Range {
    std::string_view type, range;
  };
  // Integer types map to their range text, e.g. "uint8" gives "an integer from 0 to 255"; "int"
  // has the same range as "int32".
  static constexpr Range kIntegers[] = {
      {"int8", " from -128 to 127"},
      {"int16", " from -32768 to 32767"},
      {"int", " from -2147483648 to 2147483647"},
      {"int32", " from -2147483648 to 2147483647"},
      {"int64", " from -9223372036854775808 to 9223372036854775807"},
      {"uint8", " from 0 to 255"},
      {"uint16", " from 0 to 65535"},
      {"uint32", " from 0 to 4294967295"},
      {"uint64", " from 0 to 18446744073709551615"},
  };
  if (type == "string") return "a string";
  if (type == "bool") return "a boolean";
  if (type == "float64" || type == "float32") return "a number";
  for (const auto& r : kIntegers) {
    if (type == r.type) return "an integer" + std::string(r.range);
  }
  // A "[]" prefix means an array; any other name, maps included, is described as an object.
  if (type.starts_with("[]")) return "an array";
  return "an object";
}

}  // namespace

Error UnmarshalTypeError(std::string_view what, std::string_view path, std::string_view type) {
  if (path.empty()) {
    // E.g. path "spec.port", type "uint16", what "string" gives "json: spec.port: want an integer
    // from 0 to 65535, got string".
    return Errorf(ErrorCode::kInvalid, "json: want {}, got {}", WantedJSON(type), what);
  }
  return Errorf(ErrorCode::kInvalid, "json: {}: want {}, got {}", path, WantedJSON(type), what);
}

namespace {

// "number 1.5" for numbers, the kind otherwise: what the messages show.
template <typename J>
std::string Described(const J& v) {
  // E.g. 1.5 is shown as "number 1.5"; a non-finite float is shown only as "number".
  if (v.is_number_integer()) return "number " + v.dump();
  if (v.is_number_float()) {
    double d = v.template get<double>();
    return std::isfinite(d) ? "number " + FormatFloat(d) : "number";
  }
  return KindName(v);
}

}  // namespace

template <typename J>
BasicObjectReader<J>::BasicObjectReader(const J& obj, std::string record, std::string path)
    : obj_(&obj), record_(std::move(record)), path_(std::move(path)) {}

template <typename J>
Status BasicObjectReader<J>::Check() const {
  // null passes as well as an object; FindAny then returns nullptr, so every getter leaves its
  // output untouched.
  if (obj_->is_object() || obj_->is_null()) return {};
  return Fail(UnmarshalTypeError(Described(*obj_), path_, record_));
}

template <typename J>
std::string BasicObjectReader<J>::PathOf(std::string_view name) const {
  // E.g. path "spec" and name "port" give "spec.port"; at the top level the name stands alone.
  if (path_.empty()) return std::string(name);
  return path_ + "." + std::string(name);
}

template <typename J>
const J* BasicObjectReader<J>::FindAny(std::string_view name) const {
  if (!obj_->is_object()) return nullptr;
  // An exact key is tried first; otherwise every member is scanned and the last one matching
  // without regard to ASCII case wins.
  auto it = obj_->find(std::string(name));
  if (it != obj_->end()) return &*it;
  const J* found = nullptr;
  for (auto m = obj_->begin(); m != obj_->end(); ++m) {
    if (EqualFoldASCII(m.key(), name)) found = &*m;
  }
  return found;
}

template <typename J>
const J* BasicObjectReader<J>::Find(std::string_view name) const {
  const J* v = FindAny(name);
  // A null member counts as absent, so the scalar getters leave *out as it was.
  return v == nullptr || v->is_null() ? nullptr : v;
}

template <typename J>
Status BasicObjectReader<J>::Get(std::string_view name, std::string* out) const {
  const J* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(UnmarshalTypeError(Described(*v), PathOf(name), "string"));
  *out = v->template get<std::string>();
  return {};
}

template <typename J>
Status BasicObjectReader<J>::Get(std::string_view name, bool* out) const {
  const J* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(UnmarshalTypeError(Described(*v), PathOf(name), "bool"));
  *out = v->template get<bool>();
  return {};
}

template <typename J>
Status BasicObjectReader<J>::Get(std::string_view name, double* out) const {
  const J* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_number()) return Fail(UnmarshalTypeError(Described(*v), PathOf(name), "float64"));
  *out = v->template get<double>();
  return {};
}

template <typename J>
Status BasicObjectReader<J>::DecodeInteger(const J& v, std::string_view name, std::string_view type,
                                           bool is_signed, std::int64_t min, std::uint64_t max,
                                           std::int64_t* s, std::uint64_t* u) const {
  // The caller passes the type's bounds, e.g. max 255 for uint8: 300 is refused, and so is -1 when
  // is_signed is false. On success both the signed and the unsigned view are written.
  auto refuse = [&] { return Fail(UnmarshalTypeError(Described(v), PathOf(name), type)); };
  if (v.is_number_unsigned()) {
    std::uint64_t x = v.template get<std::uint64_t>();
    if (x > max) return refuse();
    *u = x;
    *s = static_cast<std::int64_t>(x);
    return {};
  }
  if (v.is_number_integer()) {
    std::int64_t x = v.template get<std::int64_t>();
    if (x < 0) {
      if (!is_signed || x < min) return refuse();
    } else if (static_cast<std::uint64_t>(x) > max) {
      return refuse();
    }
    *s = x;
    *u = static_cast<std::uint64_t>(x);
    return {};
  }
  if (v.is_number_float() && v.template get<double>() == 0 &&
      std::signbit(v.template get<double>())) {
    // The literal "-0" is kept as a float (see TreeSink::Number) but is an integer.
    *s = 0;
    *u = 0;
    return {};
  }
  return refuse();
}

template <typename J>
Status BasicObjectReader<J>::Get(std::string_view name, std::vector<std::string>* out) const {
  // Unlike the scalar getters, an explicit null clears the output while a missing member leaves it
  // as it was; null elements become empty strings.
  const J* any = FindAny(name);
  if (any == nullptr) return {};
  if (any->is_null()) {
    out->clear();
    return {};
  }
  if (!any->is_array()) {
    return Fail(UnmarshalTypeError(Described(*any), PathOf(name), "[]string"));
  }
  std::vector<std::string> tmp;
  tmp.reserve(any->size());
  for (const auto& e : *any) {
    if (e.is_null()) {
      tmp.emplace_back();
    } else if (e.is_string()) {
      tmp.push_back(e.template get<std::string>());
    } else {
      return Fail(UnmarshalTypeError(Described(e), PathOf(name), "string"));
    }
  }
  *out = std::move(tmp);
  return {};
}

template <typename J>
Status BasicObjectReader<J>::Get(std::string_view name,
                                 std::map<std::string, std::string>* out) const {
  const J* any = FindAny(name);
  if (any == nullptr) return {};
  if (any->is_null()) {
    out->clear();
    return {};
  }
  if (!any->is_object()) {
    return Fail(UnmarshalTypeError(Described(*any), PathOf(name), "map[string]string"));
  }
  std::map<std::string, std::string> tmp;
  for (auto it = any->begin(); it != any->end(); ++it) {
    if (it->is_null()) {
      // A null value still inserts its key, mapped to an empty string.
      tmp[it.key()];
    } else if (it->is_string()) {
      tmp[it.key()] = it->template get<std::string>();
    } else {
      // The error path includes the map key, e.g. "labels.app".
      return Fail(UnmarshalTypeError(Described(*it), PathOf(name) + "." + it.key(), "string"));
    }
  }
  *out = std::move(tmp);
  return {};
}

template <typename J>
Status BasicObjectReader<J>::Get(std::string_view name, J* out) const {
  const J* any = FindAny(name);
  // Copies any member found, null included.
  if (any != nullptr) *out = *any;
  return {};
}

template <typename J>
Status BasicObjectReader<J>::GetObject(
    std::string_view name, std::string_view type,
    const std::function<Status(const BasicObjectReader&)>& fn) const {
  const J* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(UnmarshalTypeError(Described(*v), PathOf(name), type));
  // The nested reader carries the type and the longer path, so errors deep down show the full
  // dotted path.
  return fn(BasicObjectReader(*v, std::string(type), PathOf(name)));
}

template <typename J>
Status BasicObjectReader<J>::GetObjects(
    std::string_view name, std::string_view type,
    const std::function<Status(std::size_t, const BasicObjectReader&)>& fn) const {
  const J* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_array()) {
    return Fail(UnmarshalTypeError(Described(*v), PathOf(name), "[]" + std::string(type)));
  }
  std::size_t index = 0;
  for (const auto& e : *v) {
    // Null elements are allowed; fn then gets a reader over null whose getters change nothing.
    if (!e.is_object() && !e.is_null()) {
      return Fail(UnmarshalTypeError(Described(e), PathOf(name), type));
    }
    // The index counts from 0, and the first status from fn that fails ends the loop and is
    // returned.
    if (auto s = fn(index++, BasicObjectReader(e, std::string(type), PathOf(name))); !s) return s;
  }
  return {};
}

template <typename J>
Status BasicObjectReader<J>::GetObjectMap(
    std::string_view name, std::string_view type,
    const std::function<Status(const std::string&, const BasicObjectReader&)>& fn) const {
  const J* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_object()) {
    return Fail(UnmarshalTypeError(Described(*v), PathOf(name), "map[string]" + std::string(type)));
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_object() && !it->is_null()) {
      return Fail(UnmarshalTypeError(Described(*it), PathOf(name) + "." + it.key(), type));
    }
    // Each value's reader gets the path extended by its key, and the first failing status is
    // returned.
    if (auto s =
            fn(it.key(), BasicObjectReader(*it, std::string(type), PathOf(name) + "." + it.key()));
        !s) {
      return s;
    }
  }
  return {};
}

template <typename J>
Status BasicObjectReader<J>::GetWith(
    std::string_view name, const std::function<Status(const J&, const std::string&)>& fn) const {
  const J* v = Find(name);
  // A null or missing member is skipped without calling fn.
  if (v == nullptr) return {};
  return fn(*v, PathOf(name));
}

// Explicit instantiations for both tree types, so the template members can stay in this file.
template class BasicObjectReader<Json>;
template class BasicObjectReader<OrderedJson>;

}  // namespace nv::json
