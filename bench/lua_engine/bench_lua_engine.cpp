// Requests per second and p99 latency of a site with the policy engine's
// request hooks on versus off on the same rendered tree, and the p99 while
// the snapshot flush walks 100,000 distinct URI keys. Everything runs on
// loopback inside a fresh network and mount namespace; needs root, nginx with
// the Lua module and wrk.
//
//   bench_lua_engine [seconds per measurement, default 10] [engine template or -]
//                    [rounds, default 5]
//
// With an engine template (another version of the engine's Lua source, its
// placeholders unfilled), every measurement with the engine on is repeated
// with that engine in the same run, for a side-by-side comparison. The
// variants take turns round by round, so that load from other processes
// falls on all of them alike; medians over the rounds are reported.
#include <fmt/format.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "testing/lua_engine/nginx_master.h"
#include "testing/temp_root.h"

namespace {

using nv::testing::nginx::Master;
using nv::testing::nginx::MasterOptions;

constexpr int kPort = 18080;

const char* kOrigin = R"(
    server {
        listen 127.0.0.1:18093;
        access_log off;
        location / { return 200 "ok\n"; }
    }
)";

// A policy of the usual shape: a handful of matchers and filter rules that
// the requests walk without matching, and per-URI counting.
const char* kBundle = R"js({
  "matchers": {
    "bad_ua": {"user_agent": {"operator": "regex", "value": "(sqlmap|nikto|masscan)"}},
    "admin": {"uri": {"operator": "contains", "value": "/wp-admin"}},
    "probe": {"uri": {"operator": "regex", "value": "\\.(env|git|bak)$"}},
    "big_arg": {"args": {"name_operator": "regex", "name_value": "^(cmd|exec)$", "operator": "exist"}},
    "evil_cookie": {"cookie": {"name_operator": "eq", "name_value": "x", "operator": "contains", "value": "<script"}}
  },
  "filter": {"enable": true, "rules": [
    {"enable": true, "matcher": "bad_ua", "action": "block"},
    {"enable": true, "matcher": "admin", "action": "block"},
    {"enable": true, "matcher": "probe", "action": "block"},
    {"enable": true, "matcher": "big_arg", "action": "block"},
    {"enable": true, "matcher": "evil_cookie", "action": "block"}
  ]},
  "summary": {"request_enable": true},
  "proxy": {"upstreams": {"site": {"nodes": [{"host": "127.0.0.1", "port": 18093}]}}},
  "sites": {"enable": true, "items": [
    {"enable": true, "id": "bench", "listen": [18080],
     "locations": [{"path": "/", "handler": "proxy", "upstream": "site"}]}]}
})js";

bool EnterNamespace(std::string* why) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *why = fmt::format("unshare: {}", std::strerror(errno));
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = fmt::format("make / private: {}", std::strerror(errno));
    return false;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (s >= 0) close(s);
  if (!ok) *why = "bring lo up";
  return ok;
}

struct WrkResult {
  double rps = 0;
  std::string p99;
  double p99_ms = 0;
  std::string raw;
};

// wrk's latency figures: "850.00us", "12.73ms", "1.02s", "2.00m".
double Millis(const std::string& text) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (...) {
    return 0;
  }
  std::string unit = text.substr(used);
  if (unit == "us") return v / 1000;
  if (unit == "ms") return v;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

WrkResult RunWrk(int seconds, const std::string& url, const std::string& script = "",
                 const std::string& script_arg = "") {
  std::vector<std::string> argv = {"wrk", "-t2", "-c32", fmt::format("-d{}s", seconds),
                                   "--latency"};
  if (!script.empty()) argv.insert(argv.end(), {"-s", script});
  argv.push_back(url);
  if (!script_arg.empty()) argv.insert(argv.end(), {"--", script_arg});
  auto out = nv::exec::Run(
      nv::Context::Background().WithTimeout(std::chrono::seconds(seconds + 60)), {.argv = argv});
  WrkResult r;
  r.raw = out.out;
  std::smatch m;
  if (std::regex_search(out.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.rps = std::stod(m[1].str());
  }
  if (std::regex_search(out.out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) {
    r.p99 = m[1].str();
    r.p99_ms = Millis(r.p99);
  }
  return r;
}

struct Tree {
  nv::testing::TempDir dir;
  std::string generated() const { return dir.Sub("generated"); }
  std::string summary() const { return dir.Sub("telemetry/summary.json"); }
};

// The engine's source with its placeholders filled as the renderer does.
std::string FillEngine(std::string text, const Tree& t) {
  const std::pair<std::string, std::string> subs[] = {
      {"__POLICY_PATH__", t.generated() + "/lua-policy/policy.json"},
      {"__SUMMARY_PATH__", t.summary()},
      {"__EVENTS_PATH__", ""},
      {"__FLUSH_INTERVAL__", "1"}};
  for (const auto& [from, to] : subs) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

bool RenderInto(Tree& t, bool engine_hooks, const std::string& engine_template = "") {
  chmod(t.dir.path().c_str(), 0755);
  (void)nv::MkdirAll(t.dir.Sub("telemetry"), 0755);
  auto policy = nv::nginxpolicy::Parse(kBundle);
  if (!policy) return false;
  nv::nginxrender::Options o;
  o.ActiveGeneratedDir = t.generated();
  o.SummaryFile = t.summary();
  o.EventsFile = "";
  o.FlushIntervalSeconds = 1;
  o.Clock = &nv::WallClock();
  auto a = nv::nginxrender::Render(*policy, o);
  if (!a) return false;
  for (auto f : a->Files) {
    if (!engine_template.empty() && f.Path == "lua-policy/norvale_policy.lua") {
      f.Content = FillEngine(engine_template, t);
    }
    if (!engine_hooks && f.Path == "openresty/norvale_server.conf") {
      // The same tree with the request hooks taken out: the engine is loaded
      // but never runs for a request.
      for (const char* hook : {"rewrite", "access", "log"}) {
        std::string block =
            fmt::format("{}_by_lua_block {{\n    norvale_policy.{}()\n}}\n", hook, hook);
        auto at = f.Content.find(block);
        if (at == std::string::npos) {
          std::fprintf(stderr, "hook %s not found in the server include\n", hook);
          return false;
        }
        f.Content.erase(at, block.size());
      }
    }
    std::string path = t.generated() + "/" + f.Path;
    (void)nv::MkdirAll(path.substr(0, path.rfind('/')), 0755);
    if (!nv::WriteFileInPlace(path, f.Content, 0644)) return false;
  }
  return true;
}

std::size_t SnapshotUris(const std::string& path) {
  auto text = nv::ReadFile(path);
  if (!text) return 0;
  auto j = nv::json::Parse(*text);
  if (!j) return 0;
  auto it = j->find("summary");
  if (it == j->end() || !it->contains("uri")) return 0;
  return (*it)["uri"].size();
}

struct Variant {
  std::string name;
  bool hooks;
  std::string engine_template;  // empty: the engine as rendered
};

// Starts nginx over a tree of the variant, measures wrk against a static
// page, and returns the result; `master` keeps nginx running for the caller.
bool StartVariant(const Variant& v, Tree& t, std::unique_ptr<Master>& master) {
  // A fresh network namespace each time: workers of the previous variant
  // may still be finishing a long flush while they exit, holding the ports.
  std::string why;
  if (!EnterNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private namespace: %s\n", why.c_str());
    return false;
  }
  if (!RenderInto(t, v.hooks, v.engine_template)) return false;
  master = std::make_unique<Master>(MasterOptions{
      .prefix = t.dir.path(), .generated_dir = t.generated(), .workers = 2, .extra_http = kOrigin});
  if (auto st = master->Start(kPort); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return false;
  }
  return true;
}

constexpr const char* kDistinctScript = R"(local base, n, id = 0, 0, 0
local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
function init(args)
  base = tonumber(args[1]) or 0
end
function request()
  n = n + 1
  return wrk.format("GET", "/u/" .. base .. "-" .. id .. "-" .. n)
end
)";

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (seconds <= 0) seconds = 10;
  std::vector<Variant> variants = {{"engine off", false, ""}, {"engine on", true, ""}};
  if (argc > 2 && std::string(argv[2]) != "-") {
    auto text = nv::ReadFile(argv[2]);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().message().c_str());
      return 2;
    }
    variants.push_back({fmt::format("engine on ({})", argv[2]), true, *text});
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string why;
  if (!nv::exec::LookPath("wrk")) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 2;
  }
  if (!EnterNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private namespace (needs root): %s\n", why.c_str());
    return 2;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/index.html", kPort);

  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (rounds <= 0) rounds = 5;
  // Per variant, per round.
  std::vector<std::vector<WrkResult>> runs(variants.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      // Each round starts with another variant, so none always runs first.
      std::size_t i = (k + static_cast<std::size_t>(round)) % variants.size();
      const auto& v = variants[i];
      Tree t;
      std::unique_ptr<Master> m;
      if (!StartVariant(v, t, m)) return 1;
      RunWrk(2, url);  // warm-up
      WrkResult r = RunWrk(seconds, url);
      runs[i].push_back(r);
      std::printf("round %d  %-40s requests/s %10.0f  p99 %s\n", round + 1, v.name.c_str(),
                  r.rps, r.p99.c_str());
      m->Stop();
    }
  }
  std::vector<WrkResult> quiet;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    std::vector<double> rps, p99;
    for (const auto& r : runs[i]) {
      rps.push_back(r.rps);
      p99.push_back(r.p99_ms);
    }
    WrkResult med;
    med.rps = Median(rps);
    med.p99_ms = Median(p99);
    med.p99 = fmt::format("{:.2f}ms", med.p99_ms);
    quiet.push_back(med);
    std::printf("median %-39s requests/s %10.0f  p99 %s\n", variants[i].name.c_str(), med.rps,
                med.p99.c_str());
  }
  for (std::size_t i = 1; i < variants.size(); ++i) {
    // The ratio within each round, where both sides met the same load.
    std::vector<double> rps_ratio, p99_ratio;
    for (int round = 0; round < rounds; ++round) {
      if (runs[0][round].rps > 0) rps_ratio.push_back(runs[i][round].rps / runs[0][round].rps);
      if (runs[0][round].p99_ms > 0) {
        p99_ratio.push_back(runs[i][round].p99_ms / runs[0][round].p99_ms);
      }
    }
    std::printf("ratio %s / engine off: requests/s %.3f, p99 %.2f (medians of rounds)\n",
                variants[i].name.c_str(), Median(rps_ratio), Median(p99_ratio));
  }

  // The flush under 100,000 distinct URI keys, for each engine.
  for (std::size_t i = 1; i < variants.size(); ++i) {
    Tree t;
    std::unique_ptr<Master> m;
    if (!StartVariant(variants[i], t, m)) return 1;
    std::string script = t.dir.Sub("distinct.lua");
    (void)nv::WriteFileInPlace(script, kDistinctScript, 0644);
    std::size_t uris = 0;
    for (int round = 0; round < 60 && uris < 100000; ++round) {
      RunWrk(5, fmt::format("http://127.0.0.1:{}/", kPort), script, std::to_string(round));
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      uris = SnapshotUris(t.summary());
    }
    struct stat st {};
    double mb = stat(t.summary().c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0;
    WrkResult r = RunWrk(seconds, url);
    std::printf(
        "%s, flushing every second over %zu URIs (snapshot %.1f MB): requests/s %10.0f  p99 %s"
        " (few keys: p99 %s)\n",
        variants[i].name.c_str(), uris, mb, r.rps, r.p99.c_str(), quiet[i].p99.c_str());
    m->Stop();
  }
  return 0;
}
