// Upstreams against the node's inside, end to end: the builtin apply renders
// a bundle whose upstream names a DNS server of the test's own answers, a
// real nginx master serves it, and a stand-in of a cloud's metadata service
// listens on 169.254.169.254. Everything runs in network and mount namespaces
// of the test's own: the DNS server is the system's resolver there (a
// resolv.conf naming it), for the apply's lookups and nginx's alike, and the
// site's honest backend is a peer outside the node, across a veth pair.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "apply/apply.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/log.h"
#include "paths/paths.h"
#include "testing/dns_stub.h"
#include "testing/netns.h"
#include "testing/tcp_stub.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::apply {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::DnsStub;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kSitePort = 18080;
constexpr std::string_view kMetadata = "169.254.169.254";
constexpr std::string_view kCredentials = "AccessKeyId=AKIA-STAND-IN";

std::string Signed(const std::string& bundle) {
  return R"({"config_version":"sha256:)" + std::string(64, '0') + R"(","bundle":)" + bundle +
         R"(,"signature":"c2ln"})";
}

// Every way a site's request could be sent to the metadata service or the
// status server: names that resolve there, a literal address, the engine's
// proxy rule to that literal, and a name that answers honestly once and then
// turns to the metadata address (as a rebinding attacker's server does).
const std::string kBundle = R"({
  "matchers": {"eng": {"uri": {"operator": "regex", "value": "^/engine"}}},
  "proxy": {"enable": true,
    "rules": [{"enable": true, "matcher": "eng", "upstream": "lit"}],
    "upstreams": {
      "meta": {"nodes": [{"host": "meta.test"}]},
      "status": {"nodes": [{"host": "status.test", "port": 18101}]},
      "lit": {"nodes": [{"host": "169.254.169.254"}]},
      "rebind": {"nodes": [{"host": "rebind.test"}]}}},
  "sites": {"enable": true, "items": [{"enable": true, "id": "shop", "server_names": ["shop.test"],
    "listen": [18080],
    "locations": [{"path": "/meta", "handler": "proxy", "upstream": "meta"},
                  {"path": "/norvale_status", "handler": "proxy", "upstream": "status"},
                  {"path": "/lit", "handler": "proxy", "upstream": "lit"},
                  {"path": "/", "handler": "proxy", "upstream": "rebind"}]}]}})";

// The first tree, before nginx runs: a site that answers by itself.
const std::string kFirstBundle = R"({"sites": {"enable": true, "items": [{"enable": true,
  "id": "shop", "server_names": ["shop.test"], "listen": [18080],
  "locations": [{"path": "/", "handler": "return", "return_code": 204}]}]}})";

bool RunProgram(std::vector<std::string> argv) {
  return exec::Run(Context::Background().WithTimeout(30s), {.argv = std::move(argv)}).ok();
}

// The status line's code and the body of GET path on the site.
std::pair<int, std::string> Get(const std::string& path) {
  exec::Spec s;
  s.argv = {"curl",
            "-s",
            "--max-time",
            "10",
            "-o",
            "-",
            "-w",
            "\n%{http_code}",
            "-H",
            "Host: shop.test",
            fmt::format("http://127.0.0.1:{}{}", kSitePort, path)};
  s.capture = exec::Capture::kSeparate;
  auto out = exec::Run(Context::Background().WithTimeout(20s), s);
  const std::size_t nl = out.out.rfind('\n');
  if (nl == std::string::npos) return {0, out.out};
  return {std::atoi(out.out.c_str() + nl + 1), out.out.substr(0, nl)};
}

class UpstreamInside : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f :
         {"/usr/sbin/nginx", "/usr/bin/curl", "/usr/lib/nginx/modules/ngx_http_lua_module.so"}) {
      if (!FileExists(f)) GTEST_SKIP() << f << " is not installed";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and nginx";
    if (!testing::CanUnshare(true)) GTEST_SKIP() << "needs network and mount namespaces";
  }

  // The node's host inside the namespaces: tmpfs over nginx's directories
  // and the node root, and the host's nginx.conf including the active tree.
  void PrepareNode() {
    for (const std::string& d :
         {std::string("/var/log/nginx"), std::string("/etc/nginx"), root_.path()}) {
      ASSERT_EQ(::mount("nv-inside", d.c_str(), "tmpfs", 0, "mode=0755"), 0) << d;
    }
    for (const char* d : {"etc", "var", "run", "log", "tmp"})
      ASSERT_TRUE(MkdirAll(root_.Sub(d), 0755));
    ASSERT_TRUE(MkdirAll(p_.BundlesDir(), 0700));
    const std::string conf = fmt::format(
        "load_module /usr/lib/nginx/modules/ndk_http_module.so;\n"
        "load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;\n"
        "user www-data;\nworker_processes 1;\npid {0}/run/nginx.pid;\n"
        "error_log {0}/log/error.log info;\nevents {{ worker_connections 64; }}\n"
        "http {{\n    client_body_temp_path {0}/tmp/body;\n    proxy_temp_path {0}/tmp/proxy;\n"
        "    access_log off;\n    include {1}/openresty/norvale_http.conf;\n"
        "    include {1}/openresty/norvale_sites.conf;\n}}\n",
        root_.path(), p_.ActiveGeneratedDir());
    ASSERT_TRUE(WriteFileInPlace("/etc/nginx/nginx.conf", conf, 0644));
    // The system's resolver here is the test's DNS server.
    const std::string resolv = root_.Write("resolv.conf", "nameserver 127.0.0.1\n");
    ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  }

  commands::CommandResult Apply(const std::string& bundle, const std::string& bin) {
    EXPECT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(bundle), 0600));
    config::Config cfg = config::Default(p_);
    cfg.nginx.bin = bin;
    Deps d;
    d.p = p_;
    d.cfg = cfg;
    d.log = &log_;
    d.identity.hostname = [] { return Result<std::string>("node1.test"); };
    d.identity.resolver = [](const Context&, const std::string&) {
      return Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.7"});
    };
    d.systemd_run_dir = root_.Sub("no-systemd");
    Applier a(RealHost(), std::move(d));
    return a.RunApply(Context::Background(), "c1", "{}", p_.CurrentBundle());
  }

  std::string ErrorLog() const {
    return "\nerror.log:\n" + ReadFile(root_.Sub("log/error.log")).value_or("");
  }
  // The site's own error log, where nginx and the engine report its requests.
  static std::string SiteLogs() {
    return "\nsite error.log:\n" +
           ReadFile("/var/log/nginx/webapps/shop/error.log").value_or("(none)");
  }

  testing::TempRoot root_;
  paths::Paths p_ = paths::Default();
  std::string log_text_;
  Logger log_{"", [this](std::string_view l) { log_text_ += l; }};
};

// No request to the site reaches the metadata stand-in or the status page,
// whichever way the bundle points at them, and a name's later answer never
// reaches nginx: the tree holds the address judged when it was rendered, and
// nginx, reloaded after the name turned, never asks for it.
TEST_F(UpstreamInside, NoRequestReachesTheNodesInside) {
  EXPECT_TRUE(testing::RunInNamespace(
      [&] {
        ASSERT_TRUE(RunProgram({"ip", "addr", "add", std::string(kMetadata) + "/32", "dev", "lo"}));
        PrepareNode();
        if (HasFatalFailure()) return;
        // The test runs beside the honest backend, outside the node, and
        // sends it home at the end. Its threads start only once the backend's
        // process is forked.
        std::thread flow;
        std::atomic<bool> begun{false};
        auto body = [&] {
          testing::TcpStub metadata(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n"
                                                "Connection: close\r\n\r\n{}",
                                                kCredentials.size(), kCredentials),
                                    std::string(kMetadata), 80);
          DnsStub dns(
              {{"meta.test", {DnsStub::Addresses({std::string(kMetadata)})}},
               {"status.test", {DnsStub::Addresses({"127.0.0.1"})}},
               {"rebind.test",
                {DnsStub::Addresses({"10.0.0.2"}), DnsStub::Addresses({std::string(kMetadata)})}}},
              53);
          ASSERT_TRUE(dns.ok()) << dns.why();
          ASSERT_TRUE(testing::Eventually([] {
            return RunProgram({"curl", "-sf", "--max-time", "2", "http://10.0.0.2/up"});
          })) << "the outside backend never answered";

          auto first = Apply(kFirstBundle, root_.Sub("no-nginx-here"));
          ASSERT_TRUE(first.success) << first.detail.dump();
          ASSERT_TRUE(RunProgram({"/usr/sbin/nginx"})) << ErrorLog();
          // The master leaves this process group: it is stopped by hand,
          // however the body ends.
          struct StopMaster {
            std::string pid_file;
            ~StopMaster() {
              const pid_t master = std::atoi(ReadFile(pid_file).value_or("0").c_str());
              if (master > 0 && ::kill(master, SIGTERM) == 0) {
                testing::Eventually([&] { return ::kill(master, 0) != 0; }, 10s);
              }
            }
          } stop_master{root_.Sub("run/nginx.pid")};
          ASSERT_TRUE(testing::Eventually([] { return Get("/").first == 204; })) << ErrorLog();

          auto r = Apply(kBundle, "/usr/sbin/nginx");
          ASSERT_TRUE(r.success) << r.detail.dump() << ErrorLog();
          const std::string warnings = r.detail["warnings"].dump();
          EXPECT_THAT(warnings, HasSubstr("node \\\"meta.test\\\": host resolves to "
                                          "169.254.169.254: a link-local address"));
          EXPECT_THAT(warnings,
                      HasSubstr("node \\\"status.test\\\": host resolves to 127.0.0.1: loopback"));
          EXPECT_THAT(warnings, HasSubstr("node \\\"169.254.169.254\\\": 169.254.169.254 "
                                          "is a link-local address"));
          const std::string http =
              ReadFile(p_.ActiveGeneratedDir() + "/openresty/norvale_http.conf").value_or("");
          EXPECT_THAT(http, HasSubstr("upstream norvale_up_rebind {\n    server 10.0.0.2:80;\n}"));
          EXPECT_THAT(http, Not(HasSubstr(".test"))) << "nginx is handed no name to look up";

          // The locations whose upstream was left out answer 502 by
          // themselves; the engine's balancer refuses its unjudged peer.
          const std::pair<const char*, int> requests[] = {{"/", 200},
                                                          {"/meta", 502},
                                                          {"/norvale_status", 502},
                                                          {"/lit", 502},
                                                          {"/engine/x", 500}};
          for (const auto& [path, want] : requests) {
            auto [code, text] = Get(path);
            EXPECT_EQ(code, want) << path << SiteLogs();
            EXPECT_THAT(text, Not(HasSubstr(std::string(kCredentials)))) << path;
            EXPECT_THAT(text, Not(HasSubstr("Active connections"))) << path;
          }
          EXPECT_EQ(Get("/").second, "backend outside\n");
          EXPECT_THAT(SiteLogs(), HasSubstr("norvale: upstream peer 169.254.169.254:80 refused"));

          // The name now answers the metadata address; nginx reloads.
          ASSERT_TRUE(RunProgram({"/usr/sbin/nginx", "-s", "reload"}));
          ASSERT_TRUE(testing::Eventually(
              [&] { return ErrorLog().find("reconfiguring") != std::string::npos; }));
          for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/").second, "backend outside\n") << SiteLogs();
          EXPECT_EQ(metadata.Accepted(), 0) << "a request reached the metadata stand-in";
          int asked = 0;
          for (const auto& q : dns.Queries()) asked += q.name == "rebind.test" && q.type == 1;
          EXPECT_EQ(asked, 1) << "only the apply asked for the name";
        };
        const int peer = testing::RunOutsidePeer(
            {.host_if = "nvin0", .peer_if = "nvin1"},
            [] {
              testing::TcpStub backend(std::string("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n"
                                                   "Connection: close\r\n\r\nbackend outside\n"),
                                       "10.0.0.2", 80);
              for (int i = 0; i < 7500; ++i) {  // less than the namespace's limit
                if (backend.LastRequest().find("GET /quit") != std::string::npos) return 0;
                std::this_thread::sleep_for(20ms);
              }
              return 1;
            },
            [&] {
              if (!begun.exchange(true)) {
                flow = std::thread([&] {
                  body();
                  RunProgram({"curl", "-s", "--max-time", "5", "http://10.0.0.2/quit"});
                });
              }
              std::this_thread::sleep_for(20ms);
            });
        if (flow.joinable()) flow.join();
        EXPECT_EQ(peer, 0) << "the outside backend did not end as asked";
      },
      {.mount = true, .timeout = std::chrono::minutes(3)}));
}

}  // namespace
}  // namespace nv::apply
