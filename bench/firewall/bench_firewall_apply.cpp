// The safe apply of a 100,000-entry blocklist against `nft -f` of the same
// rendered script (with the whole-ruleset guard timed on its own), the
// rollback, a second apply with a 1,000,000-entry blocklist loaded, and a
// 1,000,000-entry threat feed loaded against `nft -f` of the same elements,
// side by side inside a network namespace of its own (run as root):
//   bench_firewall_apply [entries] [large entries, 0 to skip] [feed entries, 0 to skip]
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "ctifeeds/syncer.h"
#include "firewall/firewall_apply.h"
#include "firewallpolicy/judge.h"
#include "firewallrender/render.h"
#include "ipfeeds/loader.h"
#include "nodeself/nodeself.h"
#include "testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The nft runs of an apply, timed by what they do.
struct NftTimes {
  double snapshot = 0, load = 0, restore = 0, listing = 0;
};

// The real nft, each run added to *t; the host's own programs the apply
// reads it with run for real too.
void TimeNft(nv::exec::FakeRunner& r, NftTimes* t) {
  r.UseHost({"nft", "ip", "ss", "iptables", "ip6tables"});
  r.Otherwise([t](const nv::Context& ctx, const nv::exec::Spec& spec) {
    const auto start = Clock::now();
    nv::exec::Output out = nv::exec::Run(ctx, spec);
    const double s = Seconds(Clock::now() - start);
    const std::vector<std::string> args(spec.argv.begin() + 1, spec.argv.end());
    if (args.size() == 3 && args[0] == "-t" && args[2] == "ruleset") t->snapshot += s;
    if (!args.empty() && args[0] == "list") t->listing += s;
    if (args.size() == 2 && args[0] == "-f" && args[1] == "-")
      t->restore += s;
    else if (args.size() == 2 && args[0] == "-f")
      t->load += s;
    return out;
  });
}

struct Bundle {
  std::string path;
  std::vector<std::string> entries;
};

Bundle MakeBundle(const nv::testing::TempDir& dir, const std::string& name, int n,
                  std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<std::uint32_t> seen;
  nlohmann::json items = nlohmann::json::array();
  Bundle b;
  while (static_cast<int>(seen.size()) < n) {
    const std::uint32_t a = (rng() % 222 + 1) << 24 | (rng() & 0xffffff);
    if (!seen.insert(a).second) continue;
    std::string cidr = std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
                       std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
    items.push_back({{"enable", true}, {"cidr", cidr}});
    b.entries.push_back(std::move(cidr));
  }
  nlohmann::json doc = {{"blocklists", {{"enable", true}, {"items", items}}}};
  b.path = dir.Write(name, R"({"config_version":"v","bundle":)" + doc.dump() +
                               R"(,"signature":"","issued_at":""})");
  return b;
}

const char* Outcome(const nv::commands::CommandResult& r, const char* phase) {
  static std::string text;
  if (r.detail.value("phase", "") == phase && !r.detail.contains("rollback_error") &&
      !r.detail.contains("error")) {
    return "ok";
  }
  text = r.detail.dump().substr(0, 400);
  return text.c_str();
}

// A threat feed of n addresses given in random order, loaded into its
// pair of sets by the loader, next to `nft -f` of a file holding the same
// elements sorted (the managed table declared with the sets, empty, before
// each).
void FeedLoad(const nv::testing::TempDir& dir, int n) {
  std::mt19937 rng(5);
  std::set<std::uint32_t> seen;
  std::vector<std::string> v4;
  while (static_cast<int>(seen.size()) < n) {
    const std::uint32_t a = (rng() % 222 + 1) << 24 | (rng() & 0xffffff);
    if (seen.insert(a).second) {
      v4.push_back(std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
                   std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255));
    }
  }
  const std::string table =
      "table inet norvale_filter\ndelete table inet norvale_filter\n"
      "table inet norvale_filter {\n set nv_cti_bench_v4 { type ipv4_addr; }\n"
      " set nv_cti_bench_v6 { type ipv6_addr; }\n}\n";
  auto fresh = [&] {
    nv::exec::Spec spec{.argv = {"nft", "-f", "-"}};
    spec.stdin_data = table;
    return nv::exec::Run(nv::Context::Background(), spec).ok();
  };
  std::string file = "add element inet norvale_filter nv_cti_bench_v4 { ";
  bool first = true;
  for (std::uint32_t a : seen) {
    file += (first ? "" : ", ") + std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) +
            "." + std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
    first = false;
  }
  file += " }\n";
  const std::string path = dir.Write("feed.nft", file);
  if (!fresh()) return;
  auto t0 = Clock::now();
  const bool plain_ok =
      nv::exec::Run(nv::Context::Background(), {.argv = {"nft", "-f", path}}).ok();
  const double plain = Seconds(Clock::now() - t0);
  if (!fresh()) return;
  nv::ipfeeds::LoaderKind kind = nv::ctifeeds::SyncTraits::kLoader;
  kind.bounds = {};
  kind.set_name = [](std::string_view, std::string_view family) {
    return "nv_cti_bench_" + std::string(family);
  };
  auto lists = nv::ipfeeds::ListsFromTexts(nv::ipfeeds::EntryForm::kAddress, v4, {});
  t0 = Clock::now();
  auto o = nv::ipfeeds::ApplyFeed(nv::Context::Background(), nv::exec::DefaultRunner(), kind,
                                  "bench", std::move(*lists));
  const double loader = Seconds(Clock::now() - t0);
  std::printf("feed entries                %d\n", n);
  std::printf("nft -f (sorted elements)    %.3f s  %s\n", plain, plain_ok ? "ok" : "failed");
  std::printf("feed load (random order)    %.3f s  (%.2fx nft -f) %s\n", loader, loader / plain,
              o.error ? o.error->message().c_str() : "ok");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const int feed = argc > 3 ? std::atoi(argv[3]) : 1000000;
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  nv::testing::TempRoot root;
  nv::testing::TempDir dir;
  nv::paths::Paths p{root.etc(), root.var()};
  const Bundle bundle = MakeBundle(dir, "current.json", n, 42);

  auto t0 = Clock::now();
  (void)nv::firewall::LoadFirewallExtras(bundle.path);
  const double extras = Seconds(Clock::now() - t0);
  t0 = Clock::now();
  auto rendered = nv::firewallrender::RenderWithExtras(std::nullopt, bundle.entries, {}, {});
  const double render = Seconds(Clock::now() - t0);
  const std::string file = dir.Write("plain.nft", rendered->script);

  // The yardstick: nft -f of the same script over a table of the same size.
  nv::exec::Runner& nft = nv::exec::DefaultRunner();
  (void)nv::firewall::RunNft(nft, nv::Context::Background(), "", {"-f", file});
  t0 = Clock::now();
  nv::exec::Output plain = nv::firewall::RunNft(nft, nv::Context::Background(), "", {"-f", file});
  const double nft_f = Seconds(Clock::now() - t0);
  if (!plain.ok()) {
    std::fprintf(stderr, "nft -f: %s\n", plain.out.c_str());
    return 1;
  }
  // What the snapshot used to cost: a listing of the live table.
  t0 = Clock::now();
  (void)nv::firewall::RunNft(nft, nv::Context::Background(), "",
                             {"list", "table", "inet", "norvale_filter"});
  const double listing = Seconds(Clock::now() - t0);

  NftTimes timed;
  nv::exec::FakeRunner timed_nft;
  TimeNft(timed_nft, &timed);
  nv::firewall::FirewallApplyEnv env{
      .runner = timed_nft, .clock = nv::WallClock(), .files = nv::DiskWriter()};
  t0 = Clock::now();
  auto ok = nv::firewall::FirewallApplySafe(
      nv::Context::Background(), p, "", bundle.path, [](const nv::Context&) { return true; }, env);
  const double apply = Seconds(Clock::now() - t0);

  // A rollback: another list of the same size that the control plane never
  // confirms; the wait is the one second of the timeout.
  const Bundle other = MakeBundle(dir, "other.json", n, 7);
  NftTimes timed_rb;
  nv::exec::FakeRunner timed_rb_nft;
  TimeNft(timed_rb_nft, &timed_rb);
  const nv::firewall::FirewallApplyEnv rb_env{.runner = timed_rb_nft,
                                              .poll_interval = std::chrono::milliseconds(10),
                                              .clock = nv::WallClock(),
                                              .files = nv::DiskWriter()};
  auto rb = nv::firewall::FirewallApplySafe(
      nv::Context::Background(), p, R"({"rollback_timeout_seconds":1})", other.path,
      [](const nv::Context&) { return false; }, rb_env);

  std::printf("entries                     %d\n", n);
  std::printf("read the bundle's lists     %.3f s\n", extras);
  std::printf("render                      %.3f s\n", render);
  std::printf("nft -f (same script)        %.3f s\n", nft_f);
  std::printf("listing the loaded table    %.3f s  (what a snapshot by listing costs)\n", listing);
  std::printf("safe apply (commit)         %.3f s  (%.2fx nft -f) %s\n", apply, apply / nft_f,
              Outcome(ok, "commit"));
  std::printf("  snapshot                  %.3f s\n", timed.snapshot);
  std::printf("  load                      %.3f s\n", timed.load);
  std::printf("  listings                  %.3f s\n", timed.listing);
  std::printf("rollback restore            %.3f s  %s\n", timed_rb.restore,
              Outcome(rb, "rollback"));
  {
    // The whole-ruleset guard on its own, on the script the apply judged.
    t0 = Clock::now();
    auto host = nv::nodeself::ReadHostView(nv::Context::Background(), nft);
    std::printf("  reading the host          %.3f s\n", Seconds(Clock::now() - t0));
    const std::string judged = *nv::ReadFile(p.FirewallPendingRuleset());
    t0 = Clock::now();
    auto refusal = nv::firewallpolicy::JudgeRuleset(
        judged, host ? std::optional<nv::nodeself::HostView>(*host) : std::nullopt);
    std::printf("  whole-ruleset guard       %.3f s  %s\n", Seconds(Clock::now() - t0),
                refusal ? refusal->c_str() : "passes");
  }
  if (feed > 0) FeedLoad(dir, feed);

  if (large <= 0) return 0;
  // A second apply of the same bundle with a large blocklist loaded.
  const Bundle big = MakeBundle(dir, "big.json", large, 99);
  const nv::firewall::FirewallApplyEnv big_env{.runner = timed_nft,
                                               .poll_interval = std::chrono::milliseconds(10),
                                               .clock = nv::WallClock(),
                                               .files = nv::DiskWriter()};
  t0 = Clock::now();
  auto first = nv::firewall::FirewallApplySafe(
      nv::Context::Background(), p, "", big.path, [](const nv::Context&) { return true; }, big_env);
  const double first_s = Seconds(Clock::now() - t0);
  NftTimes timed2;
  nv::exec::FakeRunner timed2_nft;
  TimeNft(timed2_nft, &timed2);
  const nv::firewall::FirewallApplyEnv env2{.runner = timed2_nft,
                                            .poll_interval = std::chrono::milliseconds(10),
                                            .clock = nv::WallClock(),
                                            .files = nv::DiskWriter()};
  t0 = Clock::now();
  auto second = nv::firewall::FirewallApplySafe(
      nv::Context::Background(), p, "", big.path, [](const nv::Context&) { return true; }, env2);
  const double second_s = Seconds(Clock::now() - t0);
  std::printf("large entries               %d\n", large);
  std::printf("first apply                 %.3f s  %s\n", first_s, Outcome(first, "commit"));
  std::printf("second apply, set loaded    %.3f s  %s\n", second_s, Outcome(second, "commit"));
  std::printf("  snapshot                  %.3f s\n", timed2.snapshot);
  std::printf("  load                      %.3f s\n", timed2.load);
  std::printf("  listings                  %.3f s\n", timed2.listing);
  return 0;
}
