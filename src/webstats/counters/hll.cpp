/*
 * Counts distinct values with a HyperLogLog sketch held in one of two forms. The sparse form is a
 * list of 32-bit words sorted by index, where the bits above the low six form an index below 2^25
 * and the low six hold rho. The dense form is 2^p six-bit registers, four packed into each three
 * bytes, used once the list passes SparseLimit. Words enter through AddEncoded or AddSortedSparse;
 * sketches combine through Merge or AddAll, which first fold to the lower precision. Count
 * estimates from whichever form is held. The file also provides FNV-1a hashing, a small-buffer
 * word container and a sort that prepares word batches.
 */
#include "webstats/counters/hll.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "webstats/counters/binary.h"
#include "webstats/counters/saturate.h"

namespace nv::webstats {
namespace {

// Sparse words keep a 25-bit index whatever the precision; a dense register is picked by the top p
// bits of that index.
constexpr uint32_t kIndexBits = 25;
constexpr uint32_t kMaxIndex = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxRho = 40;

Error CorruptHLL() { return Error("webstats: corrupt HLL binary encoding", ErrorCode::kInvalid); }

// The number of significant bits: 0 for 0, 1 for 1, 3 for 5.
int BitLen(uint64_t w) { return w == 0 ? 0 : 64 - std::countl_zero(w); }

// Six bits per register: p = 14 gives 16384 registers in 12288 bytes.
std::size_t DenseBytes(uint8_t p) { return (std::size_t{1} << p) * 6 / 8; }

// Repeats square roots until the running value stops changing in double precision, and returns 0
// at once for 0 and 1. DenseEstimate passes it the share of registers that are not at the top
// value.
double Tau(double x) {
  if (x == 0 || x == 1) return 0;
  double y = 1;
  double z = 1 - x;
  for (;;) {
    x = std::sqrt(x);
    y /= 2;
    double next = z - (1 - x) * (1 - x) * y;
    if (next == z) break;
    z = next;
  }
  return z / 3;
}

// Sums x, x², x⁴, x⁸, ... with weights 1, 1, 2, 4, ... until a new term no longer changes the sum.
// x = 1 (every register zero) gives infinity, which drives the estimate to 0.
double Sigma(double x) {
  if (x == 1) return std::numeric_limits<double>::infinity();
  double y = 1;
  double z = x;
  for (;;) {
    x = x * x;
    double next = z + x * y;
    if (next == z) break;
    y += y;
    z = next;
  }
  return z;
}

}  // namespace

namespace {

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Xor-shift and multiply rounds over the finished FNV state. HLLHash and HLLHashMany both end with
// it, so equal texts get equal hashes whichever path hashed them.
uint64_t Avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// FNV-1a: xor each byte into the state, then multiply by the prime. Starting from a partial state
// h lets HLLHashMany finish a lane where the batch loop stopped.
uint64_t Fnv(uint64_t h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

}  // namespace

uint64_t HLLHash(std::string_view text) {
  return Avalanche(
      Fnv(kFnvBasis, reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void HLLHashMany(const std::string_view* texts, uint64_t* out, std::size_t n) {
  // One FNV chain is a multiply per byte, each waiting for the last; four
  // texts at a time keep the multiplier busy. A lane whose text ends takes
  // the next text, so lengths need not match.
  constexpr int kLanes = 4;
  // With fewer texts than lanes, the four lanes cannot all be filled, so each text is hashed on
  // its own.
  if (n < kLanes) {
    for (std::size_t i = 0; i < n; ++i) out[i] = HLLHash(texts[i]);
    return;
  }
  const unsigned char* p[kLanes];
  std::size_t rem[kLanes];
  std::size_t idx[kLanes];
  uint64_t h[kLanes];
  std::size_t next = 0;
  // Loads text next into a lane, records which output slot it fills and starts its state from the
  // basis.
  auto take = [&](int lane) {
    p[lane] = reinterpret_cast<const unsigned char*>(texts[next].data());
    rem[lane] = texts[next].size();
    idx[lane] = next++;
    h[lane] = kFnvBasis;
  };
  for (int l = 0; l < kLanes; ++l) take(l);
  for (;;) {
    // Every lane can advance m bytes without running out, and at least one lane ends in each
    // round; m is 0 when a lane took an empty text.
    std::size_t m = std::min(std::min(rem[0], rem[1]), std::min(rem[2], rem[3]));
    uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
    for (std::size_t j = 0; j < m; ++j) {
      h0 = (h0 ^ p[0][j]) * kFnvPrime;
      h1 = (h1 ^ p[1][j]) * kFnvPrime;
      h2 = (h2 ^ p[2][j]) * kFnvPrime;
      h3 = (h3 ^ p[3][j]) * kFnvPrime;
    }
    h[0] = h0, h[1] = h1, h[2] = h2, h[3] = h3;
    for (int l = 0; l < kLanes; ++l) {
      p[l] += m;
      rem[l] -= m;
    }
    // Example: lanes with 3, 1, 2 and 5 bytes left give m = 1. Lane 1 ends, writes its hash and
    // takes the next text, while the other lanes keep their partial state.
    for (int l = 0; l < kLanes; ++l) {
      if (rem[l] != 0) continue;
      out[idx[l]] = Avalanche(h[l]);
      if (next == n) {
        // No text left to take: finish the other lanes one by one (each
        // holds a text not written yet, perhaps already at its end).
        for (int o = 0; o < kLanes; ++o) {
          if (o != l) out[idx[o]] = Avalanche(Fnv(h[o], p[o], rem[o]));
        }
        return;
      }
      take(l);
    }
  }
}

// Out-of-range precisions are clamped, so asking for a precision above kMaxPrecision gives
// kMaxPrecision.
HLL NewHLLPrecision(int p) {
  HLL h;
  h.p_ = static_cast<uint8_t>(std::clamp(p, int{HLL::kMinPrecision}, int{HLL::kMaxPrecision}));
  return h;
}

std::size_t HLL::SparseLimit() const { return HLLSparseLimit(p_); }

// Register i starts at bit 6i. At a shift of 0 or 2 it fits in one byte; at 4 or 6 it spills into
// the next, so register 1 is bits 6-7 of byte 0 plus bits 0-3 of byte 1. A sketch with no dense
// array reads as all zeros.
uint8_t HLL::Register(uint32_t i) const {
  if (dense_.empty()) return 0;
  std::size_t bit = std::size_t{6} * i;
  std::size_t byte = bit >> 3;
  unsigned shift = bit & 7;
  unsigned v = dense_[byte] >> shift;
  if (shift > 2) v |= unsigned{dense_[byte + 1]} << (8 - shift);
  return static_cast<uint8_t>(v & 63);
}

// Writes only when v exceeds the current value, so registers never decrease. The cast drops the
// bits beyond the first byte; at shifts 4 and 6 those high bits go into the low shift-2 bits of
// the next byte.
void HLL::SetMax(uint32_t j, uint8_t v) {
  if (v <= Register(j)) return;
  std::size_t bit = std::size_t{6} * j;
  std::size_t byte = bit >> 3;
  unsigned shift = bit & 7;
  dense_[byte] = static_cast<uint8_t>((dense_[byte] & ~(63u << shift)) | (unsigned{v} << shift));
  if (shift > 2) {
    unsigned high_mask = (1u << (shift - 2)) - 1;
    dense_[byte + 1] =
        static_cast<uint8_t>((dense_[byte + 1] & ~high_mask) | (unsigned{v} >> (8 - shift)));
  }
}

// A p_ of 0 means no precision has been chosen yet, so the first hash fixes the default.
void HLL::AddHash(uint64_t h) {
  if (p_ == 0) p_ = kDefaultPrecision;
  AddEncoded(HLLEncodeHash(h));
}

// Turns a sparse word into a register update. The top p bits of the index pick the register and
// the remaining low bits give the value. When the low bits are nonzero, the value is the position
// of their highest set bit counted from the top. When they are zero, rho extends the run, capped
// at 65 - p. With p = 14, low bits 4 (binary 100) give 11 - 3 + 1 = 9, and low bits 0 with rho 3
// give 14.
void HLL::AddEncodedDense(uint32_t e) {
  uint32_t index = e >> 6;
  uint32_t rho = e & 63;
  uint32_t low_bits = kIndexBits - p_;
  uint32_t j = index >> low_bits;
  uint32_t w = index & ((1u << low_bits) - 1);
  uint32_t value;
  if (w != 0) {
    value = low_bits - static_cast<uint32_t>(BitLen(w)) + 1;
  } else {
    value = std::min<uint32_t>(rho + low_bits, 65u - p_);
  }
  SetMax(j, static_cast<uint8_t>(value));
}

// A sparse source is added through the sorted path and never changes this sketch's precision; a
// dense source goes through Merge, which may fold.
void HLL::AddAll(const HLL& other) {
  if (&other == this) return;
  if (other.dense_.empty()) {
    AddSortedSparse(other.sparse_);
    return;
  }
  Merge(other);
}

// Expects words sorted by index with one word per index, the form HLLSortSparse leaves.
void HLL::AddSortedSparse(std::span<const uint32_t> words) {
  if (words.empty()) return;
  if (p_ == 0) p_ = kDefaultPrecision;
  if (!dense_.empty()) {
    for (uint32_t e : words) AddEncodedDense(e);
    return;
  }
  // A few words: inserting them one by one (which is what the merge below
  // stands for) beats a walk over the whole list.
  if (words.size() <= 4) {
    for (uint32_t e : words) AddEncoded(e);
    return;
  }
  // One merge of two sorted lists instead of an insertion per word. The
  // result is what inserting them one by one gives, down to the list's
  // capacity (doubled each time it fills) and the conversion to dense as
  // soon as the list would pass its limit.
  const std::size_t s = sparse_.size();
  std::size_t added = 0;
  // The first pass only counts indexes not yet in the list, so the choice to go dense is made
  // before anything is written. Example: indexes {2, 5} and words {1, 5, 9} give added = 2 and
  // total = 4.
  for (std::size_t i = 0, j = 0; j < words.size();) {
    if (i < s && (sparse_[i] >> 6) < (words[j] >> 6)) {
      ++i;
    } else if (i < s && (sparse_[i] >> 6) == (words[j] >> 6)) {
      ++i, ++j;
    } else {
      ++added, ++j;
    }
  }
  const std::size_t total = s + added;
  if (total > SparseLimit()) {
    ToDense();
    for (uint32_t e : words) AddEncodedDense(e);
    return;
  }
  // Capacity grows by doubling, as repeated insert would: a capacity of 4 that must hold 9 becomes
  // 16.
  std::size_t cap = sparse_.capacity();
  if (total > cap) {
    while (cap < total) cap = cap == 0 ? 1 : 2 * cap;
    sparse_.reserve(cap);
  }
  sparse_.resize(total);
  // Merges from the back into the grown list. The write position never falls below the old read
  // position, so nothing is overwritten before it is read. Once the words run out, the remaining
  // old entries are already in place. On a shared index the larger word, and so the larger rho,
  // wins.
  std::ptrdiff_t i = static_cast<std::ptrdiff_t>(s) - 1;
  std::ptrdiff_t j = static_cast<std::ptrdiff_t>(words.size()) - 1;
  std::ptrdiff_t w = static_cast<std::ptrdiff_t>(total) - 1;
  while (j >= 0) {
    uint32_t b = words[static_cast<std::size_t>(j)];
    if (i >= 0 && (sparse_[static_cast<std::size_t>(i)] >> 6) > (b >> 6)) {
      sparse_[static_cast<std::size_t>(w--)] = sparse_[static_cast<std::size_t>(i--)];
    } else if (i >= 0 && (sparse_[static_cast<std::size_t>(i)] >> 6) == (b >> 6)) {
      sparse_[static_cast<std::size_t>(w--)] = std::max(sparse_[static_cast<std::size_t>(i--)], b);
      --j;
    } else {
      sparse_[static_cast<std::size_t>(w--)] = b;
      --j;
    }
  }
}

// In the sparse form lower_bound finds the index's place. An existing entry is replaced only by a
// larger word, which for the same index means a larger rho; a new entry keeps the list sorted and
// may trigger the switch to dense.
void HLL::AddEncoded(uint32_t e) {
  if (!dense_.empty()) {
    AddEncodedDense(e);
    return;
  }
  uint32_t index = e >> 6;
  auto it = std::lower_bound(sparse_.begin(), sparse_.end(), index,
                             [](uint32_t entry, uint32_t idx) { return (entry >> 6) < idx; });
  if (it != sparse_.end() && (*it >> 6) == index) {
    if (e > *it) *it = e;
    return;
  }
  sparse_.insert(it, e);
  MaybeDense();
}

// Register 4k begins on byte 3k, so each three-byte group holds exactly four whole registers and
// can be maxed field by field. A group where the source is all zero cannot raise anything and is
// skipped.
void HLL::MaxRegisters(const std::vector<uint8_t>& src) {
  // Four 6-bit registers in every three bytes: compare them group by group.
  const std::size_t n = std::min(dense_.size(), src.size());
  for (std::size_t i = 0; i + 3 <= n; i += 3) {
    uint32_t b = uint32_t{src[i]} | uint32_t{src[i + 1]} << 8 | uint32_t{src[i + 2]} << 16;
    if (b == 0) continue;
    uint32_t a = uint32_t{dense_[i]} | uint32_t{dense_[i + 1]} << 8 | uint32_t{dense_[i + 2]} << 16;
    uint32_t r = 0;
    for (int k = 0; k < 24; k += 6) {
      uint32_t x = (a >> k) & 63;
      uint32_t y = (b >> k) & 63;
      r |= (x > y ? x : y) << k;
    }
    dense_[i] = static_cast<uint8_t>(r);
    dense_[i + 1] = static_cast<uint8_t>(r >> 8);
    dense_[i + 2] = static_cast<uint8_t>(r >> 16);
  }
}

// Unlike Reset, which assigns fresh containers, clear keeps dense_'s allocation for reuse.
void HLL::ClearKeepingStorage() {
  sparse_.clear();
  dense_.clear();
}

void HLL::MaybeDense() {
  if (dense_.empty() && sparse_.size() > SparseLimit()) ToDense();
}

// Replays every sparse word into zeroed registers, then swaps in an empty SparseWords to give up
// the list's storage.
void HLL::ToDense() {
  if (!dense_.empty()) return;
  if (p_ == 0) p_ = kDefaultPrecision;
  dense_.assign(DenseBytes(p_), 0);
  for (uint32_t e : sparse_) AddEncodedDense(e);
  sparse_ = SparseWords();
}

// Lowers precision to q. Sparse words hold the full index, so in that form only p_ changes, and
// the lower limit may force the switch to dense. Dense register i maps to i >> d, and its d
// dropped bits are handled as in AddEncodedDense. Going from 14 to 12 (d = 2), register 5 (low
// bits 01) gives 2, and register 4 (low bits 00) holding 3 gives 5.
void HLL::FoldTo(uint8_t q) {
  if (q >= p_ || q <= 3) return;
  uint8_t old_p = p_;
  p_ = q;
  if (dense_.empty()) {
    MaybeDense();
    return;
  }
  std::vector<uint8_t> old = std::move(dense_);
  HLL src;
  src.p_ = old_p;
  src.dense_ = std::move(old);
  dense_.assign(DenseBytes(q), 0);
  uint32_t d = old_p - q;
  uint32_t n = 1u << old_p;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t v = src.Register(i);
    if (v == 0) continue;
    uint32_t low = i & ((1u << d) - 1);
    uint32_t j = i >> d;
    uint32_t nv =
        low != 0 ? d - static_cast<uint32_t>(BitLen(low)) + 1 : std::min<uint32_t>(d + v, 65u - q);
    SetMax(j, static_cast<uint8_t>(nv));
  }
}

// This sketch is folded down first, so afterwards other's precision is equal or higher.
void HLL::Merge(const HLL& other) {
  if (&other == this) return;  // the union with itself changes nothing
  if (p_ == 0) p_ = kDefaultPrecision;
  if (other.p_ != 0 && other.p_ < p_) FoldTo(other.p_);
  if (!other.dense_.empty()) {
    ToDense();
    if (other.p_ == p_) {
      MaxRegisters(other.dense_);
      return;
    }
    // Here other has the higher precision, so each of its registers is mapped down the same way
    // FoldTo does it.
    uint32_t d = other.p_ > p_ ? other.p_ - p_ : 0;
    uint32_t n = 1u << other.p_;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t v = other.Register(i);
      if (v == 0) continue;
      if (d == 0) {
        SetMax(i, v);
        continue;
      }
      uint32_t low = i & ((1u << d) - 1);
      uint32_t j = i >> d;
      uint32_t nv = low != 0 ? d - static_cast<uint32_t>(BitLen(low)) + 1
                             : std::min<uint32_t>(d + v, 65u - p_);
      SetMax(j, static_cast<uint8_t>(nv));
    }
    return;
  }
  // Sparse other into a dense self: each word updates its register directly.
  if (!dense_.empty()) {
    for (uint32_t e : other.sparse_) AddEncodedDense(e);
    return;
  }
  // Both sparse and sorted by index: one linear pass instead of a search and
  // an insertion per entry. The union is the same whichever way it is built.
  std::vector<uint32_t> out;
  out.reserve(sparse_.size() + other.sparse_.size());
  auto a = sparse_.begin();
  auto b = other.sparse_.begin();
  while (a != sparse_.end() && b != other.sparse_.end()) {
    uint32_t ia = *a >> 6, ib = *b >> 6;
    if (ia < ib) {
      out.push_back(*a++);
    } else if (ib < ia) {
      out.push_back(*b++);
    } else {
      // A shared index keeps the larger word, which is the larger rho.
      out.push_back(std::max(*a++, *b++));
    }
  }
  out.insert(out.end(), a, sparse_.end());
  out.insert(out.end(), b, other.sparse_.end());
  sparse_ = std::move(out);
  MaybeDense();
}

void HLL::Reset() {
  sparse_ = SparseWords();
  dense_ = std::vector<uint8_t>();
}

// Estimates from the register histogram, with values capped at q + 1 = 65 - p. Registers at the
// cap go through Tau, counts from q down to 1 are added with halving weights, and empty registers
// go through Sigma. The result is the fixed constant times m² / z.
double HLL::DenseEstimate() const {
  const uint32_t m = 1u << p_;
  const int q = 64 - p_;
  std::vector<double> hist(static_cast<std::size_t>(q) + 2, 0.0);
  for (uint32_t i = 0; i < m; ++i) {
    int v = std::min<int>(Register(i), q + 1);
    hist[static_cast<std::size_t>(v)] += 1;
  }
  const double md = m;
  double z = md * Tau(1 - hist[static_cast<std::size_t>(q) + 1] / md);
  for (int k = q; k >= 1; --k) z = (z + hist[static_cast<std::size_t>(k)]) * 0.5;
  z += md * Sigma(hist[0] / md);
  return 0.7213475204444817 * md * md / z;
}

// The sparse form uses linear counting over 2^25 possible indexes. For example, 1000 entries give
// 33554432 · ln(33554432 / 33553432), about 1000.015, which rounds to 1000.
uint64_t HLL::Count() const {
  double e;
  if (!dense_.empty()) {
    e = DenseEstimate();
  } else if (sparse_.empty()) {
    return 0;
  } else {
    const double m = 33554432.0;
    e = m * std::log(m / (m - static_cast<double>(sparse_.size())));
  }
  return SatToU64(std::round(e));
}

// A fixed 56 plus the allocated (not just used) bytes of both containers, four per sparse word.
int64_t HLL::MemoryBytes() const {
  return 56 + static_cast<int64_t>(dense_.capacity()) +
         4 * static_cast<int64_t>(sparse_.capacity());
}

// Layout: version byte 1, the precision (the default when none was set), a form byte, then either
// the raw register bytes (form 1) or a 32-bit count and the words (form 0). UnmarshalBinary reads
// this same layout.
std::string HLL::MarshalBinary() const {
  ByteWriter w;
  w.U8(1);
  w.U8(p_ == 0 ? kDefaultPrecision : p_);
  if (!dense_.empty()) {
    w.U8(1);
    w.Bytes(std::string_view(reinterpret_cast<const char*>(dense_.data()), dense_.size()));
  } else {
    w.U8(0);
    w.U32(static_cast<uint32_t>(sparse_.size()));
    for (uint32_t e : sparse_) w.U32(e);
  }
  return w.Take();
}

Status HLL::UnmarshalBinary(std::string_view b) {
  if (b.size() < 3) return Fail(CorruptHLL());
  if (static_cast<uint8_t>(b[0]) != 1) {
    return Fail(Error("webstats: unsupported HLL binary version", ErrorCode::kUnsupported));
  }
  uint8_t p = static_cast<uint8_t>(b[1]);
  if (p < kMinPrecision || p > kMaxPrecision) return Fail(CorruptHLL());
  uint8_t form = static_cast<uint8_t>(b[2]);
  if (form == 1) {
    // The dense array must be exactly the size its precision implies, so no register can be read
    // past the input.
    if (b.size() != 3 + DenseBytes(p)) return Fail(CorruptHLL());
    p_ = p;
    dense_.assign(b.begin() + 3, b.end());
    sparse_ = SparseWords();
    return {};
  }
  if (form != 0) return Fail(CorruptHLL());
  if (b.size() < 7) return Fail(CorruptHLL());
  ByteReader r(b.substr(3));
  uint64_t n = r.U32();
  // The length check comes before any allocation sized from n.
  if (n > (uint64_t{1} << kIndexBits) || b.size() != 7 + 4 * n) return Fail(CorruptHLL());
  std::vector<uint32_t> entries;
  entries.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t e = r.U32();
    uint32_t rho = e & 63;
    uint32_t index = e >> 6;
    // Each word must have rho from 1 to kMaxRho, an index within 25 bits, and an index strictly
    // above the one before. This restores the sorted, one-per-index rule the merges rely on.
    if (rho < 1 || rho > kMaxRho || index > kMaxIndex) return Fail(CorruptHLL());
    if (!entries.empty() && (entries.back() >> 6) >= index) return Fail(CorruptHLL());
    entries.push_back(e);
  }
  p_ = p;
  sparse_ = std::move(entries);
  dense_ = std::vector<uint8_t>();
  // A list longer than the limit for its precision goes dense at once.
  MaybeDense();
  return {};
}

// SparseWords keeps up to kInline words inside the object and moves to a heap array beyond that; a
// cap_ above kInline means heap_ is owned.
SparseWords::SparseWords(const SparseWords& other) : SparseWords() {
  Reallocate(other.size_);
  std::copy(other.begin(), other.end(), data());
  size_ = other.size_;
}

SparseWords& SparseWords::operator=(const SparseWords& other) {
  if (this == &other) return *this;
  if (other.size_ > cap_) {
    size_ = 0;
    Reallocate(other.size_);
  }
  std::copy(other.begin(), other.end(), data());
  size_ = other.size_;
  return *this;
}

SparseWords& SparseWords::operator=(SparseWords&& other) noexcept {
  if (this != &other) {
    Release();
    Take(other);
  }
  return *this;
}

// Copies into storage sized to the vector's capacity, then replaces the vector with an empty one
// so its storage is released.
SparseWords& SparseWords::operator=(std::vector<uint32_t>&& v) {
  Release();
  Reallocate(v.capacity());
  std::copy(v.begin(), v.end(), data());
  size_ = static_cast<uint32_t>(v.size());
  v = std::vector<uint32_t>();
  return *this;
}

void SparseWords::reserve(std::size_t n) {
  if (n > cap_) Reallocate(n);
}

void SparseWords::resize(std::size_t n) {
  // Growth is at least double the current size, so repeated resizes stay cheap on average; new
  // words are zero-filled.
  if (n > cap_) Reallocate(std::max<std::size_t>(n, 2 * std::size_t{size_}));
  if (n > size_) std::fill(data() + size_, data() + n, 0u);
  size_ = static_cast<uint32_t>(n);
}

void SparseWords::insert(uint32_t* pos, uint32_t w) {
  auto at = static_cast<std::size_t>(pos - data());
  // A full list doubles its capacity (an empty one goes to 1) before the tail shifts right to open
  // the slot.
  if (size_ == cap_) Reallocate(size_ == 0 ? 1 : 2 * std::size_t{size_});
  uint32_t* d = data();
  std::copy_backward(d + at, d + size_, d + size_ + 1);
  d[at] = w;
  ++size_;
}

void SparseWords::Reallocate(std::size_t n) {
  // Within the inline words the storage stays where it is.
  if (n > kInline) {
    auto* to = new uint32_t[n];
    std::copy(begin(), end(), to);
    if (cap_ > kInline) delete[] heap_;
    heap_ = to;
  }
  cap_ = static_cast<uint32_t>(n);
}

void SparseWords::Release() {
  if (cap_ > kInline) delete[] heap_;
  cap_ = 0;
  size_ = 0;
}

// Inline words live in the object and must be copied; heap storage just changes owner. other is
// left empty with capacity 0.
void SparseWords::Take(SparseWords& other) {
  size_ = other.size_;
  cap_ = other.cap_;
  if (cap_ <= kInline) {
    std::copy(other.inline_, other.inline_ + other.size_, inline_);
  } else {
    heap_ = other.heap_;
  }
  other.size_ = 0;
  other.cap_ = 0;
}

namespace {

// Ascending, in four stable passes over the bytes, least significant first:
// a second's keys or visitors (hundreds to thousands of words) sort in a
// fraction of a comparison sort's time. A byte all words share is skipped.
void RadixSort(std::vector<uint32_t>* words) {
  // Reads src[0], so the list must not be empty; HLLSortSparse passes only lists of 64 words or
  // more.
  const std::size_t n = words->size();
  std::array<std::array<uint32_t, 256>, 4> counts{};
  for (uint32_t w : *words) {
    for (std::size_t b = 0; b < 4; ++b) ++counts[b][(w >> (8 * b)) & 0xFF];
  }
  // thread_local, so repeated sorts on one thread reuse a single buffer.
  thread_local std::vector<uint32_t> scratch;
  scratch.resize(n);
  uint32_t* src = words->data();
  uint32_t* dst = scratch.data();
  for (std::size_t b = 0; b < 4; ++b) {
    std::array<uint32_t, 256>& c = counts[b];
    const unsigned shift = 8 * static_cast<unsigned>(b);
    // When one byte value accounts for all n words, the pass would leave the order unchanged and
    // is skipped; the counts depend only on the words, not on their current order.
    if (c[(src[0] >> shift) & 0xFF] == n) continue;
    uint32_t at = 0;
    // Turns counts into starting offsets: counts 2, 0, 3 become 0, 2, 2.
    for (uint32_t& slot : c) {
      uint32_t k = slot;
      slot = at;
      at += k;
    }
    for (std::size_t i = 0; i < n; ++i) dst[c[(src[i] >> shift) & 0xFF]++] = src[i];
    std::swap(src, dst);
  }
  // After an odd number of passes the sorted words sit in scratch and are copied back.
  if (src != words->data()) std::memcpy(words->data(), src, n * sizeof(uint32_t));
}

}  // namespace

void HLLSortSparse(std::vector<uint32_t>* words) {
  // Words of one index sort next to each other, the largest rho last.
  if (words->size() >= 64) {
    RadixSort(words);
  } else {
    std::sort(words->begin(), words->end());
  }
  // Keeps the last word of each run with the same index, which is the one with the largest rho.
  // Words 5/2, 3/1, 5/7 (index/rho) sort to 3/1, 5/2, 5/7 and leave 3/1, 5/7.
  std::size_t n = 0;
  for (std::size_t i = 0; i < words->size(); ++i) {
    if (i + 1 < words->size() && ((*words)[i + 1] >> 6) == ((*words)[i] >> 6)) continue;
    (*words)[n++] = (*words)[i];
  }
  words->resize(n);
}

}  // namespace nv::webstats
