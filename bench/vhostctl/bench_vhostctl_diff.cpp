// Diff of N model sites against N live vhosts matched by server name (the
// live keys differ from the site ids, so every match goes through the name
// index), with expected hashes rendered as the service's default differ does.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <memory>
#include <string>

#include "vhostctl/differ/differ.h"

namespace {

using nv::vhostctl::differ::HashEngine;
namespace model = nv::vhostctl::model;
namespace live = nv::vhostctl::live;

struct Fixture {
  model::Bundle bundle;
  live::Snapshot snapshot;
};

Fixture Make(int n) {
  Fixture f;
  f.bundle.Version = "v1";
  f.bundle.Sites.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string id = "site-" + std::to_string(i);
    model::Site s;
    s.ID = id;
    s.Kind = "http";
    s.Enabled = true;
    s.ServerNames = {id + ".example", "www." + id + ".example"};
    s.Upstreams = {{"app-" + std::to_string(i), 8080, "http"}};
    f.bundle.Sites.push_back(std::move(s));
    live::SiteSnapshot l;
    l.ID = "live-" + std::to_string(i);
    l.Hash = std::string(64, 'a');
    l.File = "/etc/nginx/sites-enabled/" + l.ID + ".conf";
    l.ServerNames = {"WWW." + id + ".example", id + ".example"};
    l.Managed = true;
    f.snapshot.Sites[l.ID] = std::move(l);
  }
  return f;
}

void BM_Diff(benchmark::State& state) {
  Fixture f = Make(static_cast<int>(state.range(0)));
  HashEngine engine(std::make_shared<nv::vhostctl::render::BundleRenderer>(
                        nv::vhostctl::render::DefaultOptions(), nv::WallClock()),
                    nv::WallClock());
  for (auto _ : state) {
    auto r = engine.Diff(nv::Context(), &f.bundle, &f.snapshot);
    if (!r || r->Entries.size() != f.bundle.Sites.size()) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Diff)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity();

// The same without rendering: the matching alone.
void BM_DiffNoRenderer(benchmark::State& state) {
  Fixture f = Make(static_cast<int>(state.range(0)));
  HashEngine engine(nullptr, nv::WallClock());
  for (auto _ : state) {
    auto r = engine.Diff(nv::Context(), &f.bundle, &f.snapshot);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DiffNoRenderer)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Growth from 5,000 to 50,000 sites as one figure: rounds of ten diffs of
// 5,000 sites alternate with one of 50,000, timed in this thread's CPU
// time, so that load from other processes shifts both sides alike. The
// "growth" counter is the time of the large diff over the small one
// (10 would be linear), its result freed inside the timing as a caller
// frees it; "growth_diff" and "growth_free" split it into the diff itself
// and freeing what it returned. "growth_walk" is the same figure for one
// read of every string of the inputs: what plain linear work over data
// that outgrows the caches costs on the machine at hand.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_DiffGrowth(benchmark::State& state) {
  Fixture small = Make(5000);
  Fixture large = Make(50000);
  HashEngine engine(std::make_shared<nv::vhostctl::render::BundleRenderer>(
                        nv::vhostctl::render::DefaultOptions(), nv::WallClock()),
                    nv::WallClock());
  struct Times {
    double diff = 0, free = 0;
  };
  auto once = [&](Fixture& f) {
    Times t;
    double start = ThreadSeconds();
    {
      auto r = engine.Diff(nv::Context(), &f.bundle, &f.snapshot);
      t.diff = ThreadSeconds() - start;
      if (!r || r->Entries.size() != f.bundle.Sites.size()) state.SkipWithError("unexpected result");
      benchmark::DoNotOptimize(r);
      start = ThreadSeconds();
    }
    t.free = ThreadSeconds() - start;
    return t;
  };
  auto walk = [](const Fixture& f) {
    double start = ThreadSeconds();
    std::size_t sum = 0;
    auto touch = [&](const std::string& s) { sum += s.size() + (s.empty() ? 0 : s[0]); };
    for (const auto& site : f.bundle.Sites) {
      touch(site.ID);
      for (const auto& n : site.ServerNames) touch(n);
    }
    for (const auto& [key, site] : f.snapshot.Sites) {
      touch(key);
      touch(site.Hash);
      touch(site.File);
      for (const auto& n : site.ServerNames) touch(n);
    }
    benchmark::DoNotOptimize(sum);
    return ThreadSeconds() - start;
  };
  double walk_small = 1e9, walk_large = 1e9;
  Times best_small{1e9, 1e9}, best_large{1e9, 1e9};
  double best_small_total = 1e9, best_large_total = 1e9;
  for (auto _ : state) {
    Times sum;
    for (int i = 0; i < 10; ++i) {
      Times t = once(small);
      sum.diff += t.diff / 10;
      sum.free += t.free / 10;
    }
    Times large_t = once(large);
    double w = 0;
    for (int i = 0; i < 10; ++i) w += walk(small) / 10;
    walk_small = std::min(walk_small, w);
    walk_large = std::min(walk_large, walk(large));
    best_small_total = std::min(best_small_total, sum.diff + sum.free);
    best_large_total = std::min(best_large_total, large_t.diff + large_t.free);
    best_small = {std::min(best_small.diff, sum.diff), std::min(best_small.free, sum.free)};
    best_large = {std::min(best_large.diff, large_t.diff), std::min(best_large.free, large_t.free)};
  }
  state.counters["ms_5000"] = best_small_total * 1e3;
  state.counters["ms_50000"] = best_large_total * 1e3;
  state.counters["growth"] = best_large_total / best_small_total;
  state.counters["growth_diff"] = best_large.diff / best_small.diff;
  state.counters["growth_free"] = best_large.free / best_small.free;
  state.counters["growth_walk"] = walk_large / walk_small;
}
BENCHMARK(BM_DiffGrowth)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
