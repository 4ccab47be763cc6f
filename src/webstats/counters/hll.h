// Approximate distinct counter: a HyperLogLog sketch that starts sparse at
// 25-bit resolution and turns into 2^p packed 6-bit registers when it grows.
// A plain value without a lock; its owner serialises access.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv::webstats {

// FNV-1a 64 followed by the MurmurHash3 fmix64 finaliser. Every visitor key
// and top-k key of the statistics is hashed with it.
uint64_t HLLHash(std::string_view text);
// HLLHash of each of n texts into out[0..n): the same values, computed with
// several independent multiply chains in flight at once.
void HLLHashMany(const std::string_view* texts, uint64_t* out, std::size_t n);

// The sparse list of an HLL: a vector of words that keeps up to four in
// place, since most per-key visitor counters hold a handful and an
// allocation each would cost more than the words. capacity() follows
// std::vector's exactly (reserve, growth on insertion, copies sized to
// their contents, moves), because memory estimates count it.
class SparseWords {
 public:
  SparseWords() = default;
  SparseWords(const SparseWords& other);
  SparseWords(SparseWords&& other) noexcept { Take(other); }
  SparseWords& operator=(const SparseWords& other);
  SparseWords& operator=(SparseWords&& other) noexcept;
  // Holds v's words with v's capacity (as moving v into a vector would).
  SparseWords& operator=(std::vector<uint32_t>&& v);
  ~SparseWords() { Release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  uint32_t* data() { return cap_ <= kInline ? inline_ : heap_; }
  const uint32_t* data() const { return cap_ <= kInline ? inline_ : heap_; }
  uint32_t* begin() { return data(); }
  uint32_t* end() { return data() + size_; }
  const uint32_t* begin() const { return data(); }
  const uint32_t* end() const { return data() + size_; }
  uint32_t& operator[](std::size_t i) { return data()[i]; }
  uint32_t operator[](std::size_t i) const { return data()[i]; }
  operator std::span<const uint32_t>() const { return {data(), size_}; }

  void reserve(std::size_t n);
  void resize(std::size_t n);
  void insert(uint32_t* pos, uint32_t w);
  void clear() { size_ = 0; }

 private:
  static constexpr std::size_t kInline = 4;
  // Moves the words into storage of capacity n; n is above capacity() (or
  // capacity() is 0), as every caller grows.
  void Reallocate(std::size_t n);
  void Release();
  void Take(SparseWords& other);

  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  union {
    uint32_t inline_[kInline];
    uint32_t* heap_;
  };
};

class HLL {
 public:
  static constexpr uint8_t kDefaultPrecision = 12;
  static constexpr uint8_t kMinPrecision = 4;
  static constexpr uint8_t kMaxPrecision = 16;

  // Precision 0: no precision yet; the first AddHash or Merge picks 12.
  HLL() = default;

  void AddHash(uint64_t h);
  // Adds what other counted: the same as AddHash of every hash other saw
  // when this counter's precision is not above other's (as Merge, except
  // that a sparse other never lowers this counter's precision).
  void AddAll(const HLL& other);
  // Adds elements encoded by HLLEncodeHash, sorted by index and one per index
  // (a sparse list), in one merge: the same as AddHash of the hashes they
  // came from.
  void AddSortedSparse(std::span<const uint32_t> words);
  // Nothing added yet.
  bool Empty() const { return dense_.empty() && sparse_.empty(); }
  uint64_t Count() const;
  // Turns this counter into the union of both; a lower precision of other
  // lowers this one's for good.
  void Merge(const HLL& other);
  // Empty again, same precision.
  void Reset();
  // Empty again, same precision, keeping the allocated storage for reuse.
  void ClearKeepingStorage();
  HLL Clone() const { return *this; }
  int64_t MemoryBytes() const;

  std::string MarshalBinary() const;
  // Replaces the counter only when the whole blob is valid.
  Status UnmarshalBinary(std::string_view blob);

  // Room for n sparse entries without reallocating (a sizing hint only).
  void ReserveSparse(std::size_t n) {
    if (dense_.empty()) sparse_.reserve(n);
  }

  // Lowers the precision to q (nothing when q >= p or q <= 3).
  void FoldTo(uint8_t q);

  uint8_t precision() const { return p_; }
  bool dense() const { return !dense_.empty(); }
  std::vector<uint32_t> sparse_entries() const { return {sparse_.begin(), sparse_.end()}; }
  // Register i of the dense form (0 in the sparse form).
  uint8_t Register(uint32_t i) const;

 private:
  friend HLL NewHLLPrecision(int p);

  void AddEncoded(uint32_t e);
  void AddEncodedDense(uint32_t e);
  void SetMax(uint32_t j, uint8_t v);
  void MaxRegisters(const std::vector<uint8_t>& src);
  void MaybeDense();
  void ToDense();
  double DenseEstimate() const;
  std::size_t SparseLimit() const;

  SparseWords sparse_;          // index << 6 | rho, sorted by index
  std::vector<uint8_t> dense_;  // 2^p registers of 6 bits, little-endian bit stream
  // Last, so that an owner can keep small fields in the padding after it.
  uint8_t p_ = 0;
};

// A new empty counter of precision p clamped to 4..16.
HLL NewHLLPrecision(int p);

// The sparse entry of a 25-bit index and a rho of 1..40.
inline uint32_t HLLEncode(uint32_t index, uint32_t rho) { return index << 6 | rho; }

// The entry AddHash records for a hash: the top 25 bits as the index, the
// leading zeros of the low 39 bits plus one (at most 40) as rho.
inline uint32_t HLLEncodeHash(uint64_t h) {
  uint64_t rest = h << 25;
  uint32_t rho = rest == 0 ? 40u : static_cast<uint32_t>(__builtin_clzll(rest)) + 1;
  return HLLEncode(static_cast<uint32_t>(h >> 39), rho > 40u ? 40u : rho);
}

// The most entries a sparse counter of precision p (4..16) holds.
inline std::size_t HLLSparseLimit(uint8_t p) {
  std::size_t m = std::size_t{1} << p;
  return m / 4 < 1 ? 1 : m / 4;
}

// Sorts encoded words into what AddSortedSparse takes: by index, one per
// index (the largest word, that is the largest rho, kept).
void HLLSortSparse(std::vector<uint32_t>* words);

}  // namespace nv::webstats
