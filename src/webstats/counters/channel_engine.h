// What the control-plane channel needs of the statistics engine: queries,
// health and a way to receive pushed snapshots. The engine implements it; the
// channel and its test doubles build against it alone, so the channel never
// links the engine (nor the engine the channel's TLS and WebSocket stack).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "webstats/counters/catalog.h"
#include "webstats/counters/health.h"
#include "webstats/counters/query_model.h"

namespace nv::webstats {

// The snapshots of one push tick. Each window and panel list is built at
// most once per tick, however many receivers ask for it and however often
// one of them lists it, so a tick's work is bounded by the distinct windows
// and panel lists, not by what the receivers ask.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The tick's snapshot (with the engine's health attached); nullptr when it
  // cannot be built (the next tick tries again).
  virtual std::shared_ptr<const Snapshot> Get(const Window& window,
                                              const std::vector<PanelID>& panels) = 0;
};

// A registered receiver of pushed snapshots (the subscriptions of the
// channel). The engine calls both from its own task or from Close; neither
// may block.
class PushTarget {
 public:
  virtual ~PushTarget() = default;
  // One push tick: take what is due from the tick's snapshots and hand it over.
  virtual void Push(SnapshotSource& snapshots, TimePoint now) = 0;
  // Closes the receiver's buffer (once).
  virtual void CloseChannel() = 0;
};

class ChannelEngine {
 public:
  virtual ~ChannelEngine() = default;

  virtual bool Enabled() const = 0;
  virtual webstats::Health Health() = 0;
  // The capacity of the panels' top-k counters, announced to the gateway.
  virtual int64_t TopK() const = 0;
  // The engine's push period: subscriptions are never offered more often.
  virtual std::chrono::milliseconds PushInterval() const = 0;

  virtual nv::Result<webstats::Result> Resolve(const Context& ctx, Query q) = 0;
  // The "overall" panel of a window.
  virtual nv::Result<Overall> Overview(const Context& ctx, const Window& window) = 0;
  virtual nv::Result<Snapshot> buildSnapshot(const Window& window,
                                             const std::vector<PanelID>& panels) = 0;

  // Registers a push target; the id unregisters it with detach.
  virtual nv::Result<uint64_t> AddPushTarget(std::shared_ptr<PushTarget> t) = 0;
  virtual void detach(uint64_t id) = 0;
};

// "webstats: engine disabled on this node". Its code, kUnavailable, tells it
// apart from the other errors of a query.
Error ErrEngineDisabled();

}  // namespace nv::webstats
