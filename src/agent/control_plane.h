// What the agent asks of the control plane. Production wraps the mutual-TLS
// client; tests substitute a recording fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace nv::agent {

// A queued command as received. payload is the raw JSON text of the member:
// empty when the member was absent, "null" for JSON null.
struct Command {
  std::string id;
  std::string type;
  std::string payload;
  std::string deadline;  // carried, never enforced
};

struct HeartbeatRequest {
  std::string config_version;  // left out when empty
  std::optional<std::int64_t> cert_expiry_seconds;
  std::optional<std::int64_t> apply_success_total;
  std::optional<std::int64_t> apply_failures_total;
  std::optional<std::int64_t> csync2_conflicts;
  std::optional<std::int64_t> firewall_apply_failures_total;
  std::string last_apply_success_at;  // RFC 3339, left out when empty
};

struct HeartbeatResponse {
  std::vector<Command> commands;
  bool force_pull = false;
};

// A signed bundle as the configuration call returns it; bundle holds the raw
// JSON bytes as received.
struct PulledConfig {
  std::string config_version;
  std::string bundle;
  std::string signature;
  std::string issued_at;
};

struct WhoamiResponse {
  std::string node_id;
  std::string hostname;
  std::string status;
};

class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  virtual Result<HeartbeatResponse> Heartbeat(const Context& ctx, const HeartbeatRequest& req) = 0;
  // nullopt when the control plane answered "not modified".
  virtual Result<std::optional<PulledConfig>> GetConfig(const Context& ctx,
                                                        const std::string& applied_version) = 0;
  virtual Status Ack(const Context& ctx, const std::string& id, bool success,
                     const nlohmann::json& detail) = 0;
  virtual Result<WhoamiResponse> Whoami(const Context& ctx) = 0;
};

}  // namespace nv::agent
