// Drift: what the bundle wants each site and stream to look like against
// what is live on the node, compared by content hash.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "vhostctl/live/live.h"
#include "vhostctl/model/model.h"
#include "vhostctl/render/render.h"

namespace nv::vhostctl::differ {

using State = std::string;
// The model has it, nothing live matches yet: the bundle is not rendered to the node.
inline constexpr std::string_view kJSONChangedPendingRender = "json_changed_pending_render";
inline constexpr std::string_view kInSync = "in_sync";
// Somebody changed the node by hand, or a live site is not the model's.
inline constexpr std::string_view kLiveChangedManualDrift = "live_changed_manual_drift";

struct Change {
  std::string Field;  // "server_names", "unknown_directive" or "managed"
  std::string Expected;
  std::string Actual;
};

struct Drift {
  std::string ID;
  std::string TargetID;
  differ::State State;
  std::string ExpectedHash;
  std::string LiveHash;
  std::vector<Change> SemanticChanges;
};

struct Result {
  TimePoint GeneratedAt;
  std::vector<Drift> Entries;  // sorted by ID
};

class Engine {
 public:
  virtual ~Engine() = default;
  // A null bundle gives an empty result; a null snapshot leaves every entry pending.
  virtual nv::Result<Result> Diff(const Context& ctx, const model::Bundle* bundle,
                                  const live::Snapshot* snapshot) = 0;
};

class HashEngine : public Engine {
 public:
  // Without a renderer (null) no expected hashes are rendered (only
  // DesiredHash counts). The clock stamps the result.
  HashEngine(std::shared_ptr<render::Renderer> renderer, const nv::Clock& clock)
      : Renderer(std::move(renderer)), clock_(clock) {}

  nv::Result<Result> Diff(const Context& ctx, const model::Bundle* bundle,
                          const live::Snapshot* snapshot) override;

  std::shared_ptr<render::Renderer> Renderer;

 private:
  const nv::Clock& clock_;
};

// "drift-" and the first 16 hex digits of SHA-256(kind ":" id); an empty
// kind counts as "http". The id survives restarts and moves between nodes,
// so an operator's acknowledgement keeps naming the same entry.
std::string StableDriftID(std::string_view id, std::string_view kind);

// Some entry is live_changed_manual_drift.
bool HasBlockingDrift(const Result& result);

// Trimmed, lower-cased, without a leading "sha256:".
std::string normalizeHash(std::string_view hash);

void to_json(json::OrderedJson& j, const Change& v);
void to_json(json::OrderedJson& j, const Drift& v);
void to_json(json::OrderedJson& j, const Result& v);

}  // namespace nv::vhostctl::differ
