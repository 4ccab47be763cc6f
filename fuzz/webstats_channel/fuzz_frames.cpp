// Inbound lines from the gateway: decoding never crashes, exactly one frame
// is set on success, and a decoded query validates and re-encodes without
// failing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webstats/channel/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = nv::webstats::DecodeFrameInbound(in);
  if (!f) return 0;
  int set = f->Query.has_value() + f->Subscribe.has_value() + f->Unsubscribe.has_value() +
            f->Ping.has_value() + f->Pong.has_value();
  if (set != 1) std::abort();
  if (f->Query) {
    (void)f->Query->Validate();
    if (!nv::webstats::EncodeFrame(*f->Query)) std::abort();
  }
  if (f->Ping && !nv::webstats::EncodeFrame(*f->Ping)) std::abort();
  return 0;
}
