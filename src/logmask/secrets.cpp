// Credentials in free text: request records, journal lines, command output,
// configuration excerpts. Each pass (passes.h, a file each) finds byte
// ranges to hide; the ranges are then replaced in one copy, so everything
// that is not a secret stays exactly as it was written. No pass backtracks
// over the text: a record of a megabyte costs a few linear scans.
#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logmask/internal.h"
#include "logmask/logmask.h"
#include "logmask/passes.h"

namespace nv::logmask {

using internal::Apply;
using internal::Collect;
using internal::Contains;
using internal::EntityAt;
using internal::FoldLookalikes;
using internal::GluedPwOrCode;
using internal::LowerCopy;
using internal::NeedleWithin;
using internal::Span;

namespace {

// The rule on one name, or one part of a composite name.
bool SecretPart(std::string_view name) {
  if (name.size() < 2 || name.size() > 64) return false;
  // Every credential's name holds a needle of one, or a "pw" or "code"
  // glued to a word: most names hold neither and are passed at one look.
  if (!NeedleWithin(name) && !GluedPwOrCode(name)) return false;
  // The names a credential is most often given, whole: no word to judge.
  if (internal::SensitiveKeyName(name)) return true;
  switch (internal::JudgeNameWords(name)) {
    case internal::NameWords::kCredential:
      return true;
    case internal::NameWords::kAttribute:
      return false;
    case internal::NameWords::kNone:
      break;
  }
  if (internal::SensitiveKeyWords(name)) return true;
  std::string k;
  internal::LowerWithoutOtherWords(name, k);
  // Short form-field spellings and key names that the JSON member names do
  // not cover ("proxy-authorization", "x-auth-token" are covered there),
  // read with the name's "_" and "-" left out: one spelling covers
  // "access_key", "access-key" and "accesskey" alike. "auth" also names
  // "X-Auth" and "auth_key", but "author" and "authority" are not secrets.
  std::string glued;
  glued.reserve(k.size());
  for (char c : k) {
    if (c != '_' && c != '-') glued.push_back(c);
  }
  if (glued == "session" || glued.ends_with("sessionid") || glued.ends_with("sessid") ||
      Contains(glued, "jwt") || Contains(glued, "passphrase") || Contains(glued, "credential") ||
      Contains(glued, "accesskey") || Contains(glued, "privatekey"))
    return true;
  return Contains(k, "auth") && (!Contains(k, "author") || Contains(k, "authoriz"));
}

}  // namespace

bool IsSecretName(std::string_view name) {
  if (name.size() < 2 || name.size() > 96) return false;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; })) {
    // Read as a reader sees it: "pass\u00adword", a fullwidth name.
    std::vector<std::size_t> from;
    if (auto folded = FoldLookalikes(name, &from)) return IsSecretName(*folded);
  }
  if (name.size() > 64) return false;
  if (SecretPart(name)) return true;
  if (name.find_first_of("[]%.:") == std::string_view::npos) return false;
  // A composite name: "user[password]", its URL-encoded "user%5Bpwd%5D",
  // "tx.api_key". Each part is judged alone.
  std::string plain;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      std::string code = LowerCopy(name.substr(i + 1, 2));
      if (code == "5b" || code == "5d" || code == "2e") {
        plain.push_back('.');
        i += 2;
        continue;
      }
    }
    plain.push_back(name[i]);
  }
  for (std::size_t b = 0; b < plain.size();) {
    std::size_t e = plain.find_first_of("[].:", b);
    if (e == std::string::npos) e = plain.size();
    if (SecretPart(std::string_view(plain).substr(b, e - b))) return true;
    b = e + 1;
  }
  return false;
}

namespace internal {

namespace {

// A span of the text as it stands ends at the first escaped break in it
// that a blank stands shortly before (a word of the value ended there), or
// that no letter or digit follows: past it is the next line's (a status
// left alone is no value). A break percent-encoded or written as a
// character reference ends it only after a blank: a form's encoded value
// holds none and is read whole by the encoded runs. Colour codes are no
// break and are passed over. A few breaks and a few more escapes are
// looked at, each a few bytes back: bounded per span.
void EndAtEscapedBreaks(std::string_view text, const std::vector<EscapeMark>& marks,
                        std::vector<Span>& spans, std::size_t first) {
  constexpr std::size_t kMaxBreaks = 4, kMaxLooked = 8, kMaxWord = 64;
  for (Span& s : std::span(spans).subspan(first)) {
    auto m = std::lower_bound(marks.begin(), marks.end(), s.begin + 1,
                              [](const EscapeMark& k, std::size_t at) { return k.at < at; });
    // The last blank before the escape looked at: each byte read once.
    std::size_t read_to = s.begin, blank = std::string_view::npos;
    for (std::size_t looked = 0, breaks = 0;
         m != marks.end() && m->at < s.end && looked < kMaxLooked && breaks < kMaxBreaks;
         ++m, ++looked) {
      if (m->read_len != 1) continue;  // a colour code, a wide letter
      const bool encoded = text[m->at] == '%' || text[m->at] == '&';
      bool ends = false;
      if (!encoded) {
        const std::size_t after = m->at + m->len;
        ends = after >= s.end || !AlnumByte(text[after]) || ++breaks == kMaxBreaks;
      }
      for (read_to = std::max(read_to, m->at > kMaxWord ? m->at - kMaxWord : 0); read_to < m->at;
           ++read_to) {
        if (Blank(text[read_to])) blank = read_to;
      }
      ends = ends || (blank != std::string_view::npos && m->at - blank <= kMaxWord);
      // An encoded run with no blank is a form's value, read whole.
      if (!ends && encoded) break;
      if (ends) {
        s.end = m->at;
        // What is left may be a status alone ("auth: failed for bob\\n..."),
        // which the pass kept on its own line.
        constexpr std::size_t kMaxStatus = 128;  // a status phrase is short
        if (s.end - s.begin <= kMaxStatus && StatusLine(text.substr(s.begin, s.end - s.begin)))
          s.end = s.begin;
        break;
      }
    }
  }
  spans.erase(std::remove_if(spans.begin() + static_cast<std::ptrdiff_t>(first), spans.end(),
                             [](const Span& s) { return s.end <= s.begin; }),
              spans.end());
}

}  // namespace

void Collect(std::string_view text, const Reading& r, std::vector<Span>& spans) {
  // Escaped line breaks and tabs separate words as real ones do, before
  // any name is judged: the text is read as they stand for (what is found
  // there hides the bytes it was read from), and as it stands, since a
  // value may hold a backslash of its own ("password=Zq\\nQx" is one
  // value to a reader who knows the password): what either reading finds
  // is hidden. Read once, the reading is not read again.
  std::vector<EscapeMark> marks;
  std::size_t as_it_stands = spans.size();  // the first span of the text as it stands
  if (!r.escapes_read) {
    if (auto read = EscapedBreaksRead(text, &marks)) {
      std::vector<Span> found_read;
      Reading again = r;
      again.escapes_read = true;
      Collect(*read, again, found_read);
      // A public block written with escaped breaks is whole in this
      // reading only.
      if (!found_read.empty()) KeepPublicBlocks(*read, found_read);
      for (const auto& f : found_read)
        spans.push_back({BeforeEscapesRead(marks, f.begin), BeforeEscapesRead(marks, f.end)});
      as_it_stands = spans.size();
    }
  }
  CollectAsItStands(text, r, spans);
  // Read as it stands, a value runs on over the escaped breaks after it
  // (a header's to the line's end, which is the text's): there it keeps
  // only what may be its own, the word glued to the break.
  if (!marks.empty()) EndAtEscapedBreaks(text, marks, spans, as_it_stands);
}

void CollectAsItStands(std::string_view text, const Reading& r, std::vector<Span>& spans) {
  const Found found = Triggers(text);
  const unsigned triggers = found.triggers;
  if ((triggers & kWide) && !r.folded) {
    // Read again as a reader sees it, what is found there hiding the
    // characters it was folded from.
    std::vector<std::size_t> from;
    if (auto folded = FoldLookalikes(text, &from)) {
      std::vector<Span> found_folded;
      Reading again = r;
      again.folded = true;
      Collect(*folded, again, found_folded);
      for (const auto& f : found_folded) spans.push_back({from[f.begin], from[f.end]});
    }
  }
  if ((triggers & kEscape) && r.decodings < kMaxDecodings) {
    std::vector<std::size_t> from;
    if (auto read = DecimalEscapesRead(text, &from)) {
      std::vector<Span> found_read;
      Collect(*read, Reading{r.decodings + 1, r.blanks_in_values, r.folded, r.escapes_read},
              found_read);
      for (const auto& f : found_read) spans.push_back({from[f.begin], from[f.end]});
    }
  }
  // JSON quoted in a string quoted in a string: its members read a level
  // of quoting at a time (a value is read at any level where it stands).
  if ((triggers & kEscape) && (triggers & kName)) {
    std::string level;
    std::vector<std::size_t> from, step;  // where each byte of level stands in text
    for (int depth = 0; depth < kMaxDecodings; ++depth) {
      auto read = QuotingLevelRead(depth == 0 ? text : std::string_view(level), &step);
      if (!read) break;
      if (depth > 0) {
        for (auto& f : step) f = from[f];
      }
      from.swap(step);
      level = std::move(*read);
      std::vector<Span> found_read;
      JSONMembers(level, Colons(level), found_read);
      for (const auto& f : found_read) spans.push_back({from[f.begin], from[f.end]});
    }
  }
  // A member name spelled with JSON escapes ("\u0070assword") holds no
  // name's needle until it is read as a decoder reads it.
  if (!(triggers & kName) && (triggers & kEscape) && Find(text, "\\u00") != std::string_view::npos)
    JSONMembers(text, Colons(text), spans);
  if (triggers & kName) {
    const auto colons = Colons(text);
    ColonPairs(text, colons, spans);
    JSONMembers(text, colons, spans);
    FormFields(text, r.blanks_in_values, spans);
    QuotedCallPairs(text, spans);
    HtmlFields(text, spans);
    MultipartFields(text, colons, spans);
    RuleNotes(text, spans);
    ProseCredentials(text, spans);
    NamedWords(text, found.names, spans);
    if (triggers & kRule) RuleLiterals(text, spans);
  } else if (found.markers & kBackquote) {
    // ModSecurity's note on a body names no credential, and may hold one;
    // its messages quote the rule's operator and variable with "`".
    RuleNotes(text, spans);
  }
  if (triggers & (kName | kCommand)) {
    std::vector<std::size_t> words;
    std::merge(found.names.begin(), found.names.end(), found.commands.begin(), found.commands.end(),
               std::back_inserter(words));
    ProtocolCommands(text, words, spans);
  }
  if ((triggers & (kFlag | kName)) || text.starts_with("--")) CommandFlags(text, spans);
  if (triggers & kShortFlag) ShortFlags(text, spans);
  if (triggers & kSQL) SQLPasswords(text, spans);
  PasswordFileLines(text, spans);
  if (triggers & (kName | kSigning)) HeaderDirectives(text, triggers, spans);
  if (triggers & kScheme) SchemeCredentials(text, found.schemes, spans);
  std::vector<Span> blocks;
  if (triggers & kPem) {
    PemBlocks(text, spans, blocks);
    if (blocks.empty() && Find(text, "-----begin ") != std::string_view::npos) {
      // A private key's armour in small letters, as hand edits write it:
      // no parser reads it, but the key inside is as secret. Read with the
      // armour's lines in capitals, every byte where it was.
      std::string upper(text);
      for (std::string_view marker : {"-----begin ", "-----end "}) {
        for (std::size_t at = Find(text, marker); at != std::string_view::npos;
             at = Find(text, marker, at + 1)) {
          const std::size_t stop = std::min(text.size(), at + marker.size() + 64);
          const std::size_t close = Find(text.substr(0, stop), "-----", at + marker.size());
          if (close == std::string_view::npos ||
              text.substr(at, close - at).find("private key") == std::string_view::npos)
            continue;
          for (std::size_t i = at; i < close; ++i) {
            if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
          }
        }
      }
      PemBlocks(upper, spans, blocks);
    }
  }
  // "PRIVATE KEY" holds the name needle "key".
  if (triggers & kName) OrphanKeyBodies(text, spans);
  if (triggers & kPutty) PuttyPrivateLines(text, spans);
  if (text.size() >= kMinShape) Shapes(text, blocks, spans);
  if (triggers & kJWT) BareJWTs(text, spans);
  // A break raw, or escaped ("\\n", an escape byte).
  if ((found.markers & kNewline) || (triggers & kEscape))
    WrappedTokens(text, (triggers & kEscape) != 0, blocks, spans);
  if ((found.markers & kSlash) && (found.markers & (kEquals | kFlowSegment)))
    internal::URLCredentialSpans(text, spans);
  if (triggers & kUserInfo) {
    URLUserInfo(text, spans);
    BareUserInfo(text, spans);
  }
  if ((triggers & kEscape) && r.decodings < kMaxDecodings)
    EncodedRuns(text, (triggers & ~kEscape) != 0, r, blocks, spans);
}

std::size_t BoundedCut(std::string_view text) {
  if (text.size() <= kMaxMaskedBytes) return text.size();
  constexpr ByteSet kWordEnds(" \t\r\n\"'`,;&<>()[]{}");
  for (std::size_t at = kMaxMaskedBytes; at > 0; --at) {
    if (In(kWordEnds, text[at - 1])) return at;
  }
  return 0;
}

void CollectSpans(std::string_view text, std::vector<Span>& spans) { Collect(text, {}, spans); }

void TokenShapeSpans(std::string_view text, std::vector<Span>& spans) {
  Shapes(text, {}, spans);
  BareJWTs(text, spans);
}

void ApplySpans(std::string_view text, std::vector<Span>& spans, std::string* out) {
  Apply(text, spans, out);
}

PlainScans::PlainScans() : was_(t_plain_scans) { t_plain_scans = true; }
PlainScans::~PlainScans() { t_plain_scans = was_; }

unsigned TriggerBits(std::string_view text, std::vector<std::size_t>* schemes) {
  Found f = Triggers(text);
  if (schemes != nullptr) *schemes = std::move(f.schemes);
  return f.triggers | f.markers << 16;
}

std::size_t FindText(std::string_view text, std::string_view needle, std::size_t from) {
  return Find(text, needle, from);
}

std::vector<std::size_t> ColonPositions(std::string_view text) { return Colons(text); }

bool HeadHoldsTrigger(std::string_view head) { return AnyTriggerWithin(head); }

std::size_t FirstShapeRun(std::string_view text) { return FirstLongRun(text); }

bool StatusOnly(std::string_view value) { return StatusValue(value); }

}  // namespace internal

bool MaskSecretsInto(std::string_view text, std::string* out) {
  std::vector<Span> spans;
  if (text.size() > kMaxMaskedBytes) {
    // Past the bound nothing is read: what stands there leaves hidden.
    const std::string_view read = text.substr(0, internal::BoundedCut(text));
    Collect(read, {}, spans);
    internal::LogLineSpans(read, spans);
    internal::KeepPublicBlocks(read, spans);
    Apply(read, spans, out);
    out->append(kRedacted);
    return true;
  }
  Collect(text, {}, spans);
  // Log lines in a text (a command's output, a journal excerpt in a
  // report) are read as the log exit reads them, besides.
  internal::LogLineSpans(text, spans);
  if (spans.empty()) return false;
  internal::KeepPublicBlocks(text, spans);
  if (spans.empty()) return false;
  Apply(text, spans, out);
  return true;
}

std::size_t CharacterReferenceAt(std::string_view text, std::size_t i, char* byte) {
  return i < text.size() && text[i] == '&' ? EntityAt(text, i, byte) : 0;
}

std::string MaskSecrets(std::string_view text) {
  std::string out;
  if (!MaskSecretsInto(text, &out)) return std::string(text);
  return out;
}

}  // namespace nv::logmask
