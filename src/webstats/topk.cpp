/*
 * A bounded frequency counter. It counts keys exactly in a hash map until Capacity distinct keys
 * are tracked. After that it switches to a sketch of depth rows by width saturating 32-bit cells,
 * read as the minimum over rows. In sketch mode a min-heap over the tracked entries, ordered by
 * hits and then by reverse key, lets a new key whose estimate beats the root evict it and inherit
 * the root's hits as its error bound. Each entry also folds bytes, response-time sum and max, and
 * optional per-key visitor HLLs. An HLL estimates distinct keys, and entry_bytes_ tracks memory
 * incrementally until bulk changes recount it.
 */
#include "webstats/topk.h"

#include <algorithm>
#include <limits>

#include "webstats/binary.h"
#include "webstats/saturate.h"

namespace nv::webstats {
namespace {

constexpr int64_t kDefaultK = 500;
constexpr int64_t kDefaultWidth = 2048;
constexpr int64_t kDefaultDepth = 4;
// A sketch is allocated from the options when the counter overflows; the
// options may come from a file, so their geometry is bounded (4 MiB at most).
constexpr int64_t kMaxWidth = int64_t{1} << 16;
constexpr int64_t kMaxDepth = 16;
// Cells saturate at this value rather than wrap, so a very hot key never reads back as rare.
constexpr uint32_t kCellMax = std::numeric_limits<uint32_t>::max();

Error CorruptTopK() { return Error("webstats: corrupt TopK binary encoding", ErrorCode::kInvalid); }

uint32_t SatAdd32(uint32_t a, uint32_t b) {
  uint32_t r;
  return __builtin_add_overflow(a, b, &r) ? kCellMax : r;
}

}  // namespace

// key points at the owning map node's key string and is re-set on every insert. heapIdx is -1
// while the entry is outside the heap, as in exact mode or after being copied.
struct TopK::Entry {
  const std::string* key = nullptr;  // the map node's key
  uint64_t hash = 0;
  int64_t hits = 0;
  int64_t errBound = 0;
  int64_t bytes = 0;
  double rtSum = 0;
  double rtMax = 0;
  std::optional<HLL> visitors;
  int64_t heapIdx = -1;

  // A fixed 136-byte estimate plus key length plus the visitor HLL. Inserts and erases add and
  // subtract this same figure, which keeps entry_bytes_ balanced.
  int64_t Memory() const {
    return 136 + static_cast<int64_t>(key->size()) + (visitors ? visitors->MemoryBytes() : 0);
  }
  TopKEntry Export() const {
    return TopKEntry{*key, hits, errBound, visitors ? visitors->Count() : 0, bytes, rtSum, rtMax};
  }
};

// The map's keys are views of the entries' own keys, so a key is stored
// once; lookups may carry the hash already computed.
struct HashedKey {
  std::string_view key;
  uint64_t hash;
};

// Both overloads must agree: a caller-supplied HashedKey.hash must equal HLLHash(key), or lookups
// miss entries stored under the other path.
struct TopK::KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return HLLHash(k); }
  std::size_t operator()(const HashedKey& k) const { return k.hash; }
};

struct TopK::KeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  bool operator()(const HashedKey& a, std::string_view b) const { return a.key == b; }
  bool operator()(std::string_view a, const HashedKey& b) const { return a == b.key; }
};

// For example, K 0 becomes 500 and Capacity 0 then becomes 2000. K 10 with Capacity 5 raises
// Capacity to 10, so Capacity is never below K. A VisitorPrecision of 0 becomes 8.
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
  entries_ = std::make_unique<EntryMap>();
}

TopK::~TopK() = default;
TopK::TopK(TopK&&) noexcept = default;
TopK& TopK::operator=(TopK&&) noexcept = default;

// Entries are re-inserted one by one so each copy's key points into the new map. The heap is
// rebuilt only in sketch mode, because exact mode keeps none.
TopK::TopK(const TopK& other)
    : opts_(other.opts_),
      sketch_(other.sketch_),
      depth_(other.depth_),
      width_(other.width_),
      total_(other.total_),
      distinct_(other.distinct_),
      distinct_covers_entries_(other.distinct_covers_entries_) {
  entries_ = std::make_unique<EntryMap>();
  if (other.entries_) {
    entries_->reserve(other.entries_->size());
    for (const auto& [k, e] : *other.entries_) InsertCopy(e);
  }
  RecountEntryBytes();  // the copies' own capacities
  if (!sketch_.empty()) RebuildHeap();
}

// Builds a full copy first, then move-assigns it, so a throwing copy leaves *this untouched.
TopK& TopK::operator=(const TopK& other) {
  if (this != &other) {
    TopK copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Recreates the map after a move has emptied entries_, and creates the distinct counter lazily,
// also after Reset.
void TopK::Init() {
  if (!entries_) {
    opts_ = NormalizeTopKOptions(opts_);
    entries_ = std::make_unique<EntryMap>();
  }
  if (!distinct_) distinct_ = NewHLLPrecision(12);
}

// try_emplace keeps an existing node if the key is already there. Callers therefore check with
// FindEntry, or reject duplicates, before calling it.
TopK::Entry& TopK::Insert(std::string_view key, uint64_t hash) {
  auto it = entries_->try_emplace(std::string(key)).first;
  Entry& e = it->second;
  e.key = &it->first;
  e.hash = hash;
  return e;
}

// Copies every field of src, visitors included, then re-points key and clears heapIdx. Callers in
// sketch mode must rebuild the heap afterwards.
TopK::Entry& TopK::InsertCopy(const Entry& src) {
  auto it = entries_->try_emplace(*src.key, src).first;
  Entry& e = it->second;
  e.key = &it->first;
  e.heapIdx = -1;
  return e;
}

TopK::Entry* TopK::FindEntry(std::string_view key, uint64_t hash) const {
  auto it = entries_->find(HashedKey{key, hash});
  return it == entries_->end() ? nullptr : &it->second;
}

// Finds the node through the entry's own key and hash. After the erase, e dangles.
void TopK::EraseEntry(Entry* e) { entries_->erase(entries_->find(HashedKey{*e->key, e->hash})); }

// A visitor_hash of 0 means "no visitor". Any growth of the HLL's size is added to entry_bytes_ as
// it happens.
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
// to the key's entry. In the sketch mode, one occurrence at a time grows the
// estimate by one per occurrence (each row's cell does), so the last one
// decides what the first that beats the root would have: the same hits and
// error bound whatever n is.
template <typename FoldFn>
void TopK::Count(std::string_view key, uint64_t h, int64_t n, FoldFn&& fold) {
  // total_ grows by n even when the key ends up untracked.
  Init();
  total_ = SatAdd(total_, n);
  Entry* found = FindEntry(key, h);
  // A tracked key's hash is already in the distinct counter, and adding it
  // again changes nothing: skip the search in the sparse form.
  if (found == nullptr || !distinct_covers_entries_) distinct_->AddHash(h);
  // Adds Memory() before fold can create visitors, and fold adds the HLL bytes itself, so nothing
  // is counted twice.
  auto insert = [&](int64_t hits, int64_t err_bound) -> Entry& {
    Entry& e = Insert(key, h);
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
    // Only the first new key past Capacity triggers the switch. That key then takes the sketch
    // path with the map full, and so competes with the root.
    SwitchToSketch();
  }
  SketchAdd(h, n);
  int64_t est = EstimateHash(h);
  if (found != nullptr) {
    Entry& e = *found;
    fold(e);
    // Hits take the sketch estimate rather than a sum. The estimate includes all earlier
    // occurrences, since SwitchToSketch replayed the exact counts. The entry's heap position is
    // then repaired.
    e.hits = est;
    HeapFix(static_cast<std::size_t>(e.heapIdx));
    return;
  }
  // The map can be below Capacity in sketch mode, for example after a decoded blob, so a new key
  // may still be added without eviction.
  if (static_cast<int64_t>(entries_->size()) < opts_.Capacity) {
    Entry& e = insert(est, 0);
    fold(e);
    e.heapIdx = static_cast<int64_t>(heap_.size());
    heap_.push_back(&e);
    HeapUp(heap_.size() - 1);
    return;
  }
  if (heap_.empty()) return;
  Entry* root = heap_[0];
  // A tie keeps the root, so a newcomer must strictly beat it.
  if (root->hits >= est) return;
  // Example: a root with 7 hits and a newcomer estimate of 9 give a new entry with hits 9 and
  // errBound 7.
  int64_t evicted_hits = root->hits;
  entry_bytes_ -= root->Memory();
  EraseEntry(root);
  Entry& e = insert(est, evicted_hits);
  // The newcomer takes the root's slot and sinks to its place.
  e.heapIdx = 0;
  heap_[0] = &e;
  fold(e);
  HeapDown(0);
}

void TopK::ObserveHashed(std::string_view key, uint64_t h, int64_t bytes, uint64_t visitor_hash,
                         double rt) {
  // Finite is applied once here so both the sum and the max fold the same value.
  rt = Finite(rt);
  Count(key, h, 1, [&](Entry& e) { Fold(e, bytes, visitor_hash, rt); });
}

// Bytes arrive as a total, but each response time is added on its own so one bad value cannot
// spoil the rest. Visitors are merged as a set.
void TopK::FoldN(Entry& e, const Occurrences& occ) {
  e.bytes = SatAdd(e.bytes, occ.bytes);
  double sum = e.rtSum;
  for (double rt : occ.rts) sum = FiniteAdd(sum, Finite(rt));
  e.rtSum = sum;
  double rt_max = Finite(occ.rtMax);
  if (rt_max > e.rtMax) e.rtMax = rt_max;
  if (opts_.TrackVisitors && occ.visitors && !occ.visitors->Empty()) {
    if (!e.visitors) {
      e.visitors = NewHLLPrecision(opts_.VisitorPrecision);
      e.visitors->ReserveSparse(4);
      entry_bytes_ += e.visitors->MemoryBytes();
    }
    int64_t before = e.visitors->MemoryBytes();
    e.visitors->AddAll(*occ.visitors);
    entry_bytes_ += e.visitors->MemoryBytes() - before;
  }
}

void TopK::ObserveN(std::string_view key, uint64_t h, const Occurrences& occ) {
  // A count of zero or below is ignored entirely, total_ included.
  if (occ.n <= 0) return;
  Count(key, h, occ.n, [&](Entry& e) { FoldN(e, occ); });
}

// Sorting by key gives the encoding a fixed order independent of the map's iteration order.
std::vector<TopK::Entry*> TopK::SortedEntries() const {
  std::vector<Entry*> out;
  if (!entries_) return out;
  out.reserve(entries_->size());
  for (auto& [k, e] : *entries_) out.push_back(&e);
  std::sort(out.begin(), out.end(),
            [](const Entry* a, const Entry* b) { return *a->key < *b->key; });
  return out;
}

// Replays every entry's exact hits into a fresh sketch, so each estimate starts at or above its
// exact count. The heap then covers all entries.
void TopK::SwitchToSketch() {
  depth_ = opts_.SketchDepth;
  width_ = opts_.SketchWidth;
  sketch_.assign(static_cast<std::size_t>(depth_ * width_), 0);
  // Sketch additions commute, so the walk needs no order.
  for (auto& [k, e] : *entries_) SketchAdd(e.hash, e.hits);
  RebuildHeap();
}

// The row-r column is (h1 + r*h2) mod width, with h2 forced odd. Example: h1=5, h2=3 and width
// 2048 give columns 5, 8, 11 and 14 for rows 0 to 3. Counts above the cell maximum are clamped
// before adding.
void TopK::SketchAdd(uint64_t h, int64_t n) {
  if (n <= 0 || sketch_.empty()) return;
  uint32_t add = n > int64_t{kCellMax} ? kCellMax : static_cast<uint32_t>(n);
  uint32_t h1 = static_cast<uint32_t>(h);
  uint32_t h2 = static_cast<uint32_t>(h >> 32) | 1;
  uint32_t w = static_cast<uint32_t>(width_);
  for (int64_t r = 0; r < depth_; ++r) {
    uint32_t col = (h1 + static_cast<uint32_t>(r) * h2) % w;
    uint32_t& cell = sketch_[static_cast<std::size_t>(r * width_ + col)];
    cell = SatAdd32(cell, add);
  }
}

// The minimum over rows is the least over-counted cell. It is 0 in exact mode and is widened to
// int64 by callers.
uint32_t TopK::EstimateHash(uint64_t h) const {
  if (sketch_.empty()) return 0;
  uint32_t h1 = static_cast<uint32_t>(h);
  uint32_t h2 = static_cast<uint32_t>(h >> 32) | 1;
  uint32_t w = static_cast<uint32_t>(width_);
  uint32_t best = kCellMax;
  for (int64_t r = 0; r < depth_; ++r) {
    uint32_t col = (h1 + static_cast<uint32_t>(r) * h2) % w;
    best = std::min(best, sketch_[static_cast<std::size_t>(r * width_ + col)]);
  }
  return best;
}

uint32_t TopK::Estimate(std::string_view key) const { return EstimateHash(HLLHash(key)); }

// Lower hits sort first. On equal hits the larger key counts as smaller and is evicted first,
// matching Top's preference for smaller keys on ties.
bool TopK::HeapLess(const Entry* a, const Entry* b) const {
  if (a->hits != b->hits) return a->hits < b->hits;
  return *a->key > *b->key;
}

// Keeps each entry's heapIdx equal to its position; HeapFix relies on this.
void TopK::HeapSwap(std::size_t i, std::size_t j) {
  std::swap(heap_[i], heap_[j]);
  heap_[i]->heapIdx = static_cast<int64_t>(i);
  heap_[j]->heapIdx = static_cast<int64_t>(j);
}

void TopK::HeapUp(std::size_t i) {
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!HeapLess(heap_[i], heap_[parent])) break;
    HeapSwap(i, parent);
    i = parent;
  }
}

void TopK::HeapDown(std::size_t i) {
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t smallest = i;
    std::size_t l = 2 * i + 1;
    std::size_t r = l + 1;
    if (l < n && HeapLess(heap_[l], heap_[smallest])) smallest = l;
    if (r < n && HeapLess(heap_[r], heap_[smallest])) smallest = r;
    if (smallest == i) return;
    HeapSwap(i, smallest);
    i = smallest;
  }
}

// An index past the heap is ignored. This includes heapIdx -1 cast to size_t.
void TopK::HeapFix(std::size_t i) {
  if (i >= heap_.size()) return;
  HeapDown(i);
  HeapUp(i);
}

// Bottom-up heapify from the last parent in linear time.
void TopK::RebuildHeap() {
  // The heap order is total (hits, then key), so which entry sits where does
  // not change what is evicted: no need to sort before heapifying.
  std::vector<Entry*> h;
  if (entries_) {
    h.reserve(entries_->size());
    for (auto& [k, e] : *entries_) h.push_back(&e);
  }
  heap_ = std::move(h);
  for (std::size_t i = 0; i < heap_.size(); ++i) heap_[i]->heapIdx = static_cast<int64_t>(i);
  for (std::size_t i = heap_.size() / 2; i-- > 0;) HeapDown(i);
}

// Evicts the fewest-hit entries until at most Capacity remain. With an empty heap, as in exact
// mode, it removes nothing.
void TopK::Trim() {
  while (static_cast<int64_t>(entries_->size()) > opts_.Capacity && !heap_.empty()) {
    Entry* root = heap_[0];
    HeapSwap(0, heap_.size() - 1);
    heap_.pop_back();
    root->heapIdx = -1;
    if (!heap_.empty()) HeapDown(0);
    entry_bytes_ -= root->Memory();
    EraseEntry(root);
  }
}

// A request of n at or below zero, or at or above K, is capped to K. For example, with K 500,
// Top(0) returns up to 500 entries, by hits descending and then key ascending.
std::vector<TopKEntry> TopK::Top(int64_t n) const {
  std::vector<TopKEntry> out;
  if (!entries_ || entries_->empty()) return out;
  int64_t k = opts_.K <= 0 ? kDefaultK : opts_.K;
  if (n <= 0 || n >= k) n = k;
  std::vector<const Entry*> all;
  all.reserve(entries_->size());
  for (const auto& [key, e] : *entries_) all.push_back(&e);
  auto order = [](const Entry* a, const Entry* b) {
    if (a->hits != b->hits) return a->hits > b->hits;
    return *a->key < *b->key;
  };
  std::size_t keep = std::min<std::size_t>(all.size(), static_cast<std::size_t>(n));
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), order);
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(all[i]->Export());
  return out;
}

std::optional<TopKEntry> TopK::Lookup(std::string_view key) const {
  if (!entries_) return std::nullopt;
  auto it = entries_->find(key);
  if (it == entries_->end()) return std::nullopt;
  return it->second.Export();
}

int64_t TopK::Len() const { return entries_ ? static_cast<int64_t>(entries_->size()) : 0; }

// In exact mode this is the number of keys. In sketch mode it is the HLL estimate, raised to at
// least Len and clamped to int64.
int64_t TopK::Distinct() const {
  int64_t n = Len();
  if (sketch_.empty()) return n;
  uint64_t c = distinct_ ? distinct_->Count() : 0;
  if (c > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return std::max(static_cast<int64_t>(c), n);
}

// Matching keys sum their counters and combine visitors; new keys are copied in. The heap is left
// stale for the caller to rebuild. Bytes are recounted because merged HLLs change size untracked.
void TopK::MergeEntries(const TopK& q) {
  if (!q.entries_) return;
  // Each entry is folded exactly once, so the walk's order does not matter.
  entries_->reserve(entries_->size() + q.entries_->size());
  for (const auto& [qk, qentry] : *q.entries_) {
    const Entry* qe = &qentry;
    auto it = entries_->find(HashedKey{*qe->key, qe->hash});
    if (it != entries_->end()) {
      Entry& pe = it->second;
      pe.hits = SatAdd(pe.hits, qe->hits);
      pe.errBound = SatAdd(pe.errBound, qe->errBound);
      pe.bytes = SatAdd(pe.bytes, qe->bytes);
      pe.rtSum = FiniteAdd(pe.rtSum, qe->rtSum);
      pe.rtMax = std::max(pe.rtMax, qe->rtMax);
      if (qe->visitors) {
        if (pe.visitors) {
          pe.visitors->Merge(*qe->visitors);
        } else {
          pe.visitors = qe->visitors->Clone();
        }
      }
      continue;
    }
    InsertCopy(*qe);
  }
  RecountEntryBytes();
}

void TopK::RecountEntryBytes() {
  entry_bytes_ = 0;
  if (!entries_) return;
  for (const auto& [k, e] : *entries_) entry_bytes_ += e.Memory();
}

void TopK::Merge(const TopK& q) {
  // Merging into itself would walk q's map while changing it, so a copy is merged instead.
  if (&q == this) {
    TopK copy(q);
    Merge(copy);
    return;
  }
  Init();
  total_ = SatAdd(total_, q.total_);
  if (q.distinct_) distinct_->Merge(*q.distinct_);
  // Our counter stops covering every tracked key once q's does not, or once q has keys but no
  // counter.
  if (!q.distinct_covers_entries_ || (!q.distinct_ && q.Len() > 0)) {
    distinct_covers_entries_ = false;
  }
  // In the all-exact case the result switches to sketch mode only if the union exceeds Capacity.
  if (sketch_.empty() && q.sketch_.empty()) {
    MergeEntries(q);
    if (static_cast<int64_t>(entries_->size()) > opts_.Capacity) SwitchToSketch();
    Trim();
    return;
  }
  if (!sketch_.empty() && !q.sketch_.empty() && depth_ == q.depth_ && width_ == q.width_) {
    for (std::size_t i = 0; i < sketch_.size(); ++i)
      sketch_[i] = SatAdd32(sketch_[i], q.sketch_[i]);
  } else if (!sketch_.empty() && (q.sketch_.empty() || q.sketch_.size() <= sketch_.size())) {
    if (q.entries_) {
      for (const auto& [qk, qe] : *q.entries_) SketchAdd(qe.hash, qe.hits);
    }
  } else {
    std::vector<std::pair<uint64_t, int64_t>> mine;
    mine.reserve(entries_->size());
    for (const auto& [k, e] : *entries_) mine.emplace_back(e.hash, e.hits);
    depth_ = q.depth_;
    width_ = q.width_;
    sketch_ = q.sketch_;
    for (const auto& [h, hits] : mine) SketchAdd(h, hits);
  }
  MergeEntries(q);
  // Raises each merged entry to at least its sketch estimate before the heap is rebuilt and
  // trimmed.
  for (auto& [k, e] : *entries_) {
    int64_t est = EstimateHash(e.hash);
    if (e.hits < est) e.hits = est;
  }
  RebuildHeap();
  Trim();
}

void TopK::Reset() {
  entries_ = std::make_unique<EntryMap>();
  heap_ = std::vector<Entry*>();
  sketch_ = std::vector<uint32_t>();
  distinct_.reset();
  distinct_covers_entries_ = true;
  depth_ = 0;
  width_ = 0;
  total_ = 0;
  entry_bytes_ = 0;
}

// A fixed 176 bytes plus sketch cells, heap pointers, the distinct counter and the entries.
int64_t TopK::MemoryBytes() const {
  return 176 + 4 * static_cast<int64_t>(sketch_.capacity()) +
         8 * static_cast<int64_t>(heap_.capacity()) + (distinct_ ? distinct_->MemoryBytes() : 0) +
         entry_bytes_;
}

namespace {

// A presence byte, then a 32-bit length and the HLL's own encoding.
void AppendHLL(ByteWriter& w, const std::optional<HLL>& h) {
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
bool ReadHLL(ByteReader& r, std::optional<HLL>& out, Error& err) {
  uint8_t present = r.U8();
  if (!r.ok() || present > 1) return false;
  if (present == 0) {
    out.reset();
    return true;
  }
  // The length is read as signed, so a written length above the int32 range is rejected.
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

// Layout: version 1; flags (bit 0 visitors, bit 1 sketch, bit 2 distinct); precision; four option
// fields; total; entry count; entries in key order; then the sketch geometry and cells, then the
// distinct HLL if present. The heap is not stored and is rebuilt on decode.
std::string TopK::MarshalBinary() const {
  ByteWriter w;
  uint8_t flags = 0;
  if (opts_.TrackVisitors) flags |= 1;
  if (!sketch_.empty()) flags |= 2;
  if (distinct_) flags |= 4;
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
    w.U32(static_cast<uint32_t>(e->key->size()));
    w.Bytes(*e->key);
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
  return w.Take();
}

// Decodes into a local TopK and moves it into *this only on success, so any failure leaves *this
// unchanged.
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
  // Each entry takes at least its 4-byte length, so a count larger than the blob cannot be valid.
  if (count < 0 || static_cast<std::size_t>(count) > b.size()) return Fail(CorruptTopK());

  // Options are normalized here, so out-of-range stored geometry is clamped.
  TopK t(o);
  t.total_ = total;
  Error hll_err;
  for (int32_t i = 0; i < count; ++i) {
    int32_t klen = r.I32();
    if (!r.ok() || klen < 0 || static_cast<std::size_t>(klen) > r.remaining()) {
      return Fail(CorruptTopK());
    }
    std::string_view key = r.Bytes(static_cast<std::size_t>(klen));
    // Duplicate keys are rejected, since Insert would silently reuse the first.
    if (t.entries_->find(key) != t.entries_->end()) return Fail(CorruptTopK());
    Entry& e = t.Insert(key, HLLHash(key));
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
    // Checking width first and then dividing avoids overflowing depth*width before the size check.
    std::size_t cells = r.remaining() / 4;
    if (static_cast<std::size_t>(width) > cells ||
        cells / static_cast<std::size_t>(width) < static_cast<std::size_t>(depth)) {
      return Fail(CorruptTopK());
    }
    t.depth_ = depth;
    t.width_ = width;
    t.sketch_.resize(static_cast<std::size_t>(depth) * static_cast<std::size_t>(width));
    for (uint32_t& c : t.sketch_) c = r.U32();
  }
  if (flags & 4) {
    if (!ReadHLL(r, t.distinct_, hll_err)) {
      if (!hll_err.message().empty()) return Fail(hll_err);
      return Fail(CorruptTopK());
    }
  }
  // Trailing bytes mean the encoding does not match its flags.
  if (!r.ok() || r.remaining() != 0) return Fail(CorruptTopK());
  if (!t.sketch_.empty()) t.RebuildHeap();
  t.RecountEntryBytes();
  // Nothing says a stored blob's distinct counter holds its keys.
  t.distinct_covers_entries_ = false;
  *this = std::move(t);
  return {};
}

}  // namespace nv::webstats
