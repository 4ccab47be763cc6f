// The ring checkpoint decoder: any input is refused with an error or gives
// rings that can be queried, encoded again and decoded to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/clock.h"
#include "webstats/counters/checkpoint.h"
#include "webstats/engine/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv::webstats;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  nv::ManualClock clock;
  auto set = DecodeRings(in, clock);
  if (!set) return 0;
  std::vector<RingKind> kinds;
  for (const auto& k : RingKinds()) {
    if (set->FindRing(k)) kinds.push_back(k);
  }
  auto enc = EncodeRings(*set, kinds);
  if (!enc) return 0;  // an id too long to write again is refused, not a crash
  auto back = DecodeRings(*enc, clock);
  if (!back) std::abort();
  auto enc2 = EncodeRings(*back, kinds);
  if (!enc2 || *enc2 != *enc) std::abort();
  RingSet live(10, 10, 10, 10, clock);
  live.Restore(std::move(*back));
  (void)live.MemoryBytes();
  for (const char* panel : {"overall", "requests", "vhosts", "status_codes"}) {
    for (const char* window : {"1h", "24h", "30d"}) {
      Query q;
      q.Panel = panel;
      q.Window = window;
      q.Filters.Status = 404;
      q.Filters.VHost = "a";
      auto r = Resolve(*set, clock.Now(), {}, q);
      if (r && !EncodeResult(*r)) std::abort();
    }
  }
  return 0;
}
