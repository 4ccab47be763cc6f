// What the never-drop filter and the lock-out judge cost on a node of many
// addresses against large lists (no root needed, nothing is run):
//   bench_never_drop_guard [addresses] [filter entries] [judged set elements]
// Each is timed on a host of one address and on one of the given count, so
// the cost of the host's size shows beside the cost of the list's.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "firewallpolicy/judge.h"
#include "nodeself/nodeself.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Loopback and eth0 holding one address in each of `addresses` /24s
// (10.a.b.1), with an IPv6 address beside the first, and one SSH peer.
nv::nodeself::HostView BenchHost(int addresses) {
  std::string addrs = R"({"family":"inet6","local":"2001:db8:9::5","prefixlen":64})";
  for (int i = 0; i < addresses; ++i) {
    addrs += fmt::format(R"(,{{"family":"inet","local":"10.{}.{}.1","prefixlen":24}})", i / 256,
                         i % 256);
  }
  const std::string json = fmt::format(
      R"([{{"ifname":"lo","flags":["LOOPBACK","UP"],"addr_info":[{{"family":"inet","local":"127.0.0.1","prefixlen":8}},{{"family":"inet6","local":"::1","prefixlen":128}}]}},
          {{"ifname":"eth0","flags":["UP"],"addr_info":[{}]}}])",
      addrs);
  auto itfs = nv::nodeself::ParseIPAddressJSON(json);
  if (!itfs) {
    std::fprintf(stderr, "%s\n", itfs.error().message().c_str());
    std::exit(1);
  }
  return {*itfs, nv::nodeself::ParseSSHPeers("0 0 10.0.0.1:22 198.51.100.7:40000\n")};
}

// Spread over the IPv4 space by a fixed stride, one in 50,000 on the node's
// networks (10.0.x.9) as a hostile or careless list's would be.
std::vector<std::string> Entries(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  std::uint32_t a = 0x0b000001u;
  for (int i = 0; i < n; ++i) {
    a += 2654435761u;
    if ((a >> 24) == 0 || (a >> 24) == 127 || (a >> 24) >= 224) a ^= 0x40000000u;
    if (i % 50000 == 49999) {
      out.push_back(fmt::format("10.0.{}.9", i / 50000));
      continue;
    }
    out.push_back(fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255));
  }
  return out;
}

// The managed table as the renderer writes it around a blocklist set, the
// entries kept off the node (so the judge lets it through and every probe
// is sent through the whole of it).
std::string Script(const std::vector<std::string>& elements) {
  std::string s =
      "table inet norvale_filter\ndelete table inet norvale_filter\n\n"
      "table inet norvale_filter {\n\tset blocklist_v4 {\n\t\ttype ipv4_addr\n\t\tflags "
      "interval\n\t\telements = { ";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) s += ", ";
    s += elements[i];
  }
  s += " }\n\t}\n\n\tchain input {\n\t\ttype filter hook input priority 0; policy drop;\n"
       "\t\tiifname \"lo\" accept\n"
       "\t\tct state established,related accept\n"
       "\t\ticmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
       "packet-too-big } accept\n"
       "\t\tip saddr @blocklist_v4 counter drop\n"
       "\t\ttcp dport 22 counter accept\n"
       "\t}\n\n\tchain output {\n\t\ttype filter hook output priority 0; policy accept;\n\t}\n}\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int addresses = argc > 1 ? std::atoi(argv[1]) : 500;
  const int filter_entries = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const int set_elements = argc > 3 ? std::atoi(argv[3]) : 500000;

  const std::vector<std::string> entries = Entries(filter_entries);
  for (int n : {1, addresses}) {
    const nv::nodeself::NeverDrop never(BenchHost(n));
    const auto start = Clock::now();
    const nv::nodeself::Droppable d = nv::nodeself::KeepDroppable(never, entries);
    std::printf("filter  %4d addresses x %8d entries: %7.3f s (kept %zu, refused %zu)\n", n,
                filter_entries, Seconds(Clock::now() - start), d.kept.size(), d.refused);
  }
  for (int n : {1, addresses}) {
    const nv::nodeself::HostView host = BenchHost(n);
    const std::vector<std::string> kept =
        nv::nodeself::KeepDroppable(nv::nodeself::NeverDrop(host), Entries(set_elements)).kept;
    const std::string script = Script(kept);
    const auto start = Clock::now();
    const auto verdict = nv::firewallpolicy::JudgeRuleset(script, host);
    std::printf("judge   %4d addresses x %8zu elements: %7.3f s (%s)\n", n, kept.size(),
                Seconds(Clock::now() - start), verdict ? verdict->c_str() : "passes");
  }
  std::printf("peak RSS %ld KiB\n", PeakKiB());
  return 0;
}
