// Removes credentials, private keys and certificates from log lines before
// they leave the node. Works on one line at a time, plain text or a JSON
// object; what it finds becomes "[REDACTED]". Never fails.
#pragma once

#include <string>
#include <string_view>

namespace nv::logmask {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// A blank line comes back as it is; a line that is a JSON object after
// trimming is masked member by member and re-encoded (keys sorted, compact);
// any other line is masked as text.
std::string Line(std::string_view line);

// The trimmed, non-blank string "ts" of a line that is a JSON object, else
// fallback.
std::string PreferTS(std::string_view line, std::string_view fallback);

// The two paths of Line: text through the patterns (private key blocks,
// certificate blocks, bearer tokens, authorization and cookie headers, secret
// query parameters, in that order), and a trimmed JSON line.
std::string maskPlain(std::string_view text);
std::string maskJSONLine(std::string_view trimmed);

// Whether a JSON member's value is hidden whole, whatever its type.
bool IsSensitiveKey(std::string_view key);

}  // namespace nv::logmask
