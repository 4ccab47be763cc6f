// nv-agent-demo: the README's demo. Starts the fake control plane on
// loopback, enrols a node root with the real nvctl (identity, trust key,
// first signed bundle, endpoint.yaml, agent.json), runs the real daemon
// there, queues a command that a demo hook answers, and shows what happened.
// As root it first moves into network and mount namespaces of its own, with
// tmpfs over /etc/nginx and /var/log/nginx, and runs a real nginx master on
// loopback whose host configuration includes the node's live tree: the
// apply_config command then goes through the builtin apply, and a request
// shows the new configuration serving. Without root an apply_config hook
// stands in for the apply. Everything it starts is stopped and the root
// removed before it exits.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "bundle/bundle.h"
#include "fakecp/server.h"
#include "fakecp/webstats_gateway.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// One site on port 18080 that proxies to a backend on loopback.
constexpr std::string_view kDemoBundle =
    R"({"proxy":{"upstreams":{"app":{"nodes":[{"host":"127.0.0.1","port":19001}]}}},)"
    R"("sites":{"enable":true,"items":[{"enable":true,"id":"demo",)"
    R"("server_names":["demo.example.test"],"listen":[18080],)"
    R"("locations":[{"path":"/","handler":"proxy","upstream":"app"}]}]}})";

// The host's nginx.conf on the demo node: the live tree's two includes and
// the backend the demo site proxies to.
constexpr std::string_view kHostConf = R"(load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
user www-data;
worker_processes 2;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path {root}/nginx-tmp/body;
    proxy_temp_path {root}/nginx-tmp/proxy;
    include {active}/openresty/norvale_http.conf;
    include {active}/openresty/norvale_sites.conf;
    server { listen 127.0.0.1:19001; return 200 "served by the demo backend through nginx\n"; }
}
)";

constexpr std::string_view kDemoHook = R"(#!/bin/sh
echo "hello from the demo hook"
echo "command id:   $NV_COMMAND_ID"
echo "command type: $NV_COMMAND_TYPE"
echo "payload:      $NV_COMMAND_PAYLOAD"
echo "bundle:       $NV_BUNDLE_PATH"
)";

// Stands in for the apply engine on this demo node: it receives the restored
// bundle of the target version.
constexpr std::string_view kApplyHook = R"(#!/bin/sh
echo "apply_config hook: would render and apply $NV_BUNDLE_PATH"
)";

void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

void Section(const std::string& title) { Say("\n== " + title + " =="); }

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

int Die(const std::string& msg) {
  std::fprintf(stderr, "nv-agent-demo: %s\n", msg.c_str());
  return 1;
}

class Demo {
 public:
  ~Demo() { Stop(); }

  int Main(const std::string& agent_bin, const std::string& nvctl_bin) {
    with_nginx_ = EnterNamespaces();
    char tmpl[] = "/tmp/nv-demo-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Die("mkdtemp failed");
    root_ = tmpl;
    etc_ = root_ + "/etc";
    var_ = root_ + "/var";
    p_.EtcDir = etc_;
    p_.VarDir = var_;

    Section("fake control plane");
    auto cp = nv::fakecp::FakeControlPlane::Start();
    if (!cp) return Die(cp.error().message());
    cp_ = std::move(*cp);
    gateway_ = std::make_unique<nv::fakecp::WebstatsGateway>(*cp_);
    Say("serving " + cp_->URL() + " (mutual TLS, its own test CA; web statistics gateway)");

    Section("enrolling the node root " + root_ + " with nvctl");
    if (auto s = Provision(nvctl_bin); !s) return Die(s.error().message());
    if (with_nginx_) {
      Section("starting nginx on loopback (private network and mount namespaces)");
      if (auto s = StartNginx(); !s) return Die(s.error().message());
    }

    Section("starting nv-node-agent");
    if (!Spawn(agent_bin)) return Die("cannot start " + agent_bin);
    if (!WaitFor([&] { return !cp_->RequestsTo("/v1/heartbeat").empty(); }, 30s)) {
      return Die("no heartbeat arrived; agent log:\n" + Log());
    }
    Say("first heartbeat received from pid " + std::to_string(pid_));

    Section("queueing command demo-1 (type hello_demo)");
    cp_->QueueCommand({"demo-1", "hello_demo", R"({"greeting":"hi"})", std::nullopt});
    if (!WaitFor([&] { return cp_->Acks().size() >= 1; }, 30s)) {
      return Die("no acknowledgement; agent log:\n" + Log());
    }
    Say("the same id again, as a control plane re-sends an unacknowledged command:");
    cp_->QueueCommand({"demo-1", "hello_demo", R"({"greeting":"hi"})", std::nullopt});
    if (!WaitFor([&] { return cp_->Acks().size() >= 2; }, 30s)) {
      return Die("no second acknowledgement; agent log:\n" + Log());
    }
    Section("queueing command demo-2 (type apply_config, null payload: the desired version)");
    cp_->QueueCommand({"demo-2", "apply_config", "null", std::nullopt});
    if (!WaitFor([&] { return cp_->Acks().size() >= 3; }, 60s)) {
      return Die("no acknowledgement of demo-2; agent log:\n" + Log());
    }
    // Cycles before the apply find no nginx serving the node's status page:
    // the one shown starts after it.
    const std::size_t after_apply = cp_->Requests().size();
    if (with_nginx_) {
      Section("a request for demo.example.test through nginx after the apply");
      Say("  " + Fetch());
    }

    ShowTelemetryCycle(after_apply);

    Section("web statistics channel");
    Say("  WebSocket sessions accepted by the gateway: " +
        std::to_string(gateway_->WebSocketSessions()));
    if (auto hello = gateway_->WaitFrame("hello", 0, std::chrono::seconds(5))) {
      Say("  first frame from the node: " + *hello);
    }

    Section("acknowledgements recorded by the control plane");
    for (const auto& a : cp_->Acks()) {
      Say("  ack " + a.id + ": success=" + (a.success ? "true" : "false"));
      auto detail = nv::json::Parse(a.detail);
      if (detail) {
        for (const auto& [k, v] : detail->items()) {
          std::string text(nv::TrimSpace(v.is_string() ? v.get<std::string>() : v.dump()));
          std::string indented;
          for (char c : text) indented += c == '\n' ? std::string("\n      ") : std::string(1, c);
          Say("    " + k + ": " + indented);
        }
      }
    }

    Section("stopping nv-node-agent (SIGTERM)");
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    Say(std::string("exit status ") +
        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));

    Section("agent log");
    std::printf("%s", Log().c_str());

    Section("stored bundles in " + p_.BundlesDir());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p_.BundlesDir(), ec)) {
      Say("  " + e.path().filename().string() + " (" + std::to_string(e.file_size(ec)) + " bytes)");
    }
    auto current = nv::bundle::LoadCurrent(p_);
    if (current) Say("current.json holds " + current->config_version);

    Section("agent state " + p_.StateFile());
    std::printf("%s\n", nv::ReadFile(p_.StateFile()).value_or("(missing)").c_str());
    Stop();
    Say("\ndone: the fake control plane and the agent are stopped and the root is removed.");
    return 0;
  }

 private:
  static bool IsMainPush(const nv::fakecp::Request& r) {
    return r.path == "/v1/telemetry" && r.body.find("\"norvale_node_up\"") != std::string::npos;
  }

  // The requests of the last whole telemetry cycle that started after the
  // first `after` requests: from one main telemetry push up to the next one,
  // shown as route, count and what each carried.
  void ShowTelemetryCycle(std::size_t after) {
    Section("one telemetry cycle: what the control plane received");
    std::vector<nv::fakecp::Request> cycle;
    WaitFor(
        [&] {
          auto all = cp_->Requests();
          std::vector<std::size_t> starts;
          for (std::size_t i = after; i < all.size(); i++) {
            if (IsMainPush(all[i])) starts.push_back(i);
          }
          if (starts.size() < 2) return false;
          cycle.assign(all.begin() + static_cast<long>(starts[starts.size() - 2]),
                       all.begin() + static_cast<long>(starts.back()));
          return true;
        },
        30s);
    std::vector<std::pair<std::string, std::vector<std::string>>> routes;
    for (const auto& r : cycle) {
      if (r.path == "/v1/heartbeat" || r.path == "/v1/config" || r.path == "/v1/whoami" ||
          r.path.starts_with("/v1/commands/") || r.path.starts_with("/v1/webstats")) {
        continue;
      }
      auto doc = nv::json::Parse(r.body).value_or(nv::json::Json());
      std::string what;
      if (r.path == "/v1/telemetry") {
        std::size_t from_nginx = 0;
        for (const auto& sample : doc["samples"]) {
          if (sample.value("name", "").starts_with("norvale_nginx_")) from_nginx++;
        }
        what = std::to_string(doc["samples"].size()) + " samples, first " +
               doc["samples"][0].value("name", "");
        if (IsMainPush(r)) what += ", " + std::to_string(from_nginx) + " from nginx's status page";
      } else if (r.path == "/v1/summary") {
        what = "type " + doc.value("type", "");
      } else if (r.path == "/v1/inventory") {
        what = "sections:";
        if (doc["sections"].is_object()) {
          for (const auto& [k, v] : doc["sections"].items()) what += " " + k;
        }
      } else if (r.path == "/v1/logs") {
        what = "stream " + doc.value("stream", "") + ", " + std::to_string(doc["lines"].size()) +
               " lines";
      } else if (r.path == "/v1/modsecurity/events") {
        what = std::to_string(doc["events"].size()) + " events";
      }
      if (routes.empty() || routes.back().first != r.path) routes.push_back({r.path, {}});
      routes.back().second.push_back(what);
    }
    if (routes.empty()) Say("  (no whole cycle seen)");
    for (const auto& [path, whats] : routes) {
      Say("  POST " + path + " x" + std::to_string(whats.size()));
      for (const auto& w : whats) Say("    " + w);
    }
  }

  // The node's own settings first (fast intervals for the demo, the fake
  // control plane's CA), then the operator's enrolment with nvctl: it fetches
  // the identity, the trust key and the first signed bundle.
  nv::Status Provision(const std::string& nvctl_bin) {
    struct File {
      std::string path, bytes;
      mode_t mode;
    };
    std::vector<File> files = {
        {etc_ + "/server-ca.pem", cp_->ca().cert_pem(), 0644},
        {p_.EndpointYAML(),
         "endpoint:\n  server_ca: " + etc_ +
             "/server-ca.pem\n  connect_interval_seconds: 1\n  telemetry_interval_seconds: 1\n",
         0644},
        {root_ + "/enrol-token", "demo-token\n", 0600},
        // nvctl restarts the agent's unit last; on a host with systemd the
        // demo must not touch a real one.
        {root_ + "/bin/systemctl", "#!/bin/sh\necho 'not run: this is the demo node' >&2\nexit 1\n",
         0755},
        {p_.HooksDir() + "/hello_demo", std::string(kDemoHook), 0755},
    };
    if (!with_nginx_) {
      files.push_back({p_.HooksDir() + "/apply_config", std::string(kApplyHook), 0755});
    }
    for (const File& f : files) {
      auto dir = f.path.substr(0, f.path.rfind('/'));
      if (auto s = nv::MkdirAll(dir, 0755); !s) return s;
      if (auto s = nv::WriteFileInPlace(f.path, f.bytes, f.mode); !s) return s;
      Say("  wrote " + f.path);
    }
    auto published = cp_->PublishBundle(kDemoBundle);
    if (!published) return nv::Fail(published.error());
    cp_->AddEnrollToken("demo-token", "demo-node");
    Say("  the control plane published " + published->config_version +
        " and issued a one-time enrolment token");

    const std::vector<std::string> argv = {nvctl_bin,
                                           "endpoint",
                                           "enroll",
                                           "--endpoint",
                                           cp_->URL(),
                                           "--token-file",
                                           root_ + "/enrol-token",
                                           "--hostname",
                                           "demo-node"};
    std::string shown = "$";
    for (const auto& a : argv) shown += " " + a;
    Say(shown);
    nv::exec::Spec spec;
    spec.argv = argv;
    const char* path = std::getenv("PATH");
    spec.env_extra = {"NV_ETC_DIR=" + etc_, "NV_VAR_DIR=" + var_,
                      "PATH=" + root_ + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")};
    auto out = nv::exec::Run(nv::Context::Background().WithTimeout(std::chrono::seconds(60)), spec);
    std::printf("%s", out.out.c_str());
    if (!out.ok()) return nv::Fail(nv::Wrap(*out.error, "nvctl endpoint enroll"));
    return {};
  }

  bool Spawn(const std::string& bin) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("NV_ETC_DIR=" + etc_);
    env.push_back("NV_VAR_DIR=" + var_);
    env.push_back("NV_WEBSTATS_RUN_DIR=" + var_ + "/run-webstats");
    // The agent seeds fail2ban drop-ins and may write csync2, hosts and unit
    // files at start: all of them stay inside the demo's root.
    env.push_back("NV_FAIL2BAN_JAIL_D=" + root_ + "/host/fail2ban/jail.d");
    env.push_back("NV_CSYNC2_DIR=" + root_ + "/host/csync2");
    env.push_back("NV_HOSTS_FILE=" + root_ + "/host/hosts");
    env.push_back("NV_SYSTEMD_UNIT_DIR=" + root_ + "/host/systemd");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    log_ = root_ + "/agent.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv = {const_cast<char*>(bin.c_str()), nullptr};
    const bool ok = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!ok) pid_ = -1;
    return ok;
  }

  std::string Log() const { return nv::ReadFile(log_).value_or(""); }

  // Private network and mount namespaces (root only), loopback up, and tmpfs
  // over the host's nginx directories, so the demo's nginx touches nothing
  // of the host. False when that is not possible: the demo then runs without
  // nginx.
  static bool EnterNamespaces() {
    if (::geteuid() != 0 || !nv::FileExists("/usr/sbin/nginx")) return false;
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (std::system("ip link set lo up") != 0) return false;
    for (const char* d : {"/etc/nginx", "/var/log/nginx"}) {
      if (::mount("nv-demo", d, "tmpfs", 0, "mode=0755") != 0) return false;
    }
    return true;
  }

  // The host configuration and an empty live tree (what the node holds before
  // its first apply), then the master.
  nv::Status StartNginx() {
    ::chmod(root_.c_str(), 0755);
    const std::string active = p_.ActiveGeneratedDir();
    std::string conf(kHostConf);
    for (const auto& [key, value] :
         {std::pair{std::string("{root}"), root_}, std::pair{std::string("{active}"), active}}) {
      for (std::size_t at; (at = conf.find(key)) != std::string::npos;) {
        conf.replace(at, key.size(), value);
      }
    }
    for (const std::string& f :
         {active + "/openresty/norvale_http.conf", active + "/openresty/norvale_sites.conf"}) {
      if (auto s = nv::MkdirAll(f.substr(0, f.rfind('/')), 0755); !s) return s;
      if (auto s = nv::WriteFileInPlace(f, "", 0644); !s) return s;
    }
    if (auto s = nv::MkdirAll(root_ + "/nginx-tmp", 0755); !s) return s;
    if (auto s = nv::WriteFileInPlace("/etc/nginx/nginx.conf", conf, 0644); !s) return s;
    Say("  wrote /etc/nginx/nginx.conf (includes " + active + ")");
    if (std::system("/usr/sbin/nginx") != 0) {
      return nv::Fail(nv::Error("nginx did not start: " +
                                nv::ReadFile(root_ + "/nginx-error.log").value_or("")));
    }
    Say("  nginx master running; before the apply the site answers: " + Fetch());
    return {};
  }

  static std::string Fetch() {
    FILE* f = ::popen(
        "curl -s --max-time 5 -H 'Host: demo.example.test' http://127.0.0.1:18080/ 2>&1", "r");
    if (f == nullptr) return "(curl did not run)";
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    int rc = ::pclose(f);
    out = std::string(nv::TrimSpace(out));
    if (rc != 0) return "(no answer: curl exit " + std::to_string(WEXITSTATUS(rc)) + ")";
    return out.empty() ? "(empty answer)" : out;
  }

  void StopNginx() {
    auto pid = nv::ReadFile(root_ + "/nginx.pid");
    if (!pid) return;
    pid_t m = static_cast<pid_t>(std::atol(pid->c_str()));
    if (m <= 0 || ::kill(m, SIGTERM) != 0) return;
    for (int i = 0; i < 100 && ::kill(m, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (with_nginx_ && !root_.empty()) StopNginx();
    gateway_.reset();
    if (cp_) {
      cp_->Close();
      cp_.reset();
    }
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      root_.clear();
    }
  }

  std::string root_, etc_, var_, log_;
  nv::paths::Paths p_;
  std::unique_ptr<nv::fakecp::FakeControlPlane> cp_;
  std::unique_ptr<nv::fakecp::WebstatsGateway> gateway_;
  pid_t pid_ = -1;
  bool with_nginx_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nv-agent-demo PATH-TO-nv-node-agent PATH-TO-nvctl\n");
    return 2;
  }
  // A stop request ends the demo cleanly through the destructor.
  signal(SIGPIPE, SIG_IGN);
  Demo demo;
  return demo.Main(argv[1], argv[2]);
}
