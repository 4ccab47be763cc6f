// The node's one masker: removes credentials, private keys and certificates
// from text before it leaves the node; what it finds becomes "[REDACTED]".
// Never fails, and costs a few linear scans of its input.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace nv::logmask {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// A blank line comes back as it is; a line that is a JSON object after
// trimming is masked member by member and re-encoded (keys sorted, compact);
// any other line is masked as text.
std::string Line(std::string_view line);

// The trimmed, non-blank string "ts" of a line that is a JSON object, else
// fallback.
std::string PreferTS(std::string_view line, std::string_view fallback);

// The two paths of Line: text through MaskSecrets, and a trimmed JSON line.
std::string maskPlain(std::string_view text);
std::string maskJSONLine(std::string_view trimmed);

// Whether a JSON member's value is hidden whole, whatever its type.
bool IsSensitiveKey(std::string_view key);

// Whether a field, header, variable or member name says credential, the one
// rule for every form: the names above, the short spellings forms use
// ("pwd", "pin", "auth", "jwt", "access_key"), session ids, and names made
// of parts ("user[password]", "user%5Bpwd%5D", "tx.api_key", "X-Auth-Key").
bool IsSecretName(std::string_view name);

// Credentials in free text of any number of lines, the bytes around them
// kept: values of "name: value", "name=value", "name = \"value\"" and JSON
// members with a secret name anywhere in a line (also JSON inside a JSON
// string), the value of a JSON object typed as a password, command-line
// flags with a secret name, bearer and basic credentials, a URL's user
// information and a bare user:password@host, nginx directives that set a
// credential header, parameter or variable or carry a signing secret,
// multipart form fields with a secret name, what ModSecurity notes it saw
// in cookies, authorization headers and secret arguments and the literals
// of rules on those, private key and certificate blocks. False, with *out
// untouched, when there was nothing to hide.
bool MaskSecretsInto(std::string_view text, std::string* out);
std::string MaskSecrets(std::string_view text);

// MaskSecrets under the name the text outputs use.
std::string Text(std::string_view text);

// Every string in a document about to leave the node, through MaskSecrets;
// names and other values stay. The client of the control plane calls it on
// each body it sends, so no output can skip the masker.
void Outgoing(json::OrderedJson& doc);

// The URL without its user information, for messages and logs.
std::string WithoutUserInfo(std::string_view url);

}  // namespace nv::logmask
