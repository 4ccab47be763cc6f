// The safe apply of a 100,000-entry blocklist against `nft -f` of the same
// rendered script, inside a network namespace of its own (run as root):
//   bench_firewall_apply [entries]
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "commands/firewall_apply.h"
#include "firewallrender/render.h"
#include "testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using nv::commands::ProgramRun;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times the nft runs of the apply by what they do.
class TimedNft : public nv::commands::NftRunner {
 public:
  nv::commands::ExecNftRunner real;
  double snapshot = 0, load = 0, restore = 0;

  std::optional<std::string> Resolve() override { return real.Resolve(); }
  ProgramRun Run(const nv::Context& ctx, std::string_view in,
                 const std::vector<std::string>& args) override {
    const auto start = Clock::now();
    ProgramRun r = real.Run(ctx, in, args);
    const double s = Seconds(Clock::now() - start);
    if (args.size() >= 2 && args[0] == "list") snapshot += s;
    if (args.size() == 2 && args[0] == "-f" && args[1] == "-")
      restore += s;
    else if (args.size() == 2 && args[0] == "-f")
      load += s;
    return r;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  std::mt19937 rng(42);
  std::set<std::uint32_t> seen;
  nlohmann::json items = nlohmann::json::array();
  while (static_cast<int>(seen.size()) < n) {
    const std::uint32_t a = (rng() % 222 + 1) << 24 | (rng() & 0xffffff);
    if (!seen.insert(a).second) continue;
    items.push_back({{"enable", true},
                     {"cidr", std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
                                  std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255)}});
  }
  nv::testing::TempRoot root;
  nv::testing::TempDir dir;
  nv::paths::Paths p{root.etc(), root.var()};
  nlohmann::json doc = {{"blocklists", {{"enable", true}, {"items", items}}}};
  const std::string bundle =
      dir.Write("current.json", R"({"config_version":"v","bundle":)" + doc.dump() +
                                    R"(,"signature":"","issued_at":""})");
  std::vector<std::string> entries;
  for (const auto& i : items) entries.push_back(i["cidr"]);

  auto t0 = Clock::now();
  auto rendered = nv::firewallrender::RenderWithExtras(std::nullopt, entries, {}, {});
  const double render = Seconds(Clock::now() - t0);
  const std::string file = dir.Write("plain.nft", rendered->script);

  // The yardstick: nft -f of the same script over a table of the same size.
  nv::commands::ExecNftRunner nft;
  (void)nft.Run(nv::Context::Background(), "", {"-f", file});
  t0 = Clock::now();
  ProgramRun plain = nft.Run(nv::Context::Background(), "", {"-f", file});
  const double nft_f = Seconds(Clock::now() - t0);
  if (!plain.ok()) {
    std::fprintf(stderr, "nft -f: %s\n", plain.output.c_str());
    return 1;
  }

  TimedNft timed;
  nv::commands::FirewallApplyEnv env{.nft = &timed};
  t0 = Clock::now();
  auto ok = nv::commands::FirewallApplySafe(
      nv::Context::Background(), p, "", bundle, [](const nv::Context&) { return true; }, env);
  const double apply = Seconds(Clock::now() - t0);
  const double snapshot = timed.snapshot, load = timed.load;

  TimedNft timed_rb;
  env.nft = &timed_rb;
  env.poll_interval = std::chrono::milliseconds(10);
  auto rb = nv::commands::FirewallApplySafe(
      nv::Context::Background(), p, R"({"rollback_timeout_seconds":1})", bundle,
      [](const nv::Context&) { return false; }, env);

  std::printf("entries                 %d\n", n);
  std::printf("render                  %.3f s\n", render);
  std::printf("nft -f (same script)    %.3f s\n", nft_f);
  std::printf("safe apply (commit)     %.3f s  (%.2fx nft -f) %s\n", apply, apply / nft_f,
              ok.success ? "ok" : ok.detail.dump().c_str());
  std::printf("  snapshot              %.3f s\n", snapshot);
  std::printf("  load                  %.3f s\n", load);
  std::printf("rollback restore        %.3f s  %s\n", timed_rb.restore,
              rb.detail.value("phase", "") == "rollback" && !rb.detail.contains("rollback_error")
                  ? "ok"
                  : rb.detail.dump().c_str());
  return 0;
}
