// Clocks are injected wherever the system's logic depends on time (rings,
// expiry, backoff, periodic loops) so tests can move time by hand. Every loop
// waits through its clock, never on a clock of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace nv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;

  // Blocks until SteadyNow() reaches deadline or ctx ends (its cancellation
  // or its own deadline, which is always real time); returns true when ctx
  // ended, as Context::SleepFor does. A deadline already passed returns at once.
  virtual bool WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point deadline) const = 0;
  // WaitUntil(ctx, SteadyNow() + d); d is capped at a year.
  bool WaitFor(const Context& ctx, std::chrono::steady_clock::duration d) const;
};

// The real clocks; a process-wide instance that lives for the whole program.
Clock& WallClock();

// A clock that moves only when told to; both readings advance together, and
// moving it wakes every wait whose deadline it reaches.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point(
                           std::chrono::seconds(1700000000)))
      : now_(start) {}
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  bool WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point deadline) const override;

  void Advance(std::chrono::system_clock::duration d);
  void Set(std::chrono::system_clock::time_point t);

  // Blocks, for at most real_limit of real time, until at least n waits
  // have looked at the clock's current reading and are blocked again. After
  // moving the clock, a test calls it before asserting, so the loop it steers
  // has done everything that fell due. False on timeout.
  bool AwaitWaiters(std::size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;  // guards now_, moves_ and settled_
  mutable std::condition_variable cv_;
  std::chrono::system_clock::time_point now_;
  std::uint64_t moves_ = 0;          // how often the clock was moved
  mutable std::size_t settled_ = 0;  // waits blocked since the last move
};

}  // namespace nv
