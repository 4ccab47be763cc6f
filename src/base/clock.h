// Clocks are injected wherever the system's logic depends on time (rings,
// expiry, backoff) so tests can move time by hand.
#pragma once

#include <chrono>
#include <mutex>

namespace nv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

// The real clocks; a process-wide instance that lives for the whole program.
Clock& WallClock();

// A clock that moves only when told to; both readings advance together.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point(
                           std::chrono::seconds(1700000000)))
      : now_(start) {}
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    std::lock_guard lk(mu_);
    return std::chrono::steady_clock::time_point(now_.time_since_epoch());
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;  // guards now_
  std::chrono::system_clock::time_point now_;
};

}  // namespace nv
