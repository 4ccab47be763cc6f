// The agent's inventory sections over a large node: a bundle with many sites
// and blocklist entries, one certificate per site, a large active ruleset.
// Prints the time and the encoded size of each section, at the given scale
// and at twice it, so that growth that is not linear shows.
//
//   bench_inventory_enrich [sites] [blocklist entries] [rounds]
//   (default 2000 100000 3)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/x509.h"
#include "telemetry/inventory_enrich.h"

namespace {

using nlohmann::json;

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
  }
}

// A node root under dir with sites, entries and one certificate per site.
nv::paths::Paths MakeNode(const std::string& dir, int sites, int entries) {
  nv::paths::Paths p{dir + "/etc", dir + "/var"};
  std::string items;
  for (int i = 0; i < entries; ++i) {
    if (i > 0) items += ",";
    items += fmt::format(R"({{"enable":true,"cidr":"10.{}.{}.{}/32"}})", (i >> 16) & 255,
                         (i >> 8) & 255, i & 255);
  }
  std::string site_items;
  for (int i = 0; i < sites; ++i) {
    if (i > 0) site_items += ",";
    site_items += fmt::format(
        R"({{"enable":true,"name":"s{0}","server_names":["site{0}.test","www.site{0}.test"]}})", i);
  }
  std::string policy = R"({"sites":{"enable":true,"items":[)" + site_items +
                       R"(]},"blocklists":{"enable":true,"items":[)" + items + "]}}";
  Must(nv::MkdirAll(p.BundlesDir(), 0755).has_value(), "bundles dir");
  Must(nv::WriteFileInPlace(p.CurrentBundle(),
                            R"({"config_version":"v1","bundle":)" + policy + R"(,"signature":""})",
                            0644)
           .has_value(),
       "bundle");
  // The ruleset as the firewall writes it: one element per blocklist entry.
  std::string ruleset = "table inet norvale_filter {\n  set norvale_blocklist4 {\n    elements = {";
  for (int i = 0; i < entries; ++i)
    ruleset +=
        fmt::format("{}10.{}.{}.{}/32", i ? ", " : " ", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  ruleset += " }\n  }\n}\n";
  Must(nv::MkdirAll(p.FirewallDir(), 0755).has_value(), "firewall dir");
  Must(nv::WriteFileInPlace(p.FirewallActiveRuleset(), ruleset, 0644).has_value(), "ruleset");
  auto key = nv::crypto::GenerateEcP256().value();
  Must(nv::MkdirAll(p.CertsDir(), 0755).has_value(), "certs dir");
  for (int i = 0; i < sites; ++i) {
    nv::crypto::CertificateTemplate t;
    t.common_name = fmt::format("site{}.test", i);
    t.dns_names = {t.common_name, "www." + t.common_name};
    t.not_before_unix = 1700000000;
    t.not_after_unix = 1900000000;
    auto cert = nv::crypto::CreateCertificate(t, key.get()).value();
    Must(nv::WriteFileInPlace(fmt::format("{}/site{}.crt", p.CertsDir(), i),
                              nv::crypto::CertificatePem(cert.get()).value(), 0644)
             .has_value(),
         "certificate");
  }
  return p;
}

// Best of rounds, in milliseconds, and the section's encoded bytes.
void Measure(const char* name, int rounds, const std::function<json()>& fn) {
  double best = 1e18;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    json section = fn();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ms);
    bytes = nv::json::Encode(section).value().size();
  }
  std::printf("  %-20s %9.1f ms %12zu bytes\n", name, best, bytes);
}

void Run(int sites, int entries, int rounds) {
  char tmpl[] = "/tmp/bench-enrich-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  nv::paths::Paths p = MakeNode(dir, sites, entries);
  nv::telemetry::InventoryEnricherDeps deps{.clock = nv::WallClock()};
  deps.p = p;
  deps.cfg = nv::config::Default(p);
  // Every name answers at once: the lookups themselves are the network's time.
  deps.resolver = [](const nv::Context&,
                     const std::string&) -> nv::Result<std::vector<std::string>> {
    return std::vector<std::string>{"192.0.2.1"};
  };
  nv::telemetry::InventoryEnricher e(deps);
  std::printf("%d sites, %d blocklist entries:\n", sites, entries);
  json inv = {{"ipset", {{"sets", json::array({{{"name", "norvale_blocklist4"}}})}}}};
  Measure("firewall", rounds, [&] {
    json i = inv;
    e.enrichFirewallSection(i);
    return i["firewall"];
  });
  Measure("tls", rounds, [&] {
    json i = json::object();
    e.enrichTLSSection(i);
    return i["tls"];
  });
  Measure("dns_publication", rounds, [&] { return e.dnsPublicationSection(nv::Context()); });
  Measure("backups", rounds, [&] {
    json i = json::object();
    e.enrichBackupsSection(i);
    return i["backups"];
  });
  Measure("openresty_defaults", rounds, [&] { return e.openRestyDefaultsSection(); });
  Measure("vhostctl", rounds, [&] {
    json i = json::object();
    e.enrichVhostctlSection(i);
    return i["vhostctl"];
  });
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int sites = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int entries = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  Run(sites, entries, rounds);
  Run(2 * sites, 2 * entries, rounds);
  return 0;
}
