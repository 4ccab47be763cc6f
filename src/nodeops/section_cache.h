// One rule for every inventory or telemetry section that is computed by
// running host programs: the section's last result is handed out again while
// a cheap fingerprint of what it was computed from is unchanged, and computed
// afresh at least every kSectionMaxAge whatever the fingerprint says, so a
// change the fingerprint cannot see (a DNS answer that breaks `nginx -t`, a
// counter that moves without a file changing) shows within that bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace nv::nodeops {

inline constexpr std::chrono::seconds kSectionMaxAge{300};

// How long before the bound a kept result may already be refreshed, when
// its pacer grants it.
inline constexpr std::chrono::seconds kRefreshLead{60};

// Spreads the refreshes that age alone asks for over cycles: the results of
// one cycle were all kept at once and would all reach the bound in one later
// cycle, starting every section's programs together. A section kept past
// the bound less the lead asks its pacer; at most per_cycle are granted
// between two NewCycle calls, the others keep their result until a later
// cycle grants them or the bound itself is reached. With the lead longer
// than the sections of a pacer times the period, each is refreshed within
// its bound at one per cycle, and the refreshes stay spread: each section's
// next is due one bound after its own. A changed fingerprint never waits.
// Not for concurrent use, as the caches it serves.
class RefreshPacer {
 public:
  // Grants nothing before the first NewCycle: an owner that never starts
  // cycles keeps every result up to the bound.
  explicit RefreshPacer(std::size_t per_cycle = 1) : per_cycle_(per_cycle) {}
  RefreshPacer(const RefreshPacer&) = delete;
  RefreshPacer& operator=(const RefreshPacer&) = delete;

  // A new cycle: per_cycle refreshes may be granted again.
  void NewCycle() { left_ = per_cycle_; }
  // Whether one more early refresh may run in this cycle (and counts it).
  bool Take() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }

 private:
  std::size_t per_cycle_;
  std::size_t left_ = 0;
};

// What a section's inputs look like now. identity is compared between
// cycles; newest_change_ns is the newest change among the files in it (0 for
// inputs that are no files), see SectionCache::Get.
struct InputStamp {
  std::string identity;
  std::int64_t newest_change_ns = 0;

  // Adds path's device, inode, size, modification and change times (or its
  // absence) to the identity.
  void AddFile(const std::string& path);
  // Adds only whether path is there and what kind of thing it is: for what
  // changes all the time without changing the result (a log nginx writes).
  void AddPresence(const std::string& path);
  // Adds a value that is no file (a pid, a generation, an argument list).
  void AddValue(std::string_view name, std::string_view value);
  // Adds another stamp's identity and newest change.
  void Add(const InputStamp& other);
};

// A fresh result and whether it may be kept: a result that failed in part
// (one listing of two) is handed out but never kept, and one that says what
// stops being true at a known time (a ban that runs out) is kept only until
// then.
template <class T>
struct Computed {
  T value;
  bool keep = true;
  std::optional<std::chrono::system_clock::time_point> until{};
};

// Not for concurrent use: the telemetry cycle runs on one thread.
template <class T>
class SectionCache {
 public:
  // The inputs' stamp as they are now, for a result computed from them (the
  // result tells which files it read); nothing when the stamp cannot be
  // taken, or when the inputs are no longer those the result came from.
  using Stamp = std::function<std::optional<InputStamp>(const T& result)>;

  // With a pacer, a kept result that nears the bound is refreshed in the
  // first cycle the pacer grants (see RefreshPacer); the pacer outlives the
  // cache.
  explicit SectionCache(std::chrono::seconds max_age = kSectionMaxAge,
                        RefreshPacer* pacer = nullptr)
      : max_age_(max_age), pacer_(pacer) {}

  // The kept result when it is younger than the bound, before its own until
  // and stamp(kept) equals the stamp taken when it was kept (and, near the
  // bound, the pacer grants no refresh); else compute() afresh. A fresh result is kept only when
  // its stamp, taken after the run, shows no file changed after one second before the run started:
  // a write in the same timestamp tick as the run could otherwise go unseen.
  T Get(const Clock& clock, const Stamp& stamp, const std::function<Computed<T>()>& compute) {
    const auto start = clock.Now();
    if (kept_ && start >= kept_at_ && start - kept_at_ < max_age_ &&
        (!kept_->until || start < *kept_->until)) {
      if (auto now = stamp(kept_->value); now && now->identity == kept_->identity) {
        const bool early =
            pacer_ != nullptr && start - kept_at_ >= max_age_ - kRefreshLead && pacer_->Take();
        if (!early) {
          ++hits_;
          return kept_->value;
        }
      }
    }
    ++runs_;
    Computed<T> fresh = compute();
    kept_.reset();
    if (fresh.keep) {
      const std::int64_t start_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
      if (auto s = stamp(fresh.value); s && s->newest_change_ns < start_ns - 1'000'000'000) {
        kept_.emplace(Kept{fresh.value, std::move(s->identity), fresh.until});
        kept_at_ = start;
      }
    }
    return std::move(fresh.value);
  }

  // Drops the kept result: the next Get computes.
  void Forget() { kept_.reset(); }

  // Whether a result is kept and is as old as the bound less lead: a
  // refresh that comes at no cost in this cycle may as well be taken now.
  bool Nearing(const Clock& clock, std::chrono::seconds lead) const {
    const auto now = clock.Now();
    return kept_ && now >= kept_at_ && now - kept_at_ >= max_age_ - lead;
  }

  // How often Get handed out the kept result, and how often it computed.
  std::uint64_t hits() const { return hits_; }
  std::uint64_t runs() const { return runs_; }

 private:
  struct Kept {
    T value;
    std::string identity;
    std::optional<std::chrono::system_clock::time_point> until;
  };
  std::chrono::seconds max_age_;
  RefreshPacer* pacer_;
  std::optional<Kept> kept_;
  std::chrono::system_clock::time_point kept_at_{};
  std::uint64_t hits_ = 0, runs_ = 0;
};

}  // namespace nv::nodeops
