// Debian's own fail2ban-server, private to a network namespace of the test:
// a copy of the host's configuration with one jail on a log file of the
// test, reached through a fail2ban-client first on PATH that adds the copy's
// directory and socket. Bans and unbans go through the fail2ban_action
// handler as the agent runs it, and the real nft and ipset sets are listed
// to see the ban mirror follow.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/exec.h"
#include "base/files.h"
#include "commands/fail2ban_action.h"
#include "commands/fail2ban_mirror.h"
#include "commands/firewall_tools.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);
constexpr const char* kJail = "nvmirror";

commands::ProgramRun Exec(const std::string& program, const std::vector<std::string>& args) {
  return commands::RunProgram(exec::DefaultRunner(), Context::Background(), program, args, kLimit);
}

// A fail2ban server of the test's own: its configuration, socket, pid file,
// log and (in-memory) database all live under dir. Stopped when the object
// goes away, also after a failed assertion.
class PrivateServer {
 public:
  PrivateServer(const testing::TempDir& dir, const std::string& server, const std::string& client)
      : conf_(dir.Sub("conf")),
        sock_(dir.Sub("f2b.sock")),
        pidfile_(dir.Sub("f2b.pid")),
        client_(client) {
    std::filesystem::copy("/etc/fail2ban", conf_, std::filesystem::copy_options::recursive);
    // The host's jails (sshd on a journal this machine may not have) stay out.
    std::filesystem::remove_all(conf_ + "/jail.d");
    dir.Write("conf/fail2ban.local",
              "[DEFAULT]\nlogtarget = " + dir.Sub("server.log") + "\ndbfile = :memory:\n");
    dir.Write("conf/jail.local", "[DEFAULT]\nenabled = false\n\n[" + std::string(kJail) +
                                     "]\nenabled = true\nfilter = sshd\nbackend = polling\n"
                                     "logpath = " +
                                     dir.Write("auth.log", "") + "\naction =\nbantime = 600\n");
    // What the agent finds on PATH: the real client pointed at this server.
    dir.Write("bin/fail2ban-client",
              "#!/bin/sh\nexec '" + client + "' -c '" + conf_ + "' -s '" + sock_ + "' \"$@\"\n",
              0755);
    started_ = Exec(server, {"-b", "-c", conf_, "-s", sock_, "-p", pidfile_});
  }

  ~PrivateServer() {
    if (pid_ <= 0) {
      // Started but never answered: the pid file may have appeared since.
      if (auto pid = ReadFile(pidfile_)) pid_ = std::atoi(pid->c_str());
    }
    (void)Exec(client_, {"-c", conf_, "-s", sock_, "stop"});
    if (pid_ <= 0) return;
    for (int i = 0; i < 100 && Alive(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (Alive()) ::kill(pid_, SIGKILL);
  }

  // Waits until the server answers a ping; its failure text otherwise.
  std::string WaitReady() {
    if (!started_.ok()) return "fail2ban-server: " + started_.error->message() + started_.output;
    commands::ProgramRun ping;
    for (int i = 0; i < 150; ++i) {
      ping = Exec(client_, {"-c", conf_, "-s", sock_, "ping"});
      if (ping.ok()) {
        if (auto pid = ReadFile(pidfile_)) pid_ = std::atoi(pid->c_str());
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "no answer to ping: " + ping.output;
  }

 private:
  // A stopped server lingers as a zombie until its parent reaps it.
  bool Alive() const {
    auto stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
  }

  std::string conf_, sock_, pidfile_, client_;
  commands::ProgramRun started_;
  int pid_ = 0;
};

commands::CommandResult Act(const paths::Paths& p, commands::Fail2banBanMirror& m,
                            const std::string& action, const std::string& ip = "") {
  std::string payload = R"({"action":")" + action + R"(","jail":")" + kJail + R"(")";
  if (!ip.empty()) payload += R"(,"ip":")" + ip + R"(")";
  return commands::Fail2banAction(Context::Background(), p, "cmd-1", payload + "}", m);
}

TEST(Fail2banServer, BansAndUnbansReachTheRealSets) {
  const auto server = exec::LookPath("fail2ban-server");
  const auto client = exec::LookPath("fail2ban-client");
  if (!server || !client) GTEST_SKIP() << "fail2ban is not installed";
  const auto nft = commands::LookBin(commands::kNftCandidates);
  const auto ipset = commands::LookBin(commands::kIpsetCandidates);
  if (!nft || !ipset) GTEST_SKIP() << "nft and ipset are needed";
  NV_RUN_IN_NETNS({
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
    commands::Fail2banBanMirror nft_mirror(p);

    // fail2ban bans, but the sets do not exist before the first rebuild.
    commands::CommandResult r = Act(p, nft_mirror, "ban", "192.0.2.7");
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["mirror"]["last_error"],
              "incremental mirror sync failed; a full mirror rebuild may be required");
    // The rebuild reads the ban back from the server and creates the table.
    r = Act(p, nft_mirror, "rebuild_mirror");
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["mirror"]["member_count_v4"], 1);
    commands::ProgramRun listed = nft_set("nv_fail2ban4");
    ASSERT_TRUE(listed.ok()) << listed.output;
    EXPECT_NE(listed.output.find("192.0.2.7 timeout 10m"), std::string::npos) << listed.output;

    // The same bans on a node with ipset only.
    paths::Paths pi{root.etc(), dir.Sub("var-ipset")};
    commands::Fail2banMirrorTools only_ipset;
    only_ipset.find = [](const std::vector<std::string>& c) -> std::optional<std::string> {
      if (c == commands::kIpsetCandidates) return commands::LookBin(c);
      return std::nullopt;
    };
    commands::Fail2banBanMirror ipset_mirror(pi, only_ipset);
    r = Act(pi, ipset_mirror, "rebuild_mirror");
    ASSERT_TRUE(r.success) << r.detail.dump();
    listed = ipset_set("nv_fail2ban4");
    ASSERT_TRUE(listed.ok()) << listed.output;
    EXPECT_EQ(commands::parseIpsetList(listed.output).members,
              std::vector<std::string>{"192.0.2.7"});
    // A ban after the rebuild goes straight into the set, with fail2ban's bantime.
    r = Act(pi, ipset_mirror, "ban", "2001:db8::7");
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["mirror"]["pending_count"], 1) << r.detail.dump();
    listed = ipset_set("nv_fail2ban6");
    EXPECT_NE(listed.output.find("2001:db8::7 timeout "), std::string::npos) << listed.output;

    // Unbans take the addresses out again.
    r = Act(p, nft_mirror, "unban", "192.0.2.7");
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_FALSE(r.detail["mirror"].contains("last_error")) << r.detail.dump();
    listed = nft_set("nv_fail2ban4");
    ASSERT_TRUE(listed.ok()) << listed.output;
    EXPECT_EQ(commands::parseNFTSetList(listed.output).members, std::vector<std::string>{});
    r = Act(pi, ipset_mirror, "unban", "2001:db8::7");
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(commands::parseIpsetList(ipset_set("nv_fail2ban6").output).members,
              std::vector<std::string>{});
    // The ipset mirror missed the unban of 192.0.2.7; its rebuild removes it.
    EXPECT_EQ(commands::parseIpsetList(ipset_set("nv_fail2ban4").output).members,
              std::vector<std::string>{"192.0.2.7"});
    r = Act(pi, ipset_mirror, "rebuild_mirror");
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_EQ(r.detail["mirror"]["member_count_v4"], 0);
    EXPECT_EQ(commands::parseIpsetList(ipset_set("nv_fail2ban4").output).members,
              std::vector<std::string>{});
  });
}

// The rebuild against the real nft: the sets end up holding exactly the
// bans, whatever they held before, and a hand-made set without timeouts
// takes the bans without them.
TEST(Fail2banMirrorNft, RebuildMakesTheRealSetsEqualToTheBans) {
  const auto nft = commands::LookBin(commands::kNftCandidates);
  if (!nft) GTEST_SKIP() << "nft is not installed";
  NV_RUN_IN_NETNS({
    testing::TempRoot root;
    commands::Fail2banBans bans;
    commands::Fail2banMirrorTools tools;
    tools.collect = [&bans](const Context&) -> Result<commands::Fail2banBans> { return bans; };
    commands::Fail2banBanMirror m(paths::Paths{root.etc(), root.var()}, tools);
    auto members = [&](const std::string& set) {
      commands::ProgramRun r = Exec(*nft, {"list", "set", "inet", "norvale_filter", set});
      EXPECT_TRUE(r.ok()) << r.output;
      return std::pair{commands::parseNFTSetList(r.output).members, r.output};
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
