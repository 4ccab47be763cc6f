// The top-k blob decoder: a rejected blob leaves the counter as it was; an
// accepted one can be observed into, merged and listed, and its encoding is
// stable across a second round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webstats/counters/topk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nv::webstats::TopK;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  nv::webstats::TopKOptions o;
  o.K = 2;
  o.Capacity = 2;
  TopK t(o);
  t.Observe("a", 1, 0, 1);
  const std::string before = t.MarshalBinary();
  if (!t.UnmarshalBinary(in)) {
    if (t.MarshalBinary() != before) std::abort();
    return 0;
  }
  const std::string blob = t.MarshalBinary();
  TopK again;
  if (!again.UnmarshalBinary(blob)) std::abort();
  if (again.MarshalBinary() != blob) std::abort();
  (void)t.Top(0);
  (void)t.Distinct();
  TopK sum(o);
  sum.Observe("b", 1, 7, 1);
  sum.Merge(t);
  sum.Merge(sum);
  for (int i = 0; i < 8; ++i) t.Observe(std::string_view("xyzw").substr(i % 4, 1), i, i, i);
  t.Merge(again);
  (void)t.Top(3);
  (void)t.MemoryBytes();
  return 0;
}
