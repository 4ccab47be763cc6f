#include "nodeops/section_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

using namespace std::chrono_literals;

// A section computed from one file, whose result counts the runs.
struct OneFile {
  testing::TempDir dir;
  std::string path = dir.Write("input", "a");
  ManualClock clock{std::chrono::system_clock::now() + 10s};
  SectionCache<int> cache;
  int computed = 0;
  bool keep = true;

  OneFile() { SetTime(1600000000); }
  void SetTime(std::int64_t unix_seconds, long ns = 0) {
    const timespec t[2] = {{unix_seconds, ns}, {unix_seconds, ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
  int Get() {
    return cache.Get(
        clock,
        [this](const int&) {
          InputStamp s;
          s.AddFile(path);
          return std::optional(s);
        },
        [this] {
          return Computed<int>{++computed, keep};
        });
  }
};

TEST(SectionCache, KeptWhileTheInputsStayAndRefreshedAtTheBound) {
  OneFile f;
  EXPECT_EQ(f.Get(), 1);
  f.clock.Advance(kSectionMaxAge - 1s);
  EXPECT_EQ(f.Get(), 1) << "unchanged inputs, younger than the bound";
  f.clock.Advance(1s);
  EXPECT_EQ(f.Get(), 2) << "the bound is reached: computed although nothing changed";
  f.clock.Advance(10s);
  EXPECT_EQ(f.Get(), 2) << "the refreshed result is kept again";
  EXPECT_EQ(f.cache.runs(), 2u);
  EXPECT_EQ(f.cache.hits(), 2u);
}

TEST(SectionCache, ClockSetBackComputes) {
  OneFile f;
  EXPECT_EQ(f.Get(), 1);
  f.clock.Advance(-1h);
  EXPECT_EQ(f.Get(), 2);
}

TEST(SectionCache, WhatMakesItComputeAgain) {
  struct Case {
    std::string name;
    std::function<void(OneFile&)> change;
    bool again;
  } cases[] = {
      {"nothing", [](OneFile&) {}, false},
      {"modification time", [](OneFile& f) { f.SetTime(1600000100); }, true},
      {"same time, other size",
       [](OneFile& f) {
         ASSERT_TRUE(WriteFileInPlace(f.path, "ab", 0644));
         f.SetTime(1600000000);
       },
       true},
      {"replaced by rename, same size and time",
       [](OneFile& f) {
         const std::string other = f.dir.Write("other", "b");
         const timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), t, 0), 0);
         ASSERT_EQ(std::rename(other.c_str(), f.path.c_str()), 0);
       },
       true},
      {"removed", [](OneFile& f) { ASSERT_EQ(::unlink(f.path.c_str()), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneFile f;
    EXPECT_EQ(f.Get(), 1);
    c.change(f);
    EXPECT_EQ(f.Get(), c.again ? 2 : 1);
  }
}

TEST(SectionCache, WhatIsNeverKept) {
  {
    SCOPED_TRACE("a result that failed in part");
    OneFile f;
    f.keep = false;
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(f.Get(), i);
  }
  {
    SCOPED_TRACE("an input changed within the second before the run");
    OneFile f;
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(f.clock.Now().time_since_epoch())
            .count();
    const std::int64_t recent = now_ns - 500'000'000;
    f.SetTime(recent / 1'000'000'000, static_cast<long>(recent % 1'000'000'000));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(f.Get(), i);
    f.SetTime(now_ns / 1'000'000'000 - 2);
    EXPECT_EQ(f.Get(), 4);
    EXPECT_EQ(f.Get(), 4) << "an older change is kept";
  }
  {
    SCOPED_TRACE("no stamp");
    SectionCache<int> cache;
    ManualClock clock;
    int n = 0;
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(cache.Get(
                    clock, [](const int&) { return std::optional<InputStamp>(); },
                    [&] { return Computed<int>{++n}; }),
                i);
    }
  }
}

// A result that says when it stops holding is kept until then at most,
// and not at all when that time has come.
TEST(SectionCache, KeptUntilWhatItSaysStopsHolding) {
  struct Case {
    const char* name;
    std::chrono::seconds until;  // after the run's start
    std::chrono::seconds kept_for;
  } cases[] = {
      {"within the bound", 30s, 30s},
      {"beyond the bound", kSectionMaxAge + 1h, kSectionMaxAge},
      {"at the run's start", 0s, 0s},
      {"before it", -5s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneFile f;
    const auto until = f.clock.Now() + c.until;
    auto get = [&] {
      return f.cache.Get(
          f.clock,
          [&f](const int&) {
            InputStamp s;
            s.AddFile(f.path);
            return std::optional(s);
          },
          [&] {
            return Computed<int>{++f.computed, true, until};
          });
    };
    EXPECT_EQ(get(), 1);
    if (c.kept_for > 0s) {
      f.clock.Advance(c.kept_for - 1s);
      EXPECT_EQ(get(), 1);
      f.clock.Advance(1s);
    }
    EXPECT_EQ(get(), 2);
  }
}

// A stamp of values only (a pid, a generation): the result says which
// generation it was computed at, and the stamp refuses one that moved.
TEST(SectionCache, ValueStampRefusesAResultWhoseInputsMovedDuringTheRun) {
  SectionCache<std::pair<int, int>> cache;  // (generation seen before, run)
  ManualClock clock;
  int generation = 7, runs = 0;
  auto stamp = [&](const std::pair<int, int>& r) -> std::optional<InputStamp> {
    if (r.first != generation) return std::nullopt;
    InputStamp s;
    s.AddValue("generation", std::to_string(generation));
    return s;
  };
  auto compute_moving = [&] {
    std::pair<int, int> r{generation, ++runs};
    ++generation;  // the ruleset changes while it is listed
    return Computed<std::pair<int, int>>{r};
  };
  auto compute = [&] { return Computed<std::pair<int, int>>{{generation, ++runs}}; };
  EXPECT_EQ(cache.Get(clock, stamp, compute_moving).second, 1);
  EXPECT_EQ(cache.Get(clock, stamp, compute).second, 2) << "the moved result was not kept";
  EXPECT_EQ(cache.Get(clock, stamp, compute).second, 2);
  ++generation;
  EXPECT_EQ(cache.Get(clock, stamp, compute).second, 3);
}

}  // namespace
}  // namespace nv::nodeops

namespace nv::nodeops {
namespace {

// Sections kept from one first snapshot, each over a fingerprint the test
// moves at will; the runs each section made, by cycle.
struct PacedSections {
  explicit PacedSections(std::size_t n) : caches(n), inputs(n, 0), runs(n) {}
  ManualClock clock{std::chrono::system_clock::now() + 10s};
  RefreshPacer pacer;
  std::vector<std::unique_ptr<SectionCache<int>>> caches;
  std::vector<int> inputs;
  std::vector<std::vector<std::chrono::system_clock::time_point>> runs;

  void Make() {
    for (auto& c : caches) c = std::make_unique<SectionCache<int>>(kSectionMaxAge, &pacer);
  }
  // One cycle; how many sections computed in it.
  int Cycle() {
    pacer.NewCycle();
    int computed = 0;
    for (std::size_t i = 0; i < caches.size(); ++i) {
      caches[i]->Get(
          clock,
          [this, i](const int&) {
            InputStamp s;
            s.AddValue("input", std::to_string(inputs[i]));
            return std::optional(s);
          },
          [&, i] {
            ++computed;
            runs[i].push_back(clock.Now());
            return Computed<int>{inputs[i]};
          });
    }
    return computed;
  }
};

// Sections kept at once are not all refreshed at once later: past the first
// cycle, at most one is refreshed by age a cycle, none ever older than the
// bound, and the spread holds cycle after cycle.
TEST(RefreshPacer, RefreshesByAgeOneACycleEachWithinItsBound) {
  for (std::size_t sections : {1u, 4u, 6u}) {
    PacedSections p(sections);
    p.Make();
    EXPECT_EQ(p.Cycle(), static_cast<int>(sections));
    int most = 0, total = 0;
    for (int cycle = 1; cycle <= 200; ++cycle) {
      p.clock.Advance(10s);
      const int n = p.Cycle();
      most = std::max(most, n);
      total += n;
    }
    EXPECT_EQ(most, 1) << sections << " sections";
    for (std::size_t i = 0; i < sections; ++i) {
      const auto& r = p.runs[i];
      ASSERT_GE(r.size(), 2u);
      for (std::size_t k = 1; k < r.size(); ++k) {
        EXPECT_LE(r[k] - r[k - 1], kSectionMaxAge) << "section " << i << " run " << k;
      }
      EXPECT_LE(p.clock.Now() - r.back(), kSectionMaxAge) << "section " << i;
    }
    // 2000 s of cycles: every section at least once per bound.
    EXPECT_GE(total, static_cast<int>(sections) * 6) << sections << " sections";
  }
}

// A changed fingerprint refreshes its section at once, whatever the pacer
// has granted in the cycle; and a pacer whose owner starts no cycles grants
// nothing early.
TEST(RefreshPacer, ChangesDoNotWaitAndNoCyclesMeansTheBound) {
  PacedSections p(3);
  p.Make();
  EXPECT_EQ(p.Cycle(), 3);
  p.clock.Advance(kSectionMaxAge - kRefreshLead);
  EXPECT_EQ(p.Cycle(), 1) << "one section nearing the bound";
  p.inputs = {1, 1, 1};
  p.clock.Advance(10s);
  EXPECT_EQ(p.Cycle(), 3) << "every changed section, beyond the pacer's one";

  OneFile f;
  RefreshPacer idle;
  SectionCache<int> cache(kSectionMaxAge, &idle);
  auto get = [&] {
    return cache.Get(
        f.clock,
        [&](const int&) {
          InputStamp s;
          s.AddFile(f.path);
          return std::optional(s);
        },
        [&] { return Computed<int>{++f.computed}; });
  };
  EXPECT_EQ(get(), 1);
  f.clock.Advance(kSectionMaxAge - 1s);
  EXPECT_EQ(get(), 1);
  f.clock.Advance(1s);
  EXPECT_EQ(get(), 2);
}

}  // namespace
}  // namespace nv::nodeops
