// Text helpers that the system's messages and paths rely on.
#pragma once

#include <charconv>
#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

// Double-quoted with Go-style escapes (\" \\ \n \t \r, \xNN for invalid bytes,
// \uNNNN / \UNNNNNNNN for non-printable runes); printable UTF-8 is kept.
std::string Quote(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// A-Z lowered, every other byte as it is (no locale, UTF-8 untouched).
std::string LowerASCII(std::string_view s);

// Equal when only the case of A-Z differs.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Lexical clean: collapses repeated separators, resolves "." and ".."
// lexically, drops a trailing separator; "" becomes ".".
std::string CleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Decodes one UTF-8 rune at s[i]; returns the rune and sets len (1 with
// 0xFFFD for an invalid or truncated sequence).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len);
// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

// The value of an environment variable; empty when unset (empty counts as unset).
std::string Getenv(const char* name);

// ---- integers ----
// A whole text as an integer of type T in base: an optional sign ("+", and
// "-" for signed types) and digits, nothing before, between or after them;
// empty text and values outside T's range give nullopt.
template <std::integral T>
std::optional<T> ParseInt(std::string_view s, int base = 10) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.front() == '+' || (std::is_unsigned_v<T> && s.front() == '-')) {
    return std::nullopt;
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Digits only (no sign), as ports, process ids and /proc names are written;
// otherwise as ParseInt.
template <std::integral T>
std::optional<T> ParseDigits(std::string_view s, int base = 10) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  return ParseInt<T>(s, base);
}

// ---- lines, fields, cutting ----
// The lines of s without their newline: n newlines give n+1 lines, so text
// ending in a newline ends with an empty line ("" gives one empty line).
std::vector<std::string_view> SplitLines(std::string_view s);

// Calls fn with each line of s without its newline; nothing after a final
// newline (nor for "") counts as a line.
template <typename Fn>
void ForEachLine(std::string_view s, Fn&& fn) {
  while (!s.empty()) {
    const auto nl = s.find('\n');
    fn(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
}

// The runs of text between ASCII white space (space, \t, \n, \v, \f, \r).
std::vector<std::string_view> Fields(std::string_view s);

// What follows text that was cut short.
inline constexpr std::string_view kCutMarker = "...(truncated)";

// The first limit bytes of s followed by marker when s is longer; s whole
// otherwise.
std::string CutText(std::string_view s, std::size_t limit, std::string_view marker = kCutMarker);

// ---- names ----
// A non-empty name of A-Z a-z 0-9 "." "_" "-" only, so it stays one file-name
// component under its directory whatever suffix is added (certificates,
// set and jail names).
bool IsSafeName(std::string_view s);

// s with every character (an invalid byte counting as one) outside
// A-Z a-z 0-9 "." "_" "-" replaced by "_"; not trimmed, "" stays "".
std::string SafeNameChars(std::string_view s);

}  // namespace nv
