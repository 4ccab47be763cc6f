// Command payloads arrive from the control plane as raw JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = nv::commands::ParseVersionPayload(text);
  (void)version;
  auto firewall = nv::commands::ParseFirewallApplyPayload(text);
  if (firewall && firewall->rollback_timeout_seconds) {
    const auto t = *firewall->rollback_timeout_seconds;
    if (t < 1 || t > nv::commands::kMaxRollbackTimeoutSeconds) __builtin_trap();
  }
  return 0;
}
