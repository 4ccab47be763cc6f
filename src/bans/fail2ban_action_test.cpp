#include "bans/fail2ban_action.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/exec_fake.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/fake_program.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::bans {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// fail2ban's configuration directory in a temporary root: jail.d for the
// drop-ins, filter.d and action.d with the named files installed.
class Fail2banDirs {
 public:
  explicit Fail2banDirs(const std::vector<std::string>& filters,
                        const std::vector<std::string>& actions = {"iptables-multiport"}) {
    for (const auto& f : filters) dir_.Write("fail2ban/filter.d/" + f + ".conf", "[Definition]\n");
    for (const auto& a : actions) dir_.Write("fail2ban/action.d/" + a + ".conf", "[Definition]\n");
    ::setenv("NV_FAIL2BAN_JAIL_D", jail_d().c_str(), 1);
    ::setenv("NV_FAIL2BAN_FILTER_D", dir_.Sub("fail2ban/filter.d").c_str(), 1);
  }
  ~Fail2banDirs() {
    ::unsetenv("NV_FAIL2BAN_JAIL_D");
    ::unsetenv("NV_FAIL2BAN_FILTER_D");
  }
  std::string jail_d() const { return dir_.Sub("fail2ban/jail.d"); }
  void Action(const std::string& name, const std::string& text) const {
    dir_.Write("fail2ban/action.d/" + name + ".conf", text);
  }
  std::string DropIn(const std::string& jail) const {
    auto r = ReadFile(jail_d() + "/norvale-" + jail + ".conf");
    return r ? *r : "<absent>";
  }

 private:
  testing::TempDir dir_;
};

const std::vector<std::string> kShipped = {
    "sshd",     "nginx-http-auth", "nginx-limit-req", "nginx-botsearch", "nginx-bad-request",
    "recidive", "dropbear",        "postfix",         "dovecot",         "pam-generic"};

TEST(Fail2banPayloadTest, ChecksInOrder) {
  Fail2banDirs dirs(kShipped);
  // Shortened from fail2ban's own: dummy creates and deletes <target>;
  // iptables-multiport takes its commands from an included file.
  dirs.Action("dummy",
              "[Definition]\nactionstart = touch <target>\n"
              "             printf %%b \"<init>\\n\" <to_target>\n"
              "actionstop = rm -f <target>\n[Init]\ninit = 123\n"
              "target = /var/run/fail2ban/fail2ban.dummy\nto_target = >> <target>\n");
  dirs.Action("iptables",
              "[Definition]\nactionban = <iptables> -I f2b-<name> 1 -s <ip> -j "
              "<blocktype>\n[Init]\nblocktype = REJECT\n");
  dirs.Action("iptables-multiport",
              "[INCLUDES]\nbefore = iptables.conf\n[Definition]\n"
              "actionstart = <iptables> -N f2b-<name>\n  <iptables> -A f2b-<name> -p <protocol> "
              "-m multiport --dports <port>\n");
  struct Case {
    std::string payload;
    std::string error;
  };
  std::vector<Case> cases = {
      {"null", "commands: empty fail2ban_action payload"},
      {R"({"action":"Ban"})", "commands: invalid fail2ban action \"Ban\""},
      {R"({"action":"enable","jail":"ss hd"})", "commands: invalid fail2ban jail \"ss hd\""},
      {R"({"action":"ban","jail":"sshd","ip":"--"})", "commands: invalid fail2ban ip \"--\""},
      {R"({"action":"ban","jail":"sshd","ip":" 192.0.2.1 "})", ""},
      {R"({"action":"reload","jail":"bad jail","ip":"x"})", ""},
      {R"({"action":"apply_config"})", "commands: fail2ban apply_config requires config"},
      {R"({"action":"apply_config","config":{"jails":[{"name":"web","enable":false,"filter":"sshd"}]}})",
       "commands: fail2ban jail \"web\" requires filter and logpath"},
      {R"({"action":"apply_config","config":{"jails":[{"name":"web","filter":"sshd","logpath":"/etc/shadow"}]}})",
       "commands: fail2ban jail \"web\" logpath \"/etc/shadow\" is not under /var/log"},
      {R"({"action":"apply_config","config":{"jails":[{"name":"web","filter":"sshd","logpath":"/var/log/../../etc/shadow"}]}})",
       "commands: fail2ban jail \"web\" logpath \"/var/log/../../etc/shadow\" is not under "
       "/var/log"},
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","filter":"../../tmp/x"}]}})",
       "commands: fail2ban jail \"sshd\" filter \"../../tmp/x\" not allowed"},
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","action":"nope"}]}})",
       "commands: fail2ban jail \"sshd\" action \"nope\" not allowed"},
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","action":"iptables-multiport[name=ssh, actionban=<ip>]"}]}})",
       "commands: fail2ban jail \"sshd\" action \"iptables-multiport[name=ssh, actionban=<ip>]\" "
       "not allowed"},
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","action":"iptables-multiport[name=ssh, port=\"22,2222\"]"}]}})",
       "commands: fail2ban jail \"sshd\" action \"iptables-multiport[name=ssh, "
       "port=\\\"22,2222\\\"]\" "
       "not allowed"},
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","action":" iptables-multiport[name=ssh, port=2222, protocol=tcp, chain=INPUT] "}]}})",
       ""},
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","action":"dummy[]"}]}})", ""},
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","action":"dummy[name=x, port=22, protocol=tcp, chain=INPUT, bantime=60, findtime=60, maxretry=3, actname=a]"}]}})",
       ""},
      // Jails named after fail2ban's own sections, in any case.
      {R"({"action":"apply_config","config":{"jails":[{"name":"DEFAULT","filter":"sshd","logpath":"/var/log/x.log"}]}})",
       "commands: invalid fail2ban jail \"DEFAULT\""},
      {R"({"action":"apply_config","config":{"jails":[{"name":"Includes","filter":"sshd","logpath":"/var/log/x.log"}]}})",
       "commands: invalid fail2ban jail \"Includes\""},
      {R"({"action":"enable","jail":"known"})", "commands: invalid fail2ban jail \"known\""},
      {R"({"action":"ban","jail":"default","ip":"192.0.2.1"})",
       "commands: invalid fail2ban jail \"default\""},
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","backend":"python"}]}})",
       "commands: fail2ban jail \"sshd\" backend \"python\" not allowed"},
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","ignoreip":["10.0.0.0/8","::1","host.example"]}]}})",
       "commands: fail2ban jail \"sshd\" ignoreip \"host.example\" is not an address or prefix"},
  };
  // Actions that would let the payload name a file or a command.
  for (const std::string action : {
           R"(dummy[target=\"/x/a /x/b\"])",  // creates both files, "disable" deletes them
           R"(dummy[target=x])",              // a value without a path, still the file dummy writes
           R"(dummy[init=x])",                // written by the commands
           R"(dummy[name=%(x)s])",            // interpolation
           R"(dummy[name=<target>])",         // a tag
           R"(dummy[name=a b])",              // white space
           R"(dummy[name=a;b])",              // a shell separator
           R"(dummy[name=a, =b])",            // a parameter without a key
           R"(dummy[name])",                  // nor a value
           R"(iptables-multiport[blocktype=DROP])",  // used by the included definition
           R"(iptables-multiport[iptables=sh])",     // the program itself
           // Keys outside the listed parameters, used by the definition or
           // not: fail2ban takes each as an override of the action's own
           // options, its commands included.
           R"(dummy[actionban=true])",
           R"(dummy[actionstart=true])",
           R"(dummy[actioncheck=true])",
           R"(dummy[actionunban=true])",
           R"(dummy[actionstop=true])",
           R"(dummy[actionflush=true])",
           R"(dummy[actionrepair=true])",
           R"(dummy[name=x, actionban=true])",
           R"(iptables-multiport[unused=1])",
           R"(dummy[Name=x])",      // the listed names only as written
           R"(dummy[ACTIONBAN=x])",
           R"(dummy[name=x, port=22, protocol=tcp, chain=INPUT, bantime=60, findtime=60, maxretry=3, actname=a, timeout=1])",
       }) {
    cases.push_back({R"({"action":"apply_config","config":{"jails":[{"name":"sshd","action":")" +
                         action + R"("}]}})",
                     ""});
    auto& row = cases.back();
    auto parsed = json::Json::parse(row.payload);
    row.error =
        "commands: fail2ban jail \"sshd\" action " +
        Quote(std::string(TrimSpace(parsed["config"]["jails"][0]["action"].get<std::string>()))) +
        " not allowed";
  }
  for (const Case& c : cases) {
    auto v = ParseFail2banPayload(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.payload << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.payload;
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
  auto ban = ParseFail2banPayload(R"({"action":"ban","jail":"sshd","ip":" 192.0.2.1 "})");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->IP, " 192.0.2.1 ");
  EXPECT_EQ(ban->args(), (std::vector<std::string>{"set", "sshd", "banip", "192.0.2.1"}));
}

TEST(Fail2banRenderTest, CatalogAndPayloadJails) {
  Fail2banDirs dirs(kShipped);
  Fail2banConfig cfg;
  cfg.Enable = true;
  cfg.Jails.push_back({.Name = "sshd", .Enable = true, .Logpath = "/var/log/auth.log"});
  cfg.Jails.push_back({.Name = "nginx-http-auth",
                       .Enable = true,
                       .Bantime = 0,
                       .Maxretry = -1,
                       .Action = " iptables-multiport\n",
                       .IgnoreIP = {"10.0.0.0/8", "::1"}});
  cfg.Jails.push_back({.Name = "web", .Enable = true, .Filter = "x", .Logpath = "/var/log/w.log"});
  auto [merged, skipped] = mergeFail2banJails(cfg, true);
  ASSERT_EQ(merged.size(), 12u);
  EXPECT_EQ(renderFail2banJail(merged[0]),
            "# GENERATED by norvale. Do not edit by hand.\n[sshd]\nenabled = true\nfilter = sshd\n"
            "logpath = /var/log/auth.log\nbackend = systemd\n");
  EXPECT_EQ(renderFail2banJail(merged[1]),
            "# GENERATED by norvale. Do not edit by hand.\n[nginx-http-auth]\nenabled = true\n"
            "filter = nginx-http-auth\nlogpath = /var/log/nginx/error.log\n"
            "          /var/log/nginx/default-error.log\n"
            "          /var/log/nginx/sites/*.error.log\n"
            "          /var/log/nginx/webapps/*/error.log\nbackend = auto\nbantime = 0\n"
            "maxretry = -1\naction = iptables-multiport\nignoreip = 10.0.0.0/8 ::1\n");
  // Journal jails read the journal: no filter or log path, the backend only.
  EXPECT_EQ(renderFail2banJail(merged[6]),
            "# GENERATED by norvale. Do not edit by hand.\n[dropbear]\nenabled = false\n"
            "backend = systemd\n");
  EXPECT_EQ(merged[10].Name, "sshd-ddos");
  EXPECT_EQ(merged[11].Name, "web");
  EXPECT_FALSE(merged[11].Enable);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Jail, "web");
  EXPECT_EQ(skipped[0].Reason, "filter missing");

  cfg.Enable = false;
  auto [off, none] = mergeFail2banJails(cfg, true);
  for (const auto& j : off) EXPECT_FALSE(j.Enable) << j.Name;
  EXPECT_TRUE(none.empty());
}

// Without the journal's Python bindings fail2ban cannot start a journal
// jail: each reads its service's syslog file instead, unless the payload
// names a source of its own.
TEST(Fail2banRenderTest, JournalJailsWithoutAJournalReader) {
  Fail2banDirs dirs(kShipped);
  Fail2banConfig cfg;
  cfg.Enable = true;
  cfg.Jails.push_back({.Name = "dovecot", .Enable = true, .Logpath = "/var/log/dovecot.log"});
  cfg.Jails.push_back({.Name = "pam-generic", .Enable = true, .Backend = "polling"});
  auto [merged, skipped] = mergeFail2banJails(cfg, false);
  ASSERT_EQ(merged.size(), 11u);
  struct Case {
    std::size_t index;
    std::string drop_in;
  } cases[] = {
      {0,
       "[sshd]\nenabled = true\nfilter = sshd\nlogpath = /var/log/auth.log\nbackend = auto\n"},
      {6,
       "[dropbear]\nenabled = false\nfilter = dropbear\nlogpath = /var/log/auth.log\n"
       "backend = auto\n"},
      {7,
       "[postfix]\nenabled = false\nfilter = postfix\nlogpath = /var/log/mail.log\n"
       "backend = auto\n"},
      {8,
       "[dovecot]\nenabled = true\nfilter = dovecot\nlogpath = /var/log/dovecot.log\n"
       "backend = auto\n"},
      {9,
       "[pam-generic]\nenabled = true\nfilter = pam-generic\nlogpath = /var/log/auth.log\n"
       "backend = polling\n"},
      // File jails are as they were.
      {5,
       "[recidive]\nenabled = false\nfilter = recidive\nlogpath = /var/log/fail2ban.log\n"
       "backend = auto\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderFail2banJail(merged[c.index]),
              "# GENERATED by norvale. Do not edit by hand.\n" + c.drop_in);
  }
}

TEST(Fail2banLogPathsTest, CreatesPlainPathsOnly) {
  testing::TempDir root;
  root.Write("var/log/keep.log", "old\n", 0600);
  ensureFail2banLogPathsAtRoot("/var/log/a/b.log /var/log/keep.log /var/log/*.log /var/log/x?.log",
                               root.path());
  struct stat st {};
  ASSERT_EQ(::stat(root.Sub("var/log/a/b.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~::umask(022) & 0777);
  EXPECT_EQ(*ReadFile(root.Sub("var/log/keep.log")), "old\n");
  EXPECT_NE(::stat(root.Sub("var/log/*.log").c_str(), &st), 0);
  EXPECT_NE(::stat(root.Sub("var/log/x?.log").c_str(), &st), 0);
}

class Fail2banActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
  }
  // The fake programs run for real: nft is the fake one, fail2ban-client
  // is found as on the host.
  Host MirrorHost() {
    auto& runner = *runners_.emplace_back(std::make_unique<exec::FakeRunner>());
    runner.Install("nft", fake_.Path("nft")).UseHost({"fail2ban-client"});
    return Host{runner, WallClock(), DiskWriter()};
  }
  Fail2banMirrorTools MirrorTools() {
    Fail2banMirrorTools t;
    t.collect = [this](const Context&) -> Result<Fail2banBans> {
      ++rebuilds_;
      return Fail2banBans{};
    };
    return t;
  }

  testing::TempRoot root_;
  paths::Paths p_;
  testing::FakeBin fake_;
  std::vector<std::unique_ptr<exec::FakeRunner>> runners_;
  int rebuilds_ = 0;
};

TEST_F(Fail2banActionTest, SeedingWritesMissingDropInsOnce) {
  Fail2banDirs dirs(kShipped);
  fake_.Add("fail2ban-client");
  // Fail2ban's programs name no python of their own: python3 on PATH is
  // asked, and loads the journal's bindings.
  fake_.Add("fail2ban-server");
  fake_.Add("python3");
  std::vector<std::string> logs;
  EnsureFail2banCatalogDropIns(
      Context(), [&](const std::string& l) { logs.push_back(l); }, exec::DefaultRunner());
  EXPECT_EQ(dirs.DropIn("sshd"),
            "# GENERATED by norvale. Do not edit by hand.\n[sshd]\nenabled = true\n"
            "backend = systemd\n");
  EXPECT_EQ(dirs.DropIn("sshd-ddos"), "<absent>");
  EXPECT_EQ(fake_.Calls("python3"), (Calls{{"-c", "import systemd.journal"}}));
  EXPECT_EQ(fake_.Calls("fail2ban-client"), (Calls{{"reload"}}));
  EXPECT_EQ(logs.back(), "fail2ban catalog seed: wrote 10 drop-ins and reloaded");
  EXPECT_EQ(logs.front(),
            "fail2ban catalog seed: sshd-ddos: filter sshd-ddos not installed, no drop-in written");

  // An existing drop-in is never touched; nothing new means no reload.
  ASSERT_TRUE(WriteFileAtomic(dirs.jail_d() + "/norvale-recidive.conf", "mine\n", 0644));
  logs.clear();
  EnsureFail2banCatalogDropIns(
      Context(), [&](const std::string& l) { logs.push_back(l); }, exec::DefaultRunner());
  EXPECT_EQ(dirs.DropIn("recidive"), "mine\n");
  EXPECT_EQ(fake_.Calls("fail2ban-client").size(), 1u);
}

TEST_F(Fail2banActionTest, BanRunsClientThenMirror) {
  Fail2banDirs dirs(kShipped);
  fake_.Add("fail2ban-client", {.out = "1\n"});
  fake_.Add("nft");
  Fail2banBanMirror mirror(p_, MirrorHost(), MirrorTools());
  commands::CommandResult r =
      Fail2banAction(Context(), p_, "c", R"({"action":"ban","jail":"sshd","ip":" 192.0.2.1 "})",
                     mirror, exec::DefaultRunner());
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(fake_.Calls("fail2ban-client"),
            (Calls{{"set", "sshd", "banip", "192.0.2.1"}, {"get", "sshd", "bantime"}}));
  EXPECT_EQ(r.detail["ip"], "192.0.2.1");
  EXPECT_EQ(r.detail["output"], "1");
  EXPECT_EQ(r.detail["mirror"]["pending_count"], 1);
  EXPECT_EQ(fake_.Calls("nft").size(), 1u);

  fake_.Add("fail2ban-client", {.err = "Sorry but the jail 'x' does not exist\n", .exit = 255});
  r = Fail2banAction(Context(), p_, "c", R"({"action":"enable","jail":"x"})", mirror,
                     exec::DefaultRunner());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail, nlohmann::json({{"action", "enable"},
                                      {"jail", "x"},
                                      {"output", "Sorry but the jail 'x' does not exist"},
                                      {"error", "exit status 255"}}));

  r = Fail2banAction(Context(), p_, "c", R"({"action":"rebuild_mirror"})", mirror,
                     exec::DefaultRunner());
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_EQ(r.detail["mirror"]["pending_count"], 0);
}

// fail2ban is asked under the dotted spelling; the mirror drops the member
// only when fail2ban lifted a ban and no jail still holds the address.
TEST_F(Fail2banActionTest, UnbanTouchesTheMirrorOnlyWhenTheBanIsGone) {
  Fail2banDirs dirs(kShipped);
  struct Case {
    const char* name;
    std::string ip;
    std::string lifted;  // fail2ban's answer to unbanip
    std::string banned;  // its answer to "banned <ip>"
    bool mirror_delete;
  };
  const std::vector<Case> cases = {
      {"mapped, lifted", "::ffff:192.0.2.11", "1", "[[]]", true},
      {"lifted", "2001:db8::1", "1\n", "[[]]\n", true},
      {"two lines", "2001:db8::1", "WARNING x\n2\n", "[[]]", true},
      {"nothing lifted", "192.0.2.11", "0", "[[]]", false},
      {"another jail holds it", "192.0.2.11", "1", "[[recidive]]", false},
      {"unreadable count", "192.0.2.11", "ok", "[[]]", false},
      {"banned query fails", "192.0.2.11", "1", "exit 1", false},
  };
  for (const Case& c : cases) {
    const std::string banned_answer = c.banned == "exit 1" ? "exit 1" : "printf '" + c.banned + "'";
    fake_.Add("fail2ban-client", {.run = "case \"$1\" in\n"
                                         "set) printf '" +
                                         c.lifted +
                                         "' ;;\n"
                                         "banned) " +
                                         banned_answer +
                                         " ;;\n"
                                         "esac"});
    fake_.Add("nft");
    const std::size_t client_before = fake_.Calls("fail2ban-client").size();
    const std::size_t nft_before = fake_.Calls("nft").size();
    Fail2banBanMirror mirror(p_, MirrorHost(), MirrorTools());
    commands::CommandResult r = Fail2banAction(
        Context(), p_, "c", R"({"action":"unban","jail":"sshd","ip":")" + c.ip + R"("})", mirror,
        exec::DefaultRunner());
    ASSERT_TRUE(r.success) << c.name << r.detail.dump();
    const std::string sent = c.ip == "::ffff:192.0.2.11" ? "192.0.2.11" : c.ip;
    ASSERT_GT(fake_.Calls("fail2ban-client").size(), client_before) << c.name;
    EXPECT_EQ(fake_.Calls("fail2ban-client")[client_before],
              (std::vector<std::string>{"set", "sshd", "unbanip", sent}))
        << c.name;
    EXPECT_EQ(fake_.Calls("nft").size() - nft_before, c.mirror_delete ? 1u : 0u) << c.name;
    EXPECT_EQ(r.detail["ip"], c.ip) << c.name;
    EXPECT_TRUE(r.detail.contains("mirror")) << c.name;
  }
}

TEST_F(Fail2banActionTest, ApplyConfigRollsBackWhenReloadFails) {
  Fail2banDirs dirs(kShipped);
  ASSERT_TRUE(MkdirAll(dirs.jail_d(), 0755));
  ASSERT_TRUE(WriteFileAtomic(dirs.jail_d() + "/norvale-sshd.conf", "old sshd\n", 0644));
  fake_.Add("fail2ban-client", {.err = "ERROR  Failed during configuration\n", .exit = 255});
  fake_.Add("nft");
  Fail2banBanMirror mirror(p_, MirrorHost(), MirrorTools());
  const std::string payload =
      R"({"action":"apply_config","config":{"enable":true,"jails":[{"name":"web","enable":true,"filter":"sshd","logpath":"/var/log/web.log"}]}})";
  commands::CommandResult r =
      Fail2banAction(Context(), p_, "c", payload, mirror, exec::DefaultRunner());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "reload");
  EXPECT_EQ(r.detail["rolled_back"], true);
  EXPECT_EQ(r.detail["error"], "exit status 255");
  EXPECT_EQ(r.detail["written"].size(), 12u);
  EXPECT_EQ(r.detail["skipped"], nullptr);
  EXPECT_EQ(dirs.DropIn("sshd"), "old sshd\n");
  EXPECT_EQ(dirs.DropIn("web"), "<absent>");
  EXPECT_EQ(dirs.DropIn("recidive"), "<absent>");
  EXPECT_EQ(rebuilds_, 0);

  fake_.Add("fail2ban-client");
  r = Fail2banAction(Context(), p_, "c", payload, mirror, exec::DefaultRunner());
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["rolled_back"], false);
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_TRUE(r.detail.contains("mirror"));
  EXPECT_EQ(dirs.DropIn("web"),
            "# GENERATED by norvale. Do not edit by hand.\n[web]\nenabled = true\nfilter = sshd\n"
            "logpath = /var/log/web.log\n");
}

TEST_F(Fail2banActionTest, HookTakesOverWithTrimmedAddress) {
  Fail2banDirs dirs(kShipped);
  Fail2banBanMirror mirror(p_, MirrorHost(), MirrorTools());
  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  ::chmod(p_.HooksDir().c_str(), 0755);
  root_.Write("etc/hooks/fail2ban_action", "#!/bin/sh\necho \"$NV_ACTION|$NV_JAIL|$NV_IP\"\n",
              0755);
  commands::CommandResult r =
      Fail2banAction(Context(), p_, "c", R"({"action":"unban","jail":"sshd","ip":" ::1 "})", mirror,
                     exec::DefaultRunner());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["output"], "unban|sshd|::1\n");
}

// The drop-ins as seeded and as apply_config writes them pass fail2ban's own
// configuration test against a copy of the host's configuration; /var/log
// is a private tmpfs so the log paths made for the jails stay in the test.
TEST_F(Fail2banActionTest, DropInsPassFail2banConfigTest) {
  const std::string real = "/usr/bin/fail2ban-client";
  if (::access(real.c_str(), X_OK) != 0 || ::access("/etc/fail2ban/jail.conf", R_OK) != 0) {
    GTEST_SKIP() << "fail2ban is not installed";
  }
  testing::TempDir conf;
  auto cp = exec::DefaultRunner().Run(
      Context(), exec::Spec{.argv = {"cp", "-r", "/etc/fail2ban/.", conf.path()}});
  ASSERT_FALSE(cp.error) << cp.out;
  // Debian's own sshd default would stand beside ours, and drop-ins that an
  // agent once seeded on this host would leave nothing to seed.
  auto clean = exec::DefaultRunner().Run(
      Context(),
      exec::Spec{.argv = {"find", conf.path() + "/jail.d", "(", "-name", "defaults-debian.conf",
                          "-o", "-name", "norvale-*", ")", "-delete"}});
  ASSERT_FALSE(clean.error) << clean.out;
  ::setenv("NV_FAIL2BAN_JAIL_D", (conf.path() + "/jail.d").c_str(), 1);
  ::setenv("NV_FAIL2BAN_FILTER_D", (conf.path() + "/filter.d").c_str(), 1);
  fake_.Add("fail2ban-client");
  fake_.Add("nft");
  auto check = [&] {
    exec::Spec spec{.argv = {real, "-c", conf.path(), "-t"}};
    spec.capture = exec::Capture::kCombined;
    return exec::DefaultRunner().Run(Context().WithTimeout(std::chrono::seconds(60)), spec);
  };
  NV_RUN_IN_NETNS_MOUNT({
    ASSERT_EQ(::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0);
    std::vector<std::string> logs;
    EnsureFail2banCatalogDropIns(
        Context(), [&](const std::string& l) { logs.push_back(l); }, exec::DefaultRunner());
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "fail2ban catalog seed: wrote 10 drop-ins and reloaded");
    auto seeded = check();
    EXPECT_FALSE(seeded.error) << seeded.out;

    Fail2banBanMirror mirror(p_, MirrorHost(), MirrorTools());
    commands::CommandResult r = Fail2banAction(
        Context(), p_, "c",
        R"({"action":"apply_config","config":{"enable":true,"jails":[)"
        R"({"name":"recidive","enable":true,"bantime":86400,"ignoreip":["10.0.0.0/8"]},)"
        R"({"name":"sshd","enable":true,"maxretry":3,"action":"iptables-multiport[name=ssh, port=2222, protocol=tcp]"},)"
        R"({"name":"web-auth","enable":true,"filter":"nginx-http-auth","logpath":"/var/log/web/error.log"}]}})",
        mirror, exec::DefaultRunner());
    EXPECT_TRUE(r.success) << r.detail.dump();
    auto applied = check();
    EXPECT_FALSE(applied.error) << applied.out;
    // Fail2ban's shipped definitions (with their includes): parameters their
    // commands run on are refused unless they name neither file nor program.
    const std::vector<std::pair<std::string, bool>> shipped = {
        {"dummy[target=x]", false},
        {"dummy[to_target=x]", false},
        {"iptables-multiport[blocktype=DROP]", false},
        {"iptables-multiport[iptables=x]", false},
        {"nftables-multiport[nftables=x]", false},
        {"nftables-multiport[name=web, port=http, protocol=tcp]", true},
        {"iptables-allports[name=web, chain=INPUT]", true},
    };
    for (const auto& [action, allowed] : shipped) {
      auto v = ParseFail2banPayload(
          std::string(R"({"action":"apply_config","config":{"jails":[{"name":"sshd","action":")") +
          action + R"("}]}})");
      EXPECT_EQ(v.has_value(), allowed) << action;
    }
  });
  ::unsetenv("NV_FAIL2BAN_JAIL_D");
  ::unsetenv("NV_FAIL2BAN_FILTER_D");
}

}  // namespace
}  // namespace nv::bans
