// Reply bodies of the control plane: every decoder and the error form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "endpoint/client.h"
#include "endpoint/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace nv::endpoint;
  auto hb = HeartbeatResponse::Decode(body);
  if (hb) {
    // A payload kept as raw text must itself be one valid value.
    for (auto& c : hb->commands) {
      if (!c.payload.empty() && !nv::json::Valid(c.payload)) __builtin_trap();
    }
  }
  (void)AckResponse::Decode(body);
  (void)WhoamiResponse::Decode(body);
  (void)TelemetryResponse::Decode(body);
  (void)ModSecurityEventsResponse::Decode(body);
  (void)ErrorEnvelope::Decode(body);
  (void)APIError(500, body);
  return 0;
}
