// Costs of the statistics' hot paths: counters, one record into all four
// rings, and queries over saturated rings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "webstats/counters/rings.h"
#include "webstats/engine/query.h"
#include "webstats/ingest/mask.h"

namespace nv::webstats {
namespace {

std::vector<uint64_t> Hashes(std::size_t n) {
  std::vector<uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = HLLHash("visitor-" + std::to_string(i));
  return out;
}

void BM_HLLAdd(benchmark::State& state) {
  auto hashes = Hashes(1 << 16);
  HLL h = NewHLLPrecision(12);
  std::size_t i = 0;
  for (auto _ : state) {
    h.AddHash(hashes[i++ & 0xffff]);
  }
  benchmark::DoNotOptimize(h.Count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HLLAdd);

void BM_HLLMergeDense(benchmark::State& state) {
  auto hashes = Hashes(20000);
  HLL a = NewHLLPrecision(12), b = NewHLLPrecision(12);
  for (std::size_t i = 0; i < hashes.size(); ++i) (i % 2 ? a : b).AddHash(hashes[i]);
  for (auto _ : state) {
    HLL c = a.Clone();
    c.Merge(b);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_HLLMergeDense);

void BM_HLLCountDense(benchmark::State& state) {
  auto hashes = Hashes(20000);
  HLL h = NewHLLPrecision(12);
  for (uint64_t x : hashes) h.AddHash(x);
  for (auto _ : state) benchmark::DoNotOptimize(h.Count());
}
BENCHMARK(BM_HLLCountDense);

std::vector<std::string> Keys(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back("/static/assets/file-" + std::to_string(i) + ".js");
  return out;
}

// Keys drawn from a Zipf distribution over `distinct` keys.
std::vector<std::size_t> ZipfStream(std::size_t distinct, std::size_t n, uint64_t seed) {
  std::vector<double> w(distinct);
  for (std::size_t i = 0; i < distinct; ++i) w[i] = 1.0 / std::pow(double(i + 1), 1.1);
  std::discrete_distribution<std::size_t> d(w.begin(), w.end());
  std::mt19937_64 rng(seed);
  std::vector<std::size_t> out(n);
  for (auto& x : out) x = d(rng);
  return out;
}

void BM_TopKObserve(benchmark::State& state) {
  const std::size_t distinct = static_cast<std::size_t>(state.range(0));
  auto keys = Keys(distinct);
  auto stream = ZipfStream(distinct, 1 << 16, 7);
  auto visitors = Hashes(4096);
  TopKOptions o;
  o.K = 500;  // capacity 2000
  o.TrackVisitors = true;
  TopK t(o);
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t k = stream[i & 0xffff];
    t.Observe(keys[k], 1024, visitors[i & 4095], 12.5);
    ++i;
  }
  state.counters["overflowed"] = t.Overflowed();
  state.SetItemsProcessed(state.iterations());
}
// 1000 keys stay below the capacity of 2000; 50000 go past it.
BENCHMARK(BM_TopKObserve)->Arg(1000)->Arg(50000);

struct Stream {
  std::vector<std::unique_ptr<Record>> records;
  std::vector<Observation> obs;
};

// A day of traffic at about one request per second per 1/rate: realistic
// key diversity for every panel.
Stream MakeStream(std::size_t n, TimePoint start, std::chrono::milliseconds step) {
  static const char* kBrowsers[] = {"Chrome 120", "Firefox 121", "Safari 17", "Edge 120", "curl"};
  static const char* kOS[] = {"Windows 10", "Mac OS X 14", "Linux", "Android 14", "iOS 17"};
  static const char* kCountries[] = {"US", "DE", "FR", "GB", "NL", "JP", "BR", "IN"};
  static const char* kMime[] = {"text/html", "application/json", "image/png", "text/css"};
  Stream s;
  auto uris = ZipfStream(5000, n, 1);
  auto ips = ZipfStream(20000, n, 2);
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = std::make_unique<Record>();
    r->Time = start + step * static_cast<int64_t>(i);
    r->URI = "/shop/catalog/item-" + std::to_string(uris[i]) + "?ref=home";
    r->Host = "site" + std::to_string(rng() % 20) + ".example.com";
    r->RemoteAddr = "198.51." + std::to_string(ips[i] / 256) + "." + std::to_string(ips[i] % 256);
    int codes[] = {200, 200, 200, 200, 304, 404, 500, 301};
    r->Status = codes[rng() % 8];
    r->Bytes = static_cast<int64_t>(rng() % 50000);
    r->RequestTime = double(rng() % 1000) / 1000.0;
    s.records.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Record& r = *s.records[i];
    Observation o;
    o.rec = &r;
    o.visitorHash = HLLHash(r.RemoteAddr + "|ua");
    o.notFound = r.Status == 404;
    o.failed = r.Status > 399;
    o.isStatic = uris[i] % 3 == 0;
    o.hour = 12;
    o.browser = kBrowsers[rng() % 5];
    o.os = kOS[rng() % 5];
    o.country = kCountries[rng() % 8];
    o.asn = "AS" + std::to_string(64500 + rng() % 40);
    if (rng() % 2) {
      o.referrer = "https://search.example/q=" + std::to_string(rng() % 300);
      o.refSite = "search.example";
    }
    o.mime = kMime[rng() % 4];
    o.tls = "TLSv1.3 / TLS_AES_128_GCM_SHA256";
    if (rng() % 10 == 0) o.utm = "campaign-" + std::to_string(rng() % 5);
    o.cacheStatus = rng() % 2 ? "HIT" : "MISS";
    o.visitorDay = "2026-03-10";
    s.obs.push_back(std::move(o));
  }
  return s;
}

const TimePoint kStart = FromUnixSeconds(1773100800);

// Feeds a chunk the way the engine's ingest does.
void ObserveChunk(RingSet& set, const BucketOptions& o, std::span<const Observation> chunk) {
  set.ObserveBatch(o, chunk);
}

// Records into all four rings in the engine's chunks of 1,024, at a given
// rate of records per second (which decides how many share a second).
void BM_RingSetObserve(benchmark::State& state) {
  const std::size_t n = 1 << 17;
  const std::size_t chunk = 1024;
  const auto step = std::chrono::microseconds(1000000 / state.range(0));
  // Built once per rate: the benchmark runs this function several times.
  static std::map<int64_t, Stream> streams;
  auto it = streams.find(state.range(0));
  if (it == streams.end()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(step);
    it = streams.emplace(state.range(0), MakeStream(n, kStart, ms)).first;
  }
  const Stream& s = it->second;
  ManualClock clock(kStart + std::chrono::hours(48));
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  std::size_t i = 0;
  int64_t records = 0;
  for (auto _ : state) {
    ObserveChunk(set, o, std::span<const Observation>(s.obs).subspan(i, chunk));
    records += static_cast<int64_t>(chunk);
    i += chunk;
    if (i == n) {
      i = 0;
      state.PauseTiming();
      set = RingSet(300, 180, 168, 31, clock);
      state.ResumeTiming();
    }
  }
  state.counters["ns_per_record"] = benchmark::Counter(
      double(records), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_RingSetObserve)->Arg(1000)->Arg(20)->Unit(benchmark::kMicrosecond);

// The first `rings` of the four rings (live, minute, hour, day) with the
// engine's default slots; none leaves only the grouping of each second's
// records that every ring's update starts from.
RingSet FirstRings(int64_t rings, const Clock& clock) {
  if (rings >= 4) return RingSet(300, 180, 168, 31, clock);
  const int64_t slots[4] = {300, 180, 168, 31};
  RingSet set(clock);
  for (int64_t i = 0; i < rings; ++i) {
    set.SetRing(Ring(RingKinds()[static_cast<std::size_t>(i)], slots[i]));
  }
  return set;
}

// The same chunks into rings that have run for a while: the live ring has
// wrapped, the minute and hour buckets in use are past their counters'
// capacities, and old buckets are being replaced rather than the heap
// growing. The stream is replayed lap after lap with its times moved on by
// the lap's length (the clock moving with them). The second argument is how
// many rings are fed (4: the goal's measure; fewer: what each ring adds).
void BM_RingSetObserveSteady(benchmark::State& state) {
  const std::size_t n = 1 << 17;
  const std::size_t chunk = 1024;
  const auto step = std::chrono::milliseconds(1000 / state.range(0));
  const auto lap = step * static_cast<int64_t>(n);
  Stream s = MakeStream(n, kStart, step);
  std::vector<TimePoint> base;
  for (const auto& r : s.records) base.push_back(r->Time);
  int64_t laps = 0;
  auto next_lap = [&] {
    ++laps;
    for (std::size_t k = 0; k < n; ++k) s.records[k]->Time = base[k] + lap * laps;
  };
  ManualClock clock(kStart + std::chrono::hours(1));
  RingSet set = FirstRings(state.range(1), clock);
  BucketOptions o;
  // Warm-up: four laps (about nine minutes at 1,000 records a second).
  for (int w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < n; i += chunk)
      set.ObserveBatch(o, std::span<const Observation>(s.obs).subspan(i, chunk));
    next_lap();
    clock.Advance(lap);
  }
  std::size_t i = 0;
  int64_t records = 0;
  for (auto _ : state) {
    set.ObserveBatch(o, std::span<const Observation>(s.obs).subspan(i, chunk));
    records += static_cast<int64_t>(chunk);
    i += chunk;
    if (i == n) {
      i = 0;
      state.PauseTiming();
      next_lap();
      clock.Advance(lap);
      state.ResumeTiming();
    }
  }
  state.counters["ns_per_record"] = benchmark::Counter(
      double(records), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["future_dropped"] = double(set.FutureDropped());
  if (const Ring* live = set.FindRing(kRingLive)) {
    state.counters["late_dropped"] = double(live->LateDropped());
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_RingSetObserveSteady)
    ->Args({1000, 4})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3);

// One record at a time through the single-record path.
void BM_RingSetObserveSingle(benchmark::State& state) {
  const std::size_t n = 1 << 17;
  static const Stream s = MakeStream(n, kStart, std::chrono::milliseconds(50));
  ManualClock clock(kStart + std::chrono::hours(48));
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  std::size_t i = 0;
  for (auto _ : state) {
    set.Observe(o, s.obs[i % n]);
    if (++i % n == 0) {
      state.PauseTiming();
      set = RingSet(300, 180, 168, 31, clock);
      state.ResumeTiming();
    }
  }
  state.counters["ns_per_record"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingSetObserveSingle)->Unit(benchmark::kNanosecond);

// Masking one record's keys (URI, Referer, Host) before it is counted, by
// shape of request: what every access-log line pays.
void BM_MaskRequestKeys(benchmark::State& state) {
  struct Shape {
    const char* uri;
    const char* referer;
  };
  static const Shape kShapes[] = {
      {"/section12/page340.css", ""},                                        // plain path
      {"/section3/page17.html?utm_campaign=c4", "https://ref7.example/p3"},  // common
      {"/search?q=red+shoes&page=2&sort=price&lang=en", "https://shop.example/list?cat=9"},
      {"/login?password=hunter2&next=%2Faccount", "https://user:pw@ref.example/#access_token=t"},
      {"/a%2Fb%253Fc?x=%E2%82%AC&y=%2526token%253Dz", "-"},  // escapes, twice encoded
  };
  const Shape& shape = kShapes[state.range(0)];
  Record r;
  for (auto _ : state) {
    r.URI = shape.uri;
    r.Referer = shape.referer;
    r.Host = "shop.example";
    MaskRequestKeys(&r);
    benchmark::DoNotOptimize(r.URI);
  }
  state.SetLabel(shape.uri);
}
BENCHMARK(BM_MaskRequestKeys)->DenseRange(0, 4)->Unit(benchmark::kNanosecond);

// Queries over saturated rings: 24 full hourly buckets, 180 minutes.
void BM_Resolve(benchmark::State& state, const char* panel, const char* window) {
  const std::size_t n = 400000;
  ManualClock clock(kStart + std::chrono::hours(24));
  Stream s = MakeStream(n, kStart + std::chrono::milliseconds(1), std::chrono::milliseconds(216));
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  for (const auto& ob : s.obs) set.Observe(o, ob);
  Query q;
  q.Panel = panel;
  q.Window = window;
  for (auto _ : state) {
    auto r = Resolve(set, clock.Now() - std::chrono::milliseconds(1), {}, q);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_Resolve, requests_24h, "requests", "24h")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resolve, overall_24h, "overall", "24h")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resolve, hosts_3h, "hosts", "3h")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resolve, status_codes_live, "status_codes", "live")
    ->Unit(benchmark::kMillisecond);

// The live window at 1,000 records a second: 300 one-second buckets merged,
// the requests counter past its capacity after a few of them (what every
// runtime snapshot asks under the engine's lock).
void BM_ResolveLive(benchmark::State& state, const char* panel) {
  const std::size_t n = 300000;
  const TimePoint start = kStart + std::chrono::hours(24);
  ManualClock clock(start + std::chrono::seconds(300));
  Stream s = MakeStream(n, start, std::chrono::milliseconds(1));
  RingSet set(300, 180, 168, 31, clock);
  BucketOptions o;
  for (std::size_t i = 0; i < n; i += 1024) {
    std::size_t len = std::min<std::size_t>(1024, n - i);
    set.ObserveBatch(o, std::span<const Observation>(s.obs).subspan(i, len));
  }
  Query q;
  q.Panel = panel;
  q.Window = "live";
  for (auto _ : state) {
    auto r = Resolve(set, clock.Now() - std::chrono::milliseconds(1), {}, q);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_ResolveLive, requests, "requests")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResolveLive, hosts, "hosts")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nv::webstats
