// The agent: one per construction, owned by the main loop. Configuration
// pulls, command handlers and telemetry cycles run one after another on
// Run's thread and never overlap. Heartbeats go out from a task of their
// own at their interval whatever the loop is doing: a long command or a
// slow collector delays no heartbeat, and the commands a heartbeat brings
// queue behind the one running, in order. The background tasks of the
// collaborators run on threads that Run joins before it returns, or leaves
// to end with the process when they do not return within kTaskStopWait.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/collaborators.h"
#include "agent/control_plane.h"
#include "agent/daemon.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/host.h"
#include "base/log.h"
#include "config/config.h"
#include "endpoint/messages.h"
#include "paths/paths.h"
#include "state/state.h"

namespace nv::agent {

// Everything an agent is made of; New fills it from the node's files, tests
// fill it directly.
struct Deps {
  paths::Paths p;
  config::Config cfg;
  std::unique_ptr<ControlPlane> client;
  std::string endpoint_pub;  // the control plane's 32-byte Ed25519 key
  state::State st;
  Logger* log = nullptr;
  Collaborators collab;
  // The node id shared with tasks on other threads; kept equal to st.NodeID.
  std::shared_ptr<SharedNodeID> node_id;
  // Unix seconds at which the node certificate expires; an error leaves the
  // heartbeat's cert_expiry_seconds out.
  std::function<Result<std::int64_t>()> cert_expiry;
  // Held while the agent writes a file of the node's enrolled set from what
  // it read (agent.json, the bundle store): nullopt once an enrolment has
  // switched that set since (the agent then starts again on the new one),
  // an error while one is switching it. Unset: nothing to hold.
  std::function<Result<std::optional<UniqueFd>>()> hold_enrolled;
};

inline constexpr std::chrono::seconds kProbeTimeout{5};
// A command that a stop interrupts is acknowledged as failed with this
// error, under a deadline of its own.
inline constexpr std::string_view kInterruptedMessage = "interrupted: agent stopping";
inline constexpr std::chrono::seconds kStopAckTimeout{5};
inline constexpr std::chrono::seconds kHourly{3600};
// How long a stop waits, all told, for the background tasks to return.
inline constexpr std::chrono::seconds kTaskStopWait{5};

// agent.json, written from two threads: the loop, which owns the State
// record and hands it over with each save, and the heartbeat task, which
// adds only the time of its latest heartbeat and reads what it reports from
// the record as last handed over. One lock guards both copies and every
// write, so the file only moves forward: each write is the loop's latest
// record with the latest heartbeat's time.
class StateRecord {
 public:
  StateRecord(FileWriter& files, paths::Paths p, state::State initial);
  // The loop's save: st takes the latest heartbeat's time and is handed
  // over, then written unless agent.json already holds these bytes.
  [[nodiscard]] Status Save(state::State& st);
  // The heartbeat task's: the record as last handed over, with this time.
  [[nodiscard]] Status RecordHeartbeat(std::int64_t unix);
  // Reads the record as last handed over, under the lock.
  void Read(const std::function<void(const state::State&)>& f) const;
  // Every later write of agent.json, and Hold, first take hold(): see
  // Deps::hold_enrolled.
  void HoldWith(std::function<Result<std::optional<UniqueFd>>()> hold);
  // The hold on the enrolled set for a write of one of its files; nullopt
  // (and Reenrolled true from then on) once the set is not the one read.
  Result<std::optional<UniqueFd>> Hold();
  bool Reenrolled() const { return reenrolled_.load(); }

 private:
  Status WriteLocked();
  Result<std::optional<UniqueFd>> HoldLocked();

  FileWriter& files_;
  paths::Paths p_;
  mutable std::mutex mu_;  // guards handed_, on_disk_ and every write of agent.json
  state::State handed_;
  std::optional<std::string> on_disk_;  // agent.json as last written, when known
  std::function<Result<std::optional<UniqueFd>>()> hold_;
  std::atomic<bool> reenrolled_ = false;
};

// The heartbeat task's replies on their way to the loop, in the order
// received, with the ids of the commands they queued that have not finished.
class Mailbox {
 public:
  explicit Mailbox(const Context& ctx);
  // A reply to act on. A command already queued or running is dropped (the
  // control plane sends a command again until it is acknowledged); a reply
  // that brings no command joins a queued one before it that brought none.
  void Post(endpoint::HeartbeatResponse reply);
  // The first heartbeat's attempt has ended, whatever its outcome.
  void FirstBeatDone();
  bool FirstBeatEnded() const;
  std::optional<endpoint::HeartbeatResponse> Take();
  // A command has been handled (or will not be, at a stop).
  void Finished(const std::string& id);
  // What a wait of the loop waits under: it ends with ctx and with the next
  // post. Take it before asking whether there is work.
  Context WaitContext() const;

 private:
  Context ctx_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<endpoint::HeartbeatResponse> replies_;
  std::set<std::string> queued_;  // ids of commands queued or running
  bool first_done_ = false;
  Context wake_;  // cancelled by the next post
};

class Agent : public Runnable {
 public:
  // Reads endpoint.yaml, the identity and trust files and agent.json, and
  // builds the client. Fails with EndpointDisabledError / NotEnrolledError
  // when the node must stay idle.
  // The agent and its collaborators reach the host through host.
  static Result<std::unique_ptr<Agent>> New(const paths::Paths& p, Logger& log, const Host& host);

  Agent(const Host& host, Deps deps);
  ~Agent() override;

  // The main loop; returns the context's error once it has ended.
  Status Run(const Context& ctx) override;

  // One heartbeat and, on its thread, the reply's pull and commands.
  void heartbeat(const Context& ctx);
  // One heartbeat: the reply, or nothing when it failed. Safe beside the
  // loop (it reads the state as last saved).
  std::optional<endpoint::HeartbeatResponse> sendHeartbeat(const Context& ctx);
  // A reply's pull (when due) and its commands, in order; each command that
  // ends is reported to mail when given.
  void handleReply(const Context& ctx, const endpoint::HeartbeatResponse& reply,
                   Mailbox* mail = nullptr);
  void reconcileConfig(const Context& ctx);
  void syncNodeIdentity(const Context& ctx);
  bool probeEndpoint(const Context& ctx);
  void handleCommand(const Context& ctx, const endpoint::Command& cmd);
  void telemetry(const Context& ctx);

  bool refreshCTIConfigFromBundle();
  bool refreshBotConfigFromBundle();
  void applyClusterSyncState(bool success, const nlohmann::json& detail);
  void refreshCsync2State(const nlohmann::json& csync2_section);

  // See Deps::hold_enrolled.
  void HoldEnrolledWith(std::function<Result<std::optional<UniqueFd>>()> hold) {
    d_.hold_enrolled = hold;
    record_.HoldWith(std::move(hold));
  }

  const state::State& st() const { return d_.st; }
  // The built-in handler of a type, nullptr when the type has none.
  const Handler* FindHandler(const std::string& type) const;

 private:
  commands::CommandResult Dispatch(const Context& ctx, const endpoint::Command& cmd);
  commands::CommandResult applyConfig(const Context& ctx, const endpoint::Command& cmd);
  commands::CommandResult rollback(const Context& ctx, const endpoint::Command& cmd);
  commands::CommandResult firewallApplySafe(const Context& ctx, const endpoint::Command& cmd);
  commands::CommandResult feedSync(const Context& ctx, FeedSyncer* syncer, bool bot);
  // The apply engine, or without one the apply_config hook (else the
  // "no handler installed" failure).
  commands::CommandResult runApply(const Context& ctx, const endpoint::Command& cmd,
                                   const std::string& bundle_path);
  // The outcome of an apply of target (apply_config, rollback) in the
  // state: counted, and on success target becomes the applied version (the
  // one before it the previous) and, when desired, the desired one too. The
  // result names its target_version.
  commands::CommandResult recordApply(commands::CommandResult r, const std::string& target,
                                      bool desired);
  bool refreshFeedConfig(FeedSyncer* syncer, std::string_view section);
  // Writes agent.json unless it already holds these bytes. A failed write
  // leaves the state dirty, so the next save (at the latest the next
  // telemetry tick) tries again.
  [[nodiscard]] Status SaveState();
  // Heartbeats at the connect interval from start, the first at once, until
  // ctx ends; replies go to mail.
  void HeartbeatTask(const Context& ctx, std::chrono::steady_clock::time_point start,
                     Mailbox& mail);
  // SaveState, logging a failure with what the save was recording.
  void saveStateOrLog(std::string_view after);
  std::int64_t NowUnix() const;

  Deps d_;
  Host host_;
  const Clock& clock_;
  std::map<std::string, Handler> handlers_;
  StateRecord record_;
};

}  // namespace nv::agent
