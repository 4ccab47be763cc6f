/*
 * Tests how listening sockets are found and classed for the exposure section. parseSSListeners
 * turns `ss -lntup` text into ExposureListener records, and parseProcNetListeners does the same
 * for /proc/net tables. collectListeners runs ss first and falls back to the kernel tables, and
 * reports "none" when neither gives anything. ClassifyListener and ApplyExposureClasses then class
 * each listener against firewall rules and a default policy. Fake runners and temporary proc trees
 * supply the input, except for one test that binds real sockets inside a network namespace and
 * compares both sources.
 */
#include "nodeops/exposure.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "base/exec_fake.h"
#include "nodeops/sections_test_util.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

// `ss -lntup` inside a namespace with five sockets, then lines that must be
// left out (an established connection, a port "*", a short raw line) and
// the same listener printed without the Netid column.
constexpr std::string_view kSS =
    "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n"
    "udp   UNCONN 0      0            0.0.0.0:53        0.0.0.0:*    "
    "users:((\"python3\",pid=27049,fd=6))\n"
    "udp   UNCONN 0      0              [::1]:5353         [::]:*    "
    "users:((\"python3\",pid=27049,fd=7))\n"
    "tcp   LISTEN 1      128        127.0.0.1:6379      0.0.0.0:*    "
    "users:((\"redis-server\",pid=27049,fd=5),(\"other\",pid=2,fd=1))\n"
    "tcp   LISTEN 0      128          0.0.0.0:443       0.0.0.0:*    users:((\"\",pid=1,fd=1))\n"
    "tcp   LISTEN 0      128                *:8443            *:*\n"
    "udp   UNCONN 0      0      127.0.0.53%lo:53        0.0.0.0:*\n"
    "tcp   ESTAB  0      0          127.0.0.1:56802    127.0.0.1:6379  "
    "users:((\"python3\",pid=27049,fd=8))\n"
    "tcp   UNCONN 0      0          0.0.0.0:9999     0.0.0.0:*\n"
    "udp   UNCONN 0      0                  *:*             *:*\n"
    "raw   UNCONN 0      0            0.0.0.0:1\n"
    "State  Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
    "LISTEN 0      128    [::]:22            [::]:*\n";

// Each listener becomes six space-separated fields ending in ';', so a whole list compares as one
// string. An empty process name shows as two adjacent spaces.
std::string Show(const std::vector<ExposureListener>& ls) {
  std::string out;
  for (const auto& l : ls) {
    out +=
        fmt::format("{} {} {} {} {} {};", l.proto, l.bind, l.port, l.family, l.process, l.class_);
  }
  return out;
}

TEST(Listeners, ParsesSocketListing) {
  // Input order is kept. The ESTAB line, the tcp UNCONN line, the udp line with port "*" and the
  // short raw line are all absent, while the header-less LISTEN line comes back as tcp ipv6. Only
  // the first process in users:(( )) is named, an empty quoted name stays empty, and parsing
  // leaves the class "unknown".
  EXPECT_EQ(Show(parseSSListeners(kSS)),
            "udp 0.0.0.0 53 ipv4 python3 unknown;"
            "udp ::1 5353 ipv6 python3 unknown;"
            "tcp 127.0.0.1 6379 ipv4 redis-server unknown;"
            "tcp 0.0.0.0 443 ipv4  unknown;"
            "tcp * 8443 ipv4  unknown;"
            "udp 127.0.0.53%lo 53 ipv4  unknown;"
            "tcp :: 22 ipv6  unknown;");
}

TEST(Listeners, SplitBindPort) {
  // Brackets are stripped only when a port follows them: "[::1]" keeps its brackets with port 0. A
  // port that is not a number, is "*" or is above 65535 reads as 0. An unbracketed IPv6 address
  // splits at its last colon, so ":::22" gives "::" and 22. Hosts without a colon, including "*"
  // and "localhost", are ipv4.
  struct Case {
    std::string in;
    BindPort want;
  } cases[] = {
      {" 0.0.0.0:22 ", {"0.0.0.0", 22, "ipv4"}},
      {"*:53", {"*", 53, "ipv4"}},
      {"[::]:443", {"::", 443, "ipv6"}},
      {"[fe80::1%eth0]:546", {"fe80::1%eth0", 546, "ipv6"}},
      {"[::1]", {"[::1]", 0, "ipv6"}},
      {"[::1]:x", {"::1", 0, "ipv6"}},
      {":::22", {"::", 22, "ipv6"}},
      {"fe80::1:80", {"fe80::1", 80, "ipv6"}},
      {"127.0.0.53%lo:53", {"127.0.0.53%lo", 53, "ipv4"}},
      {"0.0.0.0:*", {"0.0.0.0", 0, "ipv4"}},
      {"localhost", {"localhost", 0, "ipv4"}},
      {"1.2.3.4:70000", {"1.2.3.4", 0, "ipv4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitBindPort(c.in), c.want) << c.in;
}

// 300 listening lines with ports 1 to 300. The result stops at kMaxListeners, and a last port of
// 256 shows that the earliest lines are the ones kept.
TEST(Listeners, AtMostTheLimit) {
  std::string many = "Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n";
  for (int i = 1; i <= 300; ++i) {
    many += fmt::format("tcp LISTEN 0 128 0.0.0.0:{} 0.0.0.0:*\n", i);
  }
  auto ls = parseSSListeners(many);
  ASSERT_EQ(ls.size(), kMaxListeners);
  EXPECT_EQ(ls.back().port, 256);
}

// /proc/net tables captured with listening and connected sockets.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:18EB 00000000:0000 0A 00000000:00000001 00:00000000 00000000     0        0 "
    "6055297 2 00000000fc30a67a 100 0 0 10 0\n"
    "   1: 00000000:01BB 00000000:0000 0a 00000000:00000000 00:00000000 00000000     0        0 "
    "6055295 1 00000000e9bad535 100 0 0 10 0\n"
    "   2: 0100007F:DDE2 0100007F:18EB 01 00000000:00000000 00:00000000 00000000     0        0 "
    "6055300 2 00000000a37cb1ef 20 0 0 10 -1\n"
    "   3: 0100007:0050 00000000:0000 0A\n"
    "   4: 00000000:0000 00000000:0000 0A\n"
    "   5: 00000000:XYZ 00000000:0000 0A\n"
    "\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000001000000:20FB 00000000000000000000000000000000:0000 0A\n"
    "   1: 0000000000000000FFFF00000100007F:0016 00000000000000000000000000000000:0000 0A\n"
    "   2: B80D0120000000000000000001000000:0050 00000000000000000000000000000000:0000 0A\n";
// Row 101 has a remote address and state 01, and it is still listed.
constexpr std::string_view kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode ref pointer drops\n"
    "  100: 3500007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 "
    "1 2 0000000000000000 0\n"
    "  101: 00000000:0044 0100007F:1234 01 00000000:00000000 00:00000000 00000000   101        0 "
    "1 2 0000000000000000 0\n";

// In kTcp, rows 0 and 1 are listening (0A, also lowercase 0a), and the connected row 2 is dropped.
// The short address of row 3 yields an empty bind with port 80. Rows 4 and 5 are dropped for port
// 0 and an unreadable port.
TEST(Listeners, ParsesKernelTables) {
  testing::TempDir proc;
  proc.Write("net/tcp", kTcp);
  proc.Write("net/tcp6", kTcp6);
  proc.Write("net/udp", kUdp);
  // udp6 missing: no sockets from it.
  EXPECT_EQ(Show(parseProcNetListeners(proc.Sub("net/tcp"), "tcp", "ipv4")),
            "tcp 127.0.0.1 6379 ipv4  unknown;tcp 0.0.0.0 443 ipv4  unknown;"
            "tcp  80 ipv4  unknown;");
  EXPECT_EQ(Show(parseProcNetListeners(proc.Sub("net/tcp6"), "tcp", "ipv6")),
            "tcp ::1 8443 ipv6  unknown;tcp 127.0.0.1 22 ipv6  unknown;"
            "tcp 2001:db8::1 80 ipv6  unknown;");
  // UDP tables carry no listening state: every socket counts.
  EXPECT_EQ(Show(parseProcNetListeners(proc.Sub("net/udp"), "udp", "ipv4")),
            "udp 127.0.0.53 53 ipv4  unknown;udp 0.0.0.0 68 ipv4  unknown;");
  // A missing table yields an empty list rather than an error.
  EXPECT_TRUE(parseProcNetListeners(proc.Sub("net/udp6"), "udp", "ipv6").empty());

  // Without ss the tables are read in order; a failing ss falls back too.
  for (bool ss_fails : {false, true}) {
    // kUnscripted has no program installed, so ss is not found and the kernel tables are read.
    exec::FakeRunner run{kUnscripted};
    if (ss_fails) {
      run.Install("ss");
      // An ss that exits 1 with no output also falls back to the tables.
      run.Answer("ss -lntup", "", 1);
    }
    ListenerDiscovery d = collectListeners(Context::Background(), run, proc.path());
    EXPECT_EQ(d.source, "proc");
    // The tables are read as tcp (3), tcp6 (3), udp (2), udp6 (0), giving 8 listeners. Index 3 is
    // the first tcp6 entry and index 6 is the first udp entry.
    EXPECT_EQ(d.listeners.size(), 8u);
    EXPECT_EQ(d.listeners[3].family, "ipv6");
    EXPECT_EQ(d.listeners[6].proto, "udp");
  }
  // A proc root with no net tables gives source "none".
  testing::TempDir empty;
  exec::FakeRunner run{kUnscripted};
  EXPECT_EQ(collectListeners(Context::Background(), run, empty.path()).source, "none");
}

// Both udp tables get 300 rows. Each udp6 row has "x" in place of its remote address, which does
// not keep it from being read.
TEST(Listeners, KernelTablesCapped) {
  testing::TempDir proc;
  std::string udp = "header\n", udp6 = "header\n";
  for (int i = 1; i <= 300; ++i) {
    udp += fmt::format("{}: 00000000:{:04X} 00000000:0000 07\n", i, i);
    udp6 += fmt::format("{}: 00000000000000000000000000000000:{:04X} x 07\n", i, i);
  }
  proc.Write("net/udp", udp);
  proc.Write("net/udp6", udp6);
  // A single table is capped on its own.
  EXPECT_EQ(parseProcNetListeners(proc.Sub("net/udp"), "udp", "ipv4").size(), kMaxListeners);
  exec::FakeRunner run{kUnscripted};
  ListenerDiscovery d = collectListeners(Context::Background(), run, proc.path());
  ASSERT_EQ(d.listeners.size(), kMaxListeners);
  // The merged list is capped too. Its last entry is ipv4 because udp, read before udp6, fills the
  // cap by itself.
  EXPECT_EQ(d.listeners.back().family, "ipv4");
}

// An ss that prints only a header still counts as the source, and the proc tables are not
// consulted. The empty listener list serialises as null.
TEST(Listeners, SocketListingWinsEvenWhenEmpty) {
  exec::FakeRunner run{kUnscripted};
  run.Install("ss");
  run.Answer("ss -lntup", "Netid State Recv-Q Send-Q Local Address:Port\n");
  ManualClock clock;
  auto s = collectExposure(Context::Background(), run, "/proc", clock);
  // collected_at comes from ManualClock, not from the wall clock.
  EXPECT_EQ(s.dump(), R"({"listeners":null,"source":"ss","note":")" + std::string(kExposureNote) +
                          R"(","collected_at":"2023-11-14T22:13:20Z"})");
}

// Binds a socket in this process (the namespace's own loopback).
int Bind(int family, int type, const char* addr, int port) {
  // CLOEXEC keeps the socket out of programs the runner may start. SO_REUSEADDR lets a port be
  // bound again promptly after an earlier run.
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, addr, &sa.sin_addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, addr, &sa.sin6_addr);
    int v6only = 1;
    // V6ONLY keeps a "::" socket to IPv6 alone, so it is not also an IPv4 wildcard on the same
    // port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // EXPECT rather than ASSERT: a failed bind is reported, and the descriptor is still returned so
  // the caller can close it.
  EXPECT_EQ(rc, 0) << addr << " " << port;
  // Only stream sockets are put into listening state. Datagram sockets are just bound, matching
  // the UNCONN lines that ss prints.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(fd, 8), 0);
  }
  return fd;
}

// This test uses the real ss through DefaultRunner and expects it to be present. Inside the
// namespace only these sockets exist, and every one belongs to this process, named by
// /proc/self/comm.
TEST(Listeners, ReadsRealSocketsBothWays) {
  NV_RUN_IN_NETNS({
    std::vector<int> fds = {
        Bind(AF_INET, SOCK_STREAM, "0.0.0.0", 443), Bind(AF_INET, SOCK_STREAM, "127.0.0.1", 6379),
        Bind(AF_INET6, SOCK_STREAM, "::1", 8443),   Bind(AF_INET, SOCK_DGRAM, "0.0.0.0", 53),
        Bind(AF_INET6, SOCK_DGRAM, "::", 5353),
    };
    // A connected socket is no listener.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6379);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    char comm[32] = {};
    {
      auto f = fopen("/proc/self/comm", "r");
      ASSERT_NE(f, nullptr);
      ASSERT_NE(fgets(comm, sizeof comm, f), nullptr);
      fclose(f);
      comm[strcspn(comm, "\n")] = 0;
    }
    ListenerDiscovery ss = collectListeners(Context::Background(), exec::DefaultRunner(), "/proc");
    EXPECT_EQ(ss.source, "ss");
    auto sorted = [](std::vector<ExposureListener> ls) {
      // Neither source promises an order, so both lists are sorted by protocol, then port, before
      // comparison.
      std::sort(ls.begin(), ls.end(), [](const auto& a, const auto& b) {
        return std::tie(a.proto, a.port) < std::tie(b.proto, b.port);
      });
      return ls;
    };
    const std::string p = comm;
    EXPECT_EQ(Show(sorted(ss.listeners)),
              "tcp 0.0.0.0 443 ipv4 " + p + " unknown;tcp 127.0.0.1 6379 ipv4 " + p +
                  " unknown;tcp ::1 8443 ipv6 " + p + " unknown;udp 0.0.0.0 53 ipv4 " + p +
                  " unknown;udp :: 5353 ipv6 " + p + " unknown;");

    // The kernel tables, when ss cannot be had, give the same sockets
    // without process names.
    exec::FakeRunner none{kUnscripted};
    ListenerDiscovery proc = collectListeners(Context::Background(), none, "/proc");
    EXPECT_EQ(proc.source, "proc");
    EXPECT_EQ(Show(sorted(proc.listeners)),
              "tcp 0.0.0.0 443 ipv4  unknown;tcp 127.0.0.1 6379 ipv4  unknown;"
              "tcp ::1 8443 ipv6  unknown;udp 0.0.0.0 53 ipv4  unknown;udp :: 5353 ipv6  unknown;");
    close(c);
    for (int fd : fds) close(fd);
  });
}

// ---- Classification ----

TEST(Classify, LoopbackBinds) {
  // A match is exact after trimming. The whole 127/8 range, bracketed ::1 and the v4-mapped form
  // all count. A zone suffix, "LOCALHOST" in capitals and an empty string do not.
  struct Case {
    std::string bind;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.1", true},
      {"::1", true},
      {"[::1]", true},
      {" localhost ", true},
      {"::ffff:127.0.0.1", true},
      {"127.0.0.1%lo", false},
      {"0.0.0.0", false},
      {"::", false},
      {"*", false},
      {"", false},
      {"LOCALHOST", false},
      {"10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackBind(c.bind), c.loopback) << c.bind;
}

// For example, "accepted port" is not managed but valid, with default drop: tcp/443 matches the
// accept rule in web and reads "open". Port 25 matches no rule, so it follows the default and
// reads "filtered".
TEST(Classify, Table) {
  using Rules = std::vector<ExposureRule>;
  const Rules web = {{.Protocol = "tcp", .Ports = {22, 443}, .Action = "accept"}};
  const Rules zoned = {
      {.Protocol = "tcp", .Ports = {443}, .Action = "accept", .SourceZone = "lan"}};
  const Rules accept_then_drop = {{.Protocol = "tcp", .Ports = {22}, .Action = "accept"},
                                  {.Protocol = "tcp", .Ports = {22}, .Action = "drop"}};
  const Rules drop_then_accept = {{.Protocol = "tcp", .Ports = {22}, .Action = "drop"},
                                  {.Protocol = "tcp", .Ports = {22}, .Action = "accept"}};
  const Rules zoned_drop = {
      {.Protocol = "tcp", .Ports = {22}, .Action = "drop", .SourceZone = "lan"},
      {.Protocol = "tcp", .Ports = {22}, .Action = "accept"}};
  const Rules reject_drop = {{.Protocol = "udp", .Action = "drop"},
                             {.Protocol = "udp", .Action = " REJECT "}};
  // The protocol "ANY" is trimmed and matched case-insensitively, and a rule without Ports covers
  // every port.
  const Rules any = {{.Protocol = " ANY ", .Action = "accept"}};
  const Rules icmp = {{.Protocol = "icmp", .Action = "accept"}};
  // A rule with an empty protocol acts as tcp only, as the two empty_proto cases show.
  const Rules empty_proto = {{.Protocol = "", .Ports = {80}, .Action = "accept"}};
  // A rule towards a destination zone other than "local" (in any case) does not apply to sockets
  // on this node.
  const Rules to_zone = {{.Protocol = "tcp", .Action = "accept", .Destination = "dmz"}};
  const Rules to_local = {{.Protocol = "tcp", .Action = "accept", .Destination = "Local"},
                          {.Protocol = "udp", .Action = "accept", .Destination = "LOCAL"}};
  const Rules odd_action = {{.Protocol = "tcp", .Action = "log"}};
  // managed and valid are the two flags ClassifyListener takes. def is the default policy, and
  // want is the expected class. With neither flag set, only a loopback bind gets a class other
  // than "unknown".
  struct Case {
    std::string what;
    bool managed, valid;
    std::string def;
    Rules rules;
    std::string proto, bind;
    int port;
    std::string want;
  } cases[] = {
      {"loopback whatever the policy", true, true, "accept", web, "tcp", "127.0.0.1", 443,
       "local-only"},
      {"bracketed v6 loopback", false, false, "", {}, "udp", "[::1]", 53, "local-only"},
      {"loopback with a zone is not an address",
       true,
       true,
       "accept",
       {},
       "tcp",
       "127.0.0.1%lo",
       80,
       "open"},
      {"nothing known", false, false, "accept", web, "tcp", "0.0.0.0", 443, "unknown"},
      {"managed table only", true, false, "drop", {}, "tcp", "0.0.0.0", 8080, "filtered"},
      {"accepted port", false, true, "drop", web, "tcp", "0.0.0.0", 443, "open"},
      {"port not listed follows default", false, true, "drop", web, "tcp", "0.0.0.0", 25,
       "filtered"},
      {"other protocol follows default", false, true, "drop", web, "udp", "0.0.0.0", 443,
       "filtered"},
      {"source zone restricts", true, true, "drop", zoned, "tcp", "::", 443, "restricted"},
      {"accept beats a later drop", true, true, "drop", accept_then_drop, "tcp", "*", 22, "open"},
      {"accept beats an earlier drop", true, true, "drop", drop_then_accept, "tcp", "*", 22,
       "open"},
      {"a zoned drop beside an accept", true, true, "drop", zoned_drop, "tcp", "*", 22,
       "restricted"},
      {"reject beats drop", true, true, "accept", reject_drop, "udp", "0.0.0.0", 53, "rejected"},
      {"any protocol, every port (tcp)", true, true, "drop", any, "tcp", "0.0.0.0", 9, "open"},
      {"any protocol, every port (udp)", true, true, "drop", any, "UDP", "0.0.0.0", 9, "open"},
      {"icmp rules apply to no socket", true, true, "reject", icmp, "tcp", "0.0.0.0", 9,
       "rejected"},
      {"empty rule protocol reads tcp", true, true, "drop", empty_proto, "tcp", "0.0.0.0", 80,
       "open"},
      {"empty rule protocol is not udp", true, true, "drop", empty_proto, "udp", "0.0.0.0", 80,
       "filtered"},
      {"rule towards a zone", true, true, "drop", to_zone, "tcp", "0.0.0.0", 80, "filtered"},
      {"destination Local", true, true, "drop", to_local, "tcp", "0.0.0.0", 80, "open"},
      {"destination LOCAL", true, true, "drop", to_local, "udp", "0.0.0.0", 80, "open"},
      {"default reject", true, true, "reject", {}, "tcp", "0.0.0.0", 80, "rejected"},
      {"default empty reads drop", true, true, " ", {}, "tcp", "0.0.0.0", 80, "filtered"},
      {"default accept", true, true, "Accept", {}, "tcp", "0.0.0.0", 80, "open"},
      {"default another word", true, true, "log", {}, "tcp", "0.0.0.0", 80, "unknown"},
      {"an action of another word", true, true, "accept", odd_action, "tcp", "0.0.0.0", 80,
       "unknown"},
  };
  // Each case is checked twice: directly, and through ApplyExposureClasses on two copies of the
  // listener.
  for (const auto& c : cases) {
    ExposureListener l{.proto = c.proto, .port = c.port, .bind = c.bind, .family = "ipv4"};
    EXPECT_EQ(ClassifyListener(c.managed, c.valid, c.def, c.rules, l), c.want) << c.what;
    auto out = ApplyExposureClasses({l, l}, c.managed, c.valid, c.def, c.rules);
    ASSERT_EQ(out.size(), 2u);
    l.class_ = c.want;
    // Comparing a whole element checks that only class_ changes and that every copy is classed,
    // not just the first.
    EXPECT_EQ(out[1], l) << c.what;
  }
}

// The exposure section kept while the kernel's tables list the same
// sockets: ss runs again when a listener comes or goes, and at the bound.
TEST(Exposure, KeptWhileTheSocketTablesStay) {
  // Only net/tcp is written; the other tables stay missing throughout.
  testing::TempDir proc;
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const std::string listen22 =
      "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "1001 1 0000000000000000 100 0 0 10 0\n";
  const std::string listen80 =
      "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "1002 1 0000000000000000 100 0 0 10 0\n";
  proc.Write("net/tcp", header + listen22);
  // Commands without a scripted answer exit 1. ss is found at /usr/bin/ss, so the answer is keyed
  // on that full path.
  exec::FakeRunner run(exec::FakeRunner::Exited(1));
  run.Install("ss", "/usr/bin/ss");
  run.Answer("/usr/bin/ss -lntup",
             "Netid State Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n"
             "tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=1,fd=3))\n");
  ManualClock clock;
  SectionCache<json::OrderedJson> cache;
  // run.Lines() counts every command run, so its size is how many times ss has run so far.
  auto ss_runs = [&] {
    collectExposure(Context(), run, proc.path(), clock, cache);
    return run.Lines().size();
  };
  EXPECT_EQ(ss_runs(), 1u);
  EXPECT_EQ(ss_runs(), 1u) << "the same sockets: the kept section";
  // Adding a listening row changes the table, and the kept section is dropped.
  proc.Write("net/tcp", header + listen22 + listen80);
  EXPECT_EQ(ss_runs(), 2u) << "a new listener";
  EXPECT_EQ(ss_runs(), 2u);
  // Once the section reaches kSectionMaxAge, it is recomputed even though the tables have not
  // changed.
  clock.Advance(kSectionMaxAge);
  EXPECT_EQ(ss_runs(), 3u) << "the bound";
}

}  // namespace
}  // namespace nv::nodeops
