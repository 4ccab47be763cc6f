// Heavy-hitter counter of one panel in one bucket: exact while the number of
// distinct keys stays within the capacity, then a Count-Min sketch of every
// key with only the heaviest keys tracked in a min-heap. Walks over keys are
// in bytewise order so equal inputs give equal counters, heaps and blobs.
// No lock of its own; its owner serialises access.
//
// Through observations and merges alike, a tracked key's true count lies
// between Hits - HitsError and Hits, and a key without an entry occurred at
// most AbsentBound times: the lesser of its estimate and the untracked
// bound, which no key turned away, evicted or left out of a merge passed.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webstats/counters/hll.h"

namespace nv::webstats {

struct TopKOptions {
  int64_t K = 0;
  int64_t Capacity = 0;
  int64_t SketchWidth = 0;
  int64_t SketchDepth = 0;
  bool TrackVisitors = false;
  uint8_t VisitorPrecision = 0;
};

// Defaults filled in and bounds applied (see topk.cpp for the bounds).
TopKOptions NormalizeTopKOptions(TopKOptions o);

struct TopKEntry {
  std::string Key;
  int64_t Hits = 0;
  int64_t HitsError = 0;
  uint64_t Visitors = 0;
  int64_t Bytes = 0;
  double RespTimeSumMs = 0;
  double RespTimeMaxMs = 0;
};

class TopK {
 public:
  explicit TopK(TopKOptions opts = {});
  TopK(const TopK& other);
  TopK& operator=(const TopK& other);
  TopK(TopK&&) noexcept;
  TopK& operator=(TopK&&) noexcept;
  ~TopK();

  void Observe(std::string_view key, int64_t bytes, uint64_t visitor_hash, double resp_time_ms);
  // Observe with the key's HLLHash already computed (one hash per key and
  // record, however many rings count it).
  void ObserveHashed(std::string_view key, uint64_t key_hash, int64_t bytes, uint64_t visitor_hash,
                     double resp_time_ms);

  // n occurrences of one key counted at once (key_hash is HLLHash(key)).
  // While the counter is exact, and across the switch to the sketch, the
  // result is what n Observe calls in a row give: the response times are
  // added one by one in their order so the float sums come out the same.
  // Once overflowed the key's cells grow by n and its bounds decide as for
  // n observations in a row (the same hits, error and untracked bound); the
  // entry that ends up tracked is folded with all n occurrences.
  struct Occurrences {
    int64_t n = 0;
    int64_t bytes = 0;              // summed
    std::span<const double> rts;    // response times (ms), in order
    double rtMax = 0;               // their maximum
    const HLL* visitors = nullptr;  // the visitors of the n occurrences
    // Or, without visitors: their encoded words, sorted, one per index.
    std::span<const uint32_t> visitorWords;
  };
  void ObserveN(std::string_view key, uint64_t key_hash, const Occurrences& occ);

  // Many keys, each counted as ObserveN counts it, in this order. Only the
  // distinct counter differs in how it gets there: the new keys' hashes
  // reach it in one merge at the end (with the same result). key_words,
  // when given, are every item's HLLEncodeHash(hash) after HLLSortSparse
  // (what several counters fed the same keys can share).
  struct Keyed {
    std::string_view key;
    uint64_t hash = 0;
    Occurrences occ;
  };
  void ObserveMany(std::span<const Keyed> items, const std::vector<uint32_t>* key_words = nullptr);

  // Tracked entries by hits descending, ties by key ascending; at most K.
  std::vector<TopKEntry> Top(int64_t n) const;
  std::optional<TopKEntry> Lookup(std::string_view key) const;
  int64_t Len() const;
  int64_t Distinct() const;
  int64_t Total() const { return total_; }
  bool Overflowed() const { return !sketch_.empty(); }

  void Merge(const TopK& other);
  // Moves every tracked key that rename maps to another text (nullopt: it
  // stays) under that text; keys that meet are folded into one entry, their
  // hits, errors, bytes and times added and their visitors merged, so the
  // new key's bounds hold for the occurrences of the keys the counter
  // tracked. Returns how many keys moved.
  int64_t RenameKeys(const std::function<std::optional<std::string>(std::string_view)>& rename);
  TopK Clone() const { return *this; }
  void Reset();
  int64_t MemoryBytes() const;

  std::string MarshalBinary() const;
  // Replaces the counter only when the whole blob is valid.
  Status UnmarshalBinary(std::string_view blob);

  const TopKOptions& options() const { return opts_; }
  int64_t sketch_depth() const { return depth_; }
  int64_t sketch_width() const { return width_; }
  const std::vector<uint32_t>& sketch_cells() const { return sketch_; }
  // The Count-Min estimate of a key (0 without a sketch).
  uint32_t Estimate(std::string_view key) const;
  // The most occurrences a key without an entry can have had (0 while
  // exact: every key then has one).
  int64_t AbsentBound(std::string_view key) const;

 private:
  struct Entry;
  // Entries by key: each entry is one block holding its key (stable
  // addresses for the heap), most from the table's own pool, found through
  // an open-addressing index.
  class EntryTable;
  // The hits and the key's first 16 bytes (big-endian, zero-padded) sit
  // next to the pointer so that most heap comparisons, ties in hits
  // included, do not have to visit the entries.
  struct HeapItem {
    int64_t hits = 0;
    uint64_t prefix_hi = 0;
    uint64_t prefix_lo = 0;
    Entry* entry = nullptr;
  };
  static HeapItem MakeHeapItem(Entry& e);

  void Init();
  void Fold(Entry& e, int64_t bytes, uint64_t visitor_hash, double rt);
  void FoldN(Entry& e, const Occurrences& occ);
  template <typename FoldFn>
  void Count(std::string_view key, uint64_t h, int64_t n, FoldFn&& fold);
  void SwitchToSketch();
  void SetGeometry(int64_t depth, int64_t width);
  uint32_t Column(uint32_t h1, uint32_t h2, int64_t row) const;
  void SketchAdd(uint64_t h, int64_t n);
  // n occurrences of an observed key; its estimate afterwards.
  uint32_t SketchRaise(uint64_t h, int64_t n);
  uint32_t EstimateHash(uint64_t h) const;
  // An estimate as an upper bound of a count (the total once saturated).
  int64_t Ceiling(uint32_t est) const;
  int64_t AbsentBoundHash(uint64_t h) const;
  int64_t LeastHits() const;  // 0 without entries
  void RebuildHeap();
  // Orders the items in place and marks them current.
  void Heapify();
  void HeapUp(std::size_t i);
  void HeapDown(std::size_t i);
  void SetHits(Entry& e, int64_t hits);
  // Brings the root up to date (see the heap's comment); false when empty.
  bool SettleRoot();
  bool HeapLess(const HeapItem& a, const HeapItem& b) const;
  void Trim();
  void MergeEntries(const TopK& q);
  void MergeSketch(const TopK& q);
  void MergeIntoSketch(const TopK& q);
  std::vector<Entry*> SortedEntries() const;
  void RecountEntryBytes();
  // pooled: in the table's pool, whose blocks go with the counter (see
  // EntryPool in topk.cpp).
  Entry& Insert(std::string_view key, uint64_t hash, bool pooled);
  Entry& InsertCopy(const Entry& e, bool pooled);
  // The tracked entry of a key whose hash is known (no hashing again).
  Entry* FindEntry(std::string_view key, uint64_t hash) const;
  void EraseEntry(Entry* e);

  TopKOptions opts_;
  std::unique_ptr<EntryTable> entries_;  // absent until first use
  std::vector<HeapItem> heap_;           // only while the sketch exists
  // Some item holds more hits than its entry: rebuilt before the next use.
  bool heap_stale_ = false;
  std::vector<uint32_t> sketch_;  // depth_ x width_, row-major
  int64_t depth_ = 0;
  int64_t width_ = 0;
  // ceil(2^64 / width_): a column is then two multiplications instead of a
  // division (exact for every 32-bit value and width).
  uint64_t width_inverse_ = 0;
  int64_t total_ = 0;
  // No key without an entry occurred more often (0 while exact).
  int64_t untracked_ = 0;
  std::optional<HLL> distinct_;
  int64_t entry_bytes_ = 0;  // the entries' share of MemoryBytes, kept current
  // Every tracked key's hash has been added to distinct_ (false after a
  // blob or a merge could have brought keys without theirs).
  bool distinct_covers_entries_ = true;
  // Set during ObserveMany: the encoded hashes waiting for distinct_.
  std::vector<uint32_t>* pending_distinct_ = nullptr;
  // Set during ObserveMany when its caller hands over the keys' words.
  bool distinct_given_ = false;
};

TopK NewTopK(TopKOptions opts);

}  // namespace nv::webstats
