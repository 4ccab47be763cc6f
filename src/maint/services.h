// service_action and auditd_action: one systemd unit started, stopped,
// restarted, reloaded, enabled or disabled through systemctl, and the kernel
// audit system switched on or off or read through auditctl.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "commands/hooks.h"
#include "commands/host.h"
#include "paths/paths.h"

namespace nv::maint {

inline constexpr std::chrono::seconds kServiceTimeout{30};

// The agent's own service unit; stopping or restarting it ends the agent.
inline constexpr std::string_view kAgentServiceUnit = "palisor-telemetry.service";

struct ServiceActionPayload {
  std::string Service;
  std::string Action;
};

struct AuditdPayload {
  std::string Action;
  // auditctl's arguments for the action.
  std::vector<std::string> args() const;
};

Result<ServiceActionPayload> ParseServiceActionPayload(std::string_view payload);
Result<std::string> ParseAuditdPayload(std::string_view payload);

// Stopping or restarting the agent's own unit is not run here: it would end
// the agent before its outcome is recorded, and the control plane would send
// it again after every restart. The result then carries the systemctl run
// (without waiting for the job) as work after the acknowledgement.
commands::CommandResult ServiceAction(const Context& ctx, const paths::Paths& p,
                                      std::string_view command_id, std::string_view payload,
                                      const commands::Host& host);
commands::CommandResult AuditdAction(const Context& ctx, const paths::Paths& p,
                                     std::string_view command_id, std::string_view payload,
                                     const commands::Host& host);

// The first auditctl of the host's candidates; "auditctl not found" when none.
Result<std::string> lookAuditctl(const commands::Host& host);

// One entry per line with at least two blank-separated fields (key, value as
// text; a later key wins); null when there is none.
json::Json parseAuditctlStatus(std::string_view output);

// Whether unit names the agent's own service (with or without ".service").
bool IsAgentServiceUnit(std::string_view unit);

}  // namespace nv::maint
