// Reachability of the current bundle's upstream nodes: one TCP connect per
// distinct node address, all of a cycle's probes within one time budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "dnscheck/dnscheck.h"
#include "endpoint/messages.h"
#include "nginxpolicy/policy.h"
#include "telemetry/current_policy.h"

namespace nv::telemetry {

struct UpstreamProbe {
  bool up = false;
  double latency_ms = 0;
};
// One TCP reachability probe of "host:port" within ctx.
using UpstreamProber = std::function<UpstreamProbe(const Context&, const std::string& address)>;

inline constexpr std::chrono::seconds kUpstreamProbeLimit{2};
// All upstream probes of one cycle, name lookups included, share this much
// time, and at most this many run at once: a bundle with many unreachable
// nodes costs the cycle the budget, not two seconds per node.
inline constexpr std::chrono::seconds kUpstreamBudget{8};
inline constexpr std::size_t kUpstreamParallel = 16;

struct UpstreamHealthOptions {
  UpstreamProber probe;  // probeSocket when empty
  std::chrono::milliseconds budget = kUpstreamBudget;
  std::size_t parallel = kUpstreamParallel;
  // The decoded forms of the bundle; none: decoded afresh.
  std::shared_ptr<CurrentBundle> bundle{};
};

// norvale_upstream_up (and norvale_upstream_latency_ms for a node that
// answered) per distinct node of the bundle's upstreams, labelled with the
// socket and the upstream; none when the bundle cannot be read or has none.
std::vector<endpoint::TelemetrySample> UpstreamHealthSamples(const Context& ctx,
                                                             const std::string& ts,
                                                             const std::string& bundle_path,
                                                             const UpstreamHealthOptions& opts);

std::string upstreamAddress(const nginxpolicy::ProxyNode& node);
// Resolves (through resolve, the system resolver when empty) and connects
// within min(limit, ctx); latency in milliseconds with microsecond resolution.
UpstreamProbe probeSocket(const Context& ctx, const std::string& address,
                          std::chrono::milliseconds limit = kUpstreamProbeLimit,
                          const dnscheck::ResolveAddrs& resolve = {});

}  // namespace nv::telemetry
