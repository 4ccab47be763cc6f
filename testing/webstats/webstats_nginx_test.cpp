// A real nginx on loopback (in a private network namespace) writes the
// generated configuration's JSON access-log lines, raw bytes above 0x7F
// included; the log is rotated by rename and reopen while requests keep
// coming; the engine counts every request once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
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

TEST(WebstatsNginxTest, GenuineLinesThroughRotation) {
  if (!exec::LookPath("nginx")) GTEST_SKIP() << "nginx is not installed";
  std::string format = testing::nginx::GeneratedLogFormat();
  ASSERT_FALSE(format.empty()) << "no webapp_json log_format in the generated tree";
  NV_RUN_IN_NETNS({
    nv::testing::TempDir dir;
    // The workers (not root) reopen the log after rotation: they must reach it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string log = dir.Sub("logs/access.log");
    ASSERT_TRUE(MkdirAll(dir.Sub("logs"), 0755));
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
    int master = MasterPid(dir.Sub("nginx.pid"));
    ASSERT_GT(master, 0);

    Options o;
    o.LogPaths = {log};
    o.LogCheckpointPath = dir.Sub("state/reader.json");
    o.CheckpointPath = dir.Sub("state/rings.bin");
    auto e = New(WallClock(), o);  // nginx stamps the lines with the real time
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

    ::kill(master, SIGTERM);
    for (int i = 0; i < 300 && ::kill(master, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    e->Close();
  });
}

}  // namespace
}  // namespace nv::webstats
