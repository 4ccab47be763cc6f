#include "logmask/logmask.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace nv::logmask {
namespace {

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
// "X-Api-Key").
constexpr std::string_view kSensitiveKeys[] = {
    "authorization", "cookie", "set-cookie",  "set_cookie", "password",
    "passwd",        "secret", "private_key", "key_pem",    "cert_pem",
};
constexpr std::string_view kSensitiveParts[] = {
    "token", "secret", "passw", "api_key", "apikey", "api-key", "authorization", "cookie",
};

// A string in place, left alone (no copy) when it holds nothing to hide.
void MaskString(std::string& str) {
  std::string out;
  if (MaskSecretsInto(str, &out)) str = std::move(out);
}

void MaskValue(json::Json& v) {
  if (v.is_string()) {
    MaskString(v.get_ref<std::string&>());
  } else if (v.is_array()) {
    for (auto& e : v) MaskValue(e);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The names every other form of the masker hides ("pwd", "auth",
      // "jwt") hide a JSON line's member whole as well.
      if (IsSensitiveKey(it.key()) || IsSecretName(it.key())) {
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

std::string maskPlain(std::string_view text) { return MaskSecrets(text); }

std::string Text(std::string_view text) { return MaskSecrets(text); }

void Outgoing(json::OrderedJson& doc) {
  if (doc.is_string()) {
    MaskString(doc.get_ref<std::string&>());
  } else if (doc.is_structured()) {
    for (auto& v : doc) Outgoing(v);
  }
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
