// Cleaning rules that every value taken from the policy passes before it is
// written into the generated nginx configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nginxpolicy/policy.h"

namespace nv::nginxrender {

// The site's id, or its name when the id is empty, with every character
// outside A-Z a-z 0-9 . _ - replaced by "_" (an invalid byte counts as one
// character); not trimmed.
std::string siteMaintSlug(const nginxpolicy::Site& site);
// The same replacement over any text.
std::string SlugChars(std::string_view s);

// Trimmed; tab, LF, CR, space, '"', '\'', ';', '{' and '}' dropped.
std::string sanitizeConfToken(std::string_view s);
// Trimmed; everything but 0-9 A-F a-f . : / dropped.
std::string sanitizeCIDR(std::string_view s);
// Each name cleaned as a token, a plain name's final dot taken off, empty
// ones dropped, joined by single spaces.
std::string cleanServerNames(const std::vector<std::string>& names);
// Trimmed; everything but 0-9 k K m M g G dropped.
std::string sanitizeNginxSize(std::string_view s);
// The token rule, used on redirect sources that are regular expressions.
std::string sanitizeRewritePattern(std::string_view s);
// Trimmed; everything but A-Z a-z 0-9 _ - . / : dropped.
std::string sanitizeModSecurityToken(std::string_view s);

// A value that nginx reads as exactly one bare token: not empty, no white
// space, control character, quote, ';', '{', '}' or '\', not starting with '#'.
bool IsSingleToken(std::string_view s);

// A cleaned address: an IPv4 or IPv6 address, optionally with a prefix
// length that fits it, as the one address parser (nv::ParsePrefix) reads it.
bool IsAddressOrNetwork(std::string_view s);

// nginx size: digits with at most one unit letter.
bool IsNginxSize(std::string_view s);

}  // namespace nv::nginxrender
