#include "bans/fail2ban_mirror.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/exec_fake.h"
#include "base/files.h"
#include "testing/fake_program.h"
#include "testing/temp_root.h"

namespace nv::bans {
namespace {

using Calls = std::vector<std::vector<std::string>>;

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
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
  }
  // The fake programs of bin run for real; of nft and ipset only the named
  // ones exist, fail2ban-client is found as on the host.
  exec::FakeRunner* Programs(testing::FakeBin& bin, bool nft, bool ipset) {
    auto& r = *runners_.emplace_back(std::make_unique<exec::FakeRunner>());
    if (nft) r.Install("nft", bin.Path("nft"));
    if (ipset) r.Install("ipset", bin.Path("ipset"));
    r.UseHost({"fail2ban-client"});
    return &r;
  }
  // The host with runner, the test's clock and the disk.
  Host On(exec::Runner* runner) { return Host{*runner, clock_, DiskWriter()}; }
  std::string StatusFile() { return root_.var() + "/firewall/fail2ban-mirror-status.json"; }

  testing::TempRoot root_;
  paths::Paths p_;
  testing::FakeBin fake_;
  std::vector<std::unique_ptr<exec::FakeRunner>> runners_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
};

TEST_F(MirrorTest, BanWithTimeoutFallsBackWithout) {
  fake_.Add("fail2ban-client", {.out = "600\n"});
  fake_.AddSequence("nft", {{.err = "Error: set has no timeout flag", .exit = 1}, {}});
  Fail2banBanMirror m(p_, On(Programs(fake_, true, false)));
  m.SyncIP(Context(), "sshd", true, " ::ffff:192.0.2.5 ");
  EXPECT_EQ(fake_.Calls("fail2ban-client"), (Calls{{"get", "sshd", "bantime"}}));
  EXPECT_EQ(
      fake_.Calls("nft"),
      (Calls{{"add", "element", "inet", "norvale_filter", "nv_fail2ban4", "{", "192.0.2.5",
              "timeout", "600s", "}"},
             {"add", "element", "inet", "norvale_filter", "nv_fail2ban4", "{", "192.0.2.5", "}"}}));
  EXPECT_EQ(m.StatusMap()["pending_count"], 1);
  auto file = ReadFile(StatusFile());
  ASSERT_TRUE(file);
  EXPECT_EQ(
      *file,
      R"({"pending_count":1,"set_v4":"nv_fail2ban4","set_v6":"nv_fail2ban6","member_count_v4":0,"member_count_v6":0})");
}

TEST_F(MirrorTest, UnbanOfAnAbsentElementIsNoError) {
  fake_.Add("nft",
            {.err = "Error: Could not process rule: No such file or directory\n", .exit = 1});
  Fail2banBanMirror m(p_, On(Programs(fake_, true, false)));
  m.SyncIP(Context(), "sshd", false, "2001:db8::1");
  EXPECT_EQ(fake_.Calls("nft"), (Calls{{"delete", "element", "inet", "norvale_filter",
                                        "nv_fail2ban6", "{", "2001:db8::1", "}"}}));
  EXPECT_EQ(m.StatusMap()["pending_count"], 1);
  EXPECT_FALSE(m.StatusMap().contains("last_error"));
}

// Only nft's own refusal says an element is absent: a run that failed
// before nft could say anything is a failure, whatever its error's words
// ("no such file or directory" for a program that cannot start).
TEST_F(MirrorTest, UnbanFailsWhenNftCannotRun) {
  exec::FakeRunner runner;
  runner.Install("nft", root_.var() + "/no-such-nft");
  runner.UseHost({"fail2ban-client"});
  Fail2banMirrorTools t;
  Fail2banBanMirror m(p_, On(&runner), t);
  m.SyncIP(Context(), "sshd", false, "2001:db8::1");
  const auto s = m.StatusMap();
  EXPECT_EQ(s.value("last_error", ""),
            "incremental mirror sync failed; a full mirror rebuild may be required")
      << s.dump();

  // And a bootstrap probe that could not run does not read as "no table".
  Fail2banMirrorTools rebuild = t;
  rebuild.collect = [](const Context&) -> Result<Fail2banBans> { return Fail2banBans{}; };
  Fail2banBanMirror again(p_, On(&runner), rebuild);
  const Status st = again.Rebuild(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("nft list table inet norvale_filter: ", 0), 0u)
      << st.error().message();
}

TEST_F(MirrorTest, IpsetBanCapsTimeoutAndNothingFoundFails) {
  fake_.Add("fail2ban-client", {.out = "4000000"});
  fake_.Add("ipset");
  Fail2banBanMirror m(p_, On(Programs(fake_, false, true)));
  m.SyncIP(Context(), "sshd", true, "192.0.2.1");
  EXPECT_EQ(fake_.Calls("ipset"),
            (Calls{{"add", "nv_fail2ban4", "192.0.2.1", "timeout", "2147483", "-exist"}}));

  Fail2banBanMirror none(p_, On(Programs(fake_, false, false)));
  none.SyncIP(Context(), "sshd", false, "192.0.2.1");
  EXPECT_EQ(none.StatusMap()["last_error"],
            "incremental mirror sync failed; a full mirror rebuild may be required");
  Fail2banMirrorTools t;
  exec::Runner* runner = Programs(fake_, false, false);
  t.collect = [](const Context&) -> Result<Fail2banBans> { return Fail2banBans{}; };
  Fail2banBanMirror none2(p_, On(runner), t);
  auto st = none2.Rebuild(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "neither nft nor ipset found for Fail2Ban mirror rebuild");
  EXPECT_EQ(none2.StatusMap()["last_error"], st.error().message());
}

TEST_F(MirrorTest, CollectKeepsLongestBantimeOnce) {
  fake_.Add("fail2ban-client",
            {.run = "case \"$1 $2 $3\" in\n"
                    "'status  ') echo 'Status'; echo '`- Jail list: a, b, c' ;;\n"
                    "'status a ') echo '`- Banned IP list: 192.0.2.1 2001:db8::1 junk' ;;\n"
                    "'status b ') echo '`- Banned IP list: 192.0.2.1 ::ffff:192.0.2.2' ;;\n"
                    "'status c ') exit 1 ;;\n"
                    "'get a bantime') echo 600 ;;\n"
                    "'get b bantime') echo 3600 ;;\n"
                    "esac"});
  Fail2banBanMirror m(p_, On(Programs(fake_, true, false)));
  auto bans = m.CollectBannedIPs(Context());
  ASSERT_TRUE(bans) << bans.error().message();
  ASSERT_EQ(bans->v4.size(), 2u);
  EXPECT_EQ(bans->v4[0].IP, "192.0.2.1");
  EXPECT_EQ(bans->v4[0].Timeout, 3600);
  EXPECT_EQ(bans->v4[1].IP, "192.0.2.2");
  ASSERT_EQ(bans->v6.size(), 1u);
  EXPECT_EQ(bans->v6[0].Timeout, 600);
}

TEST_F(MirrorTest, NftRebuildBootstrapsAndWritesOneScript) {
  fake_.AddSequence("nft",
                    {
                        {.err = "Error: No such file or directory\nlist table inet norvale_filter",
                         .exit = 1},  // probe
                        {},           // bootstrap
                        {},
                        {},  // both sets ensured
                        {},  // the script
                    },
                    /*record_stdin=*/true);
  Fail2banMirrorTools t;
  exec::Runner* runner = Programs(fake_, true, false);
  t.collect = [](const Context&) -> Result<Fail2banBans> {
    return Fail2banBans{{{"192.0.2.1", 600}, {"192.0.2.3", 60}, {"192.0.2.4", 0}},
                        {{"2001:db8::1", 0}}};
  };
  Fail2banBanMirror m(p_, On(runner), t);
  ASSERT_TRUE(m.Rebuild(Context()));
  const Calls calls = fake_.Calls("nft");
  // No listing: the sets are flushed and filled in one script.
  ASSERT_EQ(calls.size(), 5u);
  // The table is probed by a dry run, which fetches no set elements.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--check", "-f", "-"}));
  EXPECT_EQ(
      fake_.Stdin("nft", 0),
      "add set inet norvale_filter nv_fail2ban4 { type ipv4_addr; flags interval,timeout; }\n");
  EXPECT_EQ(fake_.Stdin("nft", 1),
            "add table inet norvale_filter\n"
            "add set inet norvale_filter nv_fail2ban4 { type ipv4_addr; flags interval,timeout; }\n"
            "add set inet norvale_filter nv_fail2ban6 { type ipv6_addr; flags interval,timeout; }\n"
            "add chain inet norvale_filter input { type filter hook input priority filter; policy "
            "accept; }\n"
            "add rule inet norvale_filter input ip saddr @nv_fail2ban4 counter drop comment "
            "\"fail2ban mirror v4\"\n"
            "add rule inet norvale_filter input ip6 saddr @nv_fail2ban6 counter drop comment "
            "\"fail2ban mirror v6\"\n");
  EXPECT_EQ(calls[4], (std::vector<std::string>{"-f", "-"}));
  EXPECT_EQ(fake_.Stdin("nft", 4),
            "flush set inet norvale_filter nv_fail2ban4\n"
            "add element inet norvale_filter nv_fail2ban4 { 192.0.2.4, 192.0.2.3 timeout 60s, "
            "192.0.2.1 timeout 600s }\n"
            "flush set inet norvale_filter nv_fail2ban6\n"
            "add element inet norvale_filter nv_fail2ban6 { 2001:db8::1 }\n");
  const auto s = m.StatusMap();
  EXPECT_EQ(s["member_count_v4"], 3);
  EXPECT_EQ(s["member_count_v6"], 1);
  EXPECT_EQ(s["last_rebuild_at"], "2023-11-14T22:13:20Z");
}

TEST_F(MirrorTest, NftTableProbeAnswers) {
  struct Case {
    testing::FakeAnswer probe;
    std::size_t runs;   // nft runs of the whole rebuild
    const char* error;  // empty: success
  };
  const std::vector<Case> cases = {
      // A v4 set of other flags also shows that the table is there.
      {{.err = "Error: Could not process rule: File exists", .exit = 1}, 4, ""},
      {{.err = "Error: Operation not permitted", .exit = 1},
       1,
       "nft list table inet norvale_filter: exit status 1 (Error: Operation not permitted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::FakeBin fake;
    fake.AddSequence("nft", {c.probe, {}, {}, {}});
    Fail2banMirrorTools t;
    exec::Runner* runner = Programs(fake_, true, false);
    runner = Programs(fake, true, false);
    t.collect = [](const Context&) -> Result<Fail2banBans> { return Fail2banBans{}; };
    Fail2banBanMirror m(p_, On(runner), t);
    const Status st = m.Rebuild(Context());
    EXPECT_EQ(fake.Calls("nft").size(), c.runs);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(MirrorTest, NftSyncScriptFallsBackWithoutTimeouts) {
  const std::string refused = "Error: Could not process rule: Operation not supported";
  struct Case {
    const char* name;
    std::vector<Fail2banBan> v4;
    std::vector<testing::FakeAnswer> script_runs;  // after the probe and both ensures
    std::vector<std::string> scripts;              // what each run read
    const char* error;                             // empty: success
  };
  const std::vector<Case> cases = {
      {"refused timeouts, then without",
       {{"192.0.2.1", 600}, {"192.0.2.2", 0}},
       {{.err = refused, .exit = 1}, {}},
       {"flush set inet norvale_filter nv_fail2ban4\n"
        "add element inet norvale_filter nv_fail2ban4 { 192.0.2.2, 192.0.2.1 timeout 600s }\n"
        "flush set inet norvale_filter nv_fail2ban6\n",
        "flush set inet norvale_filter nv_fail2ban4\n"
        "add element inet norvale_filter nv_fail2ban4 { 192.0.2.2, 192.0.2.1 }\n"
        "flush set inet norvale_filter nv_fail2ban6\n"},
       ""},
      {"refused twice",
       {{"192.0.2.1", 600}},
       {{.err = refused, .exit = 1}, {.err = "Error: no space", .exit = 1}},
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
       {{.err = refused, .exit = 1}},
       {"flush set inet norvale_filter nv_fail2ban4\nflush set inet norvale_filter nv_fail2ban6\n"},
       "nft sync Fail2Ban mirror sets: exit status 1 (Error: Could not process rule: Operation not "
       "supported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBin fake;
    std::vector<testing::FakeAnswer> answers{{}, {}, {}};
    answers.insert(answers.end(), c.script_runs.begin(), c.script_runs.end());
    fake.AddSequence("nft", answers, /*record_stdin=*/true);
    Fail2banMirrorTools t;
    exec::Runner* runner = Programs(fake_, true, false);
    runner = Programs(fake, true, false);
    t.collect = [&c](const Context&) -> Result<Fail2banBans> { return Fail2banBans{c.v4, {}}; };
    Fail2banBanMirror m(p_, On(runner), t);
    const Status st = m.Rebuild(Context());
    ASSERT_EQ(fake.Calls("nft").size(), 3 + c.scripts.size());
    for (std::size_t i = 0; i < c.scripts.size(); ++i)
      EXPECT_EQ(fake.Stdin("nft", 3 + i), c.scripts[i]);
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
  fake_.Add("ipset");
  int rebuilds = 0;
  Fail2banMirrorTools t;
  exec::Runner* runner = Programs(fake_, false, true);
  t.collect = [&](const Context&) -> Result<Fail2banBans> {
    ++rebuilds;
    return Fail2banBans{};
  };
  Fail2banBanMirror m(p_, On(runner), t);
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
  clock_.Advance(std::chrono::hours(1));
  m.MaybeScheduledRebuild(Context());
  EXPECT_EQ(rebuilds, 2);
}

}  // namespace
}  // namespace nv::bans
