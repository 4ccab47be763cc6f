/*
 * Builds the error a disabled engine returns to a query.
 */
#include "webstats/counters/channel_engine.h"

namespace nv::webstats {

Error ErrEngineDisabled() {
  return Error("webstats: engine disabled on this node", ErrorCode::kUnavailable);
}

}  // namespace nv::webstats
