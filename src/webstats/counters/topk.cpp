#include "webstats/counters/topk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>

#include "webstats/counters/binary.h"
#include "webstats/counters/saturate.h"

namespace nv::webstats {
namespace {

constexpr int64_t kDefaultK = 500;
constexpr int64_t kDefaultWidth = 2048;
constexpr int64_t kDefaultDepth = 4;
// A sketch is allocated from the options when the counter overflows; the
// options may come from a file, so their geometry is bounded (4 MiB at most).
constexpr int64_t kMaxWidth = int64_t{1} << 16;
constexpr int64_t kMaxDepth = 16;
constexpr uint32_t kCellMax = std::numeric_limits<uint32_t>::max();
// Blob flags beside 1 (visitors tracked), 2 (sketch) and 4 (distinct
// counter). Readers that predate them ignore the bits; only a merged
// counter ever carries the untracked section, and none is stored.
// 8: the untracked bound follows the distinct section (8 bytes).
constexpr uint8_t kFlagUntracked = 8;
// 16: the entries' errors bound their over-counts (set with every sketch).
constexpr uint8_t kFlagErrorsBound = 16;

Error CorruptTopK() { return Error("webstats: corrupt TopK binary encoding", ErrorCode::kInvalid); }

uint32_t SatAdd32(uint32_t a, uint32_t b) {
  uint32_t r;
  return __builtin_add_overflow(a, b, &r) ? kCellMax : r;
}

}  // namespace

// An entry's visitors, absent until the first visitor: a counter that
// exists always has a precision (4..16), so precision 0 marks the absence
// and no flag of its own is needed.
class EntryVisitors {
 public:
  explicit operator bool() const { return hll_.precision() != 0; }
  HLL* operator->() { return &hll_; }
  const HLL* operator->() const { return &hll_; }
  HLL& operator*() { return hll_; }
  const HLL& operator*() const { return hll_; }
  EntryVisitors& operator=(HLL h) {
    hll_ = std::move(h);
    return *this;
  }
  void reset() { hll_ = HLL(); }

 private:
  [[no_unique_address]] HLL hll_;
};

// The key's bytes follow the entry in the same block, so a lookup or a heap
// comparison touches one block instead of a node and a separate string.
struct TopK::Entry {
  uint64_t hash = 0;
  int64_t hits = 0;
  int64_t errBound = 0;
  int64_t bytes = 0;
  double rtSum = 0;
  double rtMax = 0;
  // The two fields after it fit in the counter's tail padding (104 bytes
  // for the entry instead of 120).
  [[no_unique_address]] EntryVisitors visitors;
  bool pooled = false;  // in its table's pool rather than allocated alone
  uint32_t keyLen = 0;

  std::string_view Key() const {
    return std::string_view(reinterpret_cast<const char*>(this + 1), keyLen);
  }
  int64_t Memory() const {
    return 136 + static_cast<int64_t>(keyLen) + (visitors ? visitors->MemoryBytes() : 0);
  }
  TopKEntry Export() const {
    return TopKEntry{
        std::string(Key()), hits, errBound, visitors ? visitors->Count() : 0, bytes, rtSum, rtMax};
  }

  // Another counter's entry of the same key, all but the hits.
  void FoldOther(const Entry& q) {
    errBound = SatAdd(errBound, q.errBound);
    bytes = SatAdd(bytes, q.bytes);
    rtSum = FiniteAdd(rtSum, q.rtSum);
    rtMax = std::max(rtMax, q.rtMax);
    if (q.visitors) {
      if (visitors) {
        visitors->Merge(*q.visitors);
      } else {
        visitors = q.visitors->Clone();
      }
    }
  }

  static std::size_t BlockSize(std::string_view key) {
    // Rounded so that the next entry in a pool stays aligned.
    return (sizeof(Entry) + key.size() + alignof(Entry) - 1) & ~(alignof(Entry) - 1);
  }
  // In mem (BlockSize(key) bytes from a pool), or allocated alone.
  static Entry* New(std::string_view key, uint64_t hash, void* mem = nullptr) {
    const bool pooled = mem != nullptr;
    if (!pooled) mem = ::operator new(sizeof(Entry) + key.size());
    auto* e = new (mem) Entry();
    e->hash = hash;
    e->keyLen = static_cast<uint32_t>(key.size());
    e->pooled = pooled;
    if (!key.empty()) std::memcpy(reinterpret_cast<char*>(e + 1), key.data(), key.size());
    return e;
  }
  static void Delete(Entry* e) {
    const bool pooled = e->pooled;
    e->~Entry();
    if (!pooled) ::operator delete(static_cast<void*>(e));
  }
};

// Blocks for the entries a counter takes in bulk (while exact, and copies):
// one allocation for many keys instead of one each, all released together.
// An erased entry's block waits for a key of about its size: under eviction
// churn the newcomers, mostly keys like the ones they push out, take the
// blocks those leave, and keys that find none are allocated alone.
class EntryPool {
 public:
  void* Take(std::size_t n) {
    if (n > left_) Grow(n);
    void* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }
  // At most bytes are about to be taken: the next block, if one is needed,
  // holds them all, so a counter filled in one go (a second's bucket) has
  // one block of its size and nothing to spare.
  void Expect(std::size_t bytes) { hint_ = bytes > left_ ? bytes : 0; }

  // Blocks by size class: 0 for the smallest entry, one more for every 8
  // bytes beyond it.
  static constexpr std::size_t kClasses = 33;  // keys of up to 256 bytes

  // A block of size class c whose entry is gone.
  void Give(void* p, std::size_t c) {
    if (c >= kClasses) return;  // rare long keys: left where they are
    if (!free_) free_ = std::make_unique<std::array<void*, kClasses>>();
    auto& head = (*free_)[c];
    std::memcpy(p, &head, sizeof(void*));
    head = p;
  }
  // A given block of class c or at most two classes larger, or nullptr.
  void* Reuse(std::size_t c) {
    if (!free_) return nullptr;
    for (std::size_t k = c; k < std::min(c + 3, kClasses); ++k) {
      auto& head = (*free_)[k];
      if (head == nullptr) continue;
      void* p = head;
      std::memcpy(&head, p, sizeof(void*));
      return p;
    }
    return nullptr;
  }

 private:
  // Without a hint blocks double from 256 bytes to 4 KiB: a counter of a
  // few keys wastes little, a large one allocates rarely.
  static constexpr std::size_t kFirstBlock = 256;
  static constexpr std::size_t kLargestBlock = 4096;

  void Grow(std::size_t n) {
    std::size_t size = hint_ != 0 ? hint_ : std::clamp(total_, kFirstBlock, kLargestBlock);
    hint_ = 0;
    if (size < n) size = n;
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
    total_ += size;
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t total_ = 0;
  std::size_t hint_ = 0;
  // Free lists through the blocks' first bytes; absent until a block is given.
  std::unique_ptr<std::array<void*, kClasses>> free_;
};

// Linear probing over (hash, entry) slots, at most 70% full; removal shifts
// the following run back so no tombstones build up under eviction churn.
class TopK::EntryTable {
 public:
  EntryTable() = default;
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;
  ~EntryTable() {
    for (Slot& s : slots_) {
      if (s.entry != nullptr) Entry::Delete(s.entry);
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Entry* Find(std::string_view key, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.entry == nullptr) return nullptr;
      if (s.hash == hash && s.entry->Key() == key) return s.entry;
    }
  }

  // The key must not be present. pooled: from the table's pool (see
  // EntryPool) rather than allocated alone, unless the pool has a given
  // block for it either way.
  Entry* Insert(std::string_view key, uint64_t hash, bool pooled) {
    Reserve(size_ + 1);
    const std::size_t n = Entry::BlockSize(key);
    void* mem = pool_.Reuse(SizeClass(n));
    if (mem == nullptr && pooled) mem = pool_.Take(n);
    Entry* e = Entry::New(key, hash, mem);
    Place(Slot{hash, e});
    ++size_;
    return e;
  }

  void Erase(Entry* e) {
    std::size_t i = e->hash & mask_;
    while (slots_[i].entry != e) i = (i + 1) & mask_;
    if (e->pooled) {
      const std::size_t c = SizeClass(Entry::BlockSize(e->Key()));
      e->~Entry();
      pool_.Give(e, c);
    } else {
      Entry::Delete(e);
    }
    // Backward shift: move later members of the run into the hole when
    // their home slot does not lie between the hole and them.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (s.entry == nullptr) break;
      std::size_t home = s.hash & mask_;
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = s;
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  static std::size_t SizeClass(std::size_t block) { return (block - sizeof(Entry)) / 8; }

  // Up to bytes of pooled entries follow (see EntryPool::Expect).
  void ExpectPooled(std::size_t bytes) { pool_.Expect(bytes); }

  void Reserve(std::size_t n) {
    if (n * 10 <= slots_.size() * 7) return;
    std::size_t cap = slots_.empty() ? 8 : slots_.size();
    while (n * 10 > cap * 7) cap *= 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.entry != nullptr) Place(s);
    }
  }

  template <typename F>
  void ForEach(F&& f) {
    for (Slot& s : slots_) {
      if (s.entry != nullptr) f(*s.entry);
    }
  }
  // f(hash, entry) without visiting the entry unless f does.
  template <typename F>
  void ForEachSlot(F&& f) {
    for (Slot& s : slots_) {
      if (s.entry != nullptr) f(s.hash, *s.entry);
    }
  }
  template <typename F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.entry != nullptr) f(static_cast<const Entry&>(*s.entry));
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    Entry* entry = nullptr;
  };

  // From the slot's own hash: a rehash does not visit the entries.
  void Place(const Slot& s) {
    std::size_t i = s.hash & mask_;
    while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
    slots_[i] = s;
  }

  EntryPool pool_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

TopKOptions NormalizeTopKOptions(TopKOptions o) {
  // K and Capacity travel in 32-bit blob fields: saturate there so that a
  // counter reads back with the options it was written with.
  constexpr int64_t kMaxField = std::numeric_limits<int32_t>::max();
  if (o.K <= 0) o.K = kDefaultK;
  if (o.K > kMaxField) o.K = kMaxField;
  if (o.Capacity <= 0) o.Capacity = std::min(SatMul(4, o.K), kMaxField);
  if (o.Capacity > kMaxField) o.Capacity = kMaxField;
  if (o.Capacity < o.K) o.Capacity = o.K;
  if (o.SketchWidth <= 0) o.SketchWidth = kDefaultWidth;
  if (o.SketchWidth > kMaxWidth) o.SketchWidth = kMaxWidth;
  if (o.SketchDepth <= 0) o.SketchDepth = kDefaultDepth;
  if (o.SketchDepth > kMaxDepth) o.SketchDepth = kMaxDepth;
  if (o.VisitorPrecision == 0) o.VisitorPrecision = 8;
  return o;
}

TopK NewTopK(TopKOptions opts) { return TopK(opts); }

TopK::TopK(TopKOptions opts) : opts_(NormalizeTopKOptions(opts)) {
  entries_ = std::make_unique<EntryTable>();
}

TopK::~TopK() = default;
TopK::TopK(TopK&&) noexcept = default;
TopK& TopK::operator=(TopK&&) noexcept = default;

TopK::TopK(const TopK& other)
    : opts_(other.opts_),
      sketch_(other.sketch_),
      depth_(other.depth_),
      width_(other.width_),
      width_inverse_(other.width_inverse_),
      total_(other.total_),
      untracked_(other.untracked_),
      distinct_(other.distinct_),
      distinct_covers_entries_(other.distinct_covers_entries_) {
  entries_ = std::make_unique<EntryTable>();
  if (other.entries_) {
    entries_->Reserve(other.entries_->size());
    std::size_t bytes = 0;
    other.entries_->ForEach([&](const Entry& e) { bytes += Entry::BlockSize(e.Key()); });
    entries_->ExpectPooled(bytes);
    other.entries_->ForEach([&](const Entry& e) { InsertCopy(e, true); });
  }
  RecountEntryBytes();  // the copies' own capacities
  if (!sketch_.empty()) RebuildHeap();
}

TopK& TopK::operator=(const TopK& other) {
  if (this != &other) {
    TopK copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void TopK::Init() {
  if (!entries_) {
    opts_ = NormalizeTopKOptions(opts_);
    entries_ = std::make_unique<EntryTable>();
  }
  if (!distinct_) distinct_ = NewHLLPrecision(12);
}

TopK::Entry& TopK::Insert(std::string_view key, uint64_t hash, bool pooled) {
  return *entries_->Insert(key, hash, pooled);
}

TopK::Entry& TopK::InsertCopy(const Entry& src, bool pooled) {
  Entry& e = *entries_->Insert(src.Key(), src.hash, pooled);
  e.hits = src.hits;
  e.errBound = src.errBound;
  e.bytes = src.bytes;
  e.rtSum = src.rtSum;
  e.rtMax = src.rtMax;
  e.visitors = src.visitors;
  return e;
}

TopK::Entry* TopK::FindEntry(std::string_view key, uint64_t hash) const {
  return entries_->Find(key, hash);
}

void TopK::EraseEntry(Entry* e) { entries_->Erase(e); }

void TopK::Fold(Entry& e, int64_t bytes, uint64_t visitor_hash, double rt) {
  e.bytes = SatAdd(e.bytes, bytes);
  e.rtSum = FiniteAdd(e.rtSum, rt);
  if (rt > e.rtMax) e.rtMax = rt;
  if (opts_.TrackVisitors && visitor_hash != 0) {
    if (!e.visitors) {
      e.visitors = NewHLLPrecision(opts_.VisitorPrecision);
      e.visitors->ReserveSparse(4);  // most keys see a handful of visitors
      entry_bytes_ += e.visitors->MemoryBytes();
    }
    int64_t before = e.visitors->MemoryBytes();
    e.visitors->AddHash(visitor_hash);
    entry_bytes_ += e.visitors->MemoryBytes() - before;
  }
}

void TopK::Observe(std::string_view key, int64_t bytes, uint64_t visitor_hash,
                   double resp_time_ms) {
  ObserveHashed(key, HLLHash(key), bytes, visitor_hash, resp_time_ms);
}

// n occurrences of a key, with fold adding their bytes, times and visitors
// to the key's entry. In the sketch mode, one occurrence at a time grows a
// key's bound by one per occurrence (its estimate does, and so does the
// untracked bound while the key is turned away), so the last one decides
// what the first that beats the root would have: the same hits, error bound
// and untracked bound whatever n is.
template <typename FoldFn>
void TopK::Count(std::string_view key, uint64_t h, int64_t n, FoldFn&& fold) {
  Init();
  total_ = SatAdd(total_, n);
  Entry* found = FindEntry(key, h);
  // A tracked key's hash is already in the distinct counter, and adding it
  // again changes nothing: skip the search in the sparse form.
  if (!distinct_given_ && (found == nullptr || !distinct_covers_entries_)) {
    if (pending_distinct_ != nullptr) {
      pending_distinct_->push_back(HLLEncodeHash(h));
    } else {
      distinct_->AddHash(h);
    }
  }
  auto insert = [&](int64_t hits, int64_t err_bound) -> Entry& {
    // Keys taken while exact stay; under the sketch they come and go.
    Entry& e = Insert(key, h, sketch_.empty());
    e.hits = hits;
    e.errBound = err_bound;
    entry_bytes_ += e.Memory();
    return e;
  };
  if (sketch_.empty()) {
    if (found != nullptr) {
      Entry& e = *found;
      e.hits = SatAdd(e.hits, n);
      fold(e);
      return;
    }
    if (static_cast<int64_t>(entries_->size()) < opts_.Capacity) {
      fold(insert(n, 0));
      return;
    }
    SwitchToSketch();
  }
  const int64_t ceiling = Ceiling(SketchRaise(h, n));
  if (found != nullptr) {
    Entry& e = *found;
    fold(e);
    // Every occurrence of a tracked key is counted: its hits grow by n and
    // its error stays. Only a stored counter can claim more than its
    // sketch allows; the estimate then cuts the hits, and the error by as
    // much as the claim exceeded it.
    const int64_t hits = SatAdd(e.hits, n);
    if (hits <= ceiling) {
      SetHits(e, hits);
      return;
    }
    e.errBound = std::max<int64_t>(0, SatAdd(e.errBound, ceiling - hits));
    SetHits(e, ceiling);
    return;
  }
  // Before these n, the key had at most untracked_ occurrences, and its
  // estimate holds all of them. What it has beyond the n is the error.
  const int64_t hits = std::min(SatAdd(untracked_, n), ceiling);
  if (static_cast<int64_t>(entries_->size()) < opts_.Capacity) {
    Entry& e = insert(hits, std::max<int64_t>(0, hits - n));
    fold(e);
    heap_.push_back(MakeHeapItem(e));
    HeapUp(heap_.size() - 1);
    return;
  }
  // The root's item is a floor for every entry while none is above its
  // own: most newcomers lose to it without a visit to the root's entry.
  if (heap_.empty() || (!heap_stale_ && heap_[0].hits >= hits)) {
    untracked_ = std::max(untracked_, hits);
    return;
  }
  SettleRoot();
  Entry* root = heap_[0].entry;
  if (root->hits >= hits) {
    untracked_ = std::max(untracked_, hits);
    return;
  }
  // One occurrence at a time, the key would have been turned away until
  // its bound passed the root's hits, and its error would be what the
  // bound was just before.
  const int64_t evicted_hits = root->hits;
  untracked_ = std::max(untracked_, evicted_hits);
  entry_bytes_ -= root->Memory();
  EraseEntry(root);
  Entry& e = insert(hits, std::max<int64_t>(hits - n, evicted_hits));
  heap_[0] = MakeHeapItem(e);
  fold(e);
  HeapDown(0);
}

void TopK::ObserveHashed(std::string_view key, uint64_t h, int64_t bytes, uint64_t visitor_hash,
                         double rt) {
  rt = Finite(rt);
  Count(key, h, 1, [&](Entry& e) { Fold(e, bytes, visitor_hash, rt); });
}

void TopK::FoldN(Entry& e, const Occurrences& occ) {
  e.bytes = SatAdd(e.bytes, occ.bytes);
  double sum = e.rtSum;
  for (double rt : occ.rts) sum = FiniteAdd(sum, Finite(rt));
  e.rtSum = sum;
  double rt_max = Finite(occ.rtMax);
  if (rt_max > e.rtMax) e.rtMax = rt_max;
  const bool from_counter = occ.visitors != nullptr && !occ.visitors->Empty();
  if (opts_.TrackVisitors && (from_counter || !occ.visitorWords.empty())) {
    if (!e.visitors) {
      e.visitors = NewHLLPrecision(opts_.VisitorPrecision);
      e.visitors->ReserveSparse(4);
      entry_bytes_ += e.visitors->MemoryBytes();
    }
    int64_t before = e.visitors->MemoryBytes();
    if (from_counter) {
      e.visitors->AddAll(*occ.visitors);
    } else {
      e.visitors->AddSortedSparse(occ.visitorWords);
    }
    entry_bytes_ += e.visitors->MemoryBytes() - before;
  }
}

void TopK::ObserveN(std::string_view key, uint64_t h, const Occurrences& occ) {
  if (occ.n <= 0) return;
  Count(key, h, occ.n, [&](Entry& e) { FoldN(e, occ); });
}

void TopK::ObserveMany(std::span<const Keyed> items, const std::vector<uint32_t>* key_words) {
  if (items.empty()) return;
  Init();
  // While exact, every new key gets an entry: make room once. (A capacity
  // taken from the options bounds it; the table never holds more.)
  if (sketch_.empty()) {
    entries_->Reserve(static_cast<std::size_t>(
        std::min<int64_t>(static_cast<int64_t>(entries_->size() + items.size()), opts_.Capacity)));
    std::size_t bytes = 0;
    for (const Keyed& it : items) bytes += Entry::BlockSize(it.key);
    entries_->ExpectPooled(bytes);
  }
  if (key_words != nullptr) {
    // Words already in the distinct counter change nothing there, so all
    // of them can go in, tracked keys' included.
    distinct_given_ = true;
    for (const Keyed& it : items) ObserveN(it.key, it.hash, it.occ);
    distinct_given_ = false;
    distinct_->AddSortedSparse(*key_words);
    return;
  }
  // Inserting hash by hash into a large sparse list moves its tail every
  // time; one sorted merge does the same work once.
  thread_local std::vector<uint32_t> words;
  words.clear();
  pending_distinct_ = &words;
  for (const Keyed& it : items) ObserveN(it.key, it.hash, it.occ);
  pending_distinct_ = nullptr;
  if (words.empty()) return;
  HLLSortSparse(&words);
  distinct_->AddSortedSparse(words);
}

std::vector<TopK::Entry*> TopK::SortedEntries() const {
  std::vector<Entry*> out;
  if (!entries_) return out;
  out.reserve(entries_->size());
  entries_->ForEach([&](Entry& e) { out.push_back(&e); });
  std::sort(out.begin(), out.end(),
            [](const Entry* a, const Entry* b) { return a->Key() < b->Key(); });
  return out;
}

void TopK::SetGeometry(int64_t depth, int64_t width) {
  depth_ = depth;
  width_ = width;
  width_inverse_ = width > 0 ? ~uint64_t{0} / static_cast<uint64_t>(width) + 1 : 0;
}

uint32_t TopK::Column(uint32_t h1, uint32_t h2, int64_t row) const {
  uint32_t a = h1 + static_cast<uint32_t>(row) * h2;
  uint64_t fraction = width_inverse_ * a;
  return static_cast<uint32_t>(
      (static_cast<unsigned __int128>(fraction) * static_cast<uint64_t>(width_)) >> 64);
}

void TopK::SwitchToSketch() {
  SetGeometry(opts_.SketchDepth, opts_.SketchWidth);
  sketch_.assign(static_cast<std::size_t>(depth_ * width_), 0);
  // Sketch additions commute, so the walk needs no order.
  entries_->ForEach([&](const Entry& e) { SketchAdd(e.hash, e.hits); });
  RebuildHeap();
}

void TopK::SketchAdd(uint64_t h, int64_t n) {
  if (n <= 0 || sketch_.empty()) return;
  uint32_t add = n > int64_t{kCellMax} ? kCellMax : static_cast<uint32_t>(n);
  uint32_t h1 = static_cast<uint32_t>(h);
  uint32_t h2 = static_cast<uint32_t>(h >> 32) | 1;
  for (int64_t r = 0; r < depth_; ++r) {
    uint32_t& cell = sketch_[static_cast<std::size_t>(r * width_ + Column(h1, h2, r))];
    cell = SatAdd32(cell, add);
  }
}

// Conservative update: the key's cells are raised only as far as its new
// estimate, not each by n. Every cell still holds at least the count of each
// key mapped to it, so estimates stay upper bounds (and sketches still add
// up in merges), while a light key collides into far less noise; n at once
// leaves what n single updates in a row leave.
uint32_t TopK::SketchRaise(uint64_t h, int64_t n) {
  if (n <= 0 || sketch_.empty()) return EstimateHash(h);
  const uint32_t h1 = static_cast<uint32_t>(h);
  const uint32_t h2 = static_cast<uint32_t>(h >> 32) | 1;
  uint32_t est = kCellMax;
  for (int64_t r = 0; r < depth_; ++r) {
    est = std::min(est, sketch_[static_cast<std::size_t>(r * width_ + Column(h1, h2, r))]);
  }
  const uint32_t target =
      SatAdd32(est, n > int64_t{kCellMax} ? kCellMax : static_cast<uint32_t>(n));
  for (int64_t r = 0; r < depth_; ++r) {
    uint32_t& cell = sketch_[static_cast<std::size_t>(r * width_ + Column(h1, h2, r))];
    cell = std::max(cell, target);
  }
  return target;
}

uint32_t TopK::EstimateHash(uint64_t h) const {
  if (sketch_.empty()) return 0;
  uint32_t h1 = static_cast<uint32_t>(h);
  uint32_t h2 = static_cast<uint32_t>(h >> 32) | 1;
  uint32_t best = kCellMax;
  for (int64_t r = 0; r < depth_; ++r) {
    best = std::min(best, sketch_[static_cast<std::size_t>(r * width_ + Column(h1, h2, r))]);
  }
  return best;
}

uint32_t TopK::Estimate(std::string_view key) const { return EstimateHash(HLLHash(key)); }

int64_t TopK::Ceiling(uint32_t est) const {
  // Every row saturated: the estimate no longer bounds; the total does.
  return est == kCellMax ? total_ : est;
}

int64_t TopK::AbsentBoundHash(uint64_t h) const {
  if (sketch_.empty()) return 0;
  return std::min(untracked_, Ceiling(EstimateHash(h)));
}

int64_t TopK::AbsentBound(std::string_view key) const { return AbsentBoundHash(HLLHash(key)); }

int64_t TopK::LeastHits() const {
  int64_t least = 0;
  bool any = false;
  if (entries_) {
    entries_->ForEach([&](const Entry& e) {
      least = any ? std::min(least, e.hits) : e.hits;
      any = true;
    });
  }
  return least;
}

TopK::HeapItem TopK::MakeHeapItem(Entry& e) {
  unsigned char p[16] = {};
  std::string_view k = e.Key();
  std::memcpy(p, k.data(), std::min<std::size_t>(k.size(), sizeof p));
  uint64_t hi, lo;
  std::memcpy(&hi, p, 8);
  std::memcpy(&lo, p + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  return HeapItem{e.hits, hi, lo, &e};
}

// Zero padding keeps the prefixes in the keys' bytewise order wherever they
// differ; equal prefixes fall back to the keys.
bool TopK::HeapLess(const HeapItem& a, const HeapItem& b) const {
  if (a.hits != b.hits) return a.hits < b.hits;
  if (a.prefix_hi != b.prefix_hi) return a.prefix_hi > b.prefix_hi;
  if (a.prefix_lo != b.prefix_lo) return a.prefix_lo > b.prefix_lo;
  return a.entry->Key() > b.entry->Key();
}

// A four-way heap: half the levels of a binary one, and a node's children
// share a cache line. Which entry is the root does not depend on the shape:
// the order is total. Both walks move a hole instead of swapping.
//
// The heap is lazy: an item may hold fewer hits than its entry (a tracked
// key counted again is not repaired in place, and entries keep no heap
// position, so a repair never visits the entries it passes). Items never
// hold more. A root whose hits are behind its entry's is brought up to date
// and sifted down until the root is current; that root is then the least
// entry of all, as in an eager heap: every other item is at least it and
// every entry at least its item. What is evicted is therefore the same.
constexpr std::size_t kHeapArity = 4;

void TopK::SetHits(Entry& e, int64_t hits) {
  // Fewer hits than before (only a merged or decoded counter can hold more
  // than its estimate) would leave an item above its entry.
  if (hits < e.hits) heap_stale_ = true;
  e.hits = hits;
}

bool TopK::SettleRoot() {
  if (heap_.empty()) return false;
  if (heap_stale_) {
    for (HeapItem& it : heap_) it.hits = it.entry->hits;
    Heapify();
    return true;
  }
  while (heap_[0].hits != heap_[0].entry->hits) {
    heap_[0].hits = heap_[0].entry->hits;
    HeapDown(0);
  }
  return true;
}

void TopK::HeapUp(std::size_t i) {
  if (i >= heap_.size()) return;
  const HeapItem item = heap_[i];
  while (i > 0) {
    std::size_t parent = (i - 1) / kHeapArity;
    if (!HeapLess(item, heap_[parent])) break;
    heap_[i] = heap_[parent];
    i = parent;
  }
  heap_[i] = item;
}

// The item sifted down is most often a newcomer or a root whose hits just
// grew, which belongs near the leaves: the hole goes down the least
// children to a leaf without comparing them with the item (three
// comparisons a level instead of four), and the item then climbs back the
// few levels it must. The order being total, the heap ends as the plain
// walk would leave it.
void TopK::HeapDown(std::size_t i) {
  const std::size_t n = heap_.size();
  if (i >= n) return;
  const std::size_t top = i;
  const HeapItem item = heap_[i];
  for (;;) {
    std::size_t first = kHeapArity * i + 1;
    if (first >= n) break;
    std::size_t c = first;
    std::size_t end = std::min(n, first + kHeapArity);
    for (std::size_t k = first + 1; k < end; ++k) {
      if (HeapLess(heap_[k], heap_[c])) c = k;
    }
    heap_[i] = heap_[c];
    i = c;
  }
  while (i > top) {
    std::size_t parent = (i - 1) / kHeapArity;
    if (!HeapLess(item, heap_[parent])) break;
    heap_[i] = heap_[parent];
    i = parent;
  }
  heap_[i] = item;
}

// The heap order is total (hits, then key), so which entry sits where does
// not change what is evicted: no need to sort before heapifying.
void TopK::Heapify() {
  for (std::size_t i = (heap_.size() + kHeapArity - 2) / kHeapArity; i-- > 0;) HeapDown(i);
  heap_stale_ = false;
}

void TopK::RebuildHeap() {
  std::vector<HeapItem> h;
  if (entries_) {
    h.reserve(entries_->size());
    entries_->ForEach([&](Entry& e) { h.push_back(MakeHeapItem(e)); });
  }
  heap_ = std::move(h);
  Heapify();
}

void TopK::Trim() {
  while (static_cast<int64_t>(entries_->size()) > opts_.Capacity && SettleRoot()) {
    Entry* root = heap_[0].entry;
    heap_[0] = heap_.back();
    heap_.pop_back();
    HeapDown(0);
    untracked_ = std::max(untracked_, root->hits);
    entry_bytes_ -= root->Memory();
    EraseEntry(root);
  }
}

std::vector<TopKEntry> TopK::Top(int64_t n) const {
  std::vector<TopKEntry> out;
  if (!entries_ || entries_->empty()) return out;
  int64_t k = opts_.K <= 0 ? kDefaultK : opts_.K;
  if (n <= 0 || n >= k) n = k;
  std::vector<const Entry*> all;
  all.reserve(entries_->size());
  entries_->ForEach([&](const Entry& e) { all.push_back(&e); });
  auto order = [](const Entry* a, const Entry* b) {
    if (a->hits != b->hits) return a->hits > b->hits;
    return a->Key() < b->Key();
  };
  std::size_t keep = std::min<std::size_t>(all.size(), static_cast<std::size_t>(n));
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), order);
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(all[i]->Export());
  return out;
}

std::optional<TopKEntry> TopK::Lookup(std::string_view key) const {
  if (!entries_) return std::nullopt;
  const Entry* e = entries_->Find(key, HLLHash(key));
  if (e == nullptr) return std::nullopt;
  return e->Export();
}

int64_t TopK::Len() const { return entries_ ? static_cast<int64_t>(entries_->size()) : 0; }

int64_t TopK::Distinct() const {
  int64_t n = Len();
  if (sketch_.empty()) return n;
  uint64_t c = distinct_ ? distinct_->Count() : 0;
  if (c > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return std::max(static_cast<int64_t>(c), n);
}

void TopK::MergeEntries(const TopK& q) {
  if (!q.entries_) return;
  // Each entry is folded exactly once, so the walk's order does not matter.
  entries_->Reserve(entries_->size() + q.entries_->size());
  std::size_t bytes = 0;
  q.entries_->ForEach([&](const Entry& e) { bytes += Entry::BlockSize(e.Key()); });
  entries_->ExpectPooled(bytes);
  q.entries_->ForEach([&](const Entry& qentry) {
    const Entry* qe = &qentry;
    if (Entry* found = entries_->Find(qe->Key(), qe->hash); found != nullptr) {
      found->hits = SatAdd(found->hits, qe->hits);
      found->FoldOther(*qe);
      return;
    }
    InsertCopy(*qe, true);
  });
  RecountEntryBytes();
}

void TopK::RecountEntryBytes() {
  entry_bytes_ = 0;
  if (!entries_) return;
  entries_->ForEach([&](const Entry& e) { entry_bytes_ += e.Memory(); });
}

void TopK::Merge(const TopK& q) {
  if (&q == this) {
    TopK copy(q);
    Merge(copy);
    return;
  }
  Init();
  total_ = SatAdd(total_, q.total_);
  if (q.distinct_) distinct_->Merge(*q.distinct_);
  if (!q.distinct_covers_entries_ || (!q.distinct_ && q.Len() > 0)) {
    distinct_covers_entries_ = false;
  }
  if (sketch_.empty() && q.sketch_.empty()) {
    MergeEntries(q);
    if (static_cast<int64_t>(entries_->size()) > opts_.Capacity) SwitchToSketch();
    Trim();
    return;
  }
  MergeIntoSketch(q);
}

int64_t TopK::RenameKeys(
    const std::function<std::optional<std::string>(std::string_view)>& rename) {
  if (!entries_ || entries_->empty()) return 0;
  struct Moved {
    std::string key;
    int64_t hits, errBound, bytes;
    double rtSum, rtMax;
    EntryVisitors visitors;
  };
  std::vector<Entry*> leaving;
  std::vector<Moved> moved;
  entries_->ForEach([&](Entry& e) {
    auto to = rename(e.Key());
    if (!to || *to == e.Key()) return;
    leaving.push_back(&e);
    moved.push_back(Moved{std::move(*to), e.hits, e.errBound, e.bytes, e.rtSum, e.rtMax,
                          std::move(e.visitors)});
  });
  if (moved.empty()) return 0;
  // All leave before any arrives: a key may move onto one that moves away.
  for (Entry* e : leaving) EraseEntry(e);
  for (Moved& m : moved) {
    const uint64_t h = HLLHash(m.key);
    Entry* e = entries_->Find(m.key, h);
    if (e == nullptr) {
      e = &Insert(m.key, h, false);
      e->hits = m.hits;
      e->errBound = m.errBound;
      e->bytes = m.bytes;
      e->rtSum = m.rtSum;
      e->rtMax = m.rtMax;
      e->visitors = std::move(m.visitors);
    } else {
      e->hits = SatAdd(e->hits, m.hits);
      e->errBound = SatAdd(e->errBound, m.errBound);
      e->bytes = SatAdd(e->bytes, m.bytes);
      e->rtSum = FiniteAdd(e->rtSum, m.rtSum);
      e->rtMax = std::max(e->rtMax, m.rtMax);
      if (m.visitors) {
        if (e->visitors) {
          e->visitors->Merge(*m.visitors);
        } else {
          e->visitors = std::move(m.visitors);
        }
      }
    }
    // The new key's occurrences reach the sketch and the distinct counter
    // as if observed under it; the old key's cells only over-count others.
    if (!sketch_.empty()) SketchAdd(h, m.hits);
    if (distinct_) distinct_->AddHash(h);
  }
  RecountEntryBytes();
  if (!sketch_.empty()) RebuildHeap();
  return static_cast<int64_t>(moved.size());
}

// Afterwards the sketch holds every occurrence of both counters: cell by
// cell for the same geometry, an exact counter's keys through their counts,
// and sketches of different geometries folded onto a common one.
void TopK::MergeSketch(const TopK& q) {
  if (sketch_.empty()) {
    SetGeometry(q.depth_, q.width_);
    sketch_ = q.sketch_;
    entries_->ForEach([&](const Entry& e) { SketchAdd(e.hash, e.hits); });
    return;
  }
  if (q.sketch_.empty()) {
    if (q.entries_) q.entries_->ForEach([&](const Entry& qe) { SketchAdd(qe.hash, qe.hits); });
    return;
  }
  if (depth_ == q.depth_ && width_ == q.width_) {
    for (std::size_t i = 0; i < sketch_.size(); ++i)
      sketch_[i] = SatAdd32(sketch_[i], q.sketch_[i]);
    return;
  }
  // A row's column is a 32-bit value modulo the width, so a sketch folds
  // onto any width that divides its own without losing an occurrence: both
  // go onto the greatest common divisor of the widths, in the rows both have.
  const int64_t depth = std::min(depth_, q.depth_);
  const int64_t width = std::gcd(width_, q.width_);
  std::vector<uint32_t> cells(static_cast<std::size_t>(depth * width), 0);
  auto fold = [&](const std::vector<uint32_t>& from, int64_t from_width) {
    for (int64_t r = 0; r < depth; ++r) {
      for (int64_t c = 0; c < from_width; ++c) {
        uint32_t& cell = cells[static_cast<std::size_t>(r * width + c % width)];
        cell = SatAdd32(cell, from[static_cast<std::size_t>(r * from_width + c)]);
      }
    }
  };
  fold(sketch_, width_);
  fold(q.sketch_, q.width_);
  SetGeometry(depth, width);
  sketch_ = std::move(cells);
}

// A key's hits bound its occurrences in both counters from above, and its
// hits less its error from below:
// - a key both track adds q's hits and error to its own;
// - a key only this counter tracks may have had up to q's bound for keys q
//   does not track (AbsentBound) there: hits and error both grow by it;
// - a key only q tracks may have had up to this counter's bound here, read
//   before q's occurrences arrive;
// - a key neither tracks had at most the sum of both untracked bounds.
// Then the capacity's best of all candidates stay (most hits, then the
// smaller key), and every candidate left out raises the untracked bound to
// its hits. q's keys are looked up here once, and keys new to the counter
// compete with the root one by one: under the heap's total order that keeps
// exactly what choosing among all candidates at once would, without copying
// in and evicting most of each bucket's keys during a window's merge of
// hundreds of them.
void TopK::MergeIntoSketch(const TopK& q) {
  std::vector<std::pair<Entry*, const Entry*>> shared;
  std::vector<std::pair<const Entry*, int64_t>> fresh;
  if (q.entries_) {
    fresh.reserve(q.entries_->size());
    q.entries_->ForEach([&](const Entry& qe) {
      if (Entry* e = entries_->Find(qe.Key(), qe.hash); e != nullptr) {
        shared.emplace_back(e, &qe);
      } else {
        fresh.emplace_back(&qe, AbsentBoundHash(qe.hash));
      }
    });
  }
  MergeSketch(q);
  // Hits only grow below, so the heap's items stay at or under their entries.
  if (q.entries_ && !q.sketch_.empty() && q.untracked_ > 0) {
    entries_->ForEachSlot([&](uint64_t hash, Entry& e) {
      const int64_t there = q.AbsentBoundHash(hash);
      if (there == 0 || q.entries_->Find(e.Key(), hash) != nullptr) return;
      e.hits = SatAdd(e.hits, there);
      e.errBound = SatAdd(e.errBound, there);
    });
  }
  for (const auto& [e, qe] : shared) {
    const int64_t before = e->Memory();
    e->hits = SatAdd(e->hits, qe->hits);
    e->FoldOther(*qe);
    entry_bytes_ += e->Memory() - before;
  }
  untracked_ = SatAdd(untracked_, q.untracked_);
  if (heap_.size() != entries_->size()) {
    RebuildHeap();
  } else if (heap_stale_) {
    SettleRoot();
  }
  // The heap is sized as if every candidate had been in it before the trim.
  const std::size_t candidates = entries_->size() + fresh.size();
  if (heap_.capacity() != candidates) {
    std::vector<HeapItem> h;
    h.reserve(candidates);
    h.assign(heap_.begin(), heap_.end());
    heap_ = std::move(h);
  }
  Trim();
  const auto keep = static_cast<std::size_t>(opts_.Capacity);
  for (const auto& [qe, here] : fresh) {
    const int64_t hits = SatAdd(qe->hits, here);
    if (entries_->size() >= keep) {
      if (heap_.empty() || (!heap_stale_ && hits < heap_[0].hits)) {
        untracked_ = std::max(untracked_, hits);
        continue;
      }
      SettleRoot();
      Entry* root = heap_[0].entry;
      if (hits < root->hits || (hits == root->hits && qe->Key() > root->Key())) {
        untracked_ = std::max(untracked_, hits);
        continue;
      }
      untracked_ = std::max(untracked_, root->hits);
      entry_bytes_ -= root->Memory();
      EraseEntry(root);
      Entry& e = InsertCopy(*qe, false);
      e.hits = hits;
      e.errBound = SatAdd(qe->errBound, here);
      entry_bytes_ += e.Memory();
      heap_[0] = MakeHeapItem(e);
      HeapDown(0);
      continue;
    }
    Entry& e = InsertCopy(*qe, true);
    e.hits = hits;
    e.errBound = SatAdd(qe->errBound, here);
    entry_bytes_ += e.Memory();
    heap_.push_back(MakeHeapItem(e));
    HeapUp(heap_.size() - 1);
  }
}

void TopK::Reset() {
  entries_ = std::make_unique<EntryTable>();
  heap_ = std::vector<HeapItem>();
  heap_stale_ = false;
  sketch_ = std::vector<uint32_t>();
  distinct_.reset();
  distinct_covers_entries_ = true;
  SetGeometry(0, 0);
  total_ = 0;
  untracked_ = 0;
  entry_bytes_ = 0;
}

int64_t TopK::MemoryBytes() const {
  return 176 + 4 * static_cast<int64_t>(sketch_.capacity()) +
         8 * static_cast<int64_t>(heap_.capacity()) + (distinct_ ? distinct_->MemoryBytes() : 0) +
         entry_bytes_;
}

namespace {

// H: std::optional<HLL> or an entry's visitors.
template <typename H>
void AppendHLL(ByteWriter& w, const H& h) {
  if (!h) {
    w.U8(0);
    return;
  }
  std::string blob = h->MarshalBinary();
  w.U8(1);
  w.U32(static_cast<uint32_t>(blob.size()));
  w.Bytes(blob);
}

// Reads an HLL slot; false with err unset means the slot itself is corrupt.
template <typename H>
bool ReadHLL(ByteReader& r, H& out, Error& err) {
  uint8_t present = r.U8();
  if (!r.ok() || present > 1) return false;
  if (present == 0) {
    out.reset();
    return true;
  }
  int32_t len = r.I32();
  if (!r.ok() || len < 0 || static_cast<std::size_t>(len) > r.remaining()) return false;
  std::string_view blob = r.Bytes(static_cast<std::size_t>(len));
  HLL h;
  if (auto st = h.UnmarshalBinary(blob); !st) {
    err = st.error();
    return false;
  }
  out = std::move(h);
  return true;
}

}  // namespace

std::string TopK::MarshalBinary() const {
  ByteWriter w;
  uint8_t flags = 0;
  if (opts_.TrackVisitors) flags |= 1;
  if (!sketch_.empty()) flags |= 2 | kFlagErrorsBound;
  if (distinct_) flags |= 4;
  // Decoding takes the least tracked hits for the untracked bound, which is
  // never less for a counter fed by observations alone: only a merged one
  // needs the section.
  const bool untracked_section = !sketch_.empty() && untracked_ > std::max<int64_t>(0, LeastHits());
  if (untracked_section) flags |= kFlagUntracked;
  w.U8(1);
  w.U8(flags);
  w.U8(opts_.VisitorPrecision);
  w.U32(static_cast<uint32_t>(opts_.K));
  w.U32(static_cast<uint32_t>(opts_.Capacity));
  w.U32(static_cast<uint32_t>(opts_.SketchWidth));
  w.U32(static_cast<uint32_t>(opts_.SketchDepth));
  w.I64(total_);
  std::vector<Entry*> entries = SortedEntries();
  w.U32(static_cast<uint32_t>(entries.size()));
  for (const Entry* e : entries) {
    w.U32(e->keyLen);
    w.Bytes(e->Key());
    w.I64(e->hits);
    w.I64(e->errBound);
    w.I64(e->bytes);
    w.F64(e->rtSum);
    w.F64(e->rtMax);
    AppendHLL(w, e->visitors);
  }
  if (!sketch_.empty()) {
    w.U32(static_cast<uint32_t>(depth_));
    w.U32(static_cast<uint32_t>(width_));
    for (uint32_t c : sketch_) w.U32(c);
  }
  if (distinct_) AppendHLL(w, distinct_);
  if (untracked_section) w.I64(untracked_);
  return w.Take();
}

Status TopK::UnmarshalBinary(std::string_view b) {
  if (b.empty()) return Fail(CorruptTopK());
  if (static_cast<uint8_t>(b[0]) != 1) {
    return Fail(Error("webstats: unsupported TopK binary version", ErrorCode::kUnsupported));
  }
  ByteReader r(b);
  r.U8();
  uint8_t flags = r.U8();
  TopKOptions o;
  o.VisitorPrecision = r.U8();
  o.K = r.I32();
  o.Capacity = r.I32();
  o.SketchWidth = r.I32();
  o.SketchDepth = r.I32();
  o.TrackVisitors = (flags & 1) != 0;
  int64_t total = r.I64();
  int32_t count = r.I32();
  if (!r.ok()) return Fail(CorruptTopK());
  if (count < 0 || static_cast<std::size_t>(count) > b.size()) return Fail(CorruptTopK());

  TopK t(o);
  t.total_ = total;
  Error hll_err;
  for (int32_t i = 0; i < count; ++i) {
    int32_t klen = r.I32();
    if (!r.ok() || klen < 0 || static_cast<std::size_t>(klen) > r.remaining()) {
      return Fail(CorruptTopK());
    }
    std::string_view key = r.Bytes(static_cast<std::size_t>(klen));
    uint64_t hash = HLLHash(key);
    if (t.entries_->Find(key, hash) != nullptr) return Fail(CorruptTopK());
    Entry& e = t.Insert(key, hash, true);
    e.hits = r.I64();
    e.errBound = r.I64();
    e.bytes = r.I64();
    e.rtSum = r.F64();
    e.rtMax = r.F64();
    if (!r.ok()) return Fail(CorruptTopK());
    // Non-finite times would poison every later sum and JSON encoding.
    if (!std::isfinite(e.rtSum) || !std::isfinite(e.rtMax)) return Fail(CorruptTopK());
    if (!ReadHLL(r, e.visitors, hll_err)) {
      if (!hll_err.message().empty()) return Fail(hll_err);
      return Fail(CorruptTopK());
    }
  }
  if (flags & 2) {
    int32_t depth = r.I32();
    int32_t width = r.I32();
    if (!r.ok() || depth < 1 || width < 1) return Fail(CorruptTopK());
    std::size_t cells = r.remaining() / 4;
    if (static_cast<std::size_t>(width) > cells ||
        cells / static_cast<std::size_t>(width) < static_cast<std::size_t>(depth)) {
      return Fail(CorruptTopK());
    }
    t.SetGeometry(depth, width);
    t.sketch_.resize(static_cast<std::size_t>(depth) * static_cast<std::size_t>(width));
    for (uint32_t& c : t.sketch_) c = r.U32();
  }
  if (flags & 4) {
    if (!ReadHLL(r, t.distinct_, hll_err)) {
      if (!hll_err.message().empty()) return Fail(hll_err);
      return Fail(CorruptTopK());
    }
  }
  int64_t untracked = 0;
  if (flags & kFlagUntracked) {
    untracked = r.I64();
    if (!r.ok() || untracked < 0 || (flags & 2) == 0) return Fail(CorruptTopK());
  }
  if (!r.ok() || r.remaining() != 0) return Fail(CorruptTopK());
  if (!t.sketch_.empty()) {
    // Written before errors bounded the over-count (hits could be raised
    // to an estimate with the error left behind): only the hits can be
    // trusted, as an upper bound, so nothing is known below them.
    if ((flags & kFlagErrorsBound) == 0) {
      t.entries_->ForEach([](Entry& e) { e.errBound = std::max(e.errBound, e.hits); });
    }
    t.untracked_ = std::max(untracked, t.LeastHits());
    t.RebuildHeap();
  }
  t.RecountEntryBytes();
  // Nothing says a stored blob's distinct counter holds its keys.
  t.distinct_covers_entries_ = false;
  *this = std::move(t);
  return {};
}

}  // namespace nv::webstats
