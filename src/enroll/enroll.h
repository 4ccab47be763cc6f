// Turning a freshly installed node into an enrolled one: a new key and CSR,
// the control plane's enrolment call, the first bundle verified with the key
// of the same reply, and only then the node's identity, trust key, bundle,
// endpoint.yaml and agent.json, all moved into place together. Last the
// agent's service is restarted so that it picks the identity up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/files.h"
#include "config/config.h"
#include "endpoint/messages.h"
#include "paths/paths.h"

namespace nv::enroll {

struct Options {
  paths::Paths paths;
  std::string url;
  std::string token;
  std::string hostname;    // empty: the system's host name
  std::string machine_id;  // empty: identity::MachineID
  std::string server_ca_pem;
  std::string server_ca_path;  // recorded in endpoint.yaml
};

// Where Run looks for what the operator left out.
struct HostFacts {
  // The system's host name; empty when it cannot be read.
  std::function<std::string()> hostname;
  std::vector<std::string> machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
};

// How far ahead of this host's clock a certificate's start may lie: the
// control plane's clock may run ahead of ours.
inline constexpr int64_t kClockSkewSeconds = 5 * 60;
HostFacts SystemHostFacts();

// Enrols the node. Nothing but <etc>/identity and <etc>/trust is created
// before the reply is verified (an earlier enrolment cut short is finished
// first), and the files are switched in together, so that a failure or a
// crash anywhere leaves the node's earlier identity whole or the new one
// whole, never a mix. The reply's certificates are judged against clock.
Result<endpoint::EnrollResponse> Run(const Context& ctx, const Options& o, const Clock& clock,
                                     const HostFacts& host = SystemHostFacts());

// The files of a verified reply (with the PEM of the key its certificate
// is for) switched in together: the node's key, certificates, trust key and
// bundle, endpoint.yaml with the enrolment settings over what it held, and
// agent.json with the node id and desired version. The node ends with all
// its earlier files or all these, whatever fails in between.
Status Install(const Options& o, const endpoint::EnrollResponse& reply, const std::string& key_pem);

// Where an enrolment keeps the record of its files while it switches them.
std::string JournalPath(const paths::Paths& p);

// Finishes an enrolment cut short by a crash: the earlier identity, trust
// key, bundle, endpoint.yaml and agent.json come back whole, or the new
// ones stay whole when the switch was complete. An enrolment calls it
// before its own; kBusy while another enrolment is writing them.
Result<StagedRecovery> RecoverInterrupted(const paths::Paths& p);

// The same, and then those files held for reading: no enrolment switches
// them until the hold goes, so a reader (the agent at each start) never
// reads some of the earlier files and some of the new. Nothing is held, and
// recovered is kBusy, while an enrolment is writing them.
Result<StagedReadHold> HoldForReading(const paths::Paths& p);

// The hold again, for the reader of generation (HoldForReading's) about to
// write one of those files from what it read (the agent's agent.json and
// bundle store): nullopt once an enrolment switched them since.
Result<std::optional<UniqueFd>> HoldIfUnchanged(const paths::Paths& p,
                                                const std::string& generation);

// The enrolment settings over c: endpoint on, its URL and trust key, the
// server CA when one was given, the identity paths. Nothing else changes.
config::Config ApplyEnrollConfig(const Options& o, config::Config c);

inline constexpr const char* kAgentUnit = "palisor-telemetry.service";

struct RestartDeps {
  std::string systemd_dir = "/run/systemd/system";
};

struct RestartResult {
  bool restarted = false;
  bool manual = false;  // the operator must start the agent
  std::string message;
  std::optional<Error> error;  // only when the restart itself failed
};

// Enables and restarts the agent's unit when systemd runs and knows it;
// otherwise says what the operator must do. Never fails the enrolment.
// systemctl is found and run through runner.
RestartResult RestartAgent(const Context& ctx, exec::Runner& runner, const RestartDeps& deps = {});

}  // namespace nv::enroll
