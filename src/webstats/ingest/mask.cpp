#include "webstats/ingest/mask.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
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
bool SecretName(std::string_view raw_name) {
  std::string name(Trim(Blanks(raw_name)));
  if (name.empty()) return false;
  if (NamePart(name)) return true;
  if (name.find_first_of("[].:") == npos) return false;
  std::string_view s(name);
  for (std::size_t b = 0; b < s.size();) {
    std::size_t e = s.find_first_of("[].:", b);
    if (e == npos) e = s.size();
    if (e > b && NamePart(s.substr(b, e - b))) return true;
    b = e + 1;
  }
  return false;
}

// logmask finds a credential in the text as a reader reads it.
bool HasCredential(std::string_view text) {
  thread_local std::string out;
  return logmask::MaskSecretsInto(Blanks(text), &out);
}

bool IsScheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The spans of the read text to hide.
class Finder {
 public:
  explicit Finder(std::string_view v) : v_(v) {}

  std::vector<std::pair<std::size_t, std::size_t>> Find() {
    const std::size_t n = v_.size();
    std::size_t pos = 0;
    // An authority: after a scheme's "//", after a leading "//", or at the
    // start of a text that is no path ("user:pw@host/x", a Host).
    std::size_t a = npos;
    std::size_t sep = v_.find("://");
    if (sep != npos && IsScheme(v_.substr(0, sep))) {
      a = sep + 3;
    } else if (v_.starts_with("//")) {
      a = 2;
    } else if (!v_.empty() && v_[0] != '/') {
      a = 0;
    }
    if (a != npos) {
      std::size_t ae = std::min(v_.find_first_of("/?#", a), n);
      std::size_t at = v_.substr(a, ae - a).rfind('@');
      if (at != npos) Hide(a, a + at);
      pos = ae;
    }
    std::size_t pe = std::min(v_.find_first_of("?#", pos), n);
    for (std::size_t b = pos; b < pe;) {
      std::size_t e = std::min(v_.find('/', b), pe);
      if (e > b) Segment(b, e);
      b = e + 1;
    }
    pos = pe;
    if (pos < n && v_[pos] == '?') {
      std::size_t qe = std::min(v_.find('#', pos + 1), n);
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

  // A path segment and its ";name=value" parameters.
  void Segment(std::size_t b, std::size_t e) {
    std::size_t semi = std::min(v_.find(';', b), e);
    if (HasCredential(v_.substr(b, semi - b))) Hide(b, semi);
    if (semi < e) Params(semi + 1, e);
  }

  void Params(std::size_t b, std::size_t e) {
    while (b < e) {
      std::size_t pe = std::min(v_.find_first_of("&;", b), e);
      if (pe > b) Param(b, pe);
      b = pe + 1;
    }
  }

  void Param(std::size_t b, std::size_t e) {
    std::string_view p = v_.substr(b, e - b);
    std::size_t eq = p.find('=');
    if (eq == npos) {
      if (HasCredential(p)) Hide(b, e);
      return;
    }
    std::string_view value = p.substr(eq + 1);
    if (value.empty()) return;
    if (SecretName(p.substr(0, eq)) || HasCredential(value)) Hide(b + eq + 1, e);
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
