// "name=value" with a secret name: query strings, form bodies, cookie
// lists, environments, configuration files and Lua; and a call's quoted
// name and value.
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

}  // namespace

// password=... in query strings, fragments, form bodies, cookie lists, log
// lines, environments ("Environment=DB_PASSWORD=x") and rule actions
// ("setvar:tx.api_key=x"); also "name = value" and quoted values as
// configuration files and Lua spell them ("local api_key = 'x'", a value on
// the next line, ["X-Api-Key"] = "x"), and PHP's 'token' => 'x'. In text
// decoded from a URL a blank in a value is the value's own.
void FormFields(std::string_view text, bool blanks_in_values, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("FormFields");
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
    } else if (k > 0 && !std::strchr("&?#;:=$ \t\r\n\"',({>", text[k - 1])) {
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
    if (e > v) e = PastOwnBackslashes(text, e, text.size(), value_at);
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
  NV_LOGMASK_PASS("QuotedCallPairs");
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

}  // namespace nv::logmask::internal
