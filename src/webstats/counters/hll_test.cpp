#include "webstats/counters/hll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "webstats/counters/binary.h"

namespace nv::webstats {
namespace {

// A hash whose top 25 bits are index and whose low 39 bits give rho.
uint64_t HashFor(uint32_t index, uint32_t rho) {
  uint64_t low = rho >= 40 ? 0 : (uint64_t{1} << (39 - rho));
  return uint64_t{index} << 39 | low;
}

TEST(HLLHash, MatchesFnv1aWithFinaliser) {
  // FNV-1a 64 of "" is the offset basis; the finaliser is then applied.
  uint64_t x = 0xcbf29ce484222325ULL;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  EXPECT_EQ(HLLHash(""), x);
  EXPECT_EQ(HLLHash("a"), HLLHash(std::string("a")));
  EXPECT_NE(HLLHash("a"), HLLHash("b"));
}

TEST(HLLHash, ManyAtOnceMatchesOneByOne) {
  // Lengths that end together, one after another, and empty texts, in
  // counts below, at and past the number of chains.
  const std::vector<std::string> pool = {"",           "a", "ab",  "/index.html",
                                         "2026-03-10", "",  "xyz", std::string(300, 'q'),
                                         "TLSv1.3",    "-", "ab"};
  std::mt19937_64 rng(5);
  for (std::size_t n = 0; n <= 40; ++n) {
    for (int round = 0; round < 5; ++round) {
      std::vector<std::string_view> texts;
      for (std::size_t i = 0; i < n; ++i) texts.push_back(pool[rng() % pool.size()]);
      std::vector<uint64_t> got(n, 0);
      HLLHashMany(texts.data(), got.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(got[i], HLLHash(texts[i])) << "n " << n << " text " << i;
      }
    }
  }
}

TEST(HLL, EncodesIndexAndRho) {
  HLL h;
  h.AddHash(0);
  ASSERT_EQ(h.sparse_entries().size(), 1u);
  EXPECT_EQ(h.sparse_entries()[0], 40u);  // index 0, rho 40
  EXPECT_EQ(h.precision(), 12);

  HLL g;
  g.AddHash(uint64_t{0x1ffffff} << 39 | uint64_t{1} << 38);
  ASSERT_EQ(g.sparse_entries().size(), 1u);
  EXPECT_EQ(g.sparse_entries()[0], HLLEncode(33554431, 1));
}

TEST(HLL, KeepsLargerRhoPerIndex) {
  HLL h;
  h.AddHash(HashFor(7, 5));
  h.AddHash(HashFor(7, 5));
  h.AddHash(HashFor(7, 3));
  ASSERT_EQ(h.sparse_entries().size(), 1u);
  EXPECT_EQ(h.sparse_entries()[0], HLLEncode(7, 5));
  h.AddHash(HashFor(7, 9));
  EXPECT_EQ(h.sparse_entries()[0], HLLEncode(7, 9));
}

TEST(HLL, ConvertsPastTheSparseLimitAndCountsExactlyBefore) {
  HLL h = NewHLLPrecision(12);
  for (uint32_t i = 0; i < 1024; ++i) h.AddHash(HashFor(i * 17, 3));
  EXPECT_FALSE(h.dense());
  EXPECT_EQ(h.Count(), 1024u);
  h.AddHash(HashFor(1024 * 17, 3));
  EXPECT_TRUE(h.dense());

  HLL one;
  one.AddHash(12345);
  EXPECT_EQ(one.Count(), 1u);
}

TEST(HLL, DenseRegistersDoNotDisturbNeighbours) {
  // p = 4: 16 registers, each index selects register index >> 21.
  HLL h = NewHLLPrecision(4);
  for (uint32_t r = 0; r < 16; ++r) {
    for (uint32_t k = 0; k < 3; ++k) h.AddHash(HashFor((r << 21) | (k + 1), 1));
  }
  ASSERT_TRUE(h.dense());
  // w != 0: value = 21 - bitlen(w) + 1, the largest from w = 1 is 21.
  for (uint32_t r = 0; r < 16; ++r) EXPECT_EQ(h.Register(r), 21) << r;
  // w == 0: min(rho + 21, 61) saturates at 61 only in register 5.
  h.AddHash(HashFor(5u << 21, 40));
  for (uint32_t r = 0; r < 16; ++r) EXPECT_EQ(h.Register(r), r == 5 ? 61 : 21) << r;
}

TEST(HLL, EmptyResetAndFreshCountZero) {
  HLL fresh;
  EXPECT_EQ(fresh.Count(), 0u);
  HLL h = NewHLLPrecision(10);
  for (uint64_t i = 1; i < 5000; ++i) h.AddHash(HLLHash(std::to_string(i)));
  ASSERT_TRUE(h.dense());
  h.Reset();
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_FALSE(h.dense());
  EXPECT_EQ(h.precision(), 10);
}

TEST(HLL, PrecisionIsClamped) {
  EXPECT_EQ(NewHLLPrecision(0).precision(), 4);
  EXPECT_EQ(NewHLLPrecision(99).precision(), 16);
}

// The relative standard error of HyperLogLog is about 1.04 / sqrt(m); allow
// four of them.
TEST(HLL, EstimateWithinBoundsAcrossMagnitudes) {
  for (int p : {8, 12, 14}) {
    for (uint64_t n : {1000ULL, 10000ULL, 100000ULL, 1000000ULL}) {
      HLL h = NewHLLPrecision(p);
      for (uint64_t i = 0; i < n; ++i) h.AddHash(HLLHash("visitor-" + std::to_string(i)));
      double rse = 1.04 / std::sqrt(double(1u << p));
      double err = std::fabs(double(h.Count()) - double(n)) / double(n);
      EXPECT_LT(err, 4 * rse) << "p=" << p << " n=" << n << " count=" << h.Count();
    }
  }
}

TEST(HLL, MergeIsUnionAndTakesLowerPrecision) {
  HLL a = NewHLLPrecision(12);
  HLL b = NewHLLPrecision(8);
  HLL all = NewHLLPrecision(8);
  for (int i = 0; i < 30000; ++i) {
    uint64_t h = HLLHash("k" + std::to_string(i));
    (i % 2 ? a : b).AddHash(h);
    all.AddHash(h);
  }
  a.Merge(b);
  EXPECT_EQ(a.precision(), 8);
  ASSERT_TRUE(a.dense());
  // Folding is exact for dense registers: the union equals a counter built
  // directly at the lower precision.
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(a.Register(i), all.Register(i)) << i;
  b.Merge(a);
  EXPECT_EQ(b.Count(), a.Count());
}

TEST(HLL, FoldingSparseRechecksTheSmallerLimit) {
  HLL a = NewHLLPrecision(12);
  for (uint32_t i = 0; i < 100; ++i) a.AddHash(HashFor(i << 10, 2));
  ASSERT_FALSE(a.dense());
  a.Merge(NewHLLPrecision(8));  // limit 64 at precision 8
  EXPECT_EQ(a.precision(), 8);
  EXPECT_TRUE(a.dense());

  HLL b = NewHLLPrecision(12);
  for (uint32_t i = 0; i < 10; ++i) b.AddHash(HashFor(i << 10, 2));
  auto before = b.sparse_entries();
  b.FoldTo(8);
  EXPECT_EQ(b.precision(), 8);
  EXPECT_EQ(b.sparse_entries(), before);  // entries stay at 25-bit resolution
  b.FoldTo(3);
  EXPECT_EQ(b.precision(), 8);
}

TEST(HLL, MergeDenseHigherPrecisionIntoLower) {
  HLL hi = NewHLLPrecision(12);
  HLL lo = NewHLLPrecision(8);
  HLL direct = NewHLLPrecision(8);
  for (int i = 0; i < 20000; ++i) {
    uint64_t h = HLLHash("x" + std::to_string(i));
    hi.AddHash(h);
    direct.AddHash(h);
  }
  for (int i = 0; i < 300; ++i) lo.AddHash(HLLHash("y" + std::to_string(i)));
  for (int i = 0; i < 300; ++i) direct.AddHash(HLLHash("y" + std::to_string(i)));
  ASSERT_TRUE(hi.dense());
  lo.Merge(hi);
  EXPECT_EQ(lo.precision(), 8);
  EXPECT_EQ(hi.precision(), 12);  // other is not changed
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(lo.Register(i), direct.Register(i)) << i;
}

TEST(HLL, MergeSparseKeepsLargerRhoAndMayConvert) {
  HLL a = NewHLLPrecision(4);  // limit 4
  HLL b = NewHLLPrecision(4);
  a.AddHash(HashFor(1, 2));
  a.AddHash(HashFor(2, 7));
  b.AddHash(HashFor(1, 5));
  b.AddHash(HashFor(2, 3));
  a.Merge(b);
  ASSERT_FALSE(a.dense());
  EXPECT_EQ(a.sparse_entries(), (std::vector<uint32_t>{HLLEncode(1, 5), HLLEncode(2, 7)}));
  b.AddHash(HashFor(3, 1));
  b.AddHash(HashFor(4, 1));
  b.AddHash(HashFor(5, 1));
  a.Merge(b);
  EXPECT_TRUE(a.dense());
}

// A union equals adding every hash to one counter, whatever the forms,
// when the receiver's precision is not above the other's (for Merge: a
// sparse other also of a lower one for AddAll).
TEST(HLL, MergeEqualsAddingTheOthersHashes) {
  struct Case {
    int p_receiver, p_other;
    int n_receiver, n_other;  // distinct hashes in each
  };
  const std::vector<Case> cases = {
      {8, 8, 10, 10},     // sparse into sparse
      {8, 8, 10, 500},    // dense into sparse
      {8, 8, 500, 500},   // dense into dense, same precision
      {8, 8, 500, 0},     // empty other
      {8, 12, 30, 2000},  // dense of a higher precision
      {8, 12, 300, 40},   // sparse of a higher precision into dense
      {12, 12, 1500, 900},
      {12, 12, 0, 700},    // an empty receiver growing its list
      {12, 12, 600, 300},  // a list filling, then past its limit
      {12, 12, 5, 3},
      {12, 8, 20, 20},  // sparse of a lower precision: the receiver keeps its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.p_receiver << "/" << c.p_other << " " << c.n_receiver << "+" << c.n_other);
    HLL receiver = NewHLLPrecision(c.p_receiver);
    HLL other = NewHLLPrecision(c.p_other);
    HLL all = NewHLLPrecision(c.p_receiver);
    for (int i = 0; i < c.n_receiver; ++i) {
      receiver.AddHash(HLLHash("r" + std::to_string(i)));
      all.AddHash(HLLHash("r" + std::to_string(i)));
    }
    for (int i = 0; i < c.n_other; ++i) {
      // Half of them the receiver has already.
      std::string key = (i % 2 ? "r" : "o") + std::to_string(i);
      other.AddHash(HLLHash(key));
      all.AddHash(HLLHash(key));
    }
    if (c.p_receiver <= c.p_other) {
      receiver.Merge(other);
      EXPECT_EQ(receiver.MarshalBinary(), all.MarshalBinary());
    }
    // AddAll also keeps the list's capacity as one insertion at a time would.
    HLL added = NewHLLPrecision(c.p_receiver);
    HLL one_by_one = NewHLLPrecision(c.p_receiver);
    added.ReserveSparse(4);
    one_by_one.ReserveSparse(4);
    for (int i = 0; i < c.n_receiver; ++i) {
      added.AddHash(HLLHash("r" + std::to_string(i)));
      one_by_one.AddHash(HLLHash("r" + std::to_string(i)));
    }
    for (int i = 0; i < c.n_other; ++i) {
      one_by_one.AddHash(HLLHash((i % 2 ? "r" : "o") + std::to_string(i)));
    }
    added.AddAll(other);
    EXPECT_EQ(added.MarshalBinary(), all.MarshalBinary());
    EXPECT_EQ(added.MemoryBytes(), one_by_one.MemoryBytes());
  }
}

TEST(HLL, SelfMergeChangesNothing) {
  HLL a;
  for (int i = 0; i < 100; ++i) a.AddHash(HLLHash(std::to_string(i)));
  auto before = a.sparse_entries();
  a.Merge(a);
  EXPECT_EQ(a.sparse_entries(), before);
}

TEST(HLL, BlobRoundTripKeepsFormPrecisionAndCount) {
  HLL empty;
  EXPECT_EQ(empty.MarshalBinary(), std::string("\x01\x0c\x00\x00\x00\x00\x00", 7));

  for (int n : {0, 1, 50, 5000}) {
    HLL h = NewHLLPrecision(10);
    for (int i = 0; i < n; ++i) h.AddHash(HLLHash(std::to_string(i)));
    std::string blob = h.MarshalBinary();
    HLL back;
    ASSERT_TRUE(back.UnmarshalBinary(blob)) << n;
    EXPECT_EQ(back.dense(), h.dense());
    EXPECT_EQ(back.precision(), 10);
    EXPECT_EQ(back.Count(), h.Count());
    EXPECT_EQ(back.MarshalBinary(), blob);
  }
}

TEST(HLL, GoldenBlobs) {
  HLL h = NewHLLPrecision(4);
  h.AddHash(HashFor(3, 2));
  h.AddHash(HashFor(1, 40));
  EXPECT_EQ(h.MarshalBinary(), std::string("\x01\x04\x00\x00\x00\x00\x02"
                                           "\x00\x00\x00\x68"
                                           "\x00\x00\x00\xc2",
                                           15));
  for (int i = 2; i < 10; ++i) h.AddHash(HashFor(uint32_t(i) << 21, 1));
  ASSERT_TRUE(h.dense());
  std::string blob = h.MarshalBinary();
  ASSERT_EQ(blob.size(), 3u + 12u);
  EXPECT_EQ(blob.substr(0, 3), std::string("\x01\x04\x01", 3));
  // Register 0 holds 21 - bitlen(3) + 1 = 20 (from index 1: 21 - 1 + 1 = 21).
  EXPECT_EQ(h.Register(0), 21);
  EXPECT_EQ(static_cast<uint8_t>(blob[3]) & 63, 21);
}

std::string SparseBlob(uint8_t p, std::vector<uint32_t> entries) {
  ByteWriter w;
  w.U8(1);
  w.U8(p);
  w.U8(0);
  w.U32(uint32_t(entries.size()));
  for (uint32_t e : entries) w.U32(e);
  return w.Take();
}

TEST(HLL, RejectsCorruptBlobsAndStaysUnchanged) {
  std::string valid = SparseBlob(12, {HLLEncode(1, 3)});
  struct Case {
    const char* name;
    std::string blob;
    const char* error;
  };
  const char* kCorrupt = "webstats: corrupt HLL binary encoding";
  std::vector<Case> cases = {
      {"short", std::string("\x01\x0c", 2), kCorrupt},
      {"version 2", std::string("\x02\x0c\x00\x00\x00\x00\x00", 7),
       "webstats: unsupported HLL binary version"},
      {"precision 3", SparseBlob(3, {}), kCorrupt},
      {"precision 17", SparseBlob(17, {}), kCorrupt},
      {"trailing byte", valid + "x", kCorrupt},
      {"rho 0", SparseBlob(12, {HLLEncode(1, 0)}), kCorrupt},
      {"rho 41", SparseBlob(12, {HLLEncode(1, 41)}), kCorrupt},
      {"index 2^25", SparseBlob(12, {HLLEncode(1u << 25, 1)}), kCorrupt},
      {"equal indexes", SparseBlob(12, {HLLEncode(4, 1), HLLEncode(4, 2)}), kCorrupt},
      {"descending", SparseBlob(12, {HLLEncode(5, 1), HLLEncode(4, 1)}), kCorrupt},
      {"dense too short", std::string("\x01\x04\x01", 3) + std::string(11, '\0'), kCorrupt},
      {"form 2", std::string("\x01\x04\x02", 3) + std::string(12, '\0'), kCorrupt},
      {"count past end", std::string("\x01\x0c\x00\xff\xff\xff\xff", 7), kCorrupt},
  };
  for (const auto& c : cases) {
    HLL h = NewHLLPrecision(9);
    h.AddHash(77);
    std::string before = h.MarshalBinary();
    auto st = h.UnmarshalBinary(c.blob);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(h.MarshalBinary(), before) << c.name;
  }
}

TEST(HLL, LongSparseBlobDecodesDense) {
  std::vector<uint32_t> entries;
  for (uint32_t i = 0; i < 2000; ++i) entries.push_back(HLLEncode(i * 1000, 2));
  HLL h;
  ASSERT_TRUE(h.UnmarshalBinary(SparseBlob(12, entries)));
  EXPECT_TRUE(h.dense());
  EXPECT_EQ(h.precision(), 12);
}

TEST(HLL, MemoryCountsCapacities) {
  HLL h = NewHLLPrecision(12);
  EXPECT_EQ(h.MemoryBytes(), 56);
  for (int i = 0; i < 2000; ++i) h.AddHash(HLLHash(std::to_string(i)));
  ASSERT_TRUE(h.dense());
  EXPECT_EQ(h.MemoryBytes(), 56 + 3072);
}

TEST(HLL, SortSparseOrdersByIndexKeepingTheLargestRho) {
  // Short lists and long ones take different sorts; both must give the
  // plain definition: sorted, one word per index, the largest rho kept.
  struct Case {
    const char* name;
    std::size_t n;
    uint32_t index_range;  // indexes drawn below it
  };
  const std::vector<Case> cases = {
      {"empty", 0, 1},
      {"one", 1, 1},
      {"short, repeats", 63, 10},
      {"at the switch", 64, 1u << 25},
      {"long, spread", 5000, 1u << 25},
      {"long, one index", 300, 1},
      {"long, low bytes only", 1000, 4},  // the upper bytes are all equal
  };
  std::mt19937_64 rng(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> words;
    for (std::size_t i = 0; i < c.n; ++i) {
      auto index = static_cast<uint32_t>(rng() % c.index_range);
      words.push_back(HLLEncode(index, 1 + static_cast<uint32_t>(rng() % 40)));
    }
    std::map<uint32_t, uint32_t> best;
    for (uint32_t w : words) best[w >> 6] = std::max(best[w >> 6], w);
    std::vector<uint32_t> want;
    for (const auto& [index, w] : best) want.push_back(w);
    HLLSortSparse(&words);
    EXPECT_EQ(words, want);
  }
}

TEST(HLL, SparseWordsGrowAsAVectorDoes) {
  // Memory estimates count the sparse list's capacity: the in-place list
  // must report what a std::vector would after the same operations,
  // across the move from in place to the heap and back.
  std::mt19937_64 rng(4);
  std::vector<uint32_t> want;
  SparseWords got;
  for (int step = 0; step < 3000; ++step) {
    auto w = static_cast<uint32_t>(rng());
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2: {
        std::size_t at = want.empty() ? 0 : rng() % (want.size() + 1);
        want.insert(want.begin() + static_cast<std::ptrdiff_t>(at), w);
        got.insert(got.begin() + at, w);
        break;
      }
      case 3: {
        std::size_t n = rng() % 12;
        want.reserve(n);
        got.reserve(n);
        break;
      }
      case 4: {
        std::size_t n = rng() % (want.size() + 6);
        want.resize(n);
        got.resize(n);
        break;
      }
      case 5: {
        std::vector<uint32_t> copy_want(want);
        SparseWords copy_got(got);
        want = std::move(copy_want);
        got = std::move(copy_got);
        break;
      }
      case 6: {
        std::vector<uint32_t> other(rng() % 9, w);
        SparseWords other_got;
        other_got = std::vector<uint32_t>(other);
        want = other;  // copy assignment keeps a large enough buffer
        got = other_got;
        break;
      }
      case 7: {  // a vector moved in keeps its capacity
        std::vector<uint32_t> built;
        built.reserve(rng() % 10);
        built.push_back(w);
        std::vector<uint32_t> twin;
        twin.reserve(built.capacity());
        twin.assign(built.begin(), built.end());
        want = std::move(twin);
        got = std::move(built);
        break;
      }
      default:
        if (rng() % 4 == 0) {
          want.clear();
          got.clear();
        }
    }
    ASSERT_EQ(got.capacity(), want.capacity()) << "step " << step;
    ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want) << "step " << step;
  }
}

}  // namespace
}  // namespace nv::webstats
