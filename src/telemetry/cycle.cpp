#include "telemetry/cycle.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/time.h"
#include "endpoint/client.h"
#include "logmask/logmask.h"
#include "modsecurityaudit/crs_rules.h"
#include "telemetry/nginx_config_section.h"
#include "telemetry/nginx_drift.h"
#include "telemetry/push_failure.h"
#include "telemetry/upstream_health.h"

namespace nv::telemetry {

namespace {

endpoint::TelemetrySample Sample(std::string name, double value, const std::string& ts,
                                 endpoint::AnyMap labels = {}) {
  return endpoint::TelemetrySample{std::move(name), value, ts, std::move(labels)};
}

TelemetryCycleDeps Prepared(TelemetryCycleDeps d) {
  d.nginx.p = d.p;
  if (!d.seams.bundle) d.seams.bundle = std::make_shared<CurrentBundle>();
  d.nginx.bundle = d.seams.bundle;
  d.nginx.nginx = d.cfg.ResolvedNginx(d.p);
  d.nginx.log = d.log;
  return d;
}

LogShipperDeps ShipperDeps(const TelemetryCycleDeps& d) {
  return LogShipperDeps{d.p,      d.nginx.nginx,  d.log,      d.os.clock,
                        d.client, d.modsec.get(), d.log_root, d.seams.bundle};
}

}  // namespace

std::map<std::string, endpoint::SummaryEntry> MaskedSummary(
    std::map<std::string, endpoint::SummaryEntry> entries) {
  std::map<std::string, endpoint::SummaryEntry> out;
  std::string masked;
  for (auto& [key, entry] : entries) {
    const std::string& name = logmask::MaskSecretsInto(key, &masked) ? masked : key;
    auto [it, added] = out.try_emplace(name, std::move(entry));
    if (added) continue;
    endpoint::SummaryEntry& into = it->second;
    into.count += entry.count;
    into.size += entry.size;
    into.time += entry.time;
    for (const auto& [status, n] : entry.status) into.status[status] += n;
  }
  return out;
}

// ---- Steps under deadlines ----

// A worker lives as long as the runner and runs one step at a time: a
// thread started for every step of every cycle cost more than the steps
// themselves (its stack mapped and unmapped, the TLB shot down each time).
struct StepRunner::Worker {
  // What the worker's thread and the runner share; the thread keeps it
  // alive on its own, so a worker let go at close still has somewhere to
  // finish its step.
  struct Shared {
    std::mutex mu;  // guards the three below
    std::condition_variable cv;
    std::function<void()> job;  // given by the runner, taken by the thread
    bool busy = false;          // from the job's giving to its end
    bool quit = false;
  };
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  std::thread thread;
  Context ctx;  // the running step's

  Worker() {
    thread = std::thread([sh = sh] {
      std::unique_lock lk(sh->mu);
      for (;;) {
        // Idle until given a step or told to end: the runner's close is
        // what bounds this wait.
        sh->cv.wait(lk, [&] { return sh->quit || sh->job; });
        if (!sh->job) return;
        std::function<void()> job = std::move(sh->job);
        sh->job = nullptr;
        lk.unlock();
        job();
        // What the step captured goes before its caller hears it ended.
        job = nullptr;
        lk.lock();
        sh->busy = false;
        sh->cv.notify_all();
      }
    });
  }

  bool Busy() {
    std::lock_guard lk(sh->mu);
    return sh->busy;
  }
};

StepRunner::StepRunner(Logger& log) : log_(log) {}

StepRunner::~StepRunner() {
  for (auto& [name, w] : running_) w->ctx.Cancel();
  for (auto& w : workers_) {
    std::lock_guard lk(w->sh->mu);
    w->sh->quit = true;
    w->sh->cv.notify_all();
  }
  const auto until = std::chrono::steady_clock::now() + kStepStopWait;
  for (auto& w : workers_) {
    std::unique_lock lk(w->sh->mu);
    if (w->sh->cv.wait_until(lk, until, [&] { return !w->sh->busy; })) {
      lk.unlock();
      w->thread.join();
      continue;
    }
    lk.unlock();
    std::string name = "a step";
    for (const auto& [step, held] : running_) {
      if (held == w.get()) name = step;
    }
    log_.Printf("telemetry: {} did not end when cancelled; left to end with the process", name);
    w->thread.detach();
  }
}

void StepRunner::Reap() {
  std::erase_if(running_, [](const auto& entry) { return !entry.second->Busy(); });
}

std::vector<std::string> StepRunner::Running() {
  Reap();
  std::vector<std::string> out;
  for (const auto& [name, w] : running_) out.push_back(name);
  return out;
}

StepRunner::Worker& StepRunner::IdleWorker() {
  for (auto& w : workers_) {
    // A worker whose overrun step has just ended is still named in
    // running_ until the next reap: it is not given another step before.
    const bool held =
        std::ranges::any_of(running_, [&](const auto& e) { return e.second == w.get(); });
    if (!held && !w->Busy()) return *w;
  }
  // Only a step that overran keeps its worker: the pool grows past one only
  // while such a step runs, and by at most one per step name.
  return *workers_.emplace_back(std::make_unique<Worker>());
}

bool StepRunner::RunStep(const Context& ctx, std::string_view name, Context::Duration limit,
                         std::function<void(const Context&)> body) {
  Reap();
  if (ctx.Done()) return false;
  if (running_.contains(name)) {
    log_.Printf("telemetry: {} skipped: still running after an earlier time-out", name);
    return false;
  }
  Worker& w = IdleWorker();
  w.ctx = ctx.WithTimeout(limit);
  Worker::Shared& sh = *w.sh;
  {
    std::unique_lock lk(sh.mu);
    sh.job = [c = w.ctx, body = std::move(body)] { body(c); };
    sh.busy = true;
    sh.cv.notify_all();
    // The deadline fires no callback, and a cancellation's callback may not
    // block: the wait looks at the context every slice.
    constexpr std::chrono::milliseconds kSlice{50};
    while (sh.busy && !w.ctx.Done()) {
      sh.cv.wait_for(lk, kSlice, [&] { return !sh.busy; });
    }
    if (!sh.busy) {
      lk.unlock();
      w.ctx.Cancel();
      return true;
    }
  }
  w.ctx.Cancel();
  if (!ctx.Done()) {
    log_.Printf("telemetry: {} timed out after {}; left to end in the background", name,
                FormatDuration(limit));
  }
  running_.emplace(std::string(name), &w);
  return false;
}

// ---- The cycle ----

Cycle::Cycle(TelemetryCycleDeps deps)
    : d_(Prepared(std::move(deps))),
      status_(nginxtelemetry::StatusReaderDeps{d_.nginx.nginx.summary_file,
                                               d_.nginx.nginx.stub_status_url, d_.nginx.fetch,
                                               d_.nginx.log, d_.nginx.host.clock}),
      shipper_(ShipperDeps(d_)),
      steps_(*d_.log) {}

state::State& Cycle::st() {
  if (d_.state && d_.state->st != nullptr) return *d_.state->st;
  return detached_;
}

void Cycle::SetNodeHint(const std::string& node_id) {
  if (d_.modsec) d_.modsec->SetNodeHint(node_id);
}

void Cycle::Run(const Context& ctx, const Csync2Refresh& refresh_csync2) {
  Logger& log = *d_.log;
  const std::string ts = FormatRFC3339(clock().Now());

  nginxtelemetry::Reading nginx;
  OnCycleThread(ctx, [&](const Context& step) { nginx = status_.Read(step, ts, st()); });

  InventoryDoc doc = InventoryDoc::object();
  if (d_.seams.collect_inventory) {
    auto snapshot = steps_.Run(ctx, "inventory snapshot", stepLimit(), d_.seams.collect_inventory);
    if (snapshot && snapshot->is_object()) doc = std::move(*snapshot);
  }
  // A csync2 section that is not an object leaves the counters as they were.
  if (auto it = doc.find("csync2"); it != doc.end() && it->is_object() && refresh_csync2) {
    refresh_csync2(*it);
  }

  Samples samples = buildSamples(ctx, ts, nginx);
  doc = buildInventory(ctx, std::move(doc));
  endpoint::InventoryRequest inv;
  for (auto& [key, value] : doc.items()) inv.sections.emplace(key, json::OrderedJson(value));

  // The pushes share one deadline of about a period: a slow control plane
  // then delays the commands waiting on the loop by at most that much (the
  // heartbeats go out on their own), and whatever did not go out is sent by
  // a later cycle (events stay spooled).
  const Context push = ctx.WithTimeout(pushDeadline());
  if (auto r = d_.client->PushTelemetry(push, samples); !r) {
    LogPushFailure(log, "telemetry push failed", r.error());
  }
  if (nginx.has_summary) {
    endpoint::SummaryRequest req{
        nginx.summary_type, MaskedSummary(nginx.uri.value_or(nginxtelemetry::SummaryMap{})),
        MaskedSummary(nginx.collect.value_or(nginxtelemetry::SummaryMap{}))};
    if (auto r = d_.client->PushSummary(push, req); !r)
      LogPushFailure(log, "summary push failed", r.error());
  }
  if (auto r = d_.client->PushInventory(push, inv); !r)
    LogPushFailure(log, "inventory push failed", r.error());

  shipper_.shipSiteLogs(push, ts);
  shipper_.shipModSecurityEvents(push, st().NodeID);
  shipper_.shipLogs(push, "access", shipper_.accessLogPaths(), ts, "");
  shipper_.shipLogs(push, "error", shipper_.errorLogPaths(), ts, "");
  push.Cancel();
}

Context::Duration Cycle::stepLimit() const {
  if (d_.step_limit > Context::Duration::zero()) return d_.step_limit;
  return std::max<Context::Duration>(pushDeadline(), kStepLimitFloor);
}

Context::Duration Cycle::pushDeadline() const {
  const std::int64_t period = d_.cfg.endpoint.telemetry_interval_seconds;
  return std::chrono::seconds(period > 0 ? period : 10);
}

Samples Cycle::buildSamples(const Context& ctx, const std::string& ts,
                            const nginxtelemetry::Reading& nginx) {
  const state::State& s = st();
  auto num = [](std::int64_t v) { return static_cast<double>(v); };
  Samples out{
      Sample("norvale_node_up", 1, ts),
      Sample("norvale_endpoint_connected", 1, ts),
      Sample("norvale_apply_failures_total", num(s.ApplyFailuresTotal), ts),
      Sample("norvale_firewall_apply_failures_total", num(s.FirewallApplyFailuresTotal), ts),
      Sample("norvale_csync2_conflicts", num(s.Csync2Conflicts), ts),
      Sample("norvale_csync2_last_success_timestamp", num(s.Csync2LastSuccessUnix), ts),
      Sample("norvale_waf_events_total", num(s.WAFEventsTotal), ts),
      Sample("norvale_last_apply_success_timestamp", num(s.LastApplySuccessUnix), ts),
  };
  for (const auto& [host, total] : s.WAFEventsTotalByHost) {
    out.push_back(Sample("norvale_waf_events_total", num(total), ts, {{"host", host}}));
  }
  if (!s.AppliedVersion.empty()) {
    out.push_back(Sample("norvale_config_version", 1, ts, {{"version", s.AppliedVersion}}));
  }
  if (d_.cert_expiry) {
    if (auto not_after = d_.cert_expiry()) {
      out.push_back(
          Sample("norvale_cert_expiry_seconds", num(*not_after - UnixSeconds(clock().Now())), ts));
    }
  }
  out.insert(out.end(), nginx.samples.begin(), nginx.samples.end());
  if (d_.seams.packet_samples) {
    auto packets = steps_.Run<Samples>(
        ctx, "firewall packet counters", stepLimit(),
        [fn = d_.seams.packet_samples, ts](const Context& c) { return fn(c, ts); });
    if (packets) out.insert(out.end(), packets->begin(), packets->end());
  }
  if (d_.host) {
    for (const auto& h : d_.host->Collect()) out.push_back(Sample(h.Name, h.Value, ts));
  }
  if (d_.nginx_proc) {
    for (const auto& n : d_.nginx_proc->Collect()) out.push_back(Sample(n.Name, n.Value, ts));
  }
  OnCycleThread(ctx, [&](const Context& step) {
    Samples upstream = UpstreamHealthSamples(
        step, ts, d_.p.CurrentBundle(),
        {d_.nginx.probe, d_.nginx.upstream_budget, d_.nginx.upstream_parallel, d_.seams.bundle});
    out.insert(out.end(), upstream.begin(), upstream.end());
  });
  Samples ws = webstatsHealthSamples(ts);
  out.insert(out.end(), ws.begin(), ws.end());
  return out;
}

Samples Cycle::webstatsHealthSamples(const std::string& ts) {
  if (d_.webstats == nullptr || !d_.webstats->Enabled()) {
    return {Sample("norvale_webstats_enabled", 0, ts)};
  }
  const webstats::Health h = d_.webstats->Health();
  auto num = [](std::int64_t v) { return static_cast<double>(v); };
  Samples out{
      Sample("norvale_webstats_enabled", 1, ts),
      Sample("norvale_webstats_parse_lag_lines", num(h.ParseLagLines), ts),
      Sample("norvale_webstats_parse_errors_total", num(h.ParseErrorsTotal), ts),
      Sample("norvale_webstats_lines_parsed_total", num(h.LinesParsedTotal), ts),
      Sample("norvale_webstats_rings_memory_bytes", num(h.RingsMemoryBytes), ts),
      Sample("norvale_webstats_panels_shed", num(static_cast<std::int64_t>(h.PanelsShed.size())),
             ts),
      Sample("norvale_webstats_log_files_watched", h.LogFilesWatched, ts),
      Sample("norvale_webstats_subscribers", h.Subscribers, ts),
      Sample("norvale_webstats_last_ingest_ms", h.LastIngestMs, ts),
  };
  if (d_.webstats->HasChannel()) {
    const WebStatsHealth::ChannelCounters c = d_.webstats->Channel();
    out.push_back(Sample("norvale_webstats_channel_connected", c.connected ? 1 : 0, ts));
    out.push_back(Sample("norvale_webstats_channel_reconnects_total", num(c.reconnects), ts));
    out.push_back(
        Sample("norvale_webstats_channel_dropped_pushes_total", num(c.dropped_pushes), ts));
  }
  return out;
}

void Cycle::putFeedSection(FeedInventory* syncer, const char* key, InventoryDoc& doc) {
  if (syncer == nullptr) return;
  RefreshFeedConfig(d_.p, syncer, key, *d_.log, d_.seams.bundle.get());
  doc[key] = syncer->InventorySection();
}

InventoryDoc Cycle::buildInventory(const Context& ctx, InventoryDoc doc) {
  const TelemetrySeams& s = d_.seams;
  auto here = [&](const std::function<void(const Context&)>& step) { OnCycleThread(ctx, step); };
  // A section whose builder overran says so in its place.
  auto section = [&](std::string_view name, const std::function<json::Json(const Context&)>& fn) {
    auto v = steps_.Run(ctx, name, stepLimit(), fn);
    if (v) return std::move(*v);
    return json::Json{{"error", fmt::format("{} timed out", name)}};
  };
  // The dump goes first: a validation due in the same cycle is answered
  // from it rather than by nginx started again.
  std::optional<NginxDumpRun> dump;
  nginx_caches_.NewCycle();
  here([&](const Context& c) {
    doc["nginx_vhosts"] = VhostsSection(c, d_.nginx, &nginx_caches_, &dump);
  });
  here([&](const Context& c) {
    doc["nginx_config"] =
        ActiveConfigSection(c, d_.nginx, st(), modsecurity_available_, &nginx_caches_, dump);
  });
  dump.reset();
  doc["nginx_manual_drift"] = ManualDriftSection(d_.nginx, modsecurity_available_, &drift_cache_);
  if (s.openresty_defaults)
    doc["openresty_defaults"] = section("openresty_defaults", s.openresty_defaults);
  doc["modsecurity_crs"] =
      InventoryDoc(d_.crs_dirs.empty() ? modsecurityaudit::ScanModSecurityCRS("")
                                       : modsecurityaudit::ScanModSecurityCRSDirs(d_.crs_dirs));
  for (const auto* enrich :
       {&s.enrich_firewall, &s.enrich_exposure, &s.enrich_backups, &s.enrich_tls}) {
    if (*enrich) here([&](const Context& c) { (*enrich)(c, doc); });
  }
  if (s.dns_publication) doc["dns_publication"] = section("dns_publication", s.dns_publication);
  if (s.enrich_vhostctl) here([&](const Context& c) { s.enrich_vhostctl(c, doc); });
  // The renewal reports its own outcome; the cycle goes on whatever it says.
  if (d_.failover) here([&](const Context& c) { (void)d_.failover->MaybeRenewFailoverSites(c); });
  putFeedSection(d_.cti, "cti_feeds", doc);
  putFeedSection(d_.bot, "bot_feeds", doc);
  if (s.enrich_fail2ban_mirror) here([&](const Context& c) { s.enrich_fail2ban_mirror(c, doc); });
  return doc;
}

void Cycle::OnCycleThread(const Context& ctx, const std::function<void(const Context&)>& step) {
  const Context limited = ctx.WithTimeout(stepLimit());
  step(limited);
  limited.Cancel();
}

}  // namespace nv::telemetry
