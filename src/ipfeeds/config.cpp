#include "ipfeeds/config.h"

#include "base/crypto.h"

namespace nv::ipfeeds {

std::string TrimBaseURL(std::string_view url) {
  std::string_view s = TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string SetNameFor(std::string_view prefix, std::string_view stem, std::string_view family) {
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

}  // namespace nv::ipfeeds
