// What the passes that find a name ask of the value after it: where a
// quoted value ends, whether it is a status word rather than a credential,
// whether it has a secret's mix of bytes.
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

// The words that come before the credential in an Authorization value.
bool AuthScheme(std::string_view word) {
  std::string w = LowerCopy(word);
  return w == "basic" || w == "bearer" || w == "digest" || w == "token" || w == "negotiate" ||
         w == "ntlm" || w == "hoba" || w == "mutual" || w.starts_with("aws4-");
}

namespace {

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

}  // namespace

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
              : SecretShaped(word) ||
                    (rest.find_first_not_of(" \t\r\n", e) != std::string_view::npos &&
                     IsSecretName(word)))
      return false;
  }
}

// A named value's span, unless it is empty or a status.
void PushValue(std::string_view text, Span value, std::vector<Span>& spans) {
  if (value.end > value.begin && !StatusValue(text.substr(value.begin, value.end - value.begin)))
    spans.push_back(value);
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
  if (text[q] == '\\') {
    // Quoted at a level of escaping: each level doubles the backslashes
    // before the quote and adds one ("\\\"" inside a JSON string, "\\\\\\\""
    // inside one again). The string ends at the same opener.
    std::size_t r = q;
    while (r < eol && text[r] == '\\') ++r;
    if (r >= eol || (text[r] != '"' && text[r] != '\'') || (r - q) % 2 == 0) return std::nullopt;
    const std::string_view opener = text.substr(q, r + 1 - q);
    std::size_t e = Find(text.substr(0, eol), opener, r + 1);
    return Span{r + 1, e == std::string_view::npos ? eol : e};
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

}  // namespace nv::logmask::internal
