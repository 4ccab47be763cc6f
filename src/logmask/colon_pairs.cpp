// "name: value" with a secret name: headers (folded ones too), YAML, log
// messages.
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

}  // namespace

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
  NV_LOGMASK_PASS("ColonPairs");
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
      auto word_end = [&](std::size_t from) {
        const std::size_t e = std::min(stop_at.From(from), eol);
        if (e == from) return e;
        return PastOwnBackslashes(text, e, eol, stop_at);
      };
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

}  // namespace nv::logmask::internal
