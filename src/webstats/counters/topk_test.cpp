#include "webstats/counters/topk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>

#include "webstats/counters/binary.h"

namespace nv::webstats {
namespace {

TopK Small(int64_t k, int64_t cap, bool visitors = false) {
  TopKOptions o;
  o.K = k;
  o.Capacity = cap;
  o.TrackVisitors = visitors;
  return NewTopK(o);
}

// Field by field, in order; visitor counts only where the expectation
// knows them.
void ExpectSameRows(const std::vector<TopKEntry>& got, const std::vector<TopKEntry>& want,
                    bool visitors) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Key);
    EXPECT_EQ(got[i].Key, want[i].Key);
    EXPECT_EQ(got[i].Hits, want[i].Hits);
    EXPECT_EQ(got[i].HitsError, want[i].HitsError);
    EXPECT_EQ(got[i].Bytes, want[i].Bytes);
    EXPECT_EQ(got[i].RespTimeSumMs, want[i].RespTimeSumMs);
    EXPECT_EQ(got[i].RespTimeMaxMs, want[i].RespTimeMaxMs);
    if (visitors) {
      EXPECT_EQ(got[i].Visitors, want[i].Visitors);
    }
  }
}

void ObserveN(TopK& t, const std::string& key, int n) {
  for (int i = 0; i < n; ++i) t.Observe(key, 10, 0, 1.0);
}

// Key indexes 0 to keys - 1, index i drawn in proportion to 1 / (i + 1)^s.
std::discrete_distribution<int> Zipf(int keys, double s) {
  std::vector<double> weights(static_cast<std::size_t>(keys));
  for (int i = 0; i < keys; ++i) weights[static_cast<std::size_t>(i)] = 1.0 / std::pow(i + 1, s);
  return std::discrete_distribution<int>(weights.begin(), weights.end());
}

using Counts = std::map<std::string, int64_t>;

// Every key of the truth is either tracked with its count between Hits -
// HitsError and Hits, or untracked with AbsentBound at least its count, and
// its estimate is at least its count; every listed entry, whether the truth
// knows it or not, is bounded.
void ExpectBounds(const TopK& t, const Counts& truth) {
  for (const auto& [key, n] : truth) {
    if (auto e = t.Lookup(key)) {
      EXPECT_LE(e->Hits - e->HitsError, n) << key;
      EXPECT_GE(e->Hits, n) << key;
      EXPECT_GE(e->HitsError, 0) << key;
    } else {
      EXPECT_GE(t.AbsentBound(key), n) << key;
    }
    if (t.Overflowed()) {
      EXPECT_GE(int64_t{t.Estimate(key)}, n) << key;
    }
  }
  for (const auto& e : t.Top(0)) {
    auto it = truth.find(e.Key);
    EXPECT_LE(e.Hits - e.HitsError, it == truth.end() ? 0 : it->second) << e.Key;
  }
}

TEST(TopKOptions, Normalise) {
  struct Case {
    TopKOptions in;
    int64_t k, cap, width, depth;
    uint8_t vp;
  };
  std::vector<Case> cases = {
      {{}, 500, 2000, 2048, 4, 8},
      {{10, 0, 0, 0, false, 0}, 10, 40, 2048, 4, 8},
      {{10, 3, 16, 2, true, 6}, 10, 10, 16, 2, 6},
      {{-1, -1, -1, -1, false, 0}, 500, 2000, 2048, 4, 8},
      {{int64_t{1} << 62, 0, int64_t{1} << 40, 1000, false, 0},
       2147483647,
       2147483647,
       65536,
       16,
       8},
      {{1 << 30, 0, 0, 0, false, 0}, 1 << 30, 2147483647, 2048, 4, 8},
  };
  for (const auto& c : cases) {
    TopKOptions o = NormalizeTopKOptions(c.in);
    EXPECT_EQ(o.K, c.k);
    EXPECT_EQ(o.Capacity, c.cap);
    EXPECT_EQ(o.SketchWidth, c.width);
    EXPECT_EQ(o.SketchDepth, c.depth);
    EXPECT_EQ(o.VisitorPrecision, c.vp);
  }
}

TEST(TopK, ExactThenSketchWithEviction) {
  TopK t = Small(2, 2);
  ObserveN(t, "a", 3);
  ObserveN(t, "b", 1);
  EXPECT_FALSE(t.Overflowed());
  t.Observe("c", 10, 0, 1);
  EXPECT_TRUE(t.Overflowed());
  // c's estimate of 1 does not beat b's 1: the tracked key stays.
  EXPECT_FALSE(t.Lookup("c"));
  ASSERT_TRUE(t.Lookup("b"));
  t.Observe("c", 10, 0, 1);
  EXPECT_FALSE(t.Lookup("b"));
  auto c = t.Lookup("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Hits, 2);
  EXPECT_EQ(c->HitsError, 1);
  EXPECT_EQ(t.Total(), 6);
  EXPECT_EQ(t.Len(), 2);
  auto a = t.Lookup("a");
  EXPECT_EQ(a->Hits, 3);
  EXPECT_EQ(a->HitsError, 0);
}

TEST(TopK, EvictsLargerKeyAmongEqualHits) {
  TopK t = Small(3, 3);
  for (const char* k : {"x", "y", "z"}) ObserveN(t, k, 2);
  ObserveN(t, "n", 3);  // estimate 1, 2, then 3 beats the root
  EXPECT_TRUE(t.Lookup("n"));
  EXPECT_FALSE(t.Lookup("z"));
  EXPECT_TRUE(t.Lookup("x"));
  EXPECT_TRUE(t.Lookup("y"));
}

TEST(TopK, EvictionOrderAmongEqualHitsIsBytewise) {
  // Keys that agree in long prefixes, differ only in length or in a zero
  // byte, or carry bytes above 0x7f: among equal hits the largest key in
  // bytewise order goes first, always.
  using namespace std::string_literals;
  const std::vector<std::string> keys = {
      ""s,
      "a"s,
      "a\0"s,
      "a\0\0"s,
      "0123456789abcde"s,
      "0123456789abcdef"s,
      "0123456789abcdef\0"s,
      "0123456789abcdef0"s,
      "0123456789abcdeg"s,
      "\x80"
      "abc"s,
      "\xff"s,
      "\xff\0"s,
  };
  const auto n = static_cast<int64_t>(keys.size());
  TopK t = Small(n, n);
  for (const auto& k : keys) t.Observe(k, 1, 0, 1);
  std::vector<std::string> expected = keys;
  std::sort(expected.begin(), expected.end(), std::greater<>());
  for (int64_t i = 0; i < n; ++i) {
    // Twice: the first ties the root and stays out, the second beats it.
    std::string newcomer = "new-" + std::to_string(i);
    t.Observe(newcomer, 1, 0, 1);
    t.Observe(newcomer, 1, 0, 1);
    ASSERT_TRUE(t.Lookup(newcomer)) << i;
    EXPECT_FALSE(t.Lookup(expected[static_cast<std::size_t>(i)])) << i;
    for (std::size_t j = static_cast<std::size_t>(i) + 1; j < expected.size(); ++j) {
      EXPECT_TRUE(t.Lookup(expected[j])) << i << " " << j;
    }
  }
}

TEST(TopK, TopOrdersAndCuts) {
  TopK t = Small(3, 10);
  ObserveN(t, "b", 2);
  ObserveN(t, "a", 2);
  ObserveN(t, "c", 5);
  ObserveN(t, "d", 1);
  for (int64_t n : {int64_t{0}, int64_t{99}, int64_t{3}}) {
    auto top = t.Top(n);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].Key, "c");
    EXPECT_EQ(top[1].Key, "a");
    EXPECT_EQ(top[2].Key, "b");
  }
  EXPECT_EQ(t.Top(1).size(), 1u);
  EXPECT_EQ(t.Distinct(), 4);
  EXPECT_TRUE(TopK().Top(0).empty());
}

TEST(TopK, FoldsBytesTimesAndVisitors) {
  TopK t = Small(5, 5, true);
  t.Observe("k", 100, HLLHash("v1"), 2.5);
  t.Observe("k", 50, HLLHash("v2"), 7.5);
  t.Observe("k", 1, HLLHash("v1"), std::nan(""));
  t.Observe("k", 1, 0, std::numeric_limits<double>::infinity());
  auto e = t.Lookup("k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Hits, 4);
  EXPECT_EQ(e->Bytes, 152);
  EXPECT_EQ(e->Visitors, 2u);
  EXPECT_TRUE(std::isfinite(e->RespTimeSumMs));
  EXPECT_TRUE(std::isfinite(e->RespTimeMaxMs));

  TopK off = Small(5, 5, false);
  off.Observe("k", 1, HLLHash("v"), 1);
  EXPECT_EQ(off.Lookup("k")->Visitors, 0u);
  TopK zero = Small(5, 5, true);
  zero.Observe("k", 1, 0, 1);
  EXPECT_EQ(zero.Lookup("k")->Visitors, 0u);
}

TEST(TopK, BytesSaturate) {
  TopK t = Small(5, 5);
  t.Observe("k", std::numeric_limits<int64_t>::max(), 0, 0);
  t.Observe("k", std::numeric_limits<int64_t>::max(), 0, 0);
  EXPECT_EQ(t.Lookup("k")->Bytes, std::numeric_limits<int64_t>::max());
}

// A Zipf stream: the heaviest keys of the sketch match the exact ranking
// and every count lies within its bounds.
TEST(TopK, ZipfStreamAgainstExactCounts) {
  std::mt19937_64 rng(42);
  const int kKeys = 20000;
  std::discrete_distribution<int> dist = Zipf(kKeys, 1.1);
  TopKOptions o;
  o.K = 50;
  TopK t = NewTopK(o);
  std::map<std::string, int64_t> exact;
  const int kObs = 200000;
  for (int i = 0; i < kObs; ++i) {
    std::string key = "/page/" + std::to_string(dist(rng));
    exact[key]++;
    t.Observe(key, 1, 0, 0);
  }
  ASSERT_TRUE(t.Overflowed());
  EXPECT_EQ(t.Total(), kObs);
  std::vector<std::pair<int64_t, std::string>> ranked;
  for (auto& [k, n] : exact) ranked.emplace_back(-n, k);
  std::sort(ranked.begin(), ranked.end());
  auto top = t.Top(0);
  ASSERT_EQ(top.size(), 50u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(top[i].Key, ranked[i].second) << i;
  ExpectBounds(t, exact);
  EXPECT_GE(t.Distinct(), t.Len());
  EXPECT_NEAR(double(t.Distinct()), double(exact.size()), exact.size() * 0.1);
}

TEST(TopK, EvictsTheLeastAfterAStoredCountIsLowered) {
  // A stored counter can hold more hits than its sketch gives a key; the
  // key's next occurrence lowers them to the estimate, and the next
  // eviction must then see it as the least it has become.
  TopKOptions o;
  o.K = o.Capacity = 8;
  o.SketchWidth = 1024;  // wide enough for exact estimates of nine keys
  TopK t(o);
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 10 * (i + 1); ++j) t.Observe("k" + std::to_string(i), 1, 0, 0);
  }
  ASSERT_TRUE(t.Overflowed());
  // k0 gave way to k8; k1, the least left, is also first in key order, so
  // its hits follow its 32-bit length and its key in the blob.
  ASSERT_FALSE(t.Lookup("k0"));
  ASSERT_EQ(t.Top(0).back().Key, "k1");
  std::string blob = t.MarshalBinary();
  blob.replace(31 + 4 + 2, 8, std::string("\0\0\0\0\0\0\x03\xe8", 8));
  ASSERT_TRUE(t.UnmarshalBinary(blob));
  ASSERT_EQ(t.Lookup("k1")->Hits, 1000);
  t.Observe("k1", 1, 0, 0);
  ASSERT_EQ(t.Lookup("k1")->Hits, 21);

  std::vector<TopKEntry> before = t.Top(0);
  for (int i = 0; i < 100 && !t.Lookup("newcomer"); ++i) t.Observe("newcomer", 1, 0, 0);
  ASSERT_TRUE(t.Lookup("newcomer"));
  EXPECT_EQ(t.Lookup("newcomer")->Hits, 22);
  EXPECT_FALSE(t.Lookup("k1"));
  for (const auto& e : before) {
    if (e.Key != "k1") {
      EXPECT_TRUE(t.Lookup(e.Key)) << e.Key;
    }
  }
}

// After many evictions every tracked key is still found when it comes
// again: it counts on from its own entry instead of taking another's place.
TEST(TopK, TrackedKeysStayFoundThroughEvictions) {
  TopKOptions o;
  o.K = 300;
  o.Capacity = 300;
  o.SketchWidth = 256;
  TopK t(o);
  std::mt19937_64 rng(9);
  for (int i = 0; i < 40000; ++i) {
    // Skewed: light keys keep evicting each other around the heavy ones.
    int k = static_cast<int>(rng() % 3000) * static_cast<int>(rng() % 4) / 3;
    t.Observe("key-" + std::to_string(k), 1, 0, 1);
  }
  // Every tracked key, and only those, can be looked up after the churn.
  int found = 0;
  for (int k = 0; k < 4000; ++k) found += t.Lookup("key-" + std::to_string(k)).has_value();
  EXPECT_EQ(found, t.Len());
  TopK other = t.Clone();
  t.Merge(other);  // trims through the heap as well
  ASSERT_TRUE(t.Overflowed());
  for (const auto& e : t.Top(0)) {
    t.Observe(e.Key, 1, 0, 1);
    auto after = t.Lookup(e.Key);
    ASSERT_TRUE(after) << e.Key;
    EXPECT_GT(after->Hits, e.Hits) << e.Key;
    ASSERT_EQ(t.Len(), 300);
  }
}

TEST(TopK, SketchCellsSaturate) {
  TopK t = Small(1, 1);
  t.Observe("a", 0, 0, 0);
  t.Observe("b", 0, 0, 0);  // switches to the sketch
  TopK big = Small(1, 1);
  big.Observe("a", 0, 0, 0);
  TopK huge = Small(1, 1);
  for (int i = 0; i < 2; ++i) huge.Observe("b", 0, 0, 0);
  // Fold a count far above 2^32 through a merge of exact entries.
  std::string blob = huge.MarshalBinary();
  ByteWriter w;
  // K=1 Capacity=1 exact counter with one key "a" of 2^40 hits.
  w.U8(1);
  w.U8(0);
  w.U8(8);
  w.U32(1);
  w.U32(1);
  w.U32(2048);
  w.U32(4);
  w.I64(int64_t{1} << 40);
  w.U32(1);
  w.U32(1);
  w.Bytes("a");
  w.I64(int64_t{1} << 40);
  w.I64(0);
  w.I64(0);
  w.F64(0);
  w.F64(0);
  w.U8(0);
  TopK heavy;
  ASSERT_TRUE(heavy.UnmarshalBinary(w.Take()));
  t.Merge(heavy);
  t.Merge(heavy);
  EXPECT_EQ(t.Estimate("a"), 4294967295u);
  EXPECT_EQ(t.Lookup("a")->Hits, (int64_t{1} << 41) + 1);
}

TEST(TopK, MergeExactStaysExactThenOverflowsKeepingHeaviest) {
  TopK p = Small(3, 3);
  TopK q = Small(3, 3);
  ObserveN(p, "a", 5);
  ObserveN(p, "b", 1);
  ObserveN(q, "a", 1);
  ObserveN(q, "c", 2);
  p.Merge(q);
  EXPECT_FALSE(p.Overflowed());
  EXPECT_EQ(p.Lookup("a")->Hits, 6);
  EXPECT_EQ(p.Total(), 9);
  EXPECT_EQ(q.Lookup("a")->Hits, 1);  // other unchanged

  TopK r = Small(3, 3);
  ObserveN(r, "d", 1);
  ObserveN(r, "e", 1);
  p.Merge(r);
  EXPECT_TRUE(p.Overflowed());
  EXPECT_EQ(p.Len(), 3);
  // b, d and e tie at 1: the smaller key b is kept.
  EXPECT_TRUE(p.Lookup("a"));
  EXPECT_TRUE(p.Lookup("c"));
  EXPECT_TRUE(p.Lookup("b"));
}

TEST(TopK, MergeOverflowedSumsCellsAndBoundsTheCounts) {
  TopK p = Small(2, 2);
  TopK q = Small(2, 2);
  Counts truth;
  for (int i = 0; i < 50; ++i) {
    for (auto [t, key] :
         {std::pair{&p, "k" + std::to_string(i % 7)}, std::pair{&q, "k" + std::to_string(i % 5)}}) {
      t->Observe(key, 1, 0, 0);
      truth[key]++;
    }
  }
  ASSERT_TRUE(p.Overflowed());
  ASSERT_TRUE(q.Overflowed());
  std::vector<uint32_t> sum = p.sketch_cells();
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += q.sketch_cells()[i];
  p.Merge(q);
  EXPECT_EQ(p.sketch_cells(), sum);
  EXPECT_EQ(p.Total(), 100);
  // The estimate bounds every key: no hits beyond it.
  for (const auto& e : p.Top(0)) EXPECT_LE(e.Hits, int64_t{p.Estimate(e.Key)});
  EXPECT_LE(p.Len(), 2);
  ExpectBounds(p, truth);
}

TEST(TopK, MergeFoldsSketchesOfOtherGeometries) {
  // A sketch folds onto any width that divides its own, so sketches of
  // different geometries meet on the greatest common divisor of their
  // widths in the rows both have, and no occurrence of either is lost:
  // every estimate still bounds its key.
  struct Case {
    int64_t p_width, p_depth, q_width, q_depth, width, depth;
  };
  const std::vector<Case> cases = {
      {16, 2, 64, 2, 16, 2},
      {64, 4, 16, 2, 16, 2},
      {48, 3, 64, 4, 16, 3},
      {7, 2, 5, 2, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.p_width) + "x" + std::to_string(c.p_depth) + " + " +
                 std::to_string(c.q_width) + "x" + std::to_string(c.q_depth));
    auto make = [](int64_t width, int64_t depth) {
      TopKOptions o;
      o.K = o.Capacity = 2;
      o.SketchWidth = width;
      o.SketchDepth = depth;
      return NewTopK(o);
    };
    TopK p = make(c.p_width, c.p_depth);
    TopK q = make(c.q_width, c.q_depth);
    Counts truth;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 400; ++i) {
      TopK& t = i % 3 == 0 ? q : p;
      std::string key = "k" + std::to_string(rng() % 40 * (rng() % 3) / 2);
      t.Observe(key, 1, 0, 0);
      truth[key]++;
    }
    ASSERT_TRUE(p.Overflowed());
    ASSERT_TRUE(q.Overflowed());
    // Cell (r, k) of either goes to cell (r, k mod width) of the result.
    std::vector<uint32_t> want(static_cast<std::size_t>(c.depth * c.width));
    for (const TopK* t : {&p, &q}) {
      for (int64_t r = 0; r < c.depth; ++r) {
        for (int64_t k = 0; k < t->sketch_width(); ++k) {
          want[static_cast<std::size_t>(r * c.width + k % c.width)] +=
              t->sketch_cells()[static_cast<std::size_t>(r * t->sketch_width() + k)];
        }
      }
    }
    p.Merge(q);
    EXPECT_EQ(p.sketch_width(), c.width);
    EXPECT_EQ(p.sketch_depth(), c.depth);
    EXPECT_EQ(p.sketch_cells(), want);
    for (const auto& [key, n] : truth) EXPECT_GE(int64_t{p.Estimate(key)}, n) << key;
    ExpectBounds(p, truth);
  }
  // An exact receiver takes the other's sketch as it is, with its own
  // counts added.
  TopKOptions o;
  o.K = o.Capacity = 1;
  o.SketchWidth = 64;
  TopK q = NewTopK(o);
  ObserveN(q, "a", 2);
  ObserveN(q, "c", 4);
  TopK e = Small(10, 10);
  ObserveN(e, "a", 2);
  e.Merge(q);
  EXPECT_TRUE(e.Overflowed());
  EXPECT_EQ(e.sketch_width(), 64);
  EXPECT_EQ(e.Estimate("a"), 4u);
  ExpectBounds(e, {{"a", 4}, {"c", 4}});
}

// Skewed keys over many small counters, used as buckets and windows use
// them: filled one occurrence at a time or in groups, some staying exact,
// with two sketch geometries; merged in a row as a query merges its
// buckets, and pairwise; a merged counter counted into again, stored and
// read back. Every key stays within its bounds at every step.
TEST(TopK, BoundsHoldThroughObservationsAndMerges) {
  const int kKeys = 5000;
  std::discrete_distribution<int> dist = Zipf(kKeys, 1.05);
  std::mt19937_64 rng(2024);
  auto key = [&] { return "/p/" + std::to_string(dist(rng)) + ".js"; };
  struct Part {
    TopK t;
    Counts truth;
  };
  auto add = [](Counts& into, const Counts& from) {
    for (const auto& [k, n] : from) into[k] += n;
  };
  std::vector<Part> parts;
  for (int i = 0; i < 24; ++i) {
    TopKOptions o;
    o.K = 20;
    o.Capacity = 60;
    o.SketchWidth = i % 4 == 3 ? 96 : 256;
    o.SketchDepth = i % 5 == 4 ? 3 : 4;
    Part p{TopK(o), {}};
    const int n = i % 6 == 0 ? 30 : 300 + static_cast<int>(rng() % 1500);
    for (int r = 0; r < n; ++r) {
      std::string k = key();
      int times = i % 3 == 0 ? 1 + static_cast<int>(rng() % 3) : 1;
      if (times == 1) {
        p.t.Observe(k, 1, 0, 0);
      } else {
        std::vector<double> rts(static_cast<std::size_t>(times), 1.0);
        TopK::Occurrences occ;
        occ.n = times;
        occ.rts = rts;
        p.t.ObserveN(k, HLLHash(k), occ);
      }
      p.truth[k] += times;
    }
    ASSERT_EQ(p.t.Overflowed(), i % 6 != 0) << i;
    SCOPED_TRACE("part " + std::to_string(i));
    ExpectBounds(p.t, p.truth);
    parts.push_back(std::move(p));
  }
  Part row{parts[0].t.Clone(), parts[0].truth};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    SCOPED_TRACE("row through part " + std::to_string(i));
    row.t.Merge(parts[i].t);
    add(row.truth, parts[i].truth);
    ExpectBounds(row.t, row.truth);
  }
  std::vector<Part> level;
  for (const Part& p : parts) level.push_back(Part{p.t.Clone(), p.truth});
  while (level.size() > 1) {
    SCOPED_TRACE("pairwise, " + std::to_string(level.size()) + " left");
    std::vector<Part> next;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      level[i].t.Merge(level[i + 1].t);
      add(level[i].truth, level[i + 1].truth);
      ExpectBounds(level[i].t, level[i].truth);
      next.push_back(std::move(level[i]));
    }
    if (level.size() % 2 == 1) next.push_back(std::move(level.back()));
    level = std::move(next);
  }
  EXPECT_EQ(level[0].t.Total(), row.t.Total());
  {
    SCOPED_TRACE("merged with itself");
    Part twice{row.t.Clone(), row.truth};
    twice.t.Merge(twice.t);
    add(twice.truth, row.truth);
    ExpectBounds(twice.t, twice.truth);
  }
  for (int r = 0; r < 3000; ++r) {
    std::string k = key();
    row.t.Observe(k, 1, 0, 0);
    row.truth[k]++;
  }
  SCOPED_TRACE("merged, then observed");
  ExpectBounds(row.t, row.truth);
  TopK back;
  ASSERT_TRUE(back.UnmarshalBinary(row.t.MarshalBinary()));
  ExpectBounds(back, row.truth);
  for (int r = 0; r < 3000; ++r) {
    std::string k = key();
    back.Observe(k, 1, 0, 0);
    row.truth[k]++;
  }
  ExpectBounds(back, row.truth);
}

TEST(TopK, RenamedKeysFoldAndKeepTheirBounds) {
  // Exact: two keys onto one, two others trading places.
  TopK t = Small(10, 40, true);
  t.Observe("/a?t=1", 10, HLLHash("v1"), 1);
  t.Observe("/a?t=2", 20, HLLHash("v2"), 3);
  t.Observe("/a?t=2", 20, HLLHash("v3"), 2);
  t.Observe("x", 1, 0, 0);
  t.Observe("y", 1, 0, 0);
  t.Observe("y", 1, 0, 0);
  auto rename = [](std::string_view k) -> std::optional<std::string> {
    if (k.starts_with("/a?t=")) return std::string("/a?t=*");
    if (k == "x") return std::string("y");
    if (k == "y") return std::string("x");
    return std::nullopt;
  };
  EXPECT_EQ(t.RenameKeys(rename), 4);
  ExpectSameRows(t.Top(0),
                 {{"/a?t=*", 3, 0, 3, 50, 6, 3}, {"x", 2, 0, 0, 2, 0, 0}, {"y", 1, 0, 0, 1, 0, 0}},
                 true);
  EXPECT_EQ(t.Total(), 6);

  // Overflowed: the tracked keys of every tenth page move onto one key,
  // which holds their occurrences within its bounds, as later observations,
  // evictions and a blob keep them.
  const int kKeys = 3000;
  std::discrete_distribution<int> dist = Zipf(kKeys, 1.05);
  std::mt19937_64 rng(7);
  TopKOptions o;
  o.K = 20;
  o.Capacity = 60;
  o.SketchWidth = 256;
  TopK s(o);
  Counts truth;
  auto observe = [&](int n) {
    for (int r = 0; r < n; ++r) {
      std::string k = "/p/" + std::to_string(dist(rng)) + ".js";
      s.Observe(k, 1, 0, 0);
      truth[k]++;
    }
  };
  observe(5000);
  ASSERT_TRUE(s.Overflowed());
  int64_t moved_truth = 0, moved = 0;
  for (auto it = truth.begin(); it != truth.end();) {
    if (std::stoi(it->first.substr(3)) % 10 != 0 || !s.Lookup(it->first)) {
      ++it;
      continue;
    }
    moved_truth += it->second;
    it = truth.erase(it);
    ++moved;
  }
  ASSERT_GT(moved, 1);
  EXPECT_EQ(s.RenameKeys([](std::string_view k) -> std::optional<std::string> {
    if (std::stoi(std::string(k.substr(3))) % 10 != 0) return std::nullopt;
    return std::string("/p/masked.js");
  }),
            moved);
  truth["/p/masked.js"] = moved_truth;
  ExpectBounds(s, truth);
  observe(5000);
  ExpectBounds(s, truth);
  TopK back;
  ASSERT_TRUE(back.UnmarshalBinary(s.MarshalBinary()));
  ExpectBounds(back, truth);
}

TEST(TopK, MergeIntoSketchKeepsTheBestOfAllCandidates) {
  // Into an overflowed counter, a merge is: q's entries folded in, a key
  // that only one side tracks raised (hits and error alike) by the other
  // side's bound for keys it does not track, then only the capacity's best
  // kept (most hits, then the smaller key). Built here from the counters'
  // public views.
  enum class Receiver {
    kOverflowed,
    kExact,  // takes q's sketch
    // Overflowed, read from a blob that holds more entries than its
    // capacity (a file can say anything).
    kCrowdedBlob,
  };
  struct Case {
    const char* name;
    int64_t q_cap;
    int64_t q_width;  // sketch geometry of q (0: the default)
    int q_keys;
    int q_observations;
    bool q_overflowed;
    Receiver receiver = Receiver::kOverflowed;
  };
  const std::vector<Case> cases = {
      {"exact other, mostly new keys", 1000, 0, 300, 600, false},
      {"overflowed other, same sketch", 40, 256, 300, 3000, true},
      {"overflowed other, smaller sketch", 40, 64, 300, 3000, true},
      {"overflowed other, larger sketch", 40, 4096, 300, 3000, true},
      {"exact receiver, overflowed other", 40, 256, 300, 3000, true, Receiver::kExact},
      {"receiver over its capacity, exact other", 1000, 0, 300, 600, false, Receiver::kCrowdedBlob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(21);
    auto fill = [&](TopK& t, int keys, int n, int shift) {
      for (int i = 0; i < n; ++i) {
        int k = static_cast<int>(rng() % static_cast<uint64_t>(keys)) *
                    static_cast<int>(rng() % 3) / 2 +
                shift;
        t.Observe("k" + std::to_string(k), static_cast<int64_t>(rng() % 100), 0,
                  static_cast<double>(rng() % 100) / 4);
      }
    };
    TopKOptions po;
    po.K = po.Capacity = c.receiver == Receiver::kOverflowed ? 50
                         : c.receiver == Receiver::kExact    ? 100
                                                             : 150;
    po.SketchWidth = 256;
    TopK p(po);
    fill(p, c.receiver == Receiver::kExact ? 100 : 200, 2000, 0);
    ASSERT_EQ(p.Overflowed(), c.receiver != Receiver::kExact);
    // Every entry of the receiver, whatever its K.
    const std::vector<TopKEntry> p_entries = p.Top(0);
    int64_t keep = po.Capacity;
    if (c.receiver == Receiver::kCrowdedBlob) {
      std::string blob = p.MarshalBinary();
      ASSERT_GT(p.Len(), 50);
      // K and Capacity: big-endian 32-bit fields after three bytes.
      for (std::size_t at : {std::size_t{3}, std::size_t{7}}) {
        blob.replace(at, 4, std::string("\0\0\0\x32", 4));
      }
      ASSERT_TRUE(p.UnmarshalBinary(blob));
      ASSERT_EQ(p.options().Capacity, 50);
      ASSERT_GT(p.Len(), 50);
      keep = 50;
    }
    TopKOptions qo;
    qo.K = qo.Capacity = c.q_cap;
    qo.SketchWidth = c.q_width;
    TopK q(qo);
    fill(q, c.q_keys, c.q_observations, 100);
    ASSERT_EQ(q.Overflowed(), c.q_overflowed);
    TopK merged = p.Clone();
    merged.Merge(q);

    std::map<std::string, TopKEntry> want;
    for (const auto& e : p_entries) {
      TopKEntry& w = want[e.Key] = e;
      if (!q.Lookup(e.Key)) {
        w.Hits += q.AbsentBound(e.Key);
        w.HitsError += q.AbsentBound(e.Key);
      }
    }
    for (const auto& e : q.Top(0)) {
      auto [it, fresh] = want.try_emplace(e.Key, e);
      TopKEntry& w = it->second;
      if (fresh) {
        w.Hits += p.AbsentBound(e.Key);
        w.HitsError += p.AbsentBound(e.Key);
        continue;
      }
      w.Hits += e.Hits;
      w.HitsError += e.HitsError;
      w.Bytes += e.Bytes;
      w.RespTimeSumMs += e.RespTimeSumMs;
      w.RespTimeMaxMs = std::max(w.RespTimeMaxMs, e.RespTimeMaxMs);
    }
    std::vector<TopKEntry> rows;
    for (auto& [key, w] : want) rows.push_back(w);
    std::sort(rows.begin(), rows.end(), [](const TopKEntry& a, const TopKEntry& b) {
      return a.Hits != b.Hits ? a.Hits > b.Hits : a.Key < b.Key;
    });
    // A candidate left out is still bounded, through the untracked bound.
    for (std::size_t i = static_cast<std::size_t>(keep); i < rows.size(); ++i) {
      EXPECT_GE(merged.AbsentBound(rows[i].Key), rows[i].Hits) << rows[i].Key;
    }
    rows.resize(std::min<std::size_t>(rows.size(), static_cast<std::size_t>(keep)));
    EXPECT_EQ(merged.Len(), static_cast<int64_t>(rows.size()));
    ExpectSameRows(merged.Top(0), rows, false);
    EXPECT_EQ(merged.Total(), p.Total() + q.Total());
  }
}

TEST(TopK, CloneIsDeepAndResetEmpties) {
  TopK t = Small(2, 2, true);
  for (int i = 0; i < 10; ++i) t.Observe("k" + std::to_string(i % 3), 1, HLLHash("v"), 1);
  ASSERT_TRUE(t.Overflowed());
  std::string before = t.MarshalBinary();
  TopK c = t.Clone();
  EXPECT_EQ(c.MarshalBinary(), before);
  t.Observe("k0", 1, HLLHash("w"), 1);
  EXPECT_EQ(c.MarshalBinary(), before);
  EXPECT_NE(t.MarshalBinary(), before);
  t.Reset();
  EXPECT_EQ(t.Total(), 0);
  EXPECT_EQ(t.Len(), 0);
  EXPECT_FALSE(t.Overflowed());
  EXPECT_EQ(t.options().K, 2);
  EXPECT_EQ(t.MemoryBytes(), 176);
}

TEST(TopK, BlobRoundTrip) {
  for (int distinct : {0, 3, 40}) {
    TopK t = Small(4, 8, true);
    for (int i = 0; i < 200; ++i) {
      t.Observe("key" + std::to_string(i % (distinct ? distinct : 1)), i,
                HLLHash(std::to_string(i)), i * 0.5);
    }
    if (distinct == 0) t.Reset();
    std::string blob = t.MarshalBinary();
    TopK back;
    ASSERT_TRUE(back.UnmarshalBinary(blob)) << distinct;
    EXPECT_EQ(back.Total(), t.Total());
    EXPECT_EQ(back.Overflowed(), t.Overflowed());
    EXPECT_EQ(back.sketch_cells(), t.sketch_cells());
    EXPECT_EQ(back.options().K, 4);
    EXPECT_EQ(back.options().Capacity, 8);
    EXPECT_TRUE(back.options().TrackVisitors);
    ExpectSameRows(back.Top(0), t.Top(0), true);
    EXPECT_EQ(back.MarshalBinary(), blob);
    EXPECT_EQ(back.Distinct(), t.Distinct());
  }
}

TEST(TopK, GoldenBlob) {
  TopK t = Small(2, 2);
  t.Observe("b", 7, 0, 1.5);
  t.Observe("a", 3, 0, 0.5);
  t.Reset();  // drops the distinct counter: no section 4
  t.Observe("a", 3, 0, 0.5);
  std::string blob = t.MarshalBinary();
  ByteWriter w;
  w.U8(1);
  w.U8(4);
  w.U8(8);
  w.U32(2);
  w.U32(2);
  w.U32(2048);
  w.U32(4);
  w.I64(1);
  w.U32(1);
  w.U32(1);
  w.Bytes("a");
  w.I64(1);
  w.I64(0);
  w.I64(3);
  w.F64(0.5);
  w.F64(0.5);
  w.U8(0);
  HLL d = NewHLLPrecision(12);
  d.AddHash(HLLHash("a"));
  std::string db = d.MarshalBinary();
  w.U8(1);
  w.U32(uint32_t(db.size()));
  w.Bytes(db);
  EXPECT_EQ(blob, w.Take());
}

std::string Header(uint8_t flags, int32_t count) {
  ByteWriter w;
  w.U8(1);
  w.U8(flags);
  w.U8(8);
  w.U32(2);
  w.U32(2);
  w.U32(2048);
  w.U32(4);
  w.I64(0);
  w.U32(uint32_t(count));
  return w.Take();
}

std::string Entry(const std::string& key, int32_t klen, uint8_t presence) {
  ByteWriter w;
  w.U32(uint32_t(klen));
  w.Bytes(key);
  for (int i = 0; i < 3; ++i) w.I64(1);
  w.F64(0);
  w.F64(0);
  w.U8(presence);
  return w.Take();
}

// A stored counter may track a key its distinct counter never saw; counting
// that key again must still reach the distinct counter, whether the blob is
// read directly or merged into another counter.
TEST(TopK, KeyFromBlobWithoutDistinctIsCountedAsDistinct) {
  const std::string blob = Header(0, 1) + Entry("a", 1, 0);
  for (bool via_merge : {false, true}) {
    TopK t = Small(2, 2);
    if (via_merge) {
      TopK stored;
      ASSERT_TRUE(stored.UnmarshalBinary(blob));
      t.Merge(stored);
    } else {
      ASSERT_TRUE(t.UnmarshalBinary(blob));
    }
    t.Observe("a", 0, 0, 0);
    t.Observe("b", 0, 0, 0);
    t.Observe("c", 0, 0, 0);  // overflows: Distinct now reads the counter
    ASSERT_TRUE(t.Overflowed()) << via_merge;
    EXPECT_EQ(t.Distinct(), 3) << via_merge;
  }
}

TEST(TopK, RejectsCorruptBlobsAndStaysUnchanged) {
  const char* kCorrupt = "webstats: corrupt TopK binary encoding";
  std::string nan_entry;
  {
    ByteWriter w;
    w.U32(1);
    w.Bytes("n");
    for (int i = 0; i < 3; ++i) w.I64(1);
    w.F64(std::nan(""));
    w.F64(0);
    w.U8(0);
    nan_entry = w.Take();
  }
  const std::string sketch4x4 = std::string("\0\0\0\4\0\0\0\4", 8) + std::string(64, '\0');
  struct Case {
    const char* name;
    std::string blob;
    const char* error;
  };
  std::vector<Case> cases = {
      {"empty", "", kCorrupt},
      {"version 2", "\x02", "webstats: unsupported TopK binary version"},
      {"short header", Header(0, 0).substr(0, 20), kCorrupt},
      {"trailing byte", Header(0, 0) + "x", kCorrupt},
      {"negative count", Header(0, -1), kCorrupt},
      {"count beyond length", Header(0, 1000000), kCorrupt},
      {"duplicate key", Header(0, 2) + Entry("a", 1, 0) + Entry("a", 1, 0), kCorrupt},
      {"negative key length", Header(0, 1) + Entry("a", -1, 0), kCorrupt},
      {"presence 2", Header(0, 1) + Entry("a", 1, 2), kCorrupt},
      {"sketch width 0", Header(2, 0) + std::string("\0\0\0\1\0\0\0\0", 8), kCorrupt},
      {"sketch larger than blob",
       Header(2, 0) + std::string("\0\0\0\4\0\0\0\4", 8) + std::string(60, '\0'), kCorrupt},
      {"non-finite time", Header(0, 1) + nan_entry, kCorrupt},
      {"bad visitor blob", Header(0, 1) + Entry("a", 1, 1) + std::string("\0\0\0\3\1\3\0", 7),
       "webstats: corrupt HLL binary encoding"},
      {"unsupported distinct blob", Header(4, 0) + std::string("\1\0\0\0\7\2\x0c\0\0\0\0\0", 12),
       "webstats: unsupported HLL binary version"},
      {"untracked bound without a sketch", Header(8, 0) + std::string(7, '\0') + "\1", kCorrupt},
      {"negative untracked bound", Header(2 | 8, 0) + sketch4x4 + std::string(8, '\xff'), kCorrupt},
      {"short untracked bound", Header(2 | 8, 0) + sketch4x4 + std::string(4, '\0'), kCorrupt},
  };
  for (const auto& c : cases) {
    TopK t = Small(3, 3);
    t.Observe("keep", 1, 0, 0);
    std::string before = t.MarshalBinary();
    auto st = t.UnmarshalBinary(c.blob);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(t.MarshalBinary(), before) << c.name;
  }
  // A well-formed sketch of 4 x 4 cells is accepted, with an untracked
  // bound or without.
  TopK ok;
  EXPECT_TRUE(ok.UnmarshalBinary(Header(2, 0) + sketch4x4));
  EXPECT_TRUE(ok.Overflowed());
  EXPECT_TRUE(ok.UnmarshalBinary(Header(2 | 8, 0) + sketch4x4 + std::string(7, '\0') + "\5"));
}

TEST(TopK, BlobsCarryTheBounds) {
  // An overflowed counter's blob says that its errors bound the
  // over-counts (flag 16). Without the flag it was written before they
  // did: only its hits are trusted, and each error reads as the whole count.
  TopK t = Small(3, 3);
  for (int i = 0; i < 60; ++i) t.Observe("k" + std::to_string(i % 4 == 0 ? 0 : i % 11), 1, 0, 0);
  ASSERT_TRUE(t.Overflowed());
  const std::string blob = t.MarshalBinary();
  ASSERT_EQ(blob[1] & 0x18, 0x10);
  std::string legacy = blob;
  legacy[1] = static_cast<char>(legacy[1] & ~0x10);
  TopK old;
  ASSERT_TRUE(old.UnmarshalBinary(legacy));
  std::vector<TopKEntry> want = t.Top(0);
  ASSERT_FALSE(want.empty());
  for (auto& e : want) e.HitsError = e.Hits;
  ExpectSameRows(old.Top(0), want, false);
  EXPECT_EQ(old.MarshalBinary()[1] & 0x10, 0x10);
  // An exact counter's blob has neither section nor flag (see GoldenBlob).

  // A merged counter can hold an untracked bound above its least hits
  // (there, 5 + 5 of keys that neither side kept, and the candidates left
  // out at 5); its blob carries the bound (flag 8, the last 8 bytes).
  TopK p = Small(2, 2), q = Small(2, 2);
  for (auto [t2, keys] : {std::pair{&p, "abc"}, std::pair{&q, "def"}}) {
    ObserveN(*t2, std::string(1, keys[0]), 5);
    ObserveN(*t2, std::string(1, keys[1]), 5);
    ObserveN(*t2, std::string(1, keys[2]), 5);  // turned away at 1 to 5
  }
  p.Merge(q);
  ASSERT_EQ(p.Len(), 2);
  ASSERT_EQ(p.Top(0).back().Hits, 5);
  const std::string merged = p.MarshalBinary();
  EXPECT_EQ(merged[1] & 0x18, 0x18);
  ByteWriter ten;
  ten.I64(10);
  EXPECT_EQ(merged.substr(merged.size() - 8), ten.Take());
  TopK back;
  ASSERT_TRUE(back.UnmarshalBinary(merged));
  EXPECT_EQ(back.MarshalBinary(), merged);
  // Keys neither side kept: up to 10 each now.
  ExpectBounds(back, {{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}, {"e", 5}, {"f", 5}});
}

TEST(TopK, MemoryEstimateTracksEntries) {
  TopK t = Small(10, 10, true);
  int64_t base = t.MemoryBytes();
  t.Observe("abc", 1, HLLHash("v"), 1);
  TopK recount;
  ASSERT_TRUE(recount.UnmarshalBinary(t.MarshalBinary()));
  EXPECT_GT(t.MemoryBytes(), base + 136 + 3);
  // The kept running figure equals one recomputed from scratch, minus
  // capacity differences of the copied vectors.
  EXPECT_EQ(t.Clone().MemoryBytes(), recount.MemoryBytes());
}

}  // namespace
}  // namespace nv::webstats

namespace nv::webstats {
namespace {

struct Occ {
  int64_t bytes;
  const char* visitor;  // nullptr: no visitor
  double rt;
};

// n occurrences from n different visitors: past the sparse limit of the
// visitor counters, so they are unions of dense counters.
std::vector<Occ> ManyVisitors(int n) {
  // Built once: the occurrences point into these texts.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 1000; ++i) v.push_back("v" + std::to_string(i));
    return v;
  }();
  std::vector<Occ> out;
  for (int i = 0; i < n; ++i)
    out.push_back(Occ{1, names.at(static_cast<std::size_t>(i)).c_str(), 0.5});
  return out;
}

struct Group {
  std::string key;
  std::vector<Occ> occ;
};

// Counts a group occurrence by occurrence, or all at once.
void ObserveOneByOne(TopK& t, const Group& g) {
  for (const Occ& o : g.occ) t.Observe(g.key, o.bytes, o.visitor ? HLLHash(o.visitor) : 0, o.rt);
}

void ObserveAtOnce(TopK& t, const Group& g) {
  TopK::Occurrences occ;
  std::vector<double> rts;
  HLL visitors = NewHLLPrecision(t.options().VisitorPrecision);
  occ.n = static_cast<int64_t>(g.occ.size());
  for (const Occ& o : g.occ) {
    occ.bytes += o.bytes;
    rts.push_back(o.rt);
    occ.rtMax = std::max(occ.rtMax, o.rt);
    if (o.visitor) visitors.AddHash(HLLHash(o.visitor));
  }
  occ.rts = rts;
  occ.visitors = &visitors;
  t.ObserveN(g.key, HLLHash(g.key), occ);
}

std::vector<Occ> Repeat(int n, int64_t bytes, double rt) {
  return std::vector<Occ>(static_cast<std::size_t>(n), Occ{bytes, "v", rt});
}

TEST(TopK, ObserveNMatchesSingleObservations) {
  // Times that are not whole milliseconds: their float sums depend on the
  // order of additions, which ObserveN keeps.
  const std::vector<Occ> mixed = {
      {100, "v1", 0.1}, {50, "v2", 0.2}, {7, "v1", 0.7}, {1, nullptr, 1e16}, {3, "v3", 1.0}};
  struct Case {
    const char* name;
    int64_t cap;
    std::vector<Group> before;  // observed one by one into both counters
    std::vector<Group> groups;  // one by one into the first, at once into the second
    bool same_blob;             // otherwise: same counts, sketch and totals
  };
  const std::vector<Case> cases = {
      {"new key, exact", 4, {}, {{"a", mixed}}, true},
      {"tracked key, exact",
       4,
       {{"a", mixed}, {"b", mixed}},
       {{"a", mixed}, {"b", Repeat(1, 5, 0.3)}},
       true},
      {"fills to capacity, stays exact", 2, {{"a", mixed}}, {{"b", mixed}}, true},
      {"many visitors",
       4,
       {{"a", ManyVisitors(40)}, {"b", ManyVisitors(90)}},
       {{"a", ManyVisitors(300)}, {"b", ManyVisitors(30)}, {"c", ManyVisitors(200)}},
       true},
      // The key that switches to the sketch ties the root at first and
      // beats it later: its hits and error bound are those of one by one,
      // its bytes and times include the occurrences before it was tracked.
      {"crosses capacity, key tracked",
       2,
       {{"a", Repeat(3, 1, 1)}, {"b", Repeat(1, 1, 1)}},
       {{"c", mixed}},
       false},
      {"crosses capacity, key stays out",
       2,
       {{"a", Repeat(3, 1, 1)}, {"b", Repeat(2, 1, 1)}},
       {{"c", Repeat(2, 9, 0.1)}},
       true},
      {"overflowed, tracked key",
       2,
       {{"a", Repeat(3, 1, 1)}, {"b", Repeat(2, 1, 1)}, {"c", Repeat(1, 1, 1)}},
       {{"b", mixed}, {"a", mixed}},
       true},
      {"overflowed, key evicts root",
       2,
       {{"a", Repeat(5, 1, 1)}, {"b", Repeat(2, 1, 1)}, {"c", Repeat(1, 1, 1)}},
       {{"d", mixed}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TopK one = Small(2, c.cap, true);
    TopK all = Small(2, c.cap, true);
    for (const auto& g : c.before) {
      ObserveOneByOne(one, g);
      ObserveOneByOne(all, g);
    }
    for (const auto& g : c.groups) {
      ObserveOneByOne(one, g);
      ObserveAtOnce(all, g);
    }
    if (c.same_blob) {
      EXPECT_EQ(one.MarshalBinary(), all.MarshalBinary());
      EXPECT_EQ(one.MemoryBytes(), all.MemoryBytes());
      continue;
    }
    EXPECT_TRUE(all.Overflowed());
    EXPECT_EQ(one.Total(), all.Total());
    EXPECT_EQ(one.Distinct(), all.Distinct());
    EXPECT_EQ(one.sketch_cells(), all.sketch_cells());
    auto a = one.Top(0), b = all.Top(0);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].Key, b[i].Key);
      EXPECT_EQ(a[i].Hits, b[i].Hits);
      EXPECT_EQ(a[i].HitsError, b[i].HitsError);
    }
  }
}

TEST(TopK, ObserveManyMatchesObserveNInTurn) {
  // The distinct counter takes ObserveMany's new keys in one merge (or all
  // keys' words, when the caller hands them over); what it holds, and the
  // memory it reports, must be what ObserveN in turn leaves, including
  // across its switch to the dense form (past 1,024 keys).
  struct Case {
    const char* name;
    int64_t cap;
    int keys;    // distinct keys in the stream
    int rounds;  // ObserveMany calls, each over every key
  };
  const std::vector<Case> cases = {
      {"few keys, exact", 100, 5, 3},
      {"distinct counter turns dense", 4096, 3000, 2},
      {"overflowed with evictions", 50, 2000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TopK one = Small(c.cap, c.cap, true);
    TopK many = Small(c.cap, c.cap, true);
    TopK given = Small(c.cap, c.cap, true);
    std::mt19937_64 rng(5);
    for (int r = 0; r < c.rounds; ++r) {
      std::vector<std::string> keys;
      std::vector<std::vector<double>> rts;
      std::vector<HLL> visitors;
      std::vector<TopK::Keyed> items;
      std::vector<uint32_t> words;
      for (int k = 0; k < c.keys; ++k) {
        keys.push_back("k" + std::to_string(rng() % static_cast<uint64_t>(c.keys * 2)));
        int n = 1 + static_cast<int>(rng() % 3);
        rts.emplace_back(static_cast<std::size_t>(n), 0.5);
        visitors.push_back(NewHLLPrecision(8));
        visitors.back().AddHash(rng());
      }
      for (std::size_t k = 0; k < keys.size(); ++k) {
        // A key drawn twice in a round appears twice, as two deltas would.
        TopK::Keyed it;
        it.key = keys[k];
        it.hash = HLLHash(keys[k]);
        it.occ.n = static_cast<int64_t>(rts[k].size());
        it.occ.bytes = 10;
        it.occ.rts = rts[k];
        it.occ.rtMax = 0.5;
        it.occ.visitors = &visitors[k];
        items.push_back(it);
        words.push_back(HLLEncodeHash(it.hash));
        one.ObserveN(it.key, it.hash, it.occ);
      }
      many.ObserveMany(items);
      HLLSortSparse(&words);
      given.ObserveMany(items, &words);
      for (const TopK* t : {&many, &given}) {
        ASSERT_EQ(one.MarshalBinary(), t->MarshalBinary());
        ASSERT_EQ(one.MemoryBytes(), t->MemoryBytes());
        ASSERT_EQ(one.Distinct(), t->Distinct());
      }
    }
  }
}

}  // namespace
}  // namespace nv::webstats
