#include "telemetry/push_failure.h"

namespace nv::telemetry {

void LogPushFailure(Logger& log, std::string_view failed, const Error& err) {
  if (err.Is(ErrorCode::kCancelled)) return;
  if (err.Is(ErrorCode::kTimeout)) {
    log.Printf("{}: {} (the cycle's deadline; it waits for the next cycle)", failed, err);
    return;
  }
  log.Printf("{}: {}", failed, err);
}

}  // namespace nv::telemetry
