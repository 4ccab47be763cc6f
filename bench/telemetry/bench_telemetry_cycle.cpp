// One whole telemetry cycle of a node with many sites, against the fake
// control plane on loopback over mutual TLS:
//
//   bench_telemetry_cycle [SITES] [LINES] [CYCLES]
//
// The node: SITES sites (default 1000) rendered and activated into a
// temporary root, LINES access-log lines (default 200, the tail's cap) and a
// tenth as many error lines per site, a summary snapshot with one entry per
// site, the host's real /proc and CRS rule files, a reachable upstream on
// loopback, 50 spooled ModSecurity events. Programs do not run: nginx answers
// from canned output (its -T dump is the active tree). Prints each cycle's
// time and what it sent. Run by hand; the figures go in the change's notes.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "agent/telemetry_piece.h"
#include "apply/apply.h"
#include "base/crypto.h"
#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/json.h"
#include "endpoint/client.h"
#include "fakecp/server.h"
#include "logmask/logmask.h"
#include "modsecurityaudit/crs_rules.h"
#include "nodelogs/nodelogs.h"
#include "telemetry/cycle.h"
#include "telemetry/nginx_config_section.h"
#include "telemetry/nginx_drift.h"
#include "telemetry/upstream_health.h"
#include "testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Bundle(int sites, int backend) {
  std::string items;
  for (int i = 0; i < sites; ++i) {
    items += fmt::format(
        R"({}{{"enable":true,"id":"site-{}","name":"s{}.example.test",
        "server_names":["s{}.example.test","www.s{}.example.test"],"listen":[18080],
        "locations":[{{"path":"/","handler":"proxy","upstream":"app"}}]}})",
        i == 0 ? "" : ",", i, i, i, i);
  }
  std::string bundle = fmt::format(
      R"({{"proxy":{{"upstreams":{{"app":{{"nodes":[{{"host":"127.0.0.1","port":{}}}]}}}}}},
      "sites":{{"enable":true,"items":[{}]}}}})",
      backend, items);
  // The config_version built here is the same string that st.AppliedVersion is set to further
  // down, so the state and the bundle agree on the applied version.
  return R"({"config_version":"sha256:)" + std::string(64, '0') + R"(","bundle":)" + bundle +
         R"(,"signature":"c2ln"})";
}

// Any failed setup step prints its label and the error message, then ends the process with status
// 1, so the timed part never runs on a half-built node.
void Check(const nv::Status& s, const char* what) {
  if (!s) {
    fmt::print(stderr, "{}: {}\n", what, s.error().message());
    std::exit(1);
  }
}

// The active tree as `nginx -T` dumps it.
std::string TreeDump(const std::string& tree) {
  std::string dump;
  // The whole generated tree is walked recursively, and only regular files are dumped. The file
  // order is whatever the directory iterator yields.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    dump += "# configuration file " + e.path().string() + ":\n";
    // A file that cannot be read adds an empty body instead of stopping the dump.
    dump += nv::ReadFile(e.path().string()).value_or("") + "\n";
  }
  return dump;
}

// A spool that always holds the same batch: every cycle posts it again.
class SteadySpool : public nv::telemetry::ModsecCollector {
 public:
  // Fills the spool with 50 events that differ only in EventID and TransactionID. The EventID is i
  // as zero-padded 64-digit hex, so every id is distinct.
  SteadySpool() {
    for (int i = 0; i < 50; i++) {
      nv::telemetry::ModsecEvent ev;
      ev.EventID = fmt::format("{:064x}", i);
      ev.TransactionID = "tx" + std::to_string(i);
      ev.ParserVersion = "modsecurityaudit/1";
      ev.Format = "json_v3";
      ev.Host = "s1.example.test";
      ev.URI = "/?id=1%27%20or%201=1";
      ev.Action = "blocked";
      nv::telemetry::ModsecRuleHit hit;
      hit.RuleID = "942100";
      hit.Message = "SQL Injection Attack Detected via libinjection";
      hit.Severity = 2;
      hit.Tags = {"attack-sqli"};
      ev.RuleHits = {hit};
      // 4096 base64 characters decode to 3072 bytes, which is the RawBytes value set two lines
      // below.
      ev.RawBase64 = std::string(4096, 'A');
      ev.RawSHA256 = std::string(64, 'a');
      ev.RawBytes = 3072;
      events_.push_back(ev);
    }
  }
  void Configure(const nv::telemetry::ModsecCollectorSettings&) override {}
  void SetNodeHint(const std::string&) override {}
  // Reports no newly read events. The batch is fixed at construction.
  nv::Result<int> ReadNew() override { return 0; }
  // Returns the first min(50, n) events on every call, whatever has been acknowledged before.
  nv::Result<std::vector<nv::telemetry::ModsecEvent>> Peek(int n) override {
    return std::vector<nv::telemetry::ModsecEvent>(
        events_.begin(), events_.begin() + std::min<std::size_t>(events_.size(), n));
  }
  // Acknowledgements and dead-lettering are ignored, so the same 50 events stay queued and each
  // cycle ships them again.
  nv::Status AckDelivered(const std::vector<std::string>&) override { return {}; }
  nv::Status DeadLetterRejected(const std::vector<std::string>&) override { return {}; }
  nv::telemetry::ModsecCollectorStats Stats() override { return {}; }
  void AddRetry() override {}

 private:
  std::vector<nv::telemetry::ModsecEvent> events_;
};

// Binds a TCP socket to loopback on port 0 so the kernel picks a free port, then reads that port
// back with getsockname. The descriptor stays open and listening for the rest of the process.
// Connections to the port are then completed by the kernel into the backlog of 64, which gives the
// upstream probes a reachable backend.
int Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  // Missing arguments take their defaults. std::atoi turns a non-numeric argument into 0.
  const int sites = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 200;
  const int cycles = argc > 3 ? std::atoi(argv[3]) : 5;

  nv::testing::TempRoot root;
  // These variables point the OpenResty error-page directories and the nginx config root into the
  // temporary root. They are set before nv::paths::Default() and every step after it.
  nv::testing::ScopedEnv pages("NV_OPENRESTY_STATUS_ERROR_DIR", root.Sub("pages"));
  nv::testing::ScopedEnv fallback("NV_OPENRESTY_DEFAULT_ERROR_DIR", root.Sub("pages/default"));
  nv::testing::ScopedEnv nginx_root("NV_NGINX_CONFIG_ROOT", root.Sub("nginx"));
  nv::paths::Paths p = nv::paths::Default();
  // The quiet logger's sink drops every line. It serves apply and the inventory collaborators,
  // while the timed telemetry code logs to stderr.
  nv::Logger quiet("", [](std::string_view) {});
  nv::Logger log("", nv::FdSink(2));

  // The node's tree, as the builtin apply leaves it.
  const int backend = Listen();
  Check(nv::MkdirAll(p.BundlesDir(), 0700), "bundles");
  Check(nv::WriteFileAtomic(p.CurrentBundle(), Bundle(sites, backend), 0600), "bundle");
  nv::config::Config cfg = nv::config::Default(p);
  // Every nginx command that the builtin apply runs through the real host executes /bin/true,
  // which exits 0 and does nothing.
  cfg.nginx.bin = "/bin/true";
  {
    nv::apply::Deps d;
    d.p = p;
    d.cfg = cfg;
    d.log = &quiet;
    // The hostname and name resolution are canned, so apply does no lookups. Every name resolves
    // to 192.0.2.1.
    d.identity.hostname = [] { return nv::Result<std::string>("bench.test"); };
    d.identity.resolver = [](const nv::Context&, const std::string&) {
      return nv::Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1"});
    };
    const std::string logs = root.Sub("logs");
    d.log_dirs.site_logs = [logs] { return nv::MkdirAll(logs + "/sites", 0750); };
    d.log_dirs.webapp_logs = [logs] { return nv::MkdirAll(logs + "/webapps", 0750); };
    d.log_dirs.webapp_site_logs = [logs](std::string_view s) {
      return nv::MkdirAll(logs + "/webapps/" + std::string(s), 0750);
    };
    nv::apply::Applier a(nv::RealHost(), std::move(d));
    // Renders and activates the bundle into the temporary root. On failure it prints the detail
    // and exits 1. The enclosing braces destroy the applier before telemetry starts.
    auto r = a.builtinApply(nv::Context::Background(), p.CurrentBundle());
    if (!r.success) {
      fmt::print(stderr, "apply: {}\n", r.detail.dump());
      return 1;
    }
  }

  // Every site's logs, the node-wide logs and the Lua engine's summary.
  const std::string host = root.Sub("host");
  // Builds summary.json: waf_events_total is SITES, and the per-host map gives s{i}.example.test
  // the count i. With sites=2 the map reads {"s0.example.test":0,"s1.example.test":1}.
  std::string summary =
      R"({"status":{"requests_total":{"2xx":100}},"events":{"waf_events_total":)" +
      std::to_string(sites) + R"(,"waf_events_total_by_host":{)";
  std::string uris;
  for (int i = 0; i < sites; i++) {
    std::string access, error;
    // Each site gets LINES access lines and one error line for each j divisible by 10. With the
    // default 200 lines that is j=0,10,…,190, so 20 error lines.
    for (int j = 0; j < lines; j++) {
      access += fmt::format(
          R"x(192.0.2.{} - - [15/Dec/2026:10:00:{:02d} +0000] "GET /shop/item/{}?page=2&token=abc123 HTTP/1.1" 200 5123 "-" "Mozilla/5.0 (X11; Linux x86_64)")x"
          "\n",
          j % 250, j % 60, j);
      if (j % 10 == 0) {
        error += fmt::format(
            "2026/12/15 10:00:{:02d} [error] 1234#1234: *{} upstream timed out while reading "
            "response header from upstream, client: 192.0.2.{}\n",
            j % 60, j, j % 250);
      }
    }
    // The logs go under the host directory in the layout /var/log/nginx/webapps/site-i. d.log_root
    // is later set to that same directory, so the shipper reads these files.
    const std::string dir = host + "/var/log/nginx/webapps/site-" + std::to_string(i);
    Check(nv::MkdirAll(dir, 0750), "log dir");
    Check(nv::WriteFileInPlace(dir + "/access.log", access, 0640), "access log");
    Check(nv::WriteFileInPlace(dir + "/error.log", error, 0640), "error log");
    // The leading-comma rule is the same as in Bundle, so the JSON object stays valid for any
    // SITES of at least 1.
    summary += fmt::format(R"({}"s{}.example.test":{})", i == 0 ? "" : ",", i, i);
    // Entry i is "/shop/i" with count i+1, size 1000·i and i+1 responses of status 200. For
    // example, i=0 gives count 1 and size 0.
    uris +=
        fmt::format(R"({}"/shop/{}":{{"count":{},"size":{},"time":0.25,"status":{{"200":{}}}}})",
                    i == 0 ? "" : ",", i, i + 1, 1000 * i, i + 1);
  }
  // The first two braces close waf_events_total_by_host and events. The last three close uri,
  // summary and the root object.
  summary += R"(}},"summary":{"uri":{)" + uris + "}}}";
  Check(nv::MkdirAll(p.TelemetryDir(), 0750), "telemetry dir");
  Check(nv::WriteFileInPlace(p.TelemetryDir() + "/summary.json", summary, 0640), "summary");
  Check(nv::MkdirAll(host + "/var/log/nginx", 0750), "nginx logs");
  std::string node_access;
  // The node-wide access log is 200 identical status-probe lines.
  for (int j = 0; j < 200; j++)
    node_access += "127.0.0.1 - - \"GET /norvale_status HTTP/1.1\" 200\n";
  Check(nv::WriteFileInPlace(host + "/var/log/nginx/access.log", node_access, 0640), "node log");

  auto cp = nv::fakecp::FakeControlPlane::Start();
  // Startup failure of the fake control plane becomes a failed Status, so Check reports it and
  // exits.
  Check(cp.has_value() ? nv::Status{} : nv::Status(nv::Fail(cp.error())), "fake control plane");
  // The control plane ingests on other machines: here its log route answers
  // without decoding the body, so the figures are the node's own work (TLS
  // included) rather than the fake's JSON parsing in this same process.
  // BENCH_DECODE_LOGS=1 keeps the fake's own route.
  if (std::getenv("BENCH_DECODE_LOGS") == nullptr) {
    (*cp)->Route("POST", "/v1/logs", [](const nv::fakecp::Request&) {
      // The replacement route replies 202 {"ingested":0} to every log post without reading the
      // body.
      return nv::fakecp::Reply::Json(202, {{"ingested", 0}});
    });
  }
  // The node certificate is issued by the fake's own CA. ServerRoots trusts that CA, so the mTLS
  // client below can verify the server.
  auto pair = (*cp)->IssueNodeCertificate("bench-node");
  auto roots = nv::endpoint::ServerRoots((*cp)->ca().cert_pem());
  auto kp = nv::crypto::LoadX509KeyPair(pair->cert_pem, pair->key_pem);
  if (!pair || !roots || !kp) return 1;

  nv::state::State st;
  st.NodeID = "bench-node";
  // Matches the bundle's config_version.
  st.AppliedVersion = "sha256:" + std::string(64, '0');
  auto access = std::make_shared<nv::telemetry::StateAccess>();
  access->st = &st;
  // nginx as canned output: -T dumps the active tree, everything else passes.
  nv::exec::FakeRunner nginx;
  // The -T answer is captured once, now, from the tree the apply produced. Later changes to the
  // tree do not show in it.
  nginx.Install(cfg.nginx.bin).Answer(cfg.nginx.bin + " -T", TreeDump(p.ActiveGeneratedDir()));

  // Only program execution is faked: the clock and the disk writer are the real ones.
  const nv::Host nginx_host{nginx, nv::WallClock(), nv::DiskWriter()};
  nv::telemetry::TelemetryCycleDeps d{.os = nginx_host};
  d.p = p;
  d.cfg = cfg;
  d.log = &log;
  d.client = std::make_shared<nv::endpoint::Client>(
      nv::endpoint::NewMTLSClient((*cp)->URL(), *roots, std::move(*kp)));
  d.state = access;
  d.host = std::make_unique<nv::hoststats::Collector>(nv::hoststats::New());
  d.nginx_proc = std::make_unique<nv::nginxprocess::Collector>(nv::WallClock());
  d.modsec = std::make_unique<SteadySpool>();
  // Certificate expiry is fixed at 4,000,000,000 Unix seconds.
  d.cert_expiry = [] { return nv::Result<std::int64_t>(4'000'000'000); };
  // Every stub_status fetch gets this canned reply: 3 active connections, 100 accepts, 100
  // handled, 200 requests, and reading/writing/waiting of 0/1/2.
  d.nginx.fetch = [](const nv::Context&, const std::string&) {
    return nv::Result<nv::nginxtelemetry::HttpReply>(nv::nginxtelemetry::HttpReply{
        200,
        "Active connections: 3 \nserver accepts handled requests\n 100 100 200 \n"
        "Reading: 0 Writing: 1 Waiting: 2 \n"});
  };
  d.log_root = host;
  // The node's own inventory pieces, with canned programs and names.
  // The inventory's host programs, all absent: the snapshot then holds what
  // /proc and the interface table give.
  nv::exec::FakeRunner programs;
  const nv::Host programs_host{programs, nv::WallClock(), nv::DiskWriter()};
  nv::agent::Collaborators collab;
  d.seams = nv::agent::nodeTelemetrySeams(
      nv::agent::CollaboratorInputs{p, cfg, quiet, programs_host, d.client,
                                    [] { return std::string("bench-node"); }},
      collab, [](const nv::Context&, const std::string&) {
        return nv::Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1"});
      });

  // The steps one by one, with the same pieces the cycle uses.
  {
    // This block reads d.nginx, d.seams, d.host, d.nginx_proc and d.modsec. It must run before d
    // is moved into the Cycle.
    nv::telemetry::NginxSeams nd = d.nginx;
    nd.p = p;
    nd.nginx = cfg.ResolvedNginx(p);
    nd.log = &log;
    nv::nginxtelemetry::StatusReader status(
        {nd.nginx.summary_file, nd.nginx.stub_status_url, nd.fetch, nd.log, nd.host.clock});
    // The config sections below are given false for this flag.
    bool modsec = false;
    nv::telemetry::LogShipper ship({p, nd.nginx, &log, nv::WallClock(), d.client, d.modsec.get(), host});
    const nv::Context ctx = nv::Context::Background();
    // All steps share one fixed timestamp.
    const std::string ts = "2026-12-15T10:00:00Z";
    // Times one callable on the steady clock and prints its name left-aligned in 34 columns,
    // followed by the milliseconds it took.
    auto step = [](const char* name, auto&& f) {
      auto t0 = Clock::now();
      f();
      fmt::print("  {:<34} {:8.1f} ms\n", name,
                 std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    fmt::print("steps:\n");
    step("nginx telemetry (status, summary)", [&] { (void)status.Read(ctx, ts, st); });
    step("upstream probes", [&] {
      (void)nv::telemetry::UpstreamHealthSamples(
          ctx, ts, p.CurrentBundle(), {nd.probe, nd.upstream_budget, nd.upstream_parallel});
    });
    step("host metrics", [&] { (void)d.host->Collect(); });
    step("nginx processes", [&] { (void)d.nginx_proc->Collect(); });
    step("nginx_config", [&] { (void)nv::telemetry::ActiveConfigSection(ctx, nd, st, modsec); });
    step("nginx_manual_drift", [&] { (void)nv::telemetry::ManualDriftSection(nd, modsec); });
    step("nginx_vhosts", [&] { (void)nv::telemetry::VhostsSection(ctx, nd); });
    step("modsecurity_crs", [&] { (void)nv::modsecurityaudit::ScanModSecurityCRS(""); });
    nv::telemetry::InventoryDoc inv;
    // The snapshot is kept in inv because the enrichment step adds to it.
    step("inventory snapshot", [&] { inv = d.seams.collect_inventory(ctx); });
    step("enrichment sections", [&] {
      // Each enrich seam adds its section to inv in place. The two sections after the loop are
      // assigned from return values.
      for (auto* f :
           {&d.seams.enrich_firewall, &d.seams.enrich_exposure, &d.seams.enrich_backups,
            &d.seams.enrich_tls, &d.seams.enrich_vhostctl, &d.seams.enrich_fail2ban_mirror}) {
        (*f)(ctx, inv);
      }
      inv["openresty_defaults"] = d.seams.openresty_defaults(ctx);
      inv["dns_publication"] = d.seams.dns_publication(ctx);
    });
    std::vector<nv::endpoint::LogLine> built;
    // Repeats, untimed by the shipper, the reading and masking part of site-log shipping. With the
    // defaults each site yields up to 200 access lines and 20 error lines into built.
    step("  of which: read and mask the tails", [&] {
      for (const auto& site : nv::telemetry::managedSites(p)) {
        for (const auto& path : {nv::nodelogs::WebappAccessLogPath(site.ID),
                                 nv::nodelogs::WebappErrorLogPath(site.ID)}) {
          for (const auto& l :
               nv::nodelogs::ReadTail(host + path).value_or(nv::nodelogs::Lines{})) {
            std::string masked = nv::logmask::Line(l);
            built.push_back({masked, nv::logmask::PreferTS(masked, ts), site.ID});
          }
        }
      }
    });
    step("  of which: encode the batches", [&] {
      // Splits built into batches of 500, the last one shorter. For example, 220,000 lines become
      // 440 batches. Each batch is only encoded, not sent, and every batch is labelled "access".
      for (std::size_t i = 0; i < built.size(); i += 500) {
        nv::endpoint::LogsRequest req{
            "access",
            {built.begin() + static_cast<long>(i),
             built.begin() + static_cast<long>(std::min(built.size(), i + 500))}};
        (void)nv::json::Encode(req.ToJson());
      }
    });
    // These shipping steps do post to the fake control plane. Their requests come before the
    // "before" count taken in the loop, so they are left out of the per-cycle summary.
    step("site logs (both streams)", [&] { ship.shipSiteLogs(ctx, ts); });
    step("modsecurity events", [&] { ship.shipModSecurityEvents(ctx, "bench-node"); });
    step("node-wide logs", [&] {
      ship.shipLogs(ctx, "access", ship.accessLogPaths(), ts, "");
      ship.shipLogs(ctx, "error", ship.errorLogPaths(), ts, "");
    });
  }
  // d is moved here. Nothing above may touch it after this line.
  nv::telemetry::Cycle cycle(std::move(d));

  std::vector<double> ms;
  for (int c = 0; c < cycles; c++) {
    // Records the request count before the cycle, so that only this cycle's requests are tallied.
    const std::size_t before = (*cp)->Requests().size();
    auto t0 = Clock::now();
    cycle.Run(nv::Context::Background(), [](const nlohmann::json&) {});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Only the last cycle's traffic is summarised.
    if (c + 1 < cycles) continue;
    // Maps each route to the number of requests and the total body bytes sent to it.
    std::map<std::string, std::pair<int, std::size_t>> sent;  // route: requests, bytes
    auto all = (*cp)->Requests();
    for (std::size_t i = before; i < all.size(); i++) {
      sent[all[i].path].first++;
      sent[all[i].path].second += all[i].body.size();
    }
    fmt::print("last cycle sent:\n");
    for (const auto& [path, v] : sent) {
      fmt::print("  {:<26} {:4} requests {:10} bytes\n", path, v.first, v.second);
    }
  }
  fmt::print("{} sites, {} access lines per site, {} cycles:", sites, lines, cycles);
  for (double m : ms) fmt::print(" {:.1f}", m);
  // Sorting puts the best time first. The median is element size/2, so 5 cycles give index 2 and
  // an even count gives the upper middle.
  std::sort(ms.begin(), ms.end());
  fmt::print(" ms\nmedian {:.1f} ms, best {:.1f} ms\n", ms[ms.size() / 2], ms.front());
  return 0;
}
