// Cost of one failover renewal check when nothing is due, for a bundle of
// many failover sites:
//   throttled, cached    every site issued within the day, bundle unchanged
//   throttled, reparsed  the same with the bundle touched before each cycle
//   examined, none due   no stamps: each site's custom certificate and
//                        standby pair are read and parsed, nothing is issued
//
//   bench_failover [SITES] [CYCLES]
//
// Run by hand; the figures go in the change's notes.
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "apply/acme_test_util.h"
#include "apply/failover.h"
#include "base/files.h"
#include "testing/temp_root.h"

namespace {

using Steady = std::chrono::steady_clock;

std::string Bundle(int sites) {
  std::string items;
  for (int i = 0; i < sites; ++i) {
    items += fmt::format(
        R"({}{{"enable":true,"id":"site-{}","server_names":["s{}.example.test","www.s{}.example.test"],
        "listen":[443],"ssl_failover":true,"tls":{{"enable":true,"certificate":"custom"}}}})",
        i == 0 ? "" : ",", i, i, i);
  }
  return nv::apply::SignedBundle(
      fmt::format(R"({{"sites":{{"enable":true,"items":[{}]}}}})", items));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nv;
  const int sites = argc > 1 ? std::atoi(argv[1]) : 250;
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 50;
  testing::TempRoot root;
  const paths::Paths p = paths::Default();
  const int64_t now = std::time(nullptr);
  if (!MkdirAll(p.BundlesDir(), 0700) || !MkdirAll(p.CertsDir() + "/le", 0755)) return 1;
  if (!WriteFileAtomic(p.CurrentBundle(), Bundle(sites), 0600)) return 1;
  // A wildcard custom certificate covers every name of every site.
  (void)WriteFileInPlace(p.CertsDir() + "/custom.crt",
                         apply::CertPemUntil("*.example.test", now, now + 90 * 86400, true).first,
                         0644);
  for (int i = 0; i < sites; ++i) {
    (void)WriteFileInPlace(fmt::format("{}/le/site-{}.crt", p.CertsDir(), i),
                           apply::CertPemUntil("x", now, now + 60 * 86400, true).first, 0644);
  }
  std::map<std::string, int64_t> stamps;
  apply::AcmeDeps d;
  d.p = p;
  d.cfg = config::Default(p);
  d.resolver = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return Fail(Error("no lookups expected"));
  };
  d.stamps.get = [&](const std::string& slug) -> std::optional<int64_t> {
    auto it = stamps.find(slug);
    return it == stamps.end() ? std::nullopt : std::optional<int64_t>(it->second);
  };
  apply::FailoverRenewer r(std::make_shared<apply::Acme>(RealHost(), std::move(d)));

  auto run = [&](const char* name, bool touch) {
    double total = 0;
    for (int c = 0; c < cycles; ++c) {
      if (touch) {
        const timespec ts[2] = {{now + c, 0}, {now + c, 0}};
        ::utimensat(AT_FDCWD, p.CurrentBundle().c_str(), ts, 0);
      }
      auto start = Steady::now();
      if (!r.MaybeRenewFailoverSites(Context::Background())) std::exit(1);
      total += std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    }
    fmt::print("{:<22} {:>5} sites  {:8.3f} ms/cycle\n", name, sites, total / cycles);
  };
  for (int i = 0; i < sites; ++i) stamps[fmt::format("site-{}", i)] = now;
  run("throttled, cached", false);
  run("throttled, reparsed", true);
  stamps.clear();
  run("examined, none due", false);
  return 0;
}
