// The builtin apply against a real nginx: a host nginx.conf (in a tmpfs over
// /etc/nginx) includes the node's active tree, a master runs on loopback with
// its workers as www-data, and two backends on loopback tell the old
// configuration from the new one. Each case runs in its own network and
// mount namespaces with tmpfs over /var/log/nginx, /etc/nginx and the node
// root, so nothing of the host's nginx is touched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "apply/apply.h"
#include "apply/nginx_conf.h"
#include "base/exec.h"
#include "base/files.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::apply {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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
    return Applier(std::move(d));
  }

  commands::CommandResult Apply(const std::string& bundle, std::string bin = "nginx") {
    EXPECT_TRUE(WriteFileAtomic(p_.CurrentBundle(), Signed(bundle), 0600));
    return MakeApplier(std::move(bin)).builtinApply(Context::Background(), p_.CurrentBundle());
  }

  // A first tree without nginx (nothing runs yet), then the master over it.
  void StartWith(const std::string& bundle) {
    auto r = Apply(bundle, root_.Sub("no-nginx-here"));
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["validate_skipped"], true);
    EXPECT_EQ(r.detail["reload_skipped"], true);
    exec::Spec s;
    s.argv = {"/usr/sbin/nginx"};
    auto out = exec::Run(Context::Background().WithTimeout(30s), s);
    ASSERT_TRUE(out.ok()) << out.out << ErrorLog();
    for (int i = 0; i < 400 && !Accepts(kSitePort); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(Accepts(kSitePort)) << ErrorLog();
    ASSERT_GT(Master(), 0);
    for (int i = 0; i < 400 && ChildrenOf(Master()).size() < 2; ++i) {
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
    const std::set<pid_t> before = ChildrenOf(n.Master());
    auto r = n.Apply(SiteBundle(19002));
    ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
    EXPECT_EQ(r.detail["phase"], "reload");
    EXPECT_EQ(r.detail["nginx_bin"], "/usr/sbin/nginx");
    EXPECT_EQ(Fetch(), "backend two\n");
    bool fresh = false;
    for (pid_t c : ChildrenOf(n.Master())) fresh |= !before.contains(c);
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
    const std::set<pid_t> before = ChildrenOf(n.Master());
    auto r = n.Apply(SiteBundle(
        19002, R"(,{"enable":true,"id":"tls","server_names":["tls.test"],"listen":[18443],
                  "tls":{"enable":true}})"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "validate") << r.detail.dump();
    EXPECT_NE(r.detail.value("validate_output", "").find("node-fallback.crt"), std::string::npos)
        << r.detail.dump();
    EXPECT_EQ(n.Live(), live);
    EXPECT_EQ(ChildrenOf(n.Master()), before);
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

TEST_F(ApplyNginx, FailedReloadRollsBackAndReloadsAgain) {
  InNode([&](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string flag = root_.Sub("fail-next-reload");
    const std::string wrapper = root_.Sub("nginx.bin");
    ASSERT_TRUE(WriteFileInPlace(flag, "", 0644));
    ASSERT_TRUE(WriteFileInPlace(
        wrapper,
        fmt::format("#!/bin/sh\nif [ \"$1\" = -s ] && [ -e {0} ]; then rm -f {0}; "
                    "echo 'reload refused'; exit 1; fi\nexec /usr/sbin/nginx \"$@\"\n",
                    flag),
        0755));
    const std::set<pid_t> before = ChildrenOf(n.Master());
    auto r = n.Apply(SiteBundle(19002), wrapper);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["phase"], "reload") << r.detail.dump();
    EXPECT_EQ(r.detail["reload_output"], "reload refused\n");
    EXPECT_EQ(r.detail["rolled_back"], true);
    EXPECT_FALSE(r.detail.contains("rollback_reload_output")) << r.detail.dump();
    // The second reload (of the old tree) went through: new workers serve it.
    bool fresh = false;
    for (pid_t c : ChildrenOf(n.Master())) fresh |= !before.contains(c);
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

TEST_F(ApplyNginx, ValidateTouchesNeitherTreeNorWorkers) {
  InNode([](Node& n) {
    n.StartWith(SiteBundle(19001));
    const std::string live = n.Live();
    const std::set<pid_t> before = ChildrenOf(n.Master());
    ASSERT_TRUE(WriteFileAtomic(n.p_.CurrentBundle(), Signed(SiteBundle(19002)), 0600));
    auto r = n.MakeApplier().validate(Context::Background(), "v", "");
    EXPECT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["validate_skipped"], false);
    EXPECT_EQ(n.Live(), live);
    EXPECT_EQ(ChildrenOf(n.Master()), before);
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

}  // namespace
}  // namespace nv::apply
