#include "testing/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::testing {
namespace {

using namespace std::chrono_literals;

std::string NetNamespaceId() {
  char buf[128];
  ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> Interfaces() {
  std::vector<std::string> names;
  struct if_nameindex* list = if_nameindex();
  for (auto* i = list; i && i->if_index != 0; ++i) names.emplace_back(i->if_name);
  if (list) if_freenameindex(list);
  return names;
}

TEST(Netns, FreshNamespaceWithLoopbackUp) {
  const std::string host_ns = NetNamespaceId();
  NV_RUN_IN_NETNS({
    EXPECT_NE(NetNamespaceId(), host_ns);
    EXPECT_EQ(Interfaces(), std::vector<std::string>{"lo"});
    // Loopback works: a TCP connection to a listener on 127.0.0.1.
    int srv = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(srv, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int cli = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(cli);
    ::close(srv);
  });
}

TEST(Netns, ChildFailuresReachTheParent) {
  if (!CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  struct Case {
    const char* name;
    std::function<void()> body;
    NamespaceOptions opts;
    std::string want;  // in the failure message
  };
  const Case cases[] = {
      {"expect", [] { EXPECT_EQ(2 + 2, 5) << "arithmetic marker"; }, {}, "arithmetic marker"},
      {"assert", [] { ASSERT_TRUE(false) << "assert marker"; }, {}, "assert marker"},
      {"crash", [] { std::abort(); }, {}, "signal 6"},
      {"exception", [] { throw std::runtime_error("thrown marker"); }, {}, "thrown marker"},
      {"timeout", [] { std::this_thread::sleep_for(30s); }, {.timeout = 300ms}, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    ::testing::AssertionResult r = RunInNamespace(c.body, c.opts);
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find(c.want), std::string::npos) << r.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // And a body that passes, printing on the way, passes.
  EXPECT_TRUE(RunInNamespace([] { std::printf("chatty\n"); }));
}

TEST(Netns, PrivateMountNamespace) {
  TempDir dir;
  const std::string inside = dir.Sub("seen-inside-only");
  NV_RUN_IN_NETNS_MOUNT({
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_TRUE(WriteFileInPlace(inside, "x", 0644).has_value());
    EXPECT_TRUE(FileExists(inside));
  });
  // The tmpfs and the file on it never reached this namespace.
  EXPECT_FALSE(FileExists(inside));
}

}  // namespace
}  // namespace nv::testing
