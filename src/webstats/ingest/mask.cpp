#include "webstats/ingest/mask.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "logmask/logmask.h"
#include "webstats/ingest/enrich.h"

namespace nv::webstats {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Bytes that make no credential form by themselves: a text of nothing else
// (most paths) is left as it is after one scan. Anything outside the set
// (delimiters, escapes, "+", ":", "@", blanks, bytes above 0x7F) sends the
// text through the whole reading.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("-._~/!$'()*,")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// A byte set for FindAny: libstdc++'s find_first_of asks memchr at every
// position, which costs more than the rest of masking a key.
struct ByteSet {
  std::array<bool, 256> in{};
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) in[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteSet kAuthorityEnd("/?#"), kNameParts("[].:");

// The first position at or after from holding a byte of set; npos if none.
std::size_t FindAny(std::string_view s, const ByteSet& set, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (set.in[static_cast<unsigned char>(s[i])]) return i;
  return npos;
}

bool SchemeByte(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool AllPlain(std::string_view s) {
  for (char c : s)
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Escapes are undone this many times at most: a value a client encoded
// twice and a proxy once more is still read.
constexpr int kDecodeRounds = 4;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a character reference stands in s (most "&" part a query).
bool HoldsReference(std::string_view s) {
  char byte;
  for (std::size_t at = s.find('&'); at != npos; at = s.find('&', at + 1))
    if (logmask::CharacterReferenceAt(s, at, &byte) > 0) return true;
  return false;
}

// The text as a reader reads it, percent-escapes and character references
// undone, with each of its
// bytes' span in the text as written, so that what is found in the one is
// hidden in the other.
class ReadView {
 public:
  explicit ReadView(std::string_view raw) : raw_(raw) {
    for (int i = 0; i < kDecodeRounds && DecodeOnce(); ++i) {
    }
  }
  std::string_view text() const { return decoded_ ? std::string_view(text_) : raw_; }
  // The written span of the read bytes [b, e), e > b.
  std::pair<std::size_t, std::size_t> Raw(std::size_t b, std::size_t e) const {
    return {Begin(b), End(e - 1)};
  }

 private:
  std::size_t Begin(std::size_t i) const { return decoded_ ? begin_[i] : i; }
  std::size_t End(std::size_t i) const { return decoded_ ? end_[i] : i + 1; }

  bool DecodeOnce() {
    const std::string_view cur = text();
    if (cur.find('%') == npos && !HoldsReference(cur)) return false;
    std::string next;
    std::vector<std::size_t> begin, end;
    next.reserve(cur.size());
    begin.reserve(cur.size());
    end.reserve(cur.size());
    bool changed = false;
    for (std::size_t i = 0; i < cur.size();) {
      int hi = -1, lo = -1;
      if (cur[i] == '%' && i + 2 < cur.size()) {
        hi = Hex(cur[i + 1]);
        lo = Hex(cur[i + 2]);
      }
      if (hi >= 0 && lo >= 0) {
        next.push_back(static_cast<char>(hi * 16 + lo));
        begin.push_back(Begin(i));
        end.push_back(End(i + 2));
        i += 3;
        changed = true;
        continue;
      }
      char byte;
      if (const std::size_t len = logmask::CharacterReferenceAt(cur, i, &byte); len > 0) {
        next.push_back(byte);
        begin.push_back(Begin(i));
        end.push_back(End(i + len - 1));
        i += len;
        changed = true;
        continue;
      }
      next.push_back(cur[i]);
      begin.push_back(Begin(i));
      end.push_back(End(i));
      ++i;
    }
    if (!changed) return false;
    text_ = std::move(next);
    begin_ = std::move(begin);
    end_ = std::move(end);
    decoded_ = true;
    return true;
  }

  std::string_view raw_;
  bool decoded_ = false;
  std::string text_;
  std::vector<std::size_t> begin_, end_;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "+" is a blank to whoever reads a query.
const std::string& Blanks(std::string_view s) {
  thread_local std::string buf;
  buf.assign(s);
  std::replace(buf.begin(), buf.end(), '+', ' ');
  return buf;
}

bool NamePart(std::string_view n) {
  return logmask::IsSecretName(n) || logmask::IsSensitiveKey(n) || logmask::IsURLCredentialName(n);
}

// A parameter's name, read: the whole name, then each part of a composite
// one ("user[password]", "auth.sid") whatever its length.
bool JudgeName(std::string_view raw_name) {
  std::string name(Trim(Blanks(raw_name)));
  if (name.empty()) return false;
  if (NamePart(name)) return true;
  if (FindAny(name, kNameParts) == npos) return false;
  std::string_view s(name);
  for (std::size_t b = 0; b < s.size();) {
    std::size_t e = FindAny(s, kNameParts, b);
    if (e == npos) e = s.size();
    if (e > b && NamePart(s.substr(b, e - b))) return true;
    b = e + 1;
  }
  return false;
}

// Names repeat from line to line (page, q, utm_source): each is judged
// once per thread while the memo (at most 4096 short names) holds it.
bool SecretName(std::string_view name) {
  constexpr std::size_t kMaxNames = 4096;
  // Long names are rare and would make the memo large: judged each time.
  constexpr std::size_t kMaxMemoName = 64;
  if (name.size() > kMaxMemoName) return JudgeName(name);
  thread_local std::unordered_map<std::string, bool> judged;
  thread_local std::string probe;
  probe.assign(name);
  if (auto it = judged.find(probe); it != judged.end()) return it->second;
  if (judged.size() >= kMaxNames) judged.clear();
  return judged.emplace(probe, JudgeName(name)).first->second;
}

// Whether plain text may hold a credential by its shape alone: a JSON Web
// Token opens with "eyJ", and every issued token and key line logmask knows
// by its shape is a word of at least twenty letters, digits, "-" or "_".
// Only such text is asked of logmask, so that what a token looks like is
// decided in one place for every exit.
constexpr std::size_t kMinShape = 20;
constexpr std::array<bool, 256> kWordByte = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  t['-'] = t['_'] = true;
  return t;
}();

bool MayHoldTokenShape(std::string_view text) {
  if (text.size() >= kMinShape) {
    std::size_t run = 0;
    for (char c : text) {
      run = kWordByte[static_cast<unsigned char>(c)] ? run + 1 : 0;
      if (run >= kMinShape) return true;
    }
  }
  return text.find("eyJ") != npos;
}

// The shortest run HighEntropyRun takes for a key.
constexpr std::size_t kMinEntropyRun = 16;

// Plain text that holds no run HighEntropyRun or a token's shape could
// take (a hook's secret in its address among them) and names no flow with
// a segment after it: nothing in it is read further. One pass, as most
// keys are such.
bool NothingToRead(std::string_view text) {
  std::size_t run = 0, seg = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!kPlain[b]) return false;
    run = kWordByte[b] ? run + 1 : 0;
    if (run >= kMinEntropyRun) return false;
    if (b == '/') {
      if (i - seg >= 5 && logmask::IsCredentialFlowName(text.substr(seg, i - seg))) return false;
      seg = i + 1;
    }
  }
  return text.find("eyJ") == npos;
}

// Bytes a reader may read as something else than the masker does: outside
// printable ASCII, a name's letters can be lookalikes ("p\xD0\xB0ssword")
// and an overlong sequence can be read as a delimiter ("%C0%BD" as "=").
bool HasUnreadable(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

// logmask finds a credential in the text as a reader reads it. Text of
// plain bytes alone gives no rule a name to go by nor a value to part from
// it (no blank, ":", "=", "@"): it is asked only when it may hold a token
// by its shape, which keeps a path's segments cheap. The frames that leave
// are masked whole on their way out all the same.
bool HasCredential(std::string_view text) {
  if (AllPlain(text) && !MayHoldTokenShape(text)) return false;
  thread_local std::string out;
  if (text.find('+') == npos) return logmask::MaskSecretsInto(text, &out);
  return logmask::MaskSecretsInto(Blanks(text), &out);
}

// A random word: a run of letters and digits (with "-" or "_") long enough
// to be a key, holding capitals, small letters and digits, or a long run of
// hex digits; names, words and mail addresses have neither.
bool HighEntropyRun(std::string_view w) {
  constexpr std::size_t kMinMixed = kMinEntropyRun, kMinHex = 32;
  std::size_t b = 0;
  while (b < w.size()) {
    std::size_t e = b, upper = 0, lower = 0, digits = 0, hex = 0;
    for (; e < w.size(); ++e) {
      const char c = w[e];
      if (c >= 'A' && c <= 'Z') {
        ++upper;
      } else if (c >= 'a' && c <= 'z') {
        ++lower;
      } else if (c >= '0' && c <= '9') {
        ++digits;
      } else if (c != '-' && c != '_') {
        break;
      }
      hex += (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    const std::size_t len = e - b;
    if (len >= kMinMixed && upper > 0 && lower > 0 && digits > 0) return true;
    if (len >= kMinHex && hex == len) return true;
    b = e + 1;
  }
  return false;
}

// A bot's address carries its token: "/bot<digits>:<token>/<method>"; the
// token's span in seg, or npos.
std::size_t BotTokenAt(std::string_view seg) {
  if (seg.size() < 5 || !(seg.starts_with("bot") || seg.starts_with("Bot"))) return npos;
  std::size_t i = 3;
  while (i < seg.size() && seg[i] >= '0' && seg[i] <= '9') ++i;
  if (i == 3 || i + 1 >= seg.size() || seg[i] != ':') return npos;
  return i + 1;
}

// A host is a name, but a client writes what it likes into Host and
// Referer: one that holds a token by its shape is hidden whole. Hosts
// repeat from line to line: each is judged once per thread while the memo
// (at most 4096 hosts) holds it.
bool HostHoldsToken(std::string_view host) {
  if (host.empty() || (AllPlain(host) && !MayHoldTokenShape(host))) return false;
  constexpr std::size_t kMaxHosts = 4096, kMaxMemoHost = 128;
  if (host.size() > kMaxMemoHost) return HasCredential(host);
  thread_local std::unordered_map<std::string, bool> judged;
  thread_local std::string probe;
  probe.assign(host);
  if (auto it = judged.find(probe); it != judged.end()) return it->second;
  if (judged.size() >= kMaxHosts) judged.clear();
  return judged.emplace(probe, HasCredential(host)).first->second;
}

// The spans of the read text to hide.
class Finder {
 public:
  explicit Finder(std::string_view v) : v_(v) {}

  // One walk over the text: authority, path segments, query, fragment.
  std::vector<std::pair<std::size_t, std::size_t>> Find() {
    const std::size_t n = v_.size();
    std::size_t pos = 0;
    // An authority: after a scheme's "//", after a leading "//", or at the
    // start of a text that is no path ("user:pw@host/x", a Host).
    std::size_t a = npos;
    std::size_t scheme = 0;
    while (scheme < n && SchemeByte(v_[scheme], scheme == 0)) ++scheme;
    if (scheme > 0 && v_.compare(scheme, 3, "://") == 0) {
      a = scheme + 3;
    } else if (v_.starts_with("//")) {
      a = 2;
    } else if (n > 0 && v_[0] != '/') {
      a = 0;
    }
    if (a != npos) {
      std::size_t at = npos, i = a;
      for (; i < n && !kAuthorityEnd.in[static_cast<unsigned char>(v_[i])]; ++i)
        if (v_[i] == '@') at = i;
      if (at != npos) Hide(a, at);
      const std::size_t host = at == npos ? a : at + 1;
      if (HostHoldsToken(v_.substr(host, i - host))) Hide(host, i);
      pos = i;
    }
    // Segments up to "?" or "#", each with its own ";" parameters.
    std::size_t seg = pos, semi = npos;
    bool plain = true;
    logmask::FlowSegments flow;
    for (;; ++pos) {
      const bool end = pos == n || v_[pos] == '?' || v_[pos] == '#';
      if (end || v_[pos] == '/') {
        std::size_t name_end = semi == npos ? pos : semi;
        std::string_view segment = v_.substr(seg, name_end - seg);
        // A segment of a token's shape is hidden wherever it stands (a
        // hook's secret after "/webhooks/<id>/" among them), and those
        // after a segment that names a flow handing out a one-time
        // credential as FlowSegments says ("/password/reset/<token>").
        const bool after_flow = flow.Next(segment);
        const std::size_t bot = BotTokenAt(segment);
        if ((!plain && UnreadableName(segment)) ||
            ((!plain || MayHoldTokenShape(segment)) && HasCredential(segment))) {
          Hide(seg, name_end);
        } else if (bot != npos) {
          Hide(seg + bot, name_end);
        } else if (HighEntropyRun(segment) || after_flow) {
          Hide(seg, name_end);
        }
        if (semi != npos) Params(semi + 1, pos);
        if (end) break;
        seg = pos + 1;
        semi = npos;
        plain = true;
      } else if (semi == npos) {
        if (v_[pos] == ';')
          semi = pos;
        else
          plain = plain && kPlain[static_cast<unsigned char>(v_[pos])];
      }
    }
    if (pos < n && v_[pos] == '?') {
      std::size_t qe = v_.find('#', pos + 1);
      if (qe == npos) qe = n;
      Params(pos + 1, qe);
      pos = qe;
    }
    if (pos < n && v_[pos] == '#') Params(pos + 1, n);
    return std::move(hide_);
  }

 private:
  void Hide(std::size_t b, std::size_t e) {
    if (e > b) hide_.emplace_back(b, e);
  }

  // "name=value" pairs parted by "&" or ";".
  void Params(std::size_t b, std::size_t e) {
    std::size_t start = b, eq = npos;
    bool plain = true;  // the value's bytes, or the whole pair's without "="
    for (std::size_t i = b;; ++i) {
      if (i == e || v_[i] == '&' || v_[i] == ';') {
        if (i > start) Param(start, eq, i, plain);
        if (i == e) return;
        start = i + 1;
        eq = npos;
        plain = true;
      } else if (v_[i] == '=' && eq == npos) {
        eq = i;
        plain = true;
      } else {
        plain = plain && kPlain[static_cast<unsigned char>(v_[i])];
      }
    }
  }

  // A name judged only when it is read as the masker reads it: a
  // parameter named in other bytes keeps no value, and a bare one in such
  // bytes (it may hold a lookalike "=") is hidden whole.
  void Param(std::size_t b, std::size_t eq, std::size_t e, bool plain) {
    if (eq == npos) {
      std::string_view pair = v_.substr(b, e - b);
      if (HasUnreadable(pair) || HasCredential(pair) || HighEntropyRun(pair)) Hide(b, e);
      return;
    }
    if (eq + 1 == e) return;
    std::string_view name = v_.substr(b, eq - b), value = v_.substr(eq + 1, e - eq - 1);
    // By the name that says credential, or by the value's token shape.
    if (HasUnreadable(name) || SecretName(name) || (!plain && HasCredential(value)) ||
        (plain && MayHoldTokenShape(value) && HasCredential(value)) || HighEntropyRun(value))
      Hide(eq + 1, e);
  }

  // A path segment written as "name=value" whose name is in bytes the
  // masker does not read as a name, or a segment holding an overlong or
  // stray byte sequence that may read as a delimiter.
  // Also one that reads as a credential with its other bytes read as "="
  // ("password\xEF\xBC\x9Dvalue", a wide "=").
  static bool UnreadableName(std::string_view segment) {
    const std::size_t eq = segment.find('=');
    if (eq != npos && HasUnreadable(segment.substr(0, eq))) return true;
    if (!ValidUTF8(segment)) return true;
    if (!HasUnreadable(segment)) return false;
    std::string read;
    read.reserve(segment.size());
    for (char c : segment) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x80)
        read.push_back(c);
      else if (read.empty() || read.back() != '=')
        read.push_back('=');
    }
    return HasCredential(read);
  }

  std::string_view v_;
  std::vector<std::pair<std::size_t, std::size_t>> hide_;
};

// Where the parts of a URL end as written: a reader parts the text at its
// unencoded delimiters first and decodes each part after, so an escaped
// "&", "#", ";" or "/" is part of the value it sits in. A value found to
// hold a credential in the decoded text is hidden through to the end of
// the written part it begins in.
class WrittenParts {
 public:
  explicit WrittenParts(std::string_view raw) : raw_(raw) {
    const std::size_t n = raw.size();
    std::size_t scheme = 0;
    while (scheme < n && SchemeByte(raw[scheme], scheme == 0)) ++scheme;
    std::size_t a = npos;
    if (scheme > 0 && raw.compare(scheme, 3, "://") == 0) {
      a = scheme + 3;
    } else if (raw.starts_with("//")) {
      a = 2;
    } else if (n > 0 && raw[0] != '/') {
      a = 0;
    }
    path_ = 0;
    if (a != npos) {
      auth_ = a;
      path_ = FindAny(raw, kAuthorityEnd, a);
      if (path_ == npos) path_ = n;
      for (std::size_t i = a; i < path_; ++i)
        if (raw[i] == '@') at_ = i;
    }
    query_ = FindAny(raw, kPathEnd, path_);
    if (query_ == npos) query_ = n;
    frag_ = raw.find('#', query_);
    if (frag_ == npos) frag_ = n;
  }

  // The user information as written ("user:p%2Fw@host" hides "user:p%2Fw"
  // though its decoded "/" would end the authority early).
  std::optional<std::pair<std::size_t, std::size_t>> UserInfo() const {
    if (at_ == npos || at_ == auth_) return std::nullopt;
    return std::pair{auth_, at_};
  }

  // The end of the written part that holds position p: in the user
  // information its "@"; in the host the authority's end; in the path the
  // segment's end (its ";" parameters with it); in the query and the
  // fragment the next "&" (";" parts a query only for some readers, so a
  // value runs on over it).
  std::size_t End(std::size_t p) const {
    const std::size_t n = raw_.size();
    if (p < path_ && auth_ != npos && p >= auth_) return at_ != npos && p < at_ ? at_ : path_;
    if (p < query_) {
      std::size_t e = FindAny(raw_, kSegmentEnd, p);
      return e == npos || e > query_ ? query_ : e;
    }
    const std::size_t limit = p < frag_ ? frag_ : n;
    std::size_t e = raw_.find('&', p);
    return e == npos || e > limit ? limit : e;
  }

 private:
  static constexpr ByteSet kPathEnd{"?#"}, kSegmentEnd{"/?#"};
  std::string_view raw_;
  std::size_t auth_ = npos, at_ = npos, path_ = 0, query_ = 0, frag_ = 0;
};

// A hidden part that held an escape or a delimiter may have parted what
// is read around it: a value hidden to the end of its written segment can
// take with it the "&" that ended it as read ("/x%3Fsid%3D1&b" hides
// "1&b", and what follows joins the hidden value), and a value hidden to
// its "&" as read can take the "/" that ended a segment as written.
constexpr ByteSet kRereadBytes("%&;#?/@");

// *escaped: whether a hidden part held one of kRereadBytes.
bool MaskOnce(std::string_view url, std::string* out, bool* escaped) {
  if (NothingToRead(url)) return false;
  ReadView view(url);
  auto hide = Finder(view.text()).Find();
  if (hide.empty() && url.find('@') == npos) return false;
  const WrittenParts parts(url);
  for (auto& s : hide) {
    s = view.Raw(s.first, s.second);
    s.second = std::max(s.second, parts.End(s.first));
  }
  if (auto user = parts.UserInfo()) hide.push_back(*user);
  if (hide.empty()) return false;
  std::sort(hide.begin(), hide.end());
  std::string masked;
  masked.reserve(url.size());
  std::size_t last = 0;
  for (std::size_t i = 0; i < hide.size();) {
    auto [b, e] = hide[i];
    // Spans that overlap or touch are hidden as one.
    for (++i; i < hide.size() && hide[i].first <= e; ++i) e = std::max(e, hide[i].second);
    masked.append(url.substr(last, b - last));
    masked.append(logmask::kRedacted);
    *escaped = *escaped || FindAny(url.substr(b, e - b), kRereadBytes) != npos;
    last = e;
  }
  masked.append(url.substr(last));
  *out = std::move(masked);
  return true;
}

}  // namespace

bool MaskURLInto(std::string_view url, std::string* out) {
  std::string masked;
  bool escaped = false;
  if (!MaskOnce(url, &masked, &escaped)) return false;
  // A hidden escape can join what it parted ("/a%3Ftoken%3Ds%26t/b" is read
  // as a query running to the end once "%26t" is gone): the masked text is
  // read again until a reading finds nothing more, so what leaves is a key
  // that masks to itself.
  std::string again;
  bool settled = !escaped;
  for (int round = 0; !settled && round < kDecodeRounds; ++round) {
    escaped = false;
    if (!MaskOnce(masked, &again, &escaped) || again == masked) {
      settled = true;
      break;
    }
    masked.swap(again);
    settled = !escaped;
  }
  if (!settled) {
    bool ignored = false;
    settled = !MaskOnce(masked, &again, &ignored) || again == masked;
  }
  if (!settled) {
    // A text built so that every reading peels one more layer ("%3Fsid%3D1&"
    // over and over) would need as many readings as it has layers: what
    // follows the first hidden part is hidden whole instead, and should even
    // that read otherwise, all of it, so that the key still masks to itself.
    masked.resize(masked.find(logmask::kRedacted));
    masked.append(logmask::kRedacted);
    bool ignored = false;
    if (MaskOnce(masked, &again, &ignored) && again != masked) masked = logmask::kRedacted;
  }
  *out = std::move(masked);
  return true;
}

std::string MaskURL(std::string_view url) {
  std::string out;
  if (!MaskURLInto(url, &out)) return std::string(url);
  return out;
}

namespace {

constexpr std::string_view kAlnum =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// What one field may hold to become a panel key as it stands.
struct WordRule {
  std::string_view extra;  // allowed besides letters and digits
  std::size_t max;
  bool letters_only = false;
};

// A user name: letters, digits, ".", "_", "-", "@" (a mail address).
constexpr WordRule kUserRule{"._@-", 64};
// A client's address or name: IPv4, IPv6 (with its zone), a host name.
constexpr WordRule kAddrRule{".:-[]%_", 253};
// A cache status is one of a handful of words.
constexpr WordRule kCacheRule{"_-", 16, true};
// "type/subtype" with the bytes a MIME token may hold.
constexpr WordRule kMIMERule{"/.+-_!#$&^", 127};
// TLS protocol and cipher names ("TLSv1.3 / TLS_AES_128_GCM_SHA256").
constexpr WordRule kTLSRule{"._-/ ", 127};

bool Allowed(std::string_view w, const WordRule& rule) {
  if (w.size() > rule.max) return false;
  for (char c : w) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && rule.letters_only) return false;
    if (kAlnum.find(c) == npos && rule.extra.find(c) == npos) return false;
  }
  return true;
}

bool JudgeWord(std::string_view w, const WordRule& rule, bool entropy) {
  if (!Allowed(w, rule)) return false;
  if (entropy && HighEntropyRun(w)) return false;
  // The allowed bytes leave no name-and-value form: only a shape is left.
  thread_local std::string out;
  return !(MayHoldTokenShape(w) && logmask::MaskSecretsInto(w, &out));
}

// The same few user names, statuses and ciphers come again and again: each
// is judged once per thread while the memo (at most 4096) holds it.
bool KeepWord(std::string_view w, const WordRule& rule, bool entropy) {
  constexpr std::size_t kMaxWords = 4096, kMaxMemoWord = 64;
  if (w.size() > kMaxMemoWord) return JudgeWord(w, rule, entropy);
  thread_local std::unordered_map<std::string, bool> judged;
  thread_local std::string probe;
  // Rules differ in their extra bytes: the rule is part of the memo's key.
  probe.assign(rule.extra);
  probe.push_back('\0');
  probe.append(w);
  if (auto it = judged.find(probe); it != judged.end()) return it->second;
  if (judged.size() >= kMaxWords) judged.clear();
  return judged.emplace(probe, JudgeWord(w, rule, entropy)).first->second;
}

// *w as a panel key: kept when it fits rule and has no credential's shape,
// else hidden whole. True when it changed.
bool MaskWord(std::string* w, const WordRule& rule, bool entropy) {
  if (w->empty() || KeepWord(*w, rule, entropy)) return false;
  w->assign(logmask::kRedacted);
  return true;
}

}  // namespace

std::string MaskUserName(std::string_view name) {
  std::string out(name);
  MaskWord(&out, kUserRule, true);
  return out;
}

void MaskMIMEKey(std::string* key, std::string_view content_type) {
  if (key->empty()) return;
  // Judged as written: the key is in small letters, which hides a token's
  // shape but not its letters.
  std::string written(Trim(content_type.substr(0, content_type.find(';'))));
  if (MaskWord(&written, kMIMERule, false)) key->assign(logmask::kRedacted);
}
void MaskTLSKey(std::string* key) { MaskWord(key, kTLSRule, false); }

void MaskRequestKeys(Record* r) {
  MaskWord(&r->RemoteUser, kUserRule, true);
  MaskWord(&r->RemoteAddr, kAddrRule, false);
  MaskWord(&r->CacheStatus, kCacheRule, false);
  thread_local std::string masked;
  if (MaskURLInto(r->URI, &masked)) {
    r->URI.swap(masked);
    std::size_t q = r->URI.find('?');
    r->Path.assign(r->URI, 0, q);
    if (q == std::string::npos)
      r->Query.clear();
    else
      r->Query.assign(r->URI, q + 1);
  }
  if (MaskURLInto(r->Referer, &masked)) r->Referer.swap(masked);
  if (MaskURLInto(r->Host, &masked)) r->Host.swap(masked);
}

namespace {

// What a restored key of each panel becomes; nullopt when it stays.
std::optional<std::string> MaskedKey(std::string_view panel, std::string_view key) {
  std::string out;
  if (panel == "requests" || panel == "not_found" || panel == "static_requests" ||
      panel == "referrers" || panel == "vhosts" || panel == kVHostNotFoundPanel) {
    if (!MaskURLInto(key, &out) || out == key) return std::nullopt;
    return out;
  }
  if (panel == "referring_sites") {
    if (!MaskURLInto(key, &out)) return std::nullopt;
    // As a new record's site is taken from its masked Referer.
    std::string site = ReferringSite(out);
    if (!site.empty()) out = std::move(site);
    if (out == key) return std::nullopt;
    return out;
  }
  if (panel == "remote_user" || panel == "hosts" || panel == "cache_status" ||
      panel == "mime_type" || panel == "tls_type") {
    const WordRule& rule = panel == "remote_user"    ? kUserRule
                           : panel == "hosts"        ? kAddrRule
                           : panel == "cache_status" ? kCacheRule
                           : panel == "mime_type"    ? kMIMERule
                                                     : kTLSRule;
    out.assign(key);
    if (!MaskWord(&out, rule, panel == "remote_user") || out == key) return std::nullopt;
    return out;
  }
  if (panel == "browsers" || panel == "os") {
    // Keys are built from a fixed set of families: another one is not
    // parted into a family and a tail, it is hidden.
    if (IsAgentKey(key)) return std::nullopt;
    return std::string(logmask::kRedacted);
  }
  if (panel == "utm_campaigns") {
    // A new record's campaign comes from a query value that was hidden
    // whole when it held a credential.
    if (!HasCredential(key)) return std::nullopt;
    return std::string(logmask::kRedacted);
  }
  return std::nullopt;
}

}  // namespace

int64_t MaskPanelKeys(PanelCounters& panels) {
  int64_t changed = 0;
  for (const auto& [id, counter] : panels.List()) {
    TopK* t = panels.Find(id);
    if (t == nullptr) continue;
    changed += t->RenameKeys([&id = id](std::string_view key) { return MaskedKey(id, key); });
  }
  return changed;
}

}  // namespace nv::webstats
