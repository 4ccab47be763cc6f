// Requests per second and p99 latency of a site with the policy engine's
// request hooks on versus off on the same rendered tree, for a static site
// and a proxied one, and the p99 while the snapshot flush walks 100,000
// distinct URI keys. Everything runs on loopback inside a fresh network and
// mount namespace; needs root, nginx with the Lua module, wrk and taskset.
// nginx's workers run on the cores NV_BENCH_NGINX_CPUS names (default 0,1)
// and wrk on NV_BENCH_LOAD_CPUS (default 2,3), so that the load generator
// takes no time from the workers it measures.
//
//   bench_lua_engine [seconds per measurement, default 10] [engine template or -]
//                    [rounds, default 5]
//   bench_lua_engine --profile [seconds, default 10] [engine template, - or off]
//   bench_lua_engine --callgrind [seconds, default 20] [engine template or -]
//   bench_lua_engine --hostile [seconds, default 10] [engine template or -]
//                    [the template's per-run match limit, default as rendered]
//
// --profile runs the engine alone in one worker under LuaJIT's sampling
// profiler while wrk sends the measured requests, and prints the profile
// (NV_LUA_PROFILE_MODE sets the profiler's mode, default "Fv"; the worker's
// pid is printed first, for perf).
//
// --callgrind runs nginx with one worker under valgrind's callgrind, for
// each site form with the engine off and on, while wrk sends requests
// over four connections; it prints the instructions per request of each and
// the functions of each worker that cost the most. For
// machines whose hardware counters perf cannot read.
//
// --hostile measures what requests built against one backtracking rule
// (^(a+)+$ on a header, an argument and a cookie) cost a worker: one request
// at a time over one connection, for each of a header given 750 times, 250
// arguments, 250 cookie pairs and a single value, long values against an
// unanchored pattern (tried from every starting point of the value, each
// bounded by the match limit alone), and a header given 750
// times to a rule that does not block, and harmless values of the same
// shapes (none of which may be refused: the matching budget must hold what
// such a request costs, with room for a slower machine); then the requests/s of an
// unrelated page of the node alone, while eight connections send about six
// such requests a second, and while eight connections send them flat out.
//
// With an engine template (another version of the engine's Lua source, its
// placeholders unfilled), every measurement with the engine on is repeated
// with that engine in the same run, for a side-by-side comparison. The
// variants take turns round by round, so that load from other processes
// falls on all of them alike; medians over the rounds are reported.
// NV_BENCH_NO_FLUSH=1 leaves out the measurement under a flush of 100,000 URI
// keys that follows the rounds.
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

// The same rules on a static site, in place of the proxied location: the
// engine's share of a request is largest where nginx itself does the least.
constexpr const char* kProxiedLocation =
    R"("locations": [{"path": "/", "handler": "proxy", "upstream": "site"}])";
constexpr const char* kStaticLocation =
    R"("locations": [{"path": "/", "handler": "static", "root": "@STATIC_ROOT@"}])";

// The same site and rules, and one backtracking rule on a header, an
// argument and a cookie; and the pattern in a rule that does not block
// (browser verification), where a failed match decides nothing and every
// value is tried until the budget is spent.
const char* kHostileBundle = R"js({
  "matchers": {
    "bad_ua": {"user_agent": {"operator": "regex", "value": "(sqlmap|nikto|masscan)"}},
    "admin": {"uri": {"operator": "contains", "value": "/wp-admin"}},
    "probe": {"uri": {"operator": "regex", "value": "\\.(env|git|bak)$"}},
    "bt_header": {"header": {"name_operator": "eq", "name_value": "x-bt", "operator": "regex", "value": "^(a+)+$"}},
    "bt_arg": {"args": {"name_operator": "eq", "name_value": "bt", "operator": "regex", "value": "^(a+)+$"}},
    "bt_cookie": {"cookie": {"name_operator": "regex", "name_value": "^bt", "operator": "regex", "value": "^(a+)+$"}},
    "bt_verify": {"header": {"name_operator": "eq", "name_value": "x-verify", "operator": "regex", "value": "^(a+)+$"}},
    "bt_loose": {"header": {"name_operator": "eq", "name_value": "x-loose", "operator": "regex", "value": "(a+)+$"}},
    "bt_alt": {"user_agent": {"operator": "regex", "value": "(?:a|a){0,11}[bc]"}},
    "bt_alt_short": {"header": {"name_operator": "eq", "name_value": "x-alt", "operator": "regex", "value": "(?:a|a){0,11}[bc]"}}
  },
  "filter": {"enable": true, "rules": [
    {"enable": true, "matcher": "bad_ua", "action": "block"},
    {"enable": true, "matcher": "admin", "action": "block"},
    {"enable": true, "matcher": "probe", "action": "block"},
    {"enable": true, "matcher": "bt_header", "action": "block"},
    {"enable": true, "matcher": "bt_arg", "action": "block"},
    {"enable": true, "matcher": "bt_cookie", "action": "block"},
    {"enable": true, "matcher": "bt_loose", "action": "block"},
    {"enable": true, "matcher": "bt_alt", "action": "block"},
    {"enable": true, "matcher": "bt_alt_short", "action": "block"}
  ]},
  "browser_verify": {"enable": true, "rules": [{"enable": true, "matcher": "bt_verify"}]},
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

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string LoadCpus() { return EnvOr("NV_BENCH_LOAD_CPUS", "2,3"); }

// The cores of a list such as "0,1" or "0-3".
cpu_set_t CpuSet(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find(',', i);
    if (end == std::string::npos) end = list.size();
    std::string part = list.substr(i, end - i);
    std::size_t dash = part.find('-');
    int from = std::atoi(part.c_str());
    int to = dash == std::string::npos ? from : std::atoi(part.c_str() + dash + 1);
    for (int c = from; c <= to; ++c) CPU_SET(c, &set);
    i = end + 1;
  }
  return set;
}

std::string LoadAverage() {
  auto text = nv::ReadFile("/proc/loadavg");
  return text ? text->substr(0, text->find(' ', text->find(' ', text->find(' ') + 1) + 1)) : "?";
}

struct WrkResult {
  double rps = 0;
  double requests = 0;
  double p50_ms = 0;
  double max_ms = 0;
  std::string p99;
  double p99_ms = 0;
  double refused = 0;  // answers other than 2xx and 3xx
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
                 const std::string& script_arg = "", int threads = 2, int connections = 32,
                 const std::vector<std::string>& more_args = {}) {
  std::vector<std::string> argv = {"taskset",
                                   "-c",
                                   LoadCpus(),
                                   "wrk",
                                   fmt::format("-t{}", threads),
                                   fmt::format("-c{}", connections),
                                   fmt::format("-d{}s", seconds),
                                   "--timeout",
                                   "10s",
                                   "--latency"};
  if (!script.empty()) argv.insert(argv.end(), {"-s", script});
  argv.push_back(url);
  if (!script_arg.empty()) argv.insert(argv.end(), {"--", script_arg});
  argv.insert(argv.end(), more_args.begin(), more_args.end());
  auto out = nv::exec::Run(
      nv::Context::Background().WithTimeout(std::chrono::seconds(seconds + 60)), {.argv = argv});
  WrkResult r;
  r.raw = out.out;
  std::smatch m;
  if (std::regex_search(out.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.rps = std::stod(m[1].str());
  }
  if (std::regex_search(out.out, m, std::regex(R"(([0-9]+) requests in)"))) {
    r.requests = std::stod(m[1].str());
  }
  if (std::regex_search(out.out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
    r.refused = std::stod(m[1].str());
  }
  if (std::regex_search(out.out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) {
    r.p50_ms = Millis(m[1].str());
  }
  if (std::regex_search(out.out, m, std::regex(R"(Latency\s+\S+\s+\S+\s+(\S+))"))) {
    r.max_ms = Millis(m[1].str());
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

bool RenderInto(Tree& t, bool engine_hooks, const std::string& engine_template = "",
                const char* bundle = kBundle, int match_limit = 0, bool static_site = false) {
  chmod(t.dir.path().c_str(), 0755);
  (void)nv::MkdirAll(t.dir.Sub("telemetry"), 0755);
  std::string doc = bundle;
  if (auto at = doc.find(kProxiedLocation); static_site && at != std::string::npos) {
    std::string location = kStaticLocation;
    location.replace(location.find("@STATIC_ROOT@"), std::strlen("@STATIC_ROOT@"),
                     t.dir.Sub("static"));
    doc.replace(at, std::strlen(kProxiedLocation), location);
    (void)nv::MkdirAll(t.dir.Sub("static"), 0755);
    if (!nv::WriteFileInPlace(t.dir.Sub("static/index.html"), "ok\n", 0644)) return false;
  }
  auto policy = nv::nginxpolicy::Parse(doc);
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
    if (match_limit > 0 && f.Path == "openresty/norvale_http.conf") {
      f.Content = std::regex_replace(f.Content, std::regex(R"(lua_regex_match_limit \d+;)"),
                                     fmt::format("lua_regex_match_limit {};", match_limit));
    }
    if (!engine_hooks && f.Path == "openresty/norvale_server.conf") {
      // The same tree with the request hooks taken out: the engine is loaded
      // but never runs for a request. The renderer leaves out the hooks of
      // phases in which the policy gives the engine nothing to do; the log
      // hook is always there.
      for (const char* hook : {"rewrite", "access", "log"}) {
        std::string block =
            fmt::format("{}_by_lua_block {{\n    norvale_policy.{}()\n}}\n", hook, hook);
        auto at = f.Content.find(block);
        if (at == std::string::npos && std::string_view(hook) == "log") {
          std::fprintf(stderr, "hook %s not found in the server include\n", hook);
          return false;
        }
        if (at != std::string::npos) f.Content.erase(at, block.size());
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
  const char* bundle = kBundle;
  int match_limit = 0;       // 0: as rendered
  bool static_site = false;  // the site's location serves files instead
};

// The site forms the main measurement compares.
const struct {
  const char* name;
  bool static_site;
} kSiteForms[] = {{"static", true}, {"proxied", false}};

// Starts nginx over a tree of the variant, measures wrk against a static
// page, and returns the result; `master` keeps nginx running for the caller.
bool StartVariant(const Variant& v, Tree& t, std::unique_ptr<Master>& master, int workers = 2,
                  const std::string& extra_http = "") {
  // A fresh network namespace each time: workers of the previous variant
  // may still be finishing a long flush while they exit, holding the ports.
  std::string why;
  if (!EnterNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private namespace: %s\n", why.c_str());
    return false;
  }
  if (!RenderInto(t, v.hooks, v.engine_template, v.bundle, v.match_limit, v.static_site)) {
    return false;
  }
  master = std::make_unique<Master>(MasterOptions{.prefix = t.dir.path(),
                                                  .generated_dir = t.generated(),
                                                  .workers = workers,
                                                  .extra_http = kOrigin + extra_http});
  // nginx and its workers inherit the cores of the process that starts them.
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t nginx_cpus = CpuSet(EnvOr("NV_BENCH_NGINX_CPUS", "0,1"));
  sched_setaffinity(0, sizeof nginx_cpus, &nginx_cpus);
  auto st = master->Start(kPort);
  sched_setaffinity(0, sizeof all, &all);
  if (!st) {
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

// One request shaped against the backtracking rules, sent over and over:
// args are the shape ("header", "arg", "cookie", "verify": the header of the
// rule that does not block), how many values, and the
// pause in milliseconds before each request.
constexpr const char* kHostileScript = R"(local req, pause
function init(args)
  local shape, n = args[1], tonumber(args[2])
  pause = tonumber(args[3]) or 0
  local slow = string.rep("a", 20) .. "!"
  local target, extra = "/p", {}
  if shape == "header" then
    for i = 1, n do extra[i] = "X-Bt: " .. slow end
  elseif shape == "plain" then
    for i = 1, n do extra[i] = "X-Bt: b" end
  elseif shape == "plain_arg" then
    local a = {}
    for i = 1, n do a[i] = "bt=b" end
    target = "/p?" .. table.concat(a, "&")
  elseif shape == "verify" then
    for i = 1, n do extra[i] = "X-Verify: " .. slow end
  elseif shape == "arg" then
    local a = {}
    for i = 1, n do a[i] = "bt=" .. slow end
    target = "/p?" .. table.concat(a, "&")
  elseif shape == "loose" then
    -- Runs of a's a little shorter than the match limit allows, each
    -- followed by a letter that fails the pattern: the limit holds at each
    -- starting point of an unanchored pattern, not over the whole value.
    local v = string.rep(string.rep("a", 12) .. "!", 600)
    for i = 1, n do extra[i] = "X-Loose: " .. v end
  elseif shape == "alt" then
    extra[1] = "User-Agent: " .. string.rep("a", 7900)
  elseif shape == "alt_short" then
    -- Values no longer than those a pattern run is counted for unread.
    for i = 1, n do extra[i] = "X-Alt: " .. string.rep("a", 256) end
  elseif shape == "cookie" then
    local c = {}
    for i = 1, n do c[i] = "bt" .. i .. "=" .. slow end
    extra[1] = "Cookie: " .. table.concat(c, "; ")
  end
  local lines = {"GET " .. target .. " HTTP/1.1", "Host: bench"}
  for _, l in ipairs(extra) do lines[#lines + 1] = l end
  req = table.concat(lines, "\r\n") .. "\r\n\r\n"
end
function request() return req end
function delay() return pause end
)";

// What hostile requests cost a worker, and what they leave an unrelated
// page, for each variant.
int Hostile(int seconds, const std::vector<Variant>& variants, const std::string& url) {
  for (const auto& v : variants) {
    Tree t;
    std::unique_ptr<Master> m;
    if (!StartVariant(v, t, m)) return 1;
    std::string script = t.dir.Sub("hostile.lua");
    (void)nv::WriteFileInPlace(script, kHostileScript, 0644);
    std::string base = fmt::format("http://127.0.0.1:{}/", kPort);
    RunWrk(2, url);  // warm-up
    const struct {
      const char* label;
      const char* shape;
      int n;
    } shapes[] = {{"one header value", "header", 1},
                  {"a header given 750 times", "header", 750},
                  {"250 arguments", "arg", 250},
                  {"250 cookie pairs", "cookie", 250},
                  {"one 7.8 kB value, unanchored", "loose", 1},
                  {"3 7.8 kB values, unanchored", "loose", 3},
                  {"7.9 kB User-Agent, alternation", "alt", 1},
                  {"64 256-byte values, alternation", "alt_short", 64},
                  {"750 values, rule not blocking", "verify", 750},
                  {"750 harmless header values", "plain", 750},
                  {"250 harmless arguments", "plain_arg", 250}};
    for (const auto& sh : shapes) {
      // One connection: each request waits for the one before, so its
      // latency is what it cost the worker.
      WrkResult r = RunWrk(seconds, base, script, sh.shape, 1, 1, {std::to_string(sh.n), "0"});
      std::printf(
          "%s: %-29s  %6.0f requests (%.0f refused)  median %8.2f ms  max %8.2f ms per request\n",
          v.name.c_str(), sh.label, r.requests, r.refused, r.p50_ms, r.max_ms);
    }
    WrkResult alone = RunWrk(seconds, url);
    std::printf("%s: unrelated page alone                 requests/s %10.0f  p99 %s\n",
                v.name.c_str(), alone.rps, alone.p99.c_str());
    // Eight connections, each pausing 1333 ms before a request (about six a
    // second in all while a request is cheap), then flat out.
    for (const char* pause : {"1333", "0"}) {
      WrkResult attack;
      std::thread attacker([&] {
        attack = RunWrk(seconds + 2, base, script, "header", 1, 8, {"750", pause});
      });
      std::this_thread::sleep_for(std::chrono::seconds(1));
      WrkResult under = RunWrk(seconds, url);
      attacker.join();
      std::printf(
          "%s: unrelated page, 8 connections sending 750-header requests %s: requests/s %10.0f  "
          "p99 %s (attack: %.1f requests/s)\n",
          v.name.c_str(), std::string_view(pause) == "0" ? "flat out" : "every 1333 ms", under.rps,
          under.p99.c_str(), attack.rps);
    }
    m->Stop();
  }
  return 0;
}

// One worker under callgrind: the instructions it ran per request and its
// costliest functions.
int Callgrind(int seconds, const std::string& other, const std::string& url) {
  std::vector<Variant> variants;
  for (const auto& form : kSiteForms) {
    variants.push_back(
        {fmt::format("{}, engine off", form.name), false, "", kBundle, 0, form.static_site});
    variants.push_back({fmt::format("{}, engine on{}", form.name, other.empty() ? "" : " (other)"),
                        true, other, kBundle, 0, form.static_site});
  }
  for (const auto& v : variants) {
    Tree t;
    std::string out = t.dir.Sub("callgrind.out.%p");
    std::string why;
    if (!EnterNamespace(&why) ||
        !RenderInto(t, v.hooks, v.engine_template, v.bundle, 0, v.static_site)) {
      return 1;
    }
    Master m(
        MasterOptions{.prefix = t.dir.path(),
                      .generated_dir = t.generated(),
                      .workers = 1,
                      .extra_http = kOrigin,
                      .wrapper = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out},
                      .start_seconds = 120});
    if (auto st = m.Start(kPort); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    std::vector<pid_t> workers = m.WorkerPids();
    WrkResult r = RunWrk(seconds, url, "", "", 1, 4);
    m.Stop();
    if (workers.empty()) return 1;
    std::string file = t.dir.Sub(fmt::format("callgrind.out.{}", workers[0]));
    auto report = nv::exec::Run(nv::Context::Background().WithTimeout(std::chrono::seconds(120)),
                                {.argv = {"callgrind_annotate", "--inclusive=no", file}});
    std::smatch total;
    double ir = 0;
    if (std::regex_search(report.out, total,
                          std::regex(R"(([0-9,]+) \(100\.0%\)\s+PROGRAM TOTALS)"))) {
      std::string digits = total[1].str();
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      ir = std::stod(digits);
    }
    std::printf("%s: %.0f requests, %.0f instructions per request in the worker\n", v.name.c_str(),
                r.requests, r.requests > 0 ? ir / r.requests : 0);
    {
      // The header and the costliest functions.
      std::size_t at = report.out.find("PROGRAM TOTALS");
      std::string head = at == std::string::npos ? report.out : report.out.substr(at);
      std::size_t lines = 0, cut = 0;
      while (cut < head.size() && lines < 45) {
        cut = head.find('\n', cut);
        if (cut == std::string::npos) break;
        ++cut;
        ++lines;
      }
      std::printf("%s\n", head.substr(0, cut).c_str());
    }
  }
  return 0;
}

constexpr int kProfilerPort = 18094;

// The engine in one worker under LuaJIT's sampling profiler: a control
// server of the same nginx starts and stops it around one wrk run.
int Profile(int seconds, const Variant& v, const std::string& url) {
  const char* env_mode = std::getenv("NV_LUA_PROFILE_MODE");
  std::string mode = env_mode && *env_mode ? env_mode : "Fv";
  Tree t;
  std::string report = t.dir.Sub("profile.txt");
  std::string control = fmt::format(R"(
    server {{
        listen 127.0.0.1:{};
        access_log off;
        location = /start {{ content_by_lua_block {{
            require("jit.p").start("{}", "{}")
            ngx.say(ngx.worker.pid())
        }} }}
        location = /stop {{ content_by_lua_block {{ require("jit.p").stop() ngx.say("ok") }} }}
    }}
)",
                                    kProfilerPort, mode, report);
  std::unique_ptr<Master> m;
  if (!StartVariant(v, t, m, 1, control)) return 1;
  RunWrk(2, url);  // warm-up: the traces are compiled before sampling starts
  auto get = [](const std::string& path) {
    return nv::exec::Run(nv::Context::Background().WithTimeout(std::chrono::seconds(30)),
                         {.argv = {"curl", "-s", "--noproxy", "*",
                                   fmt::format("http://127.0.0.1:{}{}", kProfilerPort, path)}})
        .out;
  };
  std::string pid = get("/start");
  std::printf("worker pid %s", pid.c_str());
  // The worker's user and system time, in clock ticks.
  auto cpu = [&] {
    auto stat = nv::ReadFile(fmt::format("/proc/{}/stat", std::atoi(pid.c_str())));
    if (!stat) return 0.0;
    std::size_t at = stat->rfind(')');
    std::vector<std::string> fields;
    for (std::size_t i = at + 2; i < stat->size();) {
      std::size_t end = stat->find(' ', i);
      if (end == std::string::npos) end = stat->size();
      fields.push_back(stat->substr(i, end - i));
      i = end + 1;
    }
    // utime and stime are the 14th and 15th fields; the list starts at the 3rd.
    return fields.size() > 12 ? std::stod(fields[11]) + std::stod(fields[12]) : 0.0;
  };
  double before = cpu();
  WrkResult r = RunWrk(seconds, url);
  double ticks = cpu() - before;
  get("/stop");
  std::printf(
      "%s: requests/s %10.0f  p99 %s  worker CPU per request %.1f us\n", v.name.c_str(), r.rps,
      r.p99.c_str(),
      r.requests > 0 ? ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)) / r.requests : 0);
  auto text = nv::ReadFile(report);
  std::printf("%s\n", text ? text->c_str() : "(no profile written)");
  m->Stop();
  return 0;
}

// The engine template named by argv[i], if any and not "-"; false (said)
// when it cannot be read.
bool OtherEngine(int argc, char** argv, int i, std::string* out) {
  if (argc <= i || std::string(argv[i]) == "-") return true;
  auto text = nv::ReadFile(argv[i]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return false;
  }
  *out = *text;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--hostile") {
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (seconds <= 0) seconds = 10;
    std::vector<Variant> variants = {{"engine", true, "", kHostileBundle}};
    if (argc > 3 && std::string(argv[3]) != "-") {
      auto text = nv::ReadFile(argv[3]);
      if (!text) {
        std::fprintf(stderr, "%s\n", text.error().message().c_str());
        return 2;
      }
      int limit = argc > 4 ? std::atoi(argv[4]) : 0;
      variants.push_back({limit > 0 ? fmt::format("{} (limit {})", argv[3], limit) : argv[3], true,
                          *text, kHostileBundle, limit});
    }
    std::string why;
    if (!nv::exec::LookPath("wrk") || !EnterNamespace(&why)) {
      std::fprintf(stderr, "needs wrk and root for a private namespace %s\n", why.c_str());
      return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return Hostile(seconds, variants, fmt::format("http://127.0.0.1:{}/index.html", kPort));
  }
  if (argc > 1 && std::string(argv[1]) == "--callgrind") {
    int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (seconds <= 0) seconds = 20;
    std::string other;
    if (!OtherEngine(argc, argv, 3, &other)) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return Callgrind(seconds, other, fmt::format("http://127.0.0.1:{}/index.html", kPort));
  }
  if (argc > 1 && std::string(argv[1]) == "--profile") {
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (seconds <= 0) seconds = 10;
    Variant v{"engine on", true, ""};
    if (argc > 3 && std::string(argv[3]) == "off") {
      v = {"engine off", false, ""};
    } else if (argc > 3 && std::string(argv[3]) != "-") {
      auto text = nv::ReadFile(argv[3]);
      if (!text) {
        std::fprintf(stderr, "%s\n", text.error().message().c_str());
        return 2;
      }
      v = {fmt::format("engine on ({})", argv[3]), true, *text};
    }
    std::string why;
    if (!EnterNamespace(&why)) {
      std::fprintf(stderr, "cannot enter a private namespace (needs root): %s\n", why.c_str());
      return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return Profile(seconds, v, fmt::format("http://127.0.0.1:{}/index.html", kPort));
  }
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (seconds <= 0) seconds = 10;
  std::string other;
  if (!OtherEngine(argc, argv, 2, &other)) return 2;
  // Per site form: the engine off (what the engine is compared with), the
  // engine on, and the other engine when given.
  std::vector<Variant> variants;
  std::vector<std::size_t> baseline;
  for (const auto& form : kSiteForms) {
    std::size_t off = variants.size();
    variants.push_back(
        {fmt::format("{}, engine off", form.name), false, "", kBundle, 0, form.static_site});
    baseline.push_back(off);
    variants.push_back(
        {fmt::format("{}, engine on", form.name), true, "", kBundle, 0, form.static_site});
    baseline.push_back(off);
    if (!other.empty()) {
      variants.push_back({fmt::format("{}, engine on ({})", form.name, argv[2]), true, other,
                          kBundle, 0, form.static_site});
      baseline.push_back(off);
    }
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
  std::printf("nginx on cores %s, wrk on cores %s; load average %s at the start\n",
              EnvOr("NV_BENCH_NGINX_CPUS", "0,1").c_str(), LoadCpus().c_str(),
              LoadAverage().c_str());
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
      std::printf("round %d  %-40s requests/s %10.0f  p99 %s\n", round + 1, v.name.c_str(), r.rps,
                  r.p99.c_str());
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
  for (std::size_t i = 0; i < variants.size(); ++i) {
    std::size_t b = baseline[i];
    if (b == i) continue;
    // The ratio within each round, where both sides met the same load.
    std::vector<double> rps_ratio, p99_ratio;
    for (int round = 0; round < rounds; ++round) {
      if (runs[b][round].rps > 0) rps_ratio.push_back(runs[i][round].rps / runs[b][round].rps);
      if (runs[b][round].p99_ms > 0) {
        p99_ratio.push_back(runs[i][round].p99_ms / runs[b][round].p99_ms);
      }
    }
    std::sort(rps_ratio.begin(), rps_ratio.end());
    std::printf(
        "ratio %s / %s: requests/s %.3f (rounds %.3f-%.3f), p99 %.2f (medians of %d rounds)\n",
        variants[i].name.c_str(), variants[b].name.c_str(), Median(rps_ratio),
        rps_ratio.empty() ? 0 : rps_ratio.front(), rps_ratio.empty() ? 0 : rps_ratio.back(),
        Median(p99_ratio), rounds);
  }
  std::printf("load average %s at the end\n", LoadAverage().c_str());

  // The flush under 100,000 distinct URI keys, for each engine, unless
  // NV_BENCH_NO_FLUSH is set.
  const char* no_flush = std::getenv("NV_BENCH_NO_FLUSH");
  for (std::size_t i = 0; i < variants.size() && !(no_flush && *no_flush); ++i) {
    // Measured on the proxied site, as it always was.
    if (baseline[i] == i || variants[i].static_site) continue;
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
