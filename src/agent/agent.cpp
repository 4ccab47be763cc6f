#include "agent/agent.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "bundle/bundle.h"
#include "commands/handler.h"
#include "commands/payloads.h"

namespace nv::agent {

namespace {

using commands::CommandResult;
using endpoint::Command;
using Steady = std::chrono::steady_clock;

void EnsureDetail(CommandResult& r) {
  if (!r.detail.is_object()) r.detail = nlohmann::json::object();
}

// A ticker that holds at most one pending tick: ticks that fall due while
// the loop is busy collapse into one, and the phase is kept.
class Ticker {
 public:
  Ticker(Steady::time_point start, Steady::duration interval)
      : next_(start + interval), interval_(interval) {}
  Steady::time_point next() const { return next_; }
  bool Due(Steady::time_point now) const { return now >= next_; }
  void Take(Steady::time_point now) {
    const auto behind = (now - next_) / interval_;
    next_ += interval_ * (behind + 1);
  }

 private:
  Steady::time_point next_;
  Steady::duration interval_;
};

Steady::duration Seconds(std::int64_t s) {
  // Settings are validated positive; a value too large for the clock's
  // range is clamped to about a century.
  constexpr std::int64_t kMax = std::int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(s, 1, kMax));
}

// Run's background tasks. A stop waits for them until one deadline; a task
// that has not returned by then is logged and left to end with the process,
// and what it runs on is kept alive for it, so that SIGTERM ends the agent
// within a few seconds whatever a task is stuck in.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(Logger& log) : log_(log) {}
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { Stop(Steady::time_point::min(), nullptr); }

  // release hands over what body runs on, should the task be left running.
  void Start(std::string name, std::function<void()> body,
             std::function<std::shared_ptr<void>()> release) {
    Task t{std::move(name), Context().WithCancel(), {}, std::move(release)};
    t.thread = std::thread([ended = t.ended, body = std::move(body), name = t.name] {
      {
        InFlight busy(name);
        body();
      }
      ended.Cancel();
    });
    tasks_.push_back(std::move(t));
  }

  // Joins every task that returns by deadline (on clock); leaves the others.
  void Stop(Steady::time_point deadline, const Clock* clock) {
    for (Task& t : tasks_) {
      if (!t.thread.joinable()) continue;
      if (t.ended.Done() || (clock != nullptr && clock->WaitUntil(t.ended, deadline))) {
        t.thread.join();
        continue;
      }
      log_.Printf("agent: {} did not stop in time; left to end with the process", t.name);
      t.thread.detach();
      LeftBehind(t.release());
    }
    tasks_.clear();
  }

 private:
  struct Task {
    std::string name;
    Context ended;
    std::thread thread;
    std::function<std::shared_ptr<void>()> release;
  };
  // Held for the rest of the process and never destroyed: a task left
  // running may still use it while the process ends.
  static void LeftBehind(std::shared_ptr<void> keep) {
    static std::mutex mu;
    static auto* left = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lk(mu);
    left->push_back(std::move(keep));
  }

  Logger& log_;
  std::vector<Task> tasks_;
};

}  // namespace

StateRecord::StateRecord(FileWriter& files, paths::Paths p, state::State initial)
    : files_(files), p_(std::move(p)), handed_(std::move(initial)) {}

Status StateRecord::Save(state::State& st) {
  std::lock_guard lk(mu_);
  st.LastHeartbeatUnix = std::max(st.LastHeartbeatUnix, handed_.LastHeartbeatUnix);
  handed_ = st;
  return WriteLocked();
}

Status StateRecord::RecordHeartbeat(std::int64_t unix) {
  std::lock_guard lk(mu_);
  handed_.LastHeartbeatUnix = unix;
  return WriteLocked();
}

void StateRecord::Read(const std::function<void(const state::State&)>& f) const {
  std::lock_guard lk(mu_);
  f(handed_);
}

void StateRecord::HoldWith(std::function<Result<std::optional<UniqueFd>>()> hold) {
  std::lock_guard lk(mu_);
  hold_ = std::move(hold);
}

Result<std::optional<UniqueFd>> StateRecord::Hold() {
  std::lock_guard lk(mu_);
  return HoldLocked();
}

Result<std::optional<UniqueFd>> StateRecord::HoldLocked() {
  if (reenrolled_) return std::optional<UniqueFd>();
  if (!hold_) return std::optional<UniqueFd>(UniqueFd());
  auto hold = hold_();
  if (hold && !*hold) reenrolled_ = true;
  return hold;
}

Status StateRecord::WriteLocked() {
  // A save that would write the bytes agent.json already holds is skipped:
  // at short intervals the telemetry tick would otherwise repeat the
  // heartbeat's save (and its two fsyncs) within the same second.
  auto encoded = state::Encode(handed_);
  if (encoded && on_disk_ && *encoded == *on_disk_) return {};
  // The record is written only beside the enrolled files it was read with:
  // after another enrolment it would put this node's old id beside them.
  auto hold = HoldLocked();
  if (!hold) return Fail(hold.error());
  if (!*hold) return Fail(Error("the node was enrolled again; this agent's record is not written"));
  Status s = state::Save(files_, p_, handed_);
  if (s && encoded) {
    on_disk_ = std::move(*encoded);
  } else {
    on_disk_.reset();
  }
  return s;
}

Mailbox::Mailbox(const Context& ctx) : ctx_(ctx), wake_(ctx.WithCancel()) {}

void Mailbox::Post(endpoint::HeartbeatResponse reply) {
  std::lock_guard lk(mu_);
  std::vector<Command> fresh;
  for (auto& cmd : reply.commands) {
    if (queued_.insert(cmd.id).second) fresh.push_back(std::move(cmd));
  }
  reply.commands = std::move(fresh);
  // While the loop runs a long command, replies without commands pile up;
  // one pull after it is all they ask for.
  if (reply.commands.empty() && !replies_.empty() && replies_.back().commands.empty()) {
    replies_.back().force_pull = replies_.back().force_pull || reply.force_pull;
  } else {
    replies_.push_back(std::move(reply));
  }
  wake_.Cancel();
  wake_ = ctx_.WithCancel();
}

void Mailbox::FirstBeatDone() {
  std::lock_guard lk(mu_);
  first_done_ = true;
  wake_.Cancel();
  wake_ = ctx_.WithCancel();
}

bool Mailbox::FirstBeatEnded() const {
  std::lock_guard lk(mu_);
  return first_done_;
}

std::optional<endpoint::HeartbeatResponse> Mailbox::Take() {
  std::lock_guard lk(mu_);
  if (replies_.empty()) return std::nullopt;
  endpoint::HeartbeatResponse r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

void Mailbox::Finished(const std::string& id) {
  std::lock_guard lk(mu_);
  queued_.erase(id);
}

Context Mailbox::WaitContext() const {
  std::lock_guard lk(mu_);
  return wake_;
}

Agent::Agent(const Host& host, Deps deps)
    : d_(std::move(deps)), host_(host), clock_(host_.clock), record_(host_.files, d_.p, d_.st) {
  record_.HoldWith(d_.hold_enrolled);
  if (d_.collab.state) {
    d_.collab.state->st = &d_.st;
    d_.collab.state->save = [this] { return SaveState(); };
  }
  // The agent's own handlers, then the collaborators' pass-through
  // built-ins. Anything else falls back to an executable hook.
  handlers_["apply_config"] = [this](const Context& c, const Command& cmd,
                                     const ConnectivityProbe&) { return applyConfig(c, cmd); };
  handlers_["rollback"] = [this](const Context& c, const Command& cmd, const ConnectivityProbe&) {
    return rollback(c, cmd);
  };
  handlers_["cti_feed_sync"] = [this](const Context& c, const Command&, const ConnectivityProbe&) {
    return feedSync(c, d_.collab.cti.get(), false);
  };
  handlers_["bot_feed_sync"] = [this](const Context& c, const Command&, const ConnectivityProbe&) {
    return feedSync(c, d_.collab.bot.get(), true);
  };
  if (d_.collab.firewall) {
    handlers_["firewall_apply_safe"] = [this](const Context& c, const Command& cmd,
                                              const ConnectivityProbe&) {
      return firewallApplySafe(c, cmd);
    };
  }
  for (auto& [type, h] : d_.collab.handlers) {
    if (!handlers_.contains(type)) handlers_[type] = h;
  }
}

Agent::~Agent() = default;

std::int64_t Agent::NowUnix() const { return UnixSeconds(clock_.Now()); }

Status Agent::SaveState() { return record_.Save(d_.st); }

void Agent::saveStateOrLog(std::string_view after) {
  if (auto s = SaveState(); !s) {
    d_.log->Printf("state save failed after {} (will retry): {}", after, s.error());
  }
}

const Handler* Agent::FindHandler(const std::string& type) const {
  auto it = handlers_.find(type);
  return it == handlers_.end() ? nullptr : &it->second;
}

// ---- main loop ----

Status Agent::Run(const Context& ctx) {
  Logger& log = *d_.log;
  log.Printf("nv-node-agent started: url={} connect={} telemetry={}", d_.cfg.endpoint.url,
             FormatDuration(Seconds(d_.cfg.endpoint.connect_interval_seconds)),
             FormatDuration(Seconds(d_.cfg.endpoint.telemetry_interval_seconds)));
  // Before anything else reloads nginx: a reload now would load a tree
  // that was never committed.
  if (d_.collab.apply) {
    if (auto s = d_.collab.apply->RecoverInterrupted(ctx); !s) {
      log.Printf("recover interrupted apply: {}", s.error());
    }
  }
  if (d_.collab.fail2ban) d_.collab.fail2ban->EnsureCatalogDropIns(ctx, log);
  syncNodeIdentity(ctx);

  const auto start = clock_.SteadyNow();
  Ticker tele(start, Seconds(d_.cfg.endpoint.telemetry_interval_seconds));
  Context child = ctx.WithCancel();

  // A collaborator whose task is left running at the stop is handed over
  // to live as long as the process; the agent no longer owns it.
  auto release = [](auto& owner) {
    return [&owner]() -> std::shared_ptr<void> { return std::move(owner); };
  };
  BackgroundTasks tasks(log);
  if (FeedSyncer* s = d_.collab.cti.get()) {
    tasks.Start(
        "cti feed syncer",
        [s, child] {
          s->Run(child);
          s->Close();
        },
        release(d_.collab.cti));
  }
  if (FeedSyncer* s = d_.collab.bot.get()) {
    tasks.Start(
        "bot feed syncer",
        [s, child] {
          s->Run(child);
          s->Close();
        },
        release(d_.collab.bot));
  }
  WebStats* webstats = d_.collab.webstats.get();
  if (webstats != nullptr && webstats->Enabled()) {
    tasks.Start(
        "webstats engine",
        [webstats, child] {
          webstats->RunEngine(child);
          webstats->Close();
        },
        release(d_.collab.webstats));
    if (webstats->HasChannel()) {
      tasks.Start(
          "webstats channel", [webstats, child] { webstats->RunChannel(child); },
          release(d_.collab.webstats));
    }
  }
  Ticker hourly(clock_.SteadyNow(), kHourly);
  if (Csync2Supervisor* s = d_.collab.csync2.get()) {
    tasks.Start(
        "csync2 supervisor", [s, ctx] { s->Supervise(ctx); }, release(d_.collab.csync2));
  }

  // Heartbeats go out from a task of their own, so that nothing the loop
  // runs (an apply that waits on lookups, a slow collector) holds them;
  // what they bring waits in the mailbox for the loop.
  Mailbox mail(ctx);
  // Its own context, so that a run ended by another enrolment ends it too.
  Context beats_ctx = ctx.WithCancel();
  std::thread beats([this, beats_ctx, start, &mail] { HeartbeatTask(beats_ctx, start, mail); });
  // The first heartbeat and what it brought, then the first telemetry cycle.
  while (!ctx.Done() && !record_.Reenrolled() && !mail.FirstBeatEnded()) {
    clock_.WaitUntil(mail.WaitContext(), clock_.SteadyNow() + kHourly);
  }
  while (auto reply = mail.Take()) {
    if (ctx.Done() || record_.Reenrolled()) break;
    handleReply(ctx, *reply, &mail);
  }
  if (!ctx.Done() && !record_.Reenrolled()) {
    InFlight busy("telemetry cycle");
    telemetry(ctx);
  }

  while (true) {
    if (ctx.Done() || record_.Reenrolled()) break;
    const Context woken = mail.WaitContext();
    if (auto reply = mail.Take()) {
      handleReply(ctx, *reply, &mail);
      continue;
    }
    const auto now = clock_.SteadyNow();
    if (tele.Due(now)) {
      tele.Take(now);
      InFlight busy("telemetry cycle");
      telemetry(ctx);
      continue;
    }
    if (hourly.Due(now)) {
      hourly.Take(now);
      InFlight busy("fail2ban rebuild");
      if (d_.collab.fail2ban) d_.collab.fail2ban->MaybeScheduledRebuild(ctx);
      continue;
    }
    clock_.WaitUntil(woken, std::min(tele.next(), hourly.next()));
  }

  if (record_.Reenrolled() && !ctx.Done()) {
    // Another enrolment's files: this run ends, and the next one reads them.
    log.Print("the node was enrolled again since this agent read its files; starting on them");
    beats_ctx.Cancel();
    beats.join();
    child.Cancel();
    tasks.Stop(clock_.SteadyNow() + kTaskStopWait, &clock_);
    return {};
  }
  log.Print("nv-node-agent stopping");
  Error err = ctx.Err().value_or(Context::CanceledError());
  // The heartbeat task ends with ctx: its call in flight is cancelled.
  beats.join();
  // The tasks end with the child context (the csync2 supervisor with ctx),
  // each closing what it ran on once it returns; a task stuck past the
  // deadline in a call that cannot be cut short does not hold the stop.
  child.Cancel();
  tasks.Stop(clock_.SteadyNow() + kTaskStopWait, &clock_);
  return Fail(err);
}

void Agent::HeartbeatTask(const Context& ctx, std::chrono::steady_clock::time_point start,
                          Mailbox& mail) {
  Ticker connect(start, Seconds(d_.cfg.endpoint.connect_interval_seconds));
  auto beat = [&] {
    InFlight busy("heartbeat");
    if (auto reply = sendHeartbeat(ctx)) mail.Post(std::move(*reply));
  };
  beat();
  mail.FirstBeatDone();
  // After another enrolment the heartbeat that found it still wakes the
  // loop (its reply is posted and handled as nothing), and none follows.
  while (!ctx.Done() && !record_.Reenrolled()) {
    const auto now = clock_.SteadyNow();
    if (connect.Due(now)) {
      connect.Take(now);
      beat();
      continue;
    }
    clock_.WaitUntil(ctx, connect.next());
  }
}

std::optional<endpoint::HeartbeatResponse> Agent::sendHeartbeat(const Context& ctx) {
  endpoint::HeartbeatRequest req;
  record_.Read([&](const state::State& st) {
    req.config_version = st.AppliedVersion;
    req.apply_success_total = st.ApplySuccessTotal;
    req.apply_failures_total = st.ApplyFailuresTotal;
    req.firewall_apply_failures_total = st.FirewallApplyFailuresTotal;
    req.csync2_conflicts = st.Csync2Conflicts;
    if (st.LastApplySuccessUnix > 0) {
      req.last_apply_success_at = FormatRFC3339(FromUnixSeconds(st.LastApplySuccessUnix));
    }
  });
  if (d_.cert_expiry) {
    if (auto exp = d_.cert_expiry(); exp) req.cert_expiry_seconds = *exp - NowUnix();
  }
  auto reply = d_.client->Heartbeat(ctx, req);
  if (!reply) {
    // A stop that cuts a heartbeat short is no failure.
    if (!ctx.Done()) d_.log->Printf("heartbeat failed (will retry): {}", reply.error());
    return std::nullopt;
  }
  if (auto s = record_.RecordHeartbeat(NowUnix()); !s) {
    d_.log->Printf("state save failed after heartbeat (will retry): {}", s.error());
  }
  return std::move(*reply);
}

void Agent::heartbeat(const Context& ctx) {
  if (auto reply = sendHeartbeat(ctx)) handleReply(ctx, *reply);
}

void Agent::handleReply(const Context& ctx, const endpoint::HeartbeatResponse& reply,
                        Mailbox* mail) {
  // The commands of a control plane the node has left are not run here.
  if (record_.Reenrolled()) return;
  if (reply.force_pull || d_.st.AppliedVersion.empty() ||
      d_.st.DesiredVersion != d_.st.AppliedVersion) {
    reconcileConfig(ctx);
  }
  for (const Command& cmd : reply.commands) {
    // After a stop, commands not yet started stay unrecorded: the control
    // plane sends them again and the next run executes them.
    if (ctx.Done()) break;
    handleCommand(ctx, cmd);
    if (mail != nullptr) mail->Finished(cmd.id);
  }
}

void Agent::reconcileConfig(const Context& ctx) {
  auto got = d_.client->GetConfig(ctx, d_.st.AppliedVersion);
  if (!got) {
    d_.log->Printf("config fetch failed: {}", got.error());
    return;
  }
  if (!got->changed || !got->config) return;  // not modified
  const bundle::SignedConfig& sc = *got->config;
  if (auto v =
          bundle::Verify(sc.config_version, sc.bundle, sc.signature, sc.issued_at, d_.endpoint_pub);
      !v) {
    d_.log->Printf("REJECTED config {}: {}", sc.config_version, v.error());
    return;
  }
  // A pull from the control plane the node has just left stores nothing.
  auto hold = record_.Hold();
  if (!hold || !*hold) {
    if (!hold) d_.log->Printf("persist config deferred: {}", hold.error());
    return;
  }
  if (auto stored = bundle::Store(host_.files, d_.p, sc); !stored) {
    d_.log->Printf("persist config failed: {}", stored.error());
    return;
  }
  d_.st.DesiredVersion = sc.config_version;
  saveStateOrLog("pull");
  d_.log->Printf("pulled + verified config {}", sc.config_version);
  if (refreshCTIConfigFromBundle() && d_.collab.cti) d_.collab.cti->Wake();
  if (refreshBotConfigFromBundle() && d_.collab.bot) d_.collab.bot->Wake();
}

void Agent::syncNodeIdentity(const Context& ctx) {
  auto who = d_.client->Whoami(ctx);
  if (!who) {
    d_.log->Printf("whoami failed (continuing with local node_id={}): {}", d_.st.NodeID,
                   who.error());
    return;
  }
  if (who->node_id.empty() || who->node_id == d_.st.NodeID) return;
  d_.log->Printf("node identity changed via cert: {} -> {} (status={})", d_.st.NodeID, who->node_id,
                 who->status);
  d_.st.NodeID = who->node_id;
  if (d_.node_id) d_.node_id->Set(who->node_id);
  if (d_.collab.telemetry) d_.collab.telemetry->SetNodeHint(who->node_id);
  saveStateOrLog("node identity change");
}

bool Agent::probeEndpoint(const Context& ctx) {
  endpoint::HeartbeatRequest req;
  req.config_version = d_.st.AppliedVersion;
  Context limited = ctx.WithTimeout(kProbeTimeout);
  const bool ok = d_.client->ProbeHeartbeat(limited, req).has_value();
  limited.Cancel();
  return ok;
}

void Agent::telemetry(const Context& ctx) {
  if (d_.collab.telemetry) {
    d_.collab.telemetry->Run(
        ctx, [this](const nlohmann::json& section) { refreshCsync2State(section); });
  }
  saveStateOrLog("telemetry cycle");
  // A cycle's documents and listings are freed by now, but the allocator
  // keeps their pages: an idle node would hold its busiest cycle's memory.
  ::malloc_trim(0);
}

// ---- command dispatch ----

void Agent::handleCommand(const Context& ctx, const Command& cmd) {
  if (auto it = d_.st.HandledCommands.find(cmd.id); it != d_.st.HandledCommands.end()) {
    (void)d_.client->Ack(ctx, cmd.id, it->second == "done",
                         json::OrderedJson{{"note", "already handled"}});
    return;
  }
  InFlight busy(fmt::format("command {} ({})", cmd.id, cmd.type));
  CommandResult r = Dispatch(ctx, cmd);
  if (ctx.Done() && !r.success) {
    // The stop cut the handler short; say so rather than pass on whatever
    // the cancellation made of its error.
    EnsureDetail(r);
    r.detail["error"] = kInterruptedMessage;
  }
  const char* outcome = r.success ? "done" : "failed";
  d_.st.HandledCommands[cmd.id] = outcome;
  // Without this record a restart would run the command again: say so loudly.
  // The record stays in memory and the next save writes it.
  if (auto saved = SaveState(); !saved) {
    d_.log->Printf(
        "state save failed after command {} ({}): {} (the once-only record is not on "
        "disk yet; will retry)",
        cmd.id, outcome, saved.error());
  }
  // The loop's context has ended on a stop, yet the outcome is recorded and
  // a re-sent command would only get "already handled": the control plane
  // must still learn it, within a short time of its own.
  const Context ack_ctx = ctx.Done() ? Context().WithTimeout(kStopAckTimeout) : ctx;
  // The record goes out as the handler built it: keys in byte order.
  if (auto acked = d_.client->Ack(ack_ctx, cmd.id, r.success, json::OrderedJson(r.detail));
      !acked) {
    d_.log->Printf("ack {} failed: {}", cmd.id, acked.error());
  } else {
    d_.log->Printf("command {} ({}) -> {}", cmd.id, cmd.type, outcome);
  }
  // What would end the agent runs only now that the outcome is recorded: a
  // re-sent command is answered from the record instead of running again.
  if (r.after_ack && !ctx.Done()) {
    if (auto s = r.after_ack(ctx); !s) {
      d_.log->Printf("command {} ({}) follow-up failed: {}", cmd.id, cmd.type, s.error());
    }
  }
}

CommandResult Agent::Dispatch(const Context& ctx, const Command& cmd) {
  CommandResult r;
  if (const Handler* h = FindHandler(cmd.type)) {
    ConnectivityProbe probe = [this](const Context& c) { return probeEndpoint(c); };
    r = (*h)(ctx, cmd, probe);
  } else {
    r = commands::ExecuteHook(ctx, d_.p,
                              {.name = cmd.type,
                               .command_id = cmd.id,
                               .command_type = cmd.type,
                               .payload = cmd.payload,
                               .bundle_path = d_.p.CurrentBundle()},
                              host_.runner);
  }
  if (cmd.type == "cluster_sync") applyClusterSyncState(r.success, r.detail);
  return r;
}

CommandResult Agent::runApply(const Context& ctx, const Command& cmd,
                              const std::string& bundle_path) {
  if (d_.collab.apply) return d_.collab.apply->RunApply(ctx, cmd.id, cmd.payload, bundle_path);
  commands::Handling h(ctx, d_.p, {"apply_config", cmd.id, cmd.payload, bundle_path}, host_.runner,
                       commands::HookReport::kEngineHook);
  if (h.TakenOver()) return h.Outcome();
  // Without an apply engine and without a hook: the hook runner's own
  // "no handler installed" failure.
  return commands::ExecuteHook(ctx, d_.p,
                               {.name = "apply_config",
                                .command_id = cmd.id,
                                .command_type = "apply_config",
                                .payload = cmd.payload,
                                .bundle_path = bundle_path},
                               host_.runner);
}

CommandResult Agent::applyConfig(const Context& ctx, const Command& cmd) {
  auto version = commands::ParseVersionPayload(cmd.payload);
  if (!version) {
    d_.st.ApplyFailuresTotal++;
    return commands::Failure(version.error().message());
  }
  const std::string target = !version->empty() ? *version : d_.st.DesiredVersion;
  std::string bundle_path = d_.p.CurrentBundle();
  CommandResult r;
  if (!target.empty() && !bundle::HasVersion(d_.p, target)) {
    // Applying whatever current.json holds would report a version that was
    // never applied.
    r = commands::Failure(fmt::format("target {} not available locally", target));
  } else if (!target.empty()) {
    if (auto restored = bundle::Restore(host_.files, d_.p, target, d_.endpoint_pub); !restored) {
      d_.log->Printf("apply_config: restore {} failed: {}", target, restored.error());
      r = commands::Failure(
          fmt::format("apply_config: restore {} failed: {}", target, restored.error().message()));
    } else {
      bundle_path = bundle::VersionedPath(d_.p, target);
      r = runApply(ctx, cmd, bundle_path);
    }
  } else {
    r = runApply(ctx, cmd, bundle_path);
  }
  return recordApply(std::move(r), target, false);
}

CommandResult Agent::rollback(const Context& ctx, const Command& cmd) {
  auto version = commands::ParseVersionPayload(cmd.payload);
  if (!version) {
    d_.st.ApplyFailuresTotal++;
    return commands::Failure(version.error().message());
  }
  const std::string target = !version->empty() ? *version : d_.st.PreviousVersion;
  if (target.empty()) {
    return commands::Failure(
        "no rollback target: payload.version empty and no previous version recorded");
  }
  CommandResult r;
  if (!bundle::HasVersion(d_.p, target)) {
    r = commands::Failure(fmt::format("rollback target {} not available locally", target));
  } else if (auto restored = bundle::Restore(host_.files, d_.p, target, d_.endpoint_pub);
             !restored) {
    r = commands::Failure(restored.error().message());
  } else {
    const std::string bundle_path = bundle::VersionedPath(d_.p, target);
    commands::Handling h(ctx, d_.p, {"rollback", cmd.id, cmd.payload, bundle_path}, host_.runner,
                         commands::HookReport::kEngineHook);
    r = h.TakenOver() ? h.Outcome() : runApply(ctx, cmd, bundle_path);
  }
  return recordApply(std::move(r), target, true);
}

CommandResult Agent::recordApply(CommandResult r, const std::string& target, bool desired) {
  if (r.success) {
    if (!target.empty() && target != d_.st.AppliedVersion) {
      d_.st.PreviousVersion = d_.st.AppliedVersion;
      d_.st.AppliedVersion = target;
    }
    if (desired) d_.st.DesiredVersion = target;
    d_.st.ApplySuccessTotal++;
    d_.st.LastApplySuccessUnix = NowUnix();
  } else {
    d_.st.ApplyFailuresTotal++;
  }
  EnsureDetail(r);
  r.detail["target_version"] = target;
  return r;
}

CommandResult Agent::firewallApplySafe(const Context& ctx, const Command& cmd) {
  ConnectivityProbe probe = [this](const Context& c) { return probeEndpoint(c); };
  CommandResult r = d_.collab.firewall->ApplySafe(ctx, cmd.payload, d_.p.CurrentBundle(), probe);
  if (!r.success) d_.st.FirewallApplyFailuresTotal++;
  // A commit and a rollback both load a whole table whose feed and fail2ban
  // sets are empty; any other outcome left the live table as it was.
  const bool reloaded =
      r.success || (r.detail.is_object() && r.detail.value("rolled_back", false) == true);
  if (!reloaded) return r;
  EnsureDetail(r);
  struct Follow {
    FeedSyncer* syncer;
    const char* log_text;
    const char* error_key;
    const char* done_key;
  };
  for (const Follow& f :
       {Follow{d_.collab.cti.get(), "cti feed repopulate after firewall apply: {}",
               "cti_repopulate_error", "cti_repopulated"},
        Follow{d_.collab.bot.get(), "bot feed repopulate after firewall apply: {}",
               "bot_repopulate_error", "bot_repopulated"}}) {
    if (f.syncer == nullptr) continue;
    if (auto s = f.syncer->RepopulateFromCache(ctx); !s) {
      d_.log->Print(fmt::format(fmt::runtime(f.log_text), s.error().message()));
      r.detail[f.error_key] = s.error().message();
    } else {
      r.detail[f.done_key] = true;
    }
  }
  if (d_.collab.fail2ban) {
    if (auto s = d_.collab.fail2ban->Rebuild(ctx); !s) {
      d_.log->Printf("fail2ban mirror rehydrate after firewall apply: {}", s.error());
      r.detail["fail2ban_mirror_error"] = s.error().message();
    } else {
      r.detail["fail2ban_mirror_rebuilt"] = true;
    }
  }
  return r;
}

CommandResult Agent::feedSync(const Context& ctx, FeedSyncer* syncer, bool bot) {
  if (syncer == nullptr) {
    return commands::Failure(bot ? "bot feed store unavailable on this node"
                                 : "cti feed store unavailable on this node");
  }
  if (bot) {
    (void)refreshBotConfigFromBundle();
  } else {
    (void)refreshCTIConfigFromBundle();
  }
  FeedSyncer::Forced forced = syncer->SyncForced(ctx);
  commands::Report d;
  d["feeds"] = forced.feeds;
  if (forced.error) return d.Fail(*forced.error);
  int failed = 0;
  if (forced.feeds.is_object()) {
    for (const auto& [id, meta] : forced.feeds.items()) {
      if (meta.is_object() && !meta.value("last_error", std::string()).empty()) failed++;
    }
  }
  d["failed"] = failed;
  return d.Result(failed == 0);
}

bool Agent::refreshFeedConfig(FeedSyncer* syncer, std::string_view section) {
  return RefreshFeedConfig(d_.p, syncer, section, *d_.log);
}

bool Agent::refreshCTIConfigFromBundle() {
  return refreshFeedConfig(d_.collab.cti.get(), "cti_feeds");
}
bool Agent::refreshBotConfigFromBundle() {
  return refreshFeedConfig(d_.collab.bot.get(), "bot_feeds");
}

namespace {

// A JSON number as a whole number; a fraction is dropped.
std::int64_t WholeNumber(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  const double d = v.get<double>();
  if (!(d > -9.2e18 && d < 9.2e18)) return d > 0 ? INT64_MAX : 0;
  return static_cast<std::int64_t>(d);
}

}  // namespace

void Agent::applyClusterSyncState(bool success, const nlohmann::json& detail) {
  if (!detail.is_object()) return;
  if (auto it = detail.find("last_success_unix"); it != detail.end() && it->is_number()) {
    const std::int64_t v = WholeNumber(*it);
    if (v > 0) d_.st.Csync2LastSuccessUnix = v;
  }
  if (auto it = detail.find("conflict_count"); it != detail.end() && it->is_number()) {
    d_.st.Csync2Conflicts = WholeNumber(*it);
  } else if (success) {
    if (auto c = detail.find("conflicts"); c != detail.end()) {
      d_.st.Csync2Conflicts = c->is_array() ? static_cast<std::int64_t>(c->size()) : 0;
    }
  }
}

void Agent::refreshCsync2State(const nlohmann::json& csync2_section) {
  std::int64_t conflicts = 0;
  if (csync2_section.is_object()) {
    if (auto c = csync2_section.find("conflicts"); c != csync2_section.end() && c->is_array()) {
      conflicts = static_cast<std::int64_t>(c->size());
    }
  }
  d_.st.Csync2Conflicts = conflicts;
  if (d_.collab.csync2) {
    d_.st.Csync2LastSuccessUnix =
        std::max(d_.st.Csync2LastSuccessUnix, d_.collab.csync2->ReadLastSuccessUnix());
  }
}

}  // namespace nv::agent
