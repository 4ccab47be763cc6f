// The daemon on a node where nothing changes: CPU (the agent's own and that of
// the programs it runs) and memory over idle telemetry cycles, for one or more
// builds of nv-node-agent side by side, in alternating rounds.
//   bench_idle_agent [--seconds S] [--rounds R] [--interval I] [--webstats]
//                    [--fail2ban-jails N] [--sites N] [--set-entries N]
//                    [--trace-programs] [--profile DIR]
//                    LABEL=PATH-TO-nv-node-agent ...
// defaults: 60 s of idle cycles per round, 3 rounds, the daemon's own
// 10-second telemetry interval, web statistics off. Each run gets a fresh
// node root enrolled with the in-process fake control plane (mutual TLS on
// loopback) and a pulled bundle; after its first inventory push and one more
// cycle the window opens. CPU comes from /proc/<pid>/stat: utime+stime of the
// agent and cutime+cstime of the children it has reaped; memory from
// /proc/<pid>/smaps_rollup at the window's end. apt and dpkg-query are the
// host's own (read-only listings); systemctl answers a canned unit listing
// and fail2ban-client is absent, so that nothing of the host is touched;
// with --fail2ban-jails the host's fail2ban-server runs for the bench alone
// (its own configuration with N jails, socket and in-memory database) and
// the agent's fail2ban-client is the real one pointed at it (the server keeps
// a database file, as a node's does, and the node's fail2ban directory names
// its socket). As root the bench moves into a network namespace of its own
// first, so the firewall listings read that namespace; --set-entries loads
// the managed nftables table there with a set of N addresses (and counters).
// --sites N (root) gives the node a real nginx: the generated tree of N sites,
// rendered from the published bundle as the agent renders it, becomes the
// agent's active tree, included by /etc/nginx/nginx.conf on a tmpfs of a
// private mount namespace, and a real nginx master serves it in the bench's
// network namespace. --trace-programs follows the agent with strace after
// each window for three more periods and lists every program it started,
// with its arguments; and counts, by program, what the agent and its
// children started in the window itself (perf's fork and exec events), so
// that what the sections' periodic refresh starts shows too. --profile DIR records each window with
// perf (call graphs, 999 Hz) into DIR/LABEL-ROUND.data. The last inventory of each build is
// compared section by section for the sections that do not carry a timestamp.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>

#include <fmt/format.h>

#include <regex>
#include <set>

#include "apply/apply.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/listing.h"
#include "base/text.h"
#include "config/config.h"
#include "fakecp/server.h"
#include "fakecp/webstats_gateway.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "paths/paths.h"
#include "testing/manager_bus.h"
#include "testing/temp_root.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kBundle =
    R"({"sites":{"enable":true,"items":[{"enable":true,"id":"s1","name":"shop.test",)"
    R"("server_names":["shop.test"],"listen":[80]}]}})";

// A node of n sites behind one upstream, as the control plane sends it.
nv::nginxpolicy::Policy Sites(int n) {
  nv::nginxpolicy::Policy p;
  p.proxy.emplace();
  p.proxy->upstreams.emplace();
  auto& up = (*p.proxy->upstreams)["app"];
  up.nodes.emplace();
  nv::nginxpolicy::ProxyNode node;
  node.host = "127.0.0.1";
  node.port = 8080;
  up.nodes->push_back(node);
  p.sites.emplace();
  p.sites->enable = true;
  p.sites->items.emplace();
  for (int i = 0; i < n; ++i) {
    nv::nginxpolicy::Site s;
    s.enable = true;
    s.id = fmt::format("site-{}", i);
    s.server_names = std::vector<std::string>{fmt::format("s{}.example.test", i),
                                              fmt::format("www.s{}.example.test", i)};
    s.https_redirect = false;
    s.proxy_read_timeout = 30;
    s.locations = std::vector<nv::nginxpolicy::SiteLocation>{
        {.path = "/", .handler = "proxy", .upstream = "app"},
        {.path = "/static", .handler = "static", .root = "/srv/static"}};
    p.sites->items->push_back(std::move(s));
  }
  return p;
}

constexpr const char* kModulesDir = "/usr/lib/nginx/modules";
constexpr const char* kModules[] = {"ndk_http_module.so", "ngx_http_lua_module.so",
                                    "ngx_http_set_misc_module.so", "ngx_http_modsecurity_module.so",
                                    "ngx_stream_module.so"};

// The managed table with a blocklist set of n addresses and counted rules.
std::string FirewallRules(int n) {
  std::string s =
      "table inet norvale_filter\ndelete table inet norvale_filter\n"
      "table inet norvale_filter {\n  set nv_blocklist_v4 { type ipv4_addr;";
  if (n > 0) {
    s += " elements = { ";
    for (int i = 0; i < n; ++i) {
      s += fmt::format("{}10.{}.{}.{}", i ? ", " : "", 9 + i / 62500, i / 250 % 250, i % 250 + 1);
    }
    s += " }";
  }
  s += " }\n"
       "  chain input {\n"
       "    type filter hook input priority 0; policy accept;\n"
       "    iif lo counter accept\n"
       "    ip saddr @nv_blocklist_v4 counter drop\n"
       "    tcp dport 22 ct state new meter ssh { ip saddr limit rate 10/minute } accept\n"
       "  }\n"
       "}\n";
  return s;
}

// A unit listing of a typical node; the same for every build.
std::string UnitListing() {
  static const char* kUnits[] = {"cron",           "dbus",          "fail2ban",
                                 "getty@tty1",     "nginx",         "nv-node-agent",
                                 "rsyslog",        "ssh",           "systemd-journald",
                                 "systemd-logind", "systemd-udevd", "unattended-upgrades"};
  // Sorted by name, as systemctl prints them.
  std::string out = "auditd.service not-found inactive dead auditd.service\n";
  for (const char* u : kUnits) {
    out += std::string(u) + ".service loaded active running " + u + " service\n";
  }
  return out;
}

// The same units as the service manager's bus lists them.
std::vector<nv::testing::ManagerUnit> ManagerUnits() {
  std::vector<nv::testing::ManagerUnit> out;
  nv::ForEachLine(UnitListing(), [&](std::string_view line) {
    auto f = nv::Fields(line);
    if (f.size() < 5) return;
    std::string description;
    for (std::size_t i = 4; i < f.size(); ++i) {
      if (!description.empty()) description += ' ';
      description += f[i];
    }
    out.push_back(
        {std::string(f[0]), description, std::string(f[1]), std::string(f[2]), std::string(f[3])});
  });
  return out;
}

struct Sample {
  double self_cpu = 0, child_cpu = 0;          // percent of one core
  std::map<std::string, long> mem_kib;         // smaps_rollup and status fields
  std::size_t cycles = 0;                      // inventory pushes in the window
  std::string sections;                        // the last inventory's comparable sections
  std::map<std::string, int> programs;         // started while traced, by argv
  std::size_t traced_cycles = 0;               // inventory pushes while traced
  std::map<std::string, int> window_programs;  // started in the window, by path
};

// utime, stime, cutime, cstime in clock ticks.
std::optional<std::array<long long, 4>> Ticks(pid_t pid) {
  auto stat = nv::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  // Fields after the name start at the state (field 3); utime is field 14.
  auto f = nv::Fields(std::string_view(*stat).substr(close + 2));
  if (f.size() < 15) return std::nullopt;
  std::array<long long, 4> t{};
  for (int i = 0; i < 4; ++i) t[i] = std::atoll(std::string(f[11 + i]).c_str());
  return t;
}

void ReadKib(const std::string& path, std::map<std::string, long>& into,
             const std::vector<std::string>& keys, const std::string& prefix = "") {
  auto text = nv::ReadFile(path, 1 << 16);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto f = nv::Fields(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (f.size() < 2 || f[0].empty() || f[0].back() != ':') continue;
    std::string key(f[0].substr(0, f[0].size() - 1));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    into[prefix + key] = std::atol(std::string(f[1]).c_str());
  }
}

// The sections of an inventory body that carry no timestamp of their own,
// encoded, so that two builds' can be compared.
std::string ComparableSections(const std::string& body) {
  auto doc = nv::json::Parse(body);
  if (!doc || !(*doc)["sections"].is_object()) return "";
  const auto& s = (*doc)["sections"];
  nv::json::Json out = nv::json::Json::object();
  for (const char* key : {"services", "services_source", "services_status", "packages"}) {
    if (s.contains(key)) out[key] = s[key];
  }
  if (s.contains("diagnostics")) {
    out["diagnostics"] = s["diagnostics"];
    out["diagnostics"].erase("collected_at");
  }
  if (s.contains("csync2") && s["csync2"].is_object()) {
    for (const char* key : {"service_active", "timer_active", "socket_active", "runtime"}) {
      if (s["csync2"].contains(key)) out["csync2"][key] = s["csync2"][key];
    }
  }
  return out.dump();
}

class Bench {
 public:
  Bench(bool webstats, int interval, int jails, int sites, bool trace, std::string profile)
      : webstats_(webstats),
        interval_(interval),
        jails_(jails),
        sites_(sites),
        trace_(trace),
        profile_(std::move(profile)) {}
  ~Bench() {
    StopNginx();
    if (jails_ > 0) {
      (void)nv::exec::Run(
          nv::Context::Background().WithTimeout(30s),
          {.argv = {"fail2ban-client", "-c", f2b_.Sub("conf"), "-s", f2b_.Sub("f2b.sock"), "stop"},
           .capture = nv::exec::Capture::kDiscard});
    }
  }

  bool Start() {
    auto cp = nv::fakecp::FakeControlPlane::Start();
    if (!cp) {
      std::fprintf(stderr, "fake control plane: %s\n", cp.error().message().c_str());
      return false;
    }
    cp_ = std::move(*cp);
    if (webstats_) gateway_ = std::make_unique<nv::fakecp::WebstatsGateway>(*cp_);
    std::string bundle(kBundle);
    if (sites_ > 0) {
      auto text = nv::nginxpolicy::EncodePolicyJSON(Sites(sites_));
      if (!text) return false;
      bundle = *text;
    }
    auto b = cp_->PublishBundle(bundle);
    if (!b) {
      std::fprintf(stderr, "publish: %s\n", b.error().message().c_str());
      return false;
    }
    published_ = *b;
    return jails_ == 0 || StartFail2ban();
  }

  // One idle window of one build.
  std::optional<Sample> Run(const std::string& label, int round, const std::string& agent,
                            std::chrono::seconds window) {
    nv::testing::TempDir root;
    if (!Provision(root)) return std::nullopt;
    if (sites_ > 0 && !ServeTree(root)) return std::nullopt;
    const std::size_t before = cp_->Requests().size();
    const pid_t pid = Spawn(agent, root);
    if (pid <= 0) return std::nullopt;
    struct Reap {
      pid_t pid;
      ~Reap() {
        ::kill(pid, SIGTERM);
        int st = 0;
        for (int i = 0; i < 200 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) {
          std::this_thread::sleep_for(50ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
      }
    } reap{pid};

    auto inventories = [&] {
      std::vector<std::string> out;
      for (const auto& r : cp_->RequestsFrom(before)) {
        if (r.path == "/v1/inventory") out.push_back(r.body);
      }
      return out;
    };
    // Start-up and the first cycle, then one more cycle: the window starts
    // on a warm agent.
    const auto limit = SteadyClock::now() + std::chrono::seconds(4 * interval_ + 60);
    while (inventories().size() < 2 && SteadyClock::now() < limit)
      std::this_thread::sleep_for(200ms);
    if (inventories().size() < 2) {
      std::fprintf(stderr, "%s: no inventory pushes; its log:\n%s\n", agent.c_str(),
                   nv::ReadFile(root.Sub("agent.log")).value_or("").c_str());
      return std::nullopt;
    }
    const std::size_t pushes0 = inventories().size();
    nv::testing::TempDir trace_dir;
    const std::string events_file = trace_dir.Sub("events");
    const pid_t tracer =
        trace_ ? StartTool({"perf", "record", "-q", "-a", "-e", "sched:sched_process_fork", "-e",
                            "sched:sched_process_exec", "-o", events_file})
               : -1;
    const pid_t profiler =
        profile_.empty() ? -1
                         : StartTool({"perf", "record", "-q", "-F", "999", "-g", "-e", "cpu-clock",
                                      "-o", fmt::format("{}/{}-{}.data", profile_, label, round),
                                      "-p", std::to_string(pid)});
    // The tools attach before the window opens.
    if (tracer > 0 || profiler > 0) std::this_thread::sleep_for(1s);
    // The agent's threads: any of them may start a program.
    std::set<long> threads = {pid};
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      threads.insert(std::atol(e.path().filename().c_str()));
    }
    auto t0 = Ticks(pid);
    const auto w0 = SteadyClock::now();
    std::this_thread::sleep_for(window);
    auto t1 = Ticks(pid);
    const double secs = std::chrono::duration<double>(SteadyClock::now() - w0).count();
    const std::size_t pushes1 = inventories().size();
    StopTool(profiler);
    StopTool(tracer);
    if (!t0 || !t1) return std::nullopt;
    Sample s;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.self_cpu =
        100.0 * static_cast<double>(((*t1)[0] + (*t1)[1]) - ((*t0)[0] + (*t0)[1])) / hz / secs;
    s.child_cpu =
        100.0 * static_cast<double>(((*t1)[2] + (*t1)[3]) - ((*t0)[2] + (*t0)[3])) / hz / secs;
    const std::string proc = "/proc/" + std::to_string(pid);
    ReadKib(proc + "/smaps_rollup", s.mem_kib,
            {"Rss", "Pss", "Pss_Anon", "Pss_File", "Shared_Clean", "Private_Clean", "Private_Dirty",
             "Anonymous"});
    ReadKib(proc + "/status", s.mem_kib, {"RssAnon", "RssFile", "Threads", "VmSize"});
    if (trace_) {
      const std::size_t traced0 = inventories().size();
      s.programs = TracedPrograms(pid);
      s.traced_cycles = inventories().size() - traced0;
    }
    StopNginx();
    auto inv = inventories();
    s.cycles = pushes1 - pushes0;
    if (trace_) s.window_programs = ExecsUnder(threads, events_file);
    s.sections = ComparableSections(inv.back());
    return s;
  }

 private:
  bool Provision(const nv::testing::TempDir& root) {
    auto node = cp_->IssueNodeCertificate("node-idle");
    if (!node) return false;
    root.Write("etc/identity/node.crt", node->cert_pem, 0644);
    root.Write("etc/identity/node.key", node->key_pem, 0600);
    root.Write("etc/identity/ca.crt", cp_->ca().cert_pem(), 0644);
    root.Write("etc/trust/endpoint.pub", cp_->TrustPublicKeyPEM(), 0644);
    const std::string ca = root.Write("etc/server-ca.pem", cp_->ca().cert_pem(), 0644);
    std::string yaml =
        "endpoint:\n  enabled: true\n  url: " + cp_->URL() + "\n  server_ca: " + ca + "\n";
    if (interval_ != 10) {
      yaml += "  telemetry_interval_seconds: " + std::to_string(interval_) + "\n";
    }
    yaml += std::string("webstats:\n  enabled: ") + (webstats_ ? "true" : "false") + "\n";
    root.Write("etc/endpoint.yaml", yaml, 0644);
    const std::string units = UnitListing();
    root.Write("fake-bin/systemctl",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "list-units) cat <<'EOF'\n" +
                   units +
                   "EOF\n;;\n"
                   "is-active) shift; [ \"$1\" = -- ] && shift; for u; do echo inactive; done; "
                   "exit 3;;\n"
                   "*) exit 1;;\n"
                   "esac\n",
               0755);
    root.Write("fake-bin/fail2ban-client",
               jails_ == 0 ? "#!/bin/sh\nexit 1\n"
                           : "#!/bin/sh\nexec /usr/bin/fail2ban-client -c '" + f2b_.Sub("conf") +
                                 "' -s '" + f2b_.Sub("f2b.sock") + "' \"$@\"\n",
               0755);
    if (jails_ > 0) {
      // The node's fail2ban directory (the agent's drop-ins go there) names
      // the bench's server, as a node's names its own.
      root.Write("host/fail2ban/fail2ban.conf", "[Definition]\nsocket = " + f2b_.Sub("f2b.sock") +
                                                    "\npidfile = " + f2b_.Sub("f2b.pid") +
                                                    "\ndbfile = " + f2b_.Sub("f2b.sqlite3") + "\n");
    }
    return nv::MkdirAll(root.Sub("etc/hooks"), 0755).has_value();
  }

  // The tree of the published bundle as the agent's drift check renders it,
  // as the agent's active tree, served by a fresh nginx master.
  bool ServeTree(const nv::testing::TempDir& root) {
    StopNginx();
    // The bundle is the one applied: the agent pulls nothing and its drift
    // check renders what is served.
    std::string stored = published_.config_version;
    std::replace(stored.begin(), stored.end(), ':', '_');
    std::replace(stored.begin(), stored.end(), '/', '_');
    root.Write("var/bundles/" + stored + ".json", published_.ToJson(), 0644);
    root.Write("var/bundles/current.json", published_.ToJson(), 0644);
    root.Write("var/state/agent.json",
               "{\"applied_version\":\"" + published_.config_version + "\",\"desired_version\":\"" +
                   published_.config_version + "\"}\n",
               0600);
    const nv::paths::Paths p{root.Sub("etc"), root.Sub("var")};
    nv::config::Config cfg;
    const nv::config::Nginx nginx = cfg.ResolvedNginx(p);
    const nv::nginxpolicy::Policy policy = Sites(sites_);
    auto art = nv::nginxrender::Render(
        &policy, nv::apply::ComparingRenderOptions(p, nginx, true, nullptr, nv::WallClock()));
    if (!art) {
      std::fprintf(stderr, "render: %s\n", art.error().message().c_str());
      return false;
    }
    const std::string gen = p.ActiveGeneratedDir();
    std::set<std::string> log_dirs;
    static const std::regex kLog(R"((?:access_log|error_log)\s+(/var/log/nginx/\S+))");
    for (const auto& f : art->Files) {
      root.Write("var/active/generated/" + f.Path, f.Content, 0644);
      for (std::sregex_iterator it(f.Content.begin(), f.Content.end(), kLog), end; it != end;
           ++it) {
        const std::string path = (*it)[1].str();
        log_dirs.insert(path.substr(0, path.rfind('/')));
      }
    }
    for (const auto& d : log_dirs) (void)nv::MkdirAll(d, 0755);
    // nginx's workers read the tree as an unprivileged user.
    for (std::string d = gen; d.size() > 1 && d.starts_with(root.path());
         d = d.substr(0, d.rfind('/'))) {
      ::chmod(d.c_str(), 0755);
    }
    ::chmod(root.path().c_str(), 0755);
    const std::string run = root.Sub("nginx-run");
    (void)nv::MkdirAll(run + "/tmp", 0755);
    std::string conf;
    for (const char* m : kModules) conf += fmt::format("load_module {}/{};\n", kModulesDir, m);
    conf +=
        fmt::format("pid {}/nginx.pid;\nerror_log {}/error.log;\nworker_processes 1;\n", run, run);
    conf += "events {\n    worker_connections 256;\n}\nhttp {\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += fmt::format("    {}_temp_path {}/tmp/{};\n", t, run, t);
    }
    conf += fmt::format("    access_log {}/access.log;\n", run);
    conf += fmt::format("    include {}/openresty/norvale_http.conf;\n", gen);
    conf += fmt::format("    include {}/openresty/norvale_sites.conf;\n", gen);
    conf += "}\n";
    if (!nv::WriteFileInPlace("/etc/nginx/nginx.conf", conf, 0644)) return false;
    auto started = nv::exec::Run(nv::Context::Background().WithTimeout(120s),
                                 {.argv = {"nginx"}, .capture = nv::exec::Capture::kCombined});
    if (!started.ok()) {
      std::fprintf(stderr, "nginx: %s\n", started.out.c_str());
      return false;
    }
    auto pid = nv::ReadFile(run + "/nginx.pid");
    nginx_pid_ = pid ? std::atoi(pid->c_str()) : 0;
    return nginx_pid_ > 0;
  }

  // The master and its workers, before the next run binds the same ports.
  void StopNginx() {
    if (nginx_pid_ <= 0) return;
    ::kill(nginx_pid_, SIGTERM);
    for (int i = 0; i < 100 && ::kill(nginx_pid_, 0) == 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    if (::kill(nginx_pid_, 0) == 0) ::kill(nginx_pid_, SIGKILL);
    // Workers leave once the master's pipe closes; a port still bound after
    // that is the next start's error to report.
    std::this_thread::sleep_for(200ms);
    nginx_pid_ = 0;
  }

  // A tool watching the agent, in the background until StopTool.
  static pid_t StartTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static void StopTool(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    int st = 0;
    for (int i = 0; i < 600 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }

  // The programs the agent starts over three periods, by program and
  // arguments.
  std::map<std::string, int> TracedPrograms(pid_t pid) {
    std::map<std::string, int> out;
    nv::testing::TempDir dir;
    const std::string file = dir.Sub("trace");
    auto r = nv::exec::Run(
        nv::Context::Background().WithTimeout(std::chrono::seconds(3 * interval_ + 30)),
        {.argv = {"timeout", "-s", "INT", std::to_string(3 * interval_), "strace", "-f", "-qq",
                  "-s", "64", "-e", "trace=execve", "-e", "signal=none", "-o", file, "-p",
                  std::to_string(pid)},
         .capture = nv::exec::Capture::kDiscard});
    (void)r;
    auto text = nv::ReadFile(file, 64 << 20);
    if (!text) return out;
    static const std::regex kExec(R"re(execve\("([^"]*)", \[([^\]]*)\])re");
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string line(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::smatch m;
      if (!std::regex_search(line, m, kExec) || line.find("= -1") != std::string::npos) continue;
      std::string args = m[2].str();
      args.erase(std::remove(args.begin(), args.end(), '"'), args.end());
      out[args] += 1;
    }
    return out;
  }

  // The programs started by the agent and its descendants, by path, from a
  // system-wide record of fork and exec events.
  static std::map<std::string, int> ExecsUnder(std::set<long> mine, const std::string& file) {
    std::map<std::string, int> out;
    auto r = nv::exec::Run(nv::Context::Background().WithTimeout(120s),
                           {.argv = {"perf", "script", "-i", file, "-F", "event,trace"}});
    if (!r.ok()) return out;
    static const std::regex kFork(
        R"(sched_process_fork:.* pid=(\d+) child_comm=.* child_pid=(\d+))");
    static const std::regex kExec(R"(sched_process_exec: filename=(\S+) pid=(\d+))");
    std::string_view rest = r.out;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string line(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::smatch m;
      if (std::regex_search(line, m, kFork)) {
        if (mine.contains(std::stol(m[1].str()))) mine.insert(std::stol(m[2].str()));
      } else if (std::regex_search(line, m, kExec) && mine.contains(std::stol(m[2].str()))) {
        out[m[1].str()] += 1;
      }
    }
    return out;
  }

  // The host's fail2ban-server on a configuration of the bench's own: the
  // host's filters, no host jail, N jails on an empty log.
  bool StartFail2ban() {
    std::error_code ec;
    std::filesystem::copy("/etc/fail2ban", f2b_.Sub("conf"),
                          std::filesystem::copy_options::recursive, ec);
    std::filesystem::remove_all(f2b_.Sub("conf/jail.d"), ec);
    if (ec) return false;
    f2b_.Write("conf/fail2ban.local", "[Definition]\nlogtarget = " + f2b_.Sub("server.log") +
                                          "\ndbfile = " + f2b_.Sub("f2b.sqlite3") + "\n");
    const std::string log = f2b_.Write("auth.log", "");
    std::string jails = "[DEFAULT]\nenabled = false\n";
    for (int i = 0; i < jails_; ++i) {
      jails += "\n[bench" + std::to_string(i) +
               "]\nenabled = true\nfilter = sshd\nbackend = polling\nlogpath = " + log +
               "\naction =\n";
    }
    f2b_.Write("conf/jail.local", jails);
    const std::vector<std::string> common = {"-c", f2b_.Sub("conf"), "-s", f2b_.Sub("f2b.sock")};
    std::vector<std::string> argv = {"fail2ban-server", "-b", "-p", f2b_.Sub("f2b.pid")};
    argv.insert(argv.end(), common.begin(), common.end());
    const auto ctx = nv::Context::Background().WithTimeout(30s);
    if (auto r = nv::exec::Run(ctx, {.argv = argv}); !r.ok()) {
      std::fprintf(stderr, "fail2ban-server: %s\n", r.out.c_str());
      return false;
    }
    argv = {"fail2ban-client"};
    argv.insert(argv.end(), common.begin(), common.end());
    argv.push_back("ping");
    for (int i = 0; i < 100; ++i) {
      if (nv::exec::Run(ctx, {.argv = argv}).ok()) return true;
      std::this_thread::sleep_for(100ms);
    }
    std::fprintf(stderr, "fail2ban-server does not answer\n");
    return false;
  }

  pid_t Spawn(const std::string& agent, const nv::testing::TempDir& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("NV_") || kv.starts_with("PATH=")) continue;
      env.emplace_back(kv);
    }
    const std::string var = root.Sub("var");
    env.push_back("NV_ETC_DIR=" + root.Sub("etc"));
    env.push_back("NV_VAR_DIR=" + var);
    env.push_back("NV_WEBSTATS_RUN_DIR=" + var + "/run-webstats");
    env.push_back("NV_FAIL2BAN_JAIL_D=" + root.Sub("host/fail2ban/jail.d"));
    env.push_back("NV_CSYNC2_DIR=" + root.Sub("host/csync2"));
    env.push_back("NV_HOSTS_FILE=" + root.Sub("host/hosts"));
    env.push_back("NV_SYSTEMD_UNIT_DIR=" + root.Sub("host/systemd"));
    env.push_back("PATH=" + root.Sub("fake-bin") + ":/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string log = root.Sub("agent.log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv = {const_cast<char*>(agent.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, agent.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  bool webstats_;
  int interval_;
  int jails_;
  int sites_;
  bool trace_;
  std::string profile_;
  pid_t nginx_pid_ = 0;
  nv::fakecp::SignedBundle published_;
  nv::testing::TempDir f2b_;
  std::unique_ptr<nv::fakecp::FakeControlPlane> cp_;
  std::unique_ptr<nv::fakecp::WebstatsGateway> gateway_;
};

bool EnterNetworkNamespace() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

// A private mount namespace with tmpfs over nginx's configuration and log
// directories: the bench's nginx never touches the host's.
bool EnterMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* d : {"/etc/nginx", "/var/log/nginx"}) {
    (void)nv::MkdirAll(d, 0755);
    if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  return true;
}

bool LoadFirewall(int entries) {
  nv::testing::TempDir dir;
  const std::string rules = dir.Write("rules.nft", FirewallRules(entries));
  auto r = nv::exec::Run(nv::Context::Background().WithTimeout(std::chrono::minutes(5)),
                         {.argv = {"nft", "-f", rules}});
  if (!r.ok()) std::fprintf(stderr, "nft -f: %s\n", r.out.c_str());
  return r.ok();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, rounds = 3, interval = 10, jails = 0, sites = 0, set_entries = -1;
  bool webstats = false, trace = false;
  std::string profile;
  std::vector<std::pair<std::string, std::string>> builds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--interval" && i + 1 < argc) {
      interval = std::atoi(argv[++i]);
    } else if (a == "--fail2ban-jails" && i + 1 < argc) {
      jails = std::atoi(argv[++i]);
    } else if (a == "--sites" && i + 1 < argc) {
      sites = std::atoi(argv[++i]);
    } else if (a == "--set-entries" && i + 1 < argc) {
      set_entries = std::atoi(argv[++i]);
    } else if (a == "--trace-programs") {
      trace = true;
    } else if (a == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else if (a == "--webstats") {
      webstats = true;
    } else if (auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      builds.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      std::fprintf(stderr,
                   "usage: bench_idle_agent [--seconds S] [--rounds R] [--interval I] "
                   "[--webstats] [--fail2ban-jails N] [--sites N] [--set-entries N] "
                   "[--trace-programs] [--profile DIR] LABEL=PATH-TO-nv-node-agent ...\n");
      return 2;
    }
  }
  if (builds.empty() || seconds <= 0 || rounds <= 0 || interval <= 0 || jails < 0) return 2;
  signal(SIGPIPE, SIG_IGN);
  const bool netns = EnterNetworkNamespace();
  if ((sites > 0 || set_entries >= 0) && !netns) {
    std::fprintf(stderr, "--sites and --set-entries need root and a network namespace\n");
    return 1;
  }
  if (sites > 0 && !EnterMountNamespace()) {
    std::fprintf(stderr, "--sites needs a private mount namespace\n");
    return 1;
  }
  // In the private mount namespace the manager's private socket is the
  // bench's: a build that asks the manager over its bus gets the units the
  // canned systemctl lists.
  std::optional<nv::testing::StandInManager> manager;
  if (sites > 0) {
    if (::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) {
      std::fprintf(stderr, "cannot mount a tmpfs over /run/systemd\n");
      return 1;
    }
    manager.emplace("/run/systemd/private", nv::testing::ManagerAnswer::kRows, ManagerUnits());
    if (!manager->listening()) return 1;
  }
  if (set_entries >= 0 && !LoadFirewall(set_entries)) return 1;
  if (!profile.empty() && !nv::MkdirAll(profile, 0755)) return 1;
  Bench bench(webstats, interval, jails, sites, trace, profile);
  if (!bench.Start()) return 1;
  std::printf(
      "idle agent: %d round(s) of %d s per build, telemetry every %d s, web statistics %s, "
      "%d fail2ban jail(s), %d site(s), %d set entries%s\n",
      rounds, seconds, interval, webstats ? "on" : "off", jails, sites, std::max(set_entries, 0),
      netns ? ", own network namespace" : "");
  std::map<std::string, std::vector<Sample>> samples;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& [label, path] : builds) {
      auto s = bench.Run(label, r + 1, path, std::chrono::seconds(seconds));
      if (!s) {
        std::fprintf(stderr, "%s: the run failed\n", label.c_str());
        return 1;
      }
      std::printf(
          "  round %d %-8s cpu %.2f %% (agent %.2f, children %.2f), %zu cycles, rss %ld KiB, "
          "pss %ld KiB (anon %ld, file %ld)\n",
          r + 1, label.c_str(), s->self_cpu + s->child_cpu, s->self_cpu, s->child_cpu, s->cycles,
          s->mem_kib["Rss"], s->mem_kib["Pss"], s->mem_kib["Pss_Anon"], s->mem_kib["Pss_File"]);
      if (trace) {
        std::printf("    programs started in %zu traced cycle(s):\n", s->traced_cycles);
        for (const auto& [args, n] : s->programs) std::printf("      %3d  %s\n", n, args.c_str());
        std::printf("    programs started in the window (%zu cycles), by path:\n", s->cycles);
        for (const auto& [path, n] : s->window_programs) {
          std::printf("      %4d  %s\n", n, path.c_str());
        }
      }
      std::fflush(stdout);
      samples[label].push_back(std::move(*s));
    }
  }
  std::printf(
      "\nmedians over %d round(s) (CPU in %% of one core, memory in KiB at the window's end):\n",
      rounds);
  std::printf("%-22s", "");
  for (const auto& [label, path] : builds) std::printf("%14s", label.c_str());
  std::printf("\n");
  auto row = [&](const char* name, const std::function<double(const Sample&)>& get,
                 const char* fmt) {
    std::printf("%-22s", name);
    for (const auto& [label, path] : builds) {
      std::vector<double> v;
      for (const auto& s : samples[label]) v.push_back(get(s));
      std::printf(fmt, Median(v));
    }
    std::printf("\n");
  };
  row(
      "cpu total", [](const Sample& s) { return s.self_cpu + s.child_cpu; }, "%14.2f");
  row(
      "cpu agent", [](const Sample& s) { return s.self_cpu; }, "%14.2f");
  row(
      "cpu children", [](const Sample& s) { return s.child_cpu; }, "%14.2f");
  for (const char* key : {"Rss", "Pss", "Pss_Anon", "Pss_File", "Private_Dirty", "Private_Clean",
                          "Shared_Clean", "RssAnon", "RssFile", "VmSize", "Threads"}) {
    row(
        key,
        [key](const Sample& s) {
          auto it = s.mem_kib.find(key);
          return it == s.mem_kib.end() ? 0.0 : static_cast<double>(it->second);
        },
        "%14.0f");
  }
  // Same content: every build's last inventory against the first build's.
  const std::string& first = samples[builds.front().first].back().sections;
  for (const auto& [label, path] : builds) {
    const std::string& mine = samples[label].back().sections;
    std::printf("inventory packages/services/diagnostics of %s: %s\n", label.c_str(),
                mine.empty()    ? "missing"
                : mine == first ? "same as the first build's"
                                : "DIFFERENT");
    if (!mine.empty() && mine != first) std::printf("  %s\n  %s\n", first.c_str(), mine.c_str());
  }
  return 0;
}
