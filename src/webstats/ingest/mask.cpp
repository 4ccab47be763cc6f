#include "webstats/ingest/mask.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The text as a reader reads it, percent-escapes undone, with each of its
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
    if (cur.find('%') == npos) return false;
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

bool EqualsLower(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

bool EndsWithLower(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && EqualsLower(s.substr(s.size() - lower.size()), lower);
}

// Names of credentials that URLs carry and a name rule for text need not
// know: a session id ("sid"), a signed URL's signature ("sig", Signature,
// X-Amz-Signature, X-Goog-Signature) and an API key passed as "key".
bool URLCredentialName(std::string_view n) {
  return EqualsLower(n, "sid") || EqualsLower(n, "sig") || EqualsLower(n, "key") ||
         EndsWithLower(n, "signature");
}

bool NamePart(std::string_view n) {
  return logmask::IsSecretName(n) || logmask::IsSensitiveKey(n) || URLCredentialName(n);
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

// logmask finds a credential in the text as a reader reads it. Text of
// plain bytes alone gives no rule a name to go by nor a value to part from
// it (no blank, ":", "=", "@"): it is not asked, which keeps a path's
// segments cheap. The frames that leave are masked whole on their way out
// all the same.
bool HasCredential(std::string_view text) {
  if (AllPlain(text)) return false;
  thread_local std::string out;
  if (text.find('+') == npos) return logmask::MaskSecretsInto(text, &out);
  return logmask::MaskSecretsInto(Blanks(text), &out);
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
      pos = i;
    }
    // Segments up to "?" or "#", each with its own ";" parameters.
    std::size_t seg = pos, semi = npos;
    bool plain = true;
    for (;; ++pos) {
      const bool end = pos == n || v_[pos] == '?' || v_[pos] == '#';
      if (end || v_[pos] == '/') {
        std::size_t name_end = semi == npos ? pos : semi;
        if (!plain && HasCredential(v_.substr(seg, name_end - seg))) Hide(seg, name_end);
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
  static bool SchemeByte(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }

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

  void Param(std::size_t b, std::size_t eq, std::size_t e, bool plain) {
    if (eq == npos) {
      if (!plain && HasCredential(v_.substr(b, e - b))) Hide(b, e);
      return;
    }
    if (eq + 1 == e) return;
    std::string_view value = v_.substr(eq + 1, e - eq - 1);
    if (SecretName(v_.substr(b, eq - b)) || (!plain && HasCredential(value))) Hide(eq + 1, e);
  }

  std::string_view v_;
  std::vector<std::pair<std::size_t, std::size_t>> hide_;
};

}  // namespace

bool MaskURLInto(std::string_view url, std::string* out) {
  if (AllPlain(url)) return false;
  ReadView view(url);
  auto hide = Finder(view.text()).Find();
  if (hide.empty()) return false;
  for (auto& s : hide) s = view.Raw(s.first, s.second);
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
    last = e;
  }
  masked.append(url.substr(last));
  *out = std::move(masked);
  return true;
}

std::string MaskURL(std::string_view url) {
  std::string out;
  if (!MaskURLInto(url, &out)) return std::string(url);
  return out;
}

void MaskRequestKeys(Record* r) {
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
