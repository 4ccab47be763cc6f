// Canonical JSON runs on network input before the signature is checked: it
// must never crash, and whatever it accepts it must bring to a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "canonicaljson/canonicaljson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = nv::canonicaljson::CanonicalizeRaw(in);
  if (!out) return 0;
  auto again = nv::canonicaljson::CanonicalizeRaw(*out);
  if (!again || *again != *out) abort();
  return 0;
}
