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

// Whether a field, header or member name says credential: the names above
// and the short spellings forms use ("pwd", "pin", "access_key").
bool IsSecretName(std::string_view name);

// Credentials in free text of any number of lines, the bytes around them
// kept: values of "name: value", "name=value" and JSON members with a
// secret name anywhere in a line (also JSON inside a JSON string), a URL's
// user information, values of nginx directives that set a credential header
// or parameter, multipart form fields with a secret name, and what
// ModSecurity notes it saw in cookies, authorization headers and secret
// arguments. False, with *out untouched, when there was nothing to hide.
bool MaskSecretsInto(std::string_view text, std::string* out);
std::string MaskSecrets(std::string_view text);

// What leaves the node as text (journal lines, command output, configuration
// excerpts, request details): MaskSecrets, then the patterns of maskPlain,
// key and certificate blocks over the whole text and the others line by
// line.
std::string Text(std::string_view text);

// The URL without its user information, for messages and logs.
std::string WithoutUserInfo(std::string_view url);

}  // namespace nv::logmask
