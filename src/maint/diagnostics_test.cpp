#include "maint/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "logmask/logmask.h"
#include "maint/nginx_conf_testing.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::maint {
namespace {

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
  }

  exec::FakeRunner& programs() { return os_.programs; }

  testing::TempRoot root_;
  paths::Paths p_;
  TestHost os_;
  commands::Host host_{.os = os_};
};

using Lines = std::vector<std::string>;
using exec::FakeRunner;

TEST_F(DiagnosticsTest, FailedServicesAndJournal) {
  programs().Install("systemctl", "/bin/systemctl").Install("journalctl", "/bin/journalctl");
  programs()
      .Answer("/bin/systemctl",
              "nginx.service loaded failed failed A\n"
              "foo.socket loaded failed failed B\n"
              "  csync2.service loaded failed failed C\n")
      .Answer("/bin/journalctl",
              "\n  Dec 13 kernel: oops  \n\n"
              "Dec 13 app: Authorization: Bearer abc.def\n\n");
  EXPECT_EQ(diagFailedServices(Context(), host_),
            json::Json({{"available", true},
                        {"failed", {"nginx.service", "csync2.service"}},
                        {"failed_count", 2}}));
  json::Json j = diagJournalErrors(Context(), host_);
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["recent"][0], "Dec 13 kernel: oops  ") << "inner lines keep their blanks";
  EXPECT_THAT(j["recent"][1].get<std::string>(), ::testing::Not(::testing::HasSubstr("abc.def")))
      << "journal lines are masked before they leave the node";
  EXPECT_EQ(programs().Lines(), (Lines{"/bin/systemctl --failed --no-legend --plain --type=service",
                                       "/bin/journalctl -p err -n 25 --no-pager -q"}));
  for (const auto& call : programs().Calls()) EXPECT_LE(call.remaining, kDiagTimeout) << call.line;

  programs().Answer("/bin/systemctl", "").Answer("/bin/journalctl", "  \n");
  EXPECT_EQ(diagFailedServices(Context(), host_),
            json::Json({{"available", true}, {"failed", nullptr}, {"failed_count", 0}}));
  EXPECT_EQ(diagJournalErrors(Context(), host_),
            json::Json({{"available", true}, {"recent", nullptr}, {"count", 0}}));
  programs().Answer("/bin/journalctl", FakeRunner::Exited(1));
  EXPECT_EQ(diagJournalErrors(Context(), host_), json::Json({{"available", false}}));
  os_.runner.FailProgram("systemctl", FakeRunner::Exited(1));
  EXPECT_EQ(diagFailedServices(Context(), host_), json::Json({{"available", false}}));
}

// Programs write credentials into the journal in every shape; each line
// leaves the node with the values hidden and everything else as it was.
TEST_F(DiagnosticsTest, JournalLinesLoseTheirSecrets) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"Dec 13 app[1]: login failed password=hunter2 user=bob",
       "Dec 13 app[1]: login failed password=[REDACTED] user=bob"},
      {"Dec 13 app[1]: dial postgres://admin:S3cretPw@db.internal:5432/app: refused",
       "Dec 13 app[1]: dial postgres://[REDACTED]@db.internal:5432/app: refused"},
      {"Dec 13 app[1]: sent X-Api-Key: AKIAIOSFODNN7EXAMPLE",
       "Dec 13 app[1]: sent X-Api-Key: [REDACTED]"},
      {R"(Dec 13 app[1]: {"user":"u","password":"pw-in-json"})",
       R"(Dec 13 app[1]: {"user":"u","password":"[REDACTED]"})"},
      {"Dec 13 app[1]: password: hunter3", "Dec 13 app[1]: password: [REDACTED]"},
      {"Dec 13 app[1]: api_key=sk_live_51H secret=whsec_9",
       "Dec 13 app[1]: api_key=[REDACTED] secret=[REDACTED]"},
      {R"(Dec 13 app[1]: {"token":"Bearer eyJ.x.y"} &token=t1)",
       R"(Dec 13 app[1]: {"token":"[REDACTED]"} &token=[REDACTED])"},
      // A key a process logs a line at a time, with another process's line
      // in between; a header folded onto the next line; a value on the line
      // after its name. The excerpt is read as one text, each process's
      // lines together.
      {"Dec 13 10:00:01 node keytool[3]: -----BEGIN PRIVATE KEY-----",
       "Dec 13 10:00:01 node keytool[3]: [REDACTED]"},
      {"Dec 13 10:00:01 node keytool[3]: MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
       "Dec 13 10:00:01 node keytool[3]: [REDACTED]"},
      {"Dec 13 10:00:01 node cron[4]: job started", "Dec 13 10:00:01 node cron[4]: job started"},
      {"Dec 13 10:00:01 node keytool[3]: -----END PRIVATE KEY-----",
       "Dec 13 10:00:01 node keytool[3]: [REDACTED]"},
      {"Dec 13 10:00:02 node app[5]: Authorization: Basic",
       "Dec 13 10:00:02 node app[5]: Authorization: [REDACTED]"},
      {"Dec 13 10:00:02 node app[5]:  dXNlcjpwYXNz", "Dec 13 10:00:02 node app[5]: [REDACTED]"},
      {R"(Dec 13 10:00:03 node app[5]:   "password":)",
       R"(Dec 13 10:00:03 node app[5]:   "password":)"},
      {R"(Dec 13 10:00:03 node app[5]:     "hunter4")",
       R"(Dec 13 10:00:03 node app[5]:     "[REDACTED]")"},
  };
  std::string out;
  for (const auto& [in, want] : lines) out += in + "\n";
  programs().Install("journalctl").Answer("journalctl", out);
  json::Json j = diagJournalErrors(Context(), host_);
  ASSERT_EQ(j["count"], lines.size()) << j.dump();
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(j["recent"][i], lines[i].second);

  // nginx's own output quotes configuration lines.
  programs()
      .Install("fakenginx")
      .Answer("fakenginx",
              FakeRunner::Wrote("",
                                "nginx: [emerg] unknown directive \"proxy_set_header\" in "
                                "\"proxy_set_header Authorization 'Basic dXNlcjpw';\"\n",
                                1));
  EXPECT_EQ(diagNginx(Context(), "fakenginx", {}, host_)["output"],
            "nginx: [emerg] unknown directive \"proxy_set_header\" in "
            "\"proxy_set_header Authorization '[REDACTED]';\"");
}

// A key logged one line per journal entry, each by a process of its own
// (logger, systemd-cat, a job a line): the program's lines are one text,
// whatever process wrote each, and no line of the key leaves, whether the
// excerpt holds the whole key or its window starts or ends inside it.
TEST_F(DiagnosticsTest, AKeyLoggedOneLinePerEntryLeavesNoLine) {
  std::vector<std::string> body;
  for (int i = 0; i < 11; ++i) {
    body.push_back("MIIEv" + std::to_string(10 + i) +
                   "QIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7Zq7hQx4Lw9pV2mR");
  }
  body.push_back("tV6xZ8bD0fH2==");  // the body's short last line
  std::vector<std::string> key = {"-----BEGIN PRIVATE KEY-----"};
  key.insert(key.end(), body.begin(), body.end());
  key.push_back("-----END PRIVATE KEY-----");
  // The whole key, the window opening after its BEGIN, closing before its END.
  for (const auto& [from, to] : {std::pair{0, 14}, std::pair{3, 14}, std::pair{0, 10}}) {
    std::string out;
    for (int i = from; i < to; ++i) {
      out += "Dec 16 10:00:01 node keytool[" + std::to_string(4000 + i) + "]: " + key[i] + "\n";
      if (i == 5) out += "Dec 16 10:00:01 node cron[9]: job started\n";
    }
    programs().Install("journalctl").Answer("journalctl", out);
    commands::CommandResult r = DiagnosticsRun(Context(), p_, "c", "", "", {}, nullptr, host_);
    // As the control plane's client sends it.
    json::OrderedJson detail = json::OrderedJson::parse(r.detail.dump());
    logmask::Outgoing(detail);
    const std::string sent = detail.dump();
    for (const auto& line : body) {
      if (sent.find(line) == std::string::npos) continue;
      ADD_FAILURE() << "window " << from << "-" << to << ": " << line << " sent\n" << sent;
    }
    EXPECT_THAT(sent, ::testing::HasSubstr("Dec 16 10:00:01 node cron[9]: job started"));
  }
}

// A host in trouble lists thousands of failed units: the list is cut, the
// count stays true.
TEST_F(DiagnosticsTest, FailedUnitsListIsCapped) {
  std::string out;
  for (int i = 0; i < 3000; ++i) out += "unit-" + std::to_string(i) + ".service loaded failed\n";
  programs().Install("systemctl").Answer("systemctl", out);
  json::Json j = diagFailedServices(Context(), host_);
  EXPECT_EQ(j["failed_count"], 3000);
  ASSERT_EQ(j["failed"].size(), kFailedListed);
  EXPECT_EQ(j["failed"][0], "unit-0.service");
  EXPECT_EQ(j["failed"][kFailedListed - 1],
            "unit-" + std::to_string(kFailedListed - 1) + ".service");
}

TEST_F(DiagnosticsTest, DiskFromDfOutput) {
  struct Case {
    std::string out;
    int exit;
    json::Json want;
  };
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  const Case cases[] = {
      {header + "/dev/sda1 1000 270 730 27% /\n",
       0,
       {{"available", true}, {"use_percent", "27"}, {"total_kb", 1000}, {"available_kb", 730}}},
      {header + "/dev/sda1 big 270 n/a 5% /\n", 0, {{"available", true}, {"use_percent", "5"}}},
      {header, 0, {{"available", false}}},
      {header + "/dev/sda1 1 2 3\n", 0, {{"available", false}}},
      {header + "/dev/sda1 1000 270 730 27% /\n", 1, {{"available", false}}},
  };
  programs().Install("df", "/bin/df");
  for (const Case& c : cases) {
    programs().Answer("/bin/df", FakeRunner::Exited(c.exit, c.out));
    EXPECT_EQ(diagDisk(Context(), host_), c.want) << c.out;
    EXPECT_EQ(programs().Lines().back(), "/bin/df -P -k /");
  }
}

TEST_F(DiagnosticsTest, MemoryFromMeminfo) {
  struct Case {
    std::string text;
    json::Json want;
  };
  const Case cases[] = {
      {"MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 333 kB\n",
       {{"available", true}, {"total_kb", 1000}, {"available_kb", 333}, {"use_percent", "66"}}},
      {"MemTotal: 1000 kB\nMemFree: 1 kB\n", {{"available", true}, {"total_kb", 1000}}},
      {"MemAvailable: 5 kB\n", {{"available", true}}},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n",
       {{"available", true}, {"total_kb", 0}, {"available_kb", 0}}},
  };
  for (const Case& c : cases) {
    host_.meminfo = root_.Write("meminfo", c.text);
    EXPECT_EQ(diagMemory(host_), c.want) << c.text;
  }
  host_.meminfo = root_.Sub("missing");
  EXPECT_EQ(diagMemory(host_), json::Json({{"available", false}}));
}

TEST_F(DiagnosticsTest, NginxFirewallAndConnectivity) {
  EXPECT_EQ(diagNginx(Context(), "", {}, host_), json::Json({{"available", false}}));
  EXPECT_EQ(diagNginx(Context(), "no-such-nginx", {}, host_), json::Json({{"available", false}}));
  programs().Install("fakenginx", "/opt/fake/nginx");
  programs().Answer("/opt/fake/nginx", FakeRunner::Wrote("", "  nginx: [emerg] bad\n", 1));
  EXPECT_EQ(diagNginx(Context(), "fakenginx", {}, host_),
            json::Json({{"available", true},
                        {"bin", "/opt/fake/nginx"},
                        {"status", "error"},
                        {"output", "nginx: [emerg] bad"}}));
  EXPECT_EQ(programs().Lines().back(), "/opt/fake/nginx -t");
  EXPECT_LE(programs().Calls().back().remaining, kDiagNginxTimeout);
  programs().Answer("/opt/fake/nginx", "");
  EXPECT_EQ(diagNginx(Context(), "/opt/fake/nginx", {"-t", "-q"}, host_)["status"], "ok");
  EXPECT_EQ(programs().Lines().back(), "/opt/fake/nginx -t -q");
  // Arguments that would start a master are refused unrun.
  const std::size_t runs = programs().Calls().size();
  json::Json refused = diagNginx(Context(), "/opt/fake/nginx", {"-q", "-c", "/x.conf"}, host_);
  EXPECT_EQ(refused["status"], "error");
  EXPECT_NE(refused["output"].get<std::string>().find("carry no -t or -T"), std::string::npos);
  EXPECT_EQ(programs().Calls().size(), runs);

  const std::string listing =
      "table inet t {\n\tchain c {\n\t\tip saddr 1.2.3.4 counter packets 0 bytes 0 drop\n\t}\n}\n";
  programs().Install("nft", "/usr/sbin/nft").Answer("/usr/sbin/nft list ruleset", listing);
  EXPECT_EQ(
      diagFirewall(Context(), host_),
      json::Json(
          {{"available", true}, {"readable", true}, {"rules", 2}, {"bytes", listing.size()}}));
  EXPECT_EQ(programs().Lines().back(), "/usr/sbin/nft list ruleset");
  programs().Answer("/usr/sbin/nft list ruleset", FakeRunner::Exited(1));
  EXPECT_EQ(diagFirewall(Context(), host_), json::Json({{"available", true}, {"readable", false}}));
  TestHost bare;  // no program at all
  EXPECT_EQ(diagFirewall(Context(), {.os = bare}), json::Json({{"available", false}}));

  EXPECT_EQ(diagConnectivity(Context(), nullptr), json::Json({{"evaluable", false}}));
  bool had_deadline = false;
  auto probe = [&](const Context& c) {
    had_deadline = c.Deadline().has_value();
    return true;
  };
  EXPECT_EQ(diagConnectivity(Context(), probe),
            json::Json({{"evaluable", true}, {"control_plane_reachable", true}}));
  EXPECT_TRUE(had_deadline);
}

TEST_F(DiagnosticsTest, HostWithoutSystemdStillSucceeds) {
  TestHost bare;  // no program at all
  commands::CommandResult r = DiagnosticsRun(Context(), p_, "c", "", "", {}, nullptr, {.os = bare});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.detail["engine"], "builtin");
  EXPECT_EQ(r.detail["checks"]["services"], json::Json({{"available", false}}));
  EXPECT_EQ(r.detail["checks"]["journal_errors"], json::Json({{"available", false}}));
  EXPECT_EQ(r.detail["checks"]["disk"], json::Json({{"available", false}}));
  EXPECT_EQ(r.detail["checks"]["connectivity"], json::Json({{"evaluable", false}}));
  EXPECT_EQ(r.detail["collected_at"].get<std::string>().size(), 20u);
}

TEST_F(DiagnosticsTest, HookTakesOver) {
  ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
  ::chmod(p_.HooksDir().c_str(), 0755);
  root_.Write("etc/hooks/diagnostics_run", "#!/bin/sh\necho mine; exit 3\n", 0755);
  // The operator's hook is a real program; nothing else may run.
  programs()
      .Install("systemctl")
      .Install("nginx")
      .Answer(commands::HookPath(p_, "diagnostics_run"),
              [](const Context& ctx, const exec::Spec& s) { return exec::Run(ctx, s); });
  commands::CommandResult r = DiagnosticsRun(Context(), p_, "c", "", "nginx", {}, nullptr, host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["output"], "mine\n");
  EXPECT_EQ(r.detail["error"], "exit status 3");
  EXPECT_EQ(programs().Lines(), Lines{commands::HookPath(p_, "diagnostics_run")});
}

// The real programs: df and /proc of this machine, nginx testing a private
// configuration and nft listing a ruleset, inside a fresh network namespace.
TEST_F(DiagnosticsTest, RealHostProgramsInANamespace) {
  auto nginx = exec::LookPath("nginx");
  auto nft = exec::LookPath("/usr/sbin/nft");
  if (!nginx || !nft) GTEST_SKIP() << "needs nginx and nft";
  const std::string dir = root_.Sub("nginx");
  root_.Write("nginx/nginx.conf",
              PrivateNginxConf(dir, "  server { listen 127.0.0.1:18999; return 204; }\n"));
  // systemd has no manager to ask here: its programs answer nothing failed.
  programs().Install("systemctl").Install("journalctl").UseHost({"df", "nginx", "nft"});
  programs().Answer("systemctl", "").Answer("journalctl", "");
  const std::vector<std::string> args{"-t", "-q", "-e", dir + "/error.log",
                                      "-p", dir,  "-c", dir + "/nginx.conf"};
  NV_RUN_IN_NETNS({
    exec::Spec load;
    load.argv = {
        *nft, "-f",
        root_.Write("rules.nft",
                    "table inet t {\n chain c {\n  ip saddr 1.2.3.4 counter drop\n }\n}\n")};
    ASSERT_TRUE(exec::Run(Context(), load).ok());
    commands::CommandResult r = DiagnosticsRun(
        Context(), p_, "c", "", "nginx", args, [](const Context&) { return false; }, host_);
    ASSERT_TRUE(r.success);
    const json::Json& c = r.detail["checks"];
    EXPECT_EQ(c["disk"]["available"], true) << c.dump();
    EXPECT_TRUE(c["disk"]["total_kb"].is_number());
    EXPECT_EQ(c["memory"]["available"], true);
    EXPECT_GT(c["memory"]["total_kb"].get<std::int64_t>(), 0);
    EXPECT_EQ(c["nginx"], json::Json({{"available", true}, {"bin", *nginx}, {"status", "ok"}}));
    EXPECT_EQ(c["firewall"]["readable"], true) << c.dump();
    EXPECT_EQ(c["firewall"]["rules"], 2) << "one counter rule, indented by two tabs";
    EXPECT_EQ(c["connectivity"],
              json::Json({{"evaluable", true}, {"control_plane_reachable", false}}));
  });
}

}  // namespace
}  // namespace nv::maint
