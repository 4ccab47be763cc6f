// Text helpers that the system's messages and paths rely on.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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

}  // namespace nv
