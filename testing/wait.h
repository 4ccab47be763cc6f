// Waits for tests: for a condition that another thread or process brings
// about, and for a loop that waits on a ManualClock. Neither sleeps a fixed
// time in the hope that something has happened by then.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>

#include "base/clock.h"

namespace nv::testing {

// Asks cond until it holds, for at most limit of real time; true when it
// held. Slow machines only make it ask longer.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs fn on a thread of its own and, each time it blocks on clock, calls
// between (when set) and then moves clock by step; returns fn's result once
// fn returns. A loop that never ends without the clock ends here; one that
// never ends at all keeps the test waiting, as it would keep its caller.
template <typename Fn>
auto DriveClock(ManualClock& clock, std::chrono::milliseconds step, Fn fn,
                const std::function<void()>& between = {}) {
  using R = std::invoke_result_t<Fn&>;
  std::unique_ptr<R> result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = std::make_unique<R>(fn());
    done = true;
  });
  while (!done) {
    // A short real limit only so that a return is noticed: it is asked again.
    if (!clock.AwaitWaiters(1, std::chrono::milliseconds(5))) continue;
    if (between) between();
    clock.Advance(step);
  }
  t.join();
  return std::move(*result);
}

}  // namespace nv::testing
