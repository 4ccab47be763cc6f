// The agent's memory between runs, <var>/state/agent.json: bundle versions,
// handled commands, counters reported in heartbeats, WAF totals, ACME issue
// times and drift acknowledgements. The main loop owns the one record,
// changes it in memory and saves it whole; the operator tool reads the file
// from another process and sees either the old or the new document.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/host.h"
#include "paths/paths.h"

namespace nv::state {

struct DriftAck {
  std::string Action;       // "action", always written
  std::string TargetID;     // "target_id", left out when empty
  int64_t AckedAtUnix = 0;  // "acked_at_unix", left out when zero
};

struct State {
  std::string NodeID;
  std::string AppliedVersion;
  std::string DesiredVersion;
  std::string PreviousVersion;
  // Command id to "done" or "failed"; entries are added, never removed.
  std::map<std::string, std::string> HandledCommands;
  int64_t ApplySuccessTotal = 0;
  int64_t ApplyFailuresTotal = 0;
  int64_t FirewallApplyFailuresTotal = 0;
  int64_t Csync2Conflicts = 0;
  int64_t Csync2LastSuccessUnix = 0;
  int64_t WAFEventsTotal = 0;
  int64_t NginxWAFSnapshot = 0;
  std::map<std::string, int64_t> WAFEventsTotalByHost;
  std::map<std::string, int64_t> NginxWAFSnapshotByHost;
  std::map<std::string, int64_t> AcmeLastIssueUnix;  // site slug to Unix seconds
  // Written by the operator tool; the agent only carries it through saves.
  std::map<std::string, DriftAck> DriftAcknowledgements;
  int64_t LastHeartbeatUnix = 0;
  int64_t LastApplySuccessUnix = 0;
};

// Reads agent.json. A missing file gives a fresh record; any other read
// error, undecodable JSON or a member of the wrong type is an error.
Result<State> Load(const paths::Paths& p);

// Decodes a state document (what Load does after reading).
Result<State> Decode(std::string_view json);

// The document Save writes: indented by two spaces, keys in the record's
// order, map keys sorted, no trailing line feed.
Result<std::string> Encode(const State& s);

// Creates <var>/state (0755) and replaces agent.json atomically (0644): a
// crash at any point leaves it whole, the old document or the new one, and a
// failed save leaves no temporary file behind.
[[nodiscard]] Status Save(FileWriter& files, const paths::Paths& p, const State& s);

}  // namespace nv::state
