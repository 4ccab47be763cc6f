// The builtin apply against a real nginx: a host nginx.conf (in a tmpfs over
// /etc/nginx) includes the node's active tree, a master runs on loopback with
// its workers as www-data, and two backends on loopback tell the old
// configuration from the new one. Each case runs in its own network and
// mount namespaces with tmpfs over /var/log/nginx, /etc/nginx and the node
// root, so nothing of the host's nginx is touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "apply/acme.h"
#include "apply/acme_test_util.h"
#include "apply/apply.h"
#include "apply/failover.h"
#include "apply/journal.h"
#include "apply/nginx_conf.h"
#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/listing.h"
#include "base/x509.h"
#include "nginxprocess/nginxprocess.h"
#include "nginxrender/certs.h"
#include "nodelogs/nodelogs.h"
#include "testing/crash_points.h"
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
std::string Fetch(const std::string& host = "shop.test", int port = kSitePort) {
  exec::Spec s;
  s.argv = {"curl",
            "-s",
            "--max-time",
            "5",
            "-H",
            "Host: " + host,
            fmt::format("http://127.0.0.1:{}/", port)};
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
    WriteHostConf();
    cfg_ = config::Default(p_);
    Boot("boot-1");
  }

  // The host's nginx.conf: the node's tree, with the host's own server
  // blocks included before it and after it.
  void WriteHostConf(std::string_view before = "", std::string_view after = "",
                     bool modsecurity = false) {
    std::string conf;
    for (const char* m : {"ndk_http_module.so", "ngx_http_lua_module.so"}) {
      conf += fmt::format("load_module /usr/lib/nginx/modules/{};\n", m);
    }
    if (modsecurity) {
      conf += "load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;\n";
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
        "{1}"
        "    include {0}/openresty/norvale_http.conf;\n"
        "    include {0}/openresty/norvale_sites.conf;\n"
        "{2}"
        "    server {{ listen 127.0.0.1:19001; return 200 \"backend one\\n\"; }}\n"
        "    server {{ listen 127.0.0.1:19002; return 200 \"backend two\\n\"; }}\n}}\n",
        p_.ActiveGeneratedDir(), before, after);
    ASSERT_TRUE(WriteFileInPlace("/etc/nginx/nginx.conf", conf, 0644));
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
    d.systemd_run_dir = systemd_run_dir_.empty() ? root_.Sub("no-systemd") : systemd_run_dir_;
    d.boot_id_file = BootIDFile();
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
    d.boot_id_file = BootIDFile();
    return Acme(RealHost(), std::move(d));
  }

  // The kernel's boot id as the node reads it; a test writes another to
  // stand for a restart of the host.
  std::string BootIDFile() const { return root_.Sub("boot_id"); }
  void Boot(std::string_view id) {
    ASSERT_TRUE(WriteFileAtomic(BootIDFile(), std::string(id) + "\n", 0644));
  }
  // The host loses power: every nginx process dies at once, and /run, a
  // tmpfs, comes back empty; the next boot has another id, and nothing
  // starts nginx where no service manager runs.
  void PowerLoss(std::string_view next_boot) {
    if (const pid_t m = Master(); m > 0) {
      const std::set<pid_t> workers = nginxprocess::ChildrenOf(m);
      ::kill(m, SIGKILL);
      for (pid_t w : workers) ::kill(w, SIGKILL);
      for (int i = 0; i < 400 && ::kill(m, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
    }
    ::unlink(root_.Sub("run/nginx.pid").c_str());
    Boot(next_boot);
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
  std::string systemd_run_dir_;  // where systemd runs the services; none when empty
  std::string log_text_;
  Logger log_{"", [this](std::string_view l) { log_text_ += l; }};
};

// A stand-in for the service manager (PID 1 is not systemd here): a process
// outside the agent's service that starts nginx.service when asked, as
// systemd starts a unit in a cgroup of its own, and a systemctl, first on
// PATH, that answers is-active from the unit's state and asks the manager
// for a start through a fifo.
class ServiceManager {
 public:
  explicit ServiceManager(const std::string& dir) : dir_(dir), path_(dir + "/bin:" + OldPath()) {
    EXPECT_TRUE(MkdirAll(dir_ + "/bin", 0755));
    EXPECT_TRUE(MkdirAll(RunDir(), 0755));
    for (const char* f : {"/requests", "/replies"}) {
      EXPECT_EQ(::mkfifo((dir_ + f).c_str(), 0600), 0) << f;
    }
    SetState("active");
    EXPECT_TRUE(WriteFileInPlace(
        dir_ + "/manager",
        fmt::format("#!/bin/sh\ncd {}\nwhile :; do\n"
                    "  read -r verb unit <requests || continue\n"
                    "  if [ \"$verb\" = start ]; then\n"
                    "    if /usr/sbin/nginx >>manager.log 2>&1; then s=active; else s=failed; fi\n"
                    "    echo $s >state.tmp && mv state.tmp state\n"
                    "  fi\n"
                    "  echo done >replies\ndone\n",
                    dir_),
        0755));
    EXPECT_TRUE(WriteFileInPlace(
        dir_ + "/bin/systemctl",
        fmt::format(
            "#!/bin/sh\necho \"$*\" >>{0}/calls\n[ \"$2\" = -- ] || exit 2\n"
            "case \"$1\" in\n"
            "  is-active) s=$(cat {0}/state); echo \"$s\"; [ \"$s\" = active ] || exit 3 ;;\n"
            "  start) echo \"start $3\" >{0}/requests; read -r _ <{0}/replies\n"
            "    [ \"$(cat {0}/state)\" = active ] ;;\n"
            "  *) exit 2 ;;\nesac\n",
            dir_),
        0755));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::execl("/bin/sh", "sh", (dir_ + "/manager").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ServiceManager() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Where systemd would run the services: the applier's sign of systemd.
  std::string RunDir() const { return dir_ + "/run-systemd"; }
  // PATH with the stand-in systemctl first.
  const std::string& Path() const { return path_; }
  void SetState(std::string_view state) {
    EXPECT_TRUE(WriteFileAtomic(dir_ + "/state", std::string(state) + "\n", 0644));
  }
  // What systemctl was asked, one command line each.
  std::string Calls() const { return ReadFile(dir_ + "/calls").value_or(""); }
  // systemctl start as the service manager would run it at boot.
  bool Start() {
    exec::Spec s;
    s.argv = {dir_ + "/bin/systemctl", "start", "--", "nginx.service"};
    return exec::Run(Context::Background().WithTimeout(30s), s).ok();
  }

 private:
  static std::string OldPath() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/sbin:/usr/bin:/sbin:/bin";
  }
  std::string dir_;
  std::string path_;
  pid_t pid_ = -1;
};

// The live processes /proc shows that keep takes.
std::set<pid_t> ProcessesWhere(
    const std::function<bool(pid_t pid, const std::string& stat)>& keep) {
  std::set<pid_t> out;
  for (const auto& e : ReadDirSorted("/proc").value_or(std::vector<DirEntry>{})) {
    auto pid = ParseDigits<pid_t>(e.name);
    if (!pid) continue;
    auto stat = ReadFile(fmt::format("/proc/{}/stat", *pid), 4096);
    if (!stat) continue;
    const std::size_t close = stat->rfind(')');
    // A zombie is dead already; its parent reaps it.
    if (close == std::string::npos || stat->compare(close + 2, 1, "Z") == 0) continue;
    if (keep(*pid, *stat)) out.insert(*pid);
  }
  return out;
}

pid_t ParentOf(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  auto f = Fields(std::string_view(stat).substr(close + 2));
  return f.size() > 1 ? ParseDigits<pid_t>(f[1]).value_or(0) : 0;
}

// The agent's service, stood in for. Its process runs a body and stays, as
// the agent runs on; its stop kills every process of the service, as
// systemd's default (KillMode=control-group) does at a stop, a restart, a
// crash or an upgrade. Where the kernel lets a test make a cgroup (v2, with
// cgroup.kill), the service is one, as systemd keeps a unit; elsewhere its
// process is a subreaper, so that whatever it starts stays its descendant
// even once it leaves its session, and the stop kills the whole tree.
class AgentService {
 public:
  AgentService() {
    const std::string mounts = ReadFile("/proc/self/mountinfo").value_or("");
    for (const auto& line : SplitLines(mounts)) {
      auto f = Fields(line);
      auto dash = std::find(f.begin(), f.end(), "-");
      if (dash == f.end() || dash + 1 == f.end() || *(dash + 1) != "cgroup2") continue;
      const std::string dir = fmt::format("{}/nv-agent-service-{}", f[4], ::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      if (FileExists(dir + "/cgroup.kill")) {
        cgroup_ = dir;
        break;
      }
      ::rmdir(dir.c_str());
    }
  }
  ~AgentService() {
    Stop();
    if (!cgroup_.empty()) {
      (void)WriteFileInPlace(cgroup_ + "/cgroup.kill", "1", 0644);
      for (int i = 0; i < 500 && ::rmdir(cgroup_.c_str()) != 0 && errno == EBUSY; ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }

  std::string Kind() const { return cgroup_.empty() ? "process tree" : "cgroup " + cgroup_; }

  // Runs body in the service's process; returns once body has.
  void Run(const std::function<void()>& body) {
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(done[0]);
      ::setpgid(0, 0);
      if (!cgroup_.empty()) {
        if (!WriteFileInPlace(cgroup_ + "/cgroup.procs", std::to_string(::getpid()), 0644)) {
          ::_exit(2);
        }
      } else if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        ::_exit(3);
      }
      body();
      (void)!::write(done[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(done[1]);
    char c = 0;
    struct pollfd pf = {done[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 120000), 1) << "the service's body never returned";
    ASSERT_EQ(::read(done[0], &c, 1), 1) << "the service's process ended early";
    ::close(done[0]);
  }

  // Kills the service's process and its process group only, as a stop
  // does where no service manager keeps the service's processes together.
  void StopProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // Kills every process of the service; true once none is left.
  bool Stop() {
    if (pid_ <= 0) return cgroup_.empty() || Empty();
    bool empty = false;
    for (int i = 0; i < 500 && !empty; ++i) {
      if (!cgroup_.empty()) {
        (void)WriteFileInPlace(cgroup_ + "/cgroup.kill", "1", 0644);
        empty = Empty();
      } else {
        std::set<pid_t> tree = Tree();
        for (pid_t p : tree) ::kill(p, SIGKILL);
        empty = tree.empty();
      }
      if (!empty) std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return empty;
  }

 private:
  bool Empty() const {
    return TrimSpace(ReadFile(cgroup_ + "/cgroup.procs").value_or("x")).empty();
  }

  // The descendants of the service's process (not itself: killed last, so
  // that no orphan leaves the tree).
  std::set<pid_t> Tree() const {
    std::map<pid_t, pid_t> parent;
    ProcessesWhere([&](pid_t p, const std::string& stat) {
      parent[p] = ParentOf(stat);
      return false;
    });
    std::set<pid_t> out;
    for (auto [p, pp] : parent) {
      for (pid_t up = pp; up > 1; up = parent.count(up) ? parent[up] : 0) {
        if (up == pid_) {
          out.insert(p);
          break;
        }
      }
    }
    return out;
  }

  std::string cgroup_;
  pid_t pid_ = 0;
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
    std::string crt_a, key_a;
    std::tie(crt_a, key_a) = CertPemUntil("shop.test", now, now + 90 * 86400);
    ;
    std::string crt_b, key_b;
    std::tie(crt_b, key_b) = CertPemUntil("shop.test", now, now + 90 * 86400);
    ;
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
    std::string crt, key;
    std::tie(crt, key) = CertPemUntil("shop.test", now, now + 90 * 86400, true);
    ;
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
    ASSERT_EQ(
        ::symlink(root_.Sub("nowhere").c_str(), (n.p_.CertsDir() + "/node-fallback.crt").c_str()),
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
      for (const char* f :
           {"/le/shop.crt", "/le/shop.key", "/node-fallback.crt", "/node-fallback.key"}) {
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

// An earlier agent gave the log directories to the web server's user, who
// put things where nginx's master, as root, opens the sites' logs: a
// directory at blog's access.log, a file where news gets its directory, a
// link where wiki gets its directory, to a directory only root may write.
// The next apply takes the directories back (root, group adm, 0755), leaves
// blog and news out with a warning each rather than failing, removes the
// link (root's rotation would follow it) and gives wiki a directory of its
// own, and serves shop, whose log takes its lines; nothing is created where
// the link led, and nginx starts again on the tree.
TEST_F(ApplyNginx, WhatTheWebServerPutInTheLogDirectoriesCostsOnlyItsSites) {
  InNode([&](Node& n) {
    auto item = [](std::string_view id) {
      return fmt::format(R"(,{{"enable":true,"id":"{0}","server_names":["{0}.test"],
        "listen":[{1}],"locations":[{{"path":"/","handler":"proxy","upstream":"site"}}]}})",
                         id, kSitePort);
    };
    std::string more;
    for (const char* id : {"blog", "news", "wiki"}) more += item(id);
    n.StartWith(SiteBundle(19001, item("blog")));
    const struct passwd* web = ::getpwnam("www-data");
    const struct group* adm = ::getgrnam("adm");
    ASSERT_TRUE(web != nullptr && adm != nullptr);
    const std::string webapps = "/var/log/nginx/webapps";
    for (const std::string& d :
         {webapps, webapps + "/shop", webapps + "/blog", std::string("/var/log/nginx/sites")}) {
      ASSERT_EQ(::chown(d.c_str(), web->pw_uid, adm->gr_gid), 0) << d;
      ASSERT_EQ(::chmod(d.c_str(), 0750), 0) << d;
    }
    const std::string root_only = root_.Sub("root-only");
    ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
    ASSERT_EQ(::unlink((webapps + "/blog/access.log").c_str()), 0);
    ASSERT_EQ(::mkdir((webapps + "/blog/access.log").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileInPlace(webapps + "/news", "", 0644));
    ASSERT_EQ(::symlink(root_only.c_str(), (webapps + "/wiki").c_str()), 0);
    for (const std::string& p :
         {webapps + "/blog/access.log", webapps + "/news", webapps + "/wiki"}) {
      ASSERT_EQ(::lchown(p.c_str(), web->pw_uid, adm->gr_gid), 0) << p;
    }

    auto r = n.Apply(SiteBundle(19002, more));
    ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
    const std::string warnings = r.detail.value("warnings", Json::array()).dump();
    for (const char* id : {"blog", "news"}) {
      EXPECT_NE(warnings.find(fmt::format("site \\\"{}\\\" left out", id)), std::string::npos)
          << id << " " << warnings;
      EXPECT_EQ(n.Live().find(fmt::format("{}.test", id)), std::string::npos) << id;
    }
    EXPECT_EQ(warnings.find("wiki"), std::string::npos) << warnings;
    EXPECT_NE(n.Live().find("wiki.test"), std::string::npos);
    EXPECT_EQ(Fetch(), "backend two\n") << n.ErrorLog();
    // The sites left out get nothing of the sites that share their port.
    for (const char* host : {"blog.test", "news.test"}) {
      EXPECT_EQ(Fetch(host), "curl failed: ") << host;
    }
    EXPECT_TRUE(ReadDirSorted(root_only).value_or(std::vector<DirEntry>(1)).empty());
    for (const std::string& d :
         {webapps, webapps + "/shop", webapps + "/wiki", std::string("/var/log/nginx/sites")}) {
      struct stat st {};
      ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_uid, 0u) << d;
      EXPECT_EQ(st.st_gid, adm->gr_gid) << d;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
    struct stat log {};
    ASSERT_EQ(::lstat((webapps + "/shop/access.log").c_str(), &log), 0);
    EXPECT_EQ(log.st_uid, web->pw_uid);
    EXPECT_EQ(log.st_mode & 07777, 0640u);
    bool logged = false;
    for (int i = 0; i < 200 && !logged; ++i) {
      logged = ReadFile(webapps + "/shop/access.log").value_or("").find("shop.test") !=
               std::string::npos;
      if (!logged) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(logged) << "nginx never logged the request of shop";

    n.Stop();
    auto started = RunNginxNow({});
    ASSERT_TRUE(started.ok()) << started.out << n.ErrorLog();
    for (int i = 0; i < 400 && !Accepts(kSitePort); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(Fetch(), "backend two\n") << n.ErrorLog();
    EXPECT_TRUE(ReadDirSorted(root_only).value_or(std::vector<DirEntry>(1)).empty());
  });
}

// The web server's user hard-links shop's access log (its own file) from a
// directory it can write on the same file system. The next apply gives the
// log a new file of its own rather than leaving shop out, whose requests
// would then go to blog's backend; the log's tail, which the reader refuses
// while the log has another name, is shipped again from the new file.
TEST_F(ApplyNginx, AHardLinkedLogIsReplacedAndItsSiteKeepsItsRequests) {
  InNode([&](Node& n) {
    const std::string bundle = fmt::format(
        R"({{"proxy":{{"upstreams":{{"shop":{{"nodes":[{{"host":"127.0.0.1","port":19001}}]}},
        "blog":{{"nodes":[{{"host":"127.0.0.1","port":19002}}]}}}}}},
        "sites":{{"enable":true,"items":[
        {{"enable":true,"id":"blog","server_names":["blog.test"],"listen":[{0}],
          "locations":[{{"path":"/","handler":"proxy","upstream":"blog"}}]}},
        {{"enable":true,"id":"shop","server_names":["shop.test"],"listen":[{0}],
          "locations":[{{"path":"/","handler":"proxy","upstream":"shop"}}]}}]}}}})",
        kSitePort);
    n.StartWith(bundle);
    ASSERT_EQ(Fetch(), "backend one\n") << n.ErrorLog();
    const std::string log = nodelogs::WebappAccessLogPath("shop");
    nodelogs::TailReader tails;
    auto tail_names = [&](const std::string& what) {
      for (int i = 0; i < 200; ++i) {
        const auto lines = tails.Read(log);
        tails.EndCycle();
        if (lines && lines->back().find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    ASSERT_TRUE(tail_names("shop.test")) << "shop's log is shipped";

    const std::string scratch = "/var/log/nginx/scratch";
    const struct passwd* web = ::getpwnam("www-data");
    ASSERT_TRUE(web != nullptr);
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    ASSERT_EQ(::chown(scratch.c_str(), web->pw_uid, web->pw_gid), 0);
    exec::Spec ln;
    ln.argv = {"setpriv", "--reuid=www-data", "--regid=www-data", "--clear-groups", "ln",
               log,       scratch + "/keep"};
    auto linked = exec::Run(Context::Background().WithTimeout(10s), ln);
    ASSERT_TRUE(linked.ok()) << linked.out;
    EXPECT_FALSE(tails.Read(log)) << "a log with another name is not read";
    tails.EndCycle();

    auto r = n.Apply(bundle);
    ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
    EXPECT_FALSE(r.detail.contains("warnings")) << r.detail.dump();
    EXPECT_NE(n.Live().find("shop.test"), std::string::npos);
    EXPECT_EQ(Fetch(), "backend one\n") << n.ErrorLog();
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, web->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(ReadFile(scratch + "/keep").value_or("").find("shop.test"), std::string::npos)
        << "the other name keeps what the log held";
    ASSERT_EQ(Fetch(), "backend one\n");
    EXPECT_TRUE(tail_names("shop.test")) << "shop's log is shipped again";
  });
}

// The status of a request for target on the site named host through nginx.
std::string StatusOf(const std::string& target, const std::string& host = "shop.test") {
  exec::Spec s;
  s.argv = {"curl",
            "-s",
            "-o",
            "/dev/null",
            "-w",
            "%{http_code}",
            "--max-time",
            "5",
            "-H",
            "Host: " + host,
            fmt::format("http://127.0.0.1:{}{}", kSitePort, target)};
  s.capture = exec::Capture::kSeparate;
  return exec::Run(Context::Background().WithTimeout(10s), s).out;
}

// One tenant's custom ModSecurity rules hold forms the library refuses: the
// apply still passes nginx's check and succeeds, the other tenant's site
// serves, and the tenant's own rules that the library takes still block.
TEST_F(ApplyNginx, ARuleModSecurityRefusesCostsOnlyThatRule) {
  InNode([&](Node& n) {
    n.WriteHostConf("", "", true);
    const std::string bundle = fmt::format(
        R"({{"proxy":{{"upstreams":{{"shop":{{"nodes":[{{"host":"127.0.0.1","port":19001}}]}},
        "blog":{{"nodes":[{{"host":"127.0.0.1","port":19002}}]}}}}}},
        "waf":{{"enable":true,"mode":"block"}},
        "sites":{{"enable":true,"items":[
        {{"enable":true,"id":"blog","server_names":["blog.test"],"listen":[{0}],
          "locations":[{{"path":"/","handler":"proxy","upstream":"blog"}}]}},
        {{"enable":true,"id":"shop","server_names":["shop.test"],"listen":[{0}],
          "locations":[{{"path":"/","handler":"proxy","upstream":"shop"}}],
          "modsecurity_custom_rules":[
            {{"name":"evil","enable":true,"rule":"SecRule REQUEST_URI \"@contains evil\" \"id:1001,phase:1,deny,status:403\""}},
            {{"name":"proxy","enable":true,"rule":"SecRule REQUEST_URI \"@contains x\" \"id:1002,phase:1,proxy:http://127.0.0.1:19002/\""}},
            {{"name":"transformation","enable":true,"rule":"SecRule REQUEST_URI \"@contains y\" \"id:1003,phase:1,t:nosuch,deny\""}},
            {{"name":"worse","enable":true,"rule":"SecRule REQUEST_URI \"@contains worse\" \"id:1004,phase:1,deny,status:403\""}}]}}]}}}})",
        kSitePort);
    n.StartWith(SiteBundle(19001));
    auto r = n.Apply(bundle);
    ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
    const std::string warnings = r.detail.value("warnings", Json::array()).dump();
    for (const char* name : {"proxy", "transformation"}) {
      EXPECT_NE(warnings.find(fmt::format(
                    R"(site \"shop\": modsecurity custom rule \"{}\" refused: ModSecurity)", name)),
                std::string::npos)
          << name << " " << warnings;
    }
    EXPECT_NE(n.Live().find("modsecurity_rules_file"), std::string::npos) << n.Live();
    EXPECT_EQ(Fetch("blog.test"), "backend two\n") << n.ErrorLog();
    EXPECT_EQ(Fetch("shop.test"), "backend one\n") << n.ErrorLog();
    EXPECT_EQ(StatusOf("/?q=evil", "shop.test"), "403");
    EXPECT_EQ(StatusOf("/?q=worse", "shop.test"), "403");
    EXPECT_EQ(StatusOf("/?q=x", "shop.test"), "200") << "the refused proxy rule is not loaded";
    EXPECT_EQ(StatusOf("/?q=evil", "blog.test"), "200") << "shop's rules are shop's alone";
  });
}

// A host whose own configuration names its default server on a port the
// sites use (Debian's stock default site does, on port 80) keeps it: the
// apply passes nginx's check, a request naming no site reaches the host's
// page wherever the host includes its site, and never a site's backend;
// without the host's site the tree's own default block answers.
TEST_F(ApplyNginx, TheHostsOwnDefaultSiteKeepsRequestsNamingNoSite) {
  const std::string bundle =
      R"({"proxy":{"upstreams":{"shop":{"nodes":[{"host":"127.0.0.1","port":19001}]}}},
      "sites":{"enable":true,"items":[
      {"enable":true,"id":"shop","server_names":["shop.test"],"listen":[80],
       "locations":[{"path":"/","handler":"proxy","upstream":"shop"}]},
      {"enable":false,"id":"off","server_names":["off.test"],"listen":[80]}]}})";
  struct Case {
    const char* name;
    bool host_site_first;
    bool host_site;
  } cases[] = {{"the host's site before the tree", true, true},
               {"the host's site after the tree", false, true},
               {"no site of the host's", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InNode([&](Node& n) {
      const std::string www = n.root_.Sub("www");
      ASSERT_TRUE(MkdirAll(www, 0755));
      ASSERT_TRUE(WriteFileAtomic(www + "/index.html", "the host's page\n", 0644));
      // As Debian's sites-available/default has it.
      const std::string stock = fmt::format(
          "    server {{\n        listen 80 default_server;\n"
          "        listen [::]:80 default_server;\n        root {};\n"
          "        index index.html index.htm index.nginx-debian.html;\n"
          "        server_name _;\n"
          "        location / {{ try_files $uri $uri/ =404; }}\n    }}\n",
          www);
      if (c.host_site) {
        n.WriteHostConf(c.host_site_first ? stock : "", c.host_site_first ? "" : stock);
      }
      n.StartWith(bundle, 80);
      auto r = n.Apply(bundle);
      ASSERT_TRUE(r.success) << r.detail.dump() << n.ErrorLog();
      EXPECT_EQ(Fetch("shop.test", 80), "backend one\n") << n.ErrorLog();
      for (const char* host : {"unknown.test", "127.0.0.1", "off.test"}) {
        SCOPED_TRACE(host);
        const std::string got = Fetch(host, 80);
        if (c.host_site) {
          EXPECT_EQ(got, "the host's page\n") << n.ErrorLog();
        } else {
          EXPECT_TRUE(got.starts_with("curl failed"))
              << got << ": closed by the tree's default block";
        }
      }
    });
  }
}

// The policy engine in nginx's workers appends its events to
// /var/log/norvale/policy-events.jsonl, opening the file for each line. The
// package's logrotate configuration, run by the real logrotate, rotates it
// (as the workers' user, whose directory it is); the file it creates is
// theirs, 0640, and the events after the rotation land there: every event
// once, in one file or the other.
TEST_F(ApplyNginx, PolicyEventsLogIsRotatedAndTheEngineWritesTheNewFile) {
  if (!exec::LookPath("logrotate")) GTEST_SKIP() << "logrotate is not installed";
  InNode([&](Node& n) {
    // /var/log as the package leaves it, and a /run of its own for the
    // postrotate script's pid files.
    for (const char* d : {"/var/log", "/run"}) {
      ASSERT_EQ(::mount("nv-e2e", d, "tmpfs", 0, "mode=0755"), 0) << d;
    }
    const struct passwd* web = ::getpwnam("www-data");
    const struct group* adm = ::getgrnam("adm");
    ASSERT_TRUE(web != nullptr && adm != nullptr);
    ASSERT_TRUE(MkdirAll("/var/log/nginx", 0755));
    ASSERT_EQ(::mkdir("/var/log/norvale", 0750), 0);
    ASSERT_EQ(::chown("/var/log/norvale", web->pw_uid, adm->gr_gid), 0);
    const std::string events = "/var/log/norvale/policy-events.jsonl";
    n.StartWith(SiteBundle(19001, "",
                           R"(,"matchers":{"b":{"uri":{"operator":"contains","value":"/blocked"}}},
      "filter":{"enable":true,"rules":[{"enable":true,"matcher":"b"}]})"));
    auto lines_in = [](const std::string& path) {
      std::vector<std::string> uris;
      const std::string text = ReadFile(path).value_or("");
      for (auto line : SplitLines(text)) {
        auto j = json::Parse(line);
        if (j && j->contains("uri")) uris.push_back((*j)["uri"].get<std::string>());
      }
      return uris;
    };
    auto wait_for = [&](const std::string& path, std::size_t count) {
      for (int i = 0; i < 500 && lines_in(path).size() < count; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      return lines_in(path);
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(StatusOf(fmt::format("/blocked/before-{}", i)), "403");
    ASSERT_EQ(wait_for(events, 3).size(), 3u) << n.ErrorLog();

    exec::Spec rotate;
    rotate.argv = {"logrotate", "-v", "-f", "-s", root_.Sub("logrotate.status"), NV_LOGROTATE_CONF};
    rotate.capture = exec::Capture::kCombined;
    exec::Output rotated = exec::Run(Context::Background().WithTimeout(60s), rotate);
    ASSERT_TRUE(rotated.ok()) << rotated.out;
    std::vector<std::string> old;
    for (const auto& e : ReadDirSorted("/var/log/norvale").value_or(std::vector<DirEntry>{})) {
      if (e.name.starts_with("policy-events.jsonl-")) old.push_back("/var/log/norvale/" + e.name);
    }
    ASSERT_EQ(old.size(), 1u) << rotated.out;
    EXPECT_EQ(lines_in(old[0]).size(), 3u) << rotated.out;
    struct stat st {};
    ASSERT_EQ(::stat(events.c_str(), &st), 0) << rotated.out;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, web->pw_uid);
    EXPECT_EQ(st.st_gid, adm->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    for (int i = 0; i < 3; ++i) ASSERT_EQ(StatusOf(fmt::format("/blocked/after-{}", i)), "403");
    const auto now = wait_for(events, 3);
    EXPECT_EQ(now, (std::vector<std::string>{"/blocked/after-0", "/blocked/after-1",
                                             "/blocked/after-2"}));
    EXPECT_EQ(lines_in(old[0]), (std::vector<std::string>{"/blocked/before-0", "/blocked/before-1",
                                                          "/blocked/before-2"}));
  });
}

// A change of a pair was cut short and nginx went down meanwhile. The
// recovery puts the pair back and has nginx started again only when it
// failed, and not as a process of the agent's service: where systemd runs
// the services it asks for nginx's unit, so nginx outlives a stop of the
// agent's service (a stop, a crash restart, an upgrade kill every process
// of it) and serves on; an nginx stopped by hand stays stopped. Where no
// service manager runs, the agent starts an nginx whose master died, or
// one the host's restart took down (the boot id changed since the change
// began), and nginx leaves the agent's session; an nginx stopped by hand in
// the same boot stays stopped there too.
TEST_F(ApplyNginx, RecoveryStartsOnlyAFailedNginxAndNotInTheAgentsService) {
  struct Case {
    const char* name;
    bool systemd;
    // The unit's state once nginx is down, or how it went down: "killed",
    // "stopped" by hand, "power loss".
    std::string down;
    bool started;
  };
  const Case cases[] = {
      {"systemd, nginx.service failed", true, "failed", true},
      {"systemd, nginx.service stopped by hand", true, "inactive", false},
      {"no service manager, the master killed", false, "killed", true},
      {"no service manager, stopped by hand", false, "stopped", false},
      {"no service manager, a power loss", false, "power loss", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InNode([&](Node& n) {
      n.StartWith(SiteBundle(19001));
      ServiceManager manager(root_.Sub("svc"));
      testing::ScopedEnv path("PATH", manager.Path());
      if (c.systemd) n.systemd_run_dir_ = manager.RunDir();
      ASSERT_TRUE(WriteFileInPlace(n.p_.CertsDir() + "/c.crt", "CERT B\n", 0644));
      ApplyJournal journal;
      CertUndo::Saved saved;
      saved.prior = {.path = n.p_.CertsDir() + "/c.crt",
                     .kind = PriorEntry::Kind::kFile,
                     .bytes = "CERT A\n",
                     .mode = 0644};
      journal.undo.Add(saved);
      journal.boot_id = "boot-1";
      ASSERT_TRUE(keepApplyJournal(DiskWriter(), n.p_, journal));
      if (c.down == "killed") {
        const pid_t master = n.Master();
        const std::set<pid_t> workers = nginxprocess::ChildrenOf(master);
        ::kill(master, SIGKILL);
        for (pid_t w : workers) ::kill(w, SIGKILL);
      } else if (c.down == "power loss") {
        n.PowerLoss("boot-2");
      } else {
        n.Stop();
        if (c.systemd) manager.SetState(c.down);
      }
      for (int i = 0; i < 400 && Accepts(kSitePort); ++i) std::this_thread::sleep_for(25ms);
      ASSERT_FALSE(Accepts(kSitePort));

      AgentService agent;
      SCOPED_TRACE(agent.Kind());
      const std::string log = root_.Sub("agent.log");
      agent.Run([&] {
        Status s = n.MakeApplier().recoverInterrupted(Context::Background());
        (void)WriteFileInPlace(log, n.log_text_ + (s ? "" : s.error().message()), 0644);
      });
      const std::string said = ReadFile(log).value_or("") + manager.Calls();
      EXPECT_EQ(*ReadFile(n.p_.CertsDir() + "/c.crt"), "CERT A\n") << said;
      EXPECT_FALSE(FileExists(applyJournalPath(n.p_)));
      EXPECT_EQ(manager.Calls().find("start -- nginx.service") != std::string::npos,
                c.systemd && c.started)
          << said;
      if (!c.started) {
        EXPECT_FALSE(Accepts(kSitePort)) << said;
        return;
      }
      for (int i = 0; i < 400 && !Accepts(kSitePort); ++i) std::this_thread::sleep_for(25ms);
      ASSERT_EQ(Fetch(), "backend one\n") << said << n.ErrorLog();
      const pid_t master = n.Master();
      if (c.systemd) {
        ASSERT_TRUE(agent.Stop());
      } else {
        agent.StopProcess();
      }
      EXPECT_EQ(::kill(master, 0), 0) << "nginx died with the agent";
      EXPECT_EQ(Fetch(), "backend one\n") << n.ErrorLog();
    });
  }
}

// cert_renew with a new pair is killed at each step of its change (the
// journal written, the certificate renamed into place, the key, the journal
// dropped), and then the host loses power where no service manager runs:
// nginx and its pid file are gone and nothing starts it at boot. Wherever
// the change had begun, the recovery puts the old pair back whole and starts
// nginx (the boot differs from the journal's), outside the agent's service,
// and nginx serves the old pair. Killed before its journal stood, the
// change had touched nothing, and nginx is left to the host as after any
// restart. An nginx an operator had stopped before the change stays stopped
// after the power loss, wherever the change was cut.
TEST_F(ApplyNginx, CertRenewCutByAPowerLossAtEachStepIsServedAgain) {
  const int64_t now = std::time(nullptr);
  // Plain names, not a structured binding: clang 14 cannot capture those.
  const auto pair_a = CertPemUntil("shop.test", now, now + 90 * 86400);
  const auto pair_b = CertPemUntil("shop.test", now, now + 90 * 86400);
  const std::string& crt_a = pair_a.first;
  const std::string& key_a = pair_a.second;
  const std::string& crt_b = pair_b.first;
  const std::string& key_b = pair_b.second;
  for (const bool stopped_by_hand : {false, true}) {
    SCOPED_TRACE(stopped_by_hand ? "nginx stopped by hand before the change" : "nginx serving");
    InNode([&](Node& n) {
      n.StartWith(TlsSiteBundle(crt_a, key_a), kTlsPort);
      ASSERT_TRUE(WriteFileAtomic(n.p_.CurrentBundle(), Signed(TlsSiteBundle(crt_b, key_b)), 0600));
      const std::string crt = n.p_.CertsDir() + "/c.crt", key = n.p_.CertsDir() + "/c.key";
      int cut = 0;
      for (int k = 0;; ++k) {
        SCOPED_TRACE(fmt::format("killed at step {}", k));
        if (stopped_by_hand) n.Stop();
        if (!testing::KilledAtStep(
                k, [&] { n.MakeApplier().certRenew(Context::Background(), "r", ""); })) {
          EXPECT_GE(k, 4) << "the journal, the pair and the journal's removal";
          break;
        }
        const bool begun = FileExists(applyJournalPath(n.p_));
        n.PowerLoss(fmt::format("boot-{}", k + 2));
        ASSERT_FALSE(Accepts(kTlsPort));

        AgentService agent;
        agent.Run([&] { ASSERT_TRUE(n.MakeApplier().recoverInterrupted(Context::Background())); });
        agent.StopProcess();
        EXPECT_EQ(*ReadFile(crt), crt_a);
        EXPECT_EQ(*ReadFile(key), key_a);
        EXPECT_FALSE(FileExists(applyJournalPath(n.p_)));
        EXPECT_TRUE(RunNginxNow({"-t"}).ok());
        cut += begun ? 1 : 0;
        if (stopped_by_hand) {
          EXPECT_EQ(n.Master(), 0) << n.log_text_;
          EXPECT_FALSE(Accepts(kTlsPort)) << n.log_text_;
          continue;
        }
        if (!begun) {
          EXPECT_EQ(n.Master(), 0) << n.log_text_;
          // Up again for the next kill point, as the host's own start would.
          ASSERT_TRUE(RunNginxNow({}).ok()) << n.ErrorLog();
        }
        for (int i = 0; i < 400 && !Accepts(kTlsPort); ++i) std::this_thread::sleep_for(25ms);
        EXPECT_GT(n.Master(), 0) << n.log_text_ << n.ErrorLog();
        EXPECT_EQ(WaitForLeaf([&](const std::string& l) { return l == crt_a; }), crt_a)
            << n.log_text_ << n.ErrorLog();
      }
      EXPECT_GE(cut, 3);
    });
  }
}

// A change of a certificate pair (cert_renew with the bundle's pair; an
// ACME issuance by the real certbot from a local authority) is killed just
// before its key is renamed into place: the new certificate stands beside
// the old key and nginx refuses the configuration ("key values mismatch").
// Then the power goes: nginx is stopped and cannot start again at boot.
// The agent's recovery puts the old pair back whole and, nginx's unit having
// failed, starts it, and nginx serves the old pair with no operator; the
// change run again installs the new pair whole.
TEST_F(ApplyNginx, PairCutInHalfThenPowerLossIsServedAgainAfterRecovery) {
  std::string why;
  if (!AuthorityInstalled(&why)) GTEST_SKIP() << why;
  const int64_t now = std::time(nullptr);
  std::string crt_a, key_a;
  std::tie(crt_a, key_a) = CertPemUntil("shop.test", now, now + 90 * 86400);
  ;
  std::string crt_b, key_b;
  std::tie(crt_b, key_b) = CertPemUntil("shop.test", now, now + 90 * 86400);
  ;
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
      ServiceManager manager(root_.Sub("svc"));
      testing::ScopedEnv path("PATH", manager.Path());
      n.systemd_run_dir_ = manager.RunDir();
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

        // The power goes; at boot nginx's unit fails on the pair cut in half.
        n.Stop();
        for (int i = 0; i < 400 && Accepts(kTlsPort); ++i) std::this_thread::sleep_for(25ms);
        ASSERT_FALSE(manager.Start()) << "nginx started on a pair cut in half";
        ASSERT_FALSE(Accepts(kTlsPort));

        ASSERT_TRUE(n.MakeApplier().recoverInterrupted(Context::Background()));
        EXPECT_EQ(*ReadFile(crt), old_crt);
        EXPECT_EQ(*ReadFile(key), old_key);
        EXPECT_FALSE(FileExists(applyJournalPath(n.p_)));
        for (int i = 0; i < 400 && !Accepts(kTlsPort); ++i) std::this_thread::sleep_for(25ms);
        EXPECT_GT(n.Master(), 0) << n.log_text_ << n.ErrorLog();
        EXPECT_NE(n.log_text_.find("nginx.service had failed; started it"), std::string::npos)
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
      ASSERT_TRUE(WriteFileAtomic(n.p_.CertsDir() + "/le/shop.crt",
                                  *crypto::CertificatePem(cert->get()), 0644));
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
