// Masking of raw audit records before they are kept on disk or shipped.
// Records carry request headers and bodies verbatim, in the native layout as
// header lines and form text, in the JSON layouts as members (bodies as JSON
// strings, so a JSON body's quotes appear escaped). The passes below work on
// the bytes as they stand, so everything that is not a secret stays exactly
// as the log wrote it.
#include <algorithm>
#include <array>
#include <cstring>

#include "logmask/logmask.h"
#include "modsecurityaudit/audit.h"

namespace nv::modsecurityaudit {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr std::string_view kNeedles[] = {"auth",   "cookie", "pass",       "pwd", "token",
                                         "secret", "key",    "credential", "pin"};

// Lower-case pairs that start a needle, for a cheap first look.
const std::array<bool, 65536>& NeedleStarts() {
  static const auto table = [] {
    std::array<bool, 65536> t{};
    for (auto n : kNeedles) {
      t[static_cast<unsigned char>(n[0]) << 8 | static_cast<unsigned char>(n[1])] = true;
    }
    return t;
  }();
  return table;
}

// Whether lower-cased text holds one of the needles at i.
bool NeedleAt(std::string_view text, std::size_t i) {
  if (i + 3 > text.size()) return false;
  const auto& starts = NeedleStarts();
  if (!starts[static_cast<unsigned char>(Lower(text[i])) << 8 |
              static_cast<unsigned char>(Lower(text[i + 1]))])
    return false;
  for (auto n : kNeedles) {
    if (i + n.size() > text.size()) continue;
    std::size_t k = 0;
    while (k < n.size() && Lower(text[i + k]) == n[k]) ++k;
    if (k == n.size()) return true;
  }
  return false;
}

bool SecretName(std::string_view name) {
  if (name.size() < 3 || name.size() > 64) return false;
  // Every name the log masker hides, and the ones below, holds a needle.
  bool any = false;
  for (std::size_t i = 0; !any && i + 3 <= name.size(); ++i) any = NeedleAt(name, i);
  if (!any) return false;
  if (logmask::IsSensitiveKey(name)) return true;
  std::string k(name);
  std::transform(k.begin(), k.end(), k.begin(), Lower);
  // Short form-field spellings that the log masker's member names do not
  // cover (and "proxy-authorization", "x-auth-token" are covered there).
  return k == "pass" || k == "pwd" || k == "pin" || k.find("passphrase") != std::string::npos ||
         k.find("credential") != std::string::npos;
}

// Whether the record can hold anything the passes hide: most records do not,
// and then masking costs one scan.
bool MayHoldSecrets(std::string_view raw) {
  // The pair table first, on bytes lower-cased by setting bit 5 (a non-letter
  // that turns into a needle's letter this way is weeded out by NeedleAt).
  const auto& starts = NeedleStarts();
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  for (std::size_t i = 0; i + 3 <= raw.size(); ++i) {
    if (starts[(p[i] | 0x20u) << 8 | (p[i + 1] | 0x20u)] && NeedleAt(raw, i)) return true;
  }
  return false;
}

struct Span {
  std::size_t begin, end;  // the bytes replaced by kRedacted
};

void Apply(std::string_view text, std::vector<Span>& spans, std::string* out_ptr) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string& out = *out_ptr;
  out.clear();
  out.reserve(text.size() + spans.size() * kRedacted.size());
  std::size_t at = 0;
  for (const auto& s : spans) {
    if (s.begin < at) continue;  // overlaps one already hidden
    out.append(text.substr(at, s.begin - at));
    out.append(kRedacted);
    at = s.end;
  }
  out.append(text.substr(at));
}

bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// "Authorization: Basic ..." and the like at the start of a line: the rest of
// the line.
void HeaderLines(std::string_view text, std::vector<Span>& spans) {
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t eol = text.find('\n', line);
    if (eol == std::string_view::npos) eol = text.size();
    std::size_t i = line;
    while (i < eol && TokenChar(text[i])) ++i;
    if (i > line && i < eol && text[i] == ':' && SecretName(text.substr(line, i - line))) {
      std::size_t v = i + 1;
      while (v < eol && (text[v] == ' ' || text[v] == '\t')) ++v;
      std::size_t end = eol;
      if (end > v && text[end - 1] == '\r') --end;
      if (end > v) spans.push_back({v, end});
    }
    line = eol + 1;
  }
}

// The end of the JSON string that opens at v (its closing quote, or the
// closing \" of a string inside a string); the text's end when unterminated.
std::size_t StringEnd(std::string_view text, std::size_t v, bool escaped) {
  std::size_t e = v + (escaped ? 2 : 1);
  if (!escaped) {
    while (e < text.size() && text[e] != '"') e += text[e] == '\\' ? 2 : 1;
    return std::min(e, text.size());
  }
  // Inside the outer string, the inner string's own escapes are doubled:
  // \\\" is a quote in it and \\\\ a backslash; a bare \" closes it.
  while (e < text.size()) {
    if (text.compare(e, 4, "\\\\\\\"") == 0 || text.compare(e, 4, "\\\\\\\\") == 0) {
      e += 4;
    } else if (text.compare(e, 2, "\\\"") == 0) {
      return e;
    } else {
      e += text[e] == '\\' ? 2 : 1;
    }
  }
  return text.size();
}

// "name": "value" with a secret name, also inside a JSON string that holds
// JSON (\"name\":\"value\"): the value's characters; a non-string value up to
// its end.
void JSONMembers(std::string_view text, std::vector<Span>& spans) {
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    std::size_t j = colon;
    while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t')) --j;
    if (j == 0 || text[j - 1] != '"') continue;
    std::size_t close = j - 1;  // the key's closing quote
    bool escaped = close > 0 && text[close - 1] == '\\';
    std::size_t key_end = escaped ? close - 1 : close;
    std::size_t k = key_end;
    while (k > 0 && key_end - k <= 64 && text[k - 1] != '"') --k;
    if (k == 0 || text[k - 1] != '"') continue;
    std::size_t key_begin = k;
    if (escaped) {
      if (key_begin < 2 || text[key_begin - 2] != '\\') continue;
    }
    std::string_view key = text.substr(key_begin, key_end - key_begin);
    if (key.find('\\') != std::string_view::npos || !SecretName(key)) continue;
    std::size_t v = colon + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    if (v >= text.size()) continue;
    if (escaped ? text.compare(v, 2, "\\\"") == 0 : text[v] == '"') {
      std::size_t e = StringEnd(text, v, escaped);
      std::size_t begin = v + (escaped ? 2 : 1);
      if (e > begin) spans.push_back({begin, e});
    } else if (text[v] == '[') {
      // A list of values ("Authorization": ["..."]): each string in it.
      std::size_t e = v + 1;
      while (e < text.size() && text[e] != ']') {
        if (escaped ? text.compare(e, 2, "\\\"") == 0 : text[e] == '"') {
          std::size_t begin = e + (escaped ? 2 : 1);
          std::size_t end = StringEnd(text, e, escaped);
          if (end > begin) spans.push_back({begin, end});
          e = end + (escaped ? 2 : 1);
        } else {
          ++e;
        }
      }
    } else if (text[v] != '{') {
      std::size_t e = v;
      while (e < text.size() && !std::strchr(",}]\\\r\n \t", text[e])) ++e;
      if (e > v) spans.push_back({v, e});
    }
  }
}

// password=... in query strings, form bodies and cookie lists.
void FormFields(std::string_view text, std::vector<Span>& spans) {
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t k = eq;
    while (k > 0 && eq - k <= 64 &&
           (TokenChar(text[k - 1]) || text[k - 1] == '[' || text[k - 1] == ']'))
      --k;
    if (k == eq) continue;
    if (k > 0 && !std::strchr("&?; \t\r\n\"'", text[k - 1])) continue;
    if (!SecretName(text.substr(k, eq - k))) continue;
    std::size_t e = eq + 1;
    while (e < text.size() && !std::strchr("&;\"'\\ \t\r\n", text[e])) ++e;
    if (e > eq + 1) spans.push_back({eq + 1, e});
  }
}

}  // namespace

bool MaskInto(std::string_view raw, std::string* out) {
  if (!MayHoldSecrets(raw)) return false;
  std::vector<Span> spans;
  HeaderLines(raw, spans);
  JSONMembers(raw, spans);
  FormFields(raw, spans);
  if (spans.empty()) return false;
  Apply(raw, spans, out);
  return true;
}

std::string MaskRecord(std::string_view raw) {
  std::string out;
  if (!MaskInto(raw, &out)) return std::string(raw);
  return out;
}

}  // namespace nv::modsecurityaudit
