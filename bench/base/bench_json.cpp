// Throughput of the JSON reader, writer and raw scanner on a bundle-sized
// document (a few thousand sites with hosts, rules and numbers).
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace {

std::string MakeBundle(int sites) {
  nv::json::OrderedJson doc;
  doc["version"] = "sha256:0123456789abcdef";
  auto& list = doc["sites"] = nv::json::OrderedJson::array();
  for (int i = 0; i < sites; ++i) {
    nv::json::OrderedJson s;
    s["name"] = "site-" + std::to_string(i);
    s["hosts"] = {"www.example-" + std::to_string(i) + ".test",
                  "example-" + std::to_string(i) + ".test"};
    s["upstream"] = {{"address", "10.0.0." + std::to_string(i % 250)}, {"port", 8080 + i % 10}};
    s["waf"] = {{"mode", "block"}, {"paranoia", 2}, {"score", 0.75 + i * 1e-3}};
    s["rules"] = nv::json::OrderedJson::array();
    for (int r = 0; r < 5; ++r) {
      s["rules"].push_back({{"path", "/api/<v" + std::to_string(r) + ">"}, {"limit", 100 * r}});
    }
    list.push_back(std::move(s));
  }
  return *nv::json::Encode(doc);
}

const std::string& Bundle() {
  // A function-local static is built on the first call only and shared by all the benchmarks, so
  // building the bundle is never timed.
  static const std::string text = MakeBundle(2000);
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = Bundle();
  for (auto _ : state) benchmark::DoNotOptimize(nv::json::ParseOrdered(text));
  // Bytes per iteration are the document's size, so the report shows throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_Encode(benchmark::State& state) {
  const std::string& text = Bundle();
  // Parsed once outside the loop. state.range(0) comes from Arg(0) or Arg(2) and is passed as
  // Encode's second argument.
  auto doc = *nv::json::ParseOrdered(text);
  for (auto _ : state)
    benchmark::DoNotOptimize(nv::json::Encode(doc, static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(2);

void BM_RawMember(benchmark::State& state) {
  // The signature member comes after the whole bundle text.
  std::string text = "{\"type\":\"apply\",\"bundle\":" + Bundle() + ",\"signature\":\"AAAA\"}";
  for (auto _ : state) benchmark::DoNotOptimize(nv::json::RawMember(text, "signature"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawMember);

}  // namespace
