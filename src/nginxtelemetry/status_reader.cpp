/*
 * Runs one reading cycle on behalf of the main loop. Each Read builds a fresh Collector from the
 * deps and reads both sources; a failing source is logged and treated as absent, and a cycle with
 * neither source logs at most once per interval. When a snapshot was read, its WAF counters are
 * folded into the persistent state before samples are built, and a non-empty summary is passed on
 * as read.
 */
#include "nginxtelemetry/status_reader.h"

#include <fmt/format.h>

#include "base/text.h"
#include "logmask/logmask.h"

namespace nv::nginxtelemetry {
namespace {

// last_absent_log_ starts at the clock's epoch, so the first cycle with no data logs at once;
// after that, once per 300 s.
constexpr auto kAbsentLogEvery = std::chrono::seconds(300);

void Logf(Logger* log, const std::string& line) {
  if (log != nullptr) log->Print(line);
}

}  // namespace

void FoldWAFCounters(const EventsBlock& events, state::State& st) {
  auto fold = [](std::int64_t current, std::int64_t last, std::int64_t& total) {
    // Example: last 10, current 15 adds 5; after an engine restart, current 3 below last 15 adds
    // the whole 3.
    total += current >= last ? current - last : current;
  };
  fold(events.waf_events_total, st.NginxWAFSnapshot, st.WAFEventsTotal);
  st.NginxWAFSnapshot = events.waf_events_total;
  for (const auto& [host, current] : events.waf_events_total_by_host) {
    auto it = st.NginxWAFSnapshotByHost.find(host);
    // A host seen for the first time counts from 0, so its whole value is added. A host that drops
    // out keeps its last snapshot.
    std::int64_t last = it == st.NginxWAFSnapshotByHost.end() ? 0 : it->second;
    fold(current, last, st.WAFEventsTotalByHost[host]);
    st.NginxWAFSnapshotByHost[host] = current;
  }
}

Reading StatusReader::Read(const Context& ctx, const std::string& ts, state::State& st) {
  Collector c{deps_.summary_file, deps_.stub_status_url, deps_.fetch};
  std::optional<Snapshot> snap;
  if (auto r = c.ReadSnapshot()) {
    snap = std::move(*r);
  } else {
    Logf(deps_.log, "nginx telemetry: read snapshot: " + r.error().message());
  }
  std::optional<StubStatus> stub;
  if (auto r = c.ReadStubStatus(ctx)) {
    stub = *r;
  } else {
    Logf(deps_.log, "nginx telemetry: read stub_status: " + r.error().message());
  }
  if (!snap && !stub) {
    auto now = clock().Now();
    if (now - last_absent_log_ >= kAbsentLogEvery) {
      last_absent_log_ = now;
      Logf(deps_.log,
           fmt::format("nginx telemetry: no stub_status at {} and no summary snapshot at "
                       "{} — emitting 0 nginx samples (is openresty running and a "
                       "config applied?)",
                       Quote(logmask::WithoutUserInfo(c.StubStatusURL)), Quote(c.SnapshotPath)));
    }
  }
  Reading out;
  if (snap) FoldWAFCounters(snap->events, st);
  out.samples = BuildSamples(snap, stub, ts);
  if (snap) {
    const auto& sum = snap->summary;
    // An empty map counts as no summary, so has_summary needs at least one non-empty map.
    if ((sum.uri && !sum.uri->empty()) || (sum.collect && !sum.collect->empty())) {
      out.has_summary = true;
      out.summary_type = "long";
      out.uri = sum.uri;
      out.collect = sum.collect;
    }
  }
  return out;
}

}  // namespace nv::nginxtelemetry
