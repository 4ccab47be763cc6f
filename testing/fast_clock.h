// A clock for tests against real peers: it runs a fixed number of times
// faster than real time, so waits of seconds (reconnect backoff, periodic
// pings) pass in milliseconds while every reading and wait stays consistent.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace nv::testing {

class FastClock : public Clock {
 public:
  explicit FastClock(int factor)
      : factor_(factor),
        start_(std::chrono::steady_clock::now()),
        wall_start_(std::chrono::system_clock::now()) {}

  std::chrono::system_clock::time_point Now() const override {
    return wall_start_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(Elapsed());
  }
  std::chrono::steady_clock::time_point SteadyNow() const override { return start_ + Elapsed(); }
  bool WaitUntil(const Context& ctx,
                 std::chrono::steady_clock::time_point deadline) const override {
    const auto left = deadline - SteadyNow();
    // Rounded up, so the reading has reached the deadline when the wait ends.
    return ctx.SleepFor((left + std::chrono::steady_clock::duration(factor_ - 1)) / factor_);
  }

 private:
  std::chrono::steady_clock::duration Elapsed() const {
    return (std::chrono::steady_clock::now() - start_) * factor_;
  }
  int factor_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::system_clock::time_point wall_start_;
};

}  // namespace nv::testing
