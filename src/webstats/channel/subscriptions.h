// Periodic snapshot subscriptions: the engine offers each due subscription one
// snapshot per window on its push ticks without ever waiting; a full buffer
// loses the snapshot (counted). The one reader drains the buffer until it is
// closed and empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "webstats/counters/channel_engine.h"
#include "webstats/counters/query_model.h"

namespace nv::webstats {

struct SubscribeOptions {
  std::vector<Window> Windows;
  std::vector<PanelID> Panels;
  std::chrono::nanoseconds Interval{0};
  int Buffer = 0;  // snapshots per window
};

// Appends w unless windows already holds it; true when appended.
bool AddWindowOnce(std::vector<Window>* windows, std::string_view w);

class Subscription : public PushTarget {
 public:
  // opts must already carry the defaults; detach unregisters the id. Each
  // window is kept once, in the order first listed.
  Subscription(SubscribeOptions opts, std::function<void(uint64_t)> detach);

  uint64_t id() const { return id_; }
  void set_id(uint64_t id) { id_ = id; }
  const SubscribeOptions& options() const { return opts_; }

  // Unregisters, then closes the buffer.
  void Close();
  // Closes the buffer once; no offer is accepted afterwards.
  void CloseChannel() override;
  // One push tick: when due, builds and offers a snapshot per window.
  void Push(SnapshotSource& snapshots, TimePoint now) override;

  // True (and lastAt set) when nothing was delivered yet or Interval has passed.
  bool MarkDue(TimePoint now);
  // Without waiting: false when closed or full (a full buffer counts a drop).
  bool Offer(Snapshot s);
  // Waits for the next snapshot; nullopt once the buffer is closed and empty.
  std::optional<Snapshot> Next();
  uint64_t Dropped() const;

 private:
  SubscribeOptions opts_;
  std::function<void(uint64_t)> detach_;
  uint64_t id_ = 0;
  std::size_t capacity_;

  mutable std::mutex mu_;  // guards last_at_, dropped_, closed_, buf_
  std::condition_variable cv_;
  TimePoint last_at_{};
  uint64_t dropped_ = 0;
  bool closed_ = false;
  std::deque<Snapshot> buf_;
};

// Registers a subscription with the engine: no windows means "live", the
// interval is raised to the engine's push interval, 2 snapshots per window
// when Buffer is not positive.
nv::Result<std::shared_ptr<Subscription>> Subscribe(const std::shared_ptr<ChannelEngine>& e,
                                                    SubscribeOptions opts);

}  // namespace nv::webstats
