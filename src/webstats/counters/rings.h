// The statistics held in memory: four rings of fixed-width time buckets
// (seconds, minutes, hours, days). Every observation is counted once into the
// bucket of its time in each ring. Rings only move forward; a record too old
// for a ring is counted as late and otherwise ignored. Not safe for
// concurrent use: the engine's lock serialises every access.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "webstats/counters/catalog.h"
#include "webstats/counters/hll.h"
#include "webstats/counters/record.h"
#include "webstats/counters/topk.h"

namespace nv::webstats {

using RingKind = std::string;

inline constexpr std::string_view kRingLive = "live";
inline constexpr std::string_view kRingMinute = "minute";
inline constexpr std::string_view kRingHour = "hour";
inline constexpr std::string_view kRingDay = "day";

// live, minute, hour, day: the order of every walk over all rings.
const std::vector<RingKind>& RingKinds();
// 1 s, 60 s, 1 h, 24 h; any other kind 1 s.
std::chrono::nanoseconds Width(std::string_view kind);

// Records dated further ahead of the clock than this are not counted: one
// record with a wrong clock must not advance the rings and empty them.
inline constexpr std::chrono::minutes kMaxFutureSkew{5};

// What the engine hands to every observation.
struct BucketOptions {
  int64_t topK = 500;
  bool trackVisitors = true;
  uint8_t visitorPrecision = 8;
  uint8_t hllPrecision = 12;
  std::set<PanelID> shed;
};

// The top-k options of a panel's counter in a bucket.
TopKOptions PanelTopKOptions(const BucketOptions& o, std::string_view panel);

// "00" to "23" (other numbers as they are).
std::string HourKey(int hour);

// The per-panel counters of one bucket. Catalog panels and the hidden one sit
// in fixed places; any other id (only a checkpoint can bring one) by name.
class PanelCounters {
 public:
  const TopK* Find(std::string_view id) const;
  TopK* Find(std::string_view id);
  void Put(std::string_view id, TopK t);
  void Erase(std::string_view id);
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Every counter as (id, counter), catalog order first, then other ids sorted.
  std::vector<std::pair<std::string, const TopK*>> List() const;
  int64_t MemoryBytes() const;

  // Fixed places: the catalog index, then the hidden panel.
  static constexpr int kFixed = 21;
  static int FixedIndex(std::string_view id);
  std::unique_ptr<TopK>& AtFixed(int i) { return fixed_[static_cast<std::size_t>(i)]; }

 private:
  std::array<std::unique_ptr<TopK>, kFixed> fixed_;
  std::map<std::string, TopK, std::less<>> other_;
};

struct PreparedObservation;

struct Bucket {
  TimePoint Start{};
  int64_t Hits = 0;
  int64_t Bytes = 0;
  int64_t Valid = 0;
  int64_t Failed = 0;
  int64_t NotFound = 0;
  int64_t Static = 0;
  double RespTimeSumMs = 0;
  double RespTimeMaxMs = 0;
  std::optional<HLL> Visitors;
  std::map<int, int64_t> Status;  // only non-zero codes
  std::array<int64_t, 24> VisitTime{};
  PanelCounters Panels;

  void Observe(const BucketOptions& o, const Observation& b);
  void Observe(const BucketOptions& o, const PreparedObservation& p);
  void Shed(std::string_view panel);
  int64_t MemoryBytes() const;
};

class Ring {
 public:
  Ring(std::string_view kind, int64_t slots);

  const RingKind& kind() const { return kind_; }
  std::chrono::nanoseconds width() const { return width_; }
  std::size_t slot_count() const { return slots_.size(); }
  // The start of the newest bucket; nullopt while nothing was written.
  std::optional<TimePoint> HeadStart() const;
  int64_t LateDropped() const { return late_dropped_; }

  void Observe(const BucketOptions& o, const Observation& b);
  void Observe(const BucketOptions& o, const PreparedObservation& p);
  // The bucket of instant t, created or advanced to; nullptr when too old.
  Bucket* BucketFor(TimePoint t);
  // Buckets inside the ring's span with from <= Start < to, oldest first.
  std::vector<const Bucket*> Range(TimePoint from, TimePoint to) const;
  std::vector<const Bucket*> All() const;
  // Puts a bucket into the slot for its start (restore and decoding).
  void Place(std::unique_ptr<Bucket> b);
  // Removes every bucket, oldest first (for moving them into another ring).
  std::vector<std::unique_ptr<Bucket>> TakeAll();
  void Shed(std::string_view panel);
  int64_t MemoryBytes() const;
  // Frees the buckets that start before t; their MemoryBytes together.
  int64_t DropBefore(TimePoint t);

 private:
  friend class RingSet;

  std::optional<int64_t> IndexOf(TimePoint t) const;
  TimePoint StartOf(int64_t index) const;
  void AdvanceTo(int64_t index);
  std::size_t SlotFor(int64_t back) const;
  std::vector<std::size_t> LiveSlots() const;  // slots in the span, oldest first

  RingKind kind_;
  std::chrono::nanoseconds width_;
  std::vector<std::unique_ptr<Bucket>> slots_;
  std::size_t head_ = 0;
  bool written_ = false;
  int64_t head_index_ = 0;  // Start of the head bucket / width
  int64_t late_dropped_ = 0;
};

class RingSet {
 public:
  // A set without rings (what decoding starts from).
  explicit RingSet(const Clock& clock);
  RingSet(int64_t live, int64_t minute, int64_t hour, int64_t day, const Clock& clock);
  RingSet(RingSet&&) noexcept;
  RingSet& operator=(RingSet&&) noexcept;
  ~RingSet();

  Ring* FindRing(std::string_view kind);
  const Ring* FindRing(std::string_view kind) const;
  // Adds or replaces the ring of r's kind; false for a kind not in RingKinds.
  bool SetRing(Ring r);

  // Counts one observation into each ring; records too far in the future
  // are counted in FutureDropped and nowhere else.
  void Observe(const BucketOptions& o, const Observation& b);
  // Counts a batch of observations, leaving the rings as Observe of each in
  // turn would (top-k counters past their capacity aside, where the order of
  // keys within a second decides what the sketch keeps). The records must
  // stay alive for the call only.
  void ObserveBatch(const BucketOptions& o, std::span<const Observation> batch);
  void Shed(std::string_view panel);
  int64_t MemoryBytes() const;
  int64_t FutureDropped() const { return future_dropped_; }

  // Frees the live buckets that a record at now would push out of the live
  // ring: no query at now or later reads them, and the ring is never saved,
  // so a quiet node does not hold its last burst until the next record.
  // Their MemoryBytes together.
  int64_t ExpireLive(TimePoint now);

  // Moves every bucket of the loaded set's rings into this set's rings of the
  // same kind (live, minute, hour, day), oldest first; buckets that start
  // beyond the clock's tolerance are skipped. each, when given, sees every
  // bucket before it is placed.
  void Restore(RingSet&& loaded, const std::function<void(Bucket&)>& each = {});

  const Clock& clock() const { return *clock_; }

 private:
  const Clock* clock_;
  struct SecondDelta;
  void Flush(const BucketOptions& o, SecondDelta& d);

  std::array<std::unique_ptr<Ring>, 4> rings_;
  int64_t future_dropped_ = 0;
  // Scratch of ObserveBatch, kept for its storage; empty between batches.
  std::unique_ptr<SecondDelta> delta_;
};

RingSet NewRingSet(int64_t live, int64_t minute, int64_t hour, int64_t day, const Clock& clock);

}  // namespace nv::webstats
