// Headless Chromium meets the proof-of-work gate: it loads a protected site
// over plain HTTP (no Web Crypto there, so the page hashes in script), runs
// the challenge page and must end on the site itself. Everything stays on
// loopback inside the test's own namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "testing/netns.h"
#include "testing/pow_gate/pow_gate_fixture.h"

namespace nv::testing::powgate {
namespace {

using ::testing::HasSubstr;

constexpr int kDevtoolsPort = 9222;

const char* Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (FileExists(p)) return p;
  }
  return nullptr;
}

// The page list of the browser's debugging endpoint (JSON), or "".
std::string PageList() {
  CURL* c = curl_easy_init();
  std::string out;
  std::string url = fmt::format("http://127.0.0.1:{}/json/list", kDevtoolsPort);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* o) {
        static_cast<std::string*>(o)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (curl_easy_perform(c) != CURLE_OK) out.clear();
  curl_easy_cleanup(c);
  return out;
}

// Chromium started on one URL with a fresh profile; true once a page titled
// like the origin's answer is open. Every name resolves to loopback.
bool BrowserReachesSite(const char* chromium, const std::string& url, const std::string& profile,
                        const std::string& browser_log, std::string* pages) {
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--accept-lang=en-US",
                                   "--user-data-dir=" + profile,
                                   "--host-resolver-rules=MAP * 127.0.0.1",
                                   "--remote-debugging-address=127.0.0.1",
                                   fmt::format("--remote-debugging-port={}", kDevtoolsPort),
                                   url};
  // The browser's scratch directories go beside its profile, inside the
  // test's own root: killed, it cannot remove them itself.
  const std::string scratch = profile + "-tmp";
  ::mkdir(scratch.c_str(), 0700);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    setenv("TMPDIR", scratch.c_str(), 1);
    int fd = open(browser_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The page greets, waits about three seconds on purpose, solves and
  // reloads; a minute and a half is far more than it needs.
  bool reached = false;
  for (int i = 0; i < 180 && !reached; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    *pages = PageList();
    reached = pages->find("\"title\": \"Reached the site\"") != std::string::npos;
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return reached;
}

class PowGateBrowser : public GateFixture {};

TEST_F(PowGateBrowser, HeadlessChromiumSolvesThePageAndReachesTheSite) {
  const char* chromium = Chromium();
  if (chromium == nullptr) GTEST_SKIP() << "chromium is not installed";
  Render(
      R"({"enable": true, "difficulty": 1, "secret": "browser-secret", "proxy_mode": "direct"})");
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      // Not a secure context: no Web Crypto, the page hashes in script.
      {"plain http", fmt::format("http://prot.test:{}/welcome", kPort)},
      // localhost is a secure context: Web Crypto's digest.
      {"web crypto", fmt::format("http://localhost:{}/welcome", kPort)},
  };
  NV_RUN_IN_NETNS_MOUNT({
    nginx::Master m(Opts());
    ASSERT_TRUE(m.Start(kPort)) << m.ErrorLog();
    int i = 0;
    for (const auto& c : cases) {
      const std::string profile = Sub(fmt::format("chromium-profile-{}", ++i));
      const std::string browser_log = Sub(fmt::format("chromium-{}.log", i));
      ASSERT_TRUE(MkdirAll(profile, 0700));
      std::string pages;
      bool reached = BrowserReachesSite(chromium, c.url, profile, browser_log, &pages);
      EXPECT_TRUE(reached) << c.name << "\npages: " << pages
                           << "\nbrowser: " << ReadFile(browser_log).value_or("")
                           << "\nnginx: " << m.ErrorLog();
    }
    m.Stop();
    std::string log = m.ErrorLog();
    std::size_t verified = 0;
    for (std::size_t at = log.find("[PoW] VERIFIED remote_addr=127.0.0.1"); at != std::string::npos;
         at = log.find("[PoW] VERIFIED remote_addr=127.0.0.1", at + 1)) {
      ++verified;
    }
    EXPECT_EQ(verified, 2u) << log;
  });
}

}  // namespace
}  // namespace nv::testing::powgate
