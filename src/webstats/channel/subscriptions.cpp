/*
 * Keeps bounded per-subscriber buffers of snapshots that the engine's push ticks fill and one
 * reader drains through Next. A single mutex guards the due time, the drop count, the closed flag
 * and the deque, and a condition variable wakes the reader on delivery or close. Subscribe fills
 * the defaults, registers the subscription with the engine and gives the engine its id. The detach
 * callback holds only a weak_ptr, so a subscription does not keep the engine alive. Close
 * unregisters and then closes, while Next still drains what was buffered.
 */
#include "webstats/channel/subscriptions.h"

#include <algorithm>
#include <utility>

namespace nv::webstats {

// Linear scan; the order of first appearance is kept.
bool AddWindowOnce(std::vector<Window>* windows, std::string_view w) {
  if (std::find(windows->begin(), windows->end(), w) != windows->end()) return false;
  windows->emplace_back(w);
  return true;
}

Subscription::Subscription(SubscribeOptions opts, std::function<void(uint64_t)> detach)
    : detach_(std::move(detach)) {
  // A window listed twice would be built, buffered and pushed twice per tick.
  opts_.Panels = std::move(opts.Panels);
  opts_.Interval = opts.Interval;
  opts_.Buffer = opts.Buffer;
  for (const Window& w : opts.Windows) AddWindowOnce(&opts_.Windows, w);
  if (opts_.Windows.empty()) opts_.Windows = {"live"};
  if (opts_.Buffer < 1) opts_.Buffer = 1;
  // Room for Buffer snapshots per distinct window: Buffer 2 with "live" and "24h" holds 4.
  capacity_ = static_cast<std::size_t>(opts_.Buffer) * opts_.Windows.size();
}

void Subscription::Close() {
  if (detach_) detach_(id_);
  CloseChannel();
}

void Subscription::CloseChannel() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Subscription::MarkDue(TimePoint now) {
  std::lock_guard lk(mu_);
  // A zero last_at_ means nothing was delivered yet, so the first tick is always due; with a 2s
  // interval, a tick 1s after the last one is not.
  if (last_at_ != TimePoint{} && now - last_at_ < opts_.Interval) return false;
  last_at_ = now;
  return true;
}

bool Subscription::Offer(Snapshot s) {
  {
    std::lock_guard lk(mu_);
    // Delivery and closing share the lock, so nothing lands in a closed buffer.
    if (closed_) return false;
    if (buf_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    buf_.push_back(std::move(s));
  }
  cv_.notify_one();
  return true;
}

std::optional<Snapshot> Subscription::Next() {
  std::unique_lock lk(mu_);
  // Wakes on close even with an empty buffer, which then yields nullopt.
  cv_.wait(lk, [&] { return closed_ || !buf_.empty(); });
  if (buf_.empty()) return std::nullopt;
  Snapshot s = std::move(buf_.front());
  buf_.pop_front();
  return s;
}

uint64_t Subscription::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void Subscription::Push(SnapshotSource& snapshots, TimePoint now) {
  // The due time advances even when every window's Get fails.
  if (!MarkDue(now)) return;
  for (const Window& w : opts_.Windows) {
    auto snap = snapshots.Get(w, opts_.Panels);
    if (!snap) continue;  // tried again on the next due pass
    // A refused offer is not retried; a full buffer has already counted the drop.
    Offer(*snap);
  }
}

nv::Result<std::shared_ptr<Subscription>> Subscribe(const std::shared_ptr<ChannelEngine>& e,
                                                    SubscribeOptions opts) {
  if (!e || !e->Enabled()) return Fail(ErrEngineDisabled());
  // Defaults to 2 here, before the constructor's floor of 1 could apply.
  if (opts.Buffer < 1) opts.Buffer = 2;
  auto floor = e->PushInterval();
  if (opts.Interval < floor) opts.Interval = floor;
  std::weak_ptr<ChannelEngine> weak = e;
  auto sub = std::make_shared<Subscription>(std::move(opts), [weak](uint64_t id) {
    if (auto eng = weak.lock()) eng->detach(id);
  });
  auto id = e->AddPushTarget(sub);
  // On a failed registration, such as the subscriber limit, the new subscription is dropped
  // without an id.
  if (!id) return Fail(id.error());
  sub->set_id(*id);
  return sub;
}

}  // namespace nv::webstats
