// What judging one site's custom ModSecurity rules with the library's parser
// costs: a file of N rules that all pass (one parse), and the same with one
// rule in a hundred refused (each found by its line or by halves), and with
// every rule refused, and with the second half refused (each refusal parses
// the rules kept above it again).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "nginxrender/internal.h"

namespace {

// Every `refused_every`-th rule (0: none; -1: the second half; -2: the
// second half, each a default for a phase the first of them already set) is
// one the parser refuses.
std::vector<std::string> Rules(int n, int refused_every) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const bool refused = refused_every < 0
                             ? i >= n / 2
                             : refused_every > 0 && i % refused_every == refused_every / 2;
    if (refused && refused_every == -2) {
      out.push_back(fmt::format("# default {}\nSecDefaultAction \"phase:2,log,pass\"\n", i));
      continue;
    }
    out.push_back(
        fmt::format("# rule {0}\nSecRule ARGS|REQUEST_HEADERS \"@rx (?i)evil{0}[a-z]+\" "
                    "\"id:{1},phase:2,deny,status:403,t:lowercase,{2}msg:'rule {0}'\"\n",
                    i, i + 1, refused ? "proxy:http://x.test/," : ""));
  }
  return out;
}

void BM_JudgeRuleFile(benchmark::State& state) {
  const auto rules = Rules(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (const auto& r : rules) bytes += r.size();
  for (auto _ : state) {
    auto v = nv::nginxrender::JudgeModSecurityRuleFiles({{"# header\n", rules}});
    benchmark::DoNotOptimize(v);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// Many sites with a few rules each: one child process for all.
void BM_JudgeManySites(benchmark::State& state) {
  std::vector<nv::nginxrender::ModSecurityRuleFile> files(static_cast<std::size_t>(state.range(0)),
                                                          {"# header\n", Rules(3, 0)});
  for (auto _ : state) {
    auto v = nv::nginxrender::JudgeModSecurityRuleFiles(files);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_JudgeManySites)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_JudgeRuleFile)
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 100})
    ->Args({5000, 0})
    ->Args({100, 1})
    ->Args({300, 1})
    ->Args({1000, 1})
    ->Args({200, -1})
    ->Args({1000, -1})
    ->Args({1000, -2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
