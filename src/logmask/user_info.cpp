// A URL's user information ("scheme://user:password@host") and a bare
// "user:password@host" with no scheme before it.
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

// Schemes whose "name:" comes right before an address with an "@" that is
// not a password's end.
bool AddressScheme(std::string_view token) {
  for (std::string_view s : {"mailto:", "sip:", "sips:", "xmpp:", "tel:", "im:", "pres:"}) {
    if (token.size() >= s.size() &&
        std::equal(s.begin(), s.end(), token.begin(), [](char a, char b) { return a == Lower(b); }))
      return true;
  }
  return false;
}

// Whether the byte before b ends a look back from an "@": a delimiter, or
// a backslash that escapes what follows it (a quote, "/", a break); a
// password's own backslash does not ("redis://:pa\\ss@host").
bool EndsUserInfo(std::string_view text, std::size_t b) {
  const char c = text[b - 1];
  if (c != '\\') return In(" \t\r\n\"'`/@<>()[]{},;=", c);
  if (b >= text.size() || text[b] == '\\') return false;
  char byte = 0;
  return In("\"'/", text[b]) || EscapeAfterBackslashes(text, b, &byte) != 0;
}

}  // namespace

// Where the user information "user:password" (or ":password") before the
// "@" at at begins, the host after it; npos when the word before it holds
// no ":" or no host follows. A scheme's "//" ends the look back as any
// delimiter does, so URLs and bare "svc:pw@10.0.0.5:8080" alike are found.
std::size_t UserInfoBefore(std::string_view text, std::size_t at) {
  constexpr std::size_t kMaxUserInfo = 256;
  if (at + 1 >= text.size()) return std::string_view::npos;
  char host = text[at + 1];
  if (!((host >= 'a' && host <= 'z') || (host >= 'A' && host <= 'Z') ||
        (host >= '0' && host <= '9') || host == '['))
    return std::string_view::npos;
  std::size_t b = at;
  bool colon = false;
  while (b > 0 && !EndsUserInfo(text, b)) {
    if (at - b >= kMaxUserInfo) return std::string_view::npos;
    colon |= text[b - 1] == ':';
    --b;
  }
  if (!colon || AddressScheme(text.substr(b, at - b))) return std::string_view::npos;
  return b;
}

// Whether the "@" at at ends a URL's user information that has no ":"
// ("https://TOKEN@host/", a token sent as the user name): the word before
// it follows the scheme's "://" directly.
bool URLUserBefore(std::string_view text, std::size_t at) {
  constexpr std::size_t kMaxUserInfo = 256;
  std::size_t b = at;
  while (b > 0 && at - b < kMaxUserInfo && !EndsUserInfo(text, b)) --b;
  return b < at && b >= 3 && text.compare(b - 3, 3, "://") == 0;
}

// "svc:pw@10.0.0.5:8080" with no scheme before it, as nginx quotes an
// upstream it cannot resolve.
void BareUserInfo(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("BareUserInfo");
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t b = UserInfoBefore(text, at);
    if (b != std::string_view::npos) spans.push_back({b, at});
  }
}

// scheme://user:password@host: the user information, whoever reads it could
// log in.
void URLUserInfo(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("URLUserInfo");
  NextStop authority_end(text, "/?#\\ \t\r\n\"'`<>");
  std::size_t last_end = std::string_view::npos, last_at = std::string_view::npos;
  for (std::size_t s = text.find("://"); s != std::string_view::npos; s = text.find("://", s + 3)) {
    std::size_t begin = s + 3;
    std::size_t e = authority_end.From(begin);
    // A password's own backslash ("redis://:pa\\ss@host", a string built
    // by hand) is no end of the authority; an escaped break or "\\/" is.
    char byte = 0;
    std::size_t run = e;
    while (run < text.size() && text[run] == '\\') ++run;
    if (run > e && run < text.size() && EscapeAfterBackslashes(text, run, &byte) == 0)
      e = PastOwnBackslashes(text, e, text.size(), authority_end);
    // The last "@" before the authority's end, found once per end.
    if (e != last_end) {
      last_end = e;
      last_at = std::string_view::npos;
      for (std::size_t i = e; i > begin; --i) {
        if (text[i - 1] == '@') {
          last_at = i - 1;
          break;
        }
      }
    }
    if (last_at != std::string_view::npos && last_at > begin) spans.push_back({begin, last_at});
  }
}

}  // namespace nv::logmask::internal

namespace nv::logmask {

std::string WithoutUserInfo(std::string_view url) {
  std::size_t s = url.find("://");
  std::size_t begin = s == std::string_view::npos ? 0 : s + 3;
  std::size_t e = begin;
  std::size_t at = std::string_view::npos;
  while (e < url.size() && !internal::In("/?#", url[e])) {
    if (url[e] == '@') at = e;
    ++e;
  }
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, begin)) + std::string(url.substr(at + 1));
}

}  // namespace nv::logmask
