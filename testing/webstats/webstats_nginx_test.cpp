// A real nginx on loopback (in a private network namespace) writes the
// generated configuration's JSON access-log lines, raw bytes above 0x7F
// included; the log is rotated by rename and reopen while requests keep
// coming; the engine counts every request once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
#include "base/host.h"
#include "base/text.h"
#include "testing/netns.h"
#include "testing/nginx/nginx_harness.h"
#include "testing/temp_root.h"
#include "webstats/engine/engine.h"

namespace nv::webstats {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 18080;

int Get(const std::string& target, const std::string& user_agent) {
  return testing::nginx::LoopbackGet(kPort, target, "shop.example", user_agent);
}

int CountLines(const std::string& path) {
  std::ifstream f(path);
  int n = 0;
  std::string l;
  while (std::getline(f, l)) ++n;
  return n;
}

bool WaitLines(const std::string& path, int want) {
  for (int i = 0; i < 500; ++i) {
    if (CountLines(path) >= want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int MasterPid(const std::string& pid_file) {
  for (int i = 0; i < 300; ++i) {
    auto text = ReadFile(pid_file);
    if (text && !text->empty()) return std::atoi(text->c_str());
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Starts a master on loopback that logs every request to log in the
// generated JSON format; *master is its pid.
void StartLoggingNginx(const nv::testing::TempDir& dir, const std::string& format,
                       const std::string& log, int* master) {
  // The workers (not root) reopen the log after rotation: they must reach it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(DirOf(log), 0755));
  ASSERT_TRUE(MkdirAll(dir.Sub("tmp"), 0777));
  std::string conf = fmt::format(
      "daemon on;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  client_body_temp_path {0}/tmp/body; proxy_temp_path {0}/tmp/proxy;\n"
      "  fastcgi_temp_path {0}/tmp/fcgi; uwsgi_temp_path {0}/tmp/uwsgi; scgi_temp_path "
      "{0}/tmp/scgi;\n"
      "  map $host $norvale_app_id {{ default \"site-1\"; }}\n"
      "  {1}\n"
      "  server {{\n"
      "    listen 127.0.0.1:{2};\n"
      "    server_name shop.example;\n"
      "    access_log {3} webapp_json;\n"
      "    location = /missing {{ return 404; }}\n"
      "    location / {{ default_type text/html; return 200 \"ok\\n\"; }}\n"
      "  }}\n"
      "}}\n",
      dir.path(), format, kPort, log);
  std::string conf_path = dir.Write("nginx.conf", conf);
  auto started = exec::Run(Context::Background().WithTimeout(20s),
                           {.argv = {"nginx", "-p", dir.path(), "-c", conf_path}});
  ASSERT_TRUE(started.ok()) << started.error->message() << " " << started.out << " "
                            << ReadFile(dir.Sub("error.log")).value_or("");
  *master = MasterPid(dir.Sub("nginx.pid"));
  ASSERT_GT(*master, 0);
}

void StopNginx(int master) {
  ::kill(master, SIGTERM);
  for (int i = 0; i < 300 && ::kill(master, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
}

// An engine that follows log and keeps its state under dir, on the real
// clock (nginx stamps the lines with the real time).
std::shared_ptr<Engine> EngineFollowing(const nv::testing::TempDir& dir, const std::string& log) {
  Options o;
  o.LogPaths = {log};
  o.LogCheckpointPath = dir.Sub("state/reader.json");
  o.CheckpointPath = dir.Sub("state/rings.bin");
  o.Files = &DiskWriter();
  return New(WallClock(), o);
}

TEST(WebstatsNginxTest, GenuineLinesThroughRotation) {
  if (!exec::LookPath("nginx")) GTEST_SKIP() << "nginx is not installed";
  std::string format = testing::nginx::GeneratedLogFormat();
  ASSERT_FALSE(format.empty()) << "no webapp_json log_format in the generated tree";
  NV_RUN_IN_NETNS({
    nv::testing::TempDir dir;
    std::string log = dir.Sub("logs/access.log");
    int master = 0;
    StartLoggingNginx(dir, format, log, &master);
    if (::testing::Test::HasFatalFailure()) return;

    auto e = EngineFollowing(dir, log);
    ASSERT_EQ(e->IngestOnce(Context::Background()).Lines, 0);  // starts at the end

    const std::string ua = "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0 caf\xE9";
    EXPECT_EQ(Get("/caf\xE9?utm_campaign=spring", ua), 200);
    EXPECT_EQ(Get("/missing", "curl/8.1.2"), 404);
    ASSERT_TRUE(WaitLines(log, 2));
    IngestStats st = e->IngestOnce(Context::Background());
    EXPECT_EQ(st.Lines, 2);
    EXPECT_EQ(st.Parsed, 2) << ReadFile(log).value_or("");
    EXPECT_EQ(st.ParseErrors, 0);

    // Rotation: more lines, rename, lines into the renamed file, reopen,
    // lines into the new file; one pass sees all of them.
    EXPECT_EQ(Get("/r1", ua), 200);
    ASSERT_TRUE(WaitLines(log, 3));
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    EXPECT_EQ(Get("/r2", ua), 200);
    EXPECT_EQ(Get("/r3", ua), 200);
    ASSERT_TRUE(WaitLines(log + ".1", 5));
    ASSERT_EQ(::kill(master, SIGUSR1), 0);
    for (int i = 0; i < 300 && !FileExists(log); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // the worker reopens after the master
    EXPECT_EQ(Get("/n1", ua), 200);
    EXPECT_EQ(Get("/n2", ua), 200);
    ASSERT_TRUE(WaitLines(log, 2));
    st = e->IngestOnce(Context::Background());
    EXPECT_EQ(st.Parsed, 5);
    EXPECT_EQ(st.Read.Rotations, 1);

    webstats::Health h = e->Health();
    EXPECT_EQ(h.LinesParsedTotal, 7);
    EXPECT_EQ(h.ParseErrorsTotal, 0);
    EXPECT_EQ(h.Rotations, 1);

    auto ov = e->Overview(Context::Background(), "live");
    ASSERT_TRUE(ov) << ov.error().message();
    EXPECT_EQ(ov->TotalRequests, 7);
    EXPECT_EQ(ov->NotFound, 1);
    Query q;
    q.Panel = "requests";
    q.Window = "live";
    auto reqs = e->Resolve(Context::Background(), q);
    ASSERT_TRUE(reqs) << reqs.error().message();
    bool repaired = false;
    std::string keys;
    for (const auto& r : reqs->Rows) {
      repaired |= r.Key == "/caf\xEF\xBF\xBD?utm_campaign=spring";
      keys += Quote(r.Key) + " ";
    }
    EXPECT_TRUE(repaired) << keys << ReadFile(log + ".1").value_or("");
    q.Panel = "browsers";
    auto browsers = e->Resolve(Context::Background(), q);
    ASSERT_TRUE(browsers);
    ASSERT_FALSE(browsers->Rows.empty());
    EXPECT_EQ(browsers->Rows[0].Key, "Firefox 121");
    EXPECT_EQ(browsers->Rows[0].Hits, 6);
    q.Panel = "utm_campaigns";
    auto utm = e->Resolve(Context::Background(), q);
    ASSERT_TRUE(utm);
    ASSERT_EQ(utm->Rows.size(), 1u);
    EXPECT_EQ(utm->Rows[0].Key, "spring");
    q.Panel = "referring_sites";
    auto refs = e->Resolve(Context::Background(), q);
    ASSERT_TRUE(refs);
    ASSERT_EQ(refs->Rows.size(), 1u);
    EXPECT_EQ(refs->Rows[0].Key, "news.example");

    StopNginx(master);
    e->Close();
  });
}

// One request as a client writes it, answered by the nginx on kPort; its
// status, 0 when there was no answer.
int RawRequest(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(kPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return 0;
  }
  (void)!::write(fd, request.data(), request.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (resp.size() < 12) return 0;
  return ParseInt<int>(std::string_view(resp).substr(9, 3)).value_or(0);
}

// Credentials in request targets, Host headers and Referers as nginx
// really logs them: none reaches a panel key, while the requests are all
// counted.
TEST(WebstatsNginxTest, CredentialsInRequestsAreNotCounted) {
  if (!exec::LookPath("nginx")) GTEST_SKIP() << "nginx is not installed";
  std::string format = testing::nginx::GeneratedLogFormat();
  ASSERT_FALSE(format.empty()) << "no webapp_json log_format in the generated tree";
  NV_RUN_IN_NETNS({
    nv::testing::TempDir dir;
    std::string log = dir.Sub("logs/access.log");
    int master = 0;
    StartLoggingNginx(dir, format, log, &master);
    if (::testing::Test::HasFatalFailure()) return;
    auto e = EngineFollowing(dir, log);
    ASSERT_EQ(e->IngestOnce(Context::Background()).Lines, 0);

    struct Sent {
      std::string target;
      std::string host = "shop.example";
      std::string referer = "-";
    };
    const std::vector<Sent> sent = {
        {.target = "/login?password=PLANTpw&next=/"},
        {.target = "/missing?access_token=PLANTat"},
        {.target = "/app.js?api_key=PLANTak"},
        {.target = "/login%3Fpassword%3DPLANTenc"},
        {.target = "/shop;jsessionid=PLANTjs/cart"},
        {.target = "http://admin:PLANTabs@shop.example/status"},
        {.target = "/", .host = "user:PLANThost@shop.example"},
        {.target = "/", .referer = "https://user:PLANTref@ref.example/cb#access_token=PLANTfrag"},
        {.target = "/", .referer = "https://shop.example/reset?reset_token=PLANTreset"},
        {.target = "/l?sid=PLANTsid&x=+%2B"},
    };
    std::string answers;
    for (const auto& r : sent) {
      std::string req =
          "GET " + r.target + " HTTP/1.1\r\nHost: " + r.host + "\r\nUser-Agent: curl/8.1.2\r\n";
      if (r.referer != "-") req += "Referer: " + r.referer + "\r\n";
      answers += std::to_string(RawRequest(req + "Connection: close\r\n\r\n")) + " ";
    }
    ASSERT_TRUE(WaitLines(log, static_cast<int>(sent.size()))) << answers;
    const std::string logged = ReadFile(log).value_or("");
    // nginx refuses user information in an absolute-form target (400, no
    // URI logged) and takes a Host's "user:" as a name and a port; the
    // rest reaches the log as sent.
    EXPECT_EQ(answers, "200 404 200 200 200 400 200 200 200 200 ") << logged;
    IngestStats st = e->IngestOnce(Context::Background());
    EXPECT_EQ(st.Parsed, static_cast<int64_t>(sent.size())) << logged;

    std::string keys;
    for (const PanelID& panel : ImplementedPanels()) {
      Query q;
      q.Panel = panel;
      q.Window = "live";
      auto r = e->Resolve(Context::Background(), q);
      ASSERT_TRUE(r) << r.error().message();
      for (const auto& row : r->Rows) keys += panel + " " + row.Key + "\n";
    }
    for (const char* secret : {"PLANTpw", "PLANTat", "PLANTak", "PLANTenc", "PLANTjs", "PLANTabs",
                               "PLANThost", "PLANTref", "PLANTfrag", "PLANTreset", "PLANTsid"}) {
      std::string lower = secret;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(keys.find(secret), std::string::npos) << secret << " in\n" << keys;
      EXPECT_EQ(keys.find(lower), std::string::npos) << lower << " in\n" << keys;
    }
    EXPECT_NE(keys.find("requests /login?password=[REDACTED]&next=/"), std::string::npos) << keys;
    StopNginx(master);
    e->Close();
  });
}

}  // namespace
}  // namespace nv::webstats
