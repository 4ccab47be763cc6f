#include "commands/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "commands/payloads.h"
#include "testing/temp_root.h"

namespace nv::commands {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// A handler written with the kit, failing in the phase it is told to: every
// way out must report exactly that phase and that phase's error, keep what
// was recorded before, and put back what it changed.
CommandResult StagedHandler(std::string_view fail_in, std::vector<std::string>& undone) {
  Report d = Report::Builtin();
  d["kept"] = 1;
  if (fail_in == "load") return d.Fail("load", Error("load: no such file"));
  d.OnFailure([&] { undone.push_back("first"); });
  if (fail_in == "write") return d.Fail("write", "write: disk full");
  d["written"] = true;
  d.OnFailure([&] { undone.push_back("second"); });
  if (fail_in == "reload") return d.Fail("reload", "exit status 1");
  return d.Done("reload");
}

TEST(ReportTest, AFailureReportsItsOwnPhaseAndErrorAndRunsTheUndoThenInForce) {
  struct Case {
    std::string fail_in;
    bool success;
    json want;
    std::vector<std::string> undone;
  };
  const std::vector<Case> cases = {
      {"load",
       false,
       {{"engine", "builtin"}, {"kept", 1}, {"phase", "load"}, {"error", "load: no such file"}},
       {}},
      {"write",
       false,
       {{"engine", "builtin"}, {"kept", 1}, {"phase", "write"}, {"error", "write: disk full"}},
       {"first"}},
      {"reload",
       false,
       {{"engine", "builtin"},
        {"kept", 1},
        {"written", true},
        {"phase", "reload"},
        {"error", "exit status 1"}},
       {"second"}},
      {"none", true, {{"engine", "builtin"}, {"kept", 1}, {"written", true}, {"phase", "reload"}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> undone;
    CommandResult r = StagedHandler(c.fail_in, undone);
    EXPECT_EQ(r.success, c.success) << c.fail_in;
    EXPECT_EQ(r.detail, c.want) << c.fail_in << ": " << r.detail.dump();
    EXPECT_EQ(undone, c.undone) << c.fail_in;
  }
}

TEST(ReportTest, AnErrorWithoutPhaseKeepsThePhaseReachedAndTheReportStaysUsable) {
  Report d;
  d.Phase("reload");
  int undo_runs = 0;
  d.OnFailure([&] { ++undo_runs; });
  CommandResult r = d.Fail(Error("signal: killed"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail, (json{{"phase", "reload"}, {"error", "signal: killed"}}));
  EXPECT_EQ(undo_runs, 1);
  // A failure recorded for a result returned later: the record is the
  // report's own, and the first result was a copy.
  d.Failed("copy", "read fullchain: gone");
  d["live_dir"] = "/x";
  EXPECT_EQ(undo_runs, 2);
  EXPECT_EQ(d.Result(false).detail,
            (json{{"phase", "copy"}, {"error", "read fullchain: gone"}, {"live_dir", "/x"}}));
  EXPECT_EQ(r.detail.size(), 2u);
}

class HandlingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.Sub("etc");
    p_.VarDir = root_.Sub("var");
    ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
    ::chmod(p_.HooksDir().c_str(), 0755);
  }
  void Hook(const std::string& name, const std::string& body) {
    root_.Write("etc/hooks/" + name, "#!/bin/sh\n" + body, 0755);
  }

  testing::TempDir root_;
  paths::Paths p_;
};

TEST_F(HandlingTest, ARefusedPayloadEndsTheCommandBeforeAnyHookRuns) {
  const std::string marker = root_.Sub("ran");
  Hook("backup_restore", "touch " + marker + "\n");
  Handling h(Context(), p_, {.type = "backup_restore", .id = "c1", .payload = "[1]"});
  auto v = h.Payload([](std::string_view payload) {
    return ParseRequiredPayload("backup_restore", payload);
  });
  ASSERT_FALSE(v.has_value());
  CommandResult r = h.Outcome();
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.detail.size(), 1u) << r.detail.dump();
  EXPECT_THAT(r.detail["error"].get<std::string>(),
              HasSubstr("commands: invalid backup_restore payload"));
  EXPECT_FALSE(FileExists(marker));
}

TEST_F(HandlingTest, AHookOfTheTypeTakesOverWithTheCommandAndItsVariables) {
  struct Case {
    HookReport report;
    std::string bundle;
    std::string want_bundle;
    bool tagged;
  };
  for (const Case& c : {Case{HookReport::kAsIs, "", p_.CurrentBundle(), false},
                        Case{HookReport::kEngineHook, "/b/v7.json", "/b/v7.json", true}}) {
    Hook("service_action",
         "echo \"$NV_COMMAND_ID $NV_COMMAND_TYPE $NV_COMMAND_PAYLOAD $NV_BUNDLE_PATH $NV_ACTION\"\n"
         "exit 3\n");
    Handling h(Context(), p_,
               {.type = "service_action", .id = "c9", .payload = "{}", .bundle_path = c.bundle},
               c.report);
    ASSERT_TRUE(h.TakenOver({"NV_ACTION=restart"}));
    CommandResult r = h.Outcome();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.detail["output"], "c9 service_action {} " + c.want_bundle + " restart\n");
    EXPECT_EQ(r.detail["error"], "exit status 3");
    EXPECT_EQ(r.detail.contains("engine"), c.tagged);
    if (c.tagged) {
      EXPECT_EQ(r.detail["engine"], "hook");
    }
  }
  // Without a hook of its own type the handler goes on.
  Handling other(Context(), p_, {.type = "auditd_action", .id = "c9"});
  EXPECT_FALSE(other.TakenOver());
}

}  // namespace
}  // namespace nv::commands
