#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

namespace nv {
namespace {

using Steady = std::chrono::steady_clock;

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  Steady::time_point SteadyNow() const override { return Steady::now(); }
  bool WaitUntil(const Context& ctx, Steady::time_point deadline) const override {
    return ctx.SleepFor(deadline - Steady::now());
  }
};

constexpr Steady::duration kLongestWait = std::chrono::hours(24 * 365);

}  // namespace

bool Clock::WaitFor(const Context& ctx, Steady::duration d) const {
  return WaitUntil(ctx, SteadyNow() + std::min(d, kLongestWait));
}

Clock& WallClock() {
  static RealClock clock;
  return clock;
}

std::chrono::system_clock::time_point ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Steady::time_point ManualClock::SteadyNow() const {
  std::lock_guard lk(mu_);
  return Steady::time_point(now_.time_since_epoch());
}

void ManualClock::Advance(std::chrono::system_clock::duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
    ++moves_;
    settled_ = 0;
  }
  cv_.notify_all();
}

void ManualClock::Set(std::chrono::system_clock::time_point t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
    ++moves_;
    settled_ = 0;
  }
  cv_.notify_all();
}

bool ManualClock::WaitUntil(const Context& ctx, Steady::time_point deadline) const {
  // The context is only ever asked outside mu_: asking may end it, and its
  // callbacks, run on the asking thread, take mu_. The flag carries an end
  // that comes between that question and the wait below.
  auto ended_flag = std::make_shared<std::atomic<bool>>(false);
  const auto wake = ctx.OnDone([this, ended_flag] {
    ended_flag->store(true);
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // The move this wait last saw before blocking; none yet.
  std::uint64_t seen = std::numeric_limits<std::uint64_t>::max();
  bool ended = false;
  for (;;) {
    if (ctx.Done()) {
      ended = true;
      break;
    }
    // The context's own deadline is real time and fires no callback by
    // itself: the wait wakes for it.
    const auto left = ctx.Remaining();
    std::unique_lock lk(mu_);
    if (Steady::time_point(now_.time_since_epoch()) >= deadline) break;
    if (ended_flag->load()) continue;
    if (seen != moves_) {
      seen = moves_;
      ++settled_;
      cv_.notify_all();
    }
    if (left >= kLongestWait) {
      cv_.wait(lk);
    } else {
      cv_.wait_for(lk, left);
    }
  }
  {
    std::lock_guard lk(mu_);
    if (seen == moves_) --settled_;
  }
  ctx.RemoveOnDone(wake);
  return ended;
}

bool ManualClock::AwaitWaiters(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, real_limit, [&] { return settled_ >= n; });
}

}  // namespace nv
