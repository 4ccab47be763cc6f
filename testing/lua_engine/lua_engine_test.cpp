// The policy engine in a real nginx: a rendered tree with a one-second flush
// interval, a master with two workers on loopback inside the test's own
// namespaces, origin servers as server blocks of the same nginx, requests
// through libcurl, and the summary snapshot and events log read back.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "testing/lua_engine/nginx_master.h"
#include "testing/netns.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::testing::nginx {
namespace {

using json::Json;
using ::testing::HasSubstr;

struct Reply {
  long code = 0;
  std::string headers;  // lower-cased
  std::string body;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply Get(int port, const std::string& target, const std::vector<std::string>& headers = {},
          const std::string& method = "GET") {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, target);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.code);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  for (auto& ch : r.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return r;
}

// n requests to the same target over `parallel` connections at once; the
// status codes in completion order.
std::vector<long> GetConcurrently(int port, const std::string& target, int n, int parallel) {
  std::vector<long> codes;
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, target);
  CURLM* multi = curl_multi_init();
  std::string sink;
  int started = 0, running = 0;
  auto add = [&] {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_multi_add_handle(multi, c);
    ++started;
  };
  while (started < n && started < parallel) add();
  do {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      long code = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
      codes.push_back(code);
      curl_multi_remove_handle(multi, msg->easy_handle);
      curl_easy_cleanup(msg->easy_handle);
      if (started < n) add();
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (static_cast<int>(codes.size()) < n);
  curl_multi_cleanup(multi);
  return codes;
}

std::string HeaderValue(const Reply& r, const std::string& lower_name) {
  std::size_t pos = r.headers.find("\n" + lower_name + ": ");
  if (pos == std::string::npos) return "";
  pos += lower_name.size() + 3;
  return r.headers.substr(pos, r.headers.find('\r', pos) - pos);
}

uint32_t Crc32(std::string_view s) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char ch : s) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Origin servers: each answers with its name, the path and the Host header.
const char* kOrigins = R"(
    server {
        listen 127.0.0.1:18091;
        location / { return 200 "origin-a $uri $http_host\n"; }
    }
    server {
        listen 127.0.0.1:18092;
        location / { return 200 "origin-b $uri $http_host\n"; }
    }
    server {
        listen 127.0.0.1:18093;
        location / { return 200 "site-ok $uri\n"; }
    }
)";

constexpr int kPort = 18080;

// The steps the engine counted for a request it refused, from its message.
std::optional<int64_t> RefusedSteps(const std::string& log) {
  static const std::regex kLine(R"(exhausted the matching bound \((\d+) steps counted)");
  std::smatch m;
  if (!std::regex_search(log, m, kLine)) return std::nullopt;
  return std::stoll(m[1].str());
}

class LuaEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileExists("/usr/sbin/nginx") ||
        !FileExists("/usr/lib/nginx/modules/ngx_http_lua_module.so")) {
      GTEST_SKIP() << "nginx with the Lua module is not installed";
    }
    // nginx's workers must reach every file below the temporary directory.
    chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"generated", "telemetry", "events", "static/static"}) {
      ASSERT_TRUE(MkdirAll(dir_.Sub(d), 0755));
    }
  }

  // Renders the bundle's policy into the generated tree.
  void RenderTree(const std::string& bundle, int64_t flush = 1) {
    auto policy = nginxpolicy::Parse(bundle);
    ASSERT_TRUE(policy) << policy.error().message();
    nginxrender::Options o;
    o.ActiveGeneratedDir = dir_.Sub("generated");
    o.SummaryFile = SummaryPath();
    o.EventsFile = EventsPath();
    o.FlushIntervalSeconds = flush;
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

  // Sets the steps the engine allows a request in the rendered tree.
  void SetRequestSteps(int64_t steps) {
    const std::string rel = "lua-policy/norvale_policy.lua";
    auto lua = ReadFile(dir_.Sub("generated/" + rel));
    ASSERT_TRUE(lua);
    const std::string key = "_M.request_steps = ";
    std::size_t at = lua->find(key);
    ASSERT_NE(at, std::string::npos);
    std::size_t end = lua->find('\n', at);
    std::string text = *lua;
    text.replace(at, end - at, key + std::to_string(steps));
    WriteGenerated(rel, text);
  }

  // One request served by a master of its own (the engine says a refusal
  // once a minute), with the engine `lua` as rendered or, `unbounded`, with
  // far more steps a request than any run takes: the request's status, and
  // the steps the engine logged if it refused it.
  std::pair<long, std::optional<int64_t>> OneRequest(const std::string& lua, bool unbounded,
                                                     const std::string& target,
                                                     const std::vector<std::string>& headers) {
    WriteGenerated("lua-policy/norvale_policy.lua", lua);
    if (unbounded) SetRequestSteps(int64_t{1} << 50);
    Master m(Opts(1));
    if (auto st = m.Start(kPort); !st) {
      ADD_FAILURE() << st.error().message() << "\n" << m.ErrorLog();
      return {0, std::nullopt};
    }
    long code = Get(kPort, target, headers).code;
    m.Stop();
    return {code, RefusedSteps(m.ErrorLog())};
  }

  void WriteGenerated(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(WriteFileInPlace(dir_.Sub("generated/" + rel), content, 0644));
  }

  MasterOptions Opts(int workers = 2) {
    return {.prefix = dir_.path(),
            .generated_dir = dir_.Sub("generated"),
            .workers = workers,
            .extra_http = kOrigins};
  }

  std::string SummaryPath() const { return dir_.Sub("telemetry/summary.json"); }
  std::string EventsPath() const { return dir_.Sub("events/policy-events.jsonl"); }

  // Waits for a snapshot that satisfies `ready` (a flush happens every
  // second) and returns it. A flush may start between two requests of a
  // burst, and one snapshot reads its counters at different moments while
  // requests go on, so `ready` must cover every counter the caller then
  // checks: counters only grow, so it asks for each to have reached its
  // value, and the caller's checks catch any that went past.
  Json WaitSnapshot(const std::function<bool(const Json&)>& ready) {
    Json last;
    for (int i = 0; i < 300; ++i) {
      auto text = ReadFile(SummaryPath());
      if (text) {
        auto j = json::Parse(*text);
        if (j) {
          last = *j;
          if (ready(last)) return last;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no snapshot satisfied the wait; last: " << last.dump();
    return last;
  }

  std::vector<Json> EventLines(const std::string& path) {
    std::vector<Json> out;
    auto text = ReadFile(path);
    if (!text) return out;
    std::size_t pos = 0;
    while (pos < text->size()) {
      std::size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      auto j = json::Parse(std::string_view(*text).substr(pos, end - pos));
      EXPECT_TRUE(j) << text->substr(pos, end - pos);
      if (j) out.push_back(*j);
      pos = end + 1;
    }
    return out;
  }

  TempDir dir_;
};

int64_t Count(const Json& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() ? 0 : it->get<int64_t>();
}

// The site and the policy of the request table. The site names every host
// the requests send (the address among them): a host no site names gets the
// port's default block.
std::string TableBundle(const std::string& static_root) {
  return R"({
  "matchers": {
    "uri_eq": {"uri": {"operator": "eq", "value": "/eq"}},
    "uri_contains": {"uri": {"operator": "contains", "value": "cont"}},
    "uri_regex": {"uri": {"operator": "regex", "value": "^/re[0-9]+$"}},
    "ua_block": {"user_agent": {"operator": "contains", "value": "EvilBot"}},
    "referer_re": {"referer": {"operator": "regex", "value": "spam\\.example"}},
    "host_ne": {"uri": {"operator": "eq", "value": "/hostcheck"},
                "host": {"operator": "ne", "value": "good.test"}},
    "method_del": {"method": {"operator": "eq", "value": "DELETE"}},
    "ip_and_uri": {"ip": {"operator": "eq", "value": "127.0.0.1"},
                   "uri": {"operator": "eq", "value": "/ipblock"}},
    "arg_key": {"args": {"name_operator": "eq", "name_value": "key", "operator": "exist"}},
    "arg_flag": {"args": {"name_operator": "eq", "name_value": "flag", "operator": "eq", "value": "true"}},
    "header_x": {"header": {"name_operator": "eq", "name_value": "x-test", "operator": "eq", "value": "block"}},
    "cookie_bad": {"cookie": {"name_operator": "eq", "name_value": "sess", "operator": "regex", "value": "^bad"}},
    "needallow": {"uri": {"operator": "eq", "value": "/needallow"},
                  "header": {"name_operator": "eq", "name_value": "x-allow", "operator": "nexist"}},
    "ua_nregex": {"uri": {"operator": "eq", "value": "/ua"},
                  "user_agent": {"operator": "nregex", "value": "^curl"}},
    "acc": {"uri": {"operator": "eq", "value": "/acc"}},
    "old": {"uri": {"operator": "eq", "value": "/old"}},
    "rre": {"uri": {"operator": "regex", "value": "^/r/"}},
    "same": {"uri": {"operator": "eq", "value": "/same"}},
    "abs": {"uri": {"operator": "eq", "value": "/abs"}},
    "rw": {"uri": {"operator": "regex", "value": "^/rw/"}},
    "sl": {"uri": {"operator": "eq", "value": "/secure"}},
    "bv": {"uri": {"operator": "eq", "value": "/bv"}},
    "rl": {"uri": {"operator": "eq", "value": "/rl"}},
    "rl0": {"uri": {"operator": "eq", "value": "/rl0"}},
    "rlc": {"uri": {"operator": "eq", "value": "/rlc"}},
    "px_hash": {"uri": {"operator": "regex", "value": "^/pxh"}},
    "px_rand": {"uri": {"operator": "regex", "value": "^/pxr"}},
    "px_missing": {"uri": {"operator": "eq", "value": "/pxm"}},
    "px_bad": {"uri": {"operator": "eq", "value": "/pxbad"}},
    "st": {"uri": {"operator": "regex", "value": "^/static/"}},
    "api": {"uri": {"operator": "regex", "value": "^/api"}}
  },
  "responses": {
    "blocked": {"content_type": "text/x-blocked", "body": "blocked by policy"},
    "slow": {"content_type": "text/plain", "body": "slow down"}
  },
  "filter": {"enable": true, "rules": [
    {"enable": true, "matcher": "acc", "action": "accept"},
    {"enable": false, "matcher": "acc", "action": "block", "code": 409},
    {"enable": true, "matcher": "uri_eq", "action": "block", "code": 403, "response": "blocked"},
    {"enable": true, "matcher": "uri_eq", "action": "block", "code": 418},
    {"enable": true, "matcher": "acc", "action": "block", "code": 409},
    {"enable": true, "matcher": "uri_contains", "action": "block"},
    {"enable": true, "matcher": "uri_regex", "action": "block", "code": 451},
    {"enable": true, "matcher": "ua_block", "action": "block"},
    {"enable": true, "matcher": "referer_re", "action": "block"},
    {"enable": true, "matcher": "host_ne", "action": "block"},
    {"enable": true, "matcher": "method_del", "action": "block", "code": 405},
    {"enable": true, "matcher": "ip_and_uri", "action": "block"},
    {"enable": true, "matcher": "arg_key", "action": "block"},
    {"enable": true, "matcher": "arg_flag", "action": "block"},
    {"enable": true, "matcher": "header_x", "action": "block"},
    {"enable": true, "matcher": "cookie_bad", "action": "block"},
    {"enable": true, "matcher": "needallow", "action": "block"},
    {"enable": true, "matcher": "ua_nregex", "action": "block"}
  ]},
  "redirects": {"enable": true, "rules": [
    {"enable": true, "matcher": "old", "to_uri": "/new"},
    {"enable": true, "matcher": "rre", "replace_re": "^/r/(.*)$", "to_uri": "/s/$1"},
    {"enable": true, "matcher": "same", "to_uri": "/same"},
    {"enable": true, "matcher": "same", "to_uri": "/never"},
    {"enable": true, "matcher": "abs", "to_uri": "https://elsewhere.test/x"}
  ]},
  "uri_rewrites": {"enable": true, "rules": [
    {"enable": true, "matcher": "rw", "replace_re": "^/rw/(.*)$", "to_uri": "/$1"},
    {"enable": true, "matcher": "undefined-name", "replace_re": "^/zz$", "to_uri": "/eq"}
  ]},
  "scheme_lock": {"enable": true, "rules": [{"enable": true, "matcher": "sl", "scheme": "https"}]},
  "browser_verify": {"enable": true, "rules": [{"enable": true, "matcher": "bv"}]},
  "rate_limits": {"enable": true, "rules": [
    {"enable": true, "matcher": "rl", "window_seconds": 60, "max_count": 3, "code": 429, "response": "slow"},
    {"enable": true, "matcher": "rl0", "window_seconds": 60, "max_count": 0, "separate": ["ip", "uri"]},
    {"enable": true, "matcher": "rlc", "window_seconds": 600, "max_count": 50, "code": 429}
  ]},
  "proxy": {"enable": true,
    "upstreams": {
      "hash": {"method": "ip_hash", "nodes": [
        {"scheme": "http", "host": "127.0.0.1", "port": 18091},
        {"scheme": "http", "host": "127.0.0.1", "port": 18092}]},
      "site": {"nodes": [{"scheme": "http", "host": "127.0.0.1", "port": 18093}]},
      "named": {"nodes": [{"scheme": "http", "host": "origin.invalid", "port": 18093, "enable": false}]},
      "rand": {"method": "random", "nodes": [
        {"scheme": "http", "host": "127.0.0.1", "port": 18091, "weight": 1},
        {"scheme": "http", "host": "127.0.0.1", "port": 18092, "weight": 1}]}},
    "rules": [
      {"enable": true, "matcher": "px_hash", "upstream": "hash", "proxy_host": "origin.test"},
      {"enable": true, "matcher": "px_rand", "upstream": "rand"},
      {"enable": true, "matcher": "px_missing", "upstream": "nosuch"},
      {"enable": true, "matcher": "px_bad", "upstream": "named"}
    ]},
  "static_files": {"enable": true, "rules": [
    {"enable": true, "matcher": "st", "root": ")" +
         static_root + R"(", "expires": "1h"}]},
  "summary": {"request_enable": true, "with_host": false, "collect_enable": true,
              "collect_rules": [{"enable": true, "matcher": "api", "collect_name": "api"}]},
  "sites": {"enable": true, "items": [
    {"enable": true, "id": "main", "listen": [18080],
     "server_names": ["good.test", "bad.test", "127.0.0.1"],
     "locations": [{"path": "/", "handler": "proxy", "upstream": "site"}]}
  ]}
})";
}

TEST_F(LuaEngine, RequestTableCountsAndReloads) {
  ASSERT_TRUE(WriteFileInPlace(dir_.Sub("static/static/hello.txt"), "hello static\n", 0644));
  RenderTree(TableBundle(dir_.Sub("static")));
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Master m(Opts());
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();

    struct Case {
      std::string target;
      std::vector<std::string> headers;
      std::string method;
      long code;
      std::string blocked_by;  // the filter matcher expected to decide, if any
      std::string body;        // a piece of the body, or of the Location header for 302
    };
    const Case cases[] = {
        {"/plain", {}, "GET", 200, "", "site-ok"},
        {"/eq", {}, "GET", 403, "uri_eq", "blocked by policy\n"},
        {"/acc", {}, "GET", 200, "", "site-ok"},
        {"/xcontx", {}, "GET", 403, "uri_contains", ""},
        {"/RE12", {}, "GET", 451, "uri_regex", ""},
        {"/re12x", {}, "GET", 200, "", "site-ok"},
        {"/ua-test", {"User-Agent: Mozilla EvilBot/1"}, "GET", 403, "ua_block", ""},
        {"/p", {"Referer: http://spam.example/a"}, "GET", 403, "referer_re", ""},
        {"/hostcheck", {"Host: bad.test"}, "GET", 403, "host_ne", ""},
        {"/hostcheck", {"Host: good.test"}, "GET", 200, "", "site-ok"},
        {"/anything", {}, "DELETE", 405, "method_del", ""},
        {"/ipblock", {}, "GET", 403, "ip_and_uri", ""},
        {"/q?key", {}, "GET", 403, "arg_key", ""},
        {"/q?other=1", {}, "GET", 200, "", "site-ok"},
        {"/f?flag", {}, "GET", 200, "", "site-ok"},
        {"/f?flag=true", {}, "GET", 403, "arg_flag", ""},
        {"/f?flag=no&flag=true", {}, "GET", 403, "arg_flag", ""},
        {"/h", {"X-Test: block"}, "GET", 403, "header_x", ""},
        {"/h", {"X-Test: fine"}, "GET", 200, "", "site-ok"},
        {"/c", {"Cookie: a=1; sess=badvalue"}, "GET", 403, "cookie_bad", ""},
        {"/c", {"Cookie: sess=good; x=bad"}, "GET", 200, "", "site-ok"},
        {"/c", {"Cookie: sess=bad1; sess=good"}, "GET", 200, "", "site-ok"},
        {"/needallow", {}, "GET", 403, "needallow", ""},
        {"/needallow", {"X-Allow: 1"}, "GET", 200, "", "site-ok"},
        {"/ua", {"User-Agent: curl/8"}, "GET", 200, "", "site-ok"},
        {"/ua", {"User-Agent: wget"}, "GET", 403, "ua_nregex", ""},
        {"/old?a=1", {}, "GET", 302, "", "http://127.0.0.1/new?a=1"},
        {"/r/abc", {}, "GET", 302, "", "http://127.0.0.1/s/abc"},
        {"/same", {}, "GET", 200, "", "site-ok"},
        {"/abs", {}, "GET", 302, "", "https://elsewhere.test/x"},
        {"/rw/eq", {}, "GET", 403, "uri_eq", "blocked by policy"},
        {"/zz", {}, "GET", 403, "uri_eq", ""},
        {"/secure?s=1", {}, "GET", 302, "", "https://127.0.0.1/secure?s=1"},
        {"/secure", {"X-Forwarded-Proto: https"}, "GET", 200, "", "site-ok"},
        {"/pxm", {}, "GET", 200, "", "site-ok"},
        {"/static/hello.txt", {}, "GET", 200, "", "hello static"},
        {"/api/v1", {}, "GET", 200, "", "site-ok"},
    };
    std::map<std::string, int64_t> want_blocks;
    for (const auto& c : cases) {
      Reply r = Get(kPort, c.target, c.headers, c.method);
      std::string what = c.method + " " + c.target + (c.headers.empty() ? "" : " " + c.headers[0]);
      EXPECT_EQ(r.code, c.code) << what << "\n" << r.headers << r.body;
      if (c.code == 302) {
        EXPECT_EQ(HeaderValue(r, "location"), c.body) << what;
      } else if (!c.body.empty()) {
        EXPECT_THAT(r.body, HasSubstr(c.body)) << what;
      }
      if (!c.blocked_by.empty()) ++want_blocks[c.blocked_by];
    }
    // The named response carries its content type.
    EXPECT_EQ(HeaderValue(Get(kPort, "/eq"), "content-type"), "text/x-blocked");
    ++want_blocks["uri_eq"];
    // Static files come with the rule's expiry.
    EXPECT_EQ(HeaderValue(Get(kPort, "/static/hello.txt"), "cache-control"), "max-age=3600");
    EXPECT_EQ(Get(kPort, "/static/missing.txt").code, 404);

    // Rate limits: three requests of the window pass, the fourth is refused;
    // with max_count 0 only the first passes.
    std::vector<long> rl;
    for (int i = 0; i < 5; ++i) rl.push_back(Get(kPort, "/rl").code);
    EXPECT_EQ(rl, (std::vector<long>{200, 200, 200, 429, 429}));
    EXPECT_EQ(Get(kPort, "/rl").body, "slow down\n");
    EXPECT_EQ(Get(kPort, "/rl0").code, 200);
    EXPECT_EQ(Get(kPort, "/rl0").code, 503);

    // Browser verification: a redirect with the cookie, then passage with it;
    // a cookie that is not the node's own digest does not pass.
    Reply first = Get(kPort, "/bv?x=1", {"User-Agent: ua-one"});
    EXPECT_EQ(first.code, 302);
    EXPECT_EQ(HeaderValue(first, "location"), "http://127.0.0.1/bv?x=1");
    std::string set_cookie = HeaderValue(first, "set-cookie");
    ASSERT_THAT(set_cookie, ::testing::MatchesRegex("norvale_verify=[0-9a-f]{40}; path=/"));
    std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    EXPECT_EQ(Get(kPort, "/bv", {"User-Agent: ua-one", "Cookie: " + cookie}).code, 200);
    // Bound to the User-Agent: another client's cookie does not pass.
    EXPECT_EQ(Get(kPort, "/bv", {"User-Agent: ua-two", "Cookie: " + cookie}).code, 302);
    EXPECT_EQ(Get(kPort, "/bv", {"User-Agent: ua-one", "Cookie: norvale_verify=00"}).code, 302);

    // Proxying through the balancer: ip_hash keeps one node for this client
    // (CRC-32 of the address modulo the weight sum), random spreads.
    std::string hashed = Crc32("127.0.0.1") % 2 == 0 ? "origin-a" : "origin-b";
    for (int i = 0; i < 4; ++i) {
      Reply r = Get(kPort, "/pxh/p");
      EXPECT_EQ(r.code, 200) << r.body;
      EXPECT_EQ(r.body, hashed + " /pxh/p origin.test\n");
    }
    std::set<std::string> seen;
    for (int i = 0; i < 40; ++i) {
      Reply r = Get(kPort, "/pxr", {"Host: good.test"});
      EXPECT_EQ(r.code, 200);
      EXPECT_THAT(r.body, HasSubstr(" /pxr good.test\n"));
      seen.insert(r.body.substr(0, 8));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"origin-a", "origin-b"}));

    // Many requests at once on both workers: no count is lost, and a window
    // lets exactly max_count requests pass.
    auto conc = GetConcurrently(kPort, "/conc", 300, 32);
    EXPECT_EQ(std::count(conc.begin(), conc.end(), 200L), 300);
    auto limited = GetConcurrently(kPort, "/rlc", 200, 32);
    EXPECT_EQ(std::count(limited.begin(), limited.end(), 200L), 50);
    EXPECT_EQ(std::count(limited.begin(), limited.end(), 429L), 150);

    int64_t blocks = 0;
    for (const auto& [k, n] : want_blocks) blocks += n;
    Json s = WaitSnapshot([&](Json j) {
      Json& ev = j["events"];
      Json& uri = j["summary"]["uri"];
      for (const auto& [k, n] : want_blocks) {
        if (Count(ev["filter_blocked_total"], k) < n) return false;
      }
      return Count(ev, "waf_events_total") >= blocks &&
             Count(ev["rate_limited_total"], "rl") >= 3 &&
             Count(ev["rate_limited_total"], "rl0") >= 1 &&
             Count(ev["rate_limited_total"], "rlc") >= 150 &&
             Count(ev, "browser_verify_challenged_total") >= 3 &&
             Count(uri["/conc"], "count") >= 300 && Count(uri["/conc"]["status"], "200") >= 300 &&
             Count(uri["/pxr"], "count") >= 40 && Count(uri["/pxr"]["status"], "200") >= 40 &&
             Count(uri["/eq"], "count") >= 4 && Count(uri["/plain"], "count") >= 1 &&
             Count(uri["/bv"], "count") >= 4 &&
             Count(j["summary"]["collect"]["api"], "count") >= 1 &&
             Count(j["status"], "traffic_write_bytes") > 0;
    });
    const Json& ev = s["events"];
    std::map<std::string, int64_t> got_blocks;
    for (auto it = ev["filter_blocked_total"].begin(); it != ev["filter_blocked_total"].end();
         ++it) {
      got_blocks[it.key()] = it.value().get<int64_t>();
    }
    EXPECT_EQ(got_blocks, want_blocks);
    EXPECT_EQ(Count(ev, "waf_events_total"), blocks);
    EXPECT_EQ(ev["rate_limited_total"], Json::parse(R"({"rl":3,"rl0":1,"rlc":150})"));
    EXPECT_EQ(Count(s["summary"]["uri"]["/conc"], "count"), 300);
    EXPECT_EQ(s["summary"]["uri"]["/conc"]["status"], Json::parse(R"({"200":300})"));
    EXPECT_EQ(Count(ev, "browser_verify_challenged_total"), 3);
    // Proxied requests are counted once, under the original path.
    EXPECT_EQ(Count(s["summary"]["uri"]["/pxr"], "count"), 40);
    EXPECT_EQ(s["summary"]["uri"]["/pxr"]["status"], Json::parse(R"({"200":40})"));
    // Rewritten requests count under the new path.
    EXPECT_EQ(Count(s["summary"]["uri"]["/eq"], "count"), 4);
    EXPECT_EQ(s["summary"]["uri"].count("/rw/eq"), 0u);
    EXPECT_EQ(Count(s["summary"]["collect"]["api"], "count"), 1);
    EXPECT_EQ(s["summary"]["uri"].count("/api/v1"), 0u);
    const Json& st = s["status"];
    EXPECT_TRUE(st["requests_total"]["2xx"].is_number_integer());
    EXPECT_GT(Count(st, "traffic_write_bytes"), 0);
    EXPECT_TRUE(st["connections"].contains("active")) << st.dump();
    int64_t total = 0;
    for (const char* c : {"1xx", "2xx", "3xx", "4xx", "5xx"})
      total += Count(st["requests_total"], c);
    int64_t plain_before = Count(s["summary"]["uri"]["/plain"], "count");
    EXPECT_EQ(plain_before, 1);

    // The snapshot goes on after reloads, and the counts survive them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.Reload()) << m.ErrorLog();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(kPort, "/after-reload").code, 200);
    // The totals are read before the paths: wait for both.
    auto after_total = [](Json j) {
      int64_t n = 0;
      for (const char* c : {"1xx", "2xx", "3xx", "4xx", "5xx"}) {
        n += Count(j["status"]["requests_total"], c);
      }
      return n;
    };
    Json after = WaitSnapshot([&](Json j) {
      return Count(j["summary"]["uri"]["/after-reload"], "count") >= 5 &&
             after_total(j) >= total + 5;
    });
    EXPECT_EQ(Count(after["summary"]["uri"]["/after-reload"], "count"), 5);
    EXPECT_EQ(Count(after["summary"]["uri"]["/plain"], "count"), plain_before);
    EXPECT_GE(after_total(after), total + 5);

    // Every event line is one JSON object with the six keys.
    auto lines = EventLines(EventsPath());
    int64_t filter_lines = 0, bv_lines = 0, rate_lines = 0;
    for (const auto& l : lines) {
      for (const char* k : {"ts", "kind", "rule", "uri", "ip", "host"}) {
        EXPECT_TRUE(l.contains(k)) << l.dump();
      }
      EXPECT_TRUE(l["ts"].is_number_integer()) << l.dump();
      std::string kind = l.value("kind", "");
      filter_lines += kind == "filter";
      bv_lines += kind == "browser_verify";
      rate_lines += kind == "rate";
      if (kind == "filter" && l.value("rule", "") == "host_ne") {
        EXPECT_EQ(l.value("host", ""), "bad.test");
        EXPECT_EQ(l.value("ip", ""), "127.0.0.1");
        EXPECT_EQ(l.value("uri", ""), "/hostcheck");
      }
    }
    EXPECT_EQ(filter_lines, blocks);
    EXPECT_EQ(bv_lines, 3);
    EXPECT_EQ(rate_lines, 154);
    // No engine message and no Lua error in any log (the missing static file
    // leaves its own open() error).
    std::string log = m.ErrorLog();
    EXPECT_THAT(log, ::testing::Not(HasSubstr("norvale:"))) << log;
    EXPECT_THAT(log, ::testing::Not(HasSubstr("lua"))) << log;

    // A node the balancer may not take (a name, which no render judged as
    // an address): status 500 and the engine's message.
    EXPECT_EQ(Get(kPort, "/pxbad").code, 500);
    EXPECT_THAT(
        m.ErrorLog(),
        HasSubstr("norvale: upstream peer origin.invalid:18093 refused: not a judged node"));
    m.Stop();
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// A policy.json whose absent members are written as null, and an events log
// that is rotated once it reaches its cap.
TEST_F(LuaEngine, NullMembersAndBoundedEventsLog) {
  // The tree of a policy with the features the hand-written document below
  // uses, so that their hooks are rendered.
  RenderTree(
      R"({"proxy": {"upstreams": {"site": {"nodes": [{"host": "127.0.0.1", "port": 18093}]}}},
    "filter": {"enable": true, "rules": [{"enable": true, "matcher": "n", "action": "block"}]},
    "uri_rewrites": {"enable": true, "rules": [{"enable": true, "matcher": "n", "to_uri": "/n"}]},
    "sites": {"enable": true, "items": [
    {"enable": true, "id": "main", "listen": [18080],
     "locations": [{"path": "/", "handler": "proxy", "upstream": "site"}]}]}})");
  WriteGenerated("lua-policy/policy.json", R"({
    "matchers": {"n": {"uri": {"operator": "eq", "value": "/n"}, "ip": null, "args": null}},
    "responses": null,
    "filter": {"enable": true, "rules": [
      null,
      {"enable": true, "matcher": "n", "action": null, "code": null, "response": null}]},
    "rate_limits": {"enable": true, "rules": null},
    "redirects": {"enable": true, "rules": null},
    "uri_rewrites": {"enable": true, "rules": [{"enable": true, "matcher": "n", "replace_re": null, "to_uri": "/n"}]},
    "browser_verify": null,
    "proxy": {"enable": true, "upstreams": null, "rules": [{"enable": true, "matcher": "n", "upstream": null}]},
    "static_files": {"enable": null, "rules": null},
    "summary": {"request_enable": true, "with_host": true, "collect_enable": true, "collect_rules": null},
    "sites": {"items": null},
    "anti_ddos": null
  })");
  // A small cap so that a few blocked requests rotate the log.
  auto lua = ReadFile(dir_.Sub("generated/lua-policy/norvale_policy.lua"));
  ASSERT_TRUE(lua);
  const std::string cap_line = "_M.events_max_bytes = 67108864\n";
  std::size_t at = lua->find(cap_line);
  ASSERT_NE(at, std::string::npos);
  std::string small = *lua;
  small.replace(at, cap_line.size(), "_M.events_max_bytes = 1000\n");
  WriteGenerated("lua-policy/norvale_policy.lua", small);

  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Master m(Opts());
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    EXPECT_EQ(Get(kPort, "/other").body, "site-ok /other\n");
    for (int i = 0; i < 30; ++i) EXPECT_EQ(Get(kPort, "/n", {"Host: h.test"}).code, 403);
    Json s = WaitSnapshot([](Json j) {
      return Count(j["events"]["filter_blocked_total"], "n") >= 30 &&
             Count(j["events"]["filter_blocked_total_by_host"]["h.test"], "n") >= 30 &&
             Count(j["status"]["requests_total_by_host"]["h.test"], "4xx") >= 30 &&
             Count(j["summary"]["uri"]["h.test/n"], "count") >= 30;
    });
    EXPECT_EQ(Count(s["events"]["filter_blocked_total"], "n"), 30);
    EXPECT_EQ(s["events"]["filter_blocked_total_by_host"], Json::parse(R"({"h.test":{"n":30}})"));
    EXPECT_EQ(s["status"]["requests_total_by_host"]["h.test"], Json::parse(R"({"4xx":30})"));
    EXPECT_EQ(Count(s["summary"]["uri"]["h.test/n"], "count"), 30);
    std::string log = m.ErrorLog();
    EXPECT_THAT(log, ::testing::Not(HasSubstr("[error]"))) << log;
    EXPECT_THAT(log, ::testing::Not(HasSubstr("lua"))) << log;

    struct stat cur {
    }, old{};
    ASSERT_EQ(stat(EventsPath().c_str(), &cur), 0);
    ASSERT_EQ(stat((EventsPath() + ".1").c_str(), &old), 0);
    EXPECT_LE(cur.st_size, 1000);
    EXPECT_LE(old.st_size, 1000);
    auto kept = EventLines(EventsPath());
    auto rotated = EventLines(EventsPath() + ".1");
    EXPECT_FALSE(kept.empty());
    EXPECT_FALSE(rotated.empty());
    EXPECT_LT(kept.size() + rotated.size(), 30u);  // older lines were dropped
    m.Stop();
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// The anti-DDoS gate with a stand-in gate module that reports the difficulty
// it was asked for: auto protection raises it with the per-second count.
TEST_F(LuaEngine, AntiDDoSDifficultyFollowsTheRate) {
  auto bundle = [](bool under_attack) {
    return fmt::format(R"({{
    "anti_ddos": {{"enable": false, "secret": "s3cret", "difficulty": 3, "auto_protection": true,
                  "auto_threshold_rps": 10, "under_attack_mode": {}}},
    "summary": {{"request_enable": true}},
    "proxy": {{"upstreams": {{"site": {{"nodes": [{{"host": "127.0.0.1", "port": 18093}}]}}}}}},
    "sites": {{"enable": true, "items": [
      {{"enable": true, "id": "prot", "listen": [18080], "primary_host": "Prot.Test",
       "server_names": ["prot.test", "alias.test"], "ddos_protection": true,
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "site"}}]}},
      {{"enable": true, "id": "open", "listen": [18081], "server_names": ["open.test"],
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "site"}}]}},
      {{"enable": false, "id": "off", "listen": [18082], "server_names": ["off.test"],
       "ddos_protection": true}}]}}}})",
                       under_attack ? "true" : "false");
  };
  const std::string gate = R"(local _M = {}
function _M.check(d)
  ngx.header["X-Gate"] = d .. "@" .. ngx.time()
  if ngx.var.arg_deny then return ngx.exit(403) end
end
return _M
)";
  RenderTree(bundle(false));
  WriteGenerated("lua-policy/pow_gatekeeper.lua", gate);

  // Difficulties of a burst, checked per second: the n-th request of a
  // second (from 0) saw the count n.
  auto check_burst = [&](int base, int n, const std::function<int(int, int)>& want) {
    std::map<std::string, int> index;
    for (int i = 0; i < n; ++i) {
      Reply r = Get(kPort, "/", {"Host: prot.test"});
      EXPECT_EQ(r.code, 200);
      std::string g = HeaderValue(r, "x-gate");
      std::size_t at = g.find('@');
      ASSERT_NE(at, std::string::npos) << r.headers;
      int seen = index[g.substr(at + 1)]++;
      EXPECT_EQ(std::stoi(g.substr(0, at)), want(base, seen)) << "request " << i;
    }
  };
  auto auto_rule = [](int base, int seen) {
    int d = base + (seen >= 10 ? 2 : seen >= 5 ? 1 : 0);
    return d > 7 ? 7 : d;
  };

  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Master m(Opts(1));
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    check_burst(3, 25, auto_rule);
    // The blocks of other sites pass untouched.
    Reply open = Get(18081, "/", {"Host: open.test"});
    EXPECT_EQ(open.body, "site-ok /\n");
    EXPECT_EQ(HeaderValue(open, "x-gate"), "");
    EXPECT_EQ(HeaderValue(Get(18082, "/", {"Host: off.test"}), "x-gate"), "");
    // Whatever Host a request of the protected block names, it is gated.
    EXPECT_NE(HeaderValue(Get(kPort, "/", {"Host: ALIAS.test"}), "x-gate"), "");
    // Refused by the gate: challenged, not verified.
    EXPECT_EQ(Get(kPort, "/?deny=1", {"Host: prot.test"}).code, 403);
    const std::time_t last_counted = std::time(nullptr);
    Json s = WaitSnapshot([](Json j) {
      return Count(j["events"], "anti_ddos_challenged_total") >= 27 &&
             Count(j["events"], "anti_ddos_verified_total") >= 26;
    });
    EXPECT_EQ(Count(s["events"], "anti_ddos_challenged_total"), 27);
    EXPECT_EQ(Count(s["events"], "anti_ddos_verified_total"), 26);
    EXPECT_EQ(Count(s["events"], "anti_ddos_rate_limited_total"), 0);

    // Under attack: at least 5, and 7 once the threshold is reached.
    RenderTree(bundle(true));
    WriteGenerated("lua-policy/pow_gatekeeper.lua", gate);
    ASSERT_TRUE(m.Reload()) << m.ErrorLog();
    // The rate is counted per second of nginx's own clock, which a test
    // cannot move: the next burst starts in a second no earlier request saw.
    ASSERT_TRUE(Eventually([&] { return std::time(nullptr) > last_counted; }));
    check_burst(5, 15, auto_rule);

    // Without the gate module requests pass and the error log says why.
    ASSERT_EQ(::unlink(dir_.Sub("generated/lua-policy/pow_gatekeeper.lua").c_str()), 0);
    ASSERT_TRUE(m.Reload()) << m.ErrorLog();
    Reply r = Get(kPort, "/", {"Host: prot.test"});
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "site-ok /\n");
    EXPECT_THAT(m.ErrorLog(), HasSubstr("norvale: pow_gatekeeper unavailable: "));
    m.Stop();
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// Counts reach the snapshot through each worker's batch and the list of
// counters, which the flush walks a slice at a time: with more distinct
// paths than one slice holds, every one of them is there with its count,
// also when a reload ends the workers right after the requests (their
// batches are written as they exit).
TEST_F(LuaEngine, EveryDistinctPathReachesTheSnapshot) {
  RenderTree(
      R"({"proxy": {"upstreams": {"site": {"nodes": [{"host": "127.0.0.1", "port": 18093}]}}},
    "summary": {"request_enable": true},
    "sites": {"enable": true, "items": [
    {"enable": true, "id": "main", "listen": [18080],
     "locations": [{"path": "/", "handler": "proxy", "upstream": "site"}]}]}})");
  constexpr int kPaths = 1300;
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Master m(Opts());
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    for (int i = 0; i < kPaths; ++i) {
      ASSERT_EQ(Get(kPort, fmt::format("/p/{}", i)).code, 200) << i;
    }
    ASSERT_EQ(Get(kPort, "/p/0").code, 200);
    ASSERT_TRUE(m.Reload()) << m.ErrorLog();
    Json s = WaitSnapshot([&](Json j) {
      return Count(j["status"]["requests_total"], "2xx") >= kPaths + 1 &&
             j["summary"]["uri"].size() >= static_cast<std::size_t>(kPaths);
    });
    EXPECT_EQ(Count(s["status"]["requests_total"], "2xx"), kPaths + 1);
    const Json& uri = s["summary"]["uri"];
    EXPECT_EQ(uri.size(), static_cast<std::size_t>(kPaths));
    for (int i = 0; i < kPaths; ++i) {
      std::string k = fmt::format("/p/{}", i);
      ASSERT_TRUE(uri.contains(k)) << k;
      int64_t want = i == 0 ? 2 : 1;
      EXPECT_EQ(Count(uri[k], "count"), want) << k;
      EXPECT_EQ(Count(uri[k]["status"], "200"), want) << k;
      EXPECT_GT(Count(uri[k], "size"), 0) << k;
    }
    m.Stop();
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// A plain search is charged its value's length times the target's bytes
// over 128, a cheap test 32 steps: the search of a 4,001-byte target in a
// 7,900-byte User-Agent and the path's test then take 247,002 steps. A
// request allowed exactly that many passes; one step fewer and it is
// refused before the second rule is tried.
TEST_F(LuaEngine, ALongSearchIsChargedItsLength) {
  RenderTree(fmt::format(R"({{
  "matchers": {{
    "search": {{"user_agent": {{"operator": "contains", "value": "{}d"}}}},
    "never": {{"uri": {{"operator": "eq", "value": "/never"}}}}
  }},
  "filter": {{"enable": true, "rules": [
    {{"enable": true, "matcher": "search", "action": "block", "code": 456}},
    {{"enable": true, "matcher": "never", "action": "block", "code": 457}}
  ]}},
  "proxy": {{"upstreams": {{"site": {{"nodes": [{{"host": "127.0.0.1", "port": 18093}}]}}}}}},
  "sites": {{"enable": true, "items": [
    {{"enable": true, "id": "main", "listen": [18080],
     "locations": [{{"path": "/", "handler": "proxy", "upstream": "site"}}]}}]}}}})",
                         std::string(4000, 'c')));
  const int64_t steps = 32 + 7900 * 4001 / 128 + 32;
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto [allowed, code] : {std::pair<int64_t, long>{steps, 200}, {steps - 1, 403}}) {
      SetRequestSteps(allowed);
      Master m(Opts());
      ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
      Reply r = Get(kPort, "/ua", {"User-Agent: " + std::string(7900, 'c')});
      EXPECT_EQ(r.code, code) << allowed << "\n" << r.headers << r.body;
      m.Stop();
      if (code == 403) {
        EXPECT_THAT(m.ErrorLog(),
                    HasSubstr(fmt::format(
                        "exhausted the matching bound ({} steps counted, {} allowed); refused",
                        steps, allowed)))
            << m.ErrorLog();
      } else {
        EXPECT_THAT(m.ErrorLog(), ::testing::Not(HasSubstr("exhausted"))) << m.ErrorLog();
      }
    }
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// Requests shaped to slip past a rule: the argument or header that matters
// after a hundred others, a cookie written with spaces, a pattern that does
// not compile (never a match); requests that make a pattern backtrack past
// its run's limit, or repeat values and rules until their matching passes
// the request's steps, which are refused whatever the rules would decide;
// and decoded paths copied into the Location of redirects.
TEST_F(LuaEngine, HostileRequestsMeetTheirRules) {
  std::string cheap_rules;
  for (int i = 0; i < 1000; ++i) {
    cheap_rules += R"(,
    {"enable": true, "matcher": "cheap", "action": "block", "code": 455})";
  }
  // Searches whose cost grows with the value and the target: each one of a
  // long User-Agent made of the same letter takes far longer than a cheap
  // test, though none matches.
  std::string search_matchers, search_rules;
  for (int i = 0; i < 300; ++i) {
    search_matchers += fmt::format(R"(,
    "search{}": {{"user_agent": {{"operator": "contains", "value": "{}d{}"}}}})",
                                   i, std::string(2000, 'c'), i);
    search_rules += fmt::format(R"(,
    {{"enable": true, "matcher": "search{}", "action": "block", "code": 456}})",
                                i);
  }
  RenderTree(R"({
  "matchers": {
    "sqli_arg": {"args": {"name_operator": "eq", "name_value": "q", "operator": "contains", "value": "union select"}},
    "evil_header": {"header": {"name_operator": "eq", "name_value": "x-evil", "operator": "exist"}},
    "bad_role": {"cookie": {"name_operator": "eq", "name_value": "role", "operator": "eq", "value": "bad"}},
    "slow_ua": {"user_agent": {"operator": "regex", "value": "^(a+)+$|KILLME"}},
    "broken": {"uri": {"operator": "regex", "value": "^/bad("}, "method": {"operator": "eq", "value": "PUT"}},
    "broken_accept": {"uri": {"operator": "regex", "value": "^/acc("}},
    "acc": {"uri": {"operator": "eq", "value": "/acc"}},
    "sl": {"uri": {"operator": "regex", "value": "^/secure"}},
    "bv": {"uri": {"operator": "regex", "value": "^/bv"}},
    "rre": {"uri": {"operator": "regex", "value": "^/r/"}},
    "bt_header": {"header": {"name_operator": "eq", "name_value": "x-bt", "operator": "regex", "value": "^(a+)+$"}},
    "bt_arg": {"args": {"name_operator": "eq", "name_value": "bt", "operator": "regex", "value": "^(a+)+$"}},
    "bt_cookie": {"cookie": {"name_operator": "regex", "name_value": "^bt[0-9]+$", "operator": "regex", "value": "^(a+)+$"}},
    "bt_alt": {"uri": {"operator": "eq", "value": "/alt"}, "user_agent": {"operator": "regex", "value": "(?:a|a){0,11}[bc]"}},
    "bt_alt_short": {"header": {"name_operator": "eq", "name_value": "x-alt", "operator": "regex", "value": "(?:a|a){0,11}[bc]"}},
    "scan": {"header": {"name_operator": "eq", "name_value": "x-scan", "operator": "regex", "value": "a.*b"}},
    "slash_end": {"header": {"name_operator": "eq", "name_value": "x-slash", "operator": "regex", "value": "(?:(?:\\w+-)+\\w+\\.)+bak|(?<=/)$"}},
    "at_start": {"header": {"name_operator": "eq", "name_value": "x-at", "operator": "regex", "value": "\\Ga|(?:a|b)*c"}},
    "bt_loose": {"header": {"name_operator": "eq", "name_value": "x-loose", "operator": "regex", "value": "(a+)+$"}},
    "cheap": {"uri": {"operator": "eq", "value": "/cheap"},
              "header": {"name_operator": "contains", "name_value": "zz", "operator": "eq", "value": "never"}})" +
             search_matchers + R"(
  },
  "filter": {"enable": true, "rules": [
    {"enable": true, "matcher": "broken_accept", "action": "accept"},
    {"enable": true, "matcher": "acc", "action": "block", "code": 409},
    {"enable": true, "matcher": "sqli_arg", "action": "block"},
    {"enable": true, "matcher": "evil_header", "action": "block"},
    {"enable": true, "matcher": "bad_role", "action": "block"},
    {"enable": true, "matcher": "slow_ua", "action": "block", "code": 406},
    {"enable": true, "matcher": "broken", "action": "block", "code": 405},
    {"enable": true, "matcher": "bt_header", "action": "block", "code": 452},
    {"enable": true, "matcher": "bt_arg", "action": "block", "code": 453},
    {"enable": true, "matcher": "bt_cookie", "action": "block", "code": 454},
    {"enable": true, "matcher": "bt_alt", "action": "block", "code": 451},
    {"enable": true, "matcher": "bt_loose", "action": "block", "code": 448},
    {"enable": true, "matcher": "bt_alt_short", "action": "block", "code": 447},
    {"enable": true, "matcher": "scan", "action": "block", "code": 446},
    {"enable": true, "matcher": "slash_end", "action": "block", "code": 441},
    {"enable": true, "matcher": "at_start", "action": "block", "code": 443})" +
             cheap_rules + search_rules + R"(
  ]},
  "scheme_lock": {"enable": true, "rules": [{"enable": true, "matcher": "sl", "scheme": "https"}]},
  "browser_verify": {"enable": true, "rules": [{"enable": true, "matcher": "bv"}]},
  "redirects": {"enable": true, "rules": [
    {"enable": true, "matcher": "rre", "replace_re": "^/r/(.*)$", "to_uri": "/s/$1"}]},
  "proxy": {"upstreams": {"site": {"nodes": [{"host": "127.0.0.1", "port": 18093}]}}},
  "sites": {"enable": true, "items": [
    {"enable": true, "id": "main", "listen": [18080],
     "locations": [{"path": "/", "handler": "proxy", "upstream": "site"}]}]}})");
  // Past the match limit: the pattern backtracks over every split of the a's.
  const std::string slow = std::string(20, 'a') + "!";
  auto repeated = [](int n, const std::string& line, const std::string& last) {
    std::vector<std::string> v(static_cast<std::size_t>(n - 1), line);
    v.push_back(last);
    return v;
  };
  std::vector<std::string> pads750;
  for (int i = 0; i < 750; ++i) pads750.push_back(fmt::format("X-Pad-{}: 1", i));
  std::string slow_args, plain_args, slow_cookies;
  for (int i = 0; i < 250; ++i) {
    slow_args += fmt::format("{}bt={}", i ? "&" : "", slow);
    plain_args += fmt::format("{}bt=b", i ? "&" : "");
    slow_cookies += fmt::format("{}bt{}={}", i ? "; " : "Cookie: ", i, slow);
  }
  std::string args100, args300;
  for (int i = 0; i < 300; ++i) (i < 100 ? args100 : args300) += fmt::format("p{}=1&", i);
  args300 = args100 + args300;
  std::vector<std::string> headers150;
  for (int i = 0; i < 150; ++i) headers150.push_back(fmt::format("X-Pad-{}: 1", i));
  auto with = [](std::vector<std::string> v, const std::string& h) {
    v.push_back(h);
    return v;
  };
  const std::string slow_ua = "User-Agent: " + std::string(40, 'a') + "!KILLME";
  std::string cookie_pad = "Cookie: ";
  for (int i = 0; i < 10; ++i) cookie_pad += fmt::format("{}pad{}=1", i ? "; " : "", i);

  // Long values against unanchored patterns, which are tried from every
  // starting point: runs of a's just short of what the match limit stops at
  // one starting point, and text of the same length neither pattern can
  // match anywhere.
  // (Led by an x, which the rule on a's alone gives up on at once.)
  const std::string alt_ua = "User-Agent: x" + std::string(7900, 'a');
  std::string loose, text;
  for (int i = 0; i < 600; ++i) loose += std::string(12, 'a') + "!";
  while (text.size() < 7800) text += "Mozilla/5.0 (X11; Linux x86_64) ";
  const std::string loose_h = "X-Loose: " + loose;
  const std::string alt_short_h = "X-Alt: " + std::string(256, 'a');
  const std::string text_short_h = "X-Alt: " + text.substr(0, 256);
  const std::string text_h = "X-Loose: " + text;

  std::string words;
  for (int i = 0; i < 40; ++i) words += "foo-bar-";
  const std::string long_ua_c = "User-Agent: " + std::string(7900, 'c');
  struct Case {
    std::string what;
    std::string target;
    std::vector<std::string> headers;
    std::string method;
    long code;
    std::string location;  // for 302
  };
  // The engine as rendered, and with steps enough for any request, so that
  // only each run's own limit bounds it.
  auto rendered = ReadFile(dir_.Sub("generated/lua-policy/norvale_policy.lua"));
  ASSERT_TRUE(rendered);
  auto run = [&](std::optional<int64_t> steps, const std::vector<Case>& cases) {
    if (steps) {
      SetRequestSteps(*steps);
    } else {
      WriteGenerated("lua-policy/norvale_policy.lua", *rendered);
    }
    Master m(Opts());
    EXPECT_TRUE(m.Start(kPort)) << m.ErrorLog();
    for (const auto& c : cases) {
      Reply r = Get(kPort, c.target, c.headers, c.method);
      EXPECT_EQ(r.code, c.code) << c.what << " (steps " << steps.value_or(-1) << ")\n"
                                << r.headers << r.body;
      if (c.code == 302) {
        // The reply's headers are read lower-cased.
        EXPECT_EQ(HeaderValue(r, "location"), LowerASCII(c.location)) << c.what;
      }
    }
    m.Stop();
    return m.ErrorLog();
  };

  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // 403 without a rule's code: the request was refused for its matching.
    const std::vector<Case> per_run = {
        {"argument alone", "/a?q=1%20union%20select%202", {}, "GET", 403, ""},
        {"argument after 100", "/a?" + args100 + "q=1%20union%20select%202", {}, "GET", 403, ""},
        {"argument after 300", "/a?" + args300 + "q=1%20union%20select%202", {}, "GET", 403, ""},
        {"300 harmless arguments", "/a?" + args300 + "q=1", {}, "GET", 200, ""},
        {"argument spaced by plus signs", "/a?q=1+union+select+2", {}, "GET", 403, ""},
        {"argument name encoded", "/a?%71=1%20union%20select%202", {}, "GET", 403, ""},
        {"argument given twice, the second bad",
         "/a?q=1&q=1%20union%20select%202",
         {},
         "GET",
         403,
         ""},
        {"header alone", "/h", {"X-Evil: 1"}, "GET", 403, ""},
        {"header name in capitals", "/h", {"X-EVIL: 1"}, "GET", 403, ""},
        {"cookie in a second Cookie line",
         "/c",
         {"Cookie: a=1", "Cookie: role=bad"},
         "GET",
         403,
         ""},
        {"cookie after 200 pairs over 20 Cookie lines", "/c",
         with(std::vector<std::string>(20, cookie_pad), "Cookie: role=bad"), "GET", 403, ""},
        {"header after 150", "/h", with(headers150, "X-Evil: 1"), "GET", 403, ""},
        {"150 harmless headers", "/h", headers150, "GET", 200, ""},
        {"cookie", "/c", {"Cookie: role=bad"}, "GET", 403, ""},
        {"cookie spaced", "/c", {"Cookie: role = bad"}, "GET", 403, ""},
        {"cookie spaced among others", "/c", {"Cookie: a=1;  role =bad  ; b=2"}, "GET", 403, ""},
        {"cookie with tab", "/c", {"Cookie: x=1;\trole\t=\tbad"}, "GET", 403, ""},
        {"other cookie value", "/c", {"Cookie: role = badge"}, "GET", 200, ""},
        {"pattern past its run's limit", "/u", {slow_ua}, "GET", 403, ""},
        {"pattern matching", "/u", {"User-Agent: x KILLME"}, "GET", 406, ""},
        {"pattern not matching", "/u", {"User-Agent: Mozilla/5.0"}, "GET", 200, ""},
        {"pattern that does not compile", "/x", {}, "PUT", 200, ""},
        {"accept rule with a broken pattern", "/acc", {}, "GET", 409, ""},
        {"scheme lock, quote and brackets",
         "/secure/%22%3E%3Cx",
         {},
         "GET",
         302,
         "https://127.0.0.1/secure/%22%3E%3Cx"},
        {"scheme lock, decoded ? # % and space",
         "/secure/a%3Fb%23c%25d%20e?k=v",
         {},
         "GET",
         302,
         "https://127.0.0.1/secure/a%3Fb%23c%25d%20e?k=v"},
        {"scheme lock, outside ASCII",
         "/secure/%C3%A9",
         {},
         "GET",
         302,
         "https://127.0.0.1/secure/%C3%A9"},
        {"browser verification",
         "/bv/%22%3E%3Cx%0d%0aX:1?y=1",
         {},
         "GET",
         302,
         "http://127.0.0.1/bv/%22%3E%3Cx%0D%0AX:1?y=1"},
        {"redirect capture", "/r/%22%3E%3Cx", {}, "GET", 302, "http://127.0.0.1/s/%22%3E%3Cx"},
        {"one matching value among 749 that do not", "/h", repeated(750, "X-Bt: b", "X-Bt: aaaa"),
         "GET", 452, ""},
        {"a value past its run's limit before the matching one", "/h",
         repeated(750, "X-Bt: " + slow, "X-Bt: aaaa"), "GET", 403, ""},
        {"250 values, none matching", "/h", repeated(250, "X-Bt: b", "X-Bt: b"), "GET", 200, ""},
        {"250 arguments past the limit", "/a?" + slow_args, {}, "GET", 403, ""},
        {"250 arguments, none matching", "/a?" + plain_args, {}, "GET", 200, ""},
        {"250 cookie pairs past the limit", "/c", {slow_cookies}, "GET", 403, ""},
        {"a thousand cheap rules over 750 headers", "/cheap", pads750, "GET", 200, ""},
        {"300 searches in a long User-Agent", "/ua", {long_ua_c}, "GET", 200, ""},
        {"long value, the alternation matching after 20 a's",
         "/alt",
         {"User-Agent: x" + std::string(20, 'a') + "b" + std::string(7000, 'x')},
         "GET",
         451,
         ""},
        {"long value, 20 a's then no match",
         "/alt",
         {"User-Agent: x" + std::string(20, 'a') + "!" + std::string(7000, 'x')},
         "GET",
         200,
         ""},
        {"long value ending in the matching empty stretch",
         "/h",
         {"X-Slash: /" + words + "/"},
         "GET",
         441,
         ""},
        {"long value, nothing at its end", "/h", {"X-Slash: /" + words + "x"}, "GET", 200, ""},
        {"pattern held to the value's start, matching elsewhere",
         "/h",
         {"X-At: xx" + std::string(300, 'a')},
         "GET",
         200,
         ""},
        {"pattern held to the value's start, matching there",
         "/h",
         {"X-At: a" + std::string(300, 'x')},
         "GET",
         443,
         ""},
        {"long path replaced",
         "/r/" + std::string(3000, 'x'),
         {},
         "GET",
         302,
         "http://127.0.0.1/s/" + std::string(3000, 'x')},
        // Every position of a long value costs a few thousand steps: the
        // run passes its limit long before the value's end.
        {"7.9 kB User-Agent of a's, alternation", "/alt", {alt_ua}, "GET", 403, ""},
        {"7.9 kB of a's then the matching b", "/alt", {alt_ua + "b"}, "GET", 403, ""},
        {"short matching User-Agent", "/alt", {"User-Agent: aab"}, "GET", 451, ""},
        {"7.8 kB User-Agent of text, alternation", "/alt", {"User-Agent: " + text}, "GET", 200, ""},
        {"three 7.8 kB values, unanchored", "/h", {loose_h, loose_h, loose_h}, "GET", 403, ""},
        {"one matching value after two 7.8 kB texts",
         "/h",
         {text_h, text_h, "X-Loose: aaaa"},
         "GET",
         448,
         ""},
        {"three 7.8 kB texts, unanchored", "/h", {text_h, text_h, text_h}, "GET", 200, ""},
        {"64 256-byte values of a's, alternation", "/h", repeated(64, alt_short_h, alt_short_h),
         "GET", 403, ""},
        {"64 256-byte texts, alternation", "/h", repeated(64, text_short_h, text_short_h), "GET",
         200, ""},
        {"7.8 kB of a's, a repeat of any character",
         "/h",
         {"X-Scan: " + std::string(7800, 'a')},
         "GET",
         200,
         ""},
        {"a matching value, a repeat of any character",
         "/h",
         {"X-Scan: " + text + "ab"},
         "GET",
         446,
         ""},
    };
    std::string log = run(int64_t{1} << 50, per_run);
    EXPECT_THAT(log, HasSubstr(R"(norvale: regex "^\/bad(" failed: does not compile: )")) << log;
    EXPECT_THAT(log, HasSubstr(R"(norvale: regex "^\/acc(" failed: does not compile: )")) << log;
    EXPECT_THAT(log, HasSubstr("exhausted the matching bound")) << log;

    // Within the request's steps as rendered: values and rules repeated
    // until their sum passes the bound are refused, and requests of
    // ordinary size with the same rules pass.
    log = run(
        std::nullopt,
        {
            {"a thousand cheap rules over 750 headers", "/cheap", pads750, "GET", 403, ""},
            {"a thousand cheap rules over a few headers", "/cheap", {"X-Pad: 1"}, "GET", 200, ""},
            {"300 searches in a long User-Agent", "/ua", {long_ua_c}, "GET", 403, ""},
            {"300 searches passing over a short User-Agent",
             "/ua",
             {"User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0"},
             "GET",
             200,
             ""},
            {"150 harmless headers", "/h", headers150, "GET", 200, ""},
            {"300 harmless arguments", "/a?" + args300 + "q=1", {}, "GET", 200, ""},
            {"64 256-byte texts, alternation", "/h", repeated(64, text_short_h, text_short_h),
             "GET", 200, ""},
        });
    EXPECT_THAT(log, HasSubstr(fmt::format(" allowed); refused"))) << log;
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// The members of a bundle that serve one proxied site on kPort, to close a
// policy's JSON object: `{"filter": ..., ` + kProxiedSite.
constexpr const char* kProxiedSite =
    R"("proxy": {"upstreams": {"site": {"nodes": [{"host": "127.0.0.1", "port": 18093}]}}},
  "sites": {"enable": true, "items": [
    {"enable": true, "id": "main", "listen": [18080],
     "locations": [{"path": "/", "handler": "proxy", "upstream": "site"}]}]}})";

// A site whose policy holds n blocking rules, each a pattern on the path:
// by default anchored at its start, or `pattern` with the rule's number.
std::string UriRegexRules(int n, std::string_view pattern = "^/blocked/{}/[a-z]+\\\\.php$") {
  std::string matchers, rules;
  for (int i = 0; i < n; ++i) {
    matchers += fmt::format(R"({}"b{}": {{"uri": {{"operator": "regex", "value": "{}"}}}})",
                            i ? ",\n" : "", i, fmt::format(fmt::runtime(pattern), i));
    rules +=
        fmt::format(R"({}{{"enable": true, "matcher": "b{}", "action": "block", "code": 451}})",
                    i ? ",\n" : "", i);
  }
  return fmt::format(R"({{"matchers": {{{}}},
  "filter": {{"enable": true, "rules": [{}]}}, {})",
                     matchers, rules, kProxiedSite);
}

// With n pattern rules on the path that GET /index.html never matches, at
// every size the renderer accepts, no harmless request is refused: the first
// requests the workers serve after a start and after a reload included, each
// on a fresh connection. The last rule still blocks what it names.
TEST_F(LuaEngine, RuleSetSizesRefuseNoHarmlessRequest) {
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (int n : {10, 100, 1000, 5000}) {
      RenderTree(UriRegexRules(n));
      Master m(Opts());
      ASSERT_TRUE(m.Start(kPort)) << n << ": " << m.ErrorLog();
      const std::vector<std::string> ua = {
          "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"};
      // A long path, as nginx accepts one: a pattern anchored at its start
      // decides it at the first bytes, whatever its length.
      std::string long_path;
      while (long_path.size() < 6000) long_path += "/catalogue/winter-boots";
      auto harmless = [&](const char* when) {
        for (int i = 0; i < 30; ++i) {
          const std::string target = i % 3 == 2   ? "/index.html?page=2&sort=name"
                                     : i % 3 == 1 ? long_path
                                                  : "/index.html";
          Reply r = Get(kPort, target, ua);
          ASSERT_EQ(r.code, 200) << n << " rules, request " << i << " " << when << "\n" << r.body;
        }
      };
      harmless("after the start");
      EXPECT_EQ(Get(kPort, fmt::format("/blocked/{}/admin.php", n - 1)).code, 451) << n;
      ASSERT_TRUE(m.Reload()) << m.ErrorLog();
      harmless("after a reload");
      m.Stop();
      EXPECT_THAT(m.ErrorLog(), ::testing::Not(HasSubstr("norvale:"))) << n << " rules\n"
                                                                       << m.ErrorLog();
    }
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// Rules searching anywhere in the path walk the whole of a long one, a few
// steps a byte: a path of words as long as nginx takes, which none of them
// matches, passes a rule set of a size the renderer accepts, and the last
// rule still blocks what it names.
TEST_F(LuaEngine, SearchesAnywhereInALongPathRefuseNoHarmlessRequest) {
  std::string path;
  while (path.size() < 6000) path += "/shop/products/winter-boots";
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (int n : {100, 300}) {
      RenderTree(UriRegexRules(n, "/adm{}/[a-z]+\\\\.php"));
      Master m(Opts(1));
      ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
      for (std::size_t len : {2000, 6000}) {
        Reply r = Get(kPort, path.substr(0, len));
        EXPECT_EQ(r.code, 200) << n << " rules, a " << len << "-byte path\n" << r.body;
      }
      EXPECT_EQ(Get(kPort, fmt::format("/x/adm{}/index.php", n - 1)).code, 451) << n;
      m.Stop();
      EXPECT_THAT(m.ErrorLog(), ::testing::Not(HasSubstr("norvale:"))) << n << " rules\n"
                                                                       << m.ErrorLog();
    }
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// A pattern the JIT does not compile runs under the interpreter, however it
// came to, and its runs are charged the interpreter's weight (12 a step): a
// (*NO_JIT) setting makes the JIT compile succeed with no code. A path of
// letters makes either pattern run to its last limit (250,000): the request
// is charged twelve times that for the interpreted one, a little more than
// once for the other.
TEST_F(LuaEngine, PatternsLeftToTheInterpreterAreChargedItsWeight) {
  struct Case {
    const char* pattern;
    int64_t least, most;  // the steps logged for the refused request
  };
  const Case cases[] = {
      {"(*NO_JIT)[a-z]+\\\\.php", 12 * 250000, 12 * 400000},
      {"[a-z]+\\\\.php", 250000, 400000},
  };
  const std::string path = "/" + std::string(7000, 'a') + "p";
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const Case& c : cases) {
      RenderTree(UriRegexRules(1, c.pattern));
      auto lua = ReadFile(dir_.Sub("generated/lua-policy/norvale_policy.lua"));
      ASSERT_TRUE(lua);
      auto [code, steps] = OneRequest(*lua, true, path, {});
      EXPECT_EQ(code, 403) << c.pattern;
      ASSERT_TRUE(steps) << c.pattern;
      EXPECT_GE(*steps, c.least) << c.pattern;
      EXPECT_LE(*steps, c.most) << c.pattern;
    }
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// A run the pattern library fails for a reason other than the bound (a
// UTF pattern given bytes that are not UTF-8) decides nothing: the
// condition is not a match, for nregex as for regex, so an accepting rule
// written with nregex lets no request skip the rules after it. A pattern
// that sets its own lower limit could never be decided: it is never a
// match, rather than every request exhausting the bound on it.
TEST_F(LuaEngine, ARunTheLibraryFailsIsNoMatch) {
  RenderTree(R"({
  "matchers": {
    "outside": {"uri": {"operator": "nregex", "value": "(*UTF)^/"}},
    "inside": {"uri": {"operator": "regex", "value": "(*UTF)^/x"}},
    "secret": {"uri": {"operator": "regex", "value": "secret"}},
    "own_limit": {"uri": {"operator": "regex", "value": "(*LIMIT_MATCH=1)[0-9]"}}
  },
  "filter": {"enable": true, "rules": [
    {"enable": true, "matcher": "own_limit", "action": "block", "code": 454},
    {"enable": true, "matcher": "outside", "action": "accept"},
    {"enable": true, "matcher": "inside", "action": "block", "code": 452},
    {"enable": true, "matcher": "secret", "action": "block", "code": 453}]},)" +
             std::string(kProxiedSite));
  struct Case {
    const char* target;
    long code;
  };
  const Case cases[] = {
      {"/secret%FF", 453}, {"/x%FF", 200}, {"/x", 452}, {"/secret", 453}, {"/page%C3%A9", 200},
  };
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Master m(Opts(1));
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    for (const Case& c : cases) EXPECT_EQ(Get(kPort, c.target).code, c.code) << c.target;
    m.Stop();
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// ^(\w+\s?)*$ backtracks without end over a value that is not all words; a
// 45-byte argument or a 53-byte header once cost tens of milliseconds a run.
// Every run has a limit: what the engine counted for the request stays
// within one run's limit where the request is allowed far more, and within
// the request's steps where such values repeat. Values it can decide still
// meet the rule.
TEST_F(LuaEngine, BacktrackingShapesStayWithinTheBound) {
  RenderTree(R"({
  "matchers": {
    "words_arg": {"args": {"name_operator": "eq", "name_value": "q", "operator": "regex", "value": "^(\\w+\\s?)*$"}},
    "words_header": {"header": {"name_operator": "eq", "name_value": "x-words", "operator": "regex", "value": "^(\\w+\\s?)*$"}}
  },
  "filter": {"enable": true, "rules": [
    {"enable": true, "matcher": "words_arg", "action": "block", "code": 452},
    {"enable": true, "matcher": "words_header", "action": "block", "code": 453}]},)" +
             std::string(kProxiedSite));
  const std::string arg45 = std::string(44, 'a') + "%21";  // 44 letters and "!"
  const std::string header53 = "X-Words: " + std::string(52, 'a') + "!";
  std::string words4k;
  while (words4k.size() < 4000) words4k += "ab ";
  std::string args40;
  for (int i = 0; i < 40; ++i) args40 += fmt::format("{}q={}", i ? "&" : "", arg45);
  // What one run over n bytes can take at most: the base of the call and
  // its look for a literal, a first try under 64 steps, the tries under
  // 64 + 2n steps growing sixteenfold, and the last one under the run's
  // limit of 250,000.
  auto one_run = [](int64_t n) {
    return 128 + n / 16 + 64 + (64 + 2 * n) * (1 + 16 + 256) + 250000;
  };
  const int64_t request = 4000000 + 128;
  struct Case {
    std::string what;
    std::string target;
    std::vector<std::string> headers;
    bool rendered_steps;  // else far more steps than any run takes
    long code;
    int64_t most_steps;  // 0: not refused
  };
  const Case cases[] = {
      {"a 45-byte argument", "/a?q=" + arg45, {}, false, 403, one_run(45)},
      {"a 53-byte header", "/h", {header53}, false, 403, one_run(53)},
      {"40 such arguments", "/a?" + args40, {}, true, 403, request},
      {"40 such headers", "/h", std::vector<std::string>(40, header53), true, 403, request},
      {"an argument of words", "/a?q=hello%20world", {}, true, 452, 0},
      {"a header of words", "/h", {"X-Words: hello world"}, true, 453, 0},
      {"an argument it can decide", "/a?q=ab-cd", {}, true, 200, 0},
      // Each word is a turn of the group: a long value of words needs the
      // pattern library more stack than its default.
      {"a 4 kB header of words", "/h", {"X-Words: " + words4k}, true, 453, 0},
  };
  auto rendered = ReadFile(dir_.Sub("generated/lua-policy/norvale_policy.lua"));
  ASSERT_TRUE(rendered);
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const Case& c : cases) {
      auto [code, steps] = OneRequest(*rendered, !c.rendered_steps, c.target, c.headers);
      EXPECT_EQ(code, c.code) << c.what;
      if (c.most_steps == 0) {
        EXPECT_EQ(steps, std::nullopt) << c.what;
        continue;
      }
      ASSERT_TRUE(steps) << c.what;
      EXPECT_LE(*steps, c.most_steps) << c.what;
      EXPECT_GT(*steps, 250000) << c.what;  // one run went as far as its limit
    }
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// A snapshot round on a full file system fails at the flush of its
// buffered writes: the last snapshot stays whole where it is, no temporary
// file is left to hold the space, and once space is free the next round
// writes the counts it missed.
TEST_F(LuaEngine, FullDiskKeepsTheLastSnapshot) {
  RenderTree(R"({"summary": {"request_enable": true}, )" + std::string(kProxiedSite));
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string telemetry = dir_.Sub("telemetry");
    ASSERT_EQ(::mount("nv-full", telemetry.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << errno;
    Master m(Opts());
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    ASSERT_EQ(Get(kPort, "/first").code, 200);
    WaitSnapshot([](Json j) { return Count(j["summary"]["uri"]["/first"], "count") >= 1; });
    auto last = ReadFile(SummaryPath());
    ASSERT_TRUE(last);

    // Fill what is left of the file system.
    const std::string filler = telemetry + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);

    for (int i = 0; i < 20; ++i) ASSERT_EQ(Get(kPort, fmt::format("/p/{}", i)).code, 200);
    auto failures = [&] {
      std::string log = m.ErrorLog();
      std::size_t n = 0;
      for (std::size_t at = log.find("norvale: telemetry flush failed: "); at != std::string::npos;
           at = log.find("norvale: telemetry flush failed: ", at + 1)) {
        ++n;
      }
      return n;
    };
    // Every read while the rounds fail finds the last snapshot, whole.
    bool kept = true;
    ASSERT_TRUE(Eventually(
        [&] {
          auto now = ReadFile(SummaryPath());
          kept = kept && now && *now == *last;
          return failures() >= 2;
        },
        std::chrono::seconds(20)))
        << m.ErrorLog();
    EXPECT_TRUE(kept) << *ReadFile(SummaryPath());
    EXPECT_EQ(*ReadFile(SummaryPath()), *last);
    EXPECT_FALSE(FileExists(SummaryPath() + ".tmp"));

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    Json s = WaitSnapshot([](Json j) { return Count(j["summary"]["uri"]["/p/19"], "count") >= 1; });
    EXPECT_EQ(Count(s["summary"]["uri"]["/first"], "count"), 1);
    m.Stop();
    ::umount(telemetry.c_str());
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// The policy, which holds the proof-of-work secret, is read by the master
// at configuration load: with policy.json root's alone (0600) and workers
// that run as another user, its rules are in force.
TEST_F(LuaEngine, PolicyIsReadByTheMasterAlone) {
  RenderTree(R"({
  "matchers": {"admin": {"uri": {"operator": "regex", "value": "^/admin"}}},
  "filter": {"enable": true, "rules": [{"enable": true, "matcher": "admin", "action": "block", "code": 451}]},
  "anti_ddos": {"secret": "kept-from-workers"},)" +
             std::string(kProxiedSite));
  const std::string policy = dir_.Sub("generated/lua-policy/policy.json");
  ASSERT_EQ(::chown(policy.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(policy.c_str(), 0600), 0);
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    MasterOptions o = Opts();
    o.user = "nobody nogroup";
    Master m(o);
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    // A worker drops root a moment after it is forked.
    const std::regex root_uid(R"(\nUid:\s+0\s)");
    EXPECT_TRUE(Eventually([&] {
      std::vector<pid_t> workers = m.WorkerPids();
      return !workers.empty() && std::all_of(workers.begin(), workers.end(), [&](pid_t w) {
        auto status = ReadFile(fmt::format("/proc/{}/status", w));
        return status && !std::regex_search(*status, root_uid);
      });
    })) << "the workers run as root";
    EXPECT_EQ(Get(kPort, "/admin/x").code, 451);
    EXPECT_EQ(Get(kPort, "/index.html").code, 200);
    ASSERT_TRUE(m.Reload()) << m.ErrorLog();
    EXPECT_EQ(Get(kPort, "/admin/x").code, 451);
    m.Stop();
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// Redirect replacements run under the bound like every pattern, and read
// their template as before: groups by number with or without braces, "$$"
// for a dollar sign, an empty match replaced between every byte, and a
// template that names a group otherwise left out (the rule changes
// nothing).
TEST_F(LuaEngine, ReplacementTemplates) {
  RenderTree(R"({
  "matchers": {
    "t1": {"uri": {"operator": "regex", "value": "^/t1/"}},
    "t2": {"uri": {"operator": "regex", "value": "^/t2/"}},
    "t3": {"uri": {"operator": "regex", "value": "^/t3/"}},
    "t4": {"uri": {"operator": "regex", "value": "^/t4/"}},
    "t5": {"uri": {"operator": "regex", "value": "^/t5/"}}
  },
  "redirects": {"enable": true, "rules": [
    {"enable": true, "matcher": "t1", "replace_re": "^/t1/(a)(b)(z)?$", "to_uri": "/x/${2}$1$3$$"},
    {"enable": true, "matcher": "t2", "replace_re": "x*", "to_uri": "-"},
    {"enable": true, "matcher": "t3", "replace_re": "a", "to_uri": "b$0"},
    {"enable": true, "matcher": "t4", "replace_re": "^/t4/(?<n>.*)$", "to_uri": "/y/${n}"},
    {"enable": true, "matcher": "t5", "replace_re": "^/t5/A", "to_uri": "/z/"}
  ]},)" + std::string(kProxiedSite));
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Master m(Opts(1));
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    struct Case {
      std::string target;
      long code;
      std::string location;
    };
    const Case cases[] = {
        {"/t1/ab", 302, "http://127.0.0.1/x/ba$"},
        {"/t2/abc", 302, "http://127.0.0.1-/-t-2-/-a-b-c-"},
        {"/t3/aa", 302, "http://127.0.0.1/t3/baba"},
        {"/t4/q", 200, ""},
        // Redirect patterns tell letter case apart.
        {"/t5/a", 200, ""},
        {"/t5/Ab", 302, "http://127.0.0.1/z/b"},
    };
    for (const auto& c : cases) {
      Reply r = Get(kPort, c.target);
      EXPECT_EQ(r.code, c.code) << c.target << "\n" << r.headers << r.body;
      EXPECT_EQ(HeaderValue(r, "location"), c.location) << c.target;
    }
    m.Stop();
    EXPECT_THAT(m.ErrorLog(), HasSubstr("its to_uri names a group other than by number"));
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// Patterns written the way operators write them, scanning from wherever
// they start to the end of the value (.*word.*): the engine's search tries
// each position of a value, and there a leading .* runs to the end again
// from every one of them. A harmless value of a few hundred bytes to a few
// kilobytes passes such rules untouched, and the rules still find what they
// name; a rewrite whose pattern reads the whole path keeps working on a long
// one.
TEST_F(LuaEngine, PatternsThatScanToTheEndPassLongHarmlessValues) {
  RenderTree(R"json({
  "matchers": {
    "ua": {"user_agent": {"operator": "regex", "value": ".*\\.\\./.*"}},
    "ref": {"referer": {"operator": "regex", "value": ".*(wp-admin|xmlrpc)\\.php.*"}},
    "arg": {"args": {"name_operator": "regex", "name_value": ".*", "operator": "regex", "value": ".*<script.*"}},
    "old": {"uri": {"operator": "regex", "value": "^/old/"}}
  },
  "filter": {"enable": true, "rules": [
    {"enable": true, "matcher": "ua", "action": "block", "code": 452},
    {"enable": true, "matcher": "ref", "action": "block", "code": 453},
    {"enable": true, "matcher": "arg", "action": "block", "code": 454}]},
  "uri_rewrites": {"enable": true, "rules": [
    {"enable": true, "matcher": "old", "replace_re": ".*/old/(.*)", "to_uri": "/$1"}]},)json" +
             std::string(kProxiedSite));
  // Text of the given length made of a repeated piece.
  auto text = [](std::string piece, std::size_t n) {
    std::string out;
    while (out.size() < n) out += piece;
    out.resize(n);
    return out;
  };
  struct Case {
    std::string what;
    std::string target;
    std::vector<std::string> headers;
    long code;
  };
  std::vector<Case> cases;
  for (std::size_t n : {300, 1000, 2000, 7000}) {
    cases.push_back({fmt::format("a {}-byte Referer", n),
                     "/index.html",
                     {"Referer: https://shop.example/search?q=" +
                      text("red%20shoes&utm_source=newsletter&", n)},
                     200});
    cases.push_back(
        {fmt::format("a {}-byte User-Agent", n),
         "/index.html",
         {"User-Agent: Mozilla/5.0 " + text("AppleWebKit/537.36 (KHTML, like Gecko) ", n)},
         200});
    cases.push_back({fmt::format("a {}-byte argument", n),
                     "/search?q=" + text("winter%20boots%20", n),
                     {},
                     200});
    cases.push_back({fmt::format("a {}-byte path rewritten", n),
                     "/old/" + text("catalogue/", n) + "x",
                     {},
                     200});
  }
  cases.push_back({"a User-Agent that climbs", "/index.html", {"User-Agent: x/../../etc"}, 452});
  cases.push_back({"a Referer from an admin page",
                   "/index.html",
                   {"Referer: https://a.example/" + text("p/", 3000) + "wp-admin.php?x=1"},
                   453});
  cases.push_back(
      {"an argument with a script", "/s?a=1&q=" + text("x", 3000) + "%3Cscript%3E", {}, 454});
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Master m(Opts(1));
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    for (const Case& c : cases) {
      Reply r = Get(kPort, c.target, c.headers);
      EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.body;
      if (c.code == 200 && c.target.starts_with("/old/")) {
        // The origin sees the path the rewrite made.
        EXPECT_THAT(r.body, HasSubstr("site-ok /catalogue/")) << c.what;
      }
    }
    m.Stop();
    EXPECT_THAT(m.ErrorLog(), ::testing::Not(HasSubstr("norvale:"))) << m.ErrorLog();
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

// A repeat of one character followed by a literal ([a-z]+\.php) over a
// value of letters steps back through the whole repeat at every position:
// the square of the value's length in work. Every such step counts: with
// the request allowed far more than one run, a path or a header of 7,000
// letters is refused once one run reaches its limit, and with the rendered
// bound four such headers are refused too. The rules still decide the
// values they name, and a harmless path of words passes.
TEST_F(LuaEngine, StepsBackIntoARepeatAreCounted) {
  RenderTree(R"json({
  "matchers": {
    "php": {"uri": {"operator": "regex", "value": "[a-z]+\\.(php|asp)"}},
    "hdr": {"header": {"name_operator": "regex", "name_value": "^x-", "operator": "regex", "value": "\\w+\\.php"}}
  },
  "filter": {"enable": true, "rules": [
    {"enable": true, "matcher": "php", "action": "block", "code": 454},
    {"enable": true, "matcher": "hdr", "action": "block", "code": 455}]},)json" +
             std::string(kProxiedSite));
  const std::string letters(7000, 'a');
  std::vector<std::string> four;
  for (const char* name : {"X-A", "X-B", "X-C", "X-D"}) {
    four.push_back(fmt::format("{}: {}p", name, letters));
  }
  std::string words;
  while (words.size() < 4000) words += "/catalogue/winter-boots";
  struct Case {
    std::string what;
    std::string target;
    std::vector<std::string> headers;
    bool rendered_steps;  // else far more steps than any run takes
    long code;
    bool refused;
  };
  const Case cases[] = {
      {"a path of letters", "/" + letters + "p", {}, false, 403, true},
      {"a header of letters", "/x", {"X-A: " + letters + "p"}, false, 403, true},
      {"four headers of letters", "/x", four, true, 403, true},
      {"a path of words", words, {}, true, 200, false},
      {"a php path", "/admin.php", {}, true, 454, false},
      {"a php header", "/x", {"X-Script: index.php"}, true, 455, false},
  };
  auto rendered = ReadFile(dir_.Sub("generated/lua-policy/norvale_policy.lua"));
  ASSERT_TRUE(rendered);
  auto body = [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const Case& c : cases) {
      auto [code, steps] = OneRequest(*rendered, !c.rendered_steps, c.target, c.headers);
      EXPECT_EQ(code, c.code) << c.what;
      if (!c.refused) {
        EXPECT_EQ(steps, std::nullopt) << c.what;
        continue;
      }
      ASSERT_TRUE(steps) << c.what;
      EXPECT_GT(*steps, 250000) << c.what;  // a run went as far as its limit
    }
  };
  NV_RUN_IN_NETNS_MOUNT({ body(); });
}

}  // namespace
}  // namespace nv::testing::nginx
