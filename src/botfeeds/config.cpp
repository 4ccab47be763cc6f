#include "botfeeds/config.h"

#include <fmt/format.h>

#include "base/text.h"

namespace nv::botfeeds {

namespace {

bool IDChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == ' ' || c == '.' || c == '_' || c == '+' || c == '-');
}

// The lower-case form of a rune as far as the set-name walk cares: the two
// non-ASCII runes whose lower case is an ASCII letter become that letter.
char32_t LowerForStem(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x0130) return 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
  return r;
}

}  // namespace

Status Traits::DecodeEntry(const json::ObjectReader& r, Entry* e) {
  if (auto st = r.Get("id", &e->ID); !st) return st;
  if (auto st = r.Get("enable", &e->Enabled); !st) return st;
  return r.Get("action", &e->Action);
}

std::string Traits::Retain(Entry& e) {
  e.ID = std::string(TrimSpace(e.ID));
  if (!IsKnownService(e.ID)) return "";
  e.Action = std::string(TrimSpace(e.Action));
  if (e.Action.empty()) e.Action = "allow";
  return e.ID;
}

std::string Traits::FingerprintPart(const Entry& e) {
  return fmt::format("&{}={}:{}", e.ID, e.Enabled, e.Action);
}

std::string Traits::SetName(std::string_view id, std::string_view family) {
  return botfeeds::SetName(id, family);
}

bool IsKnownService(std::string_view id) {
  std::string_view s = TrimSpace(id);
  if (s.empty() || s.size() > 64) return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (!IDChar(s[i], i == 0)) return false;
  }
  return s.find("..") == std::string_view::npos;
}

std::string SanitizeID(std::string_view id) {
  std::string_view s = TrimSpace(id);
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t r = LowerForStem(DecodeRune(s, i, &len));
    i += len;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  std::size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "unknown";
  out = out.substr(b, out.find_last_not_of('_') - b + 1);
  if (out.size() > 40) out.resize(40);
  return out;
}

std::string SetName(std::string_view id, std::string_view family) {
  return ipfeeds::SetNameFor("nv_bot_", SanitizeID(id), family);
}

}  // namespace nv::botfeeds
