#include "dnscheck/dial.h"

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/exec.h"
#include "testing/netns.h"
#include "testing/tcp_stub.h"
#include "testing/temp_root.h"

namespace nv::dnscheck {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A bound socket nobody reads: a DNS server that never answers, or a TCP
// port whose accept queue is full so that a further connect never completes.
struct Socket {
  UniqueFd fd;
  int port = 0;
};

Socket Bind(int type, int port = 0) {
  Socket s{UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0))};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  s.port = ntohs(a.sin_port);
  return s;
}

// A listener with a backlog of one that never accepts, filled until a
// connection attempt hangs: SYNs beyond a full accept queue are dropped.
struct FullListener {
  Socket listener = Bind(SOCK_STREAM);
  std::vector<UniqueFd> fillers;
  FullListener() {
    EXPECT_EQ(::listen(listener.fd.get(), 0), 0);
    for (int i = 0; i < 3; ++i) {
      auto c = DialTCP(Context().WithTimeout(300ms), "127.0.0.1", std::to_string(listener.port));
      if (!c) break;
      fillers.push_back(std::move(*c));
    }
  }
};

ResolveAddrs Fixed(Strings addrs) {
  return [addrs](const Context&, const std::string&) -> nv::Result<Strings> { return addrs; };
}

TEST(DialTCP, ConnectsAndReportsWhyNot) {
  testing::TcpStub open;
  const std::string port = std::to_string(open.port());
  std::string closed;
  {
    testing::TcpStub gone;
    closed = std::to_string(gone.port());
  }
  ResolveAddrs nx = [](const Context&, const std::string& h) -> nv::Result<Strings> {
    return Fail(Errorf(ErrorCode::kNotFound, "lookup {}: no such host", h));
  };

  struct Case {
    std::string name, host, port;
    ResolveAddrs resolve;
    std::string error;  // "" when the dial connects
    ErrorCode code = ErrorCode::kUnknown;
  };
  const Case cases[] = {
      {"address", "127.0.0.1", port, {}, ""},
      {"mapped address", "::ffff:127.0.0.1", port, {}, ""},
      {"name", "origin.test", port, Fixed({"127.0.0.1"}), ""},
      {"next address after a refusal", "origin.test", port,
       Fixed({"not an address", "127.0.0.2", " 127.0.0.1 "}), ""},
      {"refused", "127.0.0.1", closed, {}, "connect: connection refused", ErrorCode::kUnavailable},
      {"lookup fails", "gone.test", port, nx, "lookup gone.test: no such host",
       ErrorCode::kNotFound},
      {"name without addresses", "empty.test", port, Fixed({}), "lookup empty.test: no addresses",
       ErrorCode::kNotFound},
      {"bad port", "127.0.0.1", "http", {}, "invalid port \"http\"", ErrorCode::kInvalid},
      {"port out of range",
       "127.0.0.1",
       "65536",
       {},
       "invalid port \"65536\"",
       ErrorCode::kInvalid},
  };
  for (const auto& c : cases) {
    auto fd = DialTCP(Context().WithTimeout(5s), c.host, c.port, c.resolve);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().message();
      EXPECT_TRUE(fd->valid()) << c.name;
      continue;
    }
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().message(), c.error) << c.name;
    EXPECT_EQ(fd.error().code(), c.code) << c.name;
  }
  EXPECT_TRUE(open.WaitAccepted(4, 5s));
}

// Neither a lookup that is never answered nor a connection that is never
// completed outlives the Context.
TEST(DialTCP, EndsWithTheContext) {
  const Socket silent_dns = Bind(SOCK_DGRAM);
  const ResolveAddrs slow = NewResolveA("127.0.0.1:" + std::to_string(silent_dns.port));
  FullListener full;
  ASSERT_FALSE(full.fillers.empty());
  const std::string full_port = std::to_string(full.listener.port);

  struct Case {
    std::string name, host, port;
    bool cancel;  // else the deadline passes
    std::string error;
    ErrorCode code;
  };
  const Case cases[] = {
      {"lookup cancelled", "slow.example.test", "80", true, "context canceled",
       ErrorCode::kCancelled},
      {"lookup past the deadline", "slow.example.test", "80", false,
       "lookup slow.example.test: i/o timeout", ErrorCode::kTimeout},
      {"connect cancelled", "127.0.0.1", full_port, true, "context canceled",
       ErrorCode::kCancelled},
      {"connect past the deadline", "127.0.0.1", full_port, false, "i/o timeout",
       ErrorCode::kTimeout},
  };
  for (const auto& c : cases) {
    // The lookup's own tries (three of two seconds each) and a connect
    // attempt would each outlast these.
    Context ctx = c.cancel ? Context().WithTimeout(60s) : Context().WithTimeout(300ms);
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([ctx] {
        ctx.SleepFor(200ms);
        ctx.Cancel();
      });
    }
    auto fd = DialTCP(ctx, c.host, c.port, slow);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().message(), c.error) << c.name;
    EXPECT_EQ(fd.error().code(), c.code) << c.name;
  }
}

// The system resolver, asked about a name its only server never answers,
// gives up when the Context ends: run where that server is a silent socket
// on loopback port 53 and /etc/resolv.conf names it.
TEST(DialTCP, SystemResolverLookupEndsWithTheContext) {
  testing::TempDir dir;
  const std::string conf = dir.Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30\n");
  NV_RUN_IN_NETNS_MOUNT({
    ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    const Socket dns = Bind(SOCK_DGRAM, 53);
    Context ctx = Context().WithTimeout(60s);
    std::jthread canceller([ctx] {
      ctx.SleepFor(300ms);
      ctx.Cancel();
    });
    auto fd = DialTCP(ctx, "slow.example.test", "80");
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), "context canceled");
    EXPECT_EQ(fd.error().code(), ErrorCode::kCancelled);
  });
}

// Where a connection to an address ends, as the kernel routes it: the host's
// own addresses, loopback, the unspecified address and addresses a local
// route takes in stay on the host; a neighbour on the same network, an
// address without any route and a blackholed one do not.
TEST(IsLocalDestination, AsTheKernelRoutes) {
  NV_RUN_IN_NETNS({
    auto ip = [](std::vector<std::string> args) {
      args.insert(args.begin(), "ip");
      return exec::Run(Context::Background(), {.argv = args}).ok();
    };
    ASSERT_TRUE(ip({"link", "add", "nvd0", "type", "veth", "peer", "name", "nvd1"}));
    ASSERT_TRUE(ip({"addr", "add", "10.9.0.1/24", "dev", "nvd0"}));
    ASSERT_TRUE(ip({"addr", "add", "fd09::1/64", "dev", "nvd0", "nodad"}));
    ASSERT_TRUE(ip({"link", "set", "nvd0", "up"}));
    ASSERT_TRUE(ip({"link", "set", "nvd1", "up"}));
    ASSERT_TRUE(ip({"route", "add", "local", "198.51.100.0/24", "dev", "lo"}));
    ASSERT_TRUE(ip({"route", "add", "blackhole", "203.0.113.0/24"}));
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},    {"127.8.9.10", true},
        {"::1", true},          {"0.0.0.0", true},
        {"::", true},           {"10.9.0.1", true},
        {"fd09::1", true},      {"::ffff:10.9.0.1", true},
        {"198.51.100.7", true}, {"10.9.0.2", false},
        {"fd09::2", false},     {"192.0.2.1", false},
        {"2001:db8::1", false}, {"203.0.113.5", false},
    };
    for (const auto& [text, want] : cases) {
      auto addr = ParseIP(text);
      ASSERT_TRUE(addr) << text;
      auto local = IsLocalDestination(*addr);
      ASSERT_TRUE(local) << text << ": " << local.error().message();
      EXPECT_EQ(*local, want) << text;
    }
  });
}

}  // namespace
}  // namespace nv::dnscheck
