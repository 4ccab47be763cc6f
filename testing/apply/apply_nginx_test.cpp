// The builtin apply against a real nginx: a host nginx.conf (in a tmpfs over
// /etc/nginx) includes the node's active tree, a master runs on loopback with
// its workers as www-data, and two backends on loopback tell the old
// configuration from the new one. Each case runs in its own network and
// mount namespaces with tmpfs over /var/log/nginx, /etc/nginx and the node
// root, so nothing of the host's nginx is touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <thread>

#include "apply/acme.h"
#include "apply/acme_test_util.h"
#include "apply/apply.h"
#include "apply/failover.h"
#include "apply/journal.h"
#include "apply/nginx_conf.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/x509.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/listing.h"
#include "nginxprocess/nginxprocess.h"
#include "nginxrender/certs.h"
#include "testing/fake_program.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::apply {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr int kSitePort = 18080;

std::string SiteBundle(int backend, std::string_view extra_site = "", std::string_view extra = "") {
  return fmt::format(
      R"({{"proxy":{{"upstreams":{{"site":{{"nodes":[{{"host":"127.0.0.1","port":{0}}}]}}}}}},
  "sites":{{"enable":true,"items":[{{"enable":true,"id":"shop","server_names":["shop.test"],
  "listen":[{1}],"locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}}{2}]}}{3}}})",
      backend, kSitePort, extra_site, extra);
}

std::string Signed(const std::string& bundle) {
  return R"({"config_version":"sha256:)" + std::string(64, '0') + R"(","bundle":)" + bundle +
         R"(,"signature":"c2ln"})";
}

bool Accepts(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Which backend answers a request for the site through nginx.
std::string Fetch() {
  exec::Spec s;
  s.argv = {"curl",
            "-s",
            "--max-time",
            "5",
            "-H",
            "Host: shop.test",
            fmt::format("http://127.0.0.1:{}/", kSitePort)};
  s.capture = exec::Capture::kSeparate;
  auto out = exec::Run(Context::Background().WithTimeout(10s), s);
  return out.ok() ? out.out : "curl failed: " + out.err_out;
}

bool Available(std::string* why) {
  for (const char* f :
       {"/usr/sbin/nginx", "/usr/bin/curl", "/usr/lib/nginx/modules/ngx_http_lua_module.so"}) {
    if (!FileExists(f)) {
      *why = fmt::format("{} is not installed", f);
      return false;
    }
  }
  if (::geteuid() != 0) {
    *why = "needs root for namespaces and nginx workers as www-data";
    return false;
  }
  return true;
}

// One node inside the namespaces: its root, the host's nginx.conf, the
// master, and an applier over the real nginx.
class Node {
 public:
  explicit Node(const testing::TempRoot& root) : root_(root), p_(paths::Default()) {}
  ~Node() { Stop(); }

  // Mounts the tmpfs layers and writes the host configuration.
  void Prepare() {
    for (const std::string& d :
         {std::string("/var/log/nginx"), std::string("/etc/nginx"), root_.path()}) {
      ASSERT_EQ(::mount("nv-e2e", d.c_str(), "tmpfs", 0, "mode=0755"), 0) << d;
    }
    for (const char* d : {"etc", "var", "run", "log", "tmp"}) {
      ASSERT_TRUE(MkdirAll(root_.Sub(d), 0755));
    }
    ASSERT_TRUE(MkdirAll(p_.BundlesDir(), 0700));
    std::string conf;
    for (const char* m : {"ndk_http_module.so", "ngx_http_lua_module.so"}) {
      conf += fmt::format("load_module /usr/lib/nginx/modules/{};\n", m);
    }
    conf += fmt::format(
        "user www-data;\nworker_processes 2;\npid {0}/run/nginx.pid;\n"
        "error_log {0}/log/error.log info;\nevents {{ worker_connections 64; }}\nhttp {{\n",
        root_.path());
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += fmt::format("    {}_temp_path {}/tmp/{};\n", t, root_.path(), t);
    }
    conf += fmt::format(
        "    access_log off;\n"
        "    include {0}/openresty/norvale_http.conf;\n"
        "    include {0}/openresty/norvale_sites.conf;\n"
        "    server {{ listen 127.0.0.1:19001; return 200 \"backend one\\n\"; }}\n"
        "    server {{ listen 127.0.0.1:19002; return 200 \"backend two\\n\"; }}\n}}\n",
        p_.ActiveGeneratedDir());
    ASSERT_TRUE(WriteFileInPlace("/etc/nginx/nginx.conf", conf, 0644));
    cfg_ = config::Default(p_);
  }

  Applier MakeApplier(std::string bin = "nginx") {
    cfg_.nginx.bin = std::move(bin);
    Deps d;
    d.p = p_;
    d.cfg = cfg_;
    d.log = &log_;
    d.identity.hostname = [] { return Result<std::string>("node1.test"); };
    d.identity.resolver = [](const Context&, const std::string&) {
      return Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.7"});
    };
    d.probe_timing = {.budget = 300ms, .first_wait = 50ms, .max_wait = 100ms};
    return Applier(RealHost(), std::move(d));
  }

  Acme MakeAcme() {
    cfg_.nginx.bin = "nginx";
    AcmeDeps d;
    d.p = p_;
    d.cfg = cfg_;
    d.log = &log_;
    d.resolver = [](const Context&, const std::string&) {
      return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
    };
    d.certbot_limit = 60s;
    return Acme(RealHost(), std::move(d));
  }

  commands::CommandResult Apply(const std::string& bundle, std::string bin = "nginx") {
    EXPECT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(bundle), 0600));
    return MakeApplier(std::move(bin)).builtinApply(Context::Background(), p_.CurrentBundle());
  }

  // A first tree without nginx (nothing runs yet), then the master over it.
  void StartWith(const std::string& bundle, int port = kSitePort) {
    auto r = Apply(bundle, root_.Sub("no-nginx-here"));
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["validate_skipped"], true);
    EXPECT_EQ(r.detail["reload_skipped"], true);
    exec::Spec s;
    s.argv = {"/usr/sbin/nginx"};
    auto out = exec::Run(Context::Background().WithTimeout(30s), s);
    ASSERT_TRUE(out.ok()) << out.out << ErrorLog();
    for (int i = 0; i < 400 && !Accepts(port); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(Accepts(port)) << ErrorLog();
    ASSERT_GT(Master(), 0);
    for (int i = 0; i < 400 && nginxprocess::ChildrenOf(Master()).size() < 2; ++i) {
      std::this_thread::sleep_for(25ms);
    }
  }

  pid_t Master() const {
    auto t = ReadFile(root_.Sub("run/nginx.pid"));
    return t ? static_cast<pid_t>(std::atol(t->c_str())) : 0;
  }

  void Stop() {
    pid_t m = Master();
    if (m <= 0 || ::kill(m, SIGTERM) != 0) return;
    for (int i = 0; i < 200 && ::kill(m, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
    ::kill(m, SIGKILL);
  }

  std::string ErrorLog() const {
    auto t = ReadFile(root_.Sub("log/error.log"));
    return t ? "\nerror.log:\n" + *t : "";
  }
  std::string Live() const {
    auto t = ReadFile(p_.ActiveGeneratedDir() + "/openresty/norvale_sites.conf");
    return t ? *t : "<none>";
  }

  const testing::TempRoot& root_;
  paths::Paths p_;
  config::Config cfg_;
  std::string log_text_;
  Logger log_{"", [this](std::string_view l) { log_text_ += l; }};
};

class ApplyNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Available(&why)) GTEST_SKIP() << why;
    if (!testing::CanUnshare(true)) GTEST_SKIP() << "needs network and mount namespaces";
  }
  // Runs body in fresh namespaces with a prepared node.
  void InNode(const std::function<void(Node&)>& body) {
    EXPECT_TRUE(testing::RunInNamespace(
        [&] {
          Node n(root_);
          n.Prepare();
          if (::testing::Test::HasFatalFailure()) return;
          body(n);
        },
        {.mount = true, .timeout = std::chrono::minutes(3)}));
  }
  testing::TempRoot root_;
};

TEST_F(ApplyNginx, NewTreeServedAndWorkersReplaced) {
  InNode([](Node& n) {
    n.StartWith(SiteBundle(19001));
    ASSERT_EQ(Fetch(), "backend one\n");
    const std::set<pid_t> before = nginxprocess::ChildrenOf(n.Master());
    auto r = n.Apply(SiteBundle(19002));
    ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
    EXPECT_EQ(r.detail["phase"], "reload");
    EXPECT_EQ(r.detail["nginx_bin"], "/usr/sbin/nginx");
    EXPECT_EQ(Fetch(), "backend two\n");
    bool fresh = false;
    for (pid_t c : nginxprocess::ChildrenOf(n.Master())) fresh |= !before.contains(c);
    EXPECT_TRUE(fresh);
    EXPECT_FALSE(FileExists(n.p_.ActiveGeneratedDir() + ".old"));
  });
}

TEST_F(ApplyNginx, RejectedTreeLeavesTheLiveOneServing) {
  InNode([](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string live = n.Live();
    // A broken fallback pair, which the TLS site of the new tree needs.
    ASSERT_TRUE(WriteFileInPlace(n.p_.CertsDir() + "/node-fallback.crt", "garbage\n", 0644));
    const std::set<pid_t> before = nginxprocess::ChildrenOf(n.Master());
    auto r = n.Apply(SiteBundle(
        19002, R"(,{"enable":true,"id":"tls","server_names":["tls.test"],"listen":[18443],
                  "tls":{"enable":true}})"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "validate") << r.detail.dump();
    EXPECT_NE(r.detail.value("validate_output", "").find("node-fallback.crt"), std::string::npos)
        << r.detail.dump();
    EXPECT_EQ(n.Live(), live);
    EXPECT_EQ(nginxprocess::ChildrenOf(n.Master()), before);
    EXPECT_EQ(Fetch(), "backend one\n");
  });
}

// nginx answers the reload with exit 0 but keeps the old configuration when
// it cannot bind a new listener: the apply sees it and rolls back.
TEST_F(ApplyNginx, ReloadThatDoesNotTakeIsRolledBack) {
  InNode([](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string live = n.Live();
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18444);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    auto r = n.Apply(SiteBundle(
        19002, R"(,{"enable":true,"id":"other","server_names":["other.test"],"listen":[18444]})"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "reload") << r.detail.dump();
    EXPECT_NE(r.detail.value("error", "").find("[emerg]"), std::string::npos) << r.detail.dump();
    EXPECT_EQ(r.detail["rolled_back"], true);
    EXPECT_FALSE(r.detail.contains("rollback_reload_output")) << r.detail.dump();
    EXPECT_EQ(n.Live(), live);
    EXPECT_EQ(Fetch(), "backend one\n");
  });
}

// An nginx that runs the shell text once first, the first time it is
// called with verb (say "-s"), and then the real nginx unless the text
// exits; its path.
std::string NginxWrapper(const testing::TempRoot& root, std::string_view verb,
                         std::string_view once) {
  const std::string path = root.Sub("nginx.bin"), done = root.Sub("nginx.bin.done");
  EXPECT_TRUE(WriteFileInPlace(
      path,
      fmt::format("#!/bin/sh\nif [ \"$1\" = {0} ] && [ ! -e {1} ]; then : > {1}; {2}; fi\n"
                  "exec /usr/sbin/nginx \"$@\"\n",
                  verb, done, once),
      0755));
  return path;
}

TEST_F(ApplyNginx, FailedReloadRollsBackAndReloadsAgain) {
  InNode([&](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string wrapper = NginxWrapper(root_, "-s", "echo 'reload refused'; exit 1");
    const std::set<pid_t> before = nginxprocess::ChildrenOf(n.Master());
    auto r = n.Apply(SiteBundle(19002), wrapper);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "reload") << r.detail.dump();
    EXPECT_EQ(r.detail["reload_output"], "reload refused\n");
    EXPECT_EQ(r.detail["rolled_back"], true);
    EXPECT_FALSE(r.detail.contains("rollback_reload_output")) << r.detail.dump();
    // The second reload (of the old tree) went through: new workers serve it.
    bool fresh = false;
    for (pid_t c : nginxprocess::ChildrenOf(n.Master())) fresh |= !before.contains(c);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(Fetch(), "backend one\n");
  });
}

TEST_F(ApplyNginx, FailedProbeRollsBack) {
  InNode([](Node& n) {
    n.StartWith(SiteBundle(19001));
    n.cfg_.vhostctl.post_apply_probe_enabled = true;
    n.cfg_.vhostctl.post_apply_probe_command = {
        "/bin/sh", "-c",
        fmt::format("curl -s -H 'Host: shop.test' http://127.0.0.1:{}/ | "
                    "grep -q never-there",
                    kSitePort)};
    auto r = n.Apply(SiteBundle(19002));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "probe") << r.detail.dump();
    EXPECT_EQ(r.detail["rolled_back"], true);
    EXPECT_EQ(r.detail["post_apply_probe_output"], "");
    EXPECT_EQ(Fetch(), "backend one\n");
  });
}

// Runs body in a child process and kills it (and the program it waits
// for, which wrote its pid to reached) once reached exists: a crash of the
// agent at that point.
void KillWhenReached(const std::function<void()>& body, const std::string& reached) {
  pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < 3000 && !FileExists(reached); ++i) std::this_thread::sleep_for(10ms);
  const bool got_there = FileExists(reached);
  // The pid is written right after the file is made: wait for it too.
  pid_t waiting = 0;
  for (int i = 0; got_there && i < 500 && waiting <= 0; ++i) {
    waiting = static_cast<pid_t>(std::atol(ReadFile(reached).value_or("0").c_str()));
    if (waiting <= 0) std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (waiting > 0) ::kill(waiting, SIGKILL);
  ASSERT_TRUE(got_there) << "the apply never reached the point of the crash";
  ::unlink(reached.c_str());
}

// The agent is killed while the probe of a new tree runs: nginx serves the
// uncommitted tree. Whether the agent's start recovers first or the next
// apply does, a re-sent apply that fails its probe rolls back to the last
// good tree, not to the uncommitted one.
TEST_F(ApplyNginx, KilledDuringTheProbeThenAFailingResend) {
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "recovered at start" : "recovered by the next apply");
    InNode([&](Node& n) {
      n.StartWith(SiteBundle(19001));
      const std::string live = n.Live();
      const std::string reached = root_.Sub("probe-reached");
      n.cfg_.vhostctl.post_apply_probe_enabled = true;
      n.cfg_.vhostctl.post_apply_probe_command = {
          "/bin/sh", "-c",
          fmt::format("echo $$ > {0}.tmp && mv {0}.tmp {0}; exec sleep 60", reached)};
      KillWhenReached([&] { n.Apply(SiteBundle(19002)); }, reached);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(Fetch(), "backend two\n");
      ASSERT_TRUE(FileExists(n.p_.ActiveGeneratedDir() + ".old"));
      if (at_start) {
        ASSERT_TRUE(n.MakeApplier().recoverInterrupted(Context::Background()));
        EXPECT_EQ(n.Live(), live);
        EXPECT_EQ(Fetch(), "backend one\n") << n.ErrorLog();
      }
      n.cfg_.vhostctl.post_apply_probe_command = {
          "/bin/sh", "-c",
          fmt::format("curl -s -H 'Host: shop.test' http://127.0.0.1:{}/ | grep -q never-there",
                      kSitePort)};
      auto r = n.Apply(SiteBundle(19002));
      EXPECT_EQ(r.detail["phase"], "probe") << r.detail.dump();
      EXPECT_EQ(r.detail["rolled_back"], true);
      EXPECT_EQ(n.Live(), live);
      EXPECT_EQ(Fetch(), "backend one\n") << n.ErrorLog();
      EXPECT_FALSE(FileExists(applyJournalPath(n.p_)));
    });
  }
}

std::string WaitForLeaf(const std::function<bool(const std::string&)>& want);

std::string TlsSiteBundle(const std::string& crt, const std::string& key) {
  Json item = {{"name", "c"}, {"cert_pem", crt}, {"key_pem", key}};
  return fmt::format(
      R"({{"proxy":{{"upstreams":{{"site":{{"nodes":[{{"host":"127.0.0.1","port":19001}}]}}}}}},
  "sites":{{"enable":true,"items":[{{"enable":true,"id":"shop","server_names":["shop.test"],
  "listen":[18443],"tls":{{"enable":true,"certificate":"c"}},
  "locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}}]}},
  "certificates":{{"items":[{}]}}}})",
      item.dump());
}

// The agent is killed during the configuration test of a bundle whose pair
// does not match (certificate B, key A): its files are on disk and the live
// tree names them, so nginx could not start any more. The recovery puts
// pair A back before anything else loads it.
TEST_F(ApplyNginx, KilledWhileAMismatchedPairIsBeingValidated) {
  InNode([&](Node& n) {
    const int64_t now = std::time(nullptr);
    auto [crt_a, key_a] = CertPemUntil("shop.test", now, now + 90 * 86400);
    auto [crt_b, key_b] = CertPemUntil("shop.test", now, now + 90 * 86400);
    (void)key_b;
    n.StartWith(TlsSiteBundle(crt_a, key_a), 18443);
    const std::string reached = root_.Sub("test-reached");
    const std::string wrapper = NginxWrapper(
        root_, "-t", fmt::format("echo $$ > {0}.tmp && mv {0}.tmp {0}; exec sleep 60", reached));
    KillWhenReached([&] { n.Apply(TlsSiteBundle(crt_b, key_a), wrapper); }, reached);
    if (::testing::Test::HasFatalFailure()) return;
    auto test = [] {
      exec::Spec s;
      s.argv = {"/usr/sbin/nginx", "-t"};
      s.capture = exec::Capture::kCombined;
      return exec::Run(Context::Background().WithTimeout(30s), s);
    };
    auto broken = test();
    ASSERT_FALSE(broken.ok()) << "the crash should have left the mismatched pair";
    EXPECT_NE(broken.out.find("key values mismatch"), std::string::npos) << broken.out;

    ASSERT_TRUE(n.MakeApplier().recoverInterrupted(Context::Background()));
    auto fixed = test();
    EXPECT_TRUE(fixed.ok()) << fixed.out;
    EXPECT_EQ(*ReadFile(n.p_.CertsDir() + "/c.crt"), crt_a);
    // A restarted nginx serves the site again.
    n.Stop();
    exec::Spec start;
    start.argv = {"/usr/sbin/nginx"};
    start.capture = exec::Capture::kCombined;
    auto started = exec::Run(Context::Background().WithTimeout(30s), start);
    ASSERT_TRUE(started.ok()) << started.out << n.ErrorLog();
    for (int i = 0; i < 400 && !Accepts(18443); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(WaitForLeaf([&](const std::string& l) { return l == crt_a; }), crt_a);
  });
}

// The new tree's Lua initialisation fails when nginx loads it at the reload
// (a file of the tree changed after the configuration test passed): the
// master keeps the old workers and logs the failure at error level only.
// The apply takes the log line as a refused reload and rolls back.
TEST_F(ApplyNginx, LuaInitFailureAtReloadIsARefusedReload) {
  InNode([&](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string live = n.Live();
    const std::string wrapper = NginxWrapper(
        root_, "-s",
        fmt::format("sed -i '1i error(\"planted init failure\")' {}/lua-policy/norvale_policy.lua",
                    n.p_.ActiveGeneratedDir()));
    const std::set<pid_t> before = nginxprocess::ChildrenOf(n.Master());
    auto r = n.Apply(SiteBundle(19002), wrapper);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "reload") << r.detail.dump();
    // Told by the log, not by the wait for new workers running out.
    EXPECT_NE(r.detail.value("error", "").find("init_by_lua"), std::string::npos)
        << r.detail.dump() << n.ErrorLog();
    EXPECT_EQ(r.detail["rolled_back"], true);
    EXPECT_EQ(n.Live(), live);
    EXPECT_EQ(Fetch(), "backend one\n") << n.ErrorLog();
  });
}

TEST_F(ApplyNginx, ValidateTouchesNeitherTreeNorWorkers) {
  InNode([](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string live = n.Live();
    const std::set<pid_t> before = nginxprocess::ChildrenOf(n.Master());
    ASSERT_TRUE(WriteFileAtomic(n.p_.CurrentBundle(), Signed(SiteBundle(19002)), 0600));
    auto r = n.MakeApplier().validate(Context::Background(), "v", "");
    EXPECT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["validate_skipped"], false);
    EXPECT_EQ(n.Live(), live);
    EXPECT_EQ(nginxprocess::ChildrenOf(n.Master()), before);
    EXPECT_EQ(Fetch(), "backend one\n");
  });
}

// A validation cut short left the live tree parked and a candidate at its
// place: the next validation puts the live tree back first.
TEST_F(ApplyNginx, StashOfAnInterruptedValidationRecovered) {
  InNode([](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string live = n.Live();
    const std::string active = n.p_.ActiveGeneratedDir();
    ASSERT_EQ(::rename(active.c_str(), (active + ".validate-stash").c_str()), 0);
    ASSERT_TRUE(MkdirAll(active + "/openresty", 0755));
    ASSERT_TRUE(WriteFileInPlace(active + "/openresty/norvale_sites.conf", "# candidate\n", 0644));
    auto r = n.MakeApplier().validate(Context::Background(), "v", "");
    EXPECT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(n.Live(), live);
    EXPECT_FALSE(FileExists(active + ".validate-stash"));
    EXPECT_EQ(Fetch(), "backend one\n");
  });
}

TEST_F(ApplyNginx, ActiveTreeOnAnotherFileSystem) {
  InNode([](Node& n) {
    ASSERT_TRUE(MkdirAll(n.p_.ActiveDir(), 0755));
    ASSERT_EQ(::mount("nv-active", n.p_.ActiveDir().c_str(), "tmpfs", 0, "mode=0755"), 0);
    n.StartWith(SiteBundle(19001));
    auto r = n.Apply(SiteBundle(19002));
    ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
    EXPECT_EQ(Fetch(), "backend two\n");
    EXPECT_FALSE(FileExists(n.p_.ActiveGeneratedDir() + ".old"));
  });
}

TEST_F(ApplyNginx, LinkWhereADefaultPageGoes) {
  InNode([](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string live = n.Live();
    ASSERT_TRUE(MkdirAll("/etc/nginx/includes/errorcodes", 0755));
    ASSERT_EQ(::symlink("/etc/passwd", "/etc/nginx/includes/errorcodes/404.html"), 0);
    auto r = n.Apply(SiteBundle(19002, "",
                                R"(,"openresty_defaults":{"enable":true,"pages":[
          {"name":"index","content_type":"text/html","body":"<p>home</p>"},
          {"name":"404","content_type":"text/html","body":"<p>gone</p>"}]})"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "openresty_defaults");
    EXPECT_EQ(r.detail["error"],
              "refusing to replace symlink /etc/nginx/includes/errorcodes/404.html");
    EXPECT_EQ(n.Live(), live);
    EXPECT_EQ(Fetch(), "backend one\n");
    // Pages before the refused one are written; nginx was not reloaded.
    EXPECT_EQ(*ReadFile("/etc/nginx/includes/errorcodes/default/index.html"), "<p>home</p>");
  });
}

// nvctl with the node's roots; its standard output and exit status.
std::pair<std::string, int> Nvctl(const std::vector<std::string>& args) {
  exec::Spec s;
  s.argv = {NV_NVCTL_BIN};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.capture = exec::Capture::kSeparate;
  auto out = exec::Run(Context::Background().WithTimeout(60s), s);
  return {out.out + out.err_out, out.exit_code};
}

// Right after a clean apply through the real nginx the drift views see no
// drift; a hand edit of one site's block shows that site alone, with what
// was added.
TEST_F(ApplyNginx, DriftViewsCompareTheLiveTreeWithWhatTheApplyWrote) {
  InNode([&](Node& n) {
    const std::string blog =
        fmt::format(R"(,{{"enable":true,"id":"blog","server_names":["blog.test"],
      "listen":[{}],"locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}})",
                    kSitePort);
    n.StartWith(SiteBundle(19001, blog));
    auto r = n.Apply(SiteBundle(19002, blog));
    ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
    ASSERT_TRUE(r.detail.contains("nginx_bin")) << r.detail.dump();

    auto drift = [&] {
      auto [out, code] = Nvctl({"drift", "--json"});
      EXPECT_EQ(code, 0) << out;
      return nlohmann::json::parse(out, nullptr, false);
    };
    Json clean = drift();
    ASSERT_TRUE(clean.is_object());
    EXPECT_EQ(clean["blocking"], false) << clean.dump(2);
    std::set<std::string> targets;
    for (const auto& e : clean["entries"]) {
      EXPECT_EQ(e["state"], "in_sync") << e.dump();
      targets.insert(e["target_id"].get<std::string>());
    }
    EXPECT_TRUE(targets.contains("shop") && targets.contains("blog")) << clean.dump(2);
    auto [status, status_code] = Nvctl({"status"});
    EXPECT_NE(status.find("blocking_drift: false\n"), std::string::npos) << status;

    // The hand edit: one directive more in blog's block.
    const std::string file = n.p_.ActiveGeneratedDir() + "/openresty/norvale_sites.conf";
    std::string text = ReadFile(file).value_or("");
    const std::string marker = "set $norvale_app_id \"blog\";\n";
    const std::size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + marker.size(), "    limit_rate 1k;\n");
    ASSERT_TRUE(WriteFileInPlace(file, text, 0644));

    Json edited = drift();
    EXPECT_EQ(edited["blocking"], true) << edited.dump(2);
    std::vector<std::string> drifted;
    for (const auto& e : edited["entries"]) {
      if (e["state"] == "in_sync") continue;
      drifted.push_back(e["target_id"].get<std::string>());
      EXPECT_EQ(e["state"], "live_changed_manual_drift");
      EXPECT_EQ(e["semantic_changes"],
                Json::parse(R"([{"field":"unknown_directive","actual":"limit_rate 1k;"}])"))
          << e.dump();
    }
    EXPECT_EQ(drifted, std::vector<std::string>{"blog"}) << edited.dump(2);
    auto [text_view, code] = Nvctl({"drift"});
    EXPECT_NE(text_view.find("target=blog state=live_changed_manual_drift"), std::string::npos)
        << text_view;
    EXPECT_NE(text_view.find("target=shop state=in_sync"), std::string::npos) << text_view;
  });
}

// Site x/y has the slug of site x_y, which comes first: the renderer leaves
// x/y out. On the node a clean apply made, the drift views see no drift:
// their keys come from the sites the renderer rendered, so x_y's block is
// x_y's, not the left-out site's.
TEST_F(ApplyNginx, DriftViewsOfALeftOutSlugSeeNoDriftOnACleanNode) {
  InNode([&](Node& n) {
    const std::string sites = fmt::format(
        R"(,{{"enable":true,"id":"x_y","server_names":["xy.test"],"listen":[{0}],
      "locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}},
      {{"enable":true,"id":"x/y","server_names":["other.test"],"listen":[{0}],
      "locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}})",
        kSitePort);
    n.StartWith(SiteBundle(19001, sites));
    auto r = n.Apply(SiteBundle(19002, sites));
    ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
    ASSERT_NE(r.detail.dump().find("already the slug of site"), std::string::npos)
        << r.detail.dump();
    auto [out, code] = Nvctl({"drift", "--json"});
    ASSERT_EQ(code, 0) << out;
    Json drift = Json::parse(out, nullptr, false);
    ASSERT_TRUE(drift.is_object()) << out;
    EXPECT_EQ(drift["blocking"], false) << drift.dump(2);
    for (const auto& e : drift["entries"]) {
      EXPECT_NE(e["state"], "live_changed_manual_drift") << e.dump();
      if (e["target_id"] == "x_y") {
        EXPECT_EQ(e["state"], "in_sync") << e.dump();
      }
    }
    auto [status, status_code] = Nvctl({"status"});
    EXPECT_NE(status.find("blocking_drift: false\n"), std::string::npos) << status;
  });
}

constexpr int kTlsPort = 18443;

// A TLS-only site with SSL failover: its standby pair is a placeholder until
// an issuance, and its port-80 server answers ACME challenges.
std::string FailoverBundle(std::string_view names = R"("shop.test")") {
  return fmt::format(
      R"({{"proxy":{{"upstreams":{{"site":{{"nodes":[{{"host":"127.0.0.1","port":19001}}]}}}}}},
  "sites":{{"enable":true,"items":[{{"enable":true,"id":"shop","server_names":[{1}],
  "listen":[{0}],"ssl_failover":true,"tls":{{"enable":true}},
  "locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}}]}}}})",
      kTlsPort, names);
}

// The leaf certificate nginx serves for the site, as PEM; "" when the
// handshake fails.
std::string ServedLeaf() {
  exec::Spec s;
  s.argv = {"openssl",     "s_client", "-connect", fmt::format("127.0.0.1:{}", kTlsPort),
            "-servername", "shop.test"};
  s.capture = exec::Capture::kSeparate;
  auto out = exec::Run(Context::Background().WithTimeout(10s), s);
  const std::size_t at = out.out.find("-----BEGIN CERTIFICATE-----");
  if (at == std::string::npos) return "";
  auto cert = crypto::ParseCertificatePem(out.out.substr(at));
  return cert ? *crypto::CertificatePem(cert->get()) : "";
}

// Waits until nginx serves a leaf that satisfies want (new workers take over
// shortly after a reload); the last leaf seen.
std::string WaitForLeaf(const std::function<bool(const std::string&)>& want) {
  std::string leaf;
  for (int i = 0; i < 100; ++i) {
    leaf = ServedLeaf();
    if (want(leaf)) break;
    std::this_thread::sleep_for(50ms);
  }
  return leaf;
}

std::string IssuerOf(const std::string& pem) {
  auto cert = crypto::ParseCertificatePem(pem);
  if (!cert) return "";
  char* s = X509_NAME_oneline(X509_get_issuer_name(cert->get()), nullptr, 0);
  std::string out = s ? s : "";
  OPENSSL_free(s);
  return out;
}

// The issuance answers HTTP-01 through the tree the apply rendered: the
// challenge comes back from the site's port-80 server for its Host.
TEST_F(ApplyNginx, AcmeIssueAnswersTheChallengeThroughTheSite) {
  InNode([&](Node& n) {
    n.StartWith(FailoverBundle(), kTlsPort);
    const std::string placeholder = WaitForLeaf([](const std::string& l) { return !l.empty(); });
    ASSERT_NE(placeholder, "") << n.ErrorLog();
    const int64_t now = std::time(nullptr);
    auto [crt, key] = CertPemUntil("shop.test", now, now + 90 * 86400, true);
    ASSERT_TRUE(MkdirAll(root_.Sub("src"), 0755) && MkdirAll(root_.Sub("flags"), 0755));
    ASSERT_TRUE(WriteFileInPlace(root_.Sub("src/fullchain.pem"), crt, 0644) &&
                WriteFileInPlace(root_.Sub("src/privkey.pem"), key, 0600) &&
                WriteFileInPlace(root_.Sub("flags/http01"), "80", 0644));
    testing::FakeBin bin;
    bin.Add("certbot", {.run = FakeCertbot(root_.Sub("src"), root_.Sub("flags"))});
    auto r = n.MakeAcme().acmeIssue(Context::Background(), "c1", R"({"site_id":"shop"})");
    ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
    EXPECT_NE(r.detail["certbot_output"].get<std::string>().find("http-01 for shop.test: served"),
              std::string::npos)
        << r.detail.dump();
    EXPECT_EQ(r.detail["reload_skipped"], false);
    EXPECT_EQ(WaitForLeaf([&](const std::string& l) { return l == crt; }), crt);
    // The fake's check is real: with nothing serving the token it fails.
    ASSERT_TRUE(WriteFileInPlace(root_.Sub("flags/http01"), "81", 0644));
    r = n.MakeAcme().acmeIssue(Context::Background(), "c2", R"({"site_id":"shop"})");
    EXPECT_EQ(r.detail["phase"], "certbot") << r.detail.dump();
    EXPECT_FALSE(r.success);
  });
}

// Runs a program in the background with its output in log; the pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Stops and reaps a spawned program when it goes out of scope.
struct Spawned {
  pid_t pid;
  ~Spawned() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// A local ACME authority (pebble, every name resolving to loopback) and a
// certbot first on PATH that talks to it; body runs while both are up.
void WithAuthority(const testing::TempRoot& root, const std::function<void()>& body) {
  const std::string dir = root.Sub("authority");
  ASSERT_TRUE(MkdirAll(dir, 0755));
  // The authority's own TLS pair; certbot is told not to verify it.
  exec::Spec mk;
  mk.argv = {"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:P-256",
             "-nodes",
             "-keyout",
             dir + "/tls.key",
             "-out",
             dir + "/tls.crt",
             "-days",
             "1",
             "-subj",
             "/CN=localhost",
             "-addext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost"};
  mk.capture = exec::Capture::kCombined;
  auto made = exec::Run(Context::Background().WithTimeout(30s), mk);
  ASSERT_TRUE(made.ok()) << made.out;
  ASSERT_TRUE(WriteFileInPlace(dir + "/pebble.json",
                               fmt::format(R"({{"pebble":{{"listenAddress":"127.0.0.1:14000",
        "managementListenAddress":"127.0.0.1:15000","certificate":"{0}/tls.crt",
        "privateKey":"{0}/tls.key","httpPort":80,"tlsPort":443,"ocspResponderURL":"",
        "externalAccountBindingRequired":false}}}})",
                                           dir),
                               0644));
  // Every name resolves to loopback for the authority.
  const Spawned dns{Spawn({"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                           "-dns01", "127.0.0.1:8053", "-http01", "", "-tlsalpn01", "", "-https01",
                           "", "-management", "127.0.0.1:8055"},
                          dir + "/challtestsrv.log")};
  const Spawned ca{
      Spawn({"pebble", "-config", dir + "/pebble.json", "-dnsserver", "127.0.0.1:8053"},
            dir + "/pebble.log", {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}})};
  for (int i = 0; i < 200 && !(Accepts(14000) && Accepts(8055)); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  if (!Accepts(14000) || !Accepts(8055)) {
    ADD_FAILURE() << "the authority did not start\n"
                  << ReadFile(dir + "/pebble.log").value_or("")
                  << ReadFile(dir + "/challtestsrv.log").value_or("");
    return;
  }
  ASSERT_TRUE(MkdirAll(root.Sub("bin"), 0755));
  ASSERT_TRUE(WriteFileInPlace(root.Sub("bin/certbot"),
                               "#!/bin/sh\nexec /usr/bin/certbot \"$@\" "
                               "--server https://127.0.0.1:14000/dir --no-verify-ssl\n",
                               0755));
  testing::ScopedEnv path("PATH", root.Sub("bin") + ":" + std::getenv("PATH"));
  body();
}

bool AuthorityInstalled(std::string* why) {
  for (const char* f : {"/usr/bin/pebble", "/usr/bin/pebble-challtestsrv", "/usr/bin/certbot",
                        "/usr/bin/openssl"}) {
    if (!FileExists(f)) {
      *why = fmt::format("{} is not installed", f);
      return false;
    }
  }
  return true;
}

// The DNS names of a PEM certificate, sorted.
std::vector<std::string> DnsNamesOf(const std::string& pem) {
  std::vector<std::string> out;
  auto cert = crypto::ParseCertificatePem(pem);
  if (!cert) return out;
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(g->d.dNSName->data),
                       static_cast<std::size_t>(g->d.dNSName->length));
    }
  }
  GENERAL_NAMES_free(sans);
  std::sort(out.begin(), out.end());
  return out;
}

// A real issuance: a local ACME authority validates HTTP-01 against the real
// nginx, the real certbot fetches the certificate, and the site serves it.
TEST_F(ApplyNginx, RealIssuanceFromALocalAuthority) {
  std::string why;
  if (!AuthorityInstalled(&why)) GTEST_SKIP() << why;
  InNode([&](Node& n) {
    n.StartWith(FailoverBundle(), kTlsPort);
    WithAuthority(root_, [&] {
      auto r = n.MakeAcme().acmeIssue(Context::Background(), "c1", R"({"site_id":"shop"})");
      EXPECT_TRUE(r.success) << r.detail.dump() << n.ErrorLog()
                             << ReadFile(root_.Sub("authority/pebble.log")).value_or("");
      const std::string leaf = WaitForLeaf([](const std::string& l) {
        return IssuerOf(l).find("Pebble Intermediate CA") != std::string::npos;
      });
      EXPECT_NE(IssuerOf(leaf).find("Pebble Intermediate CA"), std::string::npos) << IssuerOf(leaf);
    });
  });
}

// The site's names grow, change order and shrink again: every issuance
// lands in the site's one lineage and installs a pair for exactly the names
// asked for (a reordered list is the lineage's existing pair, not yet due).
TEST_F(ApplyNginx, RealIssuanceFollowsTheSiteNames) {
  std::string why;
  if (!AuthorityInstalled(&why)) GTEST_SKIP() << why;
  InNode([&](Node& n) {
    n.StartWith(FailoverBundle(R"("a.shop.test","b.shop.test")"), kTlsPort);
    WithAuthority(root_, [&] {
      struct Step {
        std::vector<std::string> names;
        bool force;
        bool new_certificate;
      };
      const std::vector<Step> steps = {
          {{"a.shop.test"}, false, true},
          {{"a.shop.test", "b.shop.test"}, false, true},
          {{"b.shop.test", "a.shop.test"}, false, false},
          {{"b.shop.test", "a.shop.test"}, true, false},
          {{"a.shop.test"}, false, true},
      };
      const std::string crt = n.p_.CertsDir() + "/le/shop.crt";
      std::string before;
      int i = 0;
      for (const auto& s : steps) {
        SCOPED_TRACE(fmt::format("step {}: {}", i++, fmt::join(s.names, ",")));
        Json payload = {{"site_id", "shop"}, {"names", s.names}, {"force", s.force}};
        auto r = n.MakeAcme().acmeIssue(Context::Background(), "c", payload.dump());
        ASSERT_TRUE(r.success) << r.detail.dump();
        const std::string pem = ReadFile(crt).value_or("");
        EXPECT_NE(IssuerOf(pem).find("Pebble Intermediate CA"), std::string::npos);
        std::vector<std::string> want = s.names;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(DnsNamesOf(pem), want);
        EXPECT_EQ(pem != before, s.new_certificate);
        before = pem;
      }
      // One lineage, named by the site, whatever the names were.
      auto live = ReadDirSorted(n.p_.CertbotConfigDir() + "/live");
      ASSERT_TRUE(live);
      std::vector<std::string> dirs;
      for (const auto& e : *live) {
        if (e.name != "README") dirs.push_back(e.name);
      }
      EXPECT_EQ(dirs, std::vector<std::string>{"shop"});
    });
  });
}

// Links planted where the fallback and a failover site's placeholder pair
// go, one to a file outside the certificate directory and one to nowhere:
// the apply replaces the links with pairs of its own (it never writes
// through them, nor creates their targets), reports success honestly, and
// nginx serves the placeholder.
TEST_F(ApplyNginx, LinksWhereThePlaceholderPairsGoAreReplacedNotFollowed) {
  InNode([&](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string outside = root_.Sub("outside.pem");
    ASSERT_TRUE(WriteFileInPlace(outside, "precious\n", 0600));
    ASSERT_TRUE(MkdirAll(n.p_.CertsDir() + "/le", 0755));
    for (const char* f : {"/node-fallback.crt", "/node-fallback.key"}) {
      ASSERT_EQ(::unlink((n.p_.CertsDir() + f).c_str()), 0);
    }
    ASSERT_EQ(::symlink(outside.c_str(), (n.p_.CertsDir() + "/le/shop.crt").c_str()), 0);
    ASSERT_EQ(::symlink(root_.Sub("nowhere").c_str(),
                        (n.p_.CertsDir() + "/node-fallback.crt").c_str()),
              0);
    for (bool validate_first : {true, false}) {
      SCOPED_TRACE(validate_first ? "validate" : "apply");
      if (validate_first) {
        ASSERT_TRUE(WriteFileAtomic(n.p_.CurrentBundle(), Signed(FailoverBundle()), 0600));
        auto v = n.MakeApplier().validate(Context::Background(), "v", "");
        EXPECT_TRUE(v.success) << v.detail.dump() << n.ErrorLog();
      } else {
        auto r = n.Apply(FailoverBundle());
        ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
      }
      EXPECT_EQ(*ReadFile(outside), "precious\n");
      EXPECT_FALSE(FileExists(root_.Sub("nowhere")));
      for (const char* f : {"/le/shop.crt", "/le/shop.key", "/node-fallback.crt",
                            "/node-fallback.key"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((n.p_.CertsDir() + f).c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
      }
    }
    const std::string placeholder = *ReadFile(n.p_.CertsDir() + "/le/shop.crt");
    EXPECT_EQ(WaitForLeaf([&](const std::string& l) { return l == placeholder; }), placeholder)
        << n.ErrorLog();
  });
}

// Runs body in a child that is killed (SIGKILL) just before the file at
// path is renamed into place: a crash between the two files of a pair.
void KilledBeforeRenameOf(const std::string& path, const std::function<void()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    testhooks::SetBeforeAtomicRename([&](const std::string& p) {
      if (p == path) ::raise(SIGKILL);
      return true;
    });
    body();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the change never reached " << path;
}

exec::Output RunNginxNow(const std::vector<std::string>& args) {
  exec::Spec s;
  s.argv = {"/usr/sbin/nginx"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.capture = exec::Capture::kCombined;
  return exec::Run(Context::Background().WithTimeout(30s), s);
}

// A change of a certificate pair (cert_renew with the bundle's pair; an
// ACME issuance by the real certbot from a local authority) is killed just
// before its key is renamed into place: the new certificate stands beside
// the old key and nginx refuses the configuration ("key values mismatch").
// Then the power goes: nginx is stopped and cannot start again at boot.
// The agent's recovery puts the old pair back whole and, no master running,
// starts nginx, which serves the old pair with no operator; the change run
// again installs the new pair whole.
TEST_F(ApplyNginx, PairCutInHalfThenPowerLossIsServedAgainAfterRecovery) {
  std::string why;
  if (!AuthorityInstalled(&why)) GTEST_SKIP() << why;
  const int64_t now = std::time(nullptr);
  auto [crt_a, key_a] = CertPemUntil("shop.test", now, now + 90 * 86400);
  auto [crt_b, key_b] = CertPemUntil("shop.test", now, now + 90 * 86400);
  struct Case {
    const char* name;
    std::string bundle, pair;  // the pair below the certificate directory
    std::function<bool(Node&)> change;
    std::function<bool(const std::string& leaf)> new_leaf;
  };
  const std::vector<Case> cases = {
      {"cert_renew", TlsSiteBundle(crt_a, key_a), "c",
       [&](Node& n) {
         EXPECT_TRUE(
             WriteFileAtomic(n.p_.CurrentBundle(), Signed(TlsSiteBundle(crt_b, key_b)), 0600));
         auto r = n.MakeApplier().certRenew(Context::Background(), "r", "");
         EXPECT_TRUE(r.success) << r.detail.dump();
         return r.success;
       },
       [&](const std::string& l) { return l == crt_b; }},
      {"acme_issue", FailoverBundle(), "le/shop",
       [&](Node& n) {
         auto r = n.MakeAcme().acmeIssue(Context::Background(), "i", R"({"site_id":"shop"})");
         EXPECT_TRUE(r.success) << r.detail.dump();
         return r.success;
       },
       [](const std::string& l) {
         return IssuerOf(l).find("Pebble Intermediate CA") != std::string::npos;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InNode([&](Node& n) {
      n.StartWith(c.bundle, kTlsPort);
      WithAuthority(root_, [&] {
        const std::string crt = n.p_.CertsDir() + "/" + c.pair + ".crt";
        const std::string key = n.p_.CertsDir() + "/" + c.pair + ".key";
        const std::string old_crt = *ReadFile(crt), old_key = *ReadFile(key);
        ASSERT_EQ(WaitForLeaf([&](const std::string& l) { return l == old_crt; }), old_crt);
        KilledBeforeRenameOf(key, [&] { c.change(n); });
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_NE(*ReadFile(crt), old_crt);
        ASSERT_EQ(*ReadFile(key), old_key);
        auto broken = RunNginxNow({"-t"});
        EXPECT_NE(broken.out.find("key values mismatch"), std::string::npos) << broken.out;

        // The power goes; at boot nginx fails on the pair cut in half.
        n.Stop();
        for (int i = 0; i < 400 && Accepts(kTlsPort); ++i) std::this_thread::sleep_for(25ms);
        ASSERT_FALSE(RunNginxNow({}).ok()) << "nginx started on a pair cut in half";
        ASSERT_FALSE(Accepts(kTlsPort));

        ASSERT_TRUE(n.MakeApplier().recoverInterrupted(Context::Background()));
        EXPECT_EQ(*ReadFile(crt), old_crt);
        EXPECT_EQ(*ReadFile(key), old_key);
        EXPECT_FALSE(FileExists(applyJournalPath(n.p_)));
        for (int i = 0; i < 400 && !Accepts(kTlsPort); ++i) std::this_thread::sleep_for(25ms);
        EXPECT_GT(n.Master(), 0) << n.log_text_ << n.ErrorLog();
        EXPECT_NE(n.log_text_.find("nginx was not running; started it"), std::string::npos)
            << n.log_text_;
        EXPECT_EQ(WaitForLeaf([&](const std::string& l) { return l == old_crt; }), old_crt)
            << n.ErrorLog();

        ASSERT_TRUE(c.change(n));
        EXPECT_TRUE(c.new_leaf(WaitForLeaf(c.new_leaf))) << n.ErrorLog();
        EXPECT_TRUE(RunNginxNow({"-t"}).ok());
      });
    });
  }
}

// Two failover sites; the standby pair of one was cut in half by a crash of
// an agent that kept no journal (its certificate new, its key another's),
// so nginx's test fails for every change. The failover renewal sees the
// broken pair although its certificate looks fresh, issues it first, and
// the other site's issuance then passes nginx's test too: both report ok,
// and nginx serves the authority's certificates.
TEST_F(ApplyNginx, FailoverRenewalRepairsAPairCutInHalfFirst) {
  std::string why;
  if (!AuthorityInstalled(&why)) GTEST_SKIP() << why;
  const std::string two = fmt::format(
      R"({{"proxy":{{"upstreams":{{"site":{{"nodes":[{{"host":"127.0.0.1","port":19001}}]}}}}}},
  "sites":{{"enable":true,"items":[
  {{"enable":true,"id":"blog","server_names":["blog.test"],"listen":[{0}],"ssl_failover":true,
    "tls":{{"enable":true}},"locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}},
  {{"enable":true,"id":"shop","server_names":["shop.test"],"listen":[{0}],"ssl_failover":true,
    "tls":{{"enable":true}},"locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}}]}}}})",
      kTlsPort);
  InNode([&](Node& n) {
    n.StartWith(two, kTlsPort);
    WithAuthority(root_, [&] {
      // shop's pair: a fresh CA-issued certificate beside a key not its own
      // (of the same type, or nginx would take it for a second pair).
      auto fresh = nginxrender::generatePlaceholderPEMs("shop.test", WallClock());
      ASSERT_TRUE(fresh);
      auto cert = crypto::ParseCertificatePem(fresh->cert_pem);
      ASSERT_TRUE(cert);
      X509_NAME* issuer = X509_NAME_new();
      X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
      X509_set_issuer_name(cert->get(), issuer);
      X509_NAME_free(issuer);
      auto ca = crypto::GenerateEcP256();
      ASSERT_TRUE(ca);
      ASSERT_GT(X509_sign(cert->get(), ca->get(), EVP_sha256()), 0);
      ASSERT_TRUE(
          WriteFileAtomic(n.p_.CertsDir() + "/le/shop.crt", *crypto::CertificatePem(cert->get()), 0644));
      auto t = RunNginxNow({"-t"});
      ASSERT_FALSE(t.ok()) << t.out;
      EXPECT_NE(t.out.find("key values mismatch"), std::string::npos) << t.out;
      AcmeDeps d;
      d.p = n.p_;
      d.cfg = n.cfg_;
      d.cfg.nginx.bin = "nginx";
      d.log = &n.log_;
      d.resolver = [](const Context&, const std::string&) {
        return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
      };
      d.certbot_limit = 60s;
      std::map<std::string, int64_t> stamps;
      d.stamps.set = [&](const std::string& slug, int64_t t) { stamps[slug] = t; };
      FailoverRenewer r(std::make_shared<Acme>(RealHost(), std::move(d)));
      ASSERT_TRUE(r.MaybeRenewFailoverSites(Context::Background()));
      EXPECT_EQ(stamps.size(), 2u);
      const std::string log = n.log_text_;
      const std::size_t shop = log.find("acme failover issue shop ok");
      const std::size_t blog = log.find("acme failover issue blog ok");
      EXPECT_EQ(log.find("failed"), std::string::npos) << log;
      ASSERT_NE(shop, std::string::npos) << log;
      ASSERT_NE(blog, std::string::npos) << log;
      EXPECT_LT(shop, blog) << "the broken pair is issued first";
      EXPECT_TRUE(RunNginxNow({"-t"}).ok());
      for (const char* slug : {"shop", "blog"}) {
        EXPECT_TRUE(PairMatches(n.p_.CertsDir() + "/le/" + slug + ".crt",
                                n.p_.CertsDir() + "/le/" + slug + ".key"))
            << slug;
      }
      EXPECT_NE(IssuerOf(WaitForLeaf([](const std::string& l) {
                  return IssuerOf(l).find("Pebble Intermediate CA") != std::string::npos;
                })).find("Pebble Intermediate CA"),
                std::string::npos);
    });
  });
}

}  // namespace
}  // namespace nv::apply
