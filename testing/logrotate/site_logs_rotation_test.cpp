// The package's logrotate configuration, run by the real logrotate over the
// site logs of a real nginx (private network and mount namespaces, tmpfs over
// /var/log/nginx and /run): after the rotation nginx writes to the new files,
// the web statistics reader counts every request once across it, and the
// tails the telemetry cycle ships come from the new files.
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
#include "base/host.h"
#include "base/text.h"
#include "nodelogs/nodelogs.h"
#include "testing/netns.h"
#include "testing/nginx/nginx_harness.h"
#include "testing/temp_root.h"
#include "webstats/engine/engine.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 18090;
constexpr std::string_view kSite = "site-1";

int Get(const std::string& target) {
  return testing::nginx::LoopbackGet(kPort, target, "shop.example");
}

// The text of path, empty when it cannot be read.
std::string Text(const std::string& path) { return ReadFile(path).value_or(""); }

bool Contains(const std::string& path, std::string_view needle) {
  return Text(path).find(needle) != std::string::npos;
}

// Waits (bounded) until path holds needle: nginx writes a request's log line
// after the response.
bool WaitFor(const std::string& path, std::string_view needle) {
  for (int i = 0; i < 1000; ++i) {
    if (Contains(path, needle)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::size_t CountOf(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TEST(SiteLogsRotation, NginxAndTheReadersFollowTheRotation) {
  if (!exec::LookPath("nginx")) GTEST_SKIP() << "nginx is not installed";
  if (!exec::LookPath("logrotate")) GTEST_SKIP() << "logrotate is not installed";
  if (::getpwnam("www-data") == nullptr || ::getgrnam("adm") == nullptr) {
    GTEST_SKIP() << "no www-data user or adm group";
  }
  const std::string format = testing::nginx::GeneratedLogFormat();
  ASSERT_FALSE(format.empty());
  NV_RUN_IN_NETNS_MOUNT({
    for (const char* d : {"/var/log/nginx", "/run"}) {
      ASSERT_TRUE(MkdirAll(d, 0755));
      ASSERT_EQ(::mount("nv-test", d, "tmpfs", 0, "mode=0755"), 0) << d;
    }
    // The log directories as the apply makes them: root's, group adm, 0755.
    ASSERT_TRUE(nodelogs::EnsureWebappLogsDir());
    ASSERT_TRUE(nodelogs::EnsureSiteLogsDir());
    ASSERT_TRUE(nodelogs::EnsureWebappSiteLogsDir(kSite));
    const std::string access = nodelogs::WebappAccessLogPath(kSite);
    const std::string error = nodelogs::WebappErrorLogPath(kSite);

    testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(MkdirAll(dir.Sub("tmp"), 0777));
    const std::string conf = fmt::format(
        "daemon on;\nuser www-data;\nworker_processes 1;\npid /run/nginx.pid;\n"
        "error_log {0}/error.log;\nevents {{ worker_connections 64; }}\n"
        "http {{\n"
        "  client_body_temp_path {0}/tmp/body; proxy_temp_path {0}/tmp/proxy;\n"
        "  fastcgi_temp_path {0}/tmp/fcgi; uwsgi_temp_path {0}/tmp/uwsgi;\n"
        "  scgi_temp_path {0}/tmp/scgi;\n"
        "  map $host $norvale_app_id {{ default \"{1}\"; }}\n"
        "  {2}\n"
        "  server {{\n"
        "    listen 127.0.0.1:{3};\n"
        "    server_name shop.example;\n"
        "    access_log {4} webapp_json;\n"
        "    error_log {5} warn;\n"
        "    location /missing/ {{ root /nonexistent; }}\n"
        "    location / {{ default_type text/plain; return 200 \"ok\\n\"; }}\n"
        "  }}\n"
        "}}\n",
        dir.path(), kSite, format, kPort, access, error);
    const std::string conf_path = dir.Write("nginx.conf", conf);
    auto started = exec::Run(Context::Background().WithTimeout(20s),
                             {.argv = {"nginx", "-p", dir.path(), "-c", conf_path}});
    ASSERT_TRUE(started.ok()) << started.error->message() << started.out
                              << Text(dir.Sub("error.log"));

    webstats::Options o;
    o.LogPaths = {access};
    o.LogCheckpointPath = dir.Sub("state/reader.json");
    o.CheckpointPath = dir.Sub("state/rings.bin");
    o.Files = &DiskWriter();
    auto engine = webstats::New(WallClock(), o);  // nginx stamps the lines with the real time
    ASSERT_EQ(Get("/warm-up"), 200);
    ASSERT_TRUE(WaitFor(access, "/warm-up"));
    engine->IngestOnce(Context::Background());  // the reader starts at the end
    std::int64_t sent = 0;

    // Before the rotation: some lines are read, some are still unread in
    // the file when it is renamed.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Get(fmt::format("/before-{}", i)), 200);
    ASSERT_EQ(Get("/missing/before"), 404);
    sent += 6;
    ASSERT_TRUE(WaitFor(error, "/missing/before"));
    ASSERT_TRUE(WaitFor(access, "/missing/before"));
    EXPECT_EQ(engine->IngestOnce(Context::Background()).Parsed, 6);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(fmt::format("/unread-{}", i)), 200);
    sent += 3;
    ASSERT_TRUE(WaitFor(access, "/unread-2"));

    const std::string state = dir.Sub("logrotate.status");
    exec::Output rotated =
        exec::Run(Context::Background().WithTimeout(60s),
                  {.argv = {"logrotate", "-v", "-f", "-s", state, NV_LOGROTATE_CONF},
                   .capture = exec::Capture::kCombined});
    ASSERT_TRUE(rotated.ok()) << rotated.out;

    // The rotated files and the new ones, owned and moded as the
    // configuration says; the newest rotated file is not compressed yet.
    for (const std::string& log : {access, error}) {
      struct stat st {};
      ASSERT_EQ(::stat((log + ".1").c_str(), &st), 0) << log << ".1\n" << rotated.out;
      ASSERT_EQ(::stat(log.c_str(), &st), 0) << log << "\n" << rotated.out;
      EXPECT_EQ(st.st_mode & 07777, 0640u) << log;
      EXPECT_EQ(st.st_uid, ::getpwnam("www-data")->pw_uid) << log;
      EXPECT_EQ(st.st_gid, ::getgrnam("adm")->gr_gid) << log;
    }
    EXPECT_TRUE(Contains(access + ".1", "/unread-2"));

    // nginx reopens its logs on the signal of the postrotate script: new
    // requests land in the new file. A request racing the reopen may still
    // go to the rotated one; every request is counted wherever it lands.
    bool reopened = false;
    for (int i = 0; i < 200 && !reopened; ++i) {
      const std::string target = fmt::format("/after-{}", i);
      ASSERT_EQ(Get(target), 200);
      ++sent;
      ASSERT_TRUE(WaitFor(access, target) || WaitFor(access + ".1", target));
      reopened = Contains(access, target);
    }
    ASSERT_TRUE(reopened) << "nginx never wrote to the new " << access;
    ASSERT_EQ(Get("/missing/after"), 404);
    ++sent;
    ASSERT_TRUE(WaitFor(error, "/missing/after")) << "nginx never wrote to the new " << error;
    ASSERT_TRUE(WaitFor(access, "/missing/after"));

    // The reader drains the rotated file from its position, then reads the
    // new one: every request once, none lost, none twice.
    const std::string all = Text(access + ".1") + Text(access);
    EXPECT_EQ(static_cast<std::int64_t>(CountOf(all, "\"uri\":")), sent + 1)
        << "the files hold the warm-up and every request sent";
    webstats::IngestStats st = engine->IngestOnce(Context::Background());
    EXPECT_EQ(st.Read.Rotations, 1);
    webstats::Health h = engine->Health();
    EXPECT_EQ(h.LinesParsedTotal, sent) << "every request once after the warm-up";
    EXPECT_EQ(h.ParseErrorsTotal, 0);

    // What the telemetry cycle ships is the tail of the new files.
    auto tail = nodelogs::ReadTail(access);
    ASSERT_TRUE(tail);
    EXPECT_NE(tail->back().find("/missing/after"), std::string::npos) << tail->back();
    for (const std::string& line : *tail) {
      EXPECT_EQ(line.find("/unread-"), std::string::npos) << "a rotated line in the new file";
    }
    auto error_tail = nodelogs::ReadTail(error);
    ASSERT_TRUE(error_tail);
    EXPECT_NE(error_tail->back().find("/missing/after"), std::string::npos);

    // A second rotation compresses the first rotated file (delaycompress).
    ASSERT_EQ(Get("/second"), 200);
    ASSERT_TRUE(WaitFor(access, "/second"));
    rotated = exec::Run(Context::Background().WithTimeout(60s),
                        {.argv = {"logrotate", "-f", "-s", state, NV_LOGROTATE_CONF},
                         .capture = exec::Capture::kCombined});
    ASSERT_TRUE(rotated.ok()) << rotated.out;
    EXPECT_TRUE(FileExists(access + ".2.gz")) << rotated.out;
    EXPECT_TRUE(FileExists(access + ".1"));

    if (auto pid = ReadFile("/run/nginx.pid"); pid) {
      if (auto n = ParseInt<int>(TrimSpace(*pid))) ::kill(*n, SIGTERM);
    }
    engine->Close();
  });
}

}  // namespace
}  // namespace nv
