// Lines per second through logmask::Line on the kinds of lines the agent
// ships: nginx access-log JSON lines, plain error-log lines, and PEM blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "logmask/logmask.h"

namespace {

std::vector<std::string> AccessLines(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string uri = i % 10 == 0 ? "/login?token=abc" + std::to_string(i) + "&next=%2F"
                                  : "/static/app." + std::to_string(i) + ".js?v=3";
    out.push_back(
        R"({"ts":"2026-12-14T10:00:)" + std::to_string(10 + i % 50) +
        R"(Z","app_id":"shop-main","request_id":"f3a9c1d2e4b5)" + std::to_string(i) +
        R"(","host":"shop.example.com","remote_addr":"203.0.113.)" + std::to_string(i % 250) +
        R"(","method":"GET","uri":")" + uri +
        R"(","status":200,"bytes":5120,"request_time":0.004,"ssl_protocol":"TLSv1.3",)"
        R"j("http_user_agent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)",)j"
        R"("http_referer":"https://shop.example.com/","remote_user":"-","ssl_cipher":"TLS_AES_128_GCM_SHA256",)"
        R"("upstream_cache_status":"HIT","sent_http_content_type":"application/javascript",)"
        R"("server_protocol":"HTTP/2.0"})");
  }
  return out;
}

std::vector<std::string> ErrorLines(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string tail = i % 8 == 0
                           ? ", request: \"GET /api?api_key=k" + std::to_string(i) +
                                 " HTTP/1.1\", host: \"shop.example.com\""
                           : ", request: \"GET /index.html HTTP/1.1\", host: \"shop.example.com\"";
    out.push_back("2026/12/14 10:00:00 [error] 1234#1234: *" + std::to_string(i) +
                  " upstream timed out (110: Connection timed out) while reading response header "
                  "from upstream, client: 203.0.113.7, server: shop.example.com" +
                  tail + ", upstream: \"http://10.0.0.5:8080/\"");
  }
  return out;
}

std::vector<std::string> PemLines(int n) {
  std::string body;
  for (int i = 0; i < 20; ++i)
    body += "MIIBszCCAVmgAwIBAgIUQ2Fyb2xpbmVBcmNoaXZlQ2VydGlmaWNhdGVGb28wCgYI\n";
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("loaded certificate -----BEGIN CERTIFICATE-----\n" + body +
                  "-----END CERTIFICATE----- and key -----BEGIN PRIVATE KEY-----\n" + body +
                  "-----END PRIVATE KEY-----");
  }
  return out;
}

void Run(benchmark::State& state, const std::vector<std::string>& lines,
         std::string (*mask)(std::string_view) = nv::logmask::Line) {
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(mask(l));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_AccessJSON(benchmark::State& state) { Run(state, AccessLines(1000)); }
void BM_ErrorText(benchmark::State& state) { Run(state, ErrorLines(1000)); }
void BM_PEM(benchmark::State& state) { Run(state, PemLines(100)); }
// The mix a node ships: mostly access lines, some errors, a rare PEM block.
void BM_Mixed(benchmark::State& state) {
  auto lines = AccessLines(800);
  for (auto& l : ErrorLines(195)) lines.push_back(std::move(l));
  for (auto& l : PemLines(5)) lines.push_back(std::move(l));
  Run(state, lines);
}

// Text, as diagnostics and configuration excerpts use it: journal lines
// of which one in eight carries a credential in one of its forms.
void BM_TextJournal(benchmark::State& state) {
  const char* secret_forms[] = {"password=hunter2", "X-Api-Key: AKIA0000", R"({"password":"pw"})",
                                "postgres://u:pw@db/app"};
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    std::string tail = i % 8 == 0 ? secret_forms[(i / 8) % 4] : "upstream timed out (110)";
    lines.push_back("Dec 15 10:00:" + std::to_string(10 + i % 50) + " node app[" +
                    std::to_string(i) + "]: request failed, " + tail);
  }
  Run(state, lines, nv::logmask::Text);
}

// MaskSecrets over a 512 KB request record built to make a careless pass
// quadratic: secret names by the thousand with no delimiter after them.
void BM_MaskSecretsHostile(benchmark::State& state) {
  const char* units[] = {"password=",
                         "found within REQUEST_COOKIES:a: Matched Data: x ",
                         "proxy_set_header Authorization x ",
                         "http://u:p@h:/",
                         "Content-Disposition: form-data; name=password\n\nx ",
                         "u:p@",
                         "--password ",
                         "Bearer ",
                         "set $token ",
                         "SecRule ARGS:password ",
                         R"({"type":"password","value":"x",)",
                         "-----BEGIN RSA PRIVATE KEY-----",
                         "password = \"",
                         "secure_link_md5 ",
                         "the password is ",
                         "eyJa\nb\\nc",
                         "/reset/a?code=b&",
                         "password aB3dE5fG7 ",
                         "cGFzc3dvcmQ9aHVudGVyMnh5eg== ",
                         "user,password,x\n",
                         "bob:$6$salt$aB3dE5fG7hJ9kL1mN3pQ5rS7 ",
                         // A request body of "+" for blanks and no other escape.
                         "password + + + + ",
                         // Commands whose arguments are read to the line's end.
                         "ACL SETUSER b >x ",
                         "MIGRATE h 1 \"\" 0 5 AUTH x KEYS k ",
                         "C: a1 AUTHENTICATE PLAIN\nS: +\n"};
  std::string record;
  while (record.size() < 512 * 1024) record += units[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(nv::logmask::MaskSecrets(record));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
}

// A tail as the shipping step masks it: all of it at once with Lines, which
// reads each writer's messages across lines, against Line one line at a
// time (the per-line masking it replaces), the masked lines kept until the
// tail is sent either way.
std::vector<std::string> NginxErrorTail(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string message = i % 8 == 0 ? "auth failed for api_key=k" + std::to_string(i)
                                     : "upstream timed out (110: Connection timed out) while "
                                       "reading response header from upstream";
    out.push_back("2026/12/14 10:00:00 [error] 1234#1234: *" + std::to_string(i % 16) + " " +
                  message +
                  ", client: 203.0.113.7, server: shop.example.com, request: \"GET "
                  "/index.html?page=" +
                  std::to_string(i) +
                  " HTTP/1.1\", upstream: "
                  "\"http://10.0.0.5:8080/\", host: \"shop.example.com\"");
  }
  return out;
}
void RunTail(benchmark::State& state, const std::vector<std::string>& lines, bool together) {
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    if (together) {
      benchmark::DoNotOptimize(nv::logmask::Lines(lines));
    } else {
      std::vector<std::string> masked;
      masked.reserve(lines.size());
      for (const auto& l : lines) masked.push_back(nv::logmask::Line(l));
      benchmark::DoNotOptimize(masked);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
void BM_ErrorTailLines(benchmark::State& state) { RunTail(state, NginxErrorTail(200), true); }
void BM_ErrorTailLinePerLine(benchmark::State& state) {
  RunTail(state, NginxErrorTail(200), false);
}
void BM_AccessTailLines(benchmark::State& state) { RunTail(state, AccessLines(200), true); }
void BM_AccessTailLinePerLine(benchmark::State& state) { RunTail(state, AccessLines(200), false); }

BENCHMARK(BM_ErrorTailLines);
BENCHMARK(BM_ErrorTailLinePerLine);
BENCHMARK(BM_AccessTailLines);
BENCHMARK(BM_AccessTailLinePerLine);
BENCHMARK(BM_AccessJSON);
BENCHMARK(BM_ErrorText);
BENCHMARK(BM_PEM);
BENCHMARK(BM_Mixed);
BENCHMARK(BM_TextJournal);
BENCHMARK(BM_MaskSecretsHostile)->DenseRange(0, 24);

// The masker alone over whole audit logs, record by record as the collector
// masks them: the logs named by NV_BENCH_AUDIT_LOGS (paths separated by
// ":"), as bench_modsecurityaudit leaves them with NV_BENCH_KEEP=1. A JSON
// log holds one record a line; a native log's records end with their Z
// section.
void BM_AuditLog(benchmark::State& state) {
  const char* env = std::getenv("NV_BENCH_AUDIT_LOGS");
  if (env == nullptr) {
    state.SkipWithError("NV_BENCH_AUDIT_LOGS is not set");
    return;
  }
  std::vector<std::string> records;
  std::size_t bytes = 0;
  std::string_view paths = env;
  while (!paths.empty()) {
    std::size_t colon = std::min(paths.find(':'), paths.size());
    std::ifstream in(std::string(paths.substr(0, colon)), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    paths.remove_prefix(std::min(colon + 1, paths.size()));
    bool json = !text.empty() && text.front() == '{';
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = json ? text.find('\n', at) : text.find("-Z--\n", at);
      end = end == std::string::npos ? text.size() : end + (json ? 1 : 5);
      records.push_back(text.substr(at, end - at));
      bytes += end - at;
      at = end;
    }
  }
  std::string out;
  for (auto _ : state) {
    for (const auto& r : records) benchmark::DoNotOptimize(nv::logmask::MaskSecretsInto(r, &out));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AuditLog)->Unit(benchmark::kMillisecond);

}  // namespace
