// The real ModSecurity module in Debian's nginx, inside a fresh network
// namespace: requests that a one-rule set denies leave audit records (JSON
// on one server, the native serial format on another) that the collector
// reads, masks and spools, also after the log was rotated by rename.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/exec.h"
#include "base/files.h"
#include "modsecurityaudit/collector.h"
#include "testing/netns.h"
#include "testing/nginx/nginx_harness.h"
#include "testing/temp_root.h"

namespace nv::modsecurityaudit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kJSONPort = 18080;
constexpr int kNativePort = 18081;

std::string Rules(const std::string& log, const char* format) {
  return fmt::format(
      "SecRuleEngine On\n"
      "SecRequestBodyAccess On\n"
      "SecAuditEngine RelevantOnly\n"
      "SecAuditLogRelevantStatus \"^(?:5|4(?!04))\"\n"
      "SecAuditLogParts ABCFHZ\n"
      "SecAuditLogType Serial\n"
      "SecAuditLogFormat {}\n"
      "SecAuditLog {}\n"
      "SecRule ARGS:attack \"@streq 1\" "
      "\"id:1001,phase:2,deny,status:403,log,msg:'attack argument',severity:CRITICAL,"
      "tag:'test/attack'\"\n",
      format, log);
}

std::string MainConf(const std::string& d) {
  std::string conf = fmt::format(
      "load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;\n"
      "pid {0}/nginx.pid;\nerror_log {0}/error.log;\nuser root;\nworker_processes 1;\n"
      "events {{ worker_connections 64; }}\nhttp {{\n  access_log {0}/access.log;\n",
      d);
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += fmt::format("  {}_temp_path {}/tmp/{};\n", t, d, t);
  }
  for (const auto& [port, rules] :
       {std::pair{kJSONPort, "rules-json.conf"}, {kNativePort, "rules-native.conf"}}) {
    conf += fmt::format(
        "  server {{\n    listen 127.0.0.1:{};\n    server_name shop.example;\n"
        "    client_max_body_size 16m;\n    modsecurity on;\n    modsecurity_rules_file {}/{};\n"
        "    location / {{ root {}/www; try_files $uri /index.html; }}\n  }}\n",
        port, d, rules, d);
  }
  return conf + "}\n";
}

// One HTTP/1.1 request over loopback; the response status, or -1. Reads
// until the server closes, so nginx has finished the request (its log phase,
// where the audit record is written, included).
int Request(int port, const std::string& target, const std::string& headers,
            const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: shop.example\r\n{}Connection: close\r\n",
                                body.empty() ? "GET" : "POST", target, headers);
  if (!body.empty()) {
    req += fmt::format("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n",
                       body.size());
  }
  req += "\r\n" + body;
  (void)WriteAll(fd, req, "socket");
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (resp.size() < 12 || resp.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::atoi(resp.substr(9, 3).c_str());
}

bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Reads until the spool holds `want` events (the record is written when
// nginx finishes the request, which may trail the response by a moment).
std::vector<Event> ReadUntil(Collector& c, std::size_t want) {
  std::vector<Event> events;
  for (int i = 0; i < 200; ++i) {
    auto n = c.ReadNew();
    EXPECT_TRUE(n.has_value()) << n.error().message();
    events = c.Peek(0).value_or(std::vector<Event>{});
    if (events.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return events;
}

pid_t MasterPid(const std::string& d) {
  auto text = ReadFile(d + "/nginx.pid");
  return text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
}

void StopNginx(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGQUIT);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
}

std::string Raw(const Event& e) { return base64::Decode(e.RawBase64).value_or(""); }

// nginx with both servers in a temporary tree, started inside the network
// namespace of the test and stopped with it.
struct RealNginx {
  explicit RealNginx(const std::string& dir) : d(dir) {}
  ~RealNginx() { StopNginx(master); }
  void Start() {
    auto started =
        exec::Run(Context::Background().WithTimeout(std::chrono::seconds(20)),
                  {.argv = {"nginx", "-p", d, "-c", d + "/main.conf", "-e", d + "/error.log"}});
    ASSERT_TRUE(started.ok()) << started.out;
    master = MasterPid(d);
    ASSERT_GT(master, 0);
    ASSERT_TRUE(WaitForPort(kJSONPort) && WaitForPort(kNativePort));
  }
  Collector NewCollector(const std::string& name) const {
    Collector c(WallClock(), DiskWriter());  // ModSecurity stamps every record
    c.LogPath = d + "/audit." + name + ".log";
    c.CheckpointPath = d + "/var/" + name + "/checkpoint.json";
    c.Spool.Dir = d + "/var/" + name + "/spool";
    c.SiteAliases = BuildSiteAliases({{true, "shop", {"shop.example"}}});
    c.NodeHint = "node-1";
    return c;
  }
  std::string d;
  pid_t master = 0;
};

void WriteTree(nv::testing::TempDir& dir) {
  const std::string d = dir.path();
  for (const char* sub : {"tmp", "www", "var"}) ASSERT_TRUE(MkdirAll(d + "/" + sub, 0755));
  dir.Write("www/index.html", "ok\n");
  dir.Write("rules-json.conf", Rules(d + "/audit.json.log", "JSON"));
  dir.Write("rules-native.conf", Rules(d + "/audit.native.log", "Native"));
  dir.Write("main.conf", MainConf(d));
}

TEST(ModSecurityAudit, RealModuleRecordsAreReadSpooledAndFollowedAcrossRotation) {
  std::string why;
  if (!nv::testing::nginx::Harness::Available(&why)) GTEST_SKIP() << why;
  nv::testing::TempDir dir;
  const std::string d = dir.path();
  WriteTree(dir);

  NV_RUN_IN_NETNS({
    RealNginx nginx(d);
    nginx.Start();
    if (::testing::Test::HasFatalFailure()) return;
    pid_t master = nginx.master;

    Collector json = nginx.NewCollector("json");
    Collector native = nginx.NewCollector("native");
    // The first reads only note where the logs end.
    ASSERT_EQ(json.ReadNew().value_or(-1), 0);
    ASSERT_EQ(native.ReadNew().value_or(-1), 0);

    EXPECT_EQ(Request(kJSONPort, "/", ""), 200);  // passes, leaves no record
    EXPECT_EQ(Request(kJSONPort, "/x?attack=1", "Authorization: Basic dXNlcjpwYXNz\r\n"), 403);
    auto events = ReadUntil(json, 1);
    ASSERT_EQ(events.size(), 1u);
    const Event& e = events[0];
    EXPECT_EQ(e.Format, "json_v3");
    EXPECT_EQ(e.Action, "blocked");
    EXPECT_EQ(e.Status, 403);
    EXPECT_EQ(e.URI, "/x?attack=1");
    EXPECT_EQ(e.SiteName, "shop");
    ASSERT_EQ(e.RuleHits.size(), 1u);
    EXPECT_EQ(e.RuleHits[0].RuleID, "1001");
    EXPECT_EQ(e.RuleHits[0].Severity, 2);
    EXPECT_THAT(Raw(e), HasSubstr("\"Authorization\":\"[REDACTED]\""));
    EXPECT_THAT(Raw(e), Not(HasSubstr("dXNlcjpwYXNz")));

    EXPECT_EQ(Request(kNativePort, "/login", "", "user=a&password=hunter2&attack=1"), 403);
    auto native_events = ReadUntil(native, 1);
    ASSERT_EQ(native_events.size(), 1u);
    EXPECT_EQ(native_events[0].Format, "native");
    EXPECT_EQ(native_events[0].Method, "POST");
    EXPECT_EQ(native_events[0].Action, "blocked");
    EXPECT_EQ(native_events[0].SiteName, "shop");
    EXPECT_EQ(native_events[0].RuleHits.size(), 1u);
    EXPECT_THAT(Raw(native_events[0]), HasSubstr("password=[REDACTED]&attack=1"));

    // Rotation by rename; nginx reopens its own logs on USR1, but the module
    // keeps appending to the renamed audit log, which the collector follows.
    ASSERT_EQ(::rename((d + "/audit.json.log").c_str(), (d + "/audit.json.log.1").c_str()), 0);
    ASSERT_EQ(::kill(master, SIGUSR1), 0);
    EXPECT_EQ(Request(kJSONPort, "/y?attack=1", ""), 403);
    events = ReadUntil(json, 2);
    ASSERT_EQ(events.size(), 2u);
    bool found = false;
    for (const auto& ev : events) found |= ev.URI == "/y?attack=1";
    EXPECT_TRUE(found);
    EXPECT_EQ(json.Stats.EventsParsed, 2u);
    EXPECT_EQ(json.Stats.ParseErrors, 0u);

    // Truncation in place (copytruncate) starts over at the file's start.
    ASSERT_EQ(::truncate((d + "/audit.json.log.1").c_str(), 0), 0);
    ASSERT_EQ(::rename((d + "/audit.json.log.1").c_str(), (d + "/audit.json.log").c_str()), 0);
    EXPECT_EQ(Request(kJSONPort, "/z?attack=1", ""), 403);
    events = ReadUntil(json, 3);
    ASSERT_EQ(events.size(), 3u);
    found = false;
    for (const auto& ev : events) found |= ev.URI == "/z?attack=1";
    EXPECT_TRUE(found);
  });
}

// A rotation as logrotate's create leaves it (the log renamed, an empty one
// in its place, USR1 to the master): the module keeps writing to the renamed
// file, and the collector keeps reading it, read after read, instead of
// moving on to the log nothing is written to.
TEST(ModSecurityAudit, RealModuleKeepsWritingToTheRenamedLog) {
  std::string why;
  if (!nv::testing::nginx::Harness::Available(&why)) GTEST_SKIP() << why;
  nv::testing::TempDir dir;
  const std::string d = dir.path();
  WriteTree(dir);

  NV_RUN_IN_NETNS({
    RealNginx nginx(d);
    nginx.Start();
    if (::testing::Test::HasFatalFailure()) return;
    Collector c = nginx.NewCollector("json");
    ASSERT_EQ(c.ReadNew().value_or(-1), 0);
    EXPECT_EQ(Request(kJSONPort, "/before?attack=1", ""), 403);
    ASSERT_EQ(ReadUntil(c, 1).size(), 1u);

    const std::string log = d + "/audit.json.log";
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_TRUE(WriteFileInPlace(log, "", 0640));
    ASSERT_EQ(::kill(nginx.master, SIGUSR1), 0);
    for (std::size_t i = 1; i <= 3; ++i) {
      const std::string uri = "/after-" + std::to_string(i) + "?attack=1";
      EXPECT_EQ(Request(kJSONPort, uri, ""), 403);
      auto events = ReadUntil(c, 1 + i);
      ASSERT_EQ(events.size(), 1 + i) << uri;
    }
    EXPECT_EQ(ReadFile(log).value_or("x"), "") << "the module writes on to the renamed log";
    EXPECT_EQ(c.Stats.ParseErrors, 0u);
  });
}

// A request whose body of JSON lines makes the module's record far larger
// than the byte limit: one event, cut, hashed whole, and the records after
// it arrive too; the log renamed to a dated name keeps being read through
// the descriptor the collector holds.
TEST(ModSecurityAudit, RealModuleLargeRecordAndRenameToADatedName) {
  std::string why;
  if (!nv::testing::nginx::Harness::Available(&why)) GTEST_SKIP() << why;
  nv::testing::TempDir dir;
  const std::string d = dir.path();
  WriteTree(dir);
  std::string body = "attack=1&bulk=";
  for (int n = 0; body.size() < (3u << 20); ++n) {
    body += "{\"index\":{\"_id\":" + std::to_string(n) + "}}\n";
  }

  NV_RUN_IN_NETNS({
    RealNginx nginx(d);
    nginx.Start();
    if (::testing::Test::HasFatalFailure()) return;
    for (const char* name : {"native", "json"}) {
      SCOPED_TRACE(name);
      const int port = std::string(name) == "json" ? kJSONPort : kNativePort;
      Collector c = nginx.NewCollector(name);
      ASSERT_EQ(c.ReadNew().value_or(-1), 0);
      EXPECT_EQ(Request(port, "/bulk", "", body), 403);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(Request(port, "/small?attack=1", ""), 403);
      auto events = ReadUntil(c, 4);
      ASSERT_EQ(events.size(), 4u);
      int large = 0;
      for (const auto& e : events) {
        EXPECT_EQ(e.Action, "blocked");
        EXPECT_EQ(e.Status, 403);
        EXPECT_EQ(e.SiteName, "shop");
        if (e.URI != "/bulk") continue;
        ++large;
        EXPECT_EQ(e.Method, "POST");
        ASSERT_EQ(e.RuleHits.size(), 1u);
        EXPECT_EQ(e.RuleHits[0].RuleID, "1001");
        EXPECT_TRUE(e.RawTruncated);
        EXPECT_GT(e.RawBytes, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(Raw(e).size(), static_cast<std::size_t>(kDefaultMaxEventBytes));
      }
      EXPECT_EQ(large, 1);
      EXPECT_EQ(c.Stats.EventsParsed, 4u);
      EXPECT_EQ(c.Stats.EventsOversized, 1u);
      EXPECT_EQ(c.Stats.ParseErrors, 0u);

      // Renamed away under a dated name; the module keeps appending to it.
      std::string log = d + "/audit." + name + ".log";
      ASSERT_EQ(::rename(log.c_str(), (log + "-20261215").c_str()), 0);
      EXPECT_EQ(Request(port, "/after-rename?attack=1", ""), 403);
      events = ReadUntil(c, 5);
      ASSERT_EQ(events.size(), 5u);
      bool found = false;
      for (const auto& e : events) found |= e.URI == "/after-rename?attack=1";
      EXPECT_TRUE(found);
    }
  });
}

}  // namespace
}  // namespace nv::modsecurityaudit
