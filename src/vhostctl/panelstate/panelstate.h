// Per-site and runtime state for a control panel. Declared for the service's
// dependency set; nothing writes it yet.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace nv::vhostctl::panelstate {

using SyncState = std::string;
using RuntimeStatus = std::string;

// Per-site record. Its JSON form always has app_id, sync_state and last_updated; every other field
// appears only when non-empty or true.
struct AppState {
  std::string AppID;
  std::string Name;
  panelstate::SyncState SyncState;
  std::string CertificateStatus;
  bool WAFEnabled = false;
  bool MaintenanceEnabled = false;
  TimePoint LastUpdated;
};

// Drift record for one app. app_id, state and last_updated are always written; the drift id and
// the action only when set.
struct DriftState {
  std::string AppID;
  panelstate::SyncState State;
  std::string LastDriftID;
  std::string LastAction;
  TimePoint LastUpdated;
};

// Node-wide runtime record. status and updated_at are always written; the three text fields only
// when non-empty.
struct RuntimeState {
  RuntimeStatus Status;
  std::string LastConfigTest;
  std::string LastReload;
  std::string Message;
  TimePoint UpdatedAt;
};

// Sink for the three records. Each call takes the context and one record and reports its result as
// a status.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual nv::Status WriteApp(const Context& ctx, const AppState& state) = 0;
  virtual nv::Status WriteDrift(const Context& ctx, const DriftState& state) = 0;
  virtual nv::Status WriteRuntime(const Context& ctx, const RuntimeState& state) = 0;
};

// Writes nothing.
class NopWriter : public Writer {
 public:
  nv::Status WriteApp(const Context&, const AppState&) override { return {}; }
  nv::Status WriteDrift(const Context&, const DriftState&) override { return {}; }
  nv::Status WriteRuntime(const Context&, const RuntimeState&) override { return {}; }
};

// Because a false flag is omitted rather than written as false, a reader must treat a missing
// waf_enabled or maintenance_enabled as false. Example: AppID "a", SyncState "in_sync" gives
// {"app_id":"a","sync_state":"in_sync","last_updated":...}.
inline void to_json(json::OrderedJson& j, const AppState& v) {
  // Assigning a fresh object discards anything j already held and puts app_id first.
  j = json::OrderedJson{{"app_id", v.AppID}};
  if (!v.Name.empty()) j["name"] = v.Name;
  j["sync_state"] = v.SyncState;
  if (!v.CertificateStatus.empty()) j["certificate_status"] = v.CertificateStatus;
  if (v.WAFEnabled) j["waf_enabled"] = true;
  if (v.MaintenanceEnabled) j["maintenance_enabled"] = true;
  // The time is written with nanosecond precision.
  j["last_updated"] = FormatRFC3339Nano(v.LastUpdated);
}
inline void to_json(json::OrderedJson& j, const DriftState& v) {
  j = json::OrderedJson{{"app_id", v.AppID}, {"state", v.State}};
  if (!v.LastDriftID.empty()) j["last_drift_id"] = v.LastDriftID;
  if (!v.LastAction.empty()) j["last_action"] = v.LastAction;
  j["last_updated"] = FormatRFC3339Nano(v.LastUpdated);
}
inline void to_json(json::OrderedJson& j, const RuntimeState& v) {
  j = json::OrderedJson{{"status", v.Status}};
  if (!v.LastConfigTest.empty()) j["last_config_test"] = v.LastConfigTest;
  if (!v.LastReload.empty()) j["last_reload"] = v.LastReload;
  if (!v.Message.empty()) j["message"] = v.Message;
  j["updated_at"] = FormatRFC3339Nano(v.UpdatedAt);
}

}  // namespace nv::vhostctl::panelstate
