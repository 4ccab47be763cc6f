// Render time for large policies, next to the time nginx itself needs to
// check the 1,000-site tree (`nginx -t`): rendering should stay well under a
// tenth of that check.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <string_view>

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
  o.Clock = &nv::WallClock();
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

// The rendered tree as nginx would load it, or one of two references: the
// same tree with the engine's hand-over locations in every site (as the
// tree was written before they followed the policy), and the same sites as
// plain server blocks (no server include, no log directives).
enum class TreeShape { kRendered, kHandOverEverywhere, kPlainBlocks };

void Reshape(std::vector<nv::nginxrender::File>& files, TreeShape shape) {
  for (auto& f : files) {
    if (shape == TreeShape::kHandOverEverywhere && f.Path == "openresty/norvale_server.conf" &&
        f.Content.find("@norvale_static") == std::string::npos) {
      f.Content +=
          "\nlocation @norvale_static {\n    expires $norvale_static_expires;\n"
          "    root $norvale_static_root;\n}\n"
          "\nlocation @norvale_proxy {\n    proxy_set_header Host $norvale_header_host;\n"
          "    proxy_pass $norvale_proxy_scheme://norvale_dynamic;\n    proxy_ssl_verify off;\n}\n";
    }
    if (shape == TreeShape::kPlainBlocks && f.Path == "openresty/norvale_sites.conf") {
      std::string kept;
      std::size_t pos = 0;
      while (pos < f.Content.size()) {
        std::size_t end = f.Content.find('\n', pos);
        if (end == std::string::npos) end = f.Content.size();
        std::string_view line(f.Content.data() + pos, end - pos);
        bool drop = line.find("norvale_server.conf") != std::string_view::npos ||
                    line.find("access_log ") != std::string_view::npos ||
                    line.find("error_log ") != std::string_view::npos ||
                    line.find("set $norvale_app_id") != std::string_view::npos;
        if (!drop) kept.append(line).push_back('\n');
        pos = end + 1;
      }
      f.Content = std::move(kept);
    }
  }
}

// The real check of the 1,000-site tree (and of its references), for
// comparison. nginx's own CPU time is reported as child_cpu_s, steadier
// than wall time on a loaded machine.
void BM_NginxCheck1000Sites(benchmark::State& state) {
  std::string why;
  if (!nv::testing::nginx::Harness::Available(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  nv::testing::nginx::Harness h;
  auto o = Opts(h.GeneratedDir());
  auto a = nv::nginxrender::Render(Sites(1000), o);
  if (!a) {
    state.SkipWithError("render failed");
    return;
  }
  Reshape(a->Files, static_cast<TreeShape>(state.range(0)));
  if (!h.WriteTree(a->Files)) {
    state.SkipWithError("write failed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto r = h.Test();
    getrusage(RUSAGE_CHILDREN, &after);
    if (!r.ok) state.SkipWithError(r.output.c_str());
    auto secs = [](const rusage& u) {
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    cpu += secs(after) - secs(before);
  }
  state.counters["child_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NginxCheck1000Sites)
    ->ArgName("shape")  // 0 rendered, 1 hand-over locations everywhere, 2 plain blocks
    ->Arg(static_cast<int>(TreeShape::kRendered))
    ->Arg(static_cast<int>(TreeShape::kHandOverEverywhere))
    ->Arg(static_cast<int>(TreeShape::kPlainBlocks))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
