// The HLL blob decoder: a rejected blob leaves the counter as it was; an
// accepted one re-encodes to a blob that decodes to the same counter.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webstats/counters/hll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nv::webstats::HLL;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HLL h = nv::webstats::NewHLLPrecision(9);
  h.AddHash(0x1234567890abcdefULL);
  const std::string before = h.MarshalBinary();
  if (!h.UnmarshalBinary(in)) {
    if (h.MarshalBinary() != before) std::abort();
    return 0;
  }
  const std::string blob = h.MarshalBinary();
  HLL again;
  if (!again.UnmarshalBinary(blob) || again.MarshalBinary() != blob) std::abort();
  if (again.Count() != h.Count()) std::abort();
  HLL sum = nv::webstats::NewHLLPrecision(12);
  sum.AddHash(42);
  sum.Merge(h);
  (void)sum.Count();
  h.AddHash(static_cast<uint64_t>(size) * 0x9e3779b97f4a7c15ULL);
  (void)h.MemoryBytes();
  return 0;
}
