// Private key blocks and certificates, PuTTY's private lines.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/base64.h"
#include "logmask/logmask.h"
#include "logmask/passes.h"

namespace nv::logmask::internal {

// PuTTY's key file names how many lines its private part takes. The lines
// of one are read once: a marker among the lines an earlier one hid goes on
// from where that one stopped.
void PuttyPrivateLines(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("PuttyPrivateLines");
  constexpr std::string_view kMarker = "Private-Lines:";
  NextBreak break_at(text);
  NextStop quote_at(text, "\"");
  std::size_t done = 0;  // the end of the last line hidden
  for (std::size_t at = Find(text, kMarker); at != std::string_view::npos;
       at = Find(text, kMarker, at + kMarker.size())) {
    std::size_t p = at + kMarker.size();
    while (p < text.size() && Blank(text[p])) ++p;
    std::size_t count = 0, d = p;
    while (d < text.size() && d - p < 4 && text[d] >= '0' && text[d] <= '9')
      count = count * 10 + static_cast<std::size_t>(text[d++] - '0');
    if (d == p) continue;
    std::size_t line = std::max(break_at.From(d), done);
    for (std::size_t k = 0; k < count && line < text.size(); ++k) {
      const std::size_t b = line + BreakAt(text, line);
      std::size_t e = std::min(break_at.From(b), quote_at.From(b));
      if (e > b) spans.push_back({b, e});
      line = done = e;
      if (line < text.size() && text[line] == '"') break;
    }
  }
}

namespace {

constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
// The longest label an armour line holds ("ENCRYPTED PRIVATE KEY", "PGP
// PRIVATE KEY BLOCK").
constexpr std::size_t kMaxLabel = 64;

bool ArmourLabel(std::string_view label) {
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
  });
}

// The label of the armour line whose marker ("-----BEGIN ", "-----END ")
// stands at at, and where the line's closing dashes end; nullopt when no
// dashes close it within a label's length.
struct Armour {
  std::string_view label;
  std::size_t end;
};
std::optional<Armour> ArmourAt(std::string_view text, std::size_t at, std::string_view marker) {
  const std::size_t label = at + marker.size();
  const std::size_t close =
      Find(text.substr(0, std::min(text.size(), label + kMaxLabel)), kDashes, label);
  if (close == std::string_view::npos) return std::nullopt;
  return Armour{text.substr(label, close - label), close + kDashes.size()};
}

// The text's END lines, found in one look, by their label: a block finds
// its END by a lookup, not by a search of the rest of the text (a text of
// many BEGIN lines and no END searched the whole text from each). A text
// holds a few as a rule, looked through in turn; past that, by a table of
// their labels.
class EndLines {
 public:
  explicit EndLines(std::string_view text) {
    for (std::size_t at = Find(text, kEnd); at != std::string_view::npos;
         at = Find(text, kEnd, at + 1)) {
      const auto armour = ArmourAt(text, at, kEnd);
      if (!armour) continue;
      const Span line{at, armour->end};
      lines_.push_back({armour->label, line});
      if (armour->label.ends_with("PRIVATE KEY")) private_keys_.push_back(line);
    }
    if (lines_.size() > kFew) {
      for (const auto& [label, line] : lines_) by_label_[label].push_back(line);
    }
  }
  // The first END line of label at or after from.
  std::optional<Span> Of(std::string_view label, std::size_t from) const {
    if (lines_.size() <= kFew) {
      for (const auto& [l, line] : lines_) {
        if (line.begin >= from && l == label) return line;
      }
      return std::nullopt;
    }
    const auto it = by_label_.find(label);
    return it == by_label_.end() ? std::nullopt : First(it->second, from);
  }
  // The first END line of any private key ("RSA PRIVATE KEY", "PRIVATE
  // KEY") at or after from.
  std::optional<Span> OfPrivateKey(std::size_t from) const { return First(private_keys_, from); }

 private:
  static constexpr std::size_t kFew = 8;
  static std::optional<Span> First(const std::vector<Span>& lines, std::size_t from) {
    const auto it = std::lower_bound(lines.begin(), lines.end(), from,
                                     [](const Span& s, std::size_t f) { return s.begin < f; });
    if (it == lines.end()) return std::nullopt;
    return *it;
  }
  std::vector<std::pair<std::string_view, Span>> lines_;  // in order
  std::unordered_map<std::string_view, std::vector<Span>> by_label_;
  std::vector<Span> private_keys_;
};

bool Base64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Whether [b, e) is a word of a key's body: base64, and, when shorter than
// a body's lines, not a word of small letters alone ("reloaded", "done"
// read as base64 too; a body's short last line has the mix of random
// bytes).
bool BodyWord(std::string_view text, std::size_t b, std::size_t e) {
  constexpr std::size_t kMinLine = 16;
  if (e <= b) return false;
  bool mixed = false;
  for (std::size_t i = b; i < e; ++i) {
    if (!Base64Char(text[i])) return false;
    mixed |= text[i] < 'a' || text[i] > 'z';
  }
  return e - b >= kMinLine || mixed;
}

}  // namespace

bool KeyBodyWord(std::string_view w) { return BodyWord(w, 0, w.size()); }

namespace {

// Where a key's body ends when its END line is nowhere: a log's tail cut
// inside it, a message cut at a writer's limit. Its body is hidden, and no
// more: the body's words after the BEGIN line's armour, then each line that
// is one body word alone, and the headers an encrypted key opens with
// ("Proc-Type: ...", "DEK-Info: ...", a blank line). The first word or line
// of another make ends it, and stays, but for the base64 it opens with when
// a quote or a bracket closes it there (the end of the string the key was
// written in).
std::size_t UnterminatedBodyEnd(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  auto run_end = [&](std::size_t i) {
    while (i < n && Base64Char(text[i])) ++i;
    return i;
  };
  auto closing = [&](std::size_t i) { return i < n && In("\"'`,;)]}>\\", text[i]); };
  auto line_end = [&](std::size_t i) { return i >= n || BreakAt(text, i) != 0; };
  // The BEGIN line: its base64 words after the armour.
  std::size_t end = from, i = from;
  while (true) {
    while (i < n && (Blank(text[i]) || text[i] == '\r')) ++i;
    if (line_end(i)) break;
    const std::size_t e = run_end(i);
    const bool word_ends = line_end(e) || Blank(text[e]) || text[e] == '\r';
    if (!BodyWord(text, i, e)) return end;
    if (word_ends || closing(e)) end = e;
    if (!word_ends) return end;
    i = e;
  }
  // The lines after it.
  bool headers = true;  // an encrypted key's headers may still come
  while (i < n) {
    const std::size_t brk = BreakAt(text, i);
    if (brk == 0) break;
    std::size_t b = i + brk;
    while (b < n && Blank(text[b])) ++b;
    std::size_t e = b;
    while (!line_end(e)) ++e;
    std::size_t le = e;
    while (le > b && (Blank(text[le - 1]) || text[le - 1] == '\r')) --le;
    const std::string_view line = text.substr(b, le - b);
    if (headers && (line.starts_with("Proc-Type:") || line.starts_with("DEK-Info:") ||
                    (line.empty() && end > from))) {
      end = le;
      i = e;
      continue;
    }
    headers = false;
    const std::size_t r = run_end(b);
    if (r == le && BodyWord(text, b, le)) {
      end = le;
      i = e;
      continue;
    }
    if (BodyWord(text, b, r) && closing(r)) end = r;
    break;
  }
  return end;
}

// The labels of public material a peer parses (a node's certificate
// request, a public key), each with the tags of its DER structure's
// members: an allowed set, since other labels hold secrets that do not say
// so ("OpenVPN Static key V1"), and a key's DER is one SEQUENCE of exactly
// its length as public material is.
struct PublicForm {
  std::string_view label;
  std::initializer_list<unsigned char> members;
};
constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kBitString = 0x03;
constexpr std::array<PublicForm, 5> kPublic = {{
    // CertificationRequest: the request's info, the signature's algorithm,
    // the signature.
    {"CERTIFICATE REQUEST", {kSequence, kSequence, kBitString}},
    {"NEW CERTIFICATE REQUEST", {kSequence, kSequence, kBitString}},
    // SubjectPublicKeyInfo: the algorithm, the key.
    {"PUBLIC KEY", {kSequence, kBitString}},
    // RSAPublicKey: the modulus, the exponent (a private key has nine).
    {"RSA PUBLIC KEY", {kInteger, kInteger}},
    // CertificateList: the list, the signature's algorithm, the signature.
    {"X509 CRL", {kSequence, kSequence, kBitString}},
}};
// The label's place in kPublic; kPublic.size() for any other.
std::size_t PublicLabel(std::string_view label) {
  return static_cast<std::size_t>(
      std::find_if(kPublic.begin(), kPublic.end(),
                   [label](const PublicForm& f) { return f.label == label; }) -
      kPublic.begin());
}

// One DER element at at: its tag and where its contents begin and end;
// nullopt where it does not fit in der or is not in DER's own form (a
// tag of one byte, a definite length of at most three bytes).
struct Element {
  unsigned char tag;
  std::size_t begin, end;
};
std::optional<Element> ElementAt(std::string_view der, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(der[i]); };
  if (at + 2 > der.size() || (byte(at) & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = byte(at + 1), header = 2;
  if (length & 0x80) {
    const std::size_t n = length & 0x7f;
    if (n == 0 || n > 3 || at + 2 + n > der.size()) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = length << 8 | byte(at + 2 + i);
    header += n;
  }
  if (length > der.size() - at - header) return std::nullopt;
  return Element{byte(at), at + header, at + header + length};
}

// What the body of a block under a public label is: from the BEGIN line's
// armour to the END line, words of base64 apart by line breaks or blanks
// (as a PEM writer leaves them, or as lines that leave one string each are
// read together), that decode to one SEQUENCE of exactly their length.
// kPublic when its members have the label's tags, in order, and fill it;
// kOtherStructure for any other such SEQUENCE (a private key's DER under a
// public label); kText for words that merely use base64's letters
// ("pw=hunter2"), read as any text.
enum class Body { kPublic, kOtherStructure, kText };
Body ReadBody(const PublicForm& form, std::string_view body) {
  const auto apart = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
  if (body.empty() || !apart(body.front()) || !apart(body.back())) return Body::kText;
  std::string joined;
  joined.reserve(body.size());
  for (const char c : body) {
    if (apart(c)) continue;
    if (!Base64Char(c)) return Body::kText;
    joined.push_back(c);
  }
  auto der = base64::Decode(joined);
  if (!der) return Body::kText;
  const auto whole = ElementAt(*der, 0);
  if (!whole || whole->tag != kSequence || whole->end != der->size()) return Body::kText;
  std::size_t at = whole->begin;
  for (unsigned char tag : form.members) {
    const auto member = ElementAt(*der, at);
    if (!member || member->tag != tag) return Body::kOtherStructure;
    at = member->end;
  }
  if (at != der->size()) return Body::kOtherStructure;
  // A request's attributes may carry a challenge password in clear (the
  // one-time secret an issuing service checks): such a block is no public
  // material. Its attribute's identifier, as DER writes it.
  constexpr std::string_view kChallengePassword = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x07";
  if (der->find(kChallengePassword) != std::string::npos) return Body::kOtherStructure;
  return Body::kPublic;
}

// Whether a block BEGIN to END, not a private key's, is hidden: a
// certificate, a block of a label outside kPublic (a static key's), and
// other DER structure under a public label. A public label over words
// that are no DER is read as any text.
bool HiddenBlock(std::string_view label, std::string_view body) {
  const std::size_t form = PublicLabel(label);
  return form == kPublic.size() || ReadBody(kPublic[form], body) == Body::kOtherStructure;
}

}  // namespace

// Private key blocks and certificates. A key block cut short (a tail's
// end, a writer's limit) hides what it holds of its body (see
// UnterminatedBodyEnd), not what follows it.
// blocks: every block BEGIN to END, in order, those hidden and the public
// ones (a certificate request, a public key) that stay.
void PemBlocks(std::string_view text, std::vector<Span>& spans, std::vector<Span>& blocks) {
  NV_LOGMASK_PASS("PemBlocks");
  std::optional<EndLines> ends;  // looked for once, when a BEGIN needs them
  for (std::size_t at = Find(text, kBegin); at != std::string_view::npos;
       at = Find(text, kBegin, at + 1)) {
    const auto armour = ArmourAt(text, at, kBegin);
    if (!armour) continue;
    const std::string_view name = armour->label;
    const std::size_t body = armour->end;
    if (!ends) ends.emplace(text);
    std::optional<Span> end_line;
    const bool key = ArmourLabel(name) && Contains(name, "PRIVATE KEY");
    if (key && name.ends_with("PRIVATE KEY")) {
      // Closed by the first END line of a private key of any label.
      end_line = ends->OfPrivateKey(body);
    } else {
      end_line = ends->Of(name, body);
    }
    if (!key) {
      // Only public material a peer parses is kept, judged by its body's
      // structure (see HiddenBlock); nothing without its END line.
      if (!end_line) continue;
      if (HiddenBlock(name, text.substr(body, end_line->begin - body)))
        spans.push_back({at, end_line->end});
      blocks.push_back({at, end_line->end});
      at = end_line->end - 1;
      continue;
    }
    const std::size_t end = end_line ? end_line->end : UnterminatedBodyEnd(text, body);
    spans.push_back({at, end});
    blocks.push_back({at, end});
    at = std::max(at, end - 1);
  }
}

// A mark inside a public block breaks it for the peer that parses it.
void KeepPublicBlocks(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("KeepPublicBlocks");
  std::vector<Span> kept;
  // A label whose END line is not ahead has none further on: each label
  // is searched to the text's end at most once.
  std::array<bool, kPublic.size()> unended{};
  // Exact armour, as a PEM writer writes it: found by its bytes alone.
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    const auto begin = ArmourAt(text, at, kBegin);
    if (!begin) continue;
    const std::size_t label = PublicLabel(begin->label);
    if (label == kPublic.size() || unended[label]) continue;
    const std::string end = std::string(kEnd) + std::string(begin->label) + std::string(kDashes);
    const std::size_t end_line = text.find(end, begin->end);
    if (end_line == std::string_view::npos) {
      unended[label] = true;
      continue;
    }
    if (ReadBody(kPublic[label], text.substr(begin->end, end_line - begin->end)) == Body::kPublic)
      kept.push_back({at, end_line + end.size()});
    at = end_line;
  }
  if (kept.empty()) return;
  // Blocks are in order and apart: a span that reaches into one keeps
  // what lies outside it.
  std::vector<Span> out;
  out.reserve(spans.size());
  for (Span s : spans) {
    auto k = std::upper_bound(kept.begin(), kept.end(), s.begin,
                              [](std::size_t at, const Span& b) { return at < b.end; });
    for (; k != kept.end() && k->begin < s.end && s.begin < s.end; ++k) {
      if (s.begin < k->begin) out.push_back({s.begin, k->begin});
      s.begin = std::max(s.begin, k->end);
    }
    if (s.begin < s.end) out.push_back(s);
  }
  spans.swap(out);
}

// A private key's END line with no BEGIN line before it in the text
// (what leaves together, a command's output): the BEGIN fell before a
// tail's window or an excerpt's first line, or a forged END closed it early, and the key's body
// lines above the END are all that is left of it. Those lines (base64 of a key line's width, 16 to
// 100 bytes) are hidden back to the first line that is not one; an END inside a block already found
// is no orphan.
void OrphanKeyBodies(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("OrphanKeyBodies");
  constexpr std::string_view kEnd = "-----END ", kKey = "PRIVATE KEY-----";
  auto base64_line = [](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l.size() >= 16 && l.size() <= 100 && std::all_of(l.begin(), l.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
           });
  };
  // The line right above the END is the body's last, often short: a word
  // of the body's make is enough there.
  auto last_line = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return base64_line(l) || KeyBodyWord(l);
  };
  // The blocks found already, in order, asked with a lookup.
  std::vector<Span> found(spans);
  MergeOverlapping(found);
  auto inside = [&](std::size_t at) {
    auto it = std::upper_bound(found.begin(), found.end(), at,
                               [](std::size_t a, const Span& s) { return a < s.begin; });
    return it != found.begin() && at < std::prev(it)->end;
  };
  // Each END's line, found by finders that only move on.
  NextStop eol_at(text, "\n");
  std::optional<LastBefore> line_at;
  for (std::size_t at = FindText(text, kEnd, 0); at != std::string_view::npos;
       at = FindText(text, kEnd, at + 1)) {
    const std::size_t eol = eol_at.From(at);
    // The label is short: its "PRIVATE KEY-----" stands within a few dozen
    // bytes of "-----END ", whatever the line holds after it.
    constexpr std::size_t kMaxEndLine = kEnd.size() + 64 + kKey.size();
    if (text.substr(at, std::min(eol - at, kMaxEndLine)).find(kKey) == std::string_view::npos)
      continue;
    if (inside(at)) continue;
    if (!line_at) line_at.emplace(text, "\n");
    const std::size_t line = line_at->At(at);
    if (line == std::string_view::npos) continue;  // nothing above it
    std::size_t body = line;                       // the '\n' ending the last body line
    while (true) {
      const std::size_t prev = body == 0 ? std::string_view::npos : text.rfind('\n', body - 1);
      const std::size_t start = prev == std::string_view::npos ? 0 : prev + 1;
      // A body indented as the key is (a YAML block, a continued message).
      std::size_t word = start;
      while (word < body && Blank(text[word])) ++word;
      const std::string_view above = text.substr(word, body - word);
      if (!(body == line ? last_line(above) : base64_line(above))) break;
      spans.push_back({word, body});
      if (start == 0) break;
      body = prev;
    }
  }
}

}  // namespace nv::logmask::internal
