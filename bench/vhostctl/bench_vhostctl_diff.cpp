// Diff of N model sites against N live vhosts matched by server name (the
// live keys differ from the site ids, so every match goes through the name
// index), with expected hashes rendered as the service's default differ does.
#include <benchmark/benchmark.h>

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
  HashEngine engine(std::make_shared<nv::vhostctl::render::BundleRenderer>());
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
  HashEngine engine(nullptr);
  for (auto _ : state) {
    auto r = engine.Diff(nv::Context(), &f.bundle, &f.snapshot);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DiffNoRenderer)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
