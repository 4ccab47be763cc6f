#include "setnames/names.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"

namespace nv::setnames {

namespace {

// The lower-case form of a rune as far as the set-name walk cares: the two
// non-ASCII runes whose lower case is an ASCII letter become that letter.
char32_t LowerForStem(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x0130) return 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
  return r;
}

}  // namespace

std::string FeedSetName(std::string_view prefix, std::string_view stem, std::string_view family) {
  std::string name = fmt::format("{}{}_{}", prefix, stem, family);
  if (name.size() <= kMaxSetName) return name;
  // "<prefix><start of stem>_<8 hex>_<family>": the hash tells apart long
  // stems that share their start.
  constexpr std::size_t kHash = 8;
  const std::size_t keep = kMaxSetName - prefix.size() - 1 - kHash - 1 - family.size();
  std::string_view start = stem.substr(0, keep);
  while (!start.empty() && start.back() == '_') start.remove_suffix(1);
  return fmt::format("{}{}_{}_{}", prefix, start, crypto::Sha256Hex(stem).substr(0, kHash), family);
}

std::string SanitizeBotID(std::string_view id) {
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

std::string BotSetName(std::string_view id, std::string_view family) {
  return FeedSetName("nv_bot_", SanitizeBotID(id), family);
}

std::string CTISetName(std::string_view type, std::string_view family) {
  std::string stem(type);
  std::replace(stem.begin(), stem.end(), '-', '_');
  std::replace(stem.begin(), stem.end(), '.', '_');
  return FeedSetName("nv_cti_", stem, family);
}

bool IsAgentSetName(std::string_view name) {
  const std::string lower = LowerASCII(name);
  return lower.starts_with("nv_") || lower.starts_with("norvale_");
}

}  // namespace nv::setnames
