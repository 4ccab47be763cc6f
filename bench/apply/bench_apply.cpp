// Phase timings of the builtin apply for a large bundle.
//
//   bench_apply [SITES]            fake nginx (/bin/true): render, write,
//                                  expose for validation, activate, commit,
//                                  and the whole apply, in a temporary root
//   unshare -mn bench_apply --real [SITES]
//                                  a real nginx master on loopback: the whole
//                                  apply (validation and reload included)
//                                  next to `nginx -t` on the same tree
//
// Run by hand; the figures go in the change's notes.
#include <fmt/format.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "apply/apply.h"
#include "base/exec.h"
#include "base/files.h"
#include "nginxrender/render.h"
#include "nginxrender/tree.h"
#include "testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Bundle(int sites, int backend) {
  std::string items;
  for (int i = 0; i < sites; ++i) {
    // Doubled braces are literal braces in fmt. The first placeholder is the separator, which is
    // empty for i==0 so the array has no leading comma.
    items += fmt::format(
        R"({}{{"enable":true,"id":"site-{}","server_names":["s{}.example.test","www.s{}.example.test"],
        "listen":[18080],"https_redirect":false,
        "locations":[{{"path":"/","handler":"proxy","upstream":"app"}},
                     {{"path":"/static","handler":"static","root":"/srv/static"}}]}})",
        i == 0 ? "" : ",", i, i, i);
  }
  // The backend port is the only value the caller varies. Real writes 19001 and then 19002, so its
  // timed apply sees a bundle that differs from the one already active.
  std::string bundle = fmt::format(
      R"({{"proxy":{{"upstreams":{{"app":{{"nodes":[{{"host":"127.0.0.1","port":{}}}]}}}}}},
      "sites":{{"enable":true,"items":[{}]}}}})",
      backend, items);
  // The bundle text sits between a config_version member and a signature member; neither value is
  // computed from the bundle here.
  return R"({"config_version":"sha256:)" + std::string(64, '0') + R"(","bundle":)" + bundle +
         R"(,"signature":"c2ln"})";
}

// Converts a steady-clock duration to fractional milliseconds; 1500 µs gives 1.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs f once and returns only the elapsed milliseconds. Callers therefore assign f's result to a
// variable declared outside the lambda and captured by reference.
template <typename F>
double Time(F&& f) {
  auto start = Clock::now();
  f();
  return Ms(Clock::now() - start);
}

// Prints the label and the error message, then ends the process with status 1. Code after a Check
// can therefore dereference the checked value without testing it again.
void Check(const nv::Status& s, const char* what) {
  if (!s) {
    fmt::print(stderr, "{}: {}\n", what, s.error().message());
    std::exit(1);
  }
}

// The same check for Result<T>, used before a Result is dereferenced with * or ->.
template <typename T>
void Check(const nv::Result<T>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message());
    std::exit(1);
  }
}

nv::apply::Deps MakeDeps(const nv::paths::Paths& p, nv::config::Config cfg, nv::Logger& log,
                         const std::string& logs) {
  nv::apply::Deps d;
  d.p = p;
  d.cfg = std::move(cfg);
  d.log = &log;
  d.identity.hostname = [] { return nv::Result<std::string>("bench.test"); };
  d.identity.resolver = [](const nv::Context&, const std::string&) {
    return nv::Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1"});
  };
  if (!logs.empty()) {
    d.log_dirs.site_logs = [logs] { return nv::MkdirAll(logs + "/sites", 0750); };
    d.log_dirs.webapp_logs = [logs] { return nv::MkdirAll(logs + "/webapps", 0750); };
    d.log_dirs.webapp_site_logs = [logs](std::string_view s) {
      return nv::MkdirAll(logs + "/webapps/" + std::string(s), 0750);
    };
  }
  return d;
}

// Times each phase separately in a temporary root, in this order: load, render, write, expose,
// activate with commit, and then a whole apply. The error page directories are pointed into the
// root through environment variables that are restored when the scope ends.
int Fake(int sites) {
  nv::testing::TempRoot root;
  nv::testing::ScopedEnv pages("NV_OPENRESTY_STATUS_ERROR_DIR", root.Sub("pages"));
  nv::testing::ScopedEnv fallback("NV_OPENRESTY_DEFAULT_ERROR_DIR", root.Sub("pages/default"));
  nv::paths::Paths p = nv::paths::Default();
  // The sink lambda ignores every line passed to it.
  nv::Logger log("", [](std::string_view) {});
  Check(nv::MkdirAll(p.BundlesDir(), 0700), "bundles");
  Check(nv::WriteFileAtomic(p.CurrentBundle(), Bundle(sites, 19001), 0600), "bundle");
  nv::config::Config cfg = nv::config::Default(p);
  // With /bin/true, every nginx call succeeds without doing any work, so the figures cover only
  // the builtin's own steps.
  cfg.nginx.bin = "/bin/true";
  nv::apply::Applier a(nv::RealHost(), MakeDeps(p, cfg, log, root.Sub("logs")));

  nv::Result<nv::nginxpolicy::Policy> policy;
  double load = Time([&] { policy = nv::apply::loadPolicy(p.CurrentBundle()); });
  Check(policy, "load");
  // The options come from the applier, so this render uses the same options that builtinApply gets
  // from it.
  auto opts = a.renderOptions();
  Check(opts, "options");
  nv::Result<nv::nginxrender::Artifacts> art;
  double render = Time([&] { art = nv::nginxrender::Render(*policy, *opts); });
  Check(art, "render");
  double write =
      Time([&] { Check(nv::nginxrender::WritePending(nv::DiskWriter(), p, *art), "write"); });
  // The callback does nothing and returns an empty Status, so this figure is the cost of exposing
  // the pending includes alone.
  double expose = Time([&] {
    Check(nv::nginxrender::WithPendingIncludes(nv::DiskWriter(), p, [] { return nv::Status{}; }),
          "expose");
  });
  double activate = Time([&] {
    Check(nv::nginxrender::Activate(p), "activate");
    Check(nv::nginxrender::CommitActivate(p), "commit");
  });
  // Twice: the first apply also makes the node's fallback pair.
  (void)a.builtinApply(nv::Context::Background(), p.CurrentBundle());
  nv::commands::CommandResult r;
  // Only this second apply is timed; the untimed one before it does the first-time setup.
  double whole = Time([&] { r = a.builtinApply(nv::Context::Background(), p.CurrentBundle()); });
  // A failed apply returns 1 after printing its detail as JSON, instead of exiting through Check.
  if (!r.success) {
    fmt::print(stderr, "apply: {}\n", r.detail.dump());
    return 1;
  }
  // The totals count the artifacts from the separate render above, not files produced by the
  // apply.
  std::size_t bytes = 0;
  for (const auto& f : art->Files) bytes += f.Content.size();
  fmt::print("sites {}  files {}  bytes {}\n", sites, art->Files.size(), bytes);
  fmt::print(
      "load policy      {:8.1f} ms\nrender           {:8.1f} ms\nwrite pending    {:8.1f} ms\n"
      "expose (copy)    {:8.1f} ms\nactivate+commit  {:8.1f} ms\n"
      "whole apply      {:8.1f} ms  (fake nginx: -V, -t and -s reload are /bin/true)\n",
      load, render, write, expose, activate, whole);
  return 0;
}

// Needs root inside fresh mount and network namespaces. Applies once with no nginx to lay down a
// tree, then starts a master over it and times `nginx -t`. It then applies a changed bundle
// through the real binary and stops the master.
int Real(int sites) {
  nv::testing::TempRoot root;
  for (const std::string& d : {std::string("/var/log/nginx"), std::string("/etc/nginx")}) {
    // tmpfs over both directories keeps nginx.conf and the logs off the host's own copies. The
    // mount fails without privileges, and the hint is printed with errno.
    if (::mount("nv-bench", d.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      fmt::print(stderr, "mount {}: {} (run inside unshare -mn as root)\n", d,
                 std::strerror(errno));
      return 1;
    }
  }
  ::chmod(root.path().c_str(), 0755);
  nv::paths::Paths p = nv::paths::Default();
  std::string conf =
      "load_module /usr/lib/nginx/modules/ndk_http_module.so;\n"
      "load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;\n";
  conf += fmt::format(
      "user www-data;\nworker_processes 2;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
      "events {{ worker_connections 64; }}\nhttp {{\n access_log off;\n"
      " client_body_temp_path {0}/tmp_body;\n proxy_temp_path {0}/tmp_proxy;\n"
      " include {1}/openresty/norvale_http.conf;\n include {1}/openresty/norvale_sites.conf;\n"
      " server {{ listen 127.0.0.1:19001; return 200 one; }}\n}}\n",
      root.path(), p.ActiveGeneratedDir());
  Check(nv::WriteFileInPlace("/etc/nginx/nginx.conf", conf, 0644), "nginx.conf");
  nv::Logger log("", [](std::string_view) {});
  nv::config::Config cfg = nv::config::Default(p);
  // The first tree without nginx, then the master over it.
  Check(nv::MkdirAll(p.BundlesDir(), 0700), "bundles");
  Check(nv::WriteFileAtomic(p.CurrentBundle(), Bundle(sites, 19001), 0600), "bundle");
  // Points to a path under the root that this code never creates.
  cfg.nginx.bin = root.Sub("none");
  {
    // Scoped so that this applier is destroyed before the nginx master starts.
    nv::apply::Applier first(nv::RealHost(), MakeDeps(p, cfg, log, ""));
    auto r = first.builtinApply(nv::Context::Background(), p.CurrentBundle());
    if (!r.success) {
      fmt::print(stderr, "first apply: {}\n", r.detail.dump());
      return 1;
    }
  }
  nv::exec::Spec start;
  start.argv = {"/usr/sbin/nginx"};
  // nginx with no arguments starts the master; a failure prints its output and returns 1.
  auto started = nv::exec::Run(nv::Context::Background().WithTimeout(120s), start);
  if (!started.ok()) {
    fmt::print(stderr, "nginx: {}\n", started.out);
    return 1;
  }
  nv::exec::Spec test;
  test.argv = {"/usr/sbin/nginx", "-t"};
  // The outcome of `nginx -t` is ignored; only its duration is recorded.
  double nginx_t =
      Time([&] { (void)nv::exec::Run(nv::Context::Background().WithTimeout(120s), test); });
  Check(nv::WriteFileAtomic(p.CurrentBundle(), Bundle(sites, 19002), 0600), "bundle");
  cfg.nginx.bin = "nginx";
  nv::apply::Applier a(nv::RealHost(), MakeDeps(p, cfg, log, ""));
  nv::commands::CommandResult r;
  double whole = Time([&] { r = a.builtinApply(nv::Context::Background(), p.CurrentBundle()); });
  // The pid is read from the file named by the pid directive. If that read fails, no signal is
  // sent.
  auto pid = nv::ReadFile(root.Sub("nginx.pid"));
  if (pid) ::kill(std::atoi(pid->c_str()), SIGTERM);
  std::this_thread::sleep_for(500ms);
  fmt::print(
      "sites {}  apply ok {}\nnginx -t         {:8.1f} ms\nwhole apply      {:8.1f} ms  "
      "(-V, -t, -s reload and the wait for new workers included)\n",
      sites, r.success, nginx_t, whole);
  if (!r.success) fmt::print("{}\n", r.detail.dump());
  return r.success ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool real = argc > 1 && std::strcmp(argv[1], "--real") == 0;
  // atoi gives 0 for text that is not a number, which produces an empty items array.
  int sites = real ? (argc > 2 ? std::atoi(argv[2]) : 200) : (argc > 1 ? std::atoi(argv[1]) : 2000);
  return real ? Real(sites) : Fake(sites);
}
