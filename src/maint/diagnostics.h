// diagnostics_run: a quick, read-only health picture of the node in seven
// checks (failed services, recent journal errors, root file system, memory,
// nginx configuration test, firewall ruleset, control-plane reachability).
// No check can make the command fail.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "commands/hooks.h"
#include "commands/host.h"
#include "paths/paths.h"

namespace nv::maint {

inline constexpr std::chrono::seconds kDiagTimeout{10};
inline constexpr std::chrono::seconds kDiagNginxTimeout{30};
// Failed units listed, as many as journal lines; failed_count still counts
// them all. A host in trouble can have tens of thousands.
inline constexpr std::size_t kFailedListed = 25;

// Answers whether the control plane can be reached.
using ReachabilityProbe = std::function<bool(const Context&)>;

commands::CommandResult DiagnosticsRun(const Context& ctx, const paths::Paths& p,
                                       std::string_view command_id, std::string_view payload,
                                       const std::string& nginx_bin,
                                       const std::vector<std::string>& nginx_args,
                                       const ReachabilityProbe& probe, const commands::Host& host);

// The program looked up on PATH (nothing runs when it is missing: the
// result's error says so), under a 10-second limit; its output combined,
// at most cap bytes of it.
exec::Output diagRun(const Context& ctx, const std::string& program,
                   const std::vector<std::string>& args, const commands::Host& host,
                   std::size_t cap = std::size_t{1} << 20);

json::Json diagFailedServices(const Context& ctx, const commands::Host& host);
// Every kept line passes through log masking before it leaves the node.
json::Json diagJournalErrors(const Context& ctx, const commands::Host& host);
json::Json diagDisk(const Context& ctx, const commands::Host& host);
json::Json diagMemory(const commands::Host& host);
json::Json diagNginx(const Context& ctx, const std::string& bin,
                     const std::vector<std::string>& args, const commands::Host& host);
json::Json diagFirewall(const Context& ctx, const commands::Host& host);
json::Json diagConnectivity(const Context& ctx, const ReachabilityProbe& probe);

}  // namespace nv::maint
