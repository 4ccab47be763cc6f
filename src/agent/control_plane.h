// What the agent asks of the control plane, in the endpoint package's own
// records. Production forwards to the mutual-TLS client; tests substitute a
// recording fake.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "endpoint/client.h"
#include "endpoint/messages.h"

namespace nv::agent {

class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  virtual Result<endpoint::HeartbeatResponse> Heartbeat(const Context& ctx,
                                                        const endpoint::HeartbeatRequest& req) = 0;
  // config is absent when the control plane answered "not modified".
  virtual Result<endpoint::Client::ConfigResult> GetConfig(const Context& ctx,
                                                           std::string_view applied_version) = 0;
  virtual Result<endpoint::AckResponse> Ack(const Context& ctx, std::string_view command_id,
                                            bool success,
                                            std::optional<json::OrderedJson> detail) = 0;
  virtual Result<endpoint::WhoamiResponse> Whoami(const Context& ctx) = 0;
  // A heartbeat over a new connection, for connectivity checks.
  virtual Result<endpoint::HeartbeatResponse> ProbeHeartbeat(
      const Context& ctx, const endpoint::HeartbeatRequest& req) {
    return Heartbeat(ctx, req);
  }
};

}  // namespace nv::agent
