#include "nginxrender/text.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/netaddr.h"
#include "base/text.h"

namespace nv::nginxrender {
namespace {

template <typename Keep>
std::string KeepOnly(std::string_view s, Keep keep) {
  s = TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keep(c)) out.push_back(c);
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string SlugChars(std::string_view s) { return SafeNameChars(s); }

std::string siteMaintSlug(const nginxpolicy::Site& site) {
  return SlugChars(site.id.empty() ? site.name : site.id);
}

std::string sanitizeConfToken(std::string_view s) {
  return KeepOnly(s, [](char c) {
    switch (c) {
      case '\t':
      case '\n':
      case '\r':
      case ' ':
      case '"':
      case '\'':
      case ';':
      case '{':
      case '}':
        return false;
      default:
        return true;
    }
  });
}

std::string sanitizeCIDR(std::string_view s) {
  return KeepOnly(s, [](char c) { return IsHex(c) || c == '.' || c == ':' || c == '/'; });
}

std::string cleanServerNames(const std::vector<std::string>& names) {
  std::string out;
  std::vector<std::string> seen;
  for (const auto& n : names) {
    std::string t = sanitizeConfToken(n);
    // A leading "#" would start a comment and a trailing "\\" would escape
    // the separator: either would swallow the rest of the directive.
    if (t.empty() || t.front() == '#' || t.back() == '\\') continue;
    // nginx takes the final dot off every Host before it looks for a block,
    // so "shop.test." stands for "shop.test" and is written as nginx will
    // compare it. A pattern is left as written, and a name ending in ".."
    // keeps its empty label for the name check to judge.
    if (t.front() != '~' && t.size() > 1 && t.back() == '.' && t[t.size() - 2] != '.') t.pop_back();
    // Names that now read alike ("Shop.test." beside "shop.test") are one
    // name to nginx, which warns about the second and ignores it.
    std::string key = t.front() == '~' ? t : LowerASCII(t);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    if (!out.empty()) out.push_back(' ');
    out += t;
  }
  return out;
}

std::string sanitizeNginxSize(std::string_view s) {
  return KeepOnly(s, [](char c) {
    return IsDigit(c) || c == 'k' || c == 'K' || c == 'm' || c == 'M' || c == 'g' || c == 'G';
  });
}

std::string sanitizeRewritePattern(std::string_view s) { return sanitizeConfToken(s); }

std::string sanitizeModSecurityToken(std::string_view s) {
  return KeepOnly(s, [](char c) {
    return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
           c == '.' || c == '/' || c == ':';
  });
}

bool IsSingleToken(std::string_view s) {
  if (s.empty() || s.front() == '#') return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '\'' || c == ';' || c == '{' ||
        c == '}' || c == '\\') {
      return false;
    }
  }
  // Unicode white space (NBSP and friends) would survive nginx's tokenizer
  // but is never part of a host name, path or key we accept.
  return TrimSpace(s).size() == s.size() && s.find("\xc2\x85") == std::string_view::npos &&
         s.find("\xc2\xa0") == std::string_view::npos;
}

bool IsAddressOrNetwork(std::string_view s) { return ParsePrefix(s).has_value(); }

bool IsNginxSize(std::string_view s) {
  if (s.empty()) return false;
  std::size_t digits = 0;
  while (digits < s.size() && IsDigit(s[digits])) ++digits;
  if (digits == 0) return false;
  // nginx parses sizes into an off_t: keep well inside it.
  if (digits > 15) return false;
  std::string_view unit = s.substr(digits);
  return unit.empty() ||
         (unit.size() == 1 && std::string_view("kKmMgG").find(unit[0]) != std::string_view::npos);
}

}  // namespace nv::nginxrender
