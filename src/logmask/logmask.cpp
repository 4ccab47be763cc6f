#include "logmask/logmask.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"

namespace nv::logmask {
namespace {

struct Pattern {
  // Lower-case texts that every match contains (all of `needles`, one of
  // `any_of` when given); the pattern is skipped when the text lacks them,
  // since matching is the expensive part.
  std::vector<std::string_view> needles;
  std::vector<std::string_view> any_of;
  const char* rewrite;
  RE2 re;

  Pattern(std::vector<std::string_view> n, std::vector<std::string_view> any, const char* rw,
          const char* pattern)
      : needles(std::move(n)), any_of(std::move(any)), rewrite(rw), re(pattern, Options()) {}

  bool MayMatch(const std::string& lower) const {
    auto has = [&](std::string_view n) { return lower.find(n) != std::string::npos; };
    return std::all_of(needles.begin(), needles.end(), has) &&
           (any_of.empty() || std::any_of(any_of.begin(), any_of.end(), has));
  }

  static RE2::Options Options() {
    RE2::Options o;
    // Bytes, not UTF-8: a secret followed by an invalid byte must still be
    // masked whole, and every literal in the patterns is ASCII.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
};

// Built once, on first use; RE2 objects are safe to share between threads.
const std::array<Pattern, 6>& Patterns() {
  static const std::array<Pattern, 6> patterns = {
      Pattern(
          {"-----begin ", "private key-----"}, {}, "[REDACTED]",
          R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z0-9 ]*PRIVATE KEY-----)"),
      Pattern({"-----begin certificate-----"}, {}, "[REDACTED]",
              R"(-----BEGIN CERTIFICATE-----(?s:.*?)-----END CERTIFICATE-----)"),
      Pattern({"bearer"}, {}, R"(\1[REDACTED])", R"((?i)\b(bearer\s+)([A-Za-z0-9\-._~+/]+=*))"),
      Pattern({"authorization"}, {}, R"(\1[REDACTED])",
              R"((?i)(authorization\s*[:=]\s*)([^\s"',}\\]*(?:\s+[^\s"',}\\]+)*))"),
      Pattern({"cookie"}, {}, R"(\1[REDACTED])", R"((?i)((?:set-)?cookie\s*[:=]\s*)([^"',}\\]+))"),
      Pattern(
          {"="}, {"?", "&"}, R"(\1[REDACTED])",
          R"((?i)([?&](?:session(?:id)?|password|passwd|token|secret|api[_-]?key)=)([^&\s"']+))"),
  };
  return patterns;
}

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Lower-cases s into a per-thread buffer (lines are masked by the million;
// the buffer saves an allocation per value). Valid until the next call.
const std::string& LowerASCII(std::string_view s) {
  thread_local std::string buf;
  buf.resize(s.size());
  std::transform(s.begin(), s.end(), buf.begin(), [](char c) { return LowerASCII(c); });
  return buf;
}

// Members whose value is hidden whole. Besides these names, any key that
// contains one of kSensitiveParts is hidden too, at any depth: secrets nest
// (request headers, upstream settings) and keys vary ("access_token",
// "X-Api-Key"); "api-key" is spelled as the query pattern allows.
constexpr std::string_view kSensitiveKeys[] = {
    "authorization", "cookie", "set-cookie",  "set_cookie", "password",
    "passwd",        "secret", "private_key", "key_pem",    "cert_pem",
};
constexpr std::string_view kSensitiveParts[] = {
    "token", "secret", "passw", "api_key", "apikey", "api-key", "authorization", "cookie",
};

void MaskValue(json::Json& v) {
  if (v.is_string()) {
    auto& str = v.get_ref<std::string&>();
    str = maskPlain(str);
  } else if (v.is_array()) {
    for (auto& e : v) MaskValue(e);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsSensitiveKey(it.key())) {
        it.value() = std::string(kRedacted);
      } else {
        MaskValue(it.value());
      }
    }
  }
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  const std::string& k = LowerASCII(key);
  for (auto s : kSensitiveKeys) {
    if (k == s) return true;
  }
  for (auto s : kSensitiveParts) {
    if (k.find(s) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The patterns [first, last) over text.
std::string ApplyPatterns(std::string_view text, std::size_t first, std::size_t last) {
  const auto& patterns = Patterns();
  // Replacements only ever insert "[REDACTED]", which holds none of the
  // needles, so the needles of the original text decide for every pass.
  const std::string& lower = LowerASCII(text);
  bool may_match[6];
  bool any = false;
  for (std::size_t i = first; i < last; ++i) any |= may_match[i] = patterns[i].MayMatch(lower);
  std::string out(text);
  if (!any) return out;
  for (std::size_t i = first; i < last; ++i) {
    if (may_match[i]) RE2::GlobalReplace(&out, patterns[i].re, patterns[i].rewrite);
  }
  return out;
}

// Key and certificate blocks span lines; the others are line patterns.
constexpr std::size_t kBlockPatterns = 2;

}  // namespace

std::string maskPlain(std::string_view text) { return ApplyPatterns(text, 0, Patterns().size()); }

std::string Text(std::string_view text) {
  std::string out = ApplyPatterns(MaskSecrets(text), 0, kBlockPatterns);
  std::string result;
  result.reserve(out.size());
  std::string_view rest = out;
  while (true) {
    std::size_t eol = rest.find('\n');
    result += ApplyPatterns(rest.substr(0, eol), kBlockPatterns, Patterns().size());
    if (eol == std::string_view::npos) break;
    result += '\n';
    rest.remove_prefix(eol + 1);
  }
  return result;
}

std::string maskJSONLine(std::string_view trimmed) {
  auto doc = json::Parse(trimmed);
  if (!doc || !doc->is_object()) return maskPlain(trimmed);
  MaskValue(*doc);
  auto encoded = json::Encode(*doc);
  if (!encoded) return maskPlain(trimmed);
  return std::move(*encoded);
}

std::string Line(std::string_view line) {
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) return std::string(line);
  if (trimmed.front() == '{') return maskJSONLine(trimmed);
  return maskPlain(line);
}

std::string PreferTS(std::string_view line, std::string_view fallback) {
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty() || trimmed.front() != '{') return std::string(fallback);
  auto doc = json::Parse(trimmed);
  if (!doc || !doc->is_object()) return std::string(fallback);
  auto it = doc->find("ts");
  if (it == doc->end() || !it->is_string()) return std::string(fallback);
  std::string_view ts = TrimSpace(it->get_ref<const std::string&>());
  if (ts.empty()) return std::string(fallback);
  return std::string(ts);
}

}  // namespace nv::logmask
