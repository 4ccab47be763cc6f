// The overwrite gate that the vhost-control write road consults before an
// apply replaces manual changes, and the (so far unused) reconciler records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vhostctl/differ/differ.h"
#include "vhostctl/model/model.h"

namespace nv::vhostctl::reconcile {

using Action = std::string;
using Outcome = std::string;

struct Target {
  model::Kind Kind;
  std::string ID;
};

struct Request {
  reconcile::Target Target;
  reconcile::Action Action;
  std::optional<differ::Drift> Drift;
  bool Force = false;
};

struct Result {
  reconcile::Target Target;
  reconcile::Action Action;
  reconcile::Outcome Outcome;
  std::string Message;
  std::vector<std::string> ImportedUnknown;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual nv::Result<Result> Resolve(const Context& ctx, const Request& request) = 0;
};

// Declared for the service's dependency set; nothing resolves drift through
// it yet, so Resolve refuses every request.
class ActionEngine : public Engine {
 public:
  nv::Result<Result> Resolve(const Context& ctx, const Request& request) override;

  std::function<Status(const std::string&, const std::string&, const std::string&)> PersistAck;
  std::function<std::pair<std::string, bool>(const std::string&)> LoadAck;
};

// Forced: never. A policy other than empty or "keep-live" (after trimming
// and lower-casing): never. Otherwise: when some drift is manual.
bool ShouldBlockOverwrite(const differ::Result& result, bool force, std::string_view policy);

void to_json(json::OrderedJson& j, const Target& v);
void to_json(json::OrderedJson& j, const Request& v);
void to_json(json::OrderedJson& j, const Result& v);

}  // namespace nv::vhostctl::reconcile
