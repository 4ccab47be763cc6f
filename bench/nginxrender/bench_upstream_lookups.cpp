// What a render's upstream names cost when their DNS server never answers,
// and when it answers at once: the names are looked up together under one
// budget, so any number of silent names costs about one lookup's limit (5 s)
// and never more than the budget (10 s), where one after another they cost
// 5 s each. The server is a UDP stub on loopback, asked through c-ares.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "dnscheck/dnscheck.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "testing/dns_stub.h"

namespace {

using nv::testing::DnsStub;

nv::nginxpolicy::Policy Upstream(int n, const std::string& domain) {
  nv::nginxpolicy::Policy p;
  p.proxy.emplace();
  p.proxy->upstreams.emplace();
  auto& up = (*p.proxy->upstreams)["app"];
  up.nodes.emplace();
  for (int i = 0; i < n; ++i) {
    nv::nginxpolicy::ProxyNode node;
    node.host = fmt::format("origin{}.{}", i, domain);
    up.nodes->push_back(node);
  }
  return p;
}

void Run(benchmark::State& state, bool silent) {
  const int n = static_cast<int>(state.range(0));
  const std::string domain = silent ? "silent.test" : "answers.test";
  std::map<std::string, std::vector<DnsStub::Answer>> table;
  for (int i = 0; i < n; ++i) {
    table[fmt::format("origin{}.{}", i, domain)] = {silent ? DnsStub::Silent()
                                                           : DnsStub::Addresses({"192.0.2.10"})};
  }
  DnsStub dns(table);
  const auto policy = Upstream(n, domain);
  nv::nginxrender::Options o;
  o.Clock = &nv::WallClock();
  o.ResolveHost = nv::dnscheck::NewResolveA(dns.server());
  o.IsLocal = [](const nv::IPAddr&) -> nv::Result<bool> { return false; };
  std::size_t left_out = 0;
  for (auto _ : state) {
    auto a = nv::nginxrender::Render(policy, o);
    if (!a) {
      state.SkipWithError(a.error().message().c_str());
      return;
    }
    left_out = a->Warnings.size();
  }
  state.counters["names"] = n;
  state.counters["nodes_left_out"] = static_cast<double>(left_out);
}

// Silent names ahead of 1,000 that answer, all asked at once on one channel
// as the system resolver asks them: how many of those that answer are
// answered, and what the whole costs (the silent names' own limit).
void BM_SilentAheadOfAnswering(benchmark::State& state) {
  const int silent = static_cast<int>(state.range(0));
  constexpr int kAnswering = 1000;
  std::map<std::string, std::vector<DnsStub::Answer>> table;
  std::vector<std::string> names;
  for (int i = 0; i < silent; ++i) {
    names.push_back(fmt::format("origin{}.silent.test", i));
    table[names.back()] = {DnsStub::Silent()};
  }
  for (int i = 0; i < kAnswering; ++i) {
    names.push_back(fmt::format("origin{}.answers.test", i));
    table[names.back()] = {DnsStub::Addresses({"192.0.2.10"})};
  }
  DnsStub dns(table);
  std::size_t answered = 0;
  for (auto _ : state) {
    auto got =
        nv::dnscheck::ResolveTogether(nv::Context::Background(), names, dns.server(), AF_INET,
                                      nv::dnscheck::kLookupTimeout, nv::dnscheck::kLookupBudget);
    answered = 0;
    for (const auto& r : got) answered += r && !r->empty() ? 1 : 0;
  }
  state.counters["silent"] = silent;
  state.counters["answered"] = static_cast<double>(answered);
}

void BM_SilentNames(benchmark::State& state) { Run(state, true); }
void BM_AnsweringNames(benchmark::State& state) { Run(state, false); }

}  // namespace

BENCHMARK(BM_SilentNames)
    ->Arg(4)
    ->Arg(12)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SilentAheadOfAnswering)
    ->Arg(64)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AnsweringNames)->Arg(12)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
