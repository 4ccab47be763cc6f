// The node's one masker: removes credentials, private keys and certificates
// from text before it leaves the node; what it finds becomes "[REDACTED]".
// Never fails, and costs a few linear scans of its input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::logmask {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The most of one record (a text, a line, a string of a document) the
// masker reads: its cost is bounded per record as it is linear in the
// bytes read. What lies past it leaves as one kRedacted, cut where a word
// ends before it, so that no part of a word past the bound shows.
inline constexpr std::size_t kMaxMaskedBytes = std::size_t{1} << 20;

// A blank line comes back as it is; a line that is a JSON object after
// trimming is masked member by member and re-encoded (keys sorted, compact);
// any other line is masked as text.
std::string Line(std::string_view line);

// Lines that leave together (a log's tail, a journal excerpt), each masked
// as Line masks it and, besides, as a reader reads them, one after the
// other: a key logged one line at a time, a value on the line after its
// name, a header folded onto the next line. The messages of one writer
// (a connection in nginx's error log, a process in the journal) are read as
// one text, their time stamps and prefixes left out.
std::vector<std::string> Lines(const std::vector<std::string>& lines);
std::vector<std::string> Lines(const std::vector<std::string_view>& lines);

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
// Judged by the name's words: one that says credential ("bind_pw",
// "adminpass", "psk", "creds", "hmac", "recovery_code", "code_verifier")
// makes it one, unless its last word says it is about a credential and
// none itself ("token_expires_in", "password_min_length", "key_count",
// "auth_date", "authentication_method") or says which one ("secretName").
// A word that only begins like a credential's ("tokenizer", "secretary")
// counts for none.
bool IsSecretName(std::string_view name);

// Whether a URL's query parameter name says credential where text would
// not (text reads a query's names as IsSecretName reads them): a session
// id ("sid"), a signature ("sig", "X-Amz-Signature"), an API key passed as
// "key", what an authorization server hands back to a redirect ("code", a
// CAS "ticket", "oauth_verifier", a SAML response or artifact, a client's
// assertion, a device flow's codes), the value of a flow that mails a
// one-time credential ("invite", "verification_code"), and a signed
// query's "hash" (a login widget's).
bool IsURLCredentialName(std::string_view name);

// Whether a path segment or a name names a flow that hands out a one-time
// credential: "reset", "invite", "verify", "unsubscribe", "activate",
// "confirm", "magic", "recover", "unlock" and their kin, alone or with a
// word or two of what they are about ("reset-password", "verify_email").
bool IsCredentialFlowName(std::string_view s);

// A path's segments read in order: after a segment that names such a flow,
// the next segment is its credential whatever it holds (its shape is the
// issuer's choice, short or long), and so is every later one but a word of
// letters (an action: "accept", "done").
class FlowSegments {
 public:
  // Whether segment, the next one, is hidden.
  bool Next(std::string_view segment);

 private:
  std::size_t since_ = 0;  // 0 before a flow's segment, then 1 + the segments since
};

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
// untouched, when there was nothing to hide. A text longer than
// kMaxMaskedBytes is masked up to a word's end before it, and the rest
// becomes kRedacted.
bool MaskSecretsInto(std::string_view text, std::string* out);
std::string MaskSecrets(std::string_view text);

// An HTML character reference at i for a character of ASCII ("&#61;",
// "&#x3D;", "&equals;", "&amp;"), as the masker reads one: its length, and
// the character in *byte; 0 when none stands there.
std::size_t CharacterReferenceAt(std::string_view text, std::size_t i, char* byte);

// MaskSecrets under the name the text outputs use.
std::string Text(std::string_view text);

// Every string in a document about to leave the node through MaskSecrets,
// member names too (names are made of data: a URI, a host); two members
// whose masked names meet are merged, their numbers added. Objects shaped
// as secrets lose their secret strings: a JSON Web Key's private members,
// and every string of an object that names or types a credential but its
// name-like and type-like members ({"name": "X-Api-Key", "val": ...},
// {"param": "password", "value": ..., "type": "string"}). A member whose
// name says credential loses its strings and numbers ({"pin": 48291377});
// booleans and the node's own member names stay, its "token" only where
// its documents put one (the top level, an acknowledgement's "detail"). The client of the control
// plane calls it on each body it sends, so no output can skip the masker.
void Outgoing(json::OrderedJson& doc);

// Configuration as it may leave the node (inventory excerpts, drift
// events): an allowed set, not a list of secret forms. What stays:
// directive names, blocks and their structure, variables; the arguments of
// directives that route, serve, size or time (listen, server_name,
// location, root, include, ssl_certificate, limits, timeouts, ...); the
// name of a header or parameter a directive sets (not its value);
// upstreams' and proxy_pass's addresses and paths (not their user
// information, query values or fragments); a return's status; geo's
// addresses; the keywords of map and geo; numbers of at most three digits,
// "on" and "off". A kept argument loses its query values wherever its "?"
// stands, and a key URI with attributes ("engine:...;pin-value=...") where
// a path should stand goes whole. Every other literal, every comment and everything in Lua
// strings, comments and long numbers becomes "[REDACTED]", quotes kept.
std::string NginxConfig(std::string_view text);
// Lua source: names, keywords and operators stay; strings, comments and
// numbers of more than three digits go.
std::string LuaSource(std::string_view text);
// A JSON configuration document (the policy): member names, structure,
// booleans and numbers stay (a number under a secret's name goes); strings
// stay only under members that name, route or select (name, id, host,
// path, mode, server_names, ...), URLs under theirs as ConfigURL keeps
// them, and every other string goes. Not JSON: "[REDACTED]" alone.
std::string JSONConfig(std::string_view text);
// By the file's name: ".lua" Lua, ".json" JSON, anything else nginx.
std::string ConfigFile(std::string_view path, std::string_view content);
// A URL or address from configuration: scheme, host, port and path stay;
// the user information, the query's and fragment's values go.
std::string ConfigURL(std::string_view url);
// The arguments of one nginx directive as NginxConfig shows them.
std::string NginxArguments(std::string_view directive, std::string_view args);

// The URL without its user information, for messages and logs.
std::string WithoutUserInfo(std::string_view url);

}  // namespace nv::logmask
