// The agent: one per construction, owned by the main loop. Heartbeats,
// configuration pulls, command handlers and telemetry cycles run one after
// another on Run's thread and never overlap; the background tasks of the
// collaborators run on threads that Run joins before it returns, or leaves
// to end with the process when they do not return within kTaskStopWait.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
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

  void heartbeat(const Context& ctx);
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
    d_.hold_enrolled = std::move(hold);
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
  // SaveState, logging a failure with what the save was recording.
  void saveStateOrLog(std::string_view after);
  std::int64_t NowUnix() const;

  Deps d_;
  Host host_;
  const Clock& clock_;
  std::map<std::string, Handler> handlers_;
  std::optional<std::string> last_saved_;  // agent.json as this agent last wrote it
  // The hold on the enrolled files before a write of one of them; nullopt
  // (and reenrolled_ set) when they are no longer the ones this agent read.
  Result<std::optional<UniqueFd>> holdEnrolled();
  bool reenrolled_ = false;
};

}  // namespace nv::agent
