// Credentials a URL carries that no name rule for text knows: the values an
// authorization server hands back to a redirect, and the one-time tokens
// of flows that mail a link ("/password/reset/<token>", "/invite/<token>").
// One rule for every exit: the text masker reads URLs in text by it, and
// the statistics channel's panel keys are masked by it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "logmask/internal.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool EqualsLower(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

constexpr std::string_view kFlowWords[] = {
    "reset",        "invite",      "invites",  "invitation", "invitations", "verify",
    "verification", "unsubscribe", "activate", "activation", "confirm",     "confirmation",
    "magic",        "recover",     "recovery", "unlock"};
constexpr std::string_view kFlowCompanions[] = {"password", "pw",    "email", "mail",
                                                "account",  "user",  "link",  "login",
                                                "token",    "code",  "accept"};
constexpr std::string_view kURLNames[] = {
    "sid",          "sig",     "key",         "code",        "ticket",   "oauth_verifier",
    "assertion",    "client_assertion",       "samlresponse", "samlart", "device_code",
    "user_code",    "hash"};

// The first two letters (folded to small) of every word above, a bit each:
// most words of a URL start otherwise and are passed at one look.
using PairSet = std::array<std::uint64_t, 1024>;
std::size_t PairOf(std::string_view w) {
  auto low = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  return std::size_t{low(w[0])} << 8 | low(w[1]);
}
const PairSet& ListedPairs() {
  static const PairSet set = [] {
    PairSet t{};
    auto add = [&t](std::string_view w) {
      const std::size_t p = PairOf(w);
      t[p >> 6] |= std::uint64_t{1} << (p & 63);
    };
    for (auto w : kFlowWords) add(w);
    for (auto w : kFlowCompanions) add(w);
    for (auto w : kURLNames) add(w);
    return t;
  }();
  return set;
}
bool MayBeListed(std::string_view w) {
  if (w.size() < 2) return false;
  const std::size_t p = PairOf(w);
  return (ListedPairs()[p >> 6] >> (p & 63) & 1) != 0;
}

// For each length, the first letters of a set's words of that length
// (folded to their low five bits, a letter and its capital alike), a bit
// each: a word that no word of the set matches in both is passed at once.
using FirstsByLength = std::array<std::uint32_t, 32>;
template <std::size_t N>
constexpr FirstsByLength FirstsOf(const std::string_view (&set)[N]) {
  FirstsByLength t{};
  for (std::string_view s : set) t[s.size()] |= std::uint32_t{1} << (s[0] & 31);
  return t;
}
template <std::size_t N>
bool OneOf(std::string_view w, const std::string_view (&set)[N], const FirstsByLength& firsts) {
  if (w.empty() || w.size() >= firsts.size() || (firsts[w.size()] >> (w[0] & 31) & 1) == 0 ||
      !MayBeListed(w))
    return false;
  return std::any_of(std::begin(set), std::end(set),
                     [w](std::string_view s) { return EqualsLower(w, s); });
}
constexpr FirstsByLength kFlowWordFirsts = FirstsOf(kFlowWords);
constexpr FirstsByLength kFlowCompanionFirsts = FirstsOf(kFlowCompanions);
constexpr FirstsByLength kURLNameFirsts = FirstsOf(kURLNames);

// Words that name a flow which mails or hands out a one-time credential.
bool FlowWord(std::string_view w) { return OneOf(w, kFlowWords, kFlowWordFirsts); }

// Words that may stand beside a flow's word in its name ("reset-password",
// "verify-email", "magic_link", "verification_code").
bool FlowCompanion(std::string_view w) { return OneOf(w, kFlowCompanions, kFlowCompanionFirsts); }

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Letters(std::string_view s) { return std::all_of(s.begin(), s.end(), Letter); }

}  // namespace

bool IsCredentialFlowName(std::string_view s) {
  constexpr std::size_t kMaxWords = 3;
  if (s.size() < 5 || s.size() > 40 || !MayBeListed(s)) return false;
  std::size_t words = 0;
  bool flow = false;
  for (std::size_t b = 0; b <= s.size();) {
    std::size_t e = b;
    while (e < s.size() && s[e] != '-' && s[e] != '_' && s[e] != '.') ++e;
    if (e > b) {
      if (++words > kMaxWords) return false;
      const std::string_view w = s.substr(b, e - b);
      if (FlowWord(w))
        flow = true;
      else if (!FlowCompanion(w))
        return false;
    }
    b = e + 1;
  }
  return flow;
}

bool IsURLCredentialName(std::string_view n) {
  if (n.size() < 3) return false;
  if (n.size() >= 9 && EqualsLower(n.substr(n.size() - 9), "signature")) return true;
  return OneOf(n, kURLNames, kURLNameFirsts) || IsCredentialFlowName(n);
}

bool FlowSegments::Next(std::string_view segment) {
  bool hide = false;
  if (since_ > 0 && !segment.empty()) {
    hide = since_ == 1 || !Letters(segment);
    ++since_;
  }
  if (since_ == 0 && IsCredentialFlowName(segment)) since_ = 1;
  return hide;
}

namespace internal {

namespace {

// Bytes that end a URL written in text: blanks, quotes, angle brackets, a
// backslash (an escape of a JSON string around it).
constexpr std::array<bool, 256> kURLStop = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view(" \t\r\n\"'`<>\\\0", 11)) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
bool URLStop(char c) { return kURLStop[static_cast<unsigned char>(c)]; }

bool SchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// One URL (or a path, or a query alone) at [b, e), read in one walk:
// bytes one by one, as a search for each delimiter would ask memchr again
// and again for a few bytes.
void URLWord(std::string_view text, std::size_t b, std::size_t e, std::vector<Span>& spans) {
  const std::string_view w = text.substr(b, e - b);
  const std::size_t n = w.size();
  auto query_at = [&](std::size_t i) { return w[i] == '?' || w[i] == '#'; };
  std::size_t i = 0;
  // Segments only of what reads as a path: from a leading "/" or after a
  // scheme's "://" and its authority ("read/write" in prose is none).
  bool path = w[0] == '/';
  if (!path) {
    std::size_t k = 0;
    while (k < n && SchemeByte(w[k])) ++k;
    if (k > 0 && w.compare(k, 3, "://") == 0) {
      path = true;
      i = k + 3;
      while (i < n && w[i] != '/' && !query_at(i)) ++i;
    }
  }
  if (path) {
    FlowSegments flow;
    while (i < n && w[i] == '/') {
      const std::size_t s = i + 1;
      std::size_t t = s;
      while (t < n && w[t] != '/' && !query_at(t)) ++t;
      if (flow.Next(w.substr(s, t - s)) && t > s) spans.push_back({b + s, b + t});
      i = t;
    }
  }
  while (i < n && !query_at(i)) ++i;
  // "name=value" pairs of the query and the fragment.
  while (i < n) {
    const std::size_t start = i + 1;
    std::size_t t = start, eq = npos;
    for (; t < n && w[t] != '&' && w[t] != '#'; ++t)
      if (w[t] == '=' && eq == npos) eq = t;
    if (eq != npos && eq + 1 < t && IsURLCredentialName(w.substr(start, eq - start)) &&
        !StatusOnly(w.substr(eq + 1, t - eq - 1)))
      spans.push_back({b + eq + 1, b + t});
    i = t;
  }
}

}  // namespace

bool MayOpenFlowSegment(std::string_view text, std::size_t b) {
  constexpr std::size_t kLongestWord = 12;  // "verification", "confirmation"
  const std::size_t n = text.size();
  // Most segments start otherwise ("12", "index"): one look at their first
  // two bytes.
  if (b + 1 >= n || !Letter(text[b]) || !MayBeListed(text.substr(b, 2))) return false;
  std::size_t e = b;
  while (e < n && e - b <= kLongestWord && Letter(text[e])) ++e;
  const std::string_view word = text.substr(b, e - b);
  return FlowWord(word) || FlowCompanion(word);
}

namespace {

// Whether the pass below can find anything in text: a query's credential
// stands after a "=", and a flow's segment after a "/" that a segment
// opens whose first word names a flow or stands beside one ("reset",
// "password-reset"). Most texts hold neither and are not walked.
bool MayHoldURLCredential(std::string_view text) {
  const char* base = text.data();
  const std::size_t n = text.size();
  if (std::memchr(base, '=', n) != nullptr) return true;
  for (std::size_t at = 0; at < n;) {
    const void* hit = std::memchr(base + at, '/', n - at);
    if (hit == nullptr) return false;
    at = static_cast<const char*>(hit) - base + 1;
    if (MayOpenFlowSegment(text, at)) return true;
  }
  return false;
}

}  // namespace

void URLCredentialSpans(std::string_view text, std::vector<Span>& spans) {
  NV_LOGMASK_PASS("URLCredentialSpans");
  const char* base = text.data();
  const std::size_t n = text.size();
  if (!MayHoldURLCredential(text)) return;
  // A URL, a path or a request target holds a "/": each word that holds
  // one is walked once, and read only when it may hold what is looked for:
  // a query's "=", or a path (a leading "/", a scheme's "://") of two
  // segments or more. "HTTP/1.1" and "2026/12/14" are passed over.
  for (std::size_t done = 0; done < n;) {
    const void* hit = std::memchr(base + done, '/', n - done);
    if (hit == nullptr) return;
    const std::size_t at = static_cast<const char*>(hit) - base;
    std::size_t b = at, e = at + 1, slashes = 1;
    bool assigns = false;
    while (b > done && !URLStop(text[b - 1])) --b;
    for (; e < n && !URLStop(text[e]); ++e) {
      slashes += text[e] == '/';
      assigns = assigns || text[e] == '=';
    }
    const bool scheme = at > b && text[at - 1] == ':' && at + 1 < n && text[at + 1] == '/';
    if (assigns || (slashes >= 2 && (at == b || scheme))) URLWord(text, b, e, spans);
    done = e + 1;
  }
}

}  // namespace internal
}  // namespace nv::logmask
