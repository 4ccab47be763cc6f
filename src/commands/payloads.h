// Payload parsers that more than one command handler shares. Payloads are
// the raw JSON text of a command's "payload" member: empty when the member
// was absent, "null" when it was JSON null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nv::commands {

// An empty payload or the four bytes "null": no payload.
bool IsEmptyPayload(std::string_view payload);

// One JSON object (or null); the error is the decoder's.
Result<json::Json> ParsePayloadObject(std::string_view payload);

// The object of a command that cannot run without a payload: "commands: empty
// <type> payload" when there is none, "commands: invalid <type> payload: ..."
// when it is not one JSON object.
Result<json::Json> ParseRequiredPayload(std::string_view type, std::string_view payload);

// The payload of apply_config and rollback.
struct VersionPayload {
  std::string version;
};

// The payload of firewall_apply_safe.
struct FirewallApplyPayload {
  std::string profile;
  std::optional<std::int64_t> rollback_timeout_seconds;
  bool acknowledge_no_ssh_path = false;
};

inline constexpr std::int64_t kMaxRollbackTimeoutSeconds = 3600;

// An empty or null payload gives the empty version.
Result<std::string> ParseVersionPayload(std::string_view payload);

// An empty or null payload gives an empty profile, no time-out and false. A
// present time-out must lie in 1..kMaxRollbackTimeoutSeconds.
Result<FirewallApplyPayload> ParseFirewallApplyPayload(std::string_view payload);

}  // namespace nv::commands
