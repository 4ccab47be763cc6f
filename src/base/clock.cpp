#include "base/clock.h"

namespace nv {
namespace {
class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

Clock& WallClock() {
  static RealClock clock;
  return clock;
}

}  // namespace nv
