// JSON members with a secret name, also inside a JSON string that holds
// JSON; objects whose shape says credential; Python's printed mappings.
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

namespace {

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

// Whether no brace stands between two members: then they are of one
// object. Asked with the later member growing, as the members come: each
// brace is looked for once, not once for every pair of members.
class Braces {
 public:
  explicit Braces(std::string_view text) : open_(text, "{"), close_(text, "}") {}
  bool NoneBetween(std::size_t a, std::size_t b) {
    if (b < a) std::swap(a, b);
    const std::size_t open = open_.At(b), close = close_.At(b);
    auto before = [a](std::size_t p) { return p == std::string_view::npos || p < a; };
    return before(open) && before(close);
  }

 private:
  LastBefore open_, close_;
};

// "name": "value" with a secret name, also inside a JSON string that holds
// JSON (\"name\":\"value\"): the value's characters; a non-string value up to
// its end.
// {"type":"password","value":"..."}, as forms describe their fields: the
// "value" of an object whose type, name or id is a secret name, in either
// order. The two members pair when no brace stands between them.
class TypedValues {
 public:
  explicit TypedValues(Braces& braces) : braces_(braces) {}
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
      if (typed_ != kNone && SameObject(typed_, key_begin)) {
        PushValue(text, value, spans);
      } else {
        value_at_ = key_begin;
        value_ = value;
      }
    } else {
      if (!IsSecretName(text.substr(value.begin, value.end - value.begin))) return;
      if (value_at_ != kNone && SameObject(value_at_, key_begin)) PushValue(text, value_, spans);
      typed_ = key_begin;
    }
  }

 private:
  bool SameObject(std::size_t a, std::size_t b) {
    constexpr std::size_t kMaxObject = 1024;
    if (b < a || b - a > kMaxObject) return false;
    return braces_.NoneBetween(a, b);
  }
  static constexpr std::size_t kNone = std::string_view::npos;
  Braces& braces_;
  std::size_t typed_ = kNone;     // where the last typing member stands
  std::size_t value_at_ = kNone;  // where the last "value" stands, and its value
  Span value_{0, 0};
};

// A JSON Web Key's private members ("d", "p", "q", "dp", "dq", "qi", and an
// octet key's "k") in an object that has a "kty", in either order.
class JWKMembers {
 public:
  explicit JWKMembers(Braces& braces) : braces_(braces) {}
  void Member(std::string_view text, std::string_view key, std::size_t key_begin, std::size_t v,
              bool escaped, std::vector<Span>& spans) {
    if (key.size() > 3 || (key != "kty" && !Private(key))) return;
    std::size_t begin = v + (escaped ? 2 : 1);
    Span value{begin, std::max(begin, StringEnd(text, v, escaped))};
    if (key == "kty") {
      kty_ = key_begin;
      has_kty_ = true;
      for (const auto& [at, span] : pending_) {
        if (SameObject(at, key_begin)) spans.push_back(span);
      }
      pending_.clear();
      return;
    }
    if (value.end == value.begin) return;
    if (has_kty_ && SameObject(kty_, key_begin)) {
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
  bool SameObject(std::size_t a, std::size_t b) {
    constexpr std::size_t kMaxKey = 16 << 10;
    if ((b < a ? a - b : b - a) > kMaxKey) return false;
    return braces_.NoneBetween(a, b);
  }
  Braces& braces_;
  std::size_t kty_ = 0;
  bool has_kty_ = false;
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

}  // namespace

void JSONMembers(std::string_view text, const std::vector<std::size_t>& colons,
                 std::vector<Span>& spans) {
  NV_LOGMASK_PASS("JSONMembers");
  NextStop value_at(text, ",}]\\\r\n \t");
  Braces braces(text);
  TypedValues typed(braces);
  JWKMembers jwk(braces);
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

}  // namespace nv::logmask::internal
