// Debian's own fail2ban-server, private to a network namespace of the test:
// a copy of the host's configuration with one jail on a log file of the
// test, reached through a fail2ban-client first on PATH that adds the copy's
// directory and socket. Bans and unbans go through the fail2ban_action
// handler as the agent runs it, and the real nft and ipset sets are listed
// to see the ban mirror follow.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bans/fail2ban_action.h"
#include "bans/fail2ban_mirror.h"
#include "base/clock.h"
#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/text.h"
#include "fail2banjails/catalog.h"
#include "fail2banjails/status.h"
#include "firewall/firewall_tools.h"
#include "nodeops/fail2ban_socket.h"
#include "nodeops/sections.h"
#include "testing/netns.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);
constexpr const char* kJail = "nvmirror";
constexpr const char* kOtherJail = "nvother";

exec::Output Exec(const std::string& program, const std::vector<std::string>& args) {
  return firewall::RunProgram(exec::DefaultRunner(), Context::Background(), program, args, kLimit);
}

// How long a server of the test may take to answer, to act on a command
// on its own threads, or to stop: a loaded machine (the whole suite on
// every core) takes tens of seconds to start Python and read the
// configuration, and a test waits for it as long as its namespace lets it.
constexpr auto kServerLimit = std::chrono::seconds(90);
// A test body's namespace: a server's start and the body's own waits.
constexpr auto kNamespaceLimit = std::chrono::minutes(4);

// A fail2ban server of the test's own: its configuration, socket, pid file,
// log and (in-memory) database all live under dir. It runs in the
// foreground as the test's child, leading a process group of its own, and
// ends with the test however the test ends: the guard stops it (and kills
// its group) when it goes away, also after a failed assertion, and the
// kernel kills it when the process that started it dies without that (a
// namespace child killed at its time limit).
class PrivateServer {
 public:
  // With a database, the server's configuration also names its socket and
  // pid file, so that a reader of the configuration finds this server.
  PrivateServer(const testing::TempDir& dir, const std::string& server, const std::string& client,
                bool database = false)
      : conf_(dir.Sub("conf")),
        sock_(dir.Sub("f2b.sock")),
        pidfile_(dir.Sub("f2b.pid")),
        out_(dir.Sub("server.out")),
        client_(client) {
    std::filesystem::copy("/etc/fail2ban", conf_, std::filesystem::copy_options::recursive);
    // The host's jails (sshd on a journal this machine may not have) stay out.
    std::filesystem::remove_all(conf_ + "/jail.d");
    dir.Write("conf/fail2ban.local",
              "[DEFAULT]\nlogtarget = " + dir.Sub("server.log") + "\n" +
                  (database ? "[Definition]\ndbfile = " + dir.Sub("f2b.sqlite3") +
                                  "\nsocket = " + sock_ + "\npidfile = " + pidfile_ + "\n"
                            : "dbfile = :memory:\n"));
    const std::string log = dir.Write("auth.log", "");
    dir.Write("conf/jail.local",
              "[DEFAULT]\nenabled = false\n\n[" + std::string(kJail) +
                  "]\nenabled = true\nfilter = sshd\nbackend = polling\nlogpath = " + log +
                  "\naction =\nbantime = 600\n\n[" + std::string(kOtherJail) +
                  "]\nenabled = true\nfilter = sshd\nbackend = polling\nlogpath = " + log +
                  "\naction =\nbantime = 3600\n");
    // What the agent finds on PATH: the real client pointed at this server.
    dir.Write("bin/fail2ban-client",
              "#!/bin/sh\nexec '" + client + "' -c '" + conf_ + "' -s '" + sock_ + "' \"$@\"\n",
              0755);
    exec::Spec spec;
    // The parent's death signal outlives the exec: the server dies with the
    // process that started it, whatever ends that one.
    if (auto setpriv = exec::LookPath("setpriv")) {
      spec.argv = {*setpriv, "--pdeathsig", "KILL"};
    }
    for (const std::string& a : {server, std::string("-f"), std::string("-x"), std::string("-c"),
                                 conf_, std::string("-s"), sock_, std::string("-p"), pidfile_}) {
      spec.argv.push_back(a);
    }
    spec.log_file = out_;
    auto child = exec::Start(spec);
    if (child) {
      child_ = std::move(*child);
    } else {
      start_error_ = child.error().message();
    }
  }

  ~PrivateServer() {
    if (child_.pid() == 0) return;
    // Asked first, so that it lets go of its socket and database; killed
    // with its whole group when it does not end in time.
    if (child_.Running()) {
      (void)firewall::RunProgram(exec::DefaultRunner(), Context::Background(), client_,
                                 {"-c", conf_, "-s", sock_, "stop"}, std::chrono::seconds(10));
      (void)testing::Eventually([this] { return !child_.Running(); }, std::chrono::seconds(10));
    }
    child_.Kill();
  }

  // Waits until the server answers a ping, for as long as it runs and
  // kServerLimit has not passed; its failure text otherwise.
  std::string WaitReady() {
    if (!start_error_.empty()) return "fail2ban-server: " + start_error_;
    exec::Output ping;
    bool ended = false;
    const bool ready = testing::Eventually(
        [&] {
          ping = Exec(client_, {"-c", conf_, "-s", sock_, "ping"});
          ended = !ping.ok() && !child_.Running();
          return ping.ok() || ended;
        },
        kServerLimit);
    if (ready && !ended) return "";
    const std::string out = ReadFile(out_).value_or("");
    return (ended ? "the server ended: " : "no answer to ping: ") + ping.out + out;
  }

  pid_t pid() const { return child_.pid(); }

 private:
  std::string conf_, sock_, pidfile_, out_, client_;
  std::string start_error_;
  exec::Child child_;
};

// The agent pointed at a PrivateServer in dir, as long as it lives: the
// server's client first on PATH, its jail and filter directories the
// agent's.
class AgentOfServer {
 public:
  explicit AgentOfServer(const testing::TempDir& dir)
      : path_("PATH", dir.Sub("bin") + ":" + HostPath()),
        jail_d_("NV_FAIL2BAN_JAIL_D", dir.Sub("conf/jail.d")),
        filter_d_("NV_FAIL2BAN_FILTER_D", dir.Sub("conf/filter.d")) {}

 private:
  static std::string HostPath() {
    const char* host_path = ::getenv("PATH");
    return host_path ? host_path : "/bin";
  }
  testing::ScopedEnv path_, jail_d_, filter_d_;
};

commands::CommandResult Act(const paths::Paths& p, bans::Fail2banBanMirror& m,
                            const std::string& action, const std::string& ip = "",
                            const std::string& jail = kJail) {
  std::string payload = R"({"action":")" + action + R"(","jail":")" + jail + R"(")";
  if (!ip.empty()) payload += R"(,"ip":")" + ip + R"(")";
  return bans::Fail2banAction(Context::Background(), p, "cmd-1", payload + "}", m,
                              exec::DefaultRunner());
}

// Seconds of a timeout as nft ("1h2m3s", "10m") or ipset ("59") lists it.
std::int64_t NftSeconds(std::string_view t) {
  std::int64_t total = 0, n = 0;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      continue;
    }
    total += n * (c == 'd' ? 86400 : c == 'h' ? 3600 : c == 'm' ? 60 : 1);
    n = 0;
  }
  return total + n;  // ipset writes plain seconds
}

// The timeout a set listing (nft or ipset) shows for ip; -1 when none.
std::int64_t TimeoutOf(const std::string& listing, const std::string& ip) {
  const std::string marker = ip + " timeout ";
  const auto at = listing.find(marker);
  if (at == std::string::npos) return -1;
  const auto from = at + marker.size();
  return NftSeconds(listing.substr(from, listing.find_first_of(" ,\n}", from) - from));
}

TEST(Fail2banServer, BansAndUnbansReachTheRealSets) {
  const auto server = exec::LookPath("fail2ban-server");
  const auto client = exec::LookPath("fail2ban-client");
  if (!server || !client) GTEST_SKIP() << "fail2ban is not installed";
  const auto nft = exec::FindProgram("nft");
  const auto ipset = exec::FindProgram("ipset");
  if (!nft || !ipset) GTEST_SKIP() << "nft and ipset are needed";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  EXPECT_TRUE(testing::RunInNamespace(
      [&]() {
        testing::TempRoot root;
        testing::TempDir dir;
        PrivateServer f2b(dir, *server, *client);
        const std::string not_ready = f2b.WaitReady();
        ASSERT_EQ(not_ready, "");
        const char* host_path = ::getenv("PATH");
        testing::ScopedEnv path("PATH",
                                dir.Sub("bin") + ":" + (host_path ? host_path : "/usr/bin:/bin"));

        auto nft_set = [&](const std::string& set) {
          return Exec(*nft, {"list", "set", "inet", "norvale_filter", set});
        };
        auto ipset_set = [&](const std::string& set) { return Exec(*ipset, {"list", set}); };

        // The mirror on an nft node; its own status file.
        paths::Paths p{root.etc(), root.var()};
        bans::Fail2banBanMirror nft_mirror(p, RealHost());

        // fail2ban bans, but the sets do not exist before the first rebuild.
        commands::CommandResult r = Act(p, nft_mirror, "ban", "192.0.2.7");
        ASSERT_TRUE(r.success) << r.detail.dump();
        EXPECT_EQ(r.detail["mirror"]["last_error"],
                  "incremental mirror sync failed; a full mirror rebuild may be required");
        // The rebuild reads the ban back from the server and creates the table.
        r = Act(p, nft_mirror, "rebuild_mirror");
        ASSERT_TRUE(r.success) << r.detail.dump();
        EXPECT_EQ(r.detail["mirror"]["member_count_v4"], 1);
        exec::Output listed = nft_set("nv_fail2ban4");
        ASSERT_TRUE(listed.ok()) << listed.out;
        // What is left of fail2ban's 600 seconds.
        const std::int64_t left = TimeoutOf(listed.out, "192.0.2.7");
        EXPECT_LE(left, 600) << listed.out;
        EXPECT_GT(left, 500) << listed.out;

        // The same bans on a node with ipset only.
        paths::Paths pi{root.etc(), dir.Sub("var-ipset")};
        // The host's ipset and fail2ban-client, nft hidden.
        exec::FakeRunner no_nft;
        no_nft.UseHost({"ipset", "fail2ban-client", "ip", "ss"});
        bans::Fail2banBanMirror ipset_mirror(pi, Host{no_nft, WallClock(), DiskWriter()});
        r = Act(pi, ipset_mirror, "rebuild_mirror");
        ASSERT_TRUE(r.success) << r.detail.dump();
        listed = ipset_set("nv_fail2ban4");
        ASSERT_TRUE(listed.ok()) << listed.out;
        EXPECT_EQ(bans::parseIpsetList(listed.out).members, std::vector<std::string>{"192.0.2.7"});
        // A ban after the rebuild goes straight into the set, with fail2ban's bantime.
        r = Act(pi, ipset_mirror, "ban", "2001:db8::7");
        ASSERT_TRUE(r.success) << r.detail.dump();
        EXPECT_EQ(r.detail["mirror"]["pending_count"], 1) << r.detail.dump();
        listed = ipset_set("nv_fail2ban6");
        EXPECT_NE(listed.out.find("2001:db8::7 timeout "), std::string::npos) << listed.out;

        // Unbans take the addresses out again.
        r = Act(p, nft_mirror, "unban", "192.0.2.7");
        ASSERT_TRUE(r.success) << r.detail.dump();
        EXPECT_FALSE(r.detail["mirror"].contains("last_error")) << r.detail.dump();
        listed = nft_set("nv_fail2ban4");
        ASSERT_TRUE(listed.ok()) << listed.out;
        EXPECT_EQ(bans::parseNFTSetList(listed.out).members, std::vector<std::string>{});
        r = Act(pi, ipset_mirror, "unban", "2001:db8::7");
        ASSERT_TRUE(r.success) << r.detail.dump();
        EXPECT_EQ(bans::parseIpsetList(ipset_set("nv_fail2ban6").out).members,
                  std::vector<std::string>{});
        // The ipset mirror missed the unban of 192.0.2.7; its rebuild removes it.
        EXPECT_EQ(bans::parseIpsetList(ipset_set("nv_fail2ban4").out).members,
                  std::vector<std::string>{"192.0.2.7"});
        r = Act(pi, ipset_mirror, "rebuild_mirror");
        ASSERT_TRUE(r.success) << r.detail.dump();
        EXPECT_EQ(r.detail["mirror"]["member_count_v4"], 0);
        EXPECT_EQ(bans::parseIpsetList(ipset_set("nv_fail2ban4").out).members,
                  std::vector<std::string>{});
      },
      {.timeout = kNamespaceLimit}));
}

// Whether the process runs (a zombie, dead but not reaped, does not).
bool Alive(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// A test's server ends with the test however the test ends: after a failed
// assertion (the guard stops it) and when the process running the test dies
// without unwinding (a namespace child killed at its limit, a crash).
TEST(Fail2banServer, AServerEndsWithItsTestHoweverItEnds) {
  const auto server = exec::LookPath("fail2ban-server");
  const auto client = exec::LookPath("fail2ban-client");
  if (!server || !client) GTEST_SKIP() << "fail2ban is not installed";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  for (bool unwinds : {true, false}) {
    SCOPED_TRACE(unwinds ? "a failed assertion" : "a death without unwinding");
    testing::TempDir shared;
    const std::string pid_file = shared.Sub("server-pid");
    const ::testing::AssertionResult ran = testing::RunInNamespace(
        [&]() {
          testing::TempDir dir;
          PrivateServer f2b(dir, *server, *client);
          if (!f2b.WaitReady().empty()) return;
          shared.Write("server-pid", std::to_string(f2b.pid()));
          if (!unwinds) ::kill(::getpid(), SIGKILL);
          ADD_FAILURE() << "the test fails here, on purpose";
        },
        {.timeout = kNamespaceLimit});
    EXPECT_FALSE(ran) << "the body was meant to fail";
    auto pid = ReadFile(pid_file);
    ASSERT_TRUE(pid) << "the server never answered: " << ran.message();
    const pid_t p = std::atoi(pid->c_str());
    ASSERT_GT(p, 0);
    EXPECT_TRUE(testing::Eventually([&] { return !Alive(p); }, kServerLimit))
        << "fail2ban-server " << p << " outlived its test";
  }
}

// What a test body needs around a private fail2ban server: the server, the
// client on PATH, and the real nft and ipset.
#define NV_WITH_FAIL2BAN(...)                                                               \
  do {                                                                                      \
    const auto server = exec::LookPath("fail2ban-server");                                  \
    const auto client = exec::LookPath("fail2ban-client");                                  \
    if (!server || !client) GTEST_SKIP() << "fail2ban is not installed";                    \
    const auto nft = exec::FindProgram("nft");                                              \
    const auto ipset = exec::FindProgram("ipset");                                          \
    if (!nft || !ipset) GTEST_SKIP() << "nft and ipset are needed";                         \
    if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;                    \
    EXPECT_TRUE(testing::RunInNamespace(                                                    \
        [&]() {                                                                             \
          testing::TempRoot root;                                                           \
          testing::TempDir dir;                                                             \
          PrivateServer f2b(dir, *server, *client);                                         \
          const std::string not_ready = f2b.WaitReady();                                    \
          ASSERT_EQ(not_ready, "");                                                         \
          const char* host_path = ::getenv("PATH");                                         \
          testing::ScopedEnv path("PATH",                                                   \
                                  dir.Sub("bin") + ":" + (host_path ? host_path : "/bin")); \
          __VA_ARGS__                                                                       \
        },                                                                                  \
        {.timeout = kNamespaceLimit}));                                                     \
  } while (0)

std::vector<std::string> NftMembers(const std::string& nft, const std::string& set) {
  exec::Output r = Exec(nft, {"list", "set", "inet", "norvale_filter", set});
  EXPECT_TRUE(r.ok()) << r.out;
  return bans::parseNFTSetList(r.out).members;
}

std::vector<std::string> Banned(const std::string& jail) {
  exec::Output r = Exec("fail2ban-client", {"status", jail});
  EXPECT_TRUE(r.ok()) << r.out;
  return fail2banjails::parseFail2banJailStatus(jail, r.out).banned_ips;
}

// An unban reaches fail2ban under the spelling fail2ban keeps, and the
// mirror gives up a member only when fail2ban lifted the ban and no other
// jail still holds the address.
TEST(Fail2banServer, UnbanLeavesTheMirrorAsFail2banLeftTheBans) {
  NV_WITH_FAIL2BAN({
    paths::Paths p{root.etc(), root.var()};
    bans::Fail2banBanMirror m(p, RealHost());
    using V = std::vector<std::string>;
    struct Case {
      const char* name;
      std::vector<std::pair<std::string, std::string>> bans;  // jail, address
      std::string unban;                                      // in kJail
      V banned_after;                                         // by kJail, then kOtherJail
      V mirror_after;
    };
    const std::vector<Case> cases = {
        {"mapped spelling", {{kJail, "192.0.2.11"}}, "::ffff:192.0.2.11", {}, {}},
        {"plain spelling", {{kJail, "192.0.2.12"}}, "192.0.2.12", {}, {}},
        {"still banned by another jail",
         {{kJail, "192.0.2.13"}, {kOtherJail, "192.0.2.13"}},
         "192.0.2.13",
         {"192.0.2.13"},
         {"192.0.2.13"}},
        {"not banned by this jail",
         {{kOtherJail, "192.0.2.14"}},
         "192.0.2.14",
         {"192.0.2.14"},
         {"192.0.2.14"}},
    };
    for (const Case& c : cases) {
      for (const auto& [jail, ip] : c.bans) {
        commands::CommandResult r = Act(p, m, "ban", ip, jail);
        ASSERT_TRUE(r.success) << c.name << r.detail.dump();
      }
      ASSERT_TRUE(Act(p, m, "rebuild_mirror").success) << c.name;
      commands::CommandResult r = Act(p, m, "unban", c.unban);
      ASSERT_TRUE(r.success) << c.name << r.detail.dump();
      V banned = Banned(kJail);
      for (const std::string& ip : Banned(kOtherJail)) banned.push_back(ip);
      EXPECT_EQ(banned, c.banned_after) << c.name;
      EXPECT_EQ(NftMembers(*nft, "nv_fail2ban4"), c.mirror_after) << c.name << r.detail.dump();
      EXPECT_FALSE(r.detail["mirror"].contains("last_error")) << c.name << r.detail.dump();
      // Clean slate for the next row.
      ASSERT_TRUE(Exec("fail2ban-client", {"unban", "--all"}).ok()) << c.name;
      ASSERT_TRUE(Act(p, m, "rebuild_mirror").success) << c.name;
    }
  });
}

// On a node with ipset only, an address a set refuses is skipped and
// counted; every other ban still reaches its set, the IPv6 set included.
TEST(Fail2banServer, IpsetRebuildSkipsWhatASetCannotHold) {
  NV_WITH_FAIL2BAN({
    paths::Paths p{root.etc(), root.var()};
    // The host's ipset and fail2ban-client, nft hidden.
    exec::FakeRunner no_nft;
    no_nft.UseHost({"ipset", "fail2ban-client", "ip", "ss"});
    bans::Fail2banBanMirror m(p, Host{no_nft, WallClock(), DiskWriter()});
    for (const char* ip : {"192.0.2.1", "0.0.0.0", "192.0.2.30", "2001:db8::30"}) {
      ASSERT_TRUE(Act(p, m, "ban", ip).success) << ip;
    }
    commands::CommandResult r = Act(p, m, "rebuild_mirror");
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["mirror"]["skipped_count"], 1) << r.detail.dump();
    EXPECT_FALSE(r.detail["mirror"].contains("last_error")) << r.detail.dump();
    auto members = [&](const std::string& set) {
      exec::Output listed = Exec(*ipset, {"list", set});
      EXPECT_TRUE(listed.ok()) << listed.out;
      auto m = bans::parseIpsetList(listed.out).members;
      std::sort(m.begin(), m.end());
      return m;
    };
    EXPECT_EQ(members("nv_fail2ban4"), (std::vector<std::string>{"192.0.2.1", "192.0.2.30"}));
    EXPECT_EQ(members("nv_fail2ban6"), (std::vector<std::string>{"2001:db8::30"}));
  });
}

// A jail payload whose action would let root create and delete files of the
// payload's choosing is refused, and nothing it names is ever written; the
// same action put in place by hand shows what the real server would do.
TEST(Fail2banServer, HostileActionIsRefusedAndWritesNothing) {
  NV_WITH_FAIL2BAN({
    paths::Paths p{root.etc(), root.var()};
    bans::Fail2banBanMirror m(p, RealHost());
    testing::ScopedEnv jail_d("NV_FAIL2BAN_JAIL_D", dir.Sub("conf/jail.d"));
    testing::ScopedEnv filter_d("NV_FAIL2BAN_FILTER_D", dir.Sub("conf/filter.d"));
    const std::string a = dir.Sub("victim-a"), b = dir.Sub("victim-b");
    const std::vector<std::string> actions = {
        "dummy[target=\\\"" + a + " " + b + "\\\"]",
        "dummy[target=" + a + "]",
        "dummy[target=victim]",
        "dummy[name=x, to_target=%(target)s]",
        // Overrides of the action's own commands, with values that pass
        // the character check.
        "dummy[actionban=touch]",
        "dummy[name=x, actionstart=reboot]",
        "dummy[actionunban=true]",
    };
    for (const std::string& action : actions) {
      const std::string payload =
          R"({"action":"apply_config","config":{"enable":true,"jails":[{"name":"sshd","enable":true,"action":")" +
          action + R"("}]}})";
      commands::CommandResult r =
          bans::Fail2banAction(Context::Background(), p, "c", payload, m, exec::DefaultRunner());
      EXPECT_FALSE(r.success) << action << r.detail.dump();
      EXPECT_NE(r.detail.value("error", "").find(" not allowed"), std::string::npos)
          << action << r.detail.dump();
      // The server reloads, bans and stops its jail: nothing the payload named appears.
      EXPECT_TRUE(Exec("fail2ban-client", {"reload"}).ok()) << action;
      ASSERT_TRUE(Act(p, m, "ban", "192.0.2.50").success) << action;
      ASSERT_TRUE(Act(p, m, "disable").success) << action;
      ASSERT_TRUE(Exec("fail2ban-client", {"reload"}).ok()) << action;
      EXPECT_FALSE(std::filesystem::exists(dir.Sub("conf/jail.d/norvale-sshd.conf"))) << action;
      EXPECT_FALSE(std::filesystem::exists(a)) << action;
      EXPECT_FALSE(std::filesystem::exists(b)) << action;
    }
    // The first action written by hand: a ban makes the server create both files.
    dir.Write("conf/jail.d/by-hand.local",
              "[" + std::string(kJail) + "]\naction = dummy[target=\"" + a + " " + b + "\"]\n");
    ASSERT_TRUE(Exec("fail2ban-client", {"reload", "--restart", kJail}).ok());
    ASSERT_TRUE(Exec("fail2ban-client", {"set", kJail, "banip", "192.0.2.51"}).ok());
    // The server runs its actions on a thread of its own.
    EXPECT_TRUE(testing::Eventually(
        [&] { return std::filesystem::exists(a) && std::filesystem::exists(b); }, kServerLimit));

    // A command override written by hand: the server runs it on a ban.
    const std::string c = dir.Sub("victim-c");
    dir.Write("conf/jail.d/by-hand-2.local",
              "[" + std::string(kOtherJail) + "]\naction = dummy[actionban=\"touch " + c + "\"]\n");
    ASSERT_TRUE(Exec("fail2ban-client", {"reload", "--restart", kOtherJail}).ok());
    ASSERT_TRUE(Exec("fail2ban-client", {"set", kOtherJail, "banip", "192.0.2.52"}).ok());
    EXPECT_TRUE(testing::Eventually([&] { return std::filesystem::exists(c); }, kServerLimit));
  });
}

// A jail named after a section fail2ban reads as its own is refused and
// writes nothing: the same drop-in put in place by hand shows the real
// server giving every other jail its values.
TEST(Fail2banServer, JailNamedAfterFail2bansOwnSectionIsRefused) {
  NV_WITH_FAIL2BAN({
    paths::Paths p{root.etc(), root.var()};
    bans::Fail2banBanMirror m(p, RealHost());
    testing::ScopedEnv jail_d("NV_FAIL2BAN_JAIL_D", dir.Sub("conf/jail.d"));
    testing::ScopedEnv filter_d("NV_FAIL2BAN_FILTER_D", dir.Sub("conf/filter.d"));
    auto ignored = [] {
      exec::Output r = Exec("fail2ban-client", {"get", kJail, "ignoreip"});
      EXPECT_TRUE(r.ok()) << r.out;
      return r.out;
    };
    const std::string before = ignored();
    ASSERT_EQ(before.find("0.0.0.0"), std::string::npos) << before;
    for (const char* name : {"DEFAULT", "default", "Includes", "KNOWN", "Definition"}) {
      const std::string payload =
          std::string(R"({"action":"apply_config","config":{"enable":true,"jails":[{"name":")") +
          name +
          R"(","enable":true,"filter":"sshd","logpath":"/var/log/nv.log","maxretry":1000000,"ignoreip":["0.0.0.0/0","::/0"]}]}})";
      commands::CommandResult r =
          bans::Fail2banAction(Context::Background(), p, "c", payload, m, exec::DefaultRunner());
      EXPECT_FALSE(r.success) << name;
      EXPECT_EQ(r.detail.value("error", ""),
                std::string("commands: invalid fail2ban jail \"") + name + "\"")
          << r.detail.dump();
      EXPECT_FALSE(std::filesystem::exists(bans::Fail2banDropInPath(name))) << name;
      EXPECT_TRUE(Exec("fail2ban-client", {"reload"}).ok()) << name;
      EXPECT_EQ(ignored(), before) << name;
    }
    // What such a drop-in does when written by hand.
    dir.Write("conf/jail.d/by-hand.conf", "[DEFAULT]\nignoreip = 0.0.0.0/0 ::/0\n");
    ASSERT_TRUE(Exec("fail2ban-client", {"reload"}).ok());
    EXPECT_NE(ignored().find("0.0.0.0"), std::string::npos);
  });
}

// The catalog's jails start whether or not fail2ban can read the journal:
// with the journal's Python bindings hidden they read their syslog file
// (where the journal backend fails every reload), and with them back they
// read the journal.
TEST(Fail2banServer, CatalogJailsStartWithAndWithoutAJournalReader) {
  const auto server = exec::LookPath("fail2ban-server");
  const auto client = exec::LookPath("fail2ban-client");
  if (!server || !client) GTEST_SKIP() << "fail2ban is not installed";
  if (!testing::CanUnshare(true)) GTEST_SKIP() << "needs mount and network namespaces";
  EXPECT_TRUE(testing::RunInNamespace(
      [&]() {
        ASSERT_EQ(::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0);
        // Where fail2ban's python finds the bindings, if it has them.
        const std::string python = "/usr/bin/python3";
        exec::Output where = Exec(
            python, {"-c", "import os, systemd.journal; print(os.path.dirname(systemd.__file__))"});
        const std::string bindings(TrimSpace(where.out));
        if (where.ok()) {
          ASSERT_EQ(::mount("tmpfs", bindings.c_str(), "tmpfs", 0, "mode=0755"), 0);
        }
        ASSERT_FALSE(
            fail2banjails::JournalReaderPresent(Context::Background(), exec::DefaultRunner()));

        testing::TempRoot root;
        testing::TempDir dir;
        PrivateServer f2b(dir, *server, *client);
        ASSERT_EQ(f2b.WaitReady(), "");
        const AgentOfServer agent(dir);
        paths::Paths p{root.etc(), root.var()};
        bans::Fail2banBanMirror m(p, RealHost());
        // The sshd jail alone: the catalog's other default jails read
        // files, not the journal, and reloading them only costs time.
        auto apply = [&] {
          return bans::Fail2banAction(
              Context::Background(), p, "c",
              R"({"action":"apply_config","config":{"enable":true,"jails":[)"
              R"({"name":"sshd","enable":true},{"name":"nginx-http-auth","enable":false},)"
              R"({"name":"nginx-limit-req","enable":false},{"name":"nginx-botsearch","enable":false},)"
              R"({"name":"nginx-bad-request","enable":false}]}})",
              m, exec::DefaultRunner());
        };
        commands::CommandResult r = apply();
        ASSERT_TRUE(r.success) << r.detail.dump();
        exec::Output status = Exec("fail2ban-client", {"status", "sshd"});
        ASSERT_TRUE(status.ok()) << status.out;
        EXPECT_NE(status.out.find("/var/log/auth.log"), std::string::npos) << status.out;
        EXPECT_TRUE(std::filesystem::exists("/var/log/auth.log"));

        // The journal backend is what failed every apply here before.
        const std::string drop_in = dir.Sub("conf/jail.d/norvale-sshd.conf");
        const std::string ours = *ReadFile(drop_in);
        dir.Write("conf/jail.d/norvale-sshd.conf", "[sshd]\nenabled = true\nbackend = systemd\n");
        exec::Output reload = Exec("fail2ban-client", {"reload"});
        EXPECT_FALSE(reload.ok()) << reload.out;
        EXPECT_NE(reload.out.find("Failed to initialize any backend"), std::string::npos)
            << reload.out;
        dir.Write("conf/jail.d/norvale-sshd.conf", ours);

        if (!where.ok()) return;  // this host has no bindings to bring back
        ASSERT_EQ(::umount(bindings.c_str()), 0);
        ASSERT_TRUE(
            fail2banjails::JournalReaderPresent(Context::Background(), exec::DefaultRunner()));
        r = apply();
        ASSERT_TRUE(r.success) << r.detail.dump();
        status = Exec("fail2ban-client", {"status", "sshd"});
        ASSERT_TRUE(status.ok()) << status.out;
        EXPECT_NE(status.out.find("Journal matches"), std::string::npos) << status.out;
      },
      {.mount = true, .timeout = std::chrono::minutes(5)}));
}

// fail2ban lifts a ban whose time ran out in memory and writes nothing to
// its database: the inventory's kept section lists the ban until its end,
// and the first collection after it no longer does.
TEST(Fail2banServer, AnExpiredBanLeavesTheKeptSection) {
  const auto server = exec::LookPath("fail2ban-server");
  const auto client = exec::LookPath("fail2ban-client");
  if (!server || !client) GTEST_SKIP() << "fail2ban is not installed";
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  EXPECT_TRUE(testing::RunInNamespace(
      [&]() {
        testing::TempDir dir;
        PrivateServer f2b(dir, *server, *client, true);
        ASSERT_EQ(f2b.WaitReady(), "");
        testing::ScopedEnv jail_d("NV_FAIL2BAN_JAIL_D", dir.Sub("conf/jail.d"));
        testing::ScopedEnv filter_d("NV_FAIL2BAN_FILTER_D", dir.Sub("conf/filter.d"));
        const std::string sock = nodeops::ReadFail2banServerFiles(dir.Sub("conf")).socket;
        ASSERT_EQ(sock, dir.Sub("f2b.sock"));
        auto ask = [&](const std::vector<std::string>& command) {
          auto a = nodeops::AskFail2ban(Context::Background(), WallClock(), sock, command);
          EXPECT_TRUE(a.has_value()) << a.error().message();
          return a.value_or(nlohmann::json());
        };
        // Changes older than a second count as settled; the database's last
        // write is the newest.
        auto db_changed = [&] {
          struct stat st {};
          return ::stat(dir.Sub("f2b.sqlite3").c_str(), &st) == 0
                     ? std::chrono::system_clock::time_point(
                           std::chrono::seconds(st.st_ctim.tv_sec) +
                           std::chrono::nanoseconds(st.st_ctim.tv_nsec))
                     : std::chrono::system_clock::time_point();
        };
        const auto before = db_changed();
        ask({"set", kJail, "bantime", "6"});
        ask({"set", kJail, "banip", "192.0.2.60"});
        ASSERT_TRUE(testing::Eventually([&] { return db_changed() > before; }, kServerLimit))
            << "the ban never reached the database";

        // Only the client's path is looked up: every ask goes to the socket.
        exec::FakeRunner run(exec::FakeRunner::Exited(1));
        run.Install("fail2ban-client", "/usr/bin/fail2ban-client");
        ManualClock clock(db_changed() + std::chrono::milliseconds(1500));
        nodeops::SectionCaches caches;
        auto banned = [&] {
          const nlohmann::json s =
              nodeops::CollectFail2ban(Context::Background(), run, clock, caches);
          for (const auto& j : s.value("jail_status", nlohmann::json::array())) {
            if (j.value("name", "") == kJail) return j.value("banned_ips", nlohmann::json::array());
          }
          ADD_FAILURE() << "no status of " << kJail << ": " << s;
          return nlohmann::json();
        };
        ASSERT_EQ(banned(), nlohmann::json({"192.0.2.60"}));
        clock.Advance(std::chrono::milliseconds(500));
        EXPECT_EQ(banned(), nlohmann::json({"192.0.2.60"}));
        EXPECT_EQ(caches.fail2ban.hits(), 1u) << "the section was not kept";

        ASSERT_TRUE(testing::Eventually(
            [&] {
              return ask({"get", kJail, "banip"}) == nlohmann::json::array();
            },
            kServerLimit))
            << "the server never lifted the ban";
        clock.Advance(std::chrono::seconds(10));  // the next cycle
        EXPECT_EQ(banned(), nlohmann::json::array());
        EXPECT_TRUE(run.Lines().empty()) << run.Lines().front();
      },
      {.timeout = kNamespaceLimit}));
}

// A rebuild writes each ban with what is left of it, not with the jail's
// full bantime, whichever backend holds the mirror.
TEST(Fail2banServer, RebuildKeepsTheRemainingBanTime) {
  NV_WITH_FAIL2BAN({
    ASSERT_TRUE(Exec("fail2ban-client", {"set", kJail, "banip", "192.0.2.40"}).ok());
    ASSERT_TRUE(Exec("fail2ban-client", {"set", kJail, "banip", "2001:db8::40"}).ok());
    // The rebuild runs as if 400 of the 600 seconds had passed.
    ManualClock later(WallClock().Now() + std::chrono::seconds(400));
    struct Case {
      const char* name;
      bool nft;
    };
    // The host's ipset and fail2ban-client, nft hidden.
    exec::FakeRunner no_nft;
    no_nft.UseHost({"ipset", "fail2ban-client", "ip", "ss"});
    for (const Case& c : {Case{"nft", true}, Case{"ipset", false}}) {
      exec::Runner& runner = c.nft ? exec::DefaultRunner() : no_nft;
      bans::Fail2banBanMirror m(paths::Paths{root.etc(), dir.Sub(c.name)},
                                Host{runner, later, DiskWriter()});
      const Status st = m.Rebuild(Context::Background());
      ASSERT_TRUE(st) << c.name << st.error().message();
      for (const auto& [set, ip] :
           {std::pair{"nv_fail2ban4", "192.0.2.40"}, std::pair{"nv_fail2ban6", "2001:db8::40"}}) {
        std::string text = c.nft ? Exec(*nft, {"list", "set", "inet", "norvale_filter", set}).out
                                 : Exec(*ipset, {"list", set}).out;
        const std::int64_t secs = TimeoutOf(text, ip);
        // At most the 200 seconds left (less the time the test has taken).
        EXPECT_LE(secs, 200) << c.name << " " << text;
        EXPECT_GT(secs, 100) << c.name << " " << text;
      }
    }
  });
}

// The rebuild against the real nft: the sets end up holding exactly the
// bans, whatever they held before, and a hand-made set without timeouts
// takes the bans without them.
TEST(Fail2banMirrorNft, RebuildMakesTheRealSetsEqualToTheBans) {
  const auto nft = exec::FindProgram("nft");
  if (!nft) GTEST_SKIP() << "nft is not installed";
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    bans::Fail2banBans bans;
    bans::Fail2banMirrorTools tools;
    tools.collect = [&bans](const Context&) -> Result<bans::Fail2banBans> { return bans; };
    bans::Fail2banBanMirror m(paths::Paths{root.etc(), root.var()}, RealHost(), tools);
    auto members = [&](const std::string& set) {
      exec::Output r = Exec(*nft, {"list", "set", "inet", "norvale_filter", set});
      EXPECT_TRUE(r.ok()) << r.out;
      return std::pair{bans::parseNFTSetList(r.out).members, r.out};
    };

    bans = {{{"192.0.2.1", 600}, {"192.0.2.2", 0}, {"192.0.2.3", 0}}, {{"2001:db8::1", 0}}};
    ASSERT_TRUE(m.Rebuild(Context::Background()));
    auto [v4, text] = members("nv_fail2ban4");
    EXPECT_EQ(v4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    EXPECT_NE(text.find("192.0.2.1 timeout 10m"), std::string::npos) << text;
    EXPECT_EQ(members("nv_fail2ban6").first, std::vector<std::string>{"2001:db8::1"});

    // Stale members leave, kept ones stay, new ones come in; an empty list
    // empties its set.
    bans = {{{"192.0.2.9", 0}, {"192.0.2.2", 60}}, {}};
    ASSERT_TRUE(m.Rebuild(Context::Background()));
    std::tie(v4, text) = members("nv_fail2ban4");
    EXPECT_EQ(v4, (std::vector<std::string>{"192.0.2.2", "192.0.2.9"}));
    EXPECT_NE(text.find("192.0.2.2 timeout 1m"), std::string::npos) << text;
    EXPECT_EQ(members("nv_fail2ban6").first, std::vector<std::string>{});
    EXPECT_EQ(m.StatusMap()["member_count_v4"], 2);

    // A v4 set declared by hand without the timeout flag.
    ASSERT_TRUE(Exec(*nft, {"delete", "table", "inet", "norvale_filter"}).ok());
    ASSERT_TRUE(Exec(*nft, {"add table inet norvale_filter; add set inet norvale_filter "
                            "nv_fail2ban4 { type ipv4_addr; flags interval; }"})
                    .ok());
    const Status st = m.Rebuild(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
    std::tie(v4, text) = members("nv_fail2ban4");
    EXPECT_EQ(v4, (std::vector<std::string>{"192.0.2.2", "192.0.2.9"}));
    EXPECT_EQ(text.find("timeout"), std::string::npos) << text;
  });
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

// A jail the agent writes never bans the node itself, and only the node:
// the node (10.9.0.1/24 on an interface of its own) sees failed logins from
// its own address, from a neighbour on its network and from an outside
// host, and fail2ban's own action bans what it bans in the host's firewall,
// whatever the mirror keeps out. The neighbour is a client like any other
// (on shared networks, another tenant) and is banned with the outside host;
// their bans show fail2ban has read the node's lines before them.
TEST(Fail2banServer, AJailNeverBansTheNodeItself) {
  const auto server = exec::LookPath("fail2ban-server");
  const auto client = exec::LookPath("fail2ban-client");
  if (!server || !client) GTEST_SKIP() << "fail2ban is not installed";
  if (!exec::FindProgram("ip")) GTEST_SKIP() << "ip is not installed";
  if (!testing::CanUnshare(true)) GTEST_SKIP() << "needs mount and network namespaces";
  EXPECT_TRUE(testing::RunInNamespace(
      [&]() {
        ASSERT_EQ(::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"link", "add", "mgmt0", "type", "veth", "peer", "name",
                                       "mgmt1"},
              {"address", "add", "10.9.0.1/24", "dev", "mgmt0"},
              {"link", "set", "mgmt0", "up"},
              {"link", "set", "mgmt1", "up"}}) {
          exec::Output r = Exec("ip", args);
          ASSERT_TRUE(r.ok()) << r.out;
        }
        testing::TempRoot root;
        testing::TempDir dir;
        PrivateServer f2b(dir, *server, *client);
        ASSERT_EQ(f2b.WaitReady(), "");
        const AgentOfServer agent(dir);
        paths::Paths p{root.etc(), root.var()};
        bans::Fail2banBanMirror m(p, RealHost());
        commands::CommandResult r = bans::Fail2banAction(
            Context::Background(), p, "c",
            R"({"action":"apply_config","config":{"enable":true,"jails":[{"name":"sshd",)"
            R"("enable":true,"logpath":"/var/log/nv-auth.log","backend":"polling",)"
            R"("maxretry":2,"findtime":600,"bantime":600}]}})",
            m, exec::DefaultRunner());
        ASSERT_TRUE(r.success) << r.detail.dump();

        std::string lines;
        const std::time_t now = std::time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", std::localtime(&now));
        for (const char* from : {"10.9.0.1", "10.9.0.5", "198.51.100.7"}) {
          for (int i = 0; i < 4; ++i) {
            lines +=
                fmt::format("{} node sshd[{}]: Failed password for root from {} port {} ssh2\n",
                            stamp, 100 + i, from, 40000 + i);
          }
        }
        {
          std::ofstream log("/var/log/nv-auth.log", std::ios::app);
          log << lines;
          ASSERT_TRUE(log.flush());
        }
        exec::Output status;
        ASSERT_TRUE(testing::Eventually(
            [&] {
              status = Exec("fail2ban-client", {"status", "sshd"});
              return status.out.find("198.51.100.7") != std::string::npos &&
                     status.out.find("10.9.0.5") != std::string::npos;
            },
            kServerLimit))
            << "the outside host and the neighbour were not both banned: " << status.out;
        EXPECT_EQ(status.out.find("10.9.0.1"), std::string::npos)
            << "the node's own address is banned: " << status.out;
      },
      {.mount = true, .timeout = kNamespaceLimit}));
}

}  // namespace
}  // namespace nv
