// The inventory snapshot of a large node, taken from canned program outputs
// (socket listing, systemd, apt, ipset) and then classified against a bundle
// with many sites: time and encoded size at two node sizes.
//   bench_inventory [listeners] [sites] [set_elements]
// defaults 500 listeners, 2000 sites, 100000 set elements; the half-size
// node is measured first.
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/exec_fake.h"
#include "base/json.h"
#include "base/log.h"
#include "nodeops/exposure_policy.h"
#include "nodeops/inventory.h"
#include "testing/temp_root.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string SocketListing(std::size_t n) {
  std::string out = "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n";
  for (std::size_t i = 0; i < n; ++i) {
    const int port = static_cast<int>(1024 + i);
    if (i % 3 == 0) {
      out += fmt::format(
          "udp   UNCONN 0      0      0.0.0.0:{}  0.0.0.0:*    "
          "users:((\"daemon{}\",pid={},fd=6))\n",
          port, i, 1000 + i);
    } else if (i % 3 == 1) {
      out += fmt::format(
          "tcp   LISTEN 0      511    [::]:{}    [::]:*    users:((\"nginx\",pid={},fd=7),"
          "(\"nginx\",pid={},fd=7))\n",
          port, 2000 + i, 3000 + i);
    } else {
      out += fmt::format(
          "tcp   LISTEN 0      4096   127.0.0.1:{}  0.0.0.0:*    "
          "users:((\"worker{}\",pid={},fd=3))\n",
          port, i, 4000 + i);
    }
  }
  return out;
}

std::string Bundle(std::size_t sites) {
  std::string items;
  for (std::size_t i = 0; i < sites; ++i) {
    if (i > 0) items += ",";
    items += fmt::format(
        R"({{"id":"site-{0}","name":"site{0}.example","enable":true,"domains":["site{0}.example",)"
        R"("www.site{0}.example"],"listen":[80,443],"upstream":"pool{0}","tls":{{"enable":true}},)"
        R"("ddos_protection":false,"proxy_read_timeout":30}})",
        i);
  }
  return R"({"config_version":"sha256:x","bundle":{"sites":{"enable":true,"items":[)" + items +
         R"(]},"firewall":{"default_input_policy":"drop","rules":[)"
         R"({"name":"ssh","ports":[22]},{"name":"web","protocol":"tcp","ports":[80,443]},)"
         R"({"name":"dns","protocol":"udp","ports":[1024,1027,1030],"source_zone":"lan"}],)"
         R"("zones":{"lan":{"interfaces":["eth1"]}}}},"signature":"","issued_at":""})";
}

// The kernel sets as `ipset` lists them. The commands must be the ones the
// ipset section runs; the figure printed below shows whether it took them.
// The section asks ipset for headers only ("list -t"), so the elements show
// as counts; the per-set listings answer the fallback that lists names first.
void AddSetElements(nv::exec::FakeRunner& run, std::size_t elements) {
  if (elements == 0) return;
  const std::size_t sets = 4;
  std::string names, headers;
  for (std::size_t s = 0; s < sets; ++s) {
    const std::string name = fmt::format("nv_feed_{}", s);
    names += name + "\n";
    const std::string header = fmt::format(
        "Name: {}\nType: hash:net\nRevision: 7\nHeader: family inet hashsize 65536 maxelem "
        "1048576 bucketsize 12 initval 0x1\nSize in memory: 4000000\nReferences: 1\n"
        "Number of entries: {}\n",
        name, elements / sets);
    headers += header;
    run.Answer("ipset list -t " + name, header);
  }
  run.Answer("ipset list -t", headers);
  run.Answer("ipset list -name", names);
}

struct Figures {
  double collect_ms, enrich_ms, encode_ms;
  std::size_t bytes, listeners, set_members;
};

Figures Measure(std::size_t listeners, std::size_t sites, std::size_t set_elements) {
  nv::testing::TempDir root;
  nv::paths::Paths p{root.Sub("etc"), root.Sub("var")};
  root.Write("var/bundles/current.json", Bundle(sites));

  nv::exec::FakeRunner run{nv::exec::FakeRunner::Exited(1)};
  run.Install("ss").Install("ipset").Install("auditctl").Install("systemctl").Install("dpkg-query")
      .Install("apt");
  run.Answer("ss -lntup", SocketListing(listeners));
  std::string units, apt = "Listing... Done\n";
  for (int i = 0; i < 200; ++i) {
    units += fmt::format("unit{}.service loaded {} running Unit number {}\n", i,
                         i % 17 == 0 ? "failed" : "active", i);
  }
  for (int i = 0; i < 100; ++i) {
    apt += fmt::format("pkg{}/stable 1.{} amd64 [upgradable from: 1.0]\n", i, i);
  }
  run.Answer("systemctl list-units --type=service --all --no-legend --plain", units);
  run.Answer("dpkg-query -W -f ${binary:Package}\n", std::string(1500 * 8, 'x'));
  run.Answer("apt list --upgradable", apt);
  run.Answer("auditctl -s", "enabled 1\nfailure 1\npid 612\nbacklog 0\n");
  AddSetElements(run, set_elements);

  nv::nodeops::CollectOptions opts;
  opts.interfaces = []() -> nv::Result<std::vector<nv::nodeops::RawInterface>> {
    std::vector<nv::nodeops::RawInterface> ifs(2);
    ifs[0].name = "lo";
    ifs[0].flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    ifs[0].addresses = {"127.0.0.1/8", "::1/128"};
    ifs[1].name = "eth0";
    ifs[1].hardware_addr = {2, 0, 0, 0, 0, 1};
    ifs[1].flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
    ifs[1].mtu = 1500;
    ifs[1].addresses = {"203.0.113.10/24", "2001:db8::10/64", "fe80::1/64"};
    return ifs;
  };
  opts.csync2 = [](const nv::Context&) { return nlohmann::json{{"available", false}}; };

  nv::Logger log("", [](std::string_view) {});
  auto t0 = SteadyClock::now();
  nv::json::OrderedJson snap = nv::nodeops::Collect(
      nv::Context::Background(), nv::Host{run, nv::WallClock(), nv::DiskWriter()}, opts);
  auto t1 = SteadyClock::now();
  nv::nodeops::enrichExposureSection(p, log, snap);
  auto t2 = SteadyClock::now();
  auto encoded = nv::json::Encode(snap);
  auto t3 = SteadyClock::now();
  if (!encoded) {
    std::fprintf(stderr, "encode: %s\n", encoded.error().message().c_str());
    std::exit(1);
  }
  std::size_t members = 0;
  if (auto sets = snap["ipset"].find("sets"); sets != snap["ipset"].end() && sets->is_array()) {
    for (const auto& s : *sets) {
      if (auto c = s.find("member_count"); c != s.end() && c->is_number()) {
        members += c->get<std::size_t>();
      }
    }
  }
  return {
      Ms(t1 - t0), Ms(t2 - t1), Ms(t3 - t2), encoded->size(), snap["exposure"]["listeners"].size(),
      members};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t listeners = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const std::size_t sites = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const std::size_t elements = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
  for (std::size_t div : {2, 1}) {
    Figures best{};
    for (int round = 0; round < 5; ++round) {
      Figures f = Measure(listeners / div, sites / div, elements / div);
      const double total = f.collect_ms + f.enrich_ms + f.encode_ms;
      if (round == 0 || total < best.collect_ms + best.enrich_ms + best.encode_ms) best = f;
    }
    std::printf(
        "listeners=%zu sites=%zu set_elements=%zu: collect %.2f ms, enrich %.2f ms, encode %.2f "
        "ms, total %.2f ms; encoded %zu bytes; %zu listeners reported, %zu set members seen\n",
        listeners / div, sites / div, elements / div, best.collect_ms, best.enrich_ms,
        best.encode_ms, best.collect_ms + best.enrich_ms + best.encode_ms, best.bytes,
        best.listeners, best.set_members);
  }
  return 0;
}
