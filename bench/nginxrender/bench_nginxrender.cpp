// Render time for large policies, next to the time nginx itself needs to
// check the 1,000-site tree (`nginx -t`): rendering should stay well under a
// tenth of that check.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "testing/nginx/nginx_harness.h"

namespace {

using nv::nginxpolicy::Policy;

Policy Sites(int n) {
  Policy p;
  p.proxy.emplace();
  p.proxy->upstreams.emplace();
  auto& up = (*p.proxy->upstreams)["app"];
  up.nodes.emplace();
  for (int i = 0; i < 3; ++i) {
    nv::nginxpolicy::ProxyNode node;
    node.host = fmt::format("10.0.0.{}", i + 1);
    node.port = 8080;
    up.nodes->push_back(node);
  }
  p.sites.emplace();
  p.sites->enable = true;
  p.sites->items.emplace();
  for (int i = 0; i < n; ++i) {
    nv::nginxpolicy::Site s;
    s.enable = true;
    s.id = fmt::format("site-{}", i);
    s.server_names = std::vector<std::string>{fmt::format("s{}.example.test", i),
                                              fmt::format("www.s{}.example.test", i)};
    s.https_redirect = i % 2 == 0;
    s.maintenance = i % 10 == 0;
    s.proxy_read_timeout = 30;
    nv::nginxpolicy::SiteRedirect r;
    r.name = "old";
    r.enable = true;
    r.source = "/old.html";
    r.destination = "/new";
    r.status = "301";
    s.redirects.push_back(r);
    s.locations = std::vector<nv::nginxpolicy::SiteLocation>{
        {.path = "/", .handler = "proxy", .upstream = "app"},
        {.path = "/static", .handler = "static", .root = "/srv/static"}};
    p.sites->items->push_back(std::move(s));
  }
  return p;
}

Policy Blocklist(int n) {
  Policy p;
  p.blocklists.emplace();
  p.blocklists->enable = true;
  p.blocklists->items.emplace();
  for (int i = 0; i < n; ++i) {
    p.blocklists->items->push_back(
        {.enable = true, .cidr = fmt::format("10.{}.{}.0/24", (i >> 8) & 255, i & 255)});
  }
  return p;
}

nv::nginxrender::Options Opts(const std::string& generated) {
  nv::nginxrender::Options o;
  o.ActiveGeneratedDir = generated;
  o.CertsDir = "/nonexistent/certs";
  o.AcmeWebroot = "/var/lib/norvale/acme-webroot";
  return o;
}

void BM_RenderSites(benchmark::State& state) {
  Policy p = Sites(static_cast<int>(state.range(0)));
  auto o = Opts("/var/lib/norvale/active/generated");
  for (auto _ : state) {
    auto a = nv::nginxrender::Render(p, o);
    if (!a) state.SkipWithError(a.error().message().c_str());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RenderSites)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_RenderBlocklist(benchmark::State& state) {
  Policy p = Blocklist(static_cast<int>(state.range(0)));
  auto o = Opts("/var/lib/norvale/active/generated");
  for (auto _ : state) {
    auto a = nv::nginxrender::Render(p, o);
    if (!a) state.SkipWithError(a.error().message().c_str());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RenderBlocklist)->Arg(100000)->Unit(benchmark::kMillisecond);

// The real check of the same 1,000-site tree, for comparison.
void BM_NginxCheck1000Sites(benchmark::State& state) {
  std::string why;
  if (!nv::testing::nginx::Harness::Available(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  nv::testing::nginx::Harness h;
  auto o = Opts(h.GeneratedDir());
  auto a = nv::nginxrender::Render(Sites(1000), o);
  if (!a || !h.WriteTree(a->Files)) {
    state.SkipWithError("render or write failed");
    return;
  }
  for (auto _ : state) {
    auto r = h.Test();
    if (!r.ok) state.SkipWithError(r.output.c_str());
  }
}
BENCHMARK(BM_NginxCheck1000Sites)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
