/*
 * Holds the reconcile package's behaviour: an engine whose Resolve refuses every action, the gate
 * that decides whether manual drift blocks an overwrite, and the JSON forms of the reconcile
 * records.
 */
#include "vhostctl/reconcile/reconcile.h"

#include "base/text.h"

namespace nv::vhostctl::reconcile {

// Fails with kUnsupported whatever the context or request, naming the action in quotes, so a
// request for "import" gives: action "import" is not supported.
nv::Result<Result> ActionEngine::Resolve(const Context&, const Request& request) {
  return Fail(Errorf(ErrorCode::kUnsupported, "vhostctl/reconcile: action {} is not supported",
                     Quote(request.Action)));
}

bool ShouldBlockOverwrite(const differ::Result& result, bool force, std::string_view policy) {
  if (force) return false;
  // Trims and lower-cases the policy first, so "  KEEP-LIVE\t" counts as "keep-live".
  std::string p = LowerASCII(TrimSpace(policy));
  // Any other non-empty policy returns false before the drift entries are even looked at.
  if (!p.empty() && p != "keep-live") return false;
  return differ::HasBlockingDrift(result);
}

void to_json(json::OrderedJson& j, const Target& v) {
  j = json::OrderedJson::object();
  j["kind"] = v.Kind;
  j["id"] = v.ID;
}

void to_json(json::OrderedJson& j, const Request& v) {
  j = json::OrderedJson::object();
  j["target"] = v.Target;
  j["action"] = v.Action;
  // An absent drift and a false force are left out of the object, not written as null or false.
  if (v.Drift) j["drift"] = *v.Drift;
  if (v.Force) j["force"] = true;
}

void to_json(json::OrderedJson& j, const Result& v) {
  j = json::OrderedJson::object();
  j["target"] = v.Target;
  j["action"] = v.Action;
  j["outcome"] = v.Outcome;
  if (!v.Message.empty()) j["message"] = v.Message;
  // An empty message or an empty imported list is left out.
  if (!v.ImportedUnknown.empty()) j["imported_unknown"] = v.ImportedUnknown;
}

}  // namespace nv::vhostctl::reconcile
