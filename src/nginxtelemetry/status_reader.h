// One cycle's reading of the stub status page and the summary snapshot: the
// samples, the engine's summary as read, and the engine's WAF counters folded
// into the node's persistent totals. Used from the main loop only; the only
// memory between readings is the time of the last "no nginx data" line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "endpoint/messages.h"
#include "nginxtelemetry/nginxtelemetry.h"
#include "state/state.h"

namespace nv::nginxtelemetry {

struct Reading {
  std::vector<endpoint::TelemetrySample> samples;
  bool has_summary = false;
  std::string summary_type;  // "long" with a summary
  // As read: absent when the snapshot lacks the member.
  std::optional<SummaryMap> uri;
  std::optional<SummaryMap> collect;
};

struct StatusReaderDeps {
  std::string summary_file{};
  std::string stub_status_url{};
  Fetcher fetch{};          // FetchPage when empty
  Logger* log = nullptr;    // silent when null
  const Clock& clock;
};

class StatusReader {
 public:
  explicit StatusReader(StatusReaderDeps deps) : deps_(std::move(deps)) {}

  // A source that cannot be read is logged and left out; with neither, one
  // line says so at most every five minutes.
  Reading Read(const Context& ctx, const std::string& ts, state::State& st);

 private:
  const Clock& clock() const { return deps_.clock; }

  StatusReaderDeps deps_;
  std::chrono::system_clock::time_point last_absent_log_{};
};

// Adds the engine's WAF counters to the persistent totals: the growth since
// the last snapshot, or the whole value when the engine's counters were reset.
void FoldWAFCounters(const EventsBlock& events, state::State& st);

}  // namespace nv::nginxtelemetry
