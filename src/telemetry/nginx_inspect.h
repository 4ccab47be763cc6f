// The agent's nginx inspection for the telemetry cycle: status and summary
// samples with the WAF fold into State, upstream reachability samples, and
// the inventory sections nginx_config, nginx_vhosts and nginx_manual_drift.
// Everything here runs on the main loop; the only memory between cycles is
// the time of the last "no nginx data" line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "dnscheck/dnscheck.h"
#include "endpoint/messages.h"
#include "nginxpolicy/policy.h"
#include "nginxtelemetry/nginxtelemetry.h"
#include "paths/paths.h"
#include "state/state.h"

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

struct NginxInspectorDeps {
  paths::Paths p;
  config::Nginx nginx;  // the resolved settings
  Logger* log = nullptr;
  const Clock* clock = nullptr;    // the wall clock when null
  exec::Runner* runner = nullptr;  // runs nginx; the real one when null
  nginxtelemetry::Fetcher fetch;   // the stub status client; FetchPage when empty
  UpstreamProber probe;            // probeSocket when empty
  std::chrono::milliseconds upstream_budget = kUpstreamBudget;
  std::size_t upstream_parallel = kUpstreamParallel;
};

struct NginxTelemetry {
  std::vector<endpoint::TelemetrySample> samples;
  bool has_summary = false;
  std::string summary_type;  // "long" with a summary
  // As read: absent when the snapshot lacks the member.
  std::optional<nginxtelemetry::SummaryMap> uri;
  std::optional<nginxtelemetry::SummaryMap> collect;
};

class NginxInspector {
 public:
  explicit NginxInspector(NginxInspectorDeps deps);

  // Samples of the stub status page and the summary snapshot; folds the
  // engine's WAF counters into st.
  NginxTelemetry collectNginxTelemetry(const Context& ctx, const std::string& ts, state::State& st);
  std::vector<endpoint::TelemetrySample> upstreamHealthSamples(const Context& ctx,
                                                               const std::string& ts);

  json::Json activeConfigSection(const Context& ctx, const state::State& st);
  json::Json vhostsSection(const Context& ctx);
  json::Json manualNginxDriftSection();
  // The current bundle rendered in memory: relative path to content; empty
  // on any failure.
  std::map<std::string, std::string> expectedGeneratedFiles();

  bool detectModSecurity(const Context& ctx);
  Result<nginxpolicy::Policy> loadPolicy(const std::string& path) const;

 private:
  exec::Runner& runner() const { return deps_.runner ? *deps_.runner : exec::DefaultRunner(); }
  const Clock& clock() const { return deps_.clock ? *deps_.clock : WallClock(); }

  NginxInspectorDeps deps_;
  std::chrono::system_clock::time_point last_absent_log_{};
  // The last answer of detectModSecurity, so that the expected tree is
  // rendered as the apply rendered it.
  bool modsecurity_available_ = false;
};

// Adds the engine's WAF counters to the persistent totals: the growth since
// the last snapshot, or the whole value when the engine's counters were reset.
void FoldWAFCounters(const nginxtelemetry::EventsBlock& events, state::State& st);

std::string upstreamAddress(const nginxpolicy::ProxyNode& node);
// Resolves (through resolve, the system resolver when empty) and connects
// within min(limit, ctx); latency in milliseconds with microsecond resolution.
UpstreamProbe probeSocket(const Context& ctx, const std::string& address,
                          std::chrono::milliseconds limit = kUpstreamProbeLimit,
                          const dnscheck::ResolveAddrs& resolve = {});

std::string manualDriftID(const std::string& rel, std::string_view sha256_raw);
std::optional<nginxpolicy::Policy> activePolicyFromFiles(const json::Json& files);

// policy.json as it may leave the node: decoded, every secret member (the
// proof-of-work secret among them) replaced by "[REDACTED]", written back in
// its own layout. A text that does not decode gives nullopt: it is not sent.
std::optional<std::string> RedactPolicyJSON(std::string_view content);

}  // namespace nv::telemetry
