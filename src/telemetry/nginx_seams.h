// What the cycle's nginx pieces (status reading, upstream probes, the
// nginx_config, nginx_vhosts and nginx_manual_drift sections) are given.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "base/exec.h"
#include "base/host.h"
#include "base/log.h"
#include "config/config.h"
#include "nginxtelemetry/nginxtelemetry.h"
#include "paths/paths.h"
#include "telemetry/current_policy.h"
#include "telemetry/upstream_health.h"

namespace nv::telemetry {

struct NginxSeams {
  Host host;  // runs nginx; its clock times the readings
  paths::Paths p{};
  config::Nginx nginx{};  // the resolved settings
  Logger* log = nullptr;
  nginxtelemetry::Fetcher fetch{};  // the stub status client; FetchPage when empty
  UpstreamProber probe{};           // probeSocket when empty
  std::chrono::milliseconds upstream_budget = kUpstreamBudget;
  std::size_t upstream_parallel = kUpstreamParallel;
  // The cycle's decoded forms of the bundle; none: decoded afresh.
  std::shared_ptr<CurrentBundle> bundle{};

  exec::Runner& Runner() const { return host.runner; }
};

}  // namespace nv::telemetry
