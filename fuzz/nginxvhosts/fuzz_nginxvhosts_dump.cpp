// The configuration dump is whatever text nginx prints for the files on the
// host, hand-edited ones included: parsing must never crash, and every record
// keeps the bounds the inventory relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nginxvhosts/nginxvhosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& v : nv::nginxvhosts::ParseNginxTDump(in)) {
    if (v.ContentExcerpt.size() > nv::nginxvhosts::kMaxExcerpt) std::abort();
    if (v.Listen.empty()) std::abort();
    if (v.ID.size() != 18 || v.ID.rfind("vhost-", 0) != 0) std::abort();
    if (v.Hash.size() != 71 || v.Hash.rfind("sha256:", 0) != 0) std::abort();
    for (const auto& l : v.Locations) {
      if (l.Path.empty() || l.Handler.empty()) std::abort();
    }
  }
  return 0;
}
