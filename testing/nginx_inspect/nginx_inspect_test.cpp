// The inspection packages against a real nginx master with two workers,
// started on loopback inside the test's own namespaces over a rendered tree.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
#include "base/text.h"
#include "nginxpolicy/policy.h"
#include "nginxprocess/nginxprocess.h"
#include "nginxrender/render.h"
#include "nginxtelemetry/nginxtelemetry.h"
#include "nginxvhosts/nginxvhosts.h"
#include "testing/lua_engine/nginx_master.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::testing::nginx {
namespace {

constexpr int kPort = 18080;
constexpr int kRequests = 12;

// The requests below name the site by the address they are sent to: a
// host no site names gets the port's default block, which answers nothing.
constexpr const char* kPolicy = R"({
  "proxy": {"enable": true, "upstreams": {
    "site": {"nodes": [{"scheme": "http", "host": "127.0.0.1", "port": 18093}]}}},
  "summary": {"request_enable": true, "with_host": false},
  "sites": {"enable": true, "items": [
    {"enable": true, "id": "main", "listen": [18080],
     "server_names": ["good.test", "www.good.test", "127.0.0.1"],
     "locations": [{"path": "/", "handler": "proxy", "upstream": "site"}]}]}
})";

constexpr const char* kOrigin = R"(
    server {
        listen 127.0.0.1:18093;
        location / { return 200 "origin $uri\n"; }
    }
)";

std::vector<std::string> Children(pid_t pid) {
  std::vector<std::string> out;
  auto list =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  if (!list) return out;
  std::string_view rest = TrimSpace(*list);
  while (!rest.empty()) {
    auto sp = rest.find(' ');
    out.emplace_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest = TrimSpace(rest.substr(sp + 1));
  }
  return out;
}

class NginxInspect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileExists("/usr/sbin/nginx") ||
        !FileExists("/usr/lib/nginx/modules/ngx_http_lua_module.so")) {
      GTEST_SKIP() << "nginx with the Lua module is not installed";
    }
    chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"generated", "telemetry", "events", "proc"}) {
      ASSERT_TRUE(MkdirAll(dir_.Sub(d), 0755));
    }
    auto policy = nginxpolicy::Parse(kPolicy);
    ASSERT_TRUE(policy) << policy.error().message();
    nginxrender::Options o;
    o.ActiveGeneratedDir = dir_.Sub("generated");
    o.SummaryFile = dir_.Sub("telemetry/summary.json");
    o.EventsFile = dir_.Sub("events/policy-events.jsonl");
    o.FlushIntervalSeconds = 1;
    o.PowFallbackSecret = "test-secret";
    o.Clock = &WallClock();
    auto a = nginxrender::Render(*policy, o);
    ASSERT_TRUE(a) << a.error().message();
    for (const auto& f : a->Files) {
      std::string path = dir_.Sub("generated/" + f.Path);
      ASSERT_TRUE(MkdirAll(path.substr(0, path.rfind('/')), 0755));
      ASSERT_TRUE(WriteFileInPlace(path, f.Content, 0644));
    }
  }

  TempDir dir_;
};

TEST_F(NginxInspect, StatusSnapshotProcessesAndDump) {
  auto body = [&] {
    Master m({.prefix = dir_.path(),
              .generated_dir = dir_.Sub("generated"),
              .workers = 2,
              .extra_http = kOrigin});
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    Context ctx;
    for (int i = 0; i < kRequests; ++i) {
      auto r = nginxtelemetry::FetchPage(ctx, "http://127.0.0.1:18080/page" + std::to_string(i),
                                         std::chrono::seconds(10));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
    }

    // The stub status page of the generated status server.
    nginxtelemetry::Collector c;
    c.SnapshotPath = dir_.Sub("telemetry/summary.json");
    c.StubStatusURL = "http://127.0.0.1:18101/norvale_status";
    auto stub = c.ReadStubStatus(ctx);
    ASSERT_TRUE(stub && stub->has_value()) << (stub ? "" : stub.error().message());
    EXPECT_GE((*stub)->Active, 1);
    EXPECT_GE((*stub)->Accepts, kRequests);
    EXPECT_GE((*stub)->Handled, kRequests);

    // The engine's snapshot, rewritten every second: wait until it has
    // counted every request, then read it through the collector.
    std::optional<nginxtelemetry::Snapshot> snap;
    for (int i = 0; i < 300; ++i) {
      auto s = c.ReadSnapshot();
      ASSERT_TRUE(s) << s.error().message();
      if (*s && (*s)->status.requests_total["2xx"] >= kRequests && (*s)->summary.uri &&
          (*s)->summary.uri->size() >= static_cast<std::size_t>(kRequests)) {
        snap = std::move(*s);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(snap.has_value()) << "no snapshot counted the requests";
    EXPECT_EQ(snap->status.requests_total["2xx"], kRequests);
    EXPECT_EQ(snap->summary.uri->at("/page0").count, 1);
    auto samples = nginxtelemetry::BuildSamples(snap, **stub, "2026-01-01T00:00:00Z");
    std::map<std::string, double> by_name;
    for (const auto& s : samples) {
      if (s.labels.empty()) by_name[s.name] = s.value;
      if (s.name == "norvale_nginx_requests_total" && s.labels.at("status_class") == "2xx") {
        EXPECT_EQ(s.value, kRequests);
      }
    }
    EXPECT_EQ(by_name["norvale_nginx_connections_active"], static_cast<double>((*stub)->Active));
    EXPECT_EQ(by_name.count("norvale_nginx_connections_accepted_total"), 1u);

    // /proc of this master and its workers only (other tests may run nginx
    // on the same host): their real /proc directories bound into a private
    // proc root, inside this test's mount namespace.
    auto pid_text = ReadFile(dir_.Sub("nginx.pid"));
    ASSERT_TRUE(pid_text);
    std::vector<std::string> pids = {std::string(TrimSpace(*pid_text))};
    auto workers = Children(static_cast<pid_t>(std::stol(pids[0])));
    ASSERT_EQ(workers.size(), 2u);
    pids.insert(pids.end(), workers.begin(), workers.end());
    for (const auto& pid : pids) {
      ASSERT_TRUE(MkdirAll(dir_.Sub("proc/" + pid), 0755));
      ASSERT_EQ(::mount(("/proc/" + pid).c_str(), dir_.Sub("proc/" + pid).c_str(), nullptr, MS_BIND,
                        nullptr),
                0)
          << pid;
    }
    nginxprocess::Collector pc(WallClock(), dir_.Sub("proc"), {dir_.Sub("main.conf")}, 4);
    std::map<std::string, double> proc;
    for (const auto& s : pc.Collect()) proc[s.Name] = s.Value;
    EXPECT_EQ(proc["norvale_nginx_processes_total"], 3);
    EXPECT_EQ(proc["norvale_nginx_worker_processes"], 2);
    EXPECT_GT(proc["norvale_nginx_process_memory_bytes"], 0);
    EXPECT_EQ(proc["norvale_nginx_process_cpu_percent"], 0);
    EXPECT_EQ(proc["norvale_nginx_workers_configured"], 2);
    EXPECT_EQ(proc["norvale_nginx_worker_connections"], 1024);

    // The configuration dump of the same tree.
    exec::Spec spec;
    spec.argv = {"/usr/sbin/nginx", "-T", "-p", dir_.path(), "-c", dir_.Sub("main.conf")};
    spec.max_output = 64 << 20;
    auto dump = exec::Run(ctx, spec);
    ASSERT_TRUE(dump.ok()) << dump.out;
    auto vhosts = nginxvhosts::ParseNginxTDump(dump.out);
    const nginxvhosts::VHost* site = nullptr;
    const nginxvhosts::VHost* status = nullptr;
    for (const auto& v : vhosts) {
      for (const auto& l : v.Listen) {
        if (l.Port == kPort && !v.ServerNames.empty()) site = &v;
        if (l.Port == 18101) status = &v;
      }
    }
    ASSERT_NE(site, nullptr) << dump.out;
    EXPECT_EQ(site->ServerNames,
              (std::vector<std::string>{"good.test", "www.good.test", "127.0.0.1"}));
    EXPECT_EQ(site->File.rfind(dir_.Sub("generated/openresty/"), 0), 0u) << site->File;
    EXPECT_TRUE(nginxvhosts::isManaged(site->File, {dir_.Sub("generated")}));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->File, dir_.Sub("generated/openresty/norvale_http.conf"));
    m.Stop();
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

}  // namespace
}  // namespace nv::testing::nginx
