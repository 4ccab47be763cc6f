// A credential told in a sentence without a name to go by: "the password
// is S", "the token was 'S'".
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

// A credential told in a sentence without a name to go by: "the password
// is S", "your API key is S.", "the token was 'S'", "password set to
// 'S'". The word after the
// phrase, of at least six bytes, without the punctuation that ends the
// sentence.
void ProseCredentials(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("ProseCredentials");
  constexpr std::size_t kMinWord = 6;
  constexpr std::string_view kSubjects[] = {"password", "passphrase", "token",   "secret",
                                            "api key",  "api-key",    "api_key", "apikey"};
  // What a value is given with: "set to", "changed to", "reset to".
  auto assigned_before = [&](std::size_t at) -> std::size_t {
    for (std::string_view verb : {" set", " changed", " reset", " updated"}) {
      if (at >= verb.size() &&
          std::equal(verb.begin(), verb.end(),
                     text.begin() + static_cast<std::ptrdiff_t>(at - verb.size()),
                     [](char a, char c) { return a == Lower(c); }))
        return at - verb.size();
    }
    return std::string_view::npos;
  };
  // The verb in small letters or in capitals: one look through the text
  // each.
  // "to" in small letters alone: each verb costs a look through the text.
  for (std::string_view verb : {" is", " IS", " was", " WAS", " to"}) {
    const bool to = verb[1] == 't';
    for (std::size_t at = Find(text, verb); at != std::string_view::npos;
         at = Find(text, verb, at + 1)) {
      const std::size_t after = at + verb.size();
      if (after >= text.size() || !(Blank(text[after]) || text[after] == ':')) continue;
      const std::size_t subject_end = to ? assigned_before(at) : at;
      if (subject_end == std::string_view::npos) continue;
      bool named = false;
      for (std::string_view subject : kSubjects) {
        if (subject_end < subject.size()) continue;
        const std::size_t b = subject_end - subject.size();
        if (b > 0 && (AlnumByte(text[b - 1]) || text[b - 1] == '_')) continue;
        named = std::equal(subject.begin(), subject.end(),
                           text.begin() + static_cast<std::ptrdiff_t>(b),
                           [](char a, char c) { return a == Lower(c); });
        if (named) break;
      }
      if (!named) continue;
      std::size_t v = after;
      while (v < text.size() && Blank(text[v])) ++v;
      if (v < text.size() && text[v] == ':') ++v;
      while (v < text.size() && Blank(text[v])) ++v;
      const bool quoted = v < text.size() && In("\"'`", text[v]);
      if (quoted) ++v;
      // Masked already: its closing "]" is no sentence's end to cut off.
      if (text.compare(v, kRedacted.size(), kRedacted) == 0) continue;
      std::size_t e = v;
      while (e < text.size() && !In(" \t\r\n\"'`,;", text[e])) ++e;
      while (e > v && In(".!?)]", text[e - 1])) --e;
      // "password set to expire", "token reset to default": a word of
      // small letters after "to" goes on with the sentence.
      if (to && !quoted &&
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(v),
                      text.begin() + static_cast<std::ptrdiff_t>(e),
                      [](char c) { return c >= 'a' && c <= 'z'; }))
        continue;
      // "the token is Bearer X": the scheme's pass hides what follows it.
      // "the password is incorrect", "token was expired": a status.
      if (e - v >= kMinWord && !AuthScheme(text.substr(v, e - v))) PushValue(text, {v, e}, spans);
    }
  }
}

}  // namespace nv::logmask::internal
