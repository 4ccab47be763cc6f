/*
 * Gives each derived context its own State, which the parent links to through weak pointers, so
 * ending a parent reaches every live descendant while the end of a child never travels upward. A
 * state ends once: under its mutex the first End sets the cause and takes its callbacks and child
 * links, which then run without the lock. No thread times deadlines; Poll compares the steady
 * clock with the deadline whenever a method asks, and only then ends the state as timed out.
 */
#include "base/context.h"

#include <algorithm>

namespace nv {

struct Context::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool ended = false;
  bool by_deadline = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_id = 1;

  // Ends the state; returns false when it had already ended.
  bool End(bool deadline_passed) {
    // The child links and callbacks are moved out under the lock and run after it is released, so
    // a callback may take mu again through this context's methods, and a second End finds both
    // lists empty.
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (ended) return false;
      ended = true;
      by_deadline = deadline_passed;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& fn : cbs) fn.second();
    for (auto& w : kids) {
      // A child ends with its parent's cause, so a descendant of a timed-out context reports
      // "deadline exceeded" rather than "canceled".
      if (auto k = w.lock()) k->End(deadline_passed);
    }
    return true;
  }

  // Ends the state when its deadline has passed. Returns whether it has ended.
  bool Poll() {
    {
      std::lock_guard lk(mu);
      if (ended) return true;
      // A state without a deadline never ends here; only Cancel or a parent's end can end it.
      if (!deadline || Clock::now() < *deadline) return false;
    }
    End(true);
    return true;
  }
};

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  bool parent_ended = false;
  bool parent_by_deadline = false;
  // Polling first lets a parent whose deadline has passed end before the child copies its state,
  // so the child is born ended with the deadline as its cause.
  s_->Poll();
  {
    std::lock_guard lk(s_->mu);
    // The child starts with the parent's deadline, which WithDeadline can only shorten, never
    // lengthen.
    child->deadline = s_->deadline;
    if (s_->ended) {
      parent_ended = true;
      parent_by_deadline = s_->by_deadline;
    } else {
      // Drop links to children that are gone so long-lived parents do not grow.
      auto& kids = s_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  // Ending a child born under an ended parent happens outside the parent's lock, because End takes
  // only the child's own mutex.
  if (parent_ended) child->End(parent_by_deadline);
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  {
    std::lock_guard lk(c.s_->mu);
    // The earlier deadline wins; for example, a parent due in 20 ms keeps that deadline in a child
    // made with WithTimeout(1h).
    if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  }
  return c;
}

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { s_->End(false); }

bool Context::Done() const { return s_->Poll(); }

std::optional<Error> Context::Err() const {
  if (!s_->Poll()) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->by_deadline ? DeadlineExceededError() : CanceledError();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Context::Duration Context::Remaining() const {
  if (s_->Poll()) return Duration::zero();
  std::lock_guard lk(s_->mu);
  if (!s_->deadline) return Duration::max();
  auto left = *s_->deadline - Clock::now();
  return left > Duration::zero() ? left : Duration::zero();
}

bool Context::SleepFor(Duration d) const {
  // The one-year cap keeps now() + d from overflowing when d is Duration::max().
  auto until = Clock::now() + std::min(d, std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365)));
  for (;;) {
    if (s_->Poll()) return true;
    std::unique_lock lk(s_->mu);
    if (s_->ended) return true;
    auto wake = until;
    // The wait ends at the earlier of the sleep's end and the context's deadline, so a deadline
    // that falls inside the sleep is noticed when it arrives.
    if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
    if (Clock::now() >= until) return false;
    s_->cv.wait_until(lk, wake, [&] { return s_->ended; });
    if (s_->ended) return true;
    if (Clock::now() >= until) {
      lk.unlock();
      // At the end of the sleep, one last Poll reports a deadline that fell at the same moment as
      // ended.
      return s_->Poll();
    }
  }
}

void Context::Wait() const {
  // SleepFor returns false only when an hour passes with the context still live, so the loop ends
  // exactly when the context does.
  while (!SleepFor(std::chrono::hours(1))) {
  }
}

std::uint64_t Context::OnDone(std::function<void()> fn) const {
  s_->Poll();
  std::uint64_t id;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->ended) {
      id = s_->next_id++;
      s_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // The context has already ended, so fn runs at once on the calling thread; ids start at 1, so
  // the 0 returned here matches no callback in RemoveOnDone.
  fn();
  return 0;
}

void Context::RemoveOnDone(std::uint64_t id) const {
  std::lock_guard lk(s_->mu);
  auto& cbs = s_->callbacks;
  cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [id](auto& p) { return p.first == id; }),
            cbs.end());
}

Error Context::CanceledError() { return Error("context canceled", ErrorCode::kCancelled); }
Error Context::DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorCode::kTimeout);
}

}  // namespace nv
