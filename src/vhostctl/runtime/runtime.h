// Writing artifacts and driving nginx for a vhost-control apply. Declared for
// the service's dependency set; the node's configuration is written by the
// builtin apply, so nothing calls it yet.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vhostctl/backup/backup.h"

namespace nv::vhostctl::runtime {

using Phase = std::string;

// A file to be written: a target path and its full text.
struct Artifact {
  std::string Path;
  std::string Content;
};

// Both flags default to off and reach JSON only when set.
struct ApplyRequest {
  std::vector<Artifact> Artifacts;
  bool SkipReload = false;
  bool EnablePostApplyProbe = false;
};

struct PhaseResult {
  runtime::Phase Phase;
  bool Success = false;
  std::string Message;
};

struct ApplyResult {
  bool Success = false;
  std::vector<PhaseResult> Phases;
  std::vector<backup::Record> BackupRecords;
};

// Apply returns a per-phase ApplyResult with backup records, while Reload, Restart and TestConfig
// report only success or failure as a Status.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual Result<ApplyResult> Apply(const Context& ctx, const ApplyRequest& request) = 0;
  virtual Status Reload(const Context& ctx) = 0;
  virtual Status Restart(const Context& ctx) = 0;
  virtual Status TestConfig(const Context& ctx) = 0;
};

// Touches nothing and reports success.
class NopController : public Controller {
 public:
  // No phases or backup records, so this result encodes as {"success":true}.
  Result<ApplyResult> Apply(const Context&, const ApplyRequest&) override {
    ApplyResult r;
    r.Success = true;
    return r;
  }
  Status Reload(const Context&) override { return {}; }
  Status Restart(const Context&) override { return {}; }
  Status TestConfig(const Context&) override { return {}; }
};

// Both keys are always written, path before content, in insertion order.
inline void to_json(json::OrderedJson& j, const Artifact& v) {
  j = json::OrderedJson{{"path", v.Path}, {"content", v.Content}};
}
inline void to_json(json::OrderedJson& j, const PhaseResult& v) {
  j = json::OrderedJson{{"phase", v.Phase}, {"success", v.Success}};
  // An empty message is left out instead of written as "".
  if (!v.Message.empty()) j["message"] = v.Message;
}
inline void to_json(json::OrderedJson& j, const ApplyRequest& v) {
  // Every key is conditional, so a default request encodes as {}.
  j = json::OrderedJson::object();
  if (!v.Artifacts.empty()) j["artifacts"] = v.Artifacts;
  if (v.SkipReload) j["skip_reload"] = true;
  if (v.EnablePostApplyProbe) j["enable_post_apply_probe"] = true;
}
inline void to_json(json::OrderedJson& j, const ApplyResult& v) {
  // success is always present; phases and backup_records appear only when non-empty.
  j = json::OrderedJson{{"success", v.Success}};
  if (!v.Phases.empty()) j["phases"] = v.Phases;
  if (!v.BackupRecords.empty()) j["backup_records"] = v.BackupRecords;
}

}  // namespace nv::vhostctl::runtime
