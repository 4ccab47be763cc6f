// The passes of the text masker: each finds the byte ranges of one family
// of forms (a name and its value, a command's words, a key's shape, ...)
// and lives in a file of its own with its tables, beside its tests. Collect
// (secrets.cpp) runs them in turn over a text, each only on a text that
// holds its trigger. Not for other packages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logmask/internal.h"
#include "logmask/scan.h"

namespace nv::logmask::internal {

// ---- the first look (triggers.cpp) ----

// What a text holds that the passes look for, found in one scan: each pass
// runs only on texts that hold its trigger, and most texts hold none, so
// masking them costs that one scan.
enum Trigger : unsigned {
  kName = 1,         // a word every secret name holds
  kScheme = 2,       // "Bearer", "Basic"
  kPem = 4,          // "-----BEGIN"
  kUserInfo = 8,     // "user:password@"
  kSigning = 16,     // nginx directives that carry a signing secret
  kRule = 32,        // "SecRule"
  kFlag = 64,        // " --" of a command line's flag
  kSet = 128,        // nginx's "set"
  kShortFlag = 256,  // " -u", " -p", " -a", " -w", " -k": a command line's one-letter flag
  kJWT = 512,        // "eyJ", how a JSON Web Token starts
  // A byte that may open an escape ("%", "\", "&", "+"), as the scans see
  // bytes: with bit 5 set, so "\" counts with "|" and control bytes with
  // their neighbours. Gates the decoding of runs alone.
  kEscape = 1024,
  kSQL = 2048,    // "IDENTIFIED", "PASSWORD '": SQL's password literals
  kPutty = 4096,  // "Private-Lines": a PuTTY key's private part
  kWide = 8192,   // a byte of a character beyond ASCII
  // A protocol command whose arguments may hold a credential ("LOGIN",
  // "ACL SETUSER"; "AUTH" and "PASS" are names' needles too).
  kCommand = 16384,
};

// Bytes the passes that start from no needle need, each exactly: a pass
// runs only on a text that holds its byte.
constexpr unsigned kSlash = 1;      // "/": a URL's path or query
constexpr unsigned kEquals = 2;     // "=": a query's pair
constexpr unsigned kBackquote = 4;  // "`": how ModSecurity quotes a rule's operator and variable
constexpr unsigned kNewline = 8;    // a line break: a token wrapped over lines
// A "/" before a segment that may name a flow handing out a credential.
constexpr unsigned kFlowSegment = 16;
// The triggers a text holds, and where its "Bearer" and "Basic" stand (in
// any case), so that their pass looks there alone; likewise where a word of
// a secret name stands, for the passes that start from a name with no
// delimiter after it.
struct Found {
  unsigned triggers = 0;
  unsigned markers = 0;
  std::vector<std::size_t> schemes;
  std::vector<std::size_t> names;
  std::vector<std::size_t> commands;  // where a kCommand needle stands
};
Found Triggers(std::string_view raw);
// Whether a needle of a secret name stands somewhere in text.
bool NeedleWithin(std::string_view text);
// Whether a short text holds anything a pass looks for but an escape
// byte: the scalar form of Triggers, for a few dozen bytes.
bool AnyTriggerWithin(std::string_view text);
// Whether a name holds "pw" or "code" in any case, in one walk.
bool GluedPwOrCode(std::string_view name);

// ---- readings of a text other than as it stands (readings.cpp) ----

// How far a text was decoded to reach the masker.
struct Reading {
  int decodings = 0;
  // Decoded from a URL or form: a blank in a value was "+" or "%20", the
  // value's own.
  bool blanks_in_values = false;
  // Read again with its lookalike characters folded (FoldLookalikes).
  bool folded = false;
  // Read again with its escaped breaks read (EscapedBreaksRead).
  bool escapes_read = false;
};
// Text encoded twice ("%2570") is still read; three times is no text a
// server reads.
constexpr int kMaxDecodings = 2;

// The passes over text read as r says; Collect reads the decoded and
// folded forms of text through it again.
void Collect(std::string_view text, const Reading& r, std::vector<Span>& spans);
// Collect's passes over text as it stands, its escaped breaks not read.
void CollectAsItStands(std::string_view text, const Reading& r, std::vector<Span>& spans);
// Characters a reader reads as ASCII, or does not see, folded; nullopt
// when nothing folds. *from: where each byte of the result came from.
std::optional<std::string> FoldLookalikes(std::string_view text, std::vector<std::size_t>* from);
// Line breaks and tabs written as escapes ("\\n", "\\\\n" inside a JSON
// string, "\\u000a", "\\012", "\\x0a", "#012", "%0A", "&#10;") read as the characters they stand
// for, and a terminal's colour codes (raw or escaped) read as nothing;
// nullopt when none stands in text. *marks: each escape read, in order.
struct EscapeMark {
  std::size_t read_at;   // where its reading stands in the result
  std::size_t read_len;  // 1 for a break, 0 for a colour code, 2-3 for a wide letter
  std::size_t at;        // where it stands in text
  std::size_t len;
};
std::optional<std::string> EscapedBreaksRead(std::string_view text, std::vector<EscapeMark>* marks);
// Where the byte at at of such a reading came from in text.
std::size_t BeforeEscapesRead(const std::vector<EscapeMark>& marks, std::size_t at);
// Key body lines above a private key's END whose BEGIN is not in text;
// spans: what is found already (an END inside it is no orphan).
void OrphanKeyBodies(std::string_view text, std::vector<Span>& spans);
// Lua's decimal escapes read; nullopt when none stands in text.
// A text quoted inside a string two levels deep or more (a "\\\"" in
// it) with one level of its quoting read; nullopt when none is there.
std::optional<std::string> QuotingLevelRead(std::string_view text, std::vector<std::size_t>* from);
std::optional<std::string> DecimalEscapesRead(std::string_view text,
                                              std::vector<std::size_t>* from);
// An HTML character reference at i for a character of ASCII: its length,
// and the character in *byte; 0 when none.
std::size_t EntityAt(std::string_view text, std::size_t i, char* byte);
// Percent-escapes, nginx's "\xHH", character references and "+" for a
// blank, decoded run by run and masked as any text.
void EncodedRuns(std::string_view text, bool plus, const Reading& r,
                 const std::vector<Span>& blocks, std::vector<Span>& spans);

// ---- what a value after a name is (values.cpp) ----

// The words that come before the credential in an Authorization value.
bool AuthScheme(std::string_view word);
// Whether the value after a credential's name is a status word alone
// ("failed", "expired") and nothing else.
bool StatusValue(std::string_view v);
// The same for a value that runs to its line's end.
bool StatusLine(std::string_view rest);
// A named value's span, unless it is empty or a status.
void PushValue(std::string_view text, Span value, std::vector<Span>& spans);
// The end of the credential after an authorization scheme word at
// [v, word_end), or word_end when the word is no scheme.
std::size_t SchemeCredentialEnd(std::string_view text, std::size_t v, std::size_t word_end);
// The value of a quoted string that opens at q, at most to its line's end.
std::optional<Span> QuotedAt(std::string_view text, std::size_t q, NextStop& eol_at);
// Whether a value has the mix of a secret rather than of a word.
bool SecretShaped(std::string_view v);
// A word boundary before i, as \b sees one.
bool WordStart(std::string_view text, std::size_t i);
// Whether a credential's word looks encoded, not like a word of a sentence.
bool LooksEncoded(std::string_view w);

// ---- the passes, each in its own file ----

// "name: value" (colon_pairs.cpp).
void ColonPairs(std::string_view text, const std::vector<std::size_t>& colons,
                std::vector<Span>& spans);
// Where a name ends before the colon at colon.
std::size_t NameEndBefore(std::string_view text, std::size_t colon, bool across_lines,
                          std::size_t max_gap);
// JSON members and Python's mappings (json_members.cpp).
void JSONMembers(std::string_view text, const std::vector<std::size_t>& colons,
                 std::vector<Span>& spans);
// "name=value" and quoted pairs (form_fields.cpp).
void FormFields(std::string_view text, bool blanks_in_values, std::vector<Span>& spans);
void QuotedCallPairs(std::string_view text, std::vector<Span>& spans);
// Markup's fields and multipart forms (markup_fields.cpp).
void HtmlFields(std::string_view text, std::vector<Span>& spans);
void MultipartFields(std::string_view text, const std::vector<std::size_t>& colons,
                     std::vector<Span>& spans);
// Command lines: flags and the programs that read a password from their
// words (command_lines.cpp).
void CommandFlags(std::string_view text, std::vector<Span>& spans);
void ShortFlags(std::string_view text, std::vector<Span>& spans);
std::vector<Span> CommandWords(std::string_view text, std::size_t at, NextStop& eol_at);
void BatchPassword(std::string_view text, std::size_t after, NextStop& eol_at,
                   std::vector<Span>& spans);
void ChpasswdInput(std::string_view text, std::size_t b, std::size_t e, NextStop& eol_at,
                   std::vector<Span>& spans);
// A name and its value apart by blanks alone (named_words.cpp).
void NamedWords(std::string_view text, const std::vector<std::size_t>& names,
                std::vector<Span>& spans);
// Protocol commands whose arguments carry a credential
// (protocol_commands.cpp).
void ProtocolCommands(std::string_view text, const std::vector<std::size_t>& at_words,
                      std::vector<Span>& spans);
// A credential told in a sentence (prose.cpp).
void ProseCredentials(std::string_view text, std::vector<Span>& spans);
// Password files' lines and SQL's password literals (password_lines.cpp).
void PasswordFileLines(std::string_view text, std::vector<Span>& spans);
void SQLPasswords(std::string_view text, std::vector<Span>& spans);
// nginx directives that set a credential (nginx_directives.cpp).
// One argument of an nginx directive at i, which may stand on a later line
// than the one before it: [begin, end) of its text without quotes, and the
// index after it.
struct Arg {
  std::size_t begin, end, next;
};
std::optional<Arg> NginxArg(std::string_view text, std::size_t i);
bool DirectiveAt(std::string_view text, std::size_t at, std::size_t len);
void HeaderDirectives(std::string_view text, unsigned triggers, std::vector<Span>& spans);
// ModSecurity's rules and notes on credentials (modsecurity_notes.cpp).
void RuleLiterals(std::string_view text, std::vector<Span>& spans);
void RuleNotes(std::string_view text, std::vector<Span>& spans);
// "Bearer X", "Basic X" (schemes.cpp).
void SchemeCredentials(std::string_view text, const std::vector<std::size_t>& at,
                       std::vector<Span>& spans);
// Private key blocks and certificates (key_blocks.cpp). blocks: every
// block, hidden or public, in order.
void PemBlocks(std::string_view text, std::vector<Span>& spans, std::vector<Span>& blocks);
// The public material a peer parses (a certificate request, a public key,
// written as a PEM writer writes it) leaves whole: no span found by any
// reading of the text stays inside one.
void KeepPublicBlocks(std::string_view text, std::vector<Span>& spans);
void PuttyPrivateLines(std::string_view text, std::vector<Span>& spans);
// Key material and issued tokens by their shape (shapes.cpp).
// The shortest word a shape below can be.
constexpr std::size_t kMinShape = 20;

std::size_t FirstLongRun(std::string_view text);
void Shapes(std::string_view text, const std::vector<Span>& blocks, std::vector<Span>& spans);
// JSON Web Tokens, and tokens wrapped over lines (wrapped_tokens.cpp).
void BareJWTs(std::string_view text, std::vector<Span>& spans);
void WrappedTokens(std::string_view text, bool escapes, const std::vector<Span>& blocks,
                   std::vector<Span>& spans);
// A URL's user information, and a bare "user:password@host"
// (user_info.cpp).
std::size_t UserInfoBefore(std::string_view text, std::size_t at);
bool URLUserBefore(std::string_view text, std::size_t at);
void URLUserInfo(std::string_view text, std::vector<Span>& spans);
void BareUserInfo(std::string_view text, std::vector<Span>& spans);

}  // namespace nv::logmask::internal
