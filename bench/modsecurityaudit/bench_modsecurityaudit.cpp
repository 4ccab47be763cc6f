// Usage: bench_modsecurityaudit [MB...] [--dir DIR] [--baseline PROGRAM [--rounds N]]
//        bench_modsecurityaudit --parse LOG | --digest LOG
//
// Generates, for each size (default 10 and 100 MB), an audit log of that
// many megabytes: half of it records in libmodsecurity's JSON layout, half in
// its native serial layout (two files, as one module writes one format),
// about one record in four carrying credentials to mask. Each size then
// runs in a child process that reads the logs the way the collector does
// (reads of at most kDefaultMaxReadBytes, the carry put before the next
// read) and parses every record. Prints MB/s, events, parse errors and the
// child's peak RSS, so the RSS of the two sizes can be compared.
//
// --baseline PROGRAM times another build of this bench (an earlier
// commit's, say) as whole `--parse` processes on the same logs, in rounds
// alternating with this build's own, and requires the events of both to be
// byte for byte the same (--digest LOG prints a digest of their JSON forms).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "modsecurityaudit/audit.h"
#include "modsecurityaudit/collector.h"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace msa = nv::modsecurityaudit;

std::string JSONRecord(std::mt19937_64& rng, std::uint64_t n) {
  bool creds = n % 4 == 0;
  bool body = n % 8 == 1;
  std::string headers = R"("Host":"shop.example","User-Agent":"Mozilla/5.0 (X11; Linux x86_64) )"
                        R"(AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",)"
                        R"("Accept":"text/html,application/xhtml+xml","Accept-Language":"en-US")";
  if (creds)
    headers += R"(,"Authorization":"Basic dXNlcjpwYXNzd29yZA==","Cookie":"sid=)" +
               std::to_string(rng()) + R"(; theme=dark")";
  return R"({"transaction":{"client_ip":"203.0.113.)" + std::to_string(n % 250) +
         R"(","time_stamp":"Tue Dec 15 11:59:)" + std::to_string(10 + n % 50) +
         R"( 2026","server_id":"0a7c9cdf87fa59e075a6e67be0b6a9e983ecc375","client_port":)" +
         std::to_string(1024 + n % 60000) +
         R"(,"host_ip":"192.0.2.10","host_port":443,"unique_id":")" + std::to_string(rng()) +
         R"(","request":{"method":")" + (body ? "POST" : "GET") +
         R"(","http_version":1.1,"uri":"/search?q=union+select+)" + std::to_string(n) +
         R"(","body":")" + (body ? "user=bob&password=hunter2&q=1" : "") + R"(","headers":{)" +
         headers +
         R"(}},"response":{"http_code":403,"headers":{"Server":"nginx","Content-Type":"text/html",)"
         R"j("Connection":"keep-alive"}},"producer":{"modsecurity":"ModSecurity v3.0.9 (Linux)",)j"
         R"("connector":"ModSecurity-nginx v1.0.3","secrules_engine":"Enabled","components":[]},)"
         R"("messages":[{"message":"SQL Injection Attack Detected via libinjection","details":)"
         R"({"match":"detected SQLi using libinjection.","reference":"v14,1","ruleId":"942100",)"
         R"("file":"/usr/share/modsecurity-crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf",)"
         R"("lineNumber":"46","data":"Matched Data: s&sos found within ARGS:q","severity":"2",)"
         R"("ver":"OWASP_CRS/3.3.4","rev":"","tags":["application-multi","language-multi",)"
         R"("platform-multi","attack-sqli","paranoia-level/1","OWASP_CRS"],"maturity":"0",)"
         R"("accuracy":"0"}}]}})"
         "\n";
}

std::string NativeRecord(std::mt19937_64& rng, std::uint64_t n) {
  bool creds = n % 4 == 0;
  bool body = n % 8 == 1;
  char id[9];
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 8; ++i) id[i] = kAlnum[rng() % 62];
  id[8] = 0;
  std::string b = std::string("---") + id + "---";
  std::string r = b + "A--\n[15/Dec/2026:11:59:" + std::to_string(10 + n % 50) + " +0000] " +
                  std::to_string(rng()) + " 203.0.113." + std::to_string(n % 250) + " " +
                  std::to_string(1024 + n % 60000) + " 192.0.2.10 443\n";
  r += b + "B--\n" + (body ? "POST" : "GET") + " /search?q=union+select+" + std::to_string(n) +
       " HTTP/1.1\nHost: shop.example\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\n"
       "Accept: text/html\n";
  if (creds)
    r += "Authorization: Basic dXNlcjpwYXNzd29yZA==\nCookie: sid=" + std::to_string(rng()) + "\n";
  r += "\n";
  if (body) r += b + "C--\nuser=bob&password=hunter2&q=1\n\n";
  r += b + "F--\nHTTP/1.1 403\nServer: nginx\nContent-Type: text/html\nConnection: keep-alive\n\n";
  r += b +
       "H--\nModSecurity: Access denied with code 403 (phase 2). detected SQLi using "
       "libinjection. [file \"/usr/share/modsecurity-crs/rules/"
       "REQUEST-942-APPLICATION-ATTACK-SQLI.conf\"] [line \"46\"] [id \"942100\"] [rev \"\"] "
       "[msg \"SQL Injection Attack Detected via libinjection\"] [data \"Matched Data: s&sos "
       "found within ARGS:q\"] [severity \"2\"] [ver \"OWASP_CRS/3.3.4\"] [maturity \"0\"] "
       "[accuracy \"0\"] [tag \"application-multi\"] [tag \"attack-sqli\"] [tag "
       "\"OWASP_CRS\"] [hostname \"192.0.2.10\"] [uri \"/search\"] [unique_id \"" +
       std::to_string(rng()) + "\"] [ref \"v14,1\"]\n\n";
  r += b + "Z--\n\n";
  return r;
}

void Generate(const std::string& path, std::size_t bytes, bool json) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(json ? 1 : 2);
  std::size_t written = 0;
  for (std::uint64_t n = 0; written < bytes; ++n) {
    std::string rec = json ? JSONRecord(rng, n) : NativeRecord(rng, n);
    out << rec;
    written += rec.size();
  }
}

struct Totals {
  std::uint64_t bytes = 0, events = 0, errors = 0, masked = 0;
  nv::crypto::Sha256Hasher* digest = nullptr;  // of every event's JSON form, when set
};

// Reads the log as the collector does and parses every read.
void ParseFile(const std::string& path, Totals* t) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::vector<msa::SiteAlias> aliases = {{"shop.example", "shop"}};
  std::string carry, data;
  std::vector<char> buf(static_cast<std::size_t>(msa::kReadPieceBytes));
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    data.assign(carry);
    data.append(buf.data(), static_cast<std::size_t>(n));
    auto r = msa::ParseRecords(data, "auto", msa::kDefaultMaxEventBytes, aliases, "node-1",
                               nv::WallClock());
    t->bytes += static_cast<std::uint64_t>(n);
    t->events += r.Events.size();
    t->errors += static_cast<std::uint64_t>(r.ParseErrors);
    if (t->digest != nullptr) {
      for (const auto& e : r.Events) {
        auto text = msa::EncodeEvent(e);
        t->digest->Update(text ? *text : "unencodable");
        t->digest->Update("\n");
      }
    }
    carry = std::move(r.Carry);
  }
  ::close(fd);
}

// One size in a child process: its peak RSS is the parser's alone.
// One `PROGRAM --parse LOG` as a process: its wall time, peak RSS and what
// it printed.
struct ParseRun {
  double seconds = 0;
  long peak_kib = 0;
  std::string output;
  bool ok = false;
};

ParseRun RunParse(const std::string& program, const char* mode, const std::string& log) {
  ParseRun r;
  int out[2];
  if (::pipe(out) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {program, mode, log};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto start = SteadyClock::now();
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0)
    r.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc != 0) return r;
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  r.peak_kib = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::string SelfPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// This build against the baseline, each log parsed by a whole process, in
// alternating rounds; false when their events differ.
bool CompareWithBaseline(const std::string& baseline, const std::vector<std::string>& logs,
                         std::size_t bytes, int rounds) {
  const std::string self = SelfPath();
  struct Side {
    std::vector<double> seconds;
    long peak_kib = 0;
    std::string output;
    bool ok = true;
  } ours, base;
  auto one = [&](const std::string& program, Side* side) {
    double total = 0;
    std::string output;
    for (const auto& log : logs) {
      ParseRun r = RunParse(program, "--parse", log);
      side->ok = side->ok && r.ok;
      total += r.seconds;
      side->peak_kib = std::max(side->peak_kib, r.peak_kib);
      output += r.output;
    }
    side->seconds.push_back(total);
    if (side->output.empty()) side->output = output;
    if (output != side->output) side->ok = false;
  };
  for (int i = 0; i < rounds; ++i) {
    one(self, &ours);
    one(baseline, &base);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "  whole --parse processes, %d alternating rounds, median: this build %7.1f MB/s (peak RSS "
      "%.1f MB), baseline %7.1f MB/s (peak RSS %.1f MB): %.2fx\n",
      rounds, mb / median(ours.seconds), ours.peak_kib / 1024.0, mb / median(base.seconds),
      base.peak_kib / 1024.0, median(base.seconds) / median(ours.seconds));
  for (const auto& log : logs) {
    ParseRun a = RunParse(self, "--digest", log), b = RunParse(baseline, "--digest", log);
    ours.ok = ours.ok && a.ok;
    base.ok = base.ok && b.ok;
    ours.output += a.output;
    base.output += b.output;
  }
  bool same = ours.ok && base.ok && ours.output == base.output;
  std::printf("  events: %s\n", same ? "identical (count and digest of their JSON forms)"
                                     : "DIFFERENT or a run failed");
  if (!same) {
    std::fprintf(stderr, "this build:\n%sbaseline:\n%s", ours.output.c_str(), base.output.c_str());
  }
  std::fflush(stdout);
  return same;
}

bool RunSize(const std::string& dir, int mb, const std::string& baseline, int rounds) {
  std::string json = dir + "/audit-json-" + std::to_string(mb) + ".log";
  std::string native = dir + "/audit-native-" + std::to_string(mb) + ".log";
  std::size_t half = static_cast<std::size_t>(mb) * 1000 * 1000 / 2;
  Generate(json, half, true);
  Generate(native, half, false);
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    Totals all, tj, tn;
    auto t0 = SteadyClock::now();
    ParseFile(json, &tj);
    auto t1 = SteadyClock::now();
    ParseFile(native, &tn);
    auto t2 = SteadyClock::now();
    auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    char line[512];
    int len = std::snprintf(
        line, sizeof line,
        "%4d MB log: %7.1f MB/s overall (json %7.1f MB/s, native %7.1f MB/s), %llu events, "
        "%llu parse errors",
        mb, (tj.bytes + tn.bytes) / 1e6 / secs(t0, t2), tj.bytes / 1e6 / secs(t0, t1),
        tn.bytes / 1e6 / secs(t1, t2), static_cast<unsigned long long>(tj.events + tn.events),
        static_cast<unsigned long long>(tj.errors + tn.errors));
    (void)!::write(pipefd[1], line, static_cast<std::size_t>(len));
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char line[512] = {};
  ssize_t got = ::read(pipefd[0], line, sizeof line - 1);
  ::close(pipefd[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "run for %d MB failed\n", mb);
    std::exit(1);
  }
  std::printf("%s, peak RSS %.1f MB\n", line, ru.ru_maxrss / 1024.0);
  std::fflush(stdout);
  bool same = true;
  if (!baseline.empty()) {
    same = CompareWithBaseline(baseline, {json, native}, 2 * half, rounds);
  }
  if (!std::getenv("NV_BENCH_KEEP")) {
    ::unlink(json.c_str());
    ::unlink(native.c_str());
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::string dir = "/tmp";
  std::string baseline;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    bool digest = std::strcmp(argv[i], "--digest") == 0;
    if ((digest || std::strcmp(argv[i], "--parse") == 0) && i + 1 < argc) {
      // One log in this process, for a profiler or a comparison; --digest
      // adds a digest of the events' JSON forms.
      nv::crypto::Sha256Hasher hasher;
      Totals t;
      if (digest) t.digest = &hasher;
      ParseFile(argv[++i], &t);
      std::printf("%llu events, %llu parse errors", static_cast<unsigned long long>(t.events),
                  static_cast<unsigned long long>(t.errors));
      if (digest) std::printf(", digest %s", nv::crypto::HexLower(hasher.Final()).c_str());
      std::printf("\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
      baseline = argv[++i];
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {10, 100};
  int status = 0;
  for (int mb : sizes) {
    if (!RunSize(dir, mb, baseline, rounds)) status = 1;
  }
  return status;
}
