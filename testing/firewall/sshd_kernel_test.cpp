// The firewall against a real OpenSSH sshd in the node's namespace: who
// earns the shield of a logged-in operator, and where SSH is served. Each
// is judged by real connections from the routed peer (a connection counts
// only when it reads the listener's banner) and real logins with a
// throw-away key.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "ctifeeds/syncer.h"
#include "firewall/firewall_apply.h"
#include "firewall/host_filter_probe.h"
#include "ipfeeds/feed_lists.h"
#include "ipfeeds/loader.h"
#include "nodeself/nodeself.h"
#include "testing/firewall/guard_apply.h"
#include "testing/firewall/ssh_judge.h"
#include "testing/firewall/test_sshd.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

using json::Json;
using testing::ConnectionJudge;
using ::testing::HasSubstr;
using From = ConnectionJudge::From;

constexpr int kSshdTries = 3;

// The host's own firewall that lets in TCP/22 alone.
constexpr const char* kHostFirewallOf22 =
    "nft -f - <<'EOF'\ntable inet hostfw {\n chain in {\n  type filter hook input priority "
    "10; policy drop;\n  ct state established,related accept\n  iifname lo accept\n  "
    "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept\n  tcp dport 22 accept\n "
    "}\n}\nEOF\n";

bool SshdHaveTools() { return testing::GuardHaveTools() && testing::TestSshd::Available(); }

int SshdRefused(ConnectionJudge& j, bool v4, From from, int port) {
  return j.Connect(v4, 1, from, ConnectionJudge::kBrief, port);
}

// A bare TCP connection to sshd (it reads sshd's banner and holds the
// connection, as sshd allows for two minutes) earns its source nothing, nor
// does a client that named its user and waits at the password prompt:
// the blocklist that lists the peer's networks drops it, and it reaches no
// :443. A session logged in with a key does earn the shield, for its own
// address alone: another address of the same listed /24, and the peer's
// IPv6 address without a session, stay dropped.
TEST(GuardKernelSshd, OnlyALoggedInSessionEarnsTheShield) {
  if (!SshdHaveTools()) GTEST_SKIP() << "nft, ip, ss, sshd or ssh missing";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  const Json rules = {{{"name", "ssh"}, {"ports", {22}}}, {{"name", "web"}, {"ports", {443}}}};
  const Json open = {{"firewall", {{"rules", rules}}}};
  const Json blocked = {
      {"firewall", {{"rules", rules}}},
      {"blocklists", testing::GuardBlocklist({"198.51.100.0/24", "2001:db8:5::/64"})}};
  EXPECT_TRUE(testing::JudgeInNamespace({.listen_ports = {443}}, [&](ConnectionJudge& j) {
    auto sshd = testing::TestSshd::Start({22});
    ASSERT_TRUE(sshd) << sshd.error().message();
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};

    ASSERT_TRUE(j.Hold(true, From::kRouted, 22)) << "sshd's banner over IPv4";
    ASSERT_TRUE(j.Hold(false, From::kRouted, 22)) << "sshd's banner over IPv6";
    commands::CommandResult r = testing::GuardApply(p, dir, blocked);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(SshdRefused(j, true, From::kRouted, 443), 0) << "a bare connection's IPv4 source";
    EXPECT_EQ(SshdRefused(j, false, From::kRouted, 443), 0) << "a bare connection's IPv6 source";

    j.Release();
    // A client that named its user (a real one: root) and waits at the
    // password prompt is still outside: sshd titles its monitor "root
    // [priv]" before any password is taken.
    ASSERT_TRUE(testing::GuardApply(p, dir, open).success);
    ASSERT_TRUE(j.AtPasswordPrompt(true, From::kRouted, 22)) << (*sshd)->Log();
    ASSERT_TRUE(j.AtPasswordPrompt(false, From::kRouted, 22)) << (*sshd)->Log();
    r = testing::GuardApply(p, dir, blocked);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(SshdRefused(j, true, From::kRouted, 443), 0) << "a password guesser's IPv4 source";
    EXPECT_EQ(SshdRefused(j, false, From::kRouted, 443), 0) << "a password guesser's IPv6 source";

    j.Release();
    ASSERT_TRUE(testing::GuardApply(p, dir, open).success);
    ASSERT_TRUE(j.Login(true, From::kRouted, 22, (*sshd)->user_key())) << (*sshd)->Log();
    r = testing::GuardApply(p, dir, blocked);
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(j.Connect(true, kSshdTries, From::kRouted, ConnectionJudge::kPatient, 443),
              kSshdTries)
        << "the logged-in operator's address";
    EXPECT_EQ(SshdRefused(j, true, From::kRoutedTwin, 443), 0) << "its /24 beside it";
    EXPECT_EQ(SshdRefused(j, false, From::kRouted, 443), 0) << "its IPv6 address, not logged in";
    j.Release();
  }));
}

// An operator who logs in after the last apply is an operator too: a feed
// loaded then that lists the operator's address (a shared or reassigned
// one) drops the rest of what it lists, never the operator's next
// connection.
TEST(GuardKernelSshd, AFeedLoadedAfterALoginSparesTheOperator) {
  if (!SshdHaveTools()) GTEST_SKIP() << "nft, ip, ss, sshd or ssh missing";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  const Json doc = {
      {"firewall",
       {{"rules", {{{"name", "ssh"}, {"ports", {22}}}, {{"name", "web"}, {"ports", {443}}}}}}},
      {"cti_feeds",
       {{"enable", true},
        {"base_url", "http://feeds.invalid"},
        {"feeds", {{{"type", "scanner"}, {"enable", true}}}}}}};
  EXPECT_TRUE(testing::JudgeInNamespace({.listen_ports = {443}}, [&](ConnectionJudge& j) {
    auto sshd = testing::TestSshd::Start({22});
    ASSERT_TRUE(sshd) << sshd.error().message();
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    commands::CommandResult r = testing::GuardApply(p, dir, doc);
    ASSERT_TRUE(r.success) << r.detail.dump();
    ASSERT_TRUE(j.Login(true, From::kRouted, 22, (*sshd)->user_key())) << (*sshd)->Log();
    auto lists = ipfeeds::ListsFromTexts(ipfeeds::EntryForm::kAddress,
                                         {testing::kRoutedV4, testing::kRoutedTwinV4});
    ASSERT_TRUE(lists);
    const ipfeeds::ApplyOutcome o =
        ipfeeds::ApplyFeed(Context::Background(), exec::DefaultRunner(),
                           ctifeeds::SyncTraits::kLoader, "scanner", std::move(*lists));
    ASSERT_FALSE(o.error) << o.error->message();
    EXPECT_EQ(SshdRefused(j, true, From::kRoutedTwin, 443), 0) << "the feed's other address";
    for (int port : {22, 443}) {
      EXPECT_EQ(j.Connect(true, kSshdTries, From::kRouted, ConnectionJudge::kPatient, port),
                kSshdTries)
          << "the logged-in operator's new connection to " << port;
    }
    j.Release();
  }));
}

bool SshdRun(const std::string& script) {
  return exec::Run(Context::Background(), {.argv = {"/bin/sh", "-c", script}}).ok();
}

// sshd served on 2222 alone, reached there directly or through the host's
// NAT redirecting 22 to it (nft or iptables): the plain policy that opens
// 22 would cut SSH off and is refused; one that opens 2222 instead commits,
// and SSH then gets in from outside over both families, where clients
// connect. A session logged in there is an operator's, and the host's own
// firewall is judged for 2222 too.
TEST(GuardKernelSshd, SSHIsGuardedWhereItIsServed) {
  if (!SshdHaveTools()) GTEST_SKIP() << "nft, ip, ss, sshd or ssh missing";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  struct Case {
    const char* name;
    std::string nat;  // a shell script setting the host's NAT up
    int client_port;  // where clients connect
  } cases[] = {
      {"sshd on 2222", "", 2222},
      {"nft redirect of 22 to 2222",
       "nft -f - <<'EOF'\ntable inet hostnat {\n chain pre {\n  type nat hook prerouting priority "
       "dstnat; policy accept;\n  tcp dport 22 redirect to :2222\n }\n}\nEOF\n",
       22},
      {"iptables redirect of 22 to 2222",
       "iptables -t nat -A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2222 && "
       "ip6tables -t nat -A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2222",
       22},
  };
  auto policy = [](int ssh_port) {
    return Json{
        {"firewall",
         {{"rules",
           {{{"name", "ssh"}, {"ports", {ssh_port}}}, {{"name", "web"}, {"ports", {443}}}}}}}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(testing::JudgeInNamespace({.listen_ports = {443}}, [&](ConnectionJudge& j) {
      auto sshd = testing::TestSshd::Start({2222});
      ASSERT_TRUE(sshd) << sshd.error().message();
      if (!c.nat.empty()) {
        ASSERT_TRUE(SshdRun(c.nat)) << c.nat;
      }
      testing::TempRoot root;
      testing::TempDir dir;
      paths::Paths p{root.etc(), root.var()};

      commands::CommandResult r = testing::GuardApply(p, dir, policy(22));
      EXPECT_FALSE(r.success) << r.detail.dump();
      EXPECT_EQ(r.detail["phase"], "render");
      EXPECT_THAT(r.detail.value("error", ""), HasSubstr("2222"));
      r = testing::GuardApply(p, dir, policy(2222));
      ASSERT_TRUE(r.success) << r.detail.dump();
      for (bool v4 : {true, false}) {
        EXPECT_EQ(
            j.Connect(v4, kSshdTries, From::kRouted, ConnectionJudge::kPatient, c.client_port),
            kSshdTries)
            << (v4 ? "IPv4" : "IPv6");
      }
      // The session reader finds the operator where SSH is served.
      ASSERT_TRUE(j.Login(true, From::kRouted, c.client_port, (*sshd)->user_key()))
          << (*sshd)->Log();
      auto host = nodeself::ReadHostView(Context::Background(), exec::DefaultRunner());
      ASSERT_TRUE(host) << host.error().message();
      EXPECT_EQ(host->ssh_ports, std::vector<int>{2222});
      std::vector<std::string> peers;
      for (const IPAddr& a : host->ssh_peers) peers.push_back(FormatIP(a));
      EXPECT_THAT(peers, ::testing::ElementsAre(testing::kRoutedV4));
      j.Release();
      // The host's own firewall that lets in 22 alone would cut SSH off.
      ASSERT_TRUE(SshdRun(kHostFirewallOf22));
      auto probed = firewall::ProbeHostFilterTCP22(Context::Background(), exec::DefaultRunner());
      ASSERT_TRUE(probed) << probed.error().message();
      EXPECT_TRUE(probed->blocked);
      EXPECT_THAT(probed->reason, HasSubstr("tcp/2222"));
    }));
  }
}

// A listener bound to loopback (a local tunnel's second sshd port, say) and
// a NAT redirect of the node's own outgoing connections (an SSH proxy) are
// no way in: no outside client reaches them, so no policy has to open them
// and the host's own firewall may keep them closed.
TEST(GuardKernelSshd, APortNoOutsideClientReachesIsNoWayIn) {
  if (!SshdHaveTools()) GTEST_SKIP() << "nft, ip, ss, sshd or ssh missing";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  EXPECT_TRUE(testing::JudgeInNamespace({.listen_ports = {443}}, [&](ConnectionJudge& j) {
    auto sshd = testing::TestSshd::Start({22}, {"127.0.0.1:2222", "[::1]:2223"});
    ASSERT_TRUE(sshd) << sshd.error().message();
    ASSERT_TRUE(SshdRun(
        "iptables -t nat -A OUTPUT -p tcp --dport 22 -j REDIRECT --to-ports 2224 && "
        "nft -f - <<'EOF'\ntable inet proxynat {\n chain out {\n  type nat hook output priority "
        "-100; policy accept;\n  tcp dport 22 redirect to :2225\n }\n}\nEOF\n"));
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    const Json policy = {
        {"firewall",
         {{"rules", {{{"name", "ssh"}, {"ports", {22}}}, {{"name", "web"}, {"ports", {443}}}}}}}};
    commands::CommandResult r = testing::GuardApply(p, dir, policy);
    ASSERT_TRUE(r.success) << r.detail.dump();
    for (bool v4 : {true, false}) {
      EXPECT_EQ(j.Connect(v4, kSshdTries, From::kRouted, ConnectionJudge::kPatient, 22), kSshdTries)
          << (v4 ? "IPv4" : "IPv6");
    }
    auto host = nodeself::ReadHostView(Context::Background(), exec::DefaultRunner());
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ(host->ssh_ports, std::vector<int>{22});
    // The host's own firewall letting in 22 alone keeps SSH open.
    ASSERT_TRUE(SshdRun(kHostFirewallOf22));
    auto probed = firewall::ProbeHostFilterTCP22(Context::Background(), exec::DefaultRunner());
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_FALSE(probed->blocked) << probed->reason;
  }));
}

// A process any local user can run: it names itself "sshd", listens on a
// port of its own above 1024 and greets with an SSH banner, and hands each
// connection to a process titled as a logged-in session ("sshd:
// root@pts/0"). It ends with the object; the kernel ends it with the test.
class ImpostorSshd {
 public:
  ImpostorSshd(int port, uid_t uid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      prctl(PR_SET_NAME, "sshd");
      const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      a.sin6_addr = in6addr_any;
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        _exit(3);
      }
      (void)!write(ready[1], "r", 1);
      close(ready[1]);
      for (;;) {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        (void)!write(c, "SSH-2.0-OpenSSH_9.2\r\n", 21);
        if (fork() == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          char* const argv[] = {const_cast<char*>("sshd: root@pts/0"), const_cast<char*>("600"),
                                nullptr};
          execv("/bin/sleep", argv);
          _exit(127);
        }
        close(c);
      }
    }
    close(ready[1]);
    char c = 0;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~ImpostorSshd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ImpostorSshd(const ImpostorSshd&) = delete;
  ImpostorSshd& operator=(const ImpostorSshd&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Only what root runs speaks for sshd: an unprivileged impostor named
// "sshd" on 2222 does not move where SSH is guarded. The policy that opens
// 22, where the real sshd is, commits; SSH gets in there over both
// families, and the impostor's port stays closed.
TEST(GuardKernelSshd, AnUnprivilegedImpostorIsNotSshd) {
  if (!SshdHaveTools()) GTEST_SKIP() << "nft, ip, ss, sshd or ssh missing";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  const Json rules = {{{"name", "ssh"}, {"ports", {22}}}, {{"name", "web"}, {"ports", {443}}}};
  EXPECT_TRUE(testing::JudgeInNamespace({.listen_ports = {443}}, [&](ConnectionJudge& j) {
    auto sshd = testing::TestSshd::Start({22});
    ASSERT_TRUE(sshd) << sshd.error().message();
    ImpostorSshd impostor(2222, 65534);
    ASSERT_TRUE(impostor.ok());
    testing::TempRoot root;
    testing::TempDir dir;
    paths::Paths p{root.etc(), root.var()};
    const commands::CommandResult r =
        testing::GuardApply(p, dir, {{"firewall", {{"rules", rules}}}});
    ASSERT_TRUE(r.success) << r.detail.dump();
    for (bool v4 : {true, false}) {
      EXPECT_EQ(j.Connect(v4, kSshdTries, From::kRouted, ConnectionJudge::kPatient, 22), kSshdTries)
          << (v4 ? "IPv4" : "IPv6");
      EXPECT_EQ(SshdRefused(j, v4, From::kRouted, 2222), 0) << (v4 ? "IPv4" : "IPv6");
    }
  }));
}

}  // namespace
}  // namespace nv
