// What ModSecurity writes about credentials: the literals of rules on
// them, and the notes that quote what a rule saw in them.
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

// Whether a ModSecurity target ("REQUEST_COOKIES:sid", "ARGS:password",
// "REQUEST_HEADERS:Authorization") holds a credential.
bool SecretTarget(std::string_view var, std::string_view name) {
  if (var == "REQUEST_COOKIES") return true;
  if (var.ends_with("_NAMES")) return false;
  return !name.empty() && IsSecretName(name);
}

}  // namespace

// The literal of a rule on a credential, as the audit log's section K lists
// the rules that matched: SecRule ARGS:password "@streq X" hides X.
void RuleLiterals(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("RuleLiterals");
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

namespace {

// Whether a ModSecurity target is a request's body or its arguments whole
// or by a name that says nothing ("XML:/*", "REQUEST_BODY", "ARGS:q"): a
// value there can be a credential sent under any name, or none.
bool BodyTarget(std::string_view var) {
  return var == "XML" || var == "JSON" || var == "REQUEST_BODY" || var == "ARGS" ||
         var == "ARGS_POST" || var == "ARGS_GET";
}

// The words of a body target's value that have a token's shape: eight
// bytes or more of a token's alphabet, mixing letters with digits or
// capitals. An attack's payload (quotes, brackets, blanks) stays readable.
// *done: where the words read before end; a value that starts before it
// (notes whose values run on into each other) is read from there.
void TokenWords(std::string_view text, std::size_t b, std::size_t end, std::size_t* done,
                std::vector<Span>& spans) {
  auto token_char = [](char c) { return AlnumChar(c) || In("-_+/=.~", c); };
  b = std::max(b, *done);
  *done = std::max(*done, end);
  for (std::size_t i = b; i < end;) {
    if (!token_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < end && token_char(text[e])) ++e;
    if (e - i >= 8 && SecretShaped(text.substr(i, e - i))) spans.push_back({i, e});
    i = e;
  }
}

// The end of a value that ModSecurity wrote into a message: the message's
// own quote (raw, or escaped in a JSON string), a line break, or the end.
std::size_t NoteValueEnd(std::string_view text, std::size_t v, NextStop& quote_or_break) {
  std::size_t e = quote_or_break.From(v);
  if (e > v && e < text.size() && text[e] == '"' && text[e - 1] == '\\') --e;
  return e;
}

}  // namespace

// What a rule saw in a credential: "Matched Data: X found within
// REQUEST_COOKIES:sid: VALUE" hides X and VALUE; "against variable
// `ARGS:password' (Value: `VALUE' )" hides VALUE.
void RuleNotes(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("RuleNotes");
  NextStop note_end(text, "\"\r\n"), quote_or_line(text, "\"\n"), apostrophe(text, "'");
  constexpr std::string_view kMatched = "Matched Data: ";
  NextText matched_at(text, kMatched), value_close(text, "' )");
  std::size_t last_matched = std::string_view::npos, matched_scan = 0;
  std::size_t words_done = 0;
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
    if (var.empty()) continue;
    if (!SecretTarget(var, name)) {
      // "ARGS:q: VALUE", or with no name "REQUEST_BODY: VALUE".
      std::size_t b = e + 1 < text.size() && text[e] == ':' && text[e + 1] == ' ' ? e + 2
                      : name.empty() && e < text.size() && text[e] == ' ' && text[e - 1] == ':'
                          ? e + 1
                          : std::string_view::npos;
      if (BodyTarget(var) && b != std::string_view::npos)
        TokenWords(text, b, NoteValueEnd(text, b, note_end), &words_done, spans);
      continue;
    }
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
  words_done = 0;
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
    if (var.empty()) continue;
    const bool secret = SecretTarget(var, name);
    if (!secret && !BodyTarget(var)) continue;
    constexpr std::string_view kValue = " (Value: `";
    if (text.compare(close + 1, kValue.size(), kValue) != 0) continue;
    std::size_t b = close + 1 + kValue.size();
    std::size_t end = std::min(value_close.From(b), NoteValueEnd(text, b, note_end));
    if (!secret) {
      TokenWords(text, b, end, &words_done, spans);
    } else if (end > b) {
      spans.push_back({b, end});
    }
  }
}

}  // namespace nv::logmask::internal
