// Password files' lines ("host:port:db:user:password") and SQL's password
// literals.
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

#include "base/netaddr.h"
#include "logmask/logmask.h"
#include "logmask/passes.h"

namespace nv::logmask::internal {

namespace {

// Whether a line's first word is an address or a fingerprint written with
// colons, whichever of its groups hold letters: an IPv6 address or network
// (a client's at an access log line's start, scoped or not), or bytes as
// hex pairs (a MAC address, a certificate's fingerprint).
bool ColonAddress(std::string_view word) {
  constexpr std::size_t kMinPairs = 6;
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::size_t pairs = 0, at = 0;
  for (; at + 2 <= word.size() && hex(word[at]) && hex(word[at + 1]); at += 3) {
    ++pairs;
    if (at + 2 == word.size() || word[at + 2] != ':') break;
  }
  if (pairs >= kMinPairs && at + 2 == word.size()) return true;
  return ParsePrefix(word.substr(0, word.find('%'))).has_value();
}

}  // namespace

// A line of a password file (PostgreSQL's ~/.pgpass, what its tools echo):
// "host:port:database:user:password", the port digits or "*", the host a
// name or an address (a letter, a "." or "*": no clock), the database and
// the user named with a letter or "*", no blank before the password, which
// runs to the line's end. A field's ":" and "\" are written escaped ("\:\:1"
// for an IPv6 host). A line that starts with an address written with
// colons (see ColonAddress) is none.
void PasswordFileLines(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("PasswordFileLines");
  constexpr std::size_t kFields = 4, kMaxPort = 5;
  const char* p = text.data();
  const std::size_t n = text.size();
  auto field_byte = [](char c) {
    return AlnumByte(c) || c == '.' || c == '-' || c == '_' || c == '*' || c == '%' || c == '\\';
  };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*'; };
  // A colon after an odd run of backslashes is a field's own.
  auto escaped = [&](std::size_t colon, std::size_t start) {
    std::size_t k = colon;
    while (k > start && p[k - 1] == '\\') --k;
    return (colon - k) % 2 == 1;
  };
  // A line is read only where a colon is followed by a port and a colon.
  auto port_after = [&](std::size_t colon) {
    std::size_t k = colon + 1;
    if (k < n && p[k] == '*') return k + 1 < n && p[k + 1] == ':';
    while (k < n && k - colon <= kMaxPort && p[k] >= '0' && p[k] <= '9') ++k;
    return k > colon + 1 && k < n && p[k] == ':';
  };
  // Line by line, from the first colon of the text on: a line is read
  // where field bytes run from its start to that colon (most lines stop at
  // a blank first), else the look goes on after its end.
  for (std::size_t line = 0; line < n;) {
    const void* hit = std::memchr(p + line, ':', n - line);
    if (hit == nullptr) return;
    std::size_t colon = static_cast<const char*>(hit) - p;
    std::size_t k = line;
    while (k < colon && field_byte(p[k])) ++k;
    // Lines without a colon before the colon's own: read from its start.
    std::size_t last_break = colon;
    for (std::size_t b = k; b < colon; ++b)
      if (p[b] == '\n') last_break = b;
    if (last_break < colon) {
      line = last_break + 1;
      continue;
    }
    const void* eol = std::memchr(p + colon, '\n', n - colon);
    const std::size_t end = eol == nullptr ? n : static_cast<const char*>(eol) - p;
    const std::size_t start = line;
    line = end + 1;
    // The host's own colons, escaped, are passed over to the one after it.
    while (k == colon && colon < end && escaped(colon, start)) {
      ++k;
      const void* next = std::memchr(p + colon + 1, ':', end - colon - 1);
      colon = next == nullptr ? end : static_cast<const char*>(next) - p;
      while (k < colon && field_byte(p[k])) ++k;
    }
    if (colon >= end || k < colon || k == start || !port_after(colon)) continue;
    std::size_t word_end = start;
    while (word_end < end && !Blank(p[word_end]) && p[word_end] != '\r') ++word_end;
    if (ColonAddress(text.substr(start, word_end - start))) continue;
    std::size_t i = start, fields = 0;
    bool ok = true;
    std::array<bool, kFields> named{};
    std::size_t port = 0;
    for (; i < end && fields < kFields; ++i) {
      const char c = p[i];
      if (c == '\\' && fields != 1 && i + 1 < end) {
        named[fields] = true;
        ++i;
        continue;
      }
      if (c == ':') {
        ok = i > start && (p[i - 1] != ':' || escaped(i - 1, start)) &&
             (fields != 1 || (port > 0 && port <= kMaxPort));
        if (!ok) break;
        ++fields;
        continue;
      }
      if (!field_byte(c) || c == '\\') {
        ok = false;
        break;
      }
      if (fields == 1) {
        ok = (c >= '0' && c <= '9') || (c == '*' && port == 0);
        if (!ok) break;
        ++port;
      }
      named[fields] = named[fields] || letter(c) || (fields == 0 && c == '.');
    }
    if (!ok || fields < kFields || !named[0] || !named[2] || !named[3]) continue;
    std::size_t e = end;
    if (e > i && p[e - 1] == '\r') --e;
    if (e > i) spans.push_back({i, e});
  }
}

// SQL's "IDENTIFIED BY 'x'", "[WITH] PASSWORD 'x'" (CREATE USER, ALTER
// ROLE) and "PASSWORD('x')": the quoted literal ("SET PASSWORD FOR account = 'x'" is
// FormFields').
void SQLPasswords(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("SQLPasswords");
  NextStop eol_at(text, "\n");
  for (std::string_view kw :
       {"IDENTIFIED BY", "identified by", "PASSWORD", "password", "Password"}) {
    for (std::size_t at = Find(text, kw); at != std::string_view::npos;
         at = Find(text, kw, at + kw.size())) {
      if (at > 0 && (AlnumByte(text[at - 1]) || text[at - 1] == '_')) continue;
      std::size_t p = at + kw.size();
      // MySQL's hashing function: "SET PASSWORD FOR u = PASSWORD('x')".
      const bool call = kw.size() == 8 && p < text.size() && text[p] == '(';
      if (p >= text.size() || !(Blank(text[p]) || call)) continue;
      if (call) ++p;
      while (p < text.size() && Blank(text[p])) ++p;
      // MySQL's "IDENTIFIED BY PASSWORD '*hash'".
      if (kw.size() > 8 &&
          (text.compare(p, 8, "PASSWORD") == 0 || text.compare(p, 8, "password") == 0)) {
        p += 8;
        while (p < text.size() && Blank(text[p])) ++p;
      }
      if (p >= text.size() || (text[p] != '\'' && text[p] != '"')) continue;
      if (auto v = QuotedAt(text, p, eol_at); v && v->end > v->begin) spans.push_back(*v);
    }
  }
}

}  // namespace nv::logmask::internal
