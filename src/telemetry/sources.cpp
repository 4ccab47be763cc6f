#include "telemetry/sources.h"

#include "base/json.h"
#include "bundle/bundle.h"

namespace nv::telemetry {

bool RefreshFeedConfig(const paths::Paths& p, FeedInventory* syncer, std::string_view section,
                       Logger& log) {
  if (syncer == nullptr) return false;
  auto current = bundle::LoadCurrent(p);
  if (!current) return false;
  auto doc = json::Parse(current->bundle);
  Result<bool> changed = doc ? syncer->SetConfigFromBundle(*doc) : Result<bool>(Fail(doc.error()));
  if (!changed) {
    log.Printf("{} parse failed: {}", section, changed.error());
    return false;
  }
  return *changed;
}

}  // namespace nv::telemetry
