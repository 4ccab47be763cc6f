#include "bans/fail2ban_action.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "base/text.h"
#include "fail2banjails/catalog.h"
#include "testing/netns.h"
#include "testing/temp_root.h"
#include "testing/titled_process.h"

namespace nv::bans {
namespace {

using ::testing::HasSubstr;
using Names = std::vector<std::string>;

// A uid that owns nothing on the host, standing for the web server's user.
constexpr uid_t kWebUid = 12345;

// A symbolic link at at, made by the web server's user.
void PlantLink(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  ASSERT_EQ(::lchown(at.c_str(), kWebUid, kWebUid), 0) << at;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// fail2ban's configuration directory in a temporary root: jail.d for the
// drop-ins, filter.d and action.d with the named files installed; the jails'
// log files are made under root/.
class Fail2banDirs {
 public:
  explicit Fail2banDirs(const std::vector<std::string>& filters,
                        const std::vector<std::string>& actions = {"iptables-multiport"}) {
    for (const auto& f : filters) dir_.Write("fail2ban/filter.d/" + f + ".conf", "[Definition]\n");
    for (const auto& a : actions) dir_.Write("fail2ban/action.d/" + a + ".conf", "[Definition]\n");
    ::setenv("NV_FAIL2BAN_JAIL_D", jail_d().c_str(), 1);
    ::setenv("NV_FAIL2BAN_FILTER_D", dir_.Sub("fail2ban/filter.d").c_str(), 1);
    ::setenv("NV_FAIL2BAN_LOG_ROOT", log_root().c_str(), 1);
  }
  ~Fail2banDirs() {
    ::unsetenv("NV_FAIL2BAN_JAIL_D");
    ::unsetenv("NV_FAIL2BAN_FILTER_D");
    ::unsetenv("NV_FAIL2BAN_LOG_ROOT");
  }
  std::string log_root() const { return dir_.Sub("root"); }
  // rel (without its leading "/") under the log root.
  std::string Logged(std::string_view rel) const { return dir_.Sub("root/" + std::string(rel)); }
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
      // Read by the one address parser, as the drop sets read their entries.
      {R"({"action":"apply_config","config":{"jails":[{"name":"sshd","ignoreip":["::ffff:10.0.0.0/80"]}]}})",
       "commands: fail2ban jail \"sshd\" ignoreip \"::ffff:10.0.0.0/80\" is not an address or "
       "prefix"},
  };
  // Actions that would let the payload name a file or a command.
  for (
      const std::string action : {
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
          R"(dummy[Name=x])",  // the listed names only as written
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
      {0, "[sshd]\nenabled = true\nfilter = sshd\nlogpath = /var/log/auth.log\nbackend = auto\n"},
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
  EXPECT_TRUE(ensureFail2banLogPathsAtRoot(
                  "/var/log/a/b.log /var/log/keep.log /var/log/*.log /var/log/x?.log", root.path())
                  .empty());
  struct stat st {};
  ASSERT_EQ(::stat(root.Sub("var/log/a/b.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~::umask(022) & 0777);
  EXPECT_EQ(*ReadFile(root.Sub("var/log/keep.log")), "old\n");
  EXPECT_NE(::stat(root.Sub("var/log/*.log").c_str(), &st), 0);
  EXPECT_NE(::stat(root.Sub("var/log/x?.log").c_str(), &st), 0);
}

// nginx's log directory belongs to the web server's user: a link it plants
// at a log file or at a directory on the way is reported and not followed,
// and the other paths are still made.
TEST(Fail2banLogPathsTest, PlantedLinksAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to another uid";
  testing::TempDir root;
  ASSERT_TRUE(MkdirAll(root.Sub("var/log/nginx"), 0755));
  ASSERT_EQ(::chown(root.Sub("var/log/nginx").c_str(), kWebUid, kWebUid), 0);
  ASSERT_TRUE(MkdirAll(root.Sub("etc/cron.d"), 0755));
  PlantLink(root.Sub("etc/cron.d/job"), root.Sub("var/log/nginx/error.log"));
  PlantLink(root.Sub("etc"), root.Sub("var/log/nginx/sites"));
  PlantLink("../../../etc/shadow.d", root.Sub("var/log/nginx/webapps"));
  const std::vector<Error> failed = ensureFail2banLogPathsAtRoot(
      "/var/log/nginx/error.log /var/log/nginx/sites/a.error.log "
      "/var/log/nginx/webapps/a/error.log /var/log/nginx/access.log",
      root.path());
  std::vector<std::string> messages;
  for (const Error& e : failed) {
    EXPECT_EQ(e.code(), ErrorCode::kPermission) << e.message();
    messages.push_back(e.message());
  }
  const std::string nginx = root.Sub("var/log/nginx");
  EXPECT_EQ(messages,
            (Names{nginx + "/error.log is a symbolic link owned by uid 12345, not root — not "
                           "followed",
                   nginx + "/sites/a.error.log: " + nginx +
                       "/sites is a symbolic link owned by uid 12345, not root — not followed",
                   nginx + "/webapps/a/error.log: " + nginx +
                       "/webapps is a symbolic link owned by uid 12345, not root — not followed"}));
  EXPECT_FALSE(Exists(root.Sub("etc/cron.d/job")));
  EXPECT_FALSE(Exists(root.Sub("etc/a.error.log")));
  EXPECT_FALSE(Exists(root.Sub("etc/shadow.d")));
  EXPECT_TRUE(Exists(nginx + "/access.log"));
}

class Fail2banActionTest : public ::testing::Test {
 protected:
  // The node's resolvers are the test's: none.
  testing::ScopedEnv resolv_{"NV_RESOLV_CONF", "/nonexistent/resolv.conf"};
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
    t_.programs.Install("fail2ban-client").Install("nft").Install("ip").Install("ss");
    // The node as bans are judged against it; a test's longer lines win.
    t_.programs.Answer("ip -j address", R"([{"ifname":"eth0","flags":["UP"],)"
                                        R"("addr_info":[{"local":"10.9.0.5","prefixlen":24}]}])");
    t_.programs.Answer("ss", "");
  }
  Fail2banMirrorTools MirrorTools() {
    Fail2banMirrorTools t;
    t.collect = [this](const Context&) -> Result<Fail2banBans> {
      ++rebuilds_;
      return Fail2banBans{};
    };
    return t;
  }
  // The runs but the host's reads (ip, ss, the NAT listing), in order.
  std::vector<exec::FakeRunner::Call> Calls() const {
    std::vector<exec::FakeRunner::Call> out = t_.programs.Calls();
    std::erase_if(out, [](const exec::FakeRunner::Call& c) {
      return c.line.starts_with("ip ") || c.line.starts_with("ss ") ||
             c.line == "nft -t list ruleset";
    });
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.line);
    return out;
  }

  testing::TempRoot root_;
  paths::Paths p_;
  TestHost t_;
  int rebuilds_ = 0;
};

TEST_F(Fail2banActionTest, SeedingWritesMissingDropInsOnce) {
  Fail2banDirs dirs(kShipped);
  // Fail2ban's programs name no python of their own: python3 is asked, and
  // loads the journal's bindings.
  t_.programs.Install("python3");
  std::vector<std::string> logs;
  EnsureFail2banCatalogDropIns(
      Context(), [&](const std::string& l) { logs.push_back(l); }, t_.runner, t_.files,
      nodeself::ControlPlane{{*ParseIP("203.0.113.7")}, std::nullopt});
  EXPECT_EQ(dirs.DropIn("sshd"),
            "# GENERATED by norvale. Do not edit by hand.\n[sshd]\nenabled = true\n"
            "backend = systemd\n"
            "ignoreip = 127.0.0.0/8 ::1 10.9.0.5 203.0.113.7\n");
  EXPECT_EQ(dirs.DropIn("sshd-ddos"), "<absent>");
  EXPECT_EQ(Lines(), (Names{"python3 -c import systemd.journal", "fail2ban-client reload"}));
  EXPECT_EQ(logs.back(), "fail2ban catalog seed: wrote 10 drop-ins and reloaded");
  EXPECT_EQ(logs.front(),
            "fail2ban catalog seed: sshd-ddos: filter sshd-ddos not installed, no drop-in written");
  // The nginx jails are on by default: their plain log paths are made, under
  // the test's root only.
  for (const char* log : {"error.log", "default-error.log", "fail2ban-access.log",
                          "default-access.log", "access.log"}) {
    EXPECT_TRUE(Exists(dirs.Logged(std::string("var/log/nginx/") + log))) << log;
  }
  EXPECT_FALSE(Exists(dirs.Logged("var/log/fail2ban.log")));  // recidive is off by default

  // An existing drop-in is never touched; nothing new means no reload.
  ASSERT_TRUE(WriteFileAtomic(dirs.jail_d() + "/norvale-recidive.conf", "mine\n", 0644));
  logs.clear();
  EnsureFail2banCatalogDropIns(
      Context(), [&](const std::string& l) { logs.push_back(l); }, t_.runner, t_.files,
      nodeself::ControlPlane{});
  EXPECT_EQ(dirs.DropIn("recidive"), "mine\n");
  EXPECT_EQ(Lines().size(), 2u);
}

// A drop-in is kept once written, so none is written while the control
// plane's addresses are unknown (a first start before any resolution): its
// ignoreip would leave the control plane out for good. The next seed writes
// it whole.
TEST_F(Fail2banActionTest, SeedingWaitsForTheControlPlaneToBeKnown) {
  Fail2banDirs dirs(kShipped);
  t_.programs.Install("python3");
  std::vector<std::string> logs;
  const bool seeded = EnsureFail2banCatalogDropIns(
      Context(), [&](const std::string& l) { logs.push_back(l); }, t_.runner, t_.files,
      nodeself::ControlPlane{{}, Error("no record yet")});
  EXPECT_FALSE(seeded);
  EXPECT_EQ(dirs.DropIn("sshd"), "<absent>");
  ASSERT_FALSE(logs.empty());
  EXPECT_THAT(logs.back(), HasSubstr("no record yet"));
  EXPECT_TRUE(EnsureFail2banCatalogDropIns(
      Context(), [&](const std::string& l) { logs.push_back(l); }, t_.runner, t_.files,
      nodeself::ControlPlane{{*ParseIP("203.0.113.7")}, std::nullopt}));
  EXPECT_THAT(dirs.DropIn("sshd"), HasSubstr("ignoreip = 127.0.0.0/8 ::1 10.9.0.5 203.0.113.7\n"));
}

// A reload fail2ban refuses after seeding is told, not taken for success.
TEST_F(Fail2banActionTest, SeedingTellsARefusedReload) {
  Fail2banDirs dirs(kShipped);
  t_.programs.Install("python3").Answer(
      "fail2ban-client reload",
      exec::FakeRunner::Exited(255, "ERROR  Failed during configuration\n"));
  std::vector<std::string> logs;
  EnsureFail2banCatalogDropIns(
      Context(), [&](const std::string& l) { logs.push_back(l); }, t_.runner, t_.files,
      nodeself::ControlPlane{});
  EXPECT_EQ(Lines(), (Names{"python3 -c import systemd.journal", "fail2ban-client reload"}));
  EXPECT_EQ(logs.back(),
            "fail2ban catalog seed: reload after 10 new drop-ins: exit status 255 (ERROR  Failed "
            "during configuration)");
}

TEST_F(Fail2banActionTest, BanRunsClientThenMirror) {
  Fail2banDirs dirs(kShipped);
  t_.programs.Answer("fail2ban-client", "1\n");
  Fail2banBanMirror mirror(p_, t_, MirrorTools());
  commands::CommandResult r =
      Fail2banAction(Context(), p_, "c", R"({"action":"ban","jail":"sshd","ip":" 192.0.2.1 "})",
                     mirror, t_.runner);
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(Lines(),
            (Names{"fail2ban-client set sshd banip 192.0.2.1", "fail2ban-client get sshd bantime",
                   "nft add element inet norvale_filter nv_fail2ban4 { 192.0.2.1 timeout 1s }"}));
  EXPECT_LE(Calls()[0].remaining, kFail2banClientLimit);
  EXPECT_EQ(r.detail["ip"], "192.0.2.1");
  EXPECT_EQ(r.detail["output"], "1");
  EXPECT_EQ(r.detail["mirror"]["pending_count"], 1);

  t_.programs.Answer("fail2ban-client",
                     exec::FakeRunner::Exited(255, "Sorry but the jail 'x' does not exist\n"));
  r = Fail2banAction(Context(), p_, "c", R"({"action":"enable","jail":"x"})", mirror, t_.runner);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail, nlohmann::json({{"action", "enable"},
                                      {"jail", "x"},
                                      {"output", "Sorry but the jail 'x' does not exist"},
                                      {"error", "exit status 255"}}));
  EXPECT_EQ(Lines().back(), "fail2ban-client start x");

  r = Fail2banAction(Context(), p_, "c", R"({"action":"rebuild_mirror"})", mirror, t_.runner);
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_EQ(r.detail["mirror"]["pending_count"], 0);
}

// Every jail written keeps the node out of fail2ban's own bans, after its
// own ignoreip: loopback, the node's address and its network. The peer of
// an SSH session open while the jails are written is not kept out for good.
TEST_F(Fail2banActionTest, JailsWrittenNeverBanTheNode) {
  Fail2banDirs dirs(kShipped);
  t_.programs.Answer("ss -Htn", "0 0 10.9.0.5:22 203.0.113.7:50022\n");
  t_.programs.Answer("fail2ban-client", exec::FakeRunner::Exited(0));
  Fail2banBanMirror mirror(p_, t_, MirrorTools());
  commands::CommandResult r = Fail2banAction(
      Context(), p_, "c",
      R"({"action":"apply_config","config":{"enable":true,"jails":[{"name":"web","enable":true,)"
      R"("filter":"sshd","logpath":"/var/log/web.log","ignoreip":["192.0.2.0/24"]}]}})",
      mirror, t_.runner);
  ASSERT_TRUE(r.success) << r.detail.dump();
  EXPECT_THAT(dirs.DropIn("web"),
              ::testing::EndsWith("\nignoreip = 192.0.2.0/24 127.0.0.0/8 ::1 10.9.0.5\n"));
}

// The node never drops itself, whoever bans it: a ban of loopback, of the
// node's own address or of a logged-in operator is refused before fail2ban
// is asked, since fail2ban's own ban action (Debian's iptables-multiport)
// drops what it bans whatever the mirror then skips. A neighbour on the
// node's network, the peer of a connection that never logged in and an
// outside address are banned.
TEST_F(Fail2banActionTest, BanOfTheNodeItselfNeverReachesFail2ban) {
  Fail2banDirs dirs(kShipped);
  const ::nv::testing::TitledProcess operator_sshd("sshd: alice@pts/0");
  const ::nv::testing::TitledProcess bare_sshd("sshd: [accepted]");
  t_.programs.Install("ip").Install("ss");
  t_.programs.Answer(
      "ip -j address show",
      R"([{"ifname":"lo","flags":["LOOPBACK","UP"],"addr_info":[)"
      R"({"local":"127.0.0.1","prefixlen":8},{"local":"::1","prefixlen":128}]},)"
      R"({"ifname":"eth0","flags":["UP"],"addr_info":[)"
      R"({"local":"10.9.0.5","prefixlen":24},{"local":"fd09::5","prefixlen":64}]}])");
  t_.programs.Answer(
      "ss -Htnp", fmt::format("0 0 10.9.0.5:22 203.0.113.8:50022 users:((\"sshd\",pid={},fd=4))\n"
                              "0 0 10.9.0.5:22 203.0.113.7:50023 users:((\"sshd\",pid={},fd=4))\n",
                              operator_sshd.pid(), bare_sshd.pid()));
  t_.programs.Answer("fail2ban-client", "1\n");
  struct Case {
    const char* ip;
    bool banned;
  } cases[] = {
      {"127.0.0.1", false},       {"::1", false},         {"10.9.0.5", false},
      {"::ffff:10.9.0.5", false}, {"203.0.113.8", false}, {"10.9.0.77", true},
      {"fd09::77", true},         {"203.0.113.7", true},  {"198.51.100.9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Fail2banBanMirror mirror(p_, t_, MirrorTools());
    const std::size_t before = Lines().size();
    commands::CommandResult r = Fail2banAction(
        Context(), p_, "c", std::string(R"({"action":"ban","jail":"sshd","ip":")") + c.ip + R"("})",
        mirror, t_.runner);
    const Names lines = Lines();
    const bool asked = std::any_of(
        lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
        [](const std::string& l) { return l.starts_with("fail2ban-client set sshd banip"); });
    EXPECT_EQ(asked, c.banned) << r.detail.dump();
    EXPECT_EQ(r.success, c.banned) << r.detail.dump();
  }
}

// fail2ban is asked under the dotted spelling; the mirror drops the member
// only when fail2ban lifted a ban and no jail still holds the address.
TEST_F(Fail2banActionTest, UnbanTouchesTheMirrorOnlyWhenTheBanIsGone) {
  Fail2banDirs dirs(kShipped);
  struct Case {
    const char* name;
    std::string ip;
    exec::Output lifted;  // fail2ban's answer to unbanip
    exec::Output banned;  // its answer to "banned <ip>"
    bool asks_banned;     // whether it is asked that
    bool mirror_delete;
  };
  using exec::FakeRunner;
  const std::vector<Case> cases = {
      {"mapped, lifted", "::ffff:192.0.2.11", FakeRunner::Exited(0, "1"),
       FakeRunner::Exited(0, "[[]]"), true, true},
      {"lifted", "2001:db8::1", FakeRunner::Exited(0, "1\n"), FakeRunner::Exited(0, "[[]]\n"), true,
       true},
      {"two lines", "2001:db8::1", FakeRunner::Exited(0, "WARNING x\n2\n"),
       FakeRunner::Exited(0, "[[]]"), true, true},
      {"nothing lifted", "192.0.2.11", FakeRunner::Exited(0, "0"), FakeRunner::Exited(0, "[[]]"),
       false, false},
      {"another jail holds it", "192.0.2.11", FakeRunner::Exited(0, "1"),
       FakeRunner::Exited(0, "[[recidive]]"), true, false},
      {"unreadable count", "192.0.2.11", FakeRunner::Exited(0, "ok"), FakeRunner::Exited(0, "[[]]"),
       false, false},
      {"banned query fails", "192.0.2.11", FakeRunner::Exited(0, "1"), FakeRunner::Exited(1), true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost t;
    t.programs.Install("fail2ban-client")
        .Install("nft")
        .Answer("fail2ban-client set", c.lifted)
        .Answer("fail2ban-client banned", c.banned);
    Fail2banBanMirror mirror(p_, t, MirrorTools());
    commands::CommandResult r = Fail2banAction(
        Context(), p_, "c", R"({"action":"unban","jail":"sshd","ip":")" + c.ip + R"("})", mirror,
        t.runner);
    ASSERT_TRUE(r.success) << r.detail.dump();
    const std::string sent = c.ip == "::ffff:192.0.2.11" ? "192.0.2.11" : c.ip;
    Names want{"fail2ban-client set sshd unbanip " + sent};
    if (c.asks_banned) want.push_back("fail2ban-client banned " + sent);
    if (c.mirror_delete) {
      want.push_back(
          "nft delete element inet norvale_filter " +
          std::string(sent.find(':') == std::string::npos ? "nv_fail2ban4" : "nv_fail2ban6") +
          " { " + sent + " }");
    }
    EXPECT_EQ(t.programs.Lines(), want);
    EXPECT_EQ(r.detail["ip"], c.ip);
    EXPECT_TRUE(r.detail.contains("mirror"));
  }
}

// Every path under dir (relative), directories with a trailing "/".
std::vector<std::string> TreeUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    out.push_back(it->is_directory() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A drop-in the host refuses to write stops the apply before fail2ban is
// asked anything, with the drop-ins written before it and the log paths
// made for them put back.
TEST_F(Fail2banActionTest, ApplyConfigPutsBackWhatItWroteWhenAWriteIsRefused) {
  Fail2banDirs dirs(kShipped);
  ASSERT_TRUE(MkdirAll(dirs.jail_d(), 0755));
  ASSERT_TRUE(WriteFileAtomic(dirs.jail_d() + "/norvale-sshd.conf", "old sshd\n", 0644));
  ASSERT_TRUE(MkdirAll(dirs.Logged("var/log"), 0755));
  const std::vector<std::string> tree_before = TreeUnder(dirs.log_root());
  Fail2banBanMirror mirror(p_, t_, MirrorTools());
  const std::string payload =
      R"({"action":"apply_config","config":{"enable":true,"jails":[{"name":"web","enable":true,"filter":"sshd",)"
      R"("logpath":"/var/log/webapp/new/app.log"}]}})";
  // The last of the twelve drop-ins.
  t_.files.FailNth(12, Error("write refused: no space left on device"));
  commands::CommandResult r = Fail2banAction(Context(), p_, "c", payload, mirror, t_.runner);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "write");
  EXPECT_EQ(r.detail["error"], "write refused: no space left on device");
  EXPECT_EQ(dirs.DropIn("sshd"), "old sshd\n");
  EXPECT_EQ(dirs.DropIn("web"), "<absent>");
  EXPECT_EQ(dirs.DropIn("recidive"), "<absent>");
  EXPECT_EQ(TreeUnder(dirs.log_root()), tree_before);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(rebuilds_, 0);
}

TEST_F(Fail2banActionTest, ApplyConfigRollsBackWhenReloadFails) {
  Fail2banDirs dirs(kShipped);
  ASSERT_TRUE(MkdirAll(dirs.jail_d(), 0755));
  ASSERT_TRUE(WriteFileAtomic(dirs.jail_d() + "/norvale-sshd.conf", "old sshd\n", 0644));
  // What the host had before: one empty log of the jail's.
  ASSERT_TRUE(MkdirAll(dirs.Logged("var/log"), 0755));
  ASSERT_TRUE(WriteFileAtomic(dirs.Logged("var/log/keep.log"), "", 0640));
  const std::vector<std::string> tree_before = TreeUnder(dirs.log_root());
  // fail2ban refuses the new set, having logged to one of the files just made.
  t_.programs.Answer("fail2ban-client", [&](const Context&, const exec::Spec&) {
    (void)WriteFileInPlace(dirs.Logged("var/log/busy.log"), "a line\n", 0640);
    return exec::FakeRunner::Exited(255, "ERROR  Failed during configuration\n");
  });
  Fail2banBanMirror mirror(p_, t_, MirrorTools());
  const std::string payload =
      R"({"action":"apply_config","config":{"enable":true,"jails":[{"name":"web","enable":true,"filter":"sshd",)"
      R"("logpath":"/var/log/web.log /var/log/webapp/new/app.log /var/log/keep.log /var/log/busy.log"}]}})";
  commands::CommandResult r = Fail2banAction(Context(), p_, "c", payload, mirror, t_.runner);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["phase"], "reload");
  EXPECT_EQ(r.detail["rolled_back"], true);
  EXPECT_EQ(r.detail["error"], "exit status 255");
  EXPECT_EQ(r.detail["written"].size(), 12u);
  EXPECT_EQ(r.detail["skipped"], nullptr);
  EXPECT_EQ(dirs.DropIn("sshd"), "old sshd\n");
  EXPECT_EQ(dirs.DropIn("web"), "<absent>");
  EXPECT_EQ(dirs.DropIn("recidive"), "<absent>");
  // The log files and directories it made are gone (the catalog jails' too);
  // the one written to since and the one there before stay.
  std::vector<std::string> tree_after = tree_before;
  tree_after.push_back("var/log/busy.log");
  std::sort(tree_after.begin(), tree_after.end());
  EXPECT_EQ(TreeUnder(dirs.log_root()), tree_after);
  EXPECT_FALSE(r.detail.contains("logpath_errors"));
  EXPECT_EQ(Lines(), (Names{"fail2ban-client reload"}));
  EXPECT_EQ(rebuilds_, 0);

  t_.programs.Answer("fail2ban-client", exec::FakeRunner::Exited(0));
  r = Fail2banAction(Context(), p_, "c", payload, mirror, t_.runner);
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["rolled_back"], false);
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_TRUE(r.detail.contains("mirror"));
  EXPECT_EQ(dirs.DropIn("web"),
            "# GENERATED by norvale. Do not edit by hand.\n[web]\nenabled = true\nfilter = sshd\n"
            "logpath = /var/log/web.log\n"
            "          /var/log/webapp/new/app.log\n"
            "          /var/log/keep.log\n"
            "          /var/log/busy.log\n"
            "ignoreip = 127.0.0.0/8 ::1 10.9.0.5\n");
  EXPECT_TRUE(Exists(dirs.Logged("var/log/webapp/new/app.log")));
  EXPECT_TRUE(Exists(dirs.Logged("var/log/nginx/error.log")));
  EXPECT_EQ(Lines().at(1), "fail2ban-client reload");
}

// Both handlers make the jails' log files as root: a link the web server's
// user planted in nginx's log directory is reported and not followed, and the
// drop-ins are written as ever, naming the real paths.
TEST_F(Fail2banActionTest, PlantedLogLinksAreReportedNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to another uid";
  Fail2banDirs dirs(kShipped);
  t_.programs.Install("python3");
  const std::string nginx = dirs.Logged("var/log/nginx");
  ASSERT_TRUE(MkdirAll(nginx, 0755));
  ASSERT_EQ(::chown(nginx.c_str(), kWebUid, kWebUid), 0);
  ASSERT_TRUE(MkdirAll(dirs.Logged("etc"), 0755));
  PlantLink(dirs.Logged("etc/ld.so.preload"), nginx + "/error.log");
  const std::string refused =
      nginx + "/error.log is a symbolic link owned by uid 12345, not root — not followed";

  std::vector<std::string> logs;
  EnsureFail2banCatalogDropIns(
      Context(), [&](const std::string& l) { logs.push_back(l); }, t_.runner, t_.files,
      nodeself::ControlPlane{});
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "fail2ban catalog seed: nginx-http-auth: log path not created: " + refused),
            1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "fail2ban catalog seed: nginx-limit-req: log path not created: " + refused),
            1);
  EXPECT_EQ(logs.back(), "fail2ban catalog seed: wrote 10 drop-ins and reloaded");
  EXPECT_FALSE(Exists(dirs.Logged("etc/ld.so.preload")));
  EXPECT_NE(dirs.DropIn("nginx-http-auth").find("logpath = /var/log/nginx/error.log\n"),
            std::string::npos);
  EXPECT_TRUE(Exists(nginx + "/default-error.log"));

  PlantLink(dirs.Logged("etc"), dirs.Logged("var/log/web"));
  Fail2banBanMirror mirror(p_, t_, MirrorTools());
  commands::CommandResult r = Fail2banAction(
      Context(), p_, "c",
      R"({"action":"apply_config","config":{"enable":true,"jails":[{"name":"web","enable":true,"filter":"sshd","logpath":"/var/log/web/cron.log"}]}})",
      mirror, t_.runner);
  ASSERT_TRUE(r.success) << r.detail.dump();
  json::Json want = json::Json::array();
  want.push_back({{"jail", "nginx-http-auth"}, {"error", refused}});
  want.push_back({{"jail", "nginx-limit-req"}, {"error", refused}});
  want.push_back(
      {{"jail", "web"},
       {"error", dirs.Logged("var/log/web/cron.log") + ": " + dirs.Logged("var/log/web") +
                     " is a symbolic link owned by uid 12345, not root — not followed"}});
  EXPECT_EQ(r.detail["logpath_errors"], want);
  EXPECT_FALSE(Exists(dirs.Logged("etc/cron.log")));
  EXPECT_FALSE(Exists(dirs.Logged("etc/ld.so.preload")));
  EXPECT_EQ(dirs.DropIn("web"),
            "# GENERATED by norvale. Do not edit by hand.\n[web]\nenabled = true\nfilter = sshd\n"
            "logpath = /var/log/web/cron.log\n"
            "ignoreip = 127.0.0.0/8 ::1 10.9.0.5\n");
}

// A hook takes the command over before fail2ban is asked anything; it is
// told the action, the jail and the trimmed address.
TEST_F(Fail2banActionTest, HookTakesOverWithTrimmedAddress) {
  Fail2banDirs dirs(kShipped);
  Fail2banBanMirror mirror(p_, t_, MirrorTools());
  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  ::chmod(p_.HooksDir().c_str(), 0755);
  const std::string hook = root_.Write("etc/hooks/fail2ban_action", "#!/bin/sh\nexit 0\n", 0755);
  t_.programs.Answer(hook, [](const Context&, const exec::Spec& spec) {
    // What the hook would print: "$NV_ACTION|$NV_JAIL|$NV_IP", the last
    // value of each winning as in the child's environment.
    std::map<std::string, std::string> env;
    for (const std::string& e : spec.env_extra) {
      const auto eq = e.find('=');
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return exec::FakeRunner::Exited(
        0, env["NV_ACTION"] + "|" + env["NV_JAIL"] + "|" + env["NV_IP"] + "\n");
  });
  commands::CommandResult r = Fail2banAction(
      Context(), p_, "c", R"({"action":"unban","jail":"sshd","ip":" ::1 "})", mirror, t_.runner);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["output"], "unban|sshd|::1\n");
  EXPECT_EQ(Lines(), (Names{hook}));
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
  // The code under test asks python whether fail2ban can read the journal:
  // it is told what the host's own fail2ban and python answer, so that the
  // drop-ins are the ones this host would get.
  const bool reader = fail2banjails::JournalReaderPresent(Context(), exec::DefaultRunner());
  t_.programs.Install("python3").Answer("python3", exec::FakeRunner::Exited(reader ? 0 : 1));
  auto check = [&] {
    exec::Spec spec{.argv = {real, "-c", conf.path(), "-t"}};
    spec.capture = exec::Capture::kCombined;
    return exec::DefaultRunner().Run(Context().WithTimeout(std::chrono::seconds(60)), spec);
  };
  NV_RUN_IN_NETNS_MOUNT({
    ASSERT_EQ(::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0);
    std::vector<std::string> logs;
    EnsureFail2banCatalogDropIns(
        Context(), [&](const std::string& l) { logs.push_back(l); }, t_.runner, t_.files,
        nodeself::ControlPlane{});
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "fail2ban catalog seed: wrote 10 drop-ins and reloaded");
    auto seeded = check();
    EXPECT_FALSE(seeded.error) << seeded.out;

    Fail2banBanMirror mirror(p_, t_, MirrorTools());
    commands::CommandResult r = Fail2banAction(
        Context(), p_, "c",
        R"({"action":"apply_config","config":{"enable":true,"jails":[)"
        R"({"name":"recidive","enable":true,"bantime":86400,"ignoreip":["10.0.0.0/8"]},)"
        R"({"name":"sshd","enable":true,"maxretry":3,"action":"iptables-multiport[name=ssh, port=2222, protocol=tcp]"},)"
        R"({"name":"web-auth","enable":true,"filter":"nginx-http-auth","logpath":"/var/log/web/error.log"}]}})",
        mirror, t_.runner);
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
