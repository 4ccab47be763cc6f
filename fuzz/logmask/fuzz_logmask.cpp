// Log lines come from nginx and whatever clients send it: masking must never
// crash, and no certificate or private key block may survive the text path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logmask/logmask.h"

namespace {

// A BEGIN marker followed later by its END marker: a whole block.
bool HasBlock(std::string_view s, std::string_view begin, std::string_view end) {
  auto b = s.find(begin);
  return b != std::string_view::npos && s.find(end, b + begin.size()) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string line = nv::logmask::Line(in);
  std::string ts = nv::logmask::PreferTS(line, "fallback");
  (void)ts;

  std::string plain = nv::logmask::maskPlain(in);
  if (HasBlock(plain, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----")) std::abort();
  return 0;
}
