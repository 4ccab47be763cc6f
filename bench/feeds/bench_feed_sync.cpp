// One threat feed synced end to end, run by hand as root: the download
// (served from memory, grown as a transfer grows it), the parser, the cache
// and the kernel load into the managed table's sets in a fresh network
// namespace. For each size it prints the wall time of the forced sync, the
// peak resident memory of the syncing process (and what it adds per entry
// over the process before the sync) and the peak of its largest child (nft
// or ipset), and the sync's result.
//
//   build/bench/feeds/bench_feed_sync [entries ...]     (default 1000000 6600000)
//
// It uses only the syncer's public face, so bench/feeds/compare-sync runs
// the same file against another revision's libraries for a side-by-side.
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "base/exec.h"
#include "base/json.h"
#include "base/log.h"
#include "ctifeeds/config.h"
#include "ctifeeds/syncer.h"
#include "firewallrender/render.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Figures {
  double seconds = -1;
  long base_kib = 0;   // the syncing process before the sync
  long peak_kib = 0;   // its peak over the sync
  long child_kib = 0;  // the largest child's peak
  long long count_v4 = 0;
  char error[512] = {0};
};

// VmHWM of this process in KiB.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Starts the peak over: VmHWM falls back to the present resident size.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The feed document: n lines "add s <address>", random IPv4 addresses,
// appended piece by piece as a transfer appends what arrives.
std::string Document(std::size_t n) {
  std::mt19937 rng(42);
  std::string body;
  char line[64];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = 0x0b000000u + rng() % 0xd0000000u;
    const int len = std::snprintf(line, sizeof line, "add s %u.%u.%u.%u\n", a >> 24,
                                  (a >> 16) & 255, (a >> 8) & 255, a & 255);
    body.append(line, static_cast<std::size_t>(len));
  }
  return body;
}

Figures SyncOnce(std::size_t n) {
  Figures f;
  auto fail = [&f](std::string_view why) {
    std::snprintf(f.error, sizeof f.error, "%.*s", static_cast<int>(why.size()), why.data());
    return f;
  };
  if (unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET) failed: run as root");
  testing::TempRoot root;
  paths::Paths p{root.etc(), root.var()};
  auto table = firewallrender::RenderWithExtras(std::nullopt, {}, {"scanner"}, {});
  if (!table) return fail(table.error().message());
  exec::Spec load{.argv = {"nft", "-f", "-"}};
  load.stdin_data = table->script;
  if (!exec::Run(Context::Background(), load).ok()) return fail("nft could not load the table");

  Logger log("", [](std::string_view) {});
  auto s = ctifeeds::NewSyncer(
      p, log, ipfeeds::Host{.runner = exec::DefaultRunner(), .clock = WallClock()});
  if (!s) return fail(s.error().message());
  (*s)->SetClient(
      [n](const Context&, const endpoint::HttpRequest&) -> Result<endpoint::HttpResponse> {
        endpoint::HttpResponse r;
        r.status = 200;
        r.body = Document(n);
        return r;
      });
  const json::Json doc = {{"cti_feeds",
                           {{"enable", true},
                            {"base_url", "https://feeds.invalid"},
                            {"feeds", {{{"type", "scanner"}, {"enable", true}}}}}}};
  auto cfg = ctifeeds::ParseDocument(doc);
  if (!cfg) return fail(cfg.error().message());
  (*s)->SetConfig(std::move(*cfg));

  ResetPeak();
  f.base_kib = PeakKiB();
  const auto t0 = SteadyClock::now();
  auto synced = (*s)->SyncForced(Context::Background());
  f.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  f.peak_kib = PeakKiB();
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  f.child_kib = children.ru_maxrss;
  if (!synced) return fail(synced.error().message());
  const auto& meta = synced->at("scanner");
  f.count_v4 = meta.CountV4;
  if (!meta.LastError.empty()) return fail(meta.LastError);
  (*s)->Close();
  return f;
}

// Runs one sync in a forked child, so that every size starts from a small
// process and its own namespace.
Figures InChild(std::size_t n) {
  int fds[2];
  Figures f;
  if (pipe(fds) != 0) return f;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Figures got = SyncOnce(n);
    (void)!write(fds[1], &got, sizeof got);
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.seconds = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return f;
}

}  // namespace
}  // namespace nv

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000000, 6600000};
  for (std::size_t n : sizes) {
    const nv::Figures f = nv::InChild(n);
    const double added = static_cast<double>(f.peak_kib - f.base_kib) * 1024.0;
    fmt::print(
        "feed sync {:>8} entries: {:7.1f} s, agent peak {:7.1f} MiB ({:6.1f} bytes an entry over "
        "{:.1f} MiB before), nft/ipset peak {:7.1f} MiB, loaded v4 {}{}{}\n",
        n, f.seconds, f.peak_kib / 1024.0, n ? added / static_cast<double>(n) : 0.0,
        f.base_kib / 1024.0, f.child_kib / 1024.0, f.count_v4, f.error[0] ? ", error: " : "",
        f.error);
    std::fflush(stdout);
  }
}
