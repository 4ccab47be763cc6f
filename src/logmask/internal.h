// What the masker's parts share, and what its checks look into: the byte
// ranges a masking finds, and the scanners with their plain forms. Not for
// other packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::logmask::internal {

// The work of a pass, counted by the cost check's build of the masker
// (bench/logmask): each pass names itself as it starts, and the work done
// until it returns, less its inner passes', is put down to it. Other builds
// count nothing.
#if defined(NV_LOGMASK_COUNT_WORK)
class PassWork {
 public:
  explicit PassWork(const char* pass);
  ~PassWork();
  PassWork(const PassWork&) = delete;
  PassWork& operator=(const PassWork&) = delete;

 private:
  const char* pass_;
  std::uint64_t start_;
  std::uint64_t inner_ = 0;  // the work of the passes it ran
  PassWork* outer_;
};
#define NV_LOGMASK_PASS(pass) ::nv::logmask::internal::PassWork nv_logmask_pass_work_(pass)
#else
#define NV_LOGMASK_PASS(pass) static_cast<void>(0)
#endif

struct Span {
  std::size_t begin, end;  // the bytes replaced by kRedacted
};

// What a name's words say (names.cpp): a credential ("bind_pw",
// "recovery_code", "privateKey"), something about one that is none
// ("token_expires_in", "password_min_length", "key_count"), or neither.
enum class NameWords { kNone, kCredential, kAttribute };
NameWords JudgeNameWords(std::string_view name);
// The name lower-cased into out, with blanks for its words that only begin
// like a credential's ("tokenizer", "secretary"): what the rules that look
// for a credential's word inside a name look into.
void LowerWithoutOtherWords(std::string_view name, std::string& out);
// IsSensitiveKey before the name's words are judged: one of its names, or
// a name that holds one of its parts; one of its names alone.
bool SensitiveKeyWords(std::string_view key);
bool SensitiveKeyName(std::string_view key);

// Whether a value after a credential's name is one word that says how the
// credential fared or whether one is set ("failed", "expired", "none",
// "true") and nothing else: such a value stays in every form.
bool StatusOnly(std::string_view value);

// Every range of text that holds a secret, in no order; ranges may overlap.
void CollectSpans(std::string_view text, std::vector<Span>& spans);

// Whether w is a word of a private key's body: base64, and, when shorter
// than a body's lines, with the mix of random bytes rather than a word of
// small letters.
bool KeyBodyWord(std::string_view w);

// A text of lines that holds a log's lines (nginx's error log, the
// journal), read as Lines reads them: each writer's messages as one text,
// the prefixes and nginx's context left out. The ranges found are added;
// nothing when no line has a log's prefix.
void LogLineSpans(std::string_view text, std::vector<Span>& spans);

// The tokens text holds by their shape alone, named or not: vendors'
// tokens (also as a path's segment), a webhook's or a bot's secret path
// segment, JSON Web Tokens, a key's body. Only the token's bytes are
// found, so a path or URL around it stays. Text applies the same judge.
void TokenShapeSpans(std::string_view text, std::vector<Span>& spans);

// The values of URL query parameters IsURLCredentialName calls credentials
// and the path segments FlowSegments hides, in every URL, path or query
// the text holds.
void URLCredentialSpans(std::string_view text, std::vector<Span>& spans);
// Whether the path's segment that may open at b (after a "/") can name such
// a flow: its first word is a flow's word or one that stands beside one
// ("reset", "password-reset"). A segment that cannot holds nothing the
// pass above looks for after it.
bool MayOpenFlowSegment(std::string_view text, std::size_t b);

// Where a record longer than kMaxMaskedBytes is cut: after the last byte
// that ends a word (a blank, a line break, a quote, a bracket, a
// separator) before the bound; 0 when none stands there.
std::size_t BoundedCut(std::string_view text);

// Spans sorted and those that overlap made one: what ApplySpans makes of
// them is the same (spans that only touch stay two).
void MergeOverlapping(std::vector<Span>& spans);

// text with every span replaced by kRedacted (overlapping spans as one);
// sorts spans.
void ApplySpans(std::string_view text, std::vector<Span>& spans, std::string* out);

// A trimmed line that is one JSON object, masked member by member and
// re-encoded; nullopt when it is not one.
std::optional<std::string> MaskedJSONObject(std::string_view trimmed);

// While one lives, this thread's masking scans its texts the plain way:
// every position compared in turn, std::string_view::find for markers. The
// fast scans must find exactly what these find.
class PlainScans {
 public:
  PlainScans();
  ~PlainScans();
  PlainScans(const PlainScans&) = delete;
  PlainScans& operator=(const PlainScans&) = delete;

 private:
  bool was_;
};

// The scanners by themselves, fast or plain as above: the triggers found
// in text (with where "Bearer" and "Basic" stand; from bit 16 on, the
// bytes the passes without a needle start from), where needle starts at
// or after from (npos when nowhere), where the colons stand.
unsigned TriggerBits(std::string_view text, std::vector<std::size_t>* schemes);
// Whether a line's prefix (a few dozen bytes) holds a needle, an "@" or an
// escape ("%", "&", "\") a pass would start from; not a "+" alone.
bool HeadHoldsTrigger(std::string_view head);
std::size_t FindText(std::string_view text, std::string_view needle, std::size_t from);
std::vector<std::size_t> ColonPositions(std::string_view text);
// Where the first run of twenty bytes or more that may be a key's body or a
// token (letters, digits, "+", "/", "-", "_") starts; npos when none.
std::size_t FirstShapeRun(std::string_view text);

}  // namespace nv::logmask::internal
