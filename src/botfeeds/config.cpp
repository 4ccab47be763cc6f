/*
 * Decodes, checks and normalizes configured service entries. An ID is trimmed and kept only when
 * IsKnownService accepts it, an empty action becomes "allow", and each kept entry adds one
 * fingerprint fragment.
 */
#include "botfeeds/config.h"

#include <fmt/format.h>

#include "base/text.h"

namespace nv::botfeeds {

namespace {

// The first character must be a letter or digit; later ones may also be a space, '.', '_', '+' or
// '-'.
bool IDChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == ' ' || c == '.' || c == '_' || c == '+' || c == '-');
}

}  // namespace

Status Traits::DecodeEntry(const json::ObjectReader& r, Entry* e) {
  if (auto st = r.Get("id", &e->ID); !st) return st;
  if (auto st = r.Get("enable", &e->Enabled); !st) return st;
  return r.Get("action", &e->Action);
}

// Returns the trimmed ID, or an empty string when the ID is rejected, in which case Action is left
// untouched.
std::string Traits::Retain(Entry& e) {
  e.ID = std::string(TrimSpace(e.ID));
  if (!IsKnownService(e.ID)) return "";
  e.Action = std::string(TrimSpace(e.Action));
  if (e.Action.empty()) e.Action = "allow";
  return e.ID;
}

std::string Traits::FingerprintPart(const Entry& e) {
  // For example, ID "x", enabled, action "allow" gives "&x=true:allow".
  return fmt::format("&{}={}:{}", e.ID, e.Enabled, e.Action);
}

std::string Traits::SetName(std::string_view id, std::string_view family) {
  return botfeeds::SetName(id, family);
}

bool IsKnownService(std::string_view id) {
  std::string_view s = TrimSpace(id);
  // After trimming, 1 to 64 characters; ".." anywhere is refused, so "a..b" fails while "a.b"
  // passes.
  if (s.empty() || s.size() > 64) return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (!IDChar(s[i], i == 0)) return false;
  }
  return s.find("..") == std::string_view::npos;
}

}  // namespace nv::botfeeds
