// The host filter probe over a host firewall whose rules match a large set
// of sources, inside a network namespace of its own (run as root):
//   bench_host_filter_probe [elements] [interval 0|1] [holds a client 0|1] [ipset 0|1]
// Prints the time and the memory the probe took beside what loading the set
// into the kernel took; with a client held, the answer is blocked.
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/exec.h"
#include "firewall/host_filter_probe.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const bool interval = argc > 2 ? std::atoi(argv[2]) != 0 : true;
  const bool client = argc > 3 && std::atoi(argv[3]) != 0;
  const bool ipset = argc > 4 && std::atoi(argv[4]) != 0;
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  // Numerically ordered elements load fastest; an interval set gets /30s.
  std::string script = fmt::format(
      "table inet host {{\n set big {{ type ipv4_addr; {}}}\n"
      " chain in {{ type filter hook input priority 0; policy accept;\n"
      "  ct state established,related accept\n  ip saddr @big drop\n }}\n}}\n",
      interval ? "flags interval; " : "");
  const unsigned step = interval ? 4 : 1;
  for (int i = 0; i < n; i += 50000) {
    script += "add element inet host big { ";
    for (int j = i; j < n && j < i + 50000; ++j) {
      const unsigned a = 0x0b000000u + static_cast<unsigned>(j) * step;
      script += fmt::format("{}{}.{}.{}.{}{}", j > i ? ", " : "", a >> 24, (a >> 16) & 255,
                            (a >> 8) & 255, a & 255, interval ? "/30" : "");
    }
    script += " }\n";
  }
  // An address of the host's own network among them.
  if (client) script += "add element inet host big { 10.0.0.77 }\n";
  if (ipset) {
    // The same addresses in an ipset an iptables rule matches.
    script = fmt::format("create big hash:{} maxelem {}\n", interval ? "net" : "ip", 2 * n + 16);
    for (int j = 0; j < n; ++j) {
      const unsigned a = 0x0b000000u + static_cast<unsigned>(j) * step;
      script += fmt::format("add big {}.{}.{}.{}{}\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                            a & 255, interval ? "/30" : "");
    }
    if (client) script += "add big 10.0.0.77\n";
  }
  nv::exec::Runner& runner = nv::exec::DefaultRunner();
  auto t0 = Clock::now();
  nv::exec::Output load = nv::exec::Run(
      nv::Context::Background(), {.argv = ipset ? std::vector<std::string>{"ipset", "restore"}
                                                : std::vector<std::string>{"nft", "-f", "-"},
                                  .stdin_data = script});
  if (ipset && load.ok()) {
    load = nv::exec::Run(nv::Context::Background(),
                         {.argv = {"iptables", "-A", "INPUT", "-m", "set", "--match-set", "big",
                                   "src", "-j", "DROP"}});
  }
  const double load_s = Seconds(Clock::now() - t0);
  if (!load.ok()) {
    std::fprintf(stderr, "nft -f: %s\n", load.out.c_str());
    return 1;
  }
  script.clear();
  script.shrink_to_fit();
  const nv::firewall::HostView host{{{"eth0", {"10.0.0.1/24", "fd00::1/64"}}},
                                    {{"10.0.0.1", "10.0.0.2"}}};
  const long before = PeakKiB();
  t0 = Clock::now();
  auto a = nv::firewall::ProbeHostFilterTCP22(nv::Context::Background(), runner, host);
  const double probe_s = Seconds(Clock::now() - t0);
  std::printf("elements                 %d (%s%s)\n", n, interval ? "interval /30s" : "addresses",
              ipset ? ", ipset" : ", nft set");
  std::printf("load of the set          %.3f s\n", load_s);
  std::printf("probe                    %.3f s, peak memory +%ld MiB\n", probe_s,
              (PeakKiB() - before) / 1024);
  std::printf("answer                   %s %s\n", a && a->blocked ? "blocked" : "open",
              a ? a->reason.c_str() : a.error().message().c_str());
  return 0;
}
