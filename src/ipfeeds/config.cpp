#include "ipfeeds/config.h"

#include "base/text.h"

namespace nv::ipfeeds {

std::string TrimBaseURL(std::string_view url) {
  std::string_view s = TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace nv::ipfeeds
