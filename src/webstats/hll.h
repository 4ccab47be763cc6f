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
  const std::vector<uint32_t>& sparse_entries() const { return sparse_; }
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

  uint8_t p_ = 0;
  std::vector<uint32_t> sparse_;  // index << 6 | rho, sorted by index
  std::vector<uint8_t> dense_;    // 2^p registers of 6 bits, little-endian bit stream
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
