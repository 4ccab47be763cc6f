#include "telemetry/sources.h"

#include "base/json.h"
#include "telemetry/current_policy.h"

namespace nv::telemetry {

bool RefreshFeedConfig(const paths::Paths& p, FeedInventory* syncer, std::string_view section,
                       Logger& log, CurrentBundle* bundle) {
  if (syncer == nullptr) return false;
  const auto held = CurrentBundleDocument(p.CurrentBundle(), bundle);
  if (!*held || !(*held)->readable) return false;
  const Result<json::Json>& doc = (*held)->doc;
  Result<bool> changed = doc ? syncer->SetConfigFromBundle(*doc) : Result<bool>(Fail(doc.error()));
  if (!changed) {
    log.Printf("{} parse failed: {}", section, changed.error());
    return false;
  }
  return *changed;
}

}  // namespace nv::telemetry
