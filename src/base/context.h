// Context carries cancellation and an optional deadline through every blocking
// call. It is a cheap copyable handle; copies share one state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nv {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  // A context that never ends.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when this context ends or when Cancel() is called on it.
  Context WithCancel() const;
  // A child that also ends when the timeout has passed (or earlier, with the parent's deadline).
  Context WithTimeout(Duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends this context and every context derived from it. Idempotent.
  void Cancel() const;

  bool Done() const;
  // "context canceled" (kCancelled) or "context deadline exceeded" (kTimeout);
  // std::nullopt while the context has not ended.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (Duration::max() without one, zero once ended).
  Duration Remaining() const;

  // Sleeps for d or until the context ends; returns true when the context ended.
  bool SleepFor(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once if it already has). The
  // callback runs on the cancelling thread and must not block. Returns an id
  // for RemoveOnDone. Deadlines fire callbacks only when somebody waits or
  // polls; callers that need a prompt reaction to a deadline poll Remaining().
  std::uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(std::uint64_t id) const;

  static Error CanceledError();
  static Error DeadlineExceededError();

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace nv
