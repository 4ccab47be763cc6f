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
    "user_code"};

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

template <std::size_t N>
bool OneOf(std::string_view w, const std::string_view (&set)[N]) {
  if (!MayBeListed(w)) return false;
  return std::any_of(std::begin(set), std::end(set),
                     [w](std::string_view s) { return EqualsLower(w, s); });
}

// Words that name a flow which mails or hands out a one-time credential.
bool FlowWord(std::string_view w) { return OneOf(w, kFlowWords); }

// Words that may stand beside a flow's word in its name ("reset-password",
// "verify-email", "magic_link", "verification_code").
bool FlowCompanion(std::string_view w) { return OneOf(w, kFlowCompanions); }

bool Letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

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
  return OneOf(n, kURLNames) || IsCredentialFlowName(n);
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

// One URL (or a path, or a query alone) at [b, e).
void URLWord(std::string_view text, std::size_t b, std::size_t e, std::vector<Span>& spans) {
  const std::string_view w = text.substr(b, e - b);
  std::size_t q = w.find_first_of("?#");
  const std::size_t path_end = q == npos ? w.size() : q;
  // Segments only of what reads as a path: from a leading "/" or after a
  // scheme's "://" ("read/write" in prose is none).
  const std::size_t scheme = w.find("://");
  if (w.front() == '/' || (scheme != npos && scheme < path_end)) {
    FlowSegments flow;
    std::size_t s = scheme != npos && scheme < path_end ? w.find('/', scheme + 3) : 0;
    while (s != npos && s < path_end) {
      const std::size_t next = w.find('/', s + 1);
      const std::size_t seg_end = next == npos || next > path_end ? path_end : next;
      if (flow.Next(w.substr(s + 1, seg_end - s - 1)) && seg_end > s + 1)
        spans.push_back({b + s + 1, b + seg_end});
      s = next;
    }
  }
  // "name=value" pairs of the query and the fragment.
  for (std::size_t p = path_end; p < w.size();) {
    const std::size_t start = p + 1;
    std::size_t end = w.find_first_of("&#", start);
    if (end == npos) end = w.size();
    const std::size_t eq = w.find('=', start);
    if (eq != npos && eq < end && eq + 1 < end && IsURLCredentialName(w.substr(start, eq - start)))
      spans.push_back({b + eq + 1, b + end});
    p = end;
  }
}

}  // namespace

void URLCredentialSpans(std::string_view text, std::vector<Span>& spans) {
  const char* base = text.data();
  const std::size_t n = text.size();
  // A URL, a path or a request target holds a "/": each word that holds
  // one is read once, its query with it.
  for (std::size_t done = 0; done < n;) {
    const void* hit = std::memchr(base + done, '/', n - done);
    if (hit == nullptr) return;
    const std::size_t at = static_cast<const char*>(hit) - base;
    std::size_t b = at, e = at + 1;
    while (b > done && !URLStop(text[b - 1])) --b;
    while (e < n && !URLStop(text[e])) ++e;
    URLWord(text, b, e, spans);
    done = e + 1;
  }
}

}  // namespace internal
}  // namespace nv::logmask
