// The ipset and firewall sections of the node inventory over canned listings
// of a node whose sets hold N elements: the listings the sections ask for
// (headers only, terse ruleset) and, as the worst case, full listings that
// carry every element. Each size runs in a child of its own so that its peak
// RSS is its own:
//   bench_inventory_sections [largest]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/exec_fake.h"
#include "nodeops/firewall_section.h"
#include "nodeops/sections.h"

namespace {

using Clock = std::chrono::steady_clock;
using nv::exec::FakeRunner;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string V4(std::size_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

// Four sets sharing n members: two ipset sets and their nft twins.
struct Listings {
  std::string ipset_headers, ipset_full, nft_terse, nft_full, nft_text;
};

Listings Make(std::size_t n) {
  Listings l;
  const std::size_t half = n / 2;
  for (int s = 0; s < 2; ++s) {
    const std::string name = s == 0 ? "nv_block4" : "nv_feed4";
    std::string head = "Name: " + name +
                       "\nType: hash:net\nRevision: 7\nHeader: family inet hashsize 65536 maxelem "
                       "1000000 bucketsize 12 initval 0x1234abcd\nSize in memory: " +
                       std::to_string(64 * half) +
                       "\nReferences: 1\nNumber of entries: " + std::to_string(half) + "\n";
    l.ipset_headers += head + "\n";
    l.ipset_full += head + "Members:\n";
    for (std::size_t i = s * half; i < (s + 1) * half; ++i) l.ipset_full += V4(i) + "\n";
    l.ipset_full += "\n";
  }
  const std::string table = R"({"table":{"family":"inet","name":"norvale_filter","handle":1}})";
  const std::string chain =
      R"({"chain":{"family":"inet","table":"norvale_filter","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"drop"}})";
  const std::string meter =
      R"({"set":{"family":"inet","name":"flood4","table":"norvale_filter","type":"ipv4_addr","handle":3,"size":65535,"flags":["timeout"],"timeout":60}})";
  auto set = [&](const std::string& name, std::size_t from, std::size_t to, bool elems) {
    std::string s =
        R"({"set":{"family":"inet","name":")" + name +
        R"(","table":"norvale_filter","type":"ipv4_addr","handle":2,"flags":["interval"])";
    if (elems) {
      s += R"(,"elem":[)";
      for (std::size_t i = from; i < to; ++i) s += (i > from ? ",\"" : "\"") + V4(i) + "\"";
      s += "]";
    }
    return s + "}}";
  };
  std::string rules;
  for (int r = 0; r < 20; ++r) {
    rules +=
        R"(,{"rule":{"family":"inet","table":"norvale_filter","chain":"input","handle":)" +
        std::to_string(10 + r) +
        R"(,"expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"saddr"}},"right":"@nv_block4"}},{"counter":{"packets":12,"bytes":720}},{"drop":null}]}})";
  }
  auto doc = [&](bool elems) {
    return R"({"nftables":[{"metainfo":{"version":"1.0.6","json_schema_version":1}},)" + table +
           "," + set("nv_block4", 0, half, elems) + "," + set("nv_feed4", half, n, elems) + "," +
           meter + "," + chain + rules + "]}";
  };
  l.nft_terse = doc(false);
  l.nft_full = doc(true);
  l.nft_text =
      "table inet norvale_filter {\n\tset flood4 {\n\t\ttype ipv4_addr\n\t\tsize 65535\n\t\tflags "
      "dynamic,timeout\n\t\ttimeout 1m\n\t}\n}\n";
  return l;
}

struct Figures {
  double ipset_ms, firewall_ms, ipset_full_ms, nft_full_ms;
  long peak_kib;
  std::size_t ipset_bytes, nft_bytes;
};

Figures Measure(std::size_t n) {
  const Listings l = Make(n);
  const nv::Context ctx;
  Figures f{};
  f.ipset_bytes = l.ipset_full.size();
  f.nft_bytes = l.nft_full.size();

  FakeRunner run{FakeRunner::Exited(1)};
  run.Install("ipset").Install("nft").Install("iptables");
  run.Answer("ipset list -t", l.ipset_headers);
  run.Answer("nft -j -t list ruleset", l.nft_terse);
  run.Answer("nft -t list table inet norvale_filter", l.nft_text);
  run.Answer("iptables -nL INPUT", "Chain INPUT (policy ACCEPT)\n");
  auto t0 = Clock::now();
  const auto ipset = nv::nodeops::CollectIpset(ctx, run, nv::WallClock());
  f.ipset_ms = Millis(Clock::now() - t0);
  t0 = Clock::now();
  const auto fw = nv::nodeops::CollectFirewall(ctx, run, nv::WallClock());
  f.firewall_ms = Millis(Clock::now() - t0);

  // Full listings: what the parsers face if the element lists come along.
  t0 = Clock::now();
  const auto full = nv::nodeops::BuildIpsetSectionFromOutput(l.ipset_full, nv::WallClock());
  f.ipset_full_ms = Millis(Clock::now() - t0);
  t0 = Clock::now();
  const auto summary = nv::nodeops::parseNftRulesetJSON(l.nft_full, {"flood4"});
  f.nft_full_ms = Millis(Clock::now() - t0);

  if (ipset.at("set_count") != 2 || full["sets"][0]["member_count"] != n / 2 ||
      fw.at("meters").size() != 1 || !summary || summary->rules != 20) {
    std::fprintf(stderr, "unexpected section contents at n=%zu\n", n);
    std::exit(2);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  f.peak_kib = ru.ru_maxrss;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  for (std::size_t n = largest / 10; n <= largest; n *= 10) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const Figures f = Measure(n);
      if (::write(fds[1], &f, sizeof f) != sizeof f) ::_exit(1);
      ::_exit(0);
    }
    ::close(fds[1]);
    Figures f{};
    const bool got = ::read(fds[0], &f, sizeof f) == sizeof f;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::printf(
        "n=%zu elements: CollectIpset %.3f ms, CollectFirewall %.3f ms (terse listings); "
        "full ipset listing %.1f ms (%zu bytes), full nft JSON %.1f ms (%zu bytes); "
        "peak RSS %ld KiB\n",
        n, f.ipset_ms, f.firewall_ms, f.ipset_full_ms, f.ipset_bytes, f.nft_full_ms, f.nft_bytes,
        f.peak_kib);
  }
  return 0;
}
