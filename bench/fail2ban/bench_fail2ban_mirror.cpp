// The ipset and nft listing parsers and the ban mirror's rebuild with the
// real nft, over growing numbers of banned addresses, inside a network
// namespace of its own (run as root):
//   bench_fail2ban_mirror [largest]
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bans/fail2ban_mirror.h"
#include "bans/ipset_list.h"
#include "testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident size of this process, or of the largest child (nft) so far.
long PeakKiB(int who = RUSAGE_SELF) {
  rusage ru{};
  ::getrusage(who, &ru);
  return ru.ru_maxrss;
}

// CPU seconds (user and system) that finished children have used so far: on
// a busy machine a steadier figure than the wall clock.
double ChildCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string V4(std::size_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  for (std::size_t n = largest / 100; n <= largest; n *= 10) {
    std::string listing = "Name: big\nType: hash:ip\nHeader: family inet timeout 0\nMembers:\n";
    std::string nft =
        "table inet norvale_filter {\n set nv_fail2ban4 {\n flags interval,timeout\n elements = { ";
    for (std::size_t i = 0; i < n; ++i) {
      listing += V4(i) + " timeout 600\n";
      nft += V4(i) + " timeout 10m expires 9m" + (i + 1 < n ? ",\n" : " }\n }\n}\n");
    }
    auto t0 = Clock::now();
    const auto rec = nv::bans::ParseIpsetListOutput(listing);
    const double ipset_s = Seconds(Clock::now() - t0);
    t0 = Clock::now();
    const auto mirror_ipset = nv::bans::parseIpsetList(listing);
    const double mirror_ipset_s = Seconds(Clock::now() - t0);
    t0 = Clock::now();
    const auto nft_set = nv::bans::parseNFTSetList(nft);
    const double nft_s = Seconds(Clock::now() - t0);
    std::printf(
        "parsers n=%zu: ParseIpsetListOutput %.4fs (count %s), parseIpsetList %.4fs (%zu), "
        "parseNFTSetList %.4fs (%zu)\n",
        n, ipset_s, rec["member_count"].dump().c_str(), mirror_ipset_s, mirror_ipset.members.size(),
        nft_s, nft_set.members.size());

    nv::testing::TempRoot root;
    nv::paths::Paths p;
    p.VarDir = root.var();
    nv::bans::Fail2banBans bans;
    for (std::size_t i = 0; i < n; ++i) bans.v4.push_back({V4(i), 3600});
    for (std::size_t i = 0; i < n / 10; ++i) {
      bans.v6.push_back(
          {"2001:db8::" + std::to_string(i % 9999 + 1) + ":" + std::to_string(i / 9999 + 1), 0});
    }
    // fail2ban reports its bans in no particular order.
    std::mt19937 rng(42);
    std::shuffle(bans.v4.begin(), bans.v4.end(), rng);
    std::shuffle(bans.v6.begin(), bans.v6.end(), rng);
    nv::bans::Fail2banMirrorTools tools;
    tools.collect = [&](const nv::Context&) -> nv::Result<nv::bans::Fail2banBans> { return bans; };
    nv::bans::Fail2banBanMirror m(p, nv::RealHost(), tools);
    double cpu0 = ChildCpu();
    t0 = Clock::now();
    auto st = m.Rebuild(nv::Context());
    const double fill = Seconds(Clock::now() - t0);
    const double fill_cpu = ChildCpu() - cpu0;
    cpu0 = ChildCpu();
    t0 = Clock::now();
    auto st2 = m.Rebuild(nv::Context());
    const double same = Seconds(Clock::now() - t0);
    const double same_cpu = ChildCpu() - cpu0;
    bans.v4.erase(bans.v4.begin(), bans.v4.begin() + static_cast<long>(n / 2));
    cpu0 = ChildCpu();
    t0 = Clock::now();
    auto st3 = m.Rebuild(nv::Context());
    const double half = Seconds(Clock::now() - t0);
    const double half_cpu = ChildCpu() - cpu0;
    std::printf(
        "rebuild n=%zu v4 + %zu v6 (real nft): empty->full %.3fs (nft cpu %.3fs)%s, unchanged "
        "%.3fs (%.3fs)%s, half removed %.3fs (%.3fs)%s; peak RSS %ld KiB, of nft %ld KiB\n",
        n, n / 10, fill, fill_cpu, st ? "" : (" ERROR " + st.error().message()).c_str(), same,
        same_cpu, st2 ? "" : (" ERROR " + st2.error().message()).c_str(), half, half_cpu,
        st3 ? "" : (" ERROR " + st3.error().message()).c_str(), PeakKiB(),
        PeakKiB(RUSAGE_CHILDREN));
    // The next size starts from an empty table; the first has none to delete.
    (void)!std::system("nft delete table inet norvale_filter 2>/dev/null");
  }
  return 0;
}
