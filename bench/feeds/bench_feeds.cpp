// Feed figures, run by hand as root: the kernel loader given entries in
// random order next to a plain `nft -f` of the same elements numerically
// sorted (each in a fresh network namespace, at 10,000, 100,000 and
// 1,000,000 entries, into interval sets and into plain sets), the
// restore-text parser's lines per second, and the cache's insert rate for
// 1,000,000 entries.
//
//   build/bench/feeds/bench_feeds [max entries]
#include <fmt/format.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "base/exec.h"
#include "base/files.h"
#include "base/netaddr.h"
#include "botfeeds/config.h"
#include "botfeeds/syncer.h"
#include "ipfeeds/loader.h"
#include "ipfeeds/restore.h"
#include "ipfeeds/store.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// n distinct addresses outside any prefix of each other, in random order.
std::vector<std::string> Addresses(std::size_t n) {
  std::mt19937 rng(42);
  std::set<std::uint32_t> seen;
  std::vector<std::string> out;
  out.reserve(n);
  while (out.size() < n) {
    std::uint32_t a = 0x0b000000u + rng() % 0xd0000000u;
    if (!seen.insert(a).second) continue;
    out.push_back(fmt::format("{}.{}.{}.{}/32", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255));
  }
  return out;
}

// The same addresses as the loader takes them, packed; the list keeps the
// order given until it is normalised.
ipfeeds::FeedLists Packed(const std::vector<std::string>& texts, ipfeeds::EntryForm form) {
  ipfeeds::FeedLists l(form);
  for (const std::string& t : texts) l.Add(*ParsePrefix(t));
  return l;
}

std::vector<std::string> NumericallySorted(const std::vector<std::string>& texts,
                                           ipfeeds::EntryForm form) {
  ipfeeds::FeedLists l = Packed(texts, form);
  l.Normalize();
  return ipfeeds::Texts(l.v4);
}

// The managed table with one feed's pair of sets: interval sets (networks)
// or plain sets (single addresses).
std::string Table(bool interval) {
  const char* flags = interval ? " flags interval;" : "";
  return fmt::format(
      "table inet norvale_filter {{\n"
      " set nv_bot_bench_v4 {{ type ipv4_addr;{} }}\n"
      " set nv_bot_bench_v6 {{ type ipv6_addr;{} }}\n}}\n",
      flags, flags);
}

// Runs fn in a child inside a fresh network namespace; returns its figure.
double InNetns(const std::function<double()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double v = unshare(CLONE_NEWNET) == 0 ? fn() : -1;
    (void)!write(fds[1], &v, sizeof v);
    _exit(0);
  }
  close(fds[1]);
  double v = -1;
  (void)!read(fds[0], &v, sizeof v);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return v;
}

bool RunNFT(const std::string& script) {
  exec::Spec s{.argv = {"nft", "-f", "-"}};
  s.stdin_data = script;
  return exec::Run(Context(), s).ok();
}

// nft -f of a file holding the table and the elements in the given order,
// in one transaction.
double PlainNFT(const testing::TempDir& dir, bool interval, const std::vector<std::string>& v4) {
  std::string file = Table(interval);
  file += "add element inet norvale_filter nv_bot_bench_v4 { ";
  for (std::size_t i = 0; i < v4.size(); i++) file += (i ? ", " : "") + v4[i];
  file += " }\n";
  const std::string path = dir.Write(interval ? "plain.nft" : "plain-hash.nft", file);
  return InNetns([&] {
    auto t0 = Clock::now();
    if (!exec::Run(Context(), exec::Spec{.argv = {"nft", "-f", path}}).ok()) return -1.0;
    return Seconds(Clock::now() - t0);
  });
}

double ThroughLoader(bool interval, const std::vector<std::string>& v4) {
  // The bot feeds' own kind, with its judgment of the list as a whole (no
  // bound on what it opens: the bench's addresses are spread everywhere).
  ipfeeds::LoaderKind kind = botfeeds::SyncTraits::kLoader;
  kind.bounds = {};
  if (!interval) kind.form = ipfeeds::EntryForm::kAddress;
  return InNetns([&] {
    if (!RunNFT(Table(interval))) return -1.0;
    ipfeeds::FeedLists lists = Packed(v4, kind.form);
    auto t0 = Clock::now();
    auto o = ipfeeds::ApplyFeed(Context(), exec::DefaultRunner(), kind, "bench", std::move(lists));
    if (o.error) {
      fmt::print(stderr, "{}\n", o.error->message());
      return -1.0;
    }
    return Seconds(Clock::now() - t0);
  });
}

// The loader given n entries in random order, next to `nft -f` of the same
// elements numerically sorted (the goal: within 1.2 times), and the same two
// for single addresses in a set without the interval flag.
void Loader(std::size_t n) {
  const std::vector<std::string> random = Addresses(n);
  const std::vector<std::string> sorted = NumericallySorted(random, ipfeeds::EntryForm::kNetwork);
  testing::TempDir dir;
  auto report = [n](std::string_view sets, double loader, double plain) {
    fmt::print(
        "loader {:>9} entries, {:<13} ApplyFeed (random order) {:7.2f} s, "
        "nft -f (sorted) {:7.2f} s, ratio {:.2f}\n",
        n, sets, loader, plain, loader / plain);
  };
  report("interval set:", ThroughLoader(true, random), PlainNFT(dir, true, sorted));

  std::vector<std::string> bare_random, bare_sorted;
  for (const auto& e : random) bare_random.push_back(e.substr(0, e.find('/')));
  for (const auto& e : sorted) bare_sorted.push_back(e.substr(0, e.find('/')));
  report("plain set:", ThroughLoader(false, bare_random), PlainNFT(dir, false, bare_sorted));
}

// The live check's lookup of one cached entry once n entries are loaded:
// the kernel asked directly, next to `nft get element`.
void LiveCheck(std::size_t n) {
  const std::vector<std::string> v4 = Addresses(n);
  ipfeeds::LoaderKind kind = botfeeds::SyncTraits::kLoader;
  kind.bounds = {};
  const std::string set = botfeeds::SetName("bench", "v4");
  const std::string first = v4.front().substr(0, v4.front().find('/'));
  double nft = -1;
  testing::TempDir dir;
  const std::string get_figure = dir.Sub("get");
  const double kernel = InNetns([&] {
    if (!RunNFT(Table(true))) return -1.0;
    if (ipfeeds::ApplyFeed(Context(), exec::DefaultRunner(), kind, "bench",
                           Packed(v4, ipfeeds::EntryForm::kNetwork))
            .error) {
      return -1.0;
    }
    auto t0 = Clock::now();
    if (ipfeeds::KernelHasNFTElement(set, first) != true) return -1.0;
    const double k = Seconds(Clock::now() - t0);
    t0 = Clock::now();
    exec::Spec get{
        .argv = {"nft", "get", "element", "inet", "norvale_filter", set, "{ " + first + " }"}};
    if (!exec::Run(Context(), get).ok()) return -1.0;
    // Reported through the file system: the figure crosses the fork.
    (void)WriteFileAtomic(get_figure, fmt::format("{}", Seconds(Clock::now() - t0)), 0600);
    return k;
  });
  if (auto t = ReadFile(get_figure)) nft = std::atof(t->c_str());
  fmt::print(
      "live check with {:>9} entries loaded: kernel lookup {:.4f} s, nft get element {:.2f} s\n", n,
      kernel, nft);
}

void Parser(std::size_t n) {
  auto v4 = Addresses(n);
  std::string body;
  for (const auto& e : v4) body += "add nv_bot_x " + e.substr(0, e.size() - 3) + "\n";
  for (auto form : {ipfeeds::EntryForm::kNetwork, ipfeeds::EntryForm::kAddress}) {
    auto t0 = Clock::now();
    auto r = ipfeeds::ParseRestore(body, form, "bench", 0);
    double s = Seconds(Clock::now() - t0);
    fmt::print("parser {} lines ({}): {:.2f} s, {:.0f} lines/s, {} entries\n", n,
               form == ipfeeds::EntryForm::kNetwork ? "networks" : "addresses", s, n / s,
               r ? r->lists.v4.size() : 0);
  }
}

void Store(std::size_t n) {
  auto v4 = Addresses(n);
  testing::TempDir dir;
  auto store = ipfeeds::Store::Open(dir.path(), dir.Sub("feeds.db"), "bench", nv::WallClock());
  if (!store) {
    fmt::print("store: {}\n", store.error().message());
    return;
  }
  ipfeeds::FeedLists lists = Packed(v4, ipfeeds::EntryForm::kNetwork);
  lists.Normalize();
  auto t0 = Clock::now();
  auto st = (*store)->ReplaceFeed("bench", lists, "");
  double s = Seconds(Clock::now() - t0);
  t0 = Clock::now();
  auto all = (*store)->LoadAll("bench", ipfeeds::EntryForm::kNetwork);
  double r = Seconds(Clock::now() - t0);
  fmt::print("store {} entries: ReplaceFeed {:.2f} s ({:.0f} inserts/s){}, LoadAll {:.2f} s\n", n,
             s, n / s, st ? "" : " FAILED", r);
}

}  // namespace
}  // namespace nv

int main(int argc, char** argv) {
  std::size_t max = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  nv::Parser(1000000);
  nv::Store(1000000);
  for (std::size_t n : {std::size_t{10000}, std::size_t{100000}, std::size_t{1000000}}) {
    if (n <= max) nv::Loader(n);
  }
  nv::LiveCheck(std::min<std::size_t>(max, 1000000));
}
