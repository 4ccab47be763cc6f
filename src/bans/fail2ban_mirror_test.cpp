#include "bans/fail2ban_mirror.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/host_fake.h"
#include "nodeself/nodeself.h"
#include "testing/temp_root.h"
#include "testing/titled_process.h"

namespace nv::bans {
namespace {

// The node as the mirror's host reads it: one interface, no SSH session.
constexpr const char* kMirrorHostAddrs =
    R"([{"ifname":"eth0","flags":["UP"],"addr_info":[{"local":"10.9.0.5","prefixlen":24}]}])";

bool MirrorHostRead(const std::string& line) {
  // The host's addresses and sessions, and its NAT (where SSH is served).
  return line.starts_with("ip ") || line.starts_with("ss ") || line == "nft -t list ruleset";
}

// The runs of the mirror's own programs, without the host's reads.
std::vector<std::string> MirrorRuns(const TestHost& t) {
  std::vector<std::string> out = t.programs.Lines();
  std::erase_if(out, MirrorHostRead);
  return out;
}
std::vector<exec::FakeRunner::Call> MirrorCalls(const TestHost& t) {
  std::vector<exec::FakeRunner::Call> out;
  for (const auto& c : t.programs.Calls()) {
    if (!MirrorHostRead(c.line)) out.push_back(c);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(Fail2banParsersTest, NftListingOverSeveralLines) {
  const std::string listing =
      "table inet norvale_filter {\n\tset nv_fail2ban4 {\n\t\ttype ipv4_addr\n"
      "\t\tflags interval,timeout\n"
      "\t\telements = { 192.0.2.1 timeout 10m expires 9m58s,\n"
      "\t\t\t     192.0.2.7 timeout 1h expires 59m,\n"
      "\t\t\t     198.51.100.0/24 }\n\t}\n}\n";
  const NftSetListing l = parseNFTSetList(listing);
  EXPECT_TRUE(l.timeout);
  // A prefix is not an address and so not a member of the mirror.
  EXPECT_EQ(l.members, (std::vector<std::string>{"192.0.2.1", "192.0.2.7"}));
  const NftSetListing one =
      parseNFTSetList("set x {\ntype ipv6_addr\nelements = { ::1, 2001:db8::2 }\n}");
  EXPECT_FALSE(one.timeout);
  EXPECT_EQ(one.members, (std::vector<std::string>{"::1", "2001:db8::2"}));
  EXPECT_TRUE(parseNFTSetList("set x {\n\ttype ipv4_addr\n}\n").members.empty());
}

TEST(Fail2banParsersTest, IpsetListing) {
  const NftSetListing l = parseIpsetList(
      "Name: nv_fail2ban4\nType: hash:ip\nHeader: family inet hashsize 1024 maxelem 65536 timeout "
      "0\n"
      "Members:\n192.0.2.1 timeout 30\n192.0.2.9/32\n");
  EXPECT_TRUE(l.timeout);
  EXPECT_EQ(l.members, (std::vector<std::string>{"192.0.2.1", "192.0.2.9"}));
}

TEST(Fail2banParsersTest, MappedAddressesGoToTheV4Set) {
  auto a = firewall::MirrorAddress(" ::ffff:192.0.2.5 ");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->v4);
  EXPECT_EQ(a->text, "192.0.2.5");
  a = firewall::MirrorAddress("2001:DB8::1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->v4);
  EXPECT_FALSE(firewall::MirrorAddress("--"));
}

TEST(Fail2banParsersTest, BansWithTimeLeft) {
  auto tz = std::make_unique<testing::ScopedEnv>("TZ", "UTC");
  ::tzset();
  // 2026-12-15 17:00:00 UTC
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797354000));
  const std::string text =
      "192.0.2.1 \t2026-12-15 16:55:00 + 600 = 2026-12-15 17:05:00\n"
      "2001:db8::1 \t2026-12-15 16:00:00 + 86400 = 2026-12-16 16:00:00\n"
      "192.0.2.2 \t2026-12-15 16:00:00 + -1 = 9999-12-31 23:59:59\n"
      "192.0.2.3 \t2026-12-15 16:40:00 + 600 = 2026-12-15 16:50:00\n"
      "junk \t2026-12-15 16:55:00 + 600 = 2026-12-15 17:05:00\n"
      "192.0.2.4 \t2026-12-15 16:55:00 + ten = 2026-12-15 17:05:00\n"
      "192.0.2.5 \t2026-12-15 16:55:00 + 600 = 2026-12-15 xx\n"
      "192.0.2.6\n";
  EXPECT_EQ(parseFail2banBansWithTime(text, now),
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"192.0.2.1", 300}, {"2001:db8::1", 82800}, {"192.0.2.2", 0}, {"192.0.2.3", 1}}));
  tz.reset();
  ::tzset();
}

class MirrorTest : public ::testing::Test {
 protected:
  // The node's resolvers are the test's: none.
  testing::ScopedEnv resolv_{"NV_RESOLV_CONF", "/nonexistent/resolv.conf"};
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
  }
  // fail2ban-client is found, and of nft and ipset the named ones.
  static void Have(TestHost& t, bool nft, bool ipset) {
    t.programs.Install("fail2ban-client").Install("ip").Install("ss");
    t.programs.Answer("ip -j address show", kMirrorHostAddrs).Answer("ss", "");
    if (nft) t.programs.Install("nft");
    if (ipset) t.programs.Install("ipset");
  }
  // What each run so far read on stdin, in order.
  static std::vector<std::string> Stdins(const TestHost& t) {
    std::vector<std::string> out;
    for (const auto& c : MirrorCalls(t)) out.push_back(c.spec.stdin_data.value_or(""));
    return out;
  }
  std::string StatusFile() { return root_.var() + "/firewall/fail2ban-mirror-status.json"; }

  testing::TempRoot root_;
  paths::Paths p_;
  TestHost t_;
};

TEST_F(MirrorTest, BanWithTimeoutFallsBackWithout) {
  Have(t_, true, false);
  t_.programs.Answer("fail2ban-client get sshd bantime", "600\n")
      .Answer("nft add element inet norvale_filter nv_fail2ban4 { 192.0.2.5 timeout",
              exec::FakeRunner::Exited(1, "Error: set has no timeout flag"));
  Fail2banBanMirror m(p_, t_);
  m.SyncIP(Context(), "sshd", true, " ::ffff:192.0.2.5 ");
  EXPECT_EQ(MirrorRuns(t_),
            (Lines{"fail2ban-client get sshd bantime",
                   "nft add element inet norvale_filter nv_fail2ban4 { 192.0.2.5 timeout 600s }",
                   "nft add element inet norvale_filter nv_fail2ban4 { 192.0.2.5 }"}));
  // A hung program holds the ban's caller no longer than the incremental limit.
  for (const auto& c : MirrorCalls(t_)) {
    EXPECT_LE(c.remaining, std::chrono::seconds(10)) << c.line;
  }
  EXPECT_EQ(m.StatusMap()["pending_count"], 1);
  auto file = ReadFile(StatusFile());
  ASSERT_TRUE(file);
  EXPECT_EQ(
      *file,
      R"({"pending_count":1,"set_v4":"nv_fail2ban4","set_v6":"nv_fail2ban6","member_count_v4":0,"member_count_v6":0})");
}

TEST_F(MirrorTest, UnbanOfAnAbsentElementIsNoError) {
  Have(t_, true, false);
  t_.programs.Answer("nft", exec::FakeRunner::Exited(
                                1, "Error: Could not process rule: No such file or directory\n"));
  Fail2banBanMirror m(p_, t_);
  m.SyncIP(Context(), "sshd", false, "2001:db8::1");
  EXPECT_EQ(MirrorRuns(t_),
            (Lines{"nft delete element inet norvale_filter nv_fail2ban6 { 2001:db8::1 }"}));
  EXPECT_EQ(m.StatusMap()["pending_count"], 1);
  EXPECT_FALSE(m.StatusMap().contains("last_error"));
}

// Only nft's own refusal says an element is absent: a run that failed
// before nft could say anything, or that was cut off at its limit, is a
// failure, whatever the words of its error or of its output ("no such file
// or directory" for a program that cannot start).
TEST_F(MirrorTest, UnbanFailsWhenNftCannotRun) {
  exec::Output not_started;
  not_started.error =
      Error("fork/exec /usr/sbin/nft: no such file or directory", ErrorCode::kNotFound, ENOENT);
  exec::Output cut_off;
  cut_off.out = "Error: Could not process rule: No such file or directory\n";
  cut_off.signal = SIGKILL;
  cut_off.error = Error("signal: killed", ErrorCode::kTimeout);
  for (const exec::Output& nft : {not_started, cut_off}) {
    SCOPED_TRACE(nft.error->message());
    TestHost t;
    Have(t, true, false);
    t.programs.Answer("nft", nft);
    Fail2banBanMirror m(p_, t);
    m.SyncIP(Context(), "sshd", false, "2001:db8::1");
    const auto s = m.StatusMap();
    EXPECT_EQ(s.value("last_error", ""),
              "incremental mirror sync failed; a full mirror rebuild may be required")
        << s.dump();

    // And a bootstrap probe that could not run does not read as "no table".
    Fail2banMirrorTools tools;
    tools.collect = [](const Context&) -> Result<Fail2banBans> { return Fail2banBans{}; };
    Fail2banBanMirror again(p_, t, tools);
    const Status st = again.Rebuild(Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("nft list table inet norvale_filter: ", 0), 0u)
        << st.error().message();
    // Nothing was bootstrapped after the probe.
    EXPECT_EQ(MirrorRuns(t),
              (Lines{"nft delete element inet norvale_filter nv_fail2ban6 { 2001:db8::1 }",
                     "nft --check -f -"}));
  }
}

TEST_F(MirrorTest, IpsetBanCapsTimeoutAndNothingFoundFails) {
  Have(t_, false, true);
  t_.programs.Answer("fail2ban-client get sshd bantime", "4000000");
  Fail2banBanMirror m(p_, t_);
  m.SyncIP(Context(), "sshd", true, "192.0.2.1");
  EXPECT_EQ(MirrorRuns(t_), (Lines{"fail2ban-client get sshd bantime",
                                   "ipset add nv_fail2ban4 192.0.2.1 timeout 2147483 -exist"}));

  t_.runner.Hide("ipset");
  Fail2banBanMirror none(p_, t_);
  none.SyncIP(Context(), "sshd", false, "192.0.2.1");
  EXPECT_EQ(none.StatusMap()["last_error"],
            "incremental mirror sync failed; a full mirror rebuild may be required");
  Fail2banMirrorTools tools;
  tools.collect = [](const Context&) -> Result<Fail2banBans> { return Fail2banBans{}; };
  Fail2banBanMirror none2(p_, t_, tools);
  auto st = none2.Rebuild(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "neither nft nor ipset found for Fail2Ban mirror rebuild");
  EXPECT_EQ(none2.StatusMap()["last_error"], st.error().message());
  EXPECT_EQ(MirrorRuns(t_).size(), 2u);
}

TEST_F(MirrorTest, CollectKeepsLongestBantimeOnce) {
  Have(t_, true, false);
  t_.programs.Answer("fail2ban-client status", "Status\n`- Jail list: a, b, c\n")
      .Answer("fail2ban-client status a", "`- Banned IP list: 192.0.2.1 2001:db8::1 junk\n")
      .Answer("fail2ban-client status b", "`- Banned IP list: 192.0.2.1 ::ffff:192.0.2.2\n")
      .Answer("fail2ban-client status c", exec::FakeRunner::Exited(1))
      .Answer("fail2ban-client get a bantime", "600\n")
      .Answer("fail2ban-client get b bantime", "3600\n");
  Fail2banBanMirror m(p_, t_);
  auto bans = m.CollectBannedIPs(Context());
  ASSERT_TRUE(bans) << bans.error().message();
  ASSERT_EQ(bans->v4.size(), 2u);
  EXPECT_EQ(bans->v4[0].IP, "192.0.2.1");
  EXPECT_EQ(bans->v4[0].Timeout, 3600);
  EXPECT_EQ(bans->v4[1].IP, "192.0.2.2");
  ASSERT_EQ(bans->v6.size(), 1u);
  EXPECT_EQ(bans->v6[0].Timeout, 600);
  // A jail whose status fails is asked nothing more.
  EXPECT_EQ(MirrorRuns(t_),
            (Lines{"fail2ban-client status", "fail2ban-client status a",
                   "fail2ban-client get a bantime", "fail2ban-client get a banip --with-time",
                   "fail2ban-client status b", "fail2ban-client get b bantime",
                   "fail2ban-client get b banip --with-time", "fail2ban-client status c"}));
}

TEST_F(MirrorTest, NftRebuildBootstrapsAndWritesOneScript) {
  Have(t_, true, false);
  t_.programs.Answer("nft --check",
                     exec::FakeRunner::Exited(1,
                                              "Error: No such file or directory\nlist table inet "
                                              "norvale_filter"));
  Fail2banMirrorTools tools;
  tools.collect = [](const Context&) -> Result<Fail2banBans> {
    return Fail2banBans{{{"192.0.2.1", 600}, {"192.0.2.3", 60}, {"192.0.2.4", 0}},
                        {{"2001:db8::1", 0}}};
  };
  Fail2banBanMirror m(p_, t_, tools);
  ASSERT_TRUE(m.Rebuild(Context()));
  // No listing: the table is probed by a dry run, which fetches no set
  // elements, bootstrapped, both sets ensured, then the sets are flushed
  // and filled in one script.
  EXPECT_EQ(MirrorRuns(t_),
            (Lines{"nft --check -f -", "nft -f -", "nft -f -", "nft -f -", "nft -f -"}));
  const std::string add_v4 =
      "add set inet norvale_filter nv_fail2ban4 { type ipv4_addr; flags interval,timeout; }\n";
  const std::string add_v6 =
      "add set inet norvale_filter nv_fail2ban6 { type ipv6_addr; flags interval,timeout; }\n";
  EXPECT_EQ(Stdins(t_),
            (std::vector<std::string>{
                add_v4,
                "add table inet norvale_filter\n" + add_v4 + add_v6 +
                    "add chain inet norvale_filter input { type filter hook input priority "
                    "filter; policy accept; }\n"
                    "add rule inet norvale_filter input ip saddr @nv_fail2ban4 counter drop "
                    "comment \"fail2ban mirror v4\"\n"
                    "add rule inet norvale_filter input ip6 saddr @nv_fail2ban6 counter drop "
                    "comment \"fail2ban mirror v6\"\n",
                add_v4, add_v6,
                "flush set inet norvale_filter nv_fail2ban4\n"
                "add element inet norvale_filter nv_fail2ban4 { 192.0.2.4, 192.0.2.3 timeout "
                "60s, 192.0.2.1 timeout 600s }\n"
                "flush set inet norvale_filter nv_fail2ban6\n"
                "add element inet norvale_filter nv_fail2ban6 { 2001:db8::1 }\n"}));
  for (const auto& c : MirrorCalls(t_)) {
    EXPECT_LE(c.remaining, std::chrono::seconds(120)) << c.line;
  }
  const auto s = m.StatusMap();
  EXPECT_EQ(s["member_count_v4"], 3);
  EXPECT_EQ(s["member_count_v6"], 1);
  EXPECT_EQ(s["last_rebuild_at"], "2023-11-14T22:13:20Z");
}

TEST_F(MirrorTest, NftTableProbeAnswers) {
  struct Case {
    exec::Output probe;
    std::size_t runs;   // nft runs of the whole rebuild
    const char* error;  // empty: success
  };
  const std::vector<Case> cases = {
      // A v4 set of other flags also shows that the table is there.
      {exec::FakeRunner::Exited(1, "Error: Could not process rule: File exists"), 4, ""},
      {exec::FakeRunner::Exited(1, "Error: Operation not permitted"), 1,
       "nft list table inet norvale_filter: exit status 1 (Error: Operation not permitted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TestHost t;
    Have(t, true, false);
    t.programs.Answer("nft --check", c.probe);
    Fail2banMirrorTools tools;
    tools.collect = [](const Context&) -> Result<Fail2banBans> { return Fail2banBans{}; };
    Fail2banBanMirror m(p_, t, tools);
    const Status st = m.Rebuild(Context());
    EXPECT_EQ(MirrorRuns(t).size(), c.runs);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(MirrorTest, NftSyncScriptFallsBackWithoutTimeouts) {
  const exec::Output refused =
      exec::FakeRunner::Exited(1, "Error: Could not process rule: Operation not supported");
  struct Case {
    const char* name;
    std::vector<Fail2banBan> v4;
    // nft's answer to the sync script with timeouts and to one without;
    // the sets themselves are ensured.
    exec::Output timed, plain;
    std::vector<std::string> scripts;  // what each sync run read
    const char* error;                 // empty: success
  };
  const std::vector<Case> cases = {
      {"refused timeouts, then without",
       {{"192.0.2.1", 600}, {"192.0.2.2", 0}},
       refused,
       exec::FakeRunner::Exited(0),
       {"flush set inet norvale_filter nv_fail2ban4\n"
        "add element inet norvale_filter nv_fail2ban4 { 192.0.2.2, 192.0.2.1 timeout 600s }\n"
        "flush set inet norvale_filter nv_fail2ban6\n",
        "flush set inet norvale_filter nv_fail2ban4\n"
        "add element inet norvale_filter nv_fail2ban4 { 192.0.2.2, 192.0.2.1 }\n"
        "flush set inet norvale_filter nv_fail2ban6\n"},
       ""},
      {"refused twice",
       {{"192.0.2.1", 600}},
       refused,
       exec::FakeRunner::Exited(1, "Error: no space"),
       {"flush set inet norvale_filter nv_fail2ban4\n"
        "add element inet norvale_filter nv_fail2ban4 { 192.0.2.1 timeout 600s }\n"
        "flush set inet norvale_filter nv_fail2ban6\n",
        "flush set inet norvale_filter nv_fail2ban4\n"
        "add element inet norvale_filter nv_fail2ban4 { 192.0.2.1 }\n"
        "flush set inet norvale_filter nv_fail2ban6\n"},
       "nft sync Fail2Ban mirror sets: exit status 1 (Error: no space)"},
      // Nothing to take away: no second run.
      {"no timeouts to drop",
       {},
       exec::FakeRunner::Exited(0),
       refused,
       {"flush set inet norvale_filter nv_fail2ban4\nflush set inet norvale_filter nv_fail2ban6\n"},
       "nft sync Fail2Ban mirror sets: exit status 1 (Error: Could not process rule: Operation not "
       "supported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost t;
    Have(t, true, false);
    t.programs.Answer("nft -f", [&c](const Context&, const exec::Spec& spec) {
      const std::string in = spec.stdin_data.value_or("");
      if (!in.starts_with("flush set")) return exec::FakeRunner::Exited(0);
      return in.find(" timeout ") != std::string::npos ? c.timed : c.plain;
    });
    Fail2banMirrorTools tools;
    tools.collect = [&c](const Context&) -> Result<Fail2banBans> { return Fail2banBans{c.v4, {}}; };
    Fail2banBanMirror m(p_, t, tools);
    const Status st = m.Rebuild(Context());
    const std::vector<std::string> in = Stdins(t);
    ASSERT_EQ(in.size(), 3 + c.scripts.size());
    EXPECT_EQ(std::vector<std::string>(in.begin() + 3, in.end()), c.scripts);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(m.StatusMap()["member_count_v4"], c.v4.size());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(m.StatusMap()["last_error"], c.error);
      EXPECT_FALSE(m.StatusMap().contains("last_rebuild_at"));
    }
  }
}

TEST_F(MirrorTest, PendingSurvivesRestartAndTriggersRebuild) {
  ASSERT_TRUE(MkdirAll(root_.var() + "/firewall", 0755));
  ASSERT_TRUE(WriteFileAtomic(
      StatusFile(),
      R"({"pending_count":199,"last_rebuild_at":"yesterday","last_error":"x","member_count_v4":5})",
      0644));
  Have(t_, false, true);
  int rebuilds = 0;
  Fail2banMirrorTools tools;
  tools.collect = [&](const Context&) -> Result<Fail2banBans> {
    ++rebuilds;
    return Fail2banBans{};
  };
  Fail2banBanMirror m(p_, t_, tools);
  m.LoadPending();
  EXPECT_EQ(m.StatusMap(), nlohmann::json({{"pending_count", 199},
                                           {"set_v4", "nv_fail2ban4"},
                                           {"set_v6", "nv_fail2ban6"},
                                           {"member_count_v4", 5},
                                           {"member_count_v6", 0},
                                           {"last_error", "x"}}));
  m.SyncIP(Context(), "", false, "192.0.2.1");
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(m.StatusMap()["pending_count"], 0);
  EXPECT_EQ(m.StatusMap()["last_rebuild_at"], "2023-11-14T22:13:20Z");
  m.MaybeScheduledRebuild(Context());
  EXPECT_EQ(rebuilds, 1);
  t_.clock.Advance(std::chrono::hours(1));
  m.MaybeScheduledRebuild(Context());
  EXPECT_EQ(rebuilds, 2);
}

// The node never drops itself: a ban of its own address, its network, an
// SSH peer or loopback, in any spelling, is kept out of the sets and counted,
// on the incremental path and in a rebuild alike.
TEST_F(MirrorTest, NeverMirrorsTheNodeItself) {
  Have(t_, true, false);
  const ::nv::testing::TitledProcess operator_sshd("sshd: alice@pts/0");
  const ::nv::testing::TitledProcess bare_sshd("sshd: [accepted]");
  t_.programs.Install("ip").Install("ss");
  t_.programs.Answer(
      "ip -j address show",
      R"([{"ifname":"eth0","flags":["UP"],"addr_info":[{"local":"10.9.0.5","prefixlen":24},{"local":"fd00::5","prefixlen":64}]}])");
  t_.programs.Answer(
      "ss", fmt::format("0 0 10.9.0.5:22 198.51.100.7:40000 users:((\"sshd\",pid={},fd=4))\n"
                        "0 0 10.9.0.5:22 198.51.100.8:40001 users:((\"sshd\",pid={},fd=4))\n",
                        operator_sshd.pid(), bare_sshd.pid()));
  t_.programs.Answer("fail2ban-client get sshd bantime", "600\n");
  Fail2banMirrorTools tools;
  tools.collect = [](const Context&) -> Result<Fail2banBans> {
    return Fail2banBans{{{"10.9.0.5", 0},
                         {"192.0.2.1", 0},
                         {"10.9.0.44", 0},
                         {"127.0.0.1", 0},
                         {"198.51.100.7", 0},
                         {"198.51.100.8", 0}},
                        {{"::1", 0}, {"fd00::9", 0}, {"2001:db8::1", 0}}};
  };
  Fail2banBanMirror m(p_, t_, tools);
  for (const char* self : {"10.9.0.5", "::ffff:10.9.0.5", "127.0.0.1", "::1", "198.51.100.7"}) {
    m.SyncIP(Context(), "sshd", true, self);
  }
  for (const std::string& line : MirrorRuns(t_)) {
    EXPECT_EQ(line.find("nft"), std::string::npos) << line;
  }
  EXPECT_EQ(m.StatusMap()["skipped_count"], 5);
  // A neighbour and the peer of a connection that never logged in are
  // mirrored like any outside address.
  for (const char* client : {"192.0.2.1", "10.9.0.77", "198.51.100.8"}) {
    m.SyncIP(Context(), "sshd", true, client);
    EXPECT_EQ(MirrorRuns(t_).back(),
              fmt::format("nft add element inet norvale_filter nv_fail2ban4 {{ {} timeout 600s }}",
                          client));
  }

  ASSERT_TRUE(m.Rebuild(Context()));
  const std::string script = Stdins(t_).back();
  for (const char* client : {"192.0.2.1", "10.9.0.44", "198.51.100.8", "fd00::9", "2001:db8::1"}) {
    EXPECT_THAT(script, ::testing::HasSubstr(client));
  }
  for (const char* self : {"10.9.0.5", "127.0.0.1", " ::1", "198.51.100.7"}) {
    EXPECT_EQ(script.find(self), std::string::npos) << self;
  }
  EXPECT_EQ(m.StatusMap()["skipped_count"], 4);
  EXPECT_EQ(m.StatusMap()["member_count_v4"], 3);
}

// Bans not judged against the node before the rebuild's context ends leave
// the sets as they are and the failure recorded.
TEST_F(MirrorTest, ARebuildPastItsDeadlineChangesNothing) {
  Have(t_, true, false);
  Context ctx = Context().WithCancel();
  t_.programs.Answer("ss", [ctx](const Context&, const exec::Spec&) {
    ctx.Cancel();
    return exec::FakeRunner::Exited(0, "");
  });
  Fail2banMirrorTools tools;
  tools.collect = [](const Context&) -> Result<Fail2banBans> {
    Fail2banBans bans;
    for (int i = 0; i < 3 * static_cast<int>(nodeself::kEntriesPerDeadlineCheck); ++i) {
      bans.v4.push_back({fmt::format("198.18.{}.{}", i / 256, i % 256), 0});
    }
    return bans;
  };
  Fail2banBanMirror m(p_, t_, tools);
  const Status st = m.Rebuild(ctx);
  ASSERT_FALSE(st);
  const std::string why =
      "fail2ban mirror rebuild: bans not judged against the node's own addresses in time: "
      "context canceled";
  EXPECT_EQ(st.error().message(), why);
  EXPECT_THAT(MirrorRuns(t_), ::testing::IsEmpty());
  EXPECT_EQ(m.StatusMap()["last_error"], why);
}

}  // namespace
}  // namespace nv::bans
