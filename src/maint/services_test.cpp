#include "maint/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/exec.h"
#include "base/exec_fake.h"
#include "base/files.h"
#include "base/host_fake.h"
#include "base/json.h"
#include "testing/temp_root.h"

namespace nv::maint {
namespace {

using Lines = std::vector<std::string>;
using exec::FakeRunner;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.etc();
    p_.VarDir = root_.var();
    os_.programs.Install("systemctl", "/bin/systemctl").Install("auditctl", "/sbin/auditctl");
  }
  // An operator's hook, run as the real program it is.
  void Hook(const std::string& name, const std::string& body) {
    ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
    ::chmod(p_.HooksDir().c_str(), 0755);
    root_.Write("etc/hooks/" + name, "#!/bin/sh\n" + body, 0755);
    os_.programs.Answer(commands::HookPath(p_, name),
                        [](const Context& ctx, const exec::Spec& s) { return exec::Run(ctx, s); });
  }

  testing::TempRoot root_;
  paths::Paths p_;
  TestHost os_;
  commands::Host host_{.os = os_};
};

TEST(ServicePayloadTest, ChecksInOrder) {
  const std::string u255(255, 'a');
  const std::string u256(256, 'a');
  struct Case {
    std::string payload;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "commands: empty service_action payload"},
      {"null", "commands: empty service_action payload"},
      {"{", "commands: invalid service_action payload: unexpected end of JSON input"},
      {R"({"service":"x","action":"Restart"})", R"(commands: invalid service action "Restart")"},
      {R"({"service":"x","action":" restart"})", R"(commands: invalid service action " restart")"},
      {R"({"service":"bad unit","action":"nope"})", R"(commands: invalid service action "nope")"},
      {R"({"service":"","action":"start"})", R"(commands: invalid service unit "")"},
      {R"({"service":")" + u256 + R"(","action":"start"})",
       "commands: invalid service unit \"" + u256 + "\""},
      {R"({"service":")" + u255 + R"(","action":"start"})", ""},
      {R"({"service":"-H","action":"start"})", R"(commands: unsafe service unit "-H")"},
      {R"({"service":"nginx..service","action":"start"})",
       R"(commands: unsafe service unit "nginx..service")"},
      {R"({"service":"a b","action":"start"})", R"(commands: invalid service unit "a b")"},
      {R"({"service":"getty@tty1.service","action":"enable","x":1})", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseServiceActionPayload(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.payload << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.payload;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(AuditdPayloadTest, ActionSetIsCaseSensitive) {
  EXPECT_EQ(ParseAuditdPayload(R"({"action":"status"})").value(), "status");
  EXPECT_EQ(ParseAuditdPayload(R"({"action":"Enable"})").error().message(),
            R"(commands: invalid auditd action "Enable")");
  EXPECT_EQ(ParseAuditdPayload("null").error().message(), "commands: empty auditd_action payload");
  EXPECT_EQ(ParseAuditdPayload("[]").error().message(),
            "commands: invalid auditd_action payload: json: want an object, got array");
}

TEST(AuditctlStatusTest, KeysAndValuesAsText) {
  EXPECT_EQ(parseAuditctlStatus("enabled 1\nfailure 1\npid 4242 extra words\n\nenabled 2\n"),
            json::Json({{"enabled", "2"}, {"failure", "1"}, {"pid", "4242"}}));
  EXPECT_TRUE(parseAuditctlStatus("").is_null());
  EXPECT_TRUE(parseAuditctlStatus("lonely\n  \n").is_null());
}

TEST_F(ServicesTest, RunsSystemctlWithTheUnitAfterDoubleDash) {
  os_.programs.Answer("/bin/systemctl", FakeRunner::Wrote("  done\n"));
  commands::CommandResult r =
      ServiceAction(Context(), p_, "c", R"({"service":"nginx.service","action":"reload"})", host_);
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail,
            json::Json({{"service", "nginx.service"}, {"action", "reload"}, {"output", "done"}}));
  EXPECT_EQ(os_.programs.Lines(), Lines{"/bin/systemctl reload -- nginx.service"});
  EXPECT_LE(os_.programs.Calls().back().remaining, kServiceTimeout);
  EXPECT_FALSE(r.after_ack);

  os_.programs.Answer("/bin/systemctl", FakeRunner::Wrote("", "Job failed.\n", 1));
  r = ServiceAction(Context(), p_, "c", R"({"service":"x","action":"start"})", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["error"], "exit status 1");
  EXPECT_EQ(r.detail["output"], "Job failed.");
}

TEST_F(ServicesTest, NoSystemctl) {
  os_.runner.Hide("systemctl");
  commands::CommandResult r =
      ServiceAction(Context(), p_, "c", R"({"service":"x","action":"stop"})", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail,
            json::Json({{"error", "systemctl not found on this node (no service manager)"},
                        {"service", "x"},
                        {"action", "stop"}}));
  EXPECT_TRUE(os_.programs.Lines().empty());
}

TEST_F(ServicesTest, OwnServiceStopsOnlyAfterTheAcknowledgement) {
  for (const char* unit : {"palisor-telemetry.service", "palisor-telemetry"}) {
    for (const char* action : {"restart", "stop"}) {
      const std::string payload = fmt::format(R"({{"service":"{}","action":"{}"}})", unit, action);
      const std::size_t before = os_.programs.Calls().size();
      commands::CommandResult r = ServiceAction(Context(), p_, "c", payload, host_);
      EXPECT_TRUE(r.success) << payload;
      EXPECT_EQ(os_.programs.Calls().size(), before) << "nothing runs inside the handler";
      ASSERT_TRUE(r.after_ack) << payload;
      ASSERT_TRUE(r.after_ack(Context()));
      EXPECT_EQ(os_.programs.Lines().back(),
                fmt::format("/bin/systemctl --no-block {} -- {}", action, unit));
      EXPECT_LE(os_.programs.Calls().back().remaining, kServiceTimeout)
          << "the work after the acknowledgement is bounded too";
    }
  }
  // A failed run after the acknowledgement says what failed.
  os_.programs.Answer("/bin/systemctl", FakeRunner::Wrote("", "Access denied\n", 4));
  commands::CommandResult own = ServiceAction(
      Context(), p_, "c", R"({"service":"palisor-telemetry","action":"stop"})", host_);
  ASSERT_TRUE(own.after_ack);
  Status late = own.after_ack(Context());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "systemctl stop palisor-telemetry: exit status 4: Access denied");
  os_.programs.Answer("/bin/systemctl", "");
  // Other actions on the agent's unit do not end it and run at once.
  commands::CommandResult r = ServiceAction(
      Context(), p_, "c", R"({"service":"palisor-telemetry.service","action":"enable"})", host_);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.after_ack);
  EXPECT_EQ(os_.programs.Lines().back(), "/bin/systemctl enable -- palisor-telemetry.service");
}

TEST_F(ServicesTest, HookRunsOnlyForAValidPayload) {
  Hook("service_action", "echo \"$NV_SERVICE $NV_ACTION\"\n");
  commands::CommandResult r =
      ServiceAction(Context(), p_, "c", R"({"service":"-x","action":"start"})", host_);
  EXPECT_EQ(r.detail, json::Json({{"error", R"(commands: unsafe service unit "-x")"}}));
  EXPECT_TRUE(os_.programs.Lines().empty()) << "neither the hook nor systemctl runs";
  r = ServiceAction(Context(), p_, "c", R"({"service":"nginx","action":"restart"})", host_);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["output"], "nginx restart\n");
  EXPECT_EQ(os_.programs.Lines(), Lines{commands::HookPath(p_, "service_action")})
      << "the hook runs instead of systemctl";
}

TEST_F(ServicesTest, AuditdEnableReadsStatusAfterwards) {
  os_.programs.Answer("/sbin/auditctl -e 1", "enabled 1\n")
      .Answer("/sbin/auditctl -s", "enabled 1\npid 77\n");
  commands::CommandResult r = AuditdAction(Context(), p_, "c", R"({"action":"enable"})", host_);
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(os_.programs.Lines(), (Lines{"/sbin/auditctl -e 1", "/sbin/auditctl -s"}));
  for (const auto& call : os_.programs.Calls()) {
    EXPECT_LE(call.remaining, kServiceTimeout) << call.line;
  }
  EXPECT_EQ(r.detail, json::Json({{"action", "enable"},
                                  {"output", "enabled 1"},
                                  {"status", {{"enabled", "1"}, {"pid", "77"}}}}));
}

TEST_F(ServicesTest, AuditdStatusFailureAfterDisableStillSucceeds) {
  os_.programs.Answer("/sbin/auditctl -e 0", "ok\n")
      .Answer("/sbin/auditctl -s", FakeRunner::Wrote("", "no audit\n", 1));
  commands::CommandResult r = AuditdAction(Context(), p_, "c", R"({"action":"disable"})", host_);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(os_.programs.Lines(), (Lines{"/sbin/auditctl -e 0", "/sbin/auditctl -s"}));
  EXPECT_FALSE(r.detail.contains("status"));
}

TEST_F(ServicesTest, AuditdStatusParsesTheWholeOutput) {
  std::string big(5000, 'x');
  os_.programs.Answer("/sbin/auditctl", big + " 1\nenabled 1\n");
  commands::CommandResult r = AuditdAction(Context(), p_, "c", R"({"action":"status"})", host_);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.detail["status"]["enabled"], "1");
  EXPECT_EQ(r.detail["output"].get<std::string>().size(), 4096u + 14u);
  EXPECT_EQ(os_.programs.Lines(), Lines{"/sbin/auditctl -s"});
}

TEST_F(ServicesTest, AuditctlCandidatesAndAbsence) {
  TestHost none;  // no program at all
  commands::CommandResult r =
      AuditdAction(Context(), p_, "c", R"({"action":"status"})", {.os = none});
  EXPECT_EQ(r.detail, json::Json({{"error",
                                   "auditctl not found on this node (install the auditd package, "
                                   "e.g. apt install auditd)"},
                                  {"action", "status"}}));
  EXPECT_EQ(lookAuditctl({.os = none}).error().message(), "auditctl not found");
  // Where the runner finds it.
  TestHost installed;
  installed.programs.Install("auditctl", "/opt/audit/sbin/auditctl");
  EXPECT_EQ(lookAuditctl({.os = installed}).value(), "/opt/audit/sbin/auditctl");
}

TEST_F(ServicesTest, AuditdFailedRun) {
  os_.programs.Answer("/sbin/auditctl", FakeRunner::Wrote("", "permission denied\n", 255));
  Hook("other", "exit 0\n");
  commands::CommandResult r = AuditdAction(Context(), p_, "c", R"({"action":"enable"})", host_);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail, json::Json({{"action", "enable"},
                                  {"output", "permission denied"},
                                  {"error", "exit status 255"}}));
  EXPECT_EQ(os_.programs.Lines(), Lines{"/sbin/auditctl -e 1"}) << "another type's hook stays out";
}

}  // namespace
}  // namespace nv::maint
