// Strict base64, durations and RFC 3339 times from outside input: whatever
// they accept must write back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "base/time.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Strict decoding accepts only the canonical form, so it round-trips exactly.
  if (auto raw = nv::base64::Decode(text)) Require(nv::base64::Encode(*raw) == text);

  if (auto d = nv::ParseDuration(text)) {
    auto again = nv::ParseDuration(nv::FormatDuration(*d));
    Require(again.has_value() && *again == *d);
  }

  if (auto t = nv::ParseRFC3339(text)) {
    auto again = nv::ParseRFC3339(nv::FormatRFC3339Nano(*t));
    Require(again.has_value() && *again == *t);
    Require(nv::FromUnixSeconds(nv::UnixSeconds(*t)) <= *t);
    (void)nv::FormatLogTime(*t);
  }
  return 0;
}
