/*
 * Exercises the telemetry cycle end to end against a fake control plane, and MaskedSummary and
 * StepRunner on their own. The fixture wires each cycle to a temp root, a manual clock, a fake
 * command runner that fails every nginx run, a refused status fetch and a shared node state. Each
 * test writes the files and seams it needs, runs one or more cycles, then checks the request
 * paths, the posted bodies, the order in which seams were called and the captured log lines. The
 * StepRunner tests use contexts the test cancels, and a promise, to hold steps past their limit
 * and release them.
 */
#include "telemetry/cycle.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/exec_fake.h"
#include "base/json.h"
#include "telemetry/telemetry_test_support.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2027-01-15T08:00:00Z
constexpr std::int64_t kCycleNow = 1'800'000'000;
// The text form of kCycleNow; every main-push sample must carry it, because the manual clock only
// moves when a fake advances it.
constexpr const char* kCycleTS = "2027-01-15T08:00:00Z";

// Hands back whatever the test stores in its public fields, so one fake serves the engine-off,
// no-channel and full-channel cases.
class FakeWebStats : public WebStatsHealth {
 public:
  bool Enabled() const override { return enabled; }
  bool HasChannel() const override { return channel; }
  webstats::Health Health() override { return health; }
  ChannelCounters Channel() const override { return counters; }

  bool enabled = true;
  bool channel = true;
  webstats::Health health;
  ChannelCounters counters;
};

// Logs into the shared order list so the test can see where, among the enrichers, the cycle passes
// the bundle to the feed syncer.
class FakeSyncer : public FeedInventory {
 public:
  explicit FakeSyncer(std::vector<std::string>& order) : order_(order) {}
  // Keeps the bundle it was given so the test can check that the syncer got the decoded bundle
  // with its cti_feeds key.
  Result<bool> SetConfigFromBundle(const nlohmann::json& bundle) override {
    order_.push_back("cti settings");
    seen = bundle;
    return true;
  }
  // The cycle stores this object under the cti_feeds key of the inventory.
  nlohmann::json InventorySection() override { return {{"feeds", 1}}; }
  nlohmann::json seen;

 private:
  std::vector<std::string>& order_;
};

// Fails after using seven seconds of the manual clock, so the test can show that a failing renewal
// does not stop the cycle and that later pushes see the later time.
class FakeFailover : public FailoverRenewal {
 public:
  FakeFailover(std::vector<std::string>& order, ManualClock& clock)
      : order_(order), clock_(clock) {}
  Status MaybeRenewFailoverSites(const Context&) override {
    order_.push_back("failover");
    // The seven seconds are why the collector's samples, sent after the renewal, are stamped seven
    // seconds after the cycle time.
    clock_.Advance(std::chrono::seconds(7));  // a slow renewal
    return Fail(Error("certbot failed"));
  }

 private:
  std::vector<std::string>& order_;
  ManualClock& clock_;
};

// Every Deps() call builds a fresh set of dependencies over the same control plane, state and
// clock, so a table test can build one cycle per case and compare the newest posted body.
class TelemetryCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake control plane records every request, which RequestPaths and Bodies read back; a
    // start failure aborts the test before any cycle runs.
    auto cp = fakecp::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    client_ = NodeClient(*cp_);
    // The cycle reads and writes st_ through this access; save reports success so no record write
    // fails.
    access_->st = &st_;
    access_->save = [] { return Status{}; };
  }

  // Only the nginx binary path, the runner, the fetch and the two roots change between tests;
  // optional collectors and seams stay empty unless a test sets them.
  TelemetryCycleDeps Deps() {
    TelemetryCycleDeps d{.os = Host{runner_, clock_, DiskWriter()}};
    d.p = paths::Paths{root_.etc(), root_.var()};
    d.cfg.nginx.bin = "/bin/true";
    d.log = &log_;
    d.client = client_;
    d.state = access_;
    // The binary has to be installed in the fake runner for nginx runs to reach it; each run then
    // exits with status 1, which the fixture treats as no configuration test and no dump.
    runner_.Install(d.cfg.nginx.bin);
    // A refused status fetch leaves the nginx samples to come from the summary file alone.
    d.nginx.fetch = [](const Context&, const std::string&) -> Result<nginxtelemetry::HttpReply> {
      return Fail(Error("connection refused"));
    };
    // The rule-set scan for modsecurity_crs reads only this directory, so the first test controls
    // which rules appear.
    d.crs_dirs = {root_.Sub("crs")};
    d.log_root = root_.Sub("host");
    return d;
  }
  // The csync2 refresh the cycle calls with the inventory's csync2 section; it records the call
  // and sets the conflict count to the size of that section's conflicts array, zero when there is
  // none.
  Csync2Refresh Refresh() {
    return [this](const nlohmann::json& section) {
      refreshed.push_back(section);
      order_.push_back("csync2 refresh");
      // For example, a section with conflicts x and y sets the count to 2 before the samples are
      // built, which the first test expects in place of the state's 9.
      st_.Csync2Conflicts =
          static_cast<std::int64_t>(section.value("conflicts", nlohmann::json::array()).size());
    };
  }
  std::vector<std::string> RequestPaths() {
    std::vector<std::string> out;
    for (const auto& r : cp_->Requests()) out.push_back(r.path);
    return out;
  }
  // Sample names in push order; the tests compare positions, so order matters as much as
  // membership.
  static std::vector<std::string> Names(const json::Json& telemetry) {
    std::vector<std::string> out;
    for (const auto& s : telemetry["samples"]) out.push_back(s["name"]);
    return out;
  }
  std::vector<std::string> Lines() const { return captured_.Lines(); }
  std::vector<json::Json> Bodies(std::string_view path) const {
    return telemetry::Bodies(*cp_, path);
  }

  testing::TempRoot root_;
  // Points the nginx configuration root at a temp subdirectory for the whole fixture, restored
  // when the fixture goes.
  testing::ScopedEnv nginx_root_{"NV_NGINX_CONFIG_ROOT", root_.Sub("nginx")};
  std::unique_ptr<fakecp::FakeControlPlane> cp_;
  std::shared_ptr<endpoint::Client> client_;
  state::State st_;
  std::shared_ptr<StateAccess> access_ = std::make_shared<StateAccess>();
  // Starts at kCycleNow so a certificate expiring at kCycleNow plus 3600 yields a 3600-second
  // sample.
  ManualClock clock_{FromUnixSeconds(kCycleNow)};
  // nginx runs answer nothing: no configuration test, no dump.
  exec::FakeRunner runner_{exec::FakeRunner::Exited(1)};
  std::vector<std::string> order_;
  std::vector<nlohmann::json> refreshed;
  Context ctx_;
  CapturedLog captured_;
  Logger& log_ = captured_.logger();
};

// Sets every optional collector, seam and file at once, then checks the request order, the seam
// order, the sample table and each posted body.
TEST_F(TelemetryCycleTest, OneCycleSendsEveryKindInItsOrder) {
  st_.NodeID = "node-7";
  st_.AppliedVersion = "v9";
  st_.ApplyFailuresTotal = 3;
  st_.FirewallApplyFailuresTotal = 4;
  st_.Csync2Conflicts = 9;
  st_.Csync2LastSuccessUnix = 1234;
  st_.LastApplySuccessUnix = 5678;
  // The status block feeds the nginx samples, the events block the WAF totals, and the summary
  // block the /v1/summary push.
  root_.Write("var/telemetry/summary.json", R"({
    "status": {"requests_total": {"2xx": 4}},
    "events": {"waf_events_total": 7, "waf_events_total_by_host": {"a.test": 5, "b.test": 2}},
    "summary": {"uri": {"/a": {"count": 2, "size": 10, "time": 0.5, "status": {"200": 2}}}}})");
  // A bundle with one enabled site s1 and enabled CTI feeds; it gives the site logs their vhost
  // and the syncer its bundle.
  root_.Write("var/bundles/current.json",
              R"({"config_version":"v9","bundle":{"sites":{"enable":true,"items":[)"
              R"({"enable":true,"id":"s1","name":"shop","server_names":["shop.test"]}]},)"
              R"("cti_feeds":{"enable":true}},"signature":"","issued_at":""})");
  root_.Write(
      "crs/REQUEST-1.conf",
      "SecRule ARGS \"@rx x\" \"id:942100,phase:2,msg:'SQL Injection',severity:'CRITICAL'\"\n");
  root_.Write("host/var/log/nginx/webapps/s1/access.log", "GET /a HTTP/1.1\n");
  root_.Write("host/var/log/nginx/webapps/s1/error.log", "site error\n");
  // A node-wide access line with its own ts, which must reach the logs push unchanged instead of
  // taking the cycle time.
  root_.Write("host/var/log/nginx/access.log", R"({"ts":"2027-01-01T00:00:00Z","m":"GET"})"
                                               "\n");
  root_.Write("host/var/log/nginx/error.log", "node error\n");

  auto d = Deps();
  auto ws = std::make_unique<FakeWebStats>();
  ws->health.ParseLagLines = 1;
  ws->health.LinesParsedTotal = 40;
  ws->health.PanelsShed.resize(2);
  ws->health.LastIngestMs = 2.5;
  // Channel connected, three reconnects and four dropped pushes: the last three webstats samples.
  ws->counters = {true, 3, 4};
  d.webstats = ws.get();
  FakeSyncer cti(order_);
  d.cti = &cti;
  FakeFailover failover(order_, clock_);
  d.failover = &failover;
  // Expiry one hour after the clock, so the certificate sample is 3600.
  d.cert_expiry = [] { return Result<std::int64_t>(kCycleNow + 3600); };
  auto modsec = std::make_unique<FakeModsec>();
  FakeModsec* m = modsec.get();
  m->Add("e1");
  d.modsec = std::move(modsec);
  TelemetrySeams& s = d.seams;
  s.collect_inventory = [this](const Context&) {
    order_.push_back("collect");
    // The csync2 section drives the refresh; the firewall section is later extended in place by
    // the firewall enricher.
    return InventoryDoc{{"csync2", {{"conflicts", {"x", "y"}}}}, {"firewall", {{"table", "t"}}}};
  };
  s.packet_samples = [this](const Context&, const std::string& ts) {
    order_.push_back("packets");
    return Samples{endpoint::TelemetrySample{"norvale_firewall_packets_total", 42, ts, {}}};
  };
  s.openresty_defaults = [this](const Context&) {
    order_.push_back("openresty_defaults");
    return json::Json{{"pages", 0}};
  };
  s.dns_publication = [this](const Context&) {
    order_.push_back("dns_publication");
    return json::Json(nullptr);
  };
  // Each enricher logs its name in order and sets a "by" field under its key, showing both when it
  // ran and that it wrote into the same document.
  auto writer = [this](const char* name, const char* key) {
    return [this, name, key](const Context&, InventoryDoc& doc) {
      order_.push_back(name);
      doc[key]["by"] = name;
    };
  };
  s.enrich_firewall = writer("firewall", "firewall");
  s.enrich_exposure = writer("exposure", "exposure");
  s.enrich_backups = writer("backups", "backups");
  s.enrich_tls = writer("tls", "tls");
  s.enrich_vhostctl = writer("vhostctl", "vhostctl");
  s.enrich_fail2ban_mirror = writer("fail2ban mirror", "fail2ban");

  // The cycle takes the deps by value, so the fakes owned by this test must outlive Run.
  Cycle cycle(std::move(d));
  cycle.Run(ctx_, Refresh());

  // Main telemetry, summary, inventory, the two site logs for s1, ModSecurity events, the
  // collector's samples, then the node-wide access and error logs.
  EXPECT_THAT(RequestPaths(),
              ElementsAre("/v1/telemetry", "/v1/summary", "/v1/inventory", "/v1/logs", "/v1/logs",
                          "/v1/modsecurity/events", "/v1/telemetry", "/v1/logs", "/v1/logs"));
  // Collection runs first and the csync2 refresh follows at once, before the packet counters; the
  // failing failover sits between the enrichers and does not stop them.
  EXPECT_THAT(order_, ElementsAre("collect", "csync2 refresh", "packets", "openresty_defaults",
                                  "firewall", "exposure", "backups", "tls", "dns_publication",
                                  "vhostctl", "failover", "cti settings", "fail2ban mirror"));

  // The main push: the table's order, one timestamp.
  const json::Json tele = Bodies("/v1/telemetry")[0];
  // At least 25 names: twelve fixed ones, the nginx samples, the packet counter and twelve
  // webstats samples.
  std::vector<std::string> names = Names(tele);
  ASSERT_GT(names.size(), 24u);
  std::vector<std::string> head(names.begin(), names.begin() + 12);
  EXPECT_THAT(head,
              ElementsAre("norvale_node_up", "norvale_endpoint_connected",
                          "norvale_apply_failures_total", "norvale_firewall_apply_failures_total",
                          "norvale_csync2_conflicts", "norvale_csync2_last_success_timestamp",
                          "norvale_waf_events_total", "norvale_last_apply_success_timestamp",
                          "norvale_waf_events_total", "norvale_waf_events_total",
                          "norvale_config_version", "norvale_cert_expiry_seconds"));
  const auto& smp = tele["samples"];
  std::vector<double> head_values;
  for (int i = 0; i < 12; i++) head_values.push_back(smp[i]["value"]);
  // Conflicts are 2, not the state's 9, because the refresh ran first; 7 is the engine's WAF total
  // and 5 and 2 its per-host totals; config_version is 1 with the version as a label.
  EXPECT_THAT(head_values, ElementsAre(1, 1, 3, 4, 2, 1234, 7, 5678, 5, 2, 1, 3600))
      << "csync2 refreshed and WAF folded before the samples";
  // The per-host WAF samples repeat the total's name and differ only by their host label.
  EXPECT_EQ(smp[8]["labels"], json::Json({{"host", "a.test"}}));
  EXPECT_EQ(smp[9]["labels"], json::Json({{"host", "b.test"}}));
  EXPECT_EQ(smp[10]["labels"], json::Json({{"version", "v9"}}));
  EXPECT_FALSE(smp[0].contains("labels"));
  // Then the nginx samples (from the snapshot), the packet counters, no
  // upstream (the bundle names none) and twelve web statistics samples.
  const std::size_t i = static_cast<std::size_t>(
      std::find(names.begin(), names.end(), "norvale_firewall_packets_total") - names.begin());
  // The packet counter must be present; everything after it is checked as the webstats tail.
  ASSERT_LT(i, names.size());
  EXPECT_EQ(names[12], "norvale_nginx_requests_total") << "the nginx samples come first";
  std::vector<std::string> tail(names.begin() + static_cast<long>(i) + 1, names.end());
  EXPECT_THAT(
      tail,
      ElementsAre("norvale_webstats_enabled", "norvale_webstats_parse_lag_lines",
                  "norvale_webstats_parse_errors_total", "norvale_webstats_lines_parsed_total",
                  "norvale_webstats_rings_memory_bytes", "norvale_webstats_panels_shed",
                  "norvale_webstats_log_files_watched", "norvale_webstats_subscribers",
                  "norvale_webstats_last_ingest_ms", "norvale_webstats_channel_connected",
                  "norvale_webstats_channel_reconnects_total",
                  "norvale_webstats_channel_dropped_pushes_total"));
  // Counting back from the end of the twelve webstats names: panels_shed is seventh from last,
  // last_ingest_ms fourth, reconnects second.
  EXPECT_EQ(smp[names.size() - 7]["value"], 2) << "panels shed counted";
  EXPECT_EQ(smp[names.size() - 4]["value"], 2.5);
  EXPECT_EQ(smp[names.size() - 2]["value"], 3);
  // The main push uses one timestamp for every sample, even after the renewal moved the clock, so
  // the samples are built before the enrichers run.
  for (const auto& sample : smp) EXPECT_EQ(sample["ts"], kCycleTS) << sample["name"];

  const json::Json summary = Bodies("/v1/summary")[0];
  EXPECT_EQ(summary["type"], "long");
  EXPECT_EQ(summary["uri"]["/a"]["count"], 2);
  EXPECT_EQ(summary["collect"], nullptr) << "absent from the snapshot";

  // Sections are compared as a list because the document's keys are sorted; cti_feeds,
  // modsecurity_crs and the three nginx sections come from the cycle itself, not from a seam.
  const json::Json inv = Bodies("/v1/inventory")[0]["sections"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : inv.items()) keys.push_back(k);
  EXPECT_THAT(
      keys, ElementsAre("backups", "csync2", "cti_feeds", "dns_publication", "exposure", "fail2ban",
                        "firewall", "modsecurity_crs", "nginx_config", "nginx_manual_drift",
                        "nginx_vhosts", "openresty_defaults", "tls", "vhostctl"));
  // The enricher's field is merged into the collected object, not written over it.
  EXPECT_EQ(inv["firewall"], json::Json({{"table", "t"}, {"by", "firewall"}}));
  EXPECT_EQ(inv["cti_feeds"], json::Json({{"feeds", 1}}));
  // A seam that returns null still gets its key, with null as the value.
  EXPECT_EQ(inv["dns_publication"], nullptr);
  EXPECT_EQ(inv["nginx_config"]["active_version"], "v9");
  EXPECT_EQ(inv["modsecurity_crs"]["rules"][0]["id"], "942100");
  EXPECT_TRUE(cti.seen.contains("cti_feeds")) << "the syncer re-read the bundle";

  // Site logs carry the cycle time; the collector's samples their own.
  auto logs = Bodies("/v1/logs");
  // A site access line without a timestamp takes the cycle time and the site id as vhost.
  EXPECT_EQ(logs[0]["lines"][0],
            json::Json({{"line", "GET /a HTTP/1.1"}, {"ts", kCycleTS}, {"vhost", "s1"}}));
  EXPECT_EQ(logs[1]["stream"], "error");
  EXPECT_EQ(logs[2]["lines"][0]["ts"], "2027-01-01T00:00:00Z");
  EXPECT_EQ(logs[3]["lines"][0]["line"], "node error");
  EXPECT_EQ(Bodies("/v1/modsecurity/events")[0]["events"][0]["event_id"], "e1");
  EXPECT_EQ(m->settings.NodeHint, "node-7");
  // The second telemetry body holds the collector's ten samples, pushed after the ModSecurity
  // events.
  const json::Json collector = Bodies("/v1/telemetry")[1];
  EXPECT_EQ(collector["samples"].size(), 10u);
  EXPECT_EQ(collector["samples"][0]["ts"], "2027-01-15T08:00:07Z");
  // The fake's spool is emptied only when the events push is accepted.
  EXPECT_TRUE(m->spool.empty()) << "the accepted event left the spool";
  // The engine's WAF total is copied into the node state, so it is kept across cycles.
  EXPECT_EQ(st_.WAFEventsTotal, 7);
}

// With no seams, files or collectors, only the eight fixed samples, the certificate and the
// disabled webstats sample are sent.
TEST_F(TelemetryCycleTest, BareNodeSendsTheFixedSamplesOnly) {
  auto d = Deps();
  // Ninety seconds before the clock, so the certificate sample goes negative instead of being
  // dropped.
  d.cert_expiry = [] { return Result<std::int64_t>(kCycleNow - 90); };
  Cycle cycle(std::move(d));
  cycle.Run(ctx_, Refresh());
  const json::Json tele = Bodies("/v1/telemetry")[0];
  EXPECT_THAT(Names(tele),
              ElementsAre("norvale_node_up", "norvale_endpoint_connected",
                          "norvale_apply_failures_total", "norvale_firewall_apply_failures_total",
                          "norvale_csync2_conflicts", "norvale_csync2_last_success_timestamp",
                          "norvale_waf_events_total", "norvale_last_apply_success_timestamp",
                          "norvale_cert_expiry_seconds", "norvale_webstats_enabled"));
  EXPECT_EQ(tele["samples"][8]["value"], -90) << "an expired certificate";
  EXPECT_EQ(tele["samples"][9]["value"], 0);
  // Without a summary file there is no summary push, and without logs or a collector nothing
  // follows; the inventory is still sent, holding the sections the cycle builds itself.
  EXPECT_THAT(RequestPaths(), ElementsAre("/v1/telemetry", "/v1/inventory"))
      << "no summary, no logs, no collector";
  // The collector seam is empty, so no csync2 section exists and the refresh is never called.
  EXPECT_TRUE(refreshed.empty());
}

// The certificate read fails in every case, so its sample is absent and the webstats names start
// right after the eight fixed ones.
TEST_F(TelemetryCycleTest, CertificateAndWebStatsSamplesTable) {
  struct Case {
    std::string name;
    bool cert_reads;
    bool has_webstats, enabled, channel;
    std::vector<std::string> want_tail;  // the names after the eight fixed ones
  };
  const std::vector<std::string> nine = {"norvale_webstats_enabled",
                                         "norvale_webstats_parse_lag_lines",
                                         "norvale_webstats_parse_errors_total",
                                         "norvale_webstats_lines_parsed_total",
                                         "norvale_webstats_rings_memory_bytes",
                                         "norvale_webstats_panels_shed",
                                         "norvale_webstats_log_files_watched",
                                         "norvale_webstats_subscribers",
                                         "norvale_webstats_last_ingest_ms"};
  std::vector<std::string> twelve = nine;
  twelve.insert(twelve.end(),
                {"norvale_webstats_channel_connected", "norvale_webstats_channel_reconnects_total",
                 "norvale_webstats_channel_dropped_pushes_total"});
  // A missing engine and a disabled one both give one enabled sample of 0; an enabled engine adds
  // eight more, and a channel adds three channel samples on top.
  const Case cases[] = {
      {"no certificate, no engine", false, false, false, false, {"norvale_webstats_enabled"}},
      {"engine off", false, true, false, true, {"norvale_webstats_enabled"}},
      {"engine without channel", false, true, true, false, nine},
      {"engine and channel", false, true, true, true, twelve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebStats ws;
    ws.enabled = c.enabled;
    ws.channel = c.channel;
    auto d = Deps();
    if (c.has_webstats) d.webstats = &ws;
    // A failed read drops the certificate sample instead of sending a placeholder value.
    d.cert_expiry = [] { return Result<std::int64_t>(Fail(Error("open node.crt: no such file"))); };
    Cycle cycle(std::move(d));
    const auto samples = cycle.webstatsHealthSamples("t");
    std::vector<std::string> names;
    for (const auto& s : samples) {
      names.push_back(s.name);
      EXPECT_EQ(s.ts, "t");
      EXPECT_TRUE(s.labels.empty());
    }
    EXPECT_EQ(names, c.want_tail);
    // The enabled sample is 1 only when an engine is present and enabled.
    EXPECT_EQ(samples[0].value, c.has_webstats && c.enabled ? 1 : 0);
    cycle.Run(ctx_, Refresh());
    auto all = Names(Bodies("/v1/telemetry").back());
    // After the eight fixed samples the cycle's push must show the same tail that
    // webstatsHealthSamples returned alone.
    std::vector<std::string> tail(all.begin() + 8, all.end());
    EXPECT_EQ(tail, c.want_tail) << "no certificate sample when it cannot be read";
  }
}

// The refresh runs only for an object section; samples[4] is the conflict sample, read after any
// refresh.
TEST_F(TelemetryCycleTest, Csync2SectionTable) {
  struct Case {
    std::string name;
    InventoryDoc section;
    bool refreshed;
    std::int64_t want_conflicts;
  };
  // An object without conflicts refreshes to 0; an array or null leaves the state's 9 in place and
  // skips the refresh.
  const Case cases[] = {
      {"a list of conflicts", {{"conflicts", {"a", "b", "c"}}}, true, 3},
      {"an object without conflicts", InventoryDoc::object(), true, 0},
      {"not an object", InventoryDoc::array({1}), false, 9},
      {"null", nullptr, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case because every case shares the fixture's state and refresh log.
    st_.Csync2Conflicts = 9;
    refreshed.clear();
    auto d = Deps();
    d.seams.collect_inventory = [&c](const Context&) {
      return InventoryDoc{{"csync2", c.section}};
    };
    Cycle cycle(std::move(d));
    cycle.Run(ctx_, Refresh());
    EXPECT_EQ(refreshed.size(), c.refreshed ? 1u : 0u);
    // The newest main push is read because the fake control plane keeps the bodies of every case.
    EXPECT_EQ(Bodies("/v1/telemetry").back()["samples"][4]["value"], c.want_conflicts);
    EXPECT_EQ(Bodies("/v1/inventory").back()["sections"]["csync2"], json::Json(c.section))
        << "the section is sent as it was";
  }
}

// Three pushes answered with errors still let the cycle go on to the node error log.
TEST_F(TelemetryCycleTest, RejectedPushesDoNotStopTheCycle) {
  root_.Write("var/telemetry/summary.json", R"({
    "summary": {"collect": {"k": {"count": 1, "size": 1, "time": 0.1, "status": {"200": 1}}}}})");
  root_.Write("host/var/log/nginx/error.log", "node error\n");
  // The scripted replies fail the main telemetry, summary and inventory posts; the logs post is
  // left to the default reply.
  cp_->ScriptReply("POST", "/v1/telemetry", fakecp::Reply::Envelope(503, "unavailable", "busy"));
  cp_->ScriptReply("POST", "/v1/summary", fakecp::Reply::Envelope(500, "internal", "x"));
  cp_->ScriptReply("POST", "/v1/inventory", fakecp::Reply::Envelope(500, "internal", "y"));
  Cycle cycle(Deps());
  cycle.Run(ctx_, Refresh());
  // Only the node error log exists, so exactly one logs request follows the three rejected pushes.
  EXPECT_THAT(RequestPaths(),
              ElementsAre("/v1/telemetry", "/v1/summary", "/v1/inventory", "/v1/logs"));
  std::vector<std::string> lines;
  for (const auto& l : Lines()) {
    if (l.find("push failed") != std::string::npos) lines.push_back(l);
  }
  // Each rejection is logged once, in push order, prefixed by the push's kind.
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(Lines());
  EXPECT_THAT(lines[0], StartsWith("telemetry push failed: "));
  EXPECT_THAT(lines[1], StartsWith("summary push failed: "));
  EXPECT_THAT(lines[2], StartsWith("inventory push failed: "));
}

// The per-host WAF totals are kept across cycles: a host the engine no longer reports keeps its
// last value.
TEST_F(TelemetryCycleTest, AHostGoneFromTheSnapshotKeepsItsTotal) {
  root_.Write(
      "var/telemetry/summary.json",
      R"({"events": {"waf_events_total": 3, "waf_events_total_by_host": {"a": 1, "b": 2}}})");
  Cycle cycle(Deps());
  cycle.Run(ctx_, Refresh());
  root_.Write("var/telemetry/summary.json",
              R"({"events": {"waf_events_total": 4, "waf_events_total_by_host": {"a": 2}}})");
  // The second snapshot raises a from 1 to 2 and drops b; b is still sent at 2, and the total 4
  // comes from the new snapshot.
  cycle.Run(ctx_, Refresh());
  std::map<std::string, double> by_host;
  double total = -1;
  const json::Json last = Bodies("/v1/telemetry").back();
  for (const auto& s : last["samples"]) {
    if (s["name"] != "norvale_waf_events_total") continue;
    if (s.contains("labels")) {
      by_host[s["labels"]["host"]] = s["value"];
    } else {
      total = s["value"];
    }
  }
  EXPECT_EQ(total, 4);
  EXPECT_EQ(by_host, (std::map<std::string, double>{{"a", 2}, {"b", 2}}));
}

// The hint goes to the ModSecurity collector when it is set, with no cycle run needed.
TEST_F(TelemetryCycleTest, NodeHintReachesTheCollector) {
  auto d = Deps();
  auto modsec = std::make_unique<FakeModsec>();
  FakeModsec* m = modsec.get();
  d.modsec = std::move(modsec);
  Cycle cycle(std::move(d));
  cycle.SetNodeHint("node-new");
  EXPECT_EQ(m->hint, "node-new");
}

// The engine keys its summary by $uri: path parameters kept, the query
// decoded into the path. Keys leave masked, and keys that are one once
// masked are one entry.
TEST(MaskedSummary, KeysAreMaskedAndMerged) {
  // The two jsessionid keys become one once masked; their counts, sizes, times and status counts
  // add up.
  std::map<std::string, endpoint::SummaryEntry> in = {
      {"/app;jsessionid=MS-1", {2, 10, 0.5, {{"200", 2}}}},
      {"/app;jsessionid=MS-2", {3, 5, 0.25, {{"200", 1}, {"500", 2}}}},
      {"/cb?access_token=MS-3", {1, 1, 0.1, {{"302", 1}}}},
      {"/plain", {7, 70, 1, {}}},
  };
  auto out = MaskedSummary(in);
  ASSERT_EQ(out.size(), 3u);
  // Merged values: count 2 plus 3 is 5, size 10 plus 5 is 15, time 0.5 plus 0.25 is 0.75, and
  // status 200 is 2 plus 1.
  const auto& app = out.at("/app;jsessionid=[REDACTED]");
  EXPECT_EQ(app.count, 5);
  EXPECT_EQ(app.size, 15);
  EXPECT_DOUBLE_EQ(app.time, 0.75);
  EXPECT_EQ(app.status, (std::map<std::string, std::int64_t>{{"200", 3}, {"500", 2}}));
  EXPECT_EQ(out.count("/cb?access_token=[REDACTED]"), 1u);
  EXPECT_EQ(out.at("/plain").count, 7);
}

}  // namespace
}  // namespace nv::telemetry

namespace nv::telemetry {
namespace {

// A collector that hangs (it ignores its context until the test lets it go)
// costs the cycle one step's limit: the cycle goes on and still sends the
// inventory, the next cycle does not start it again while it runs, and once
// it has ended it runs again.
TEST_F(TelemetryCycleTest, AHungCollectorTimesOutOnceAndNeverPilesUp) {
  // Holds the first snapshot call until the test opens it; the call count shows whether a second
  // one started beside it.
  struct Gate {
    std::mutex mu;  // guards open and calls
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto d = Deps();
  // A short limit so the overrun is reported in 200 ms instead of the thirty-second floor.
  d.step_limit = std::chrono::milliseconds(200);
  d.seams.collect_inventory = [gate](const Context&) {
    std::unique_lock lk(gate->mu);
    // Only the first call waits; any later call returns at once with the services section.
    if (++gate->calls == 1) gate->cv.wait(lk, [&] { return gate->open; });
    return InventoryDoc{{"services", InventoryDoc::array()}};
  };
  auto cycle = std::make_unique<Cycle>(std::move(d));

  // The first cycle waits one limit for the snapshot, then sends the inventory without its
  // services section.
  cycle->Run(ctx_, Refresh());
  ASSERT_EQ(Bodies("/v1/inventory").size(), 1u);
  EXPECT_FALSE(Bodies("/v1/inventory").back()["sections"].contains("services"));
  EXPECT_THAT(Lines(), ::testing::Contains(HasSubstr("inventory snapshot timed out after 200ms")));

  // The second cycle does not wait again: the snapshot is still running, so it is skipped and the
  // inventory goes out at once.
  cycle->Run(ctx_, Refresh());
  ASSERT_EQ(Bodies("/v1/inventory").size(), 2u) << "the second cycle was held up";
  EXPECT_THAT(Lines(), ::testing::Contains(HasSubstr("inventory snapshot skipped")));
  {
    std::lock_guard lk(gate->mu);
    // Checked under the gate's lock before opening it, so the count cannot change between the
    // check and the release.
    EXPECT_EQ(gate->calls, 1) << "a second snapshot was started beside the hung one";
    gate->open = true;
  }
  gate->cv.notify_all();
  // Once the first has ended, a later cycle takes the snapshot again.
  ASSERT_TRUE(testing::Eventually([&] {
    cycle->Run(ctx_, Refresh());
    return Bodies("/v1/inventory").back()["sections"].contains("services");
  }));
  std::lock_guard lk(gate->mu);
  EXPECT_EQ(gate->calls, 2);
}

// Every piece of the cycle that may block is handed a context with a
// deadline of at most a step's limit; a section whose builder overruns
// says so in its place.
TEST_F(TelemetryCycleTest, EveryPieceRunsUnderAStepsDeadline) {
  auto d = Deps();
  d.step_limit = std::chrono::milliseconds(300);
  // Shared pointers because the overrunning seam may still write after the cycle has returned.
  auto seen = std::make_shared<std::map<std::string, bool>>();
  auto mu = std::make_shared<std::mutex>();  // guards seen
  // A piece counts as bounded only if its context carries a deadline and no more than the 300 ms
  // limit remains.
  auto note = [seen, mu](const std::string& name, const Context& c) {
    const auto left = c.Remaining();
    std::lock_guard lk(*mu);
    (*seen)[name] = c.Deadline().has_value() && left <= std::chrono::milliseconds(300);
  };
  d.seams.collect_inventory = [note](const Context& c) {
    note("collect_inventory", c);
    return InventoryDoc::object();
  };
  d.seams.packet_samples = [note](const Context& c, const std::string&) {
    note("packet_samples", c);
    return Samples{};
  };
  d.seams.openresty_defaults = [note](const Context& c) {
    note("openresty_defaults", c);
    return json::Json::object();
  };
  // Overruns: it ends only when the test lets it.
  const Context release = Context::Background().WithCancel();
  // Waits until the test cancels release, so this step overruns its limit and its section is
  // replaced by an error.
  d.seams.dns_publication = [note, release](const Context& c) {
    note("dns_publication", c);
    release.Wait();
    return json::Json::object();
  };
  for (auto* e : {&d.seams.enrich_firewall, &d.seams.enrich_exposure, &d.seams.enrich_backups,
                  &d.seams.enrich_tls, &d.seams.enrich_vhostctl, &d.seams.enrich_fail2ban_mirror}) {
    *e = [note, name = "enricher " + std::to_string(e - &d.seams.enrich_firewall)](
             const Context& c, InventoryDoc&) { note(name, c); };
  }
  FakeFailover failover(order_, clock_);
  d.failover = &failover;
  Cycle cycle(std::move(d));
  cycle.Run(ctx_, Refresh());
  {
    std::lock_guard lk(*mu);
    // Ten pieces report: the collection, the packet counters, the two keyed sections and the six
    // enrichers.
    EXPECT_EQ(seen->size(), 10u);
    for (const auto& [name, bounded] : *seen) EXPECT_TRUE(bounded) << name;
  }
  // The overrun section keeps its key, and its value names the step that timed out.
  EXPECT_EQ(Bodies("/v1/inventory").back()["sections"]["dns_publication"],
            json::Json({{"error", "dns_publication timed out"}}));
  // Lets the overrun step end, so its worker is free before the cycle is destroyed.
  release.Cancel();
}

// A stop while a step runs ends the wait at once, whatever the step's
// limit and though the step does not end with it; closing waits for the
// step to end.
TEST(TelemetryStepRunner, AStopEndsTheWaitAndClosingWaitsForTheStep) {
  // The promise signals the stopper thread that the step has started, so the cancel arrives while
  // Run is waiting.
  testing::CapturedLog captured;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  const Context stop = Context::Background().WithCancel();
  const Context release = Context::Background().WithCancel();
  {
    StepRunner steps(captured.logger());
    // Cancels the caller's context once the step has started; Run must return then, not after the
    // hour-long limit.
    std::thread stopper([&, f = started->get_future()]() mutable {
      f.wait();
      stop.Cancel();
    });
    auto got = steps.Run<int>(stop, "slow", std::chrono::hours(1), [=](const Context&) {
      started->set_value();
      release.Wait();
      *ended = true;
      return 1;
    });
    stopper.join();
    // A stopped wait returns no value, just as an overrun does.
    EXPECT_FALSE(got.has_value());
    // The logging differs from an overrun: a stop writes no line, though the step stays recorded
    // as running.
    EXPECT_TRUE(captured.Lines().empty()) << "a stop is no time-out: " << captured.Lines().front();
    EXPECT_EQ(steps.Running(), std::vector<std::string>{"slow"});
    // Same name while the first still runs: refused without calling its function.
    EXPECT_FALSE(steps.Run<int>(stop, "slow", std::chrono::hours(1), [](const Context&) {
      ADD_FAILURE() << "started after the stop";
      return 2;
    }));
    // Released inside the scope so the runner's destructor, waiting up to its stop wait, sees the
    // step end.
    release.Cancel();
  }
  // Closing waited for the step, so the flag it set is visible here.
  EXPECT_TRUE(*ended) << "closing returned before the step ended";
}

// Steps run on workers kept from step to step, not on a thread started for
// each; one that overruns holds only its own worker, so the next steps run
// beside it, and once it ends its worker and its name are free again.
TEST(TelemetryStepRunner, StepsShareAWorkerAndAnOverrunHoldsOnlyItsOwn) {
  testing::CapturedLog captured;
  const Context release = Context::Background().WithCancel();
  // The step's value is the id of the thread that ran it, so equal values mean the same worker.
  auto tid = [](const Context&) { return static_cast<long>(::gettid()); };
  StepRunner steps(captured.logger());
  const auto first = steps.Run<long>(Context::Background(), "a", std::chrono::hours(1), tid);
  ASSERT_TRUE(first.has_value());
  // Two steps one after the other run on the same kept worker.
  EXPECT_EQ(steps.Run<long>(Context::Background(), "b", std::chrono::hours(1), tid), first)
      << "a second step started a thread of its own";

  auto slow_tid = std::make_shared<std::atomic<long>>(0);
  auto slow = [=](const Context&) {
    *slow_tid = ::gettid();
    release.Wait();
    return 1L;
  };
  // 100 ms overrun: Run returns no value and the worker stays busy with the slow step.
  EXPECT_FALSE(
      steps.Run<long>(Context::Background(), "slow", std::chrono::milliseconds(100), slow));
  const auto beside = steps.Run<long>(Context::Background(), "a", std::chrono::hours(1), tid);
  ASSERT_TRUE(beside.has_value()) << "held up by the overrun step";
  // The next step gets another worker, so one overrun does not hold up the others.
  EXPECT_NE(*beside, slow_tid->load());
  // A name still running is refused even with a long limit.
  EXPECT_FALSE(steps.Run<long>(Context::Background(), "slow", std::chrono::hours(1), tid))
      << "started again while it still runs";
  EXPECT_EQ(steps.Running(), std::vector<std::string>{"slow"});

  release.Cancel();
  // Running empties once the slow step ends, because ended steps are forgotten.
  ASSERT_TRUE(testing::Eventually([&] { return steps.Running().empty(); }));
  const auto again = steps.Run<long>(Context::Background(), "slow", std::chrono::hours(1), tid);
  ASSERT_TRUE(again.has_value());
  // The freed name runs again on one of the two existing workers; a new thread id would mean a
  // third worker.
  EXPECT_TRUE(*again == *first || *again == slow_tid->load()) << "a third thread was started";
}

}  // namespace
}  // namespace nv::telemetry
