#include "testing/pow_gate/pow_gate_fixture.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"
#include "testing/nginx/nginx_harness.h"

namespace nv::testing::powgate {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::vector<std::string> Reply::All(std::string_view name) const {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < headers.size()) {
    std::size_t end = headers.find('\n', pos);
    if (end == std::string::npos) end = headers.size();
    std::string_view line(headers.data() + pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      out.emplace_back(TrimSpace(line.substr(colon + 1)));
    }
    pos = end + 1;
  }
  return out;
}

std::string Reply::Get(std::string_view name) const {
  auto all = All(name);
  return all.empty() ? "" : all.front();
}

namespace {

Reply RequestURL(const std::string& url, const std::string& method, const std::string& host,
                 const std::vector<std::string>& headers, const std::string& request_target = "",
                 const std::string& source = "", curl_slist* resolve = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  if (!source.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + source).c_str());
  if (resolve != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_slist* list = curl_slist_append(nullptr, ("Host: " + host).c_str());
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Dot segments go out as written: nginx, not the client, resolves them.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (!request_target.empty()) curl_easy_setopt(c, CURLOPT_REQUEST_TARGET, request_target.c_str());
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
  return r;
}

}  // namespace

Reply Request(const std::string& method, const std::string& host, const std::string& target,
              const std::vector<std::string>& headers, bool tls) {
  if (!tls)
    return RequestURL(fmt::format("http://127.0.0.1:{}{}", kPort, target), method, host, headers);
  // As a browser does, the handshake names the site (a handshake that names
  // none is refused).
  curl_slist* resolve =
      curl_slist_append(nullptr, fmt::format("{}:{}:127.0.0.1", host, kTlsPort).c_str());
  Reply r = RequestURL(fmt::format("https://{}:{}{}", host, kTlsPort, target), method, host,
                       headers, "", "", resolve);
  curl_slist_free_all(resolve);
  return r;
}

Reply RequestTarget(const std::string& target, const std::string& host) {
  return RequestURL(fmt::format("http://127.0.0.1:{}/", kPort), "GET", host, {}, target);
}

Reply RequestOnPort(int port, const std::string& method, const std::string& host,
                    const std::string& target, const std::vector<std::string>& headers) {
  return RequestURL(fmt::format("http://127.0.0.1:{}{}", port, target), method, host, headers);
}

Reply RequestFrom(const std::string& source, const std::string& to, int port,
                  const std::string& method, const std::string& host, const std::string& target,
                  const std::vector<std::string>& headers) {
  return RequestURL(fmt::format("http://{}:{}{}", to, port, target), method, host, headers, "",
                    source);
}

void GateFixture::SetUp() {
  if (!FileExists("/usr/sbin/nginx") ||
      !FileExists("/usr/lib/nginx/modules/ngx_http_lua_module.so")) {
    GTEST_SKIP() << "nginx with the Lua module is not installed";
  }
  // nginx's workers must reach every file below the temporary directory.
  chmod(dir_.path().c_str(), 0755);
  for (const char* d : {"generated", "telemetry", "events"}) {
    ASSERT_TRUE(MkdirAll(dir_.Sub(d), 0755));
  }
}

void GateFixture::Render(const std::string& anti_ddos_json, bool tls) {
  std::string tls_site;
  if (tls) {
    ASSERT_TRUE(MkdirAll(dir_.Sub("certs"), 0755));
    ASSERT_TRUE(nginx::MakeSelfSignedPair(dir_.Sub("certs/node-fallback.crt"),
                                          dir_.Sub("certs/node-fallback.key"), 30));
    tls_site = fmt::format(R"(,
      {{"enable": true, "id": "tls", "listen": [{}], "server_names": ["tls.test"],
       "ddos_protection": true, "tls": {{"enable": true}},
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}})",
                           kTlsPort);
  }
  std::string bundle = fmt::format(R"({{
    "anti_ddos": {},
    "proxy": {{"upstreams": {{"origin": {{"nodes": [{{"host": "127.0.0.1", "port": {}}}]}}}}}},
    "sites": {{"enable": true, "items": [
      {{"enable": true, "id": "prot", "listen": [{}], "primary_host": "prot.test",
       "server_names": ["prot.test", "localhost", "*.wild.test"], "ddos_protection": true,
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}},
      {{"enable": true, "id": "open", "listen": [{}], "server_names": ["open.test"],
       "locations": [{{"path": "/", "handler": "proxy", "upstream": "origin"}}]}}{}]}}}})",
                                   anti_ddos_json, kOriginPort, kPort, kPort, tls_site);
  std::string error = RenderBundle(bundle);
  ASSERT_EQ(error, "");
}

std::string GateFixture::RenderBundle(const std::string& bundle) {
  auto policy = nginxpolicy::Parse(bundle);
  if (!policy) return policy.error().message();
  nginxrender::Options o;
  o.ActiveGeneratedDir = dir_.Sub("generated");
  o.SummaryFile = dir_.Sub("telemetry/summary.json");
  o.EventsFile = dir_.Sub("events/policy-events.jsonl");
  o.CertsDir = dir_.Sub("certs");
  o.Clock = &WallClock();
  auto a = nginxrender::Render(*policy, o);
  if (!a) return a.error().message();
  for (const auto& f : a->Files) {
    std::string path = dir_.Sub("generated/" + f.Path);
    if (auto st = MkdirAll(path.substr(0, path.rfind('/')), 0755); !st) return st.error().message();
    if (auto st = WriteFileInPlace(path, f.Content, 0644); !st) return st.error().message();
  }
  return "";
}

nginx::MasterOptions GateFixture::Opts() const {
  return {.prefix = dir_.path(),
          .generated_dir = dir_.Sub("generated"),
          .workers = 2,
          .extra_http = fmt::format(R"(
    server {{
        listen 127.0.0.1:{};
        location / {{ default_type text/html;
            return 200 "<html><head><title>Reached the site</title></head><body>site-ok $uri raw=$request_uri</body></html>"; }}
    }}
)",
                                    kOriginPort)};
}

}  // namespace nv::testing::powgate
