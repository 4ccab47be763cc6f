/*
 * Tests hook lookup, execution, the take-over helper and the Handling flow. Most tests run real
 * /bin/sh scripts written into a temporary etc/hooks directory; one uses a FakeRunner that records
 * the exec::Spec it receives. The fixture points EtcDir and VarDir into the temporary root, so
 * HookPath and CurrentBundle resolve there. Hook writes a script, and Run calls ExecuteHook with
 * fixed command values. The ownership tests need root and skip otherwise, and the deadline tests
 * bound wall-clock time rather than exact durations.
 */
#include "commands/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/exec_fake.h"
#include "base/files.h"
#include "base/json.h"
#include "commands/handler.h"
#include "commands/payloads.h"
#include "testing/temp_root.h"

namespace nv::commands {
namespace {

using ::testing::HasSubstr;

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.Sub("etc");
    p_.VarDir = root_.Sub("var");
    // chmod pins the hooks directory to 0755 so that the directory check in ExecuteHook passes,
    // whatever state the directory was in.
    ASSERT_TRUE(MkdirAll(p_.HooksDir(), 0755));
    ::chmod(p_.HooksDir().c_str(), 0755);
  }
  std::string Hook(const std::string& name, const std::string& body, unsigned mode = 0755) {
    // The default mode 0755 is executable and not writable by group or others, so such a script
    // passes both the lookup and the safety check.
    return root_.Write("etc/hooks/" + name, "#!/bin/sh\n" + body, mode);
  }
  CommandResult Run(const std::string& name, std::string_view payload = "",
                    const std::vector<std::string>& extra = {}, Context ctx = Context()) {
    // The type doubles as the hook name, and the id and bundle are fixed, so hook output can be
    // compared as literal strings.
    return ExecuteHook(ctx, p_,
                       {.name = name,
                        .command_id = "cmd-1",
                        .command_type = name,
                        .payload = payload,
                        .bundle_path = "/b/current.json",
                        .extra_env = extra},
                       exec::DefaultRunner());
  }

  testing::TempDir root_;
  paths::Paths p_;
};

TEST_F(HooksTest, ExecutableHookNeedsAnExecuteBitAndAPlainName) {
  struct Case {
    std::string name;
    unsigned mode;
    bool want;
  };
  // Any single execute bit counts: 0654 has only the group bit and 0645 only the others bit, yet
  // both are hooks, while 0644 and 0600 are not.
  for (const Case& c :
       {Case{"m0644", 0644, false}, Case{"m0744", 0744, true}, Case{"m0654", 0654, true},
        Case{"m0645", 0645, true}, Case{"m0600", 0600, false}}) {
    Hook(c.name, "exit 0\n", c.mode);
    EXPECT_EQ(HasExecutableHook(p_, c.name), c.want) << c.name;
  }
  ASSERT_TRUE(MkdirAll(p_.HooksDir() + "/validate", 0755));
  EXPECT_FALSE(HasExecutableHook(p_, "validate")) << "a directory is not a hook";
  EXPECT_FALSE(HasExecutableHook(p_, "missing"));

  // Names that are not plain file names are never looked up, even when a
  // file would be found under them.
  Hook("sub/x", "exit 0\n");
  // The file etc/hooks/sub/x does exist, so only the name check keeps "sub/x" from being found.
  for (const char* name : {"sub/x", "..", ".", ""}) {
    EXPECT_FALSE(HasExecutableHook(p_, name)) << name;
  }
  Hook("target", "exit 0\n");
  ASSERT_EQ(::symlink("target", (p_.HooksDir() + "/link").c_str()), 0);
  EXPECT_TRUE(HasExecutableHook(p_, "link")) << "symbolic links are followed";
}

TEST_F(HooksTest, UnknownOrUnsafeNamesRunNothing) {
  const std::string marker = root_.Sub("ran");
  Hook("sub/x", "touch " + marker + "\n");
  // Each name ends in the same no-handler failure, and the marker proves that the script under
  // sub/x never ran.
  for (const char* type : {"sub/x", "..", "", "nothing_here"}) {
    CommandResult r = Run(type);
    EXPECT_FALSE(r.success);
    const std::string path = HookPath(p_, type);
    EXPECT_EQ(r.detail["error"], NoHandlerMessage(type, path)) << type;
    EXPECT_EQ(r.detail["hook"], path);
    EXPECT_FALSE(r.detail.contains("output"));
  }
  EXPECT_FALSE(FileExists(marker));
  // Quote escapes the double quote embedded in the type, while the path is printed verbatim.
  EXPECT_EQ(NoHandlerMessage("a\"b", "/etc/hooks/a\"b"),
            "no handler installed for command \"a\\\"b\" (no built-in and no executable hook at "
            "/etc/hooks/a\"b)");
}

TEST_F(HooksTest, EnvironmentCarriesTheCommand) {
  // ${NV_COMMAND_PAYLOAD-unset} prints "unset" only when the variable is missing, so "payload=|"
  // shows that an empty payload is still set. cat copies stdin, and since nothing follows the
  // third line, stdin was empty.
  Hook("show",
       "echo \"args=$# id=$NV_COMMAND_ID type=$NV_COMMAND_TYPE bundle=$NV_BUNDLE_PATH\"\n"
       "echo \"payload=${NV_COMMAND_PAYLOAD-unset}|\"\n"
       "echo \"inherited=$NV_TEST_INHERITED extra=$NV_ACTION set=$NV_SET\"\n"
       "cat\n");
  testing::ScopedEnv inherited("NV_TEST_INHERITED", "yes");
  // NV_ACTION exists in the agent's environment, so "extra=block" shows that the call's variable
  // overrides it.
  testing::ScopedEnv shadowed("NV_ACTION", "from-agent-env");

  struct Case {
    std::string payload;
    std::string want_line;
  };
  // The payload text reaches the hook exactly as given, spaces included.
  for (const Case& c :
       {Case{"", "payload=|"}, Case{"null", "payload=null|"},
        Case{R"( {"version": "v1" , "x":[1,2]})", R"(payload= {"version": "v1" , "x":[1,2]}|)"}}) {
    // NV_SET is given twice, and the hook sees b, the later entry.
    CommandResult r = Run("show", c.payload, {"NV_ACTION=block", "NV_SET=a", "NV_SET=b"});
    ASSERT_TRUE(r.success) << r.detail.dump();
    EXPECT_FALSE(r.detail.contains("error"));
    EXPECT_EQ(r.detail["hook"], HookPath(p_, "show"));
    EXPECT_EQ(r.detail["output"], "args=0 id=cmd-1 type=show bundle=/b/current.json\n" +
                                      c.want_line + "\ninherited=yes extra=block set=b\n");
  }
}

TEST_F(HooksTest, TakeOverRunsOnlyAnExistingHookAndReportsAsTheHandlerSays) {
  Hook("backup_run", "echo \"type=$NV_COMMAND_TYPE bundle=$NV_BUNDLE_PATH x=$NV_X\"\nexit 3\n");
  Hook("validate", "echo \"type=$NV_COMMAND_TYPE bundle=$NV_BUNDLE_PATH x=$NV_X\"\n");
  const std::string marker = root_.Sub("ran");
  Hook("not_executable", "touch " + marker + "\n", 0644);
  const std::string current = p_.CurrentBundle();

  struct Case {
    std::string type;
    std::string bundle_path;
    HookReport report;
    bool ran, success, engine;
    std::string output;
  };
  for (const Case& c : {
           // backup_run exits 3, so it runs but fails. With an empty bundle path the hook sees the
           // current bundle.
           Case{"backup_run", "", HookReport::kAsIs, true, false, false,
                "type=backup_run bundle=" + current + " x=1\n"},
           Case{"validate", "/v/7.json", HookReport::kEngineHook, true, true, true,
                "type=validate bundle=/v/7.json x=1\n"},
           // A failing hook is still the command's result, tagged all the same.
           Case{"backup_run", "", HookReport::kEngineHook, true, false, true,
                "type=backup_run bundle=" + current + " x=1\n"},
           Case{"not_executable", "", HookReport::kEngineHook, false, false, false, ""},
           Case{"missing", "", HookReport::kEngineHook, false, false, false, ""},
           Case{"../validate", "", HookReport::kEngineHook, false, false, false, ""},
       }) {
    SCOPED_TRACE(c.type + " " + c.bundle_path);
    auto r = RunHookIfPresent(Context(), p_,
                              {.type = c.type,
                               .command_id = "cmd-2",
                               .payload = "{}",
                               .bundle_path = c.bundle_path,
                               .extra_env = {"NV_X=1"},
                               .report = c.report},
                              exec::DefaultRunner());
    // A hook that is missing, not executable or not a plain name yields nullopt, so the handler
    // would go on with its own code.
    ASSERT_EQ(r.has_value(), c.ran);
    if (!c.ran) continue;
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->detail["hook"], HookPath(p_, c.type));
    EXPECT_EQ(r->detail["output"], c.output);
    EXPECT_EQ(r->detail.contains("error"), !c.success);
    if (c.engine) {
      EXPECT_EQ(r->detail["engine"], "hook");
    } else {
      EXPECT_FALSE(r->detail.contains("engine"));
    }
  }
  EXPECT_FALSE(FileExists(marker)) << "a file without an execute bit is never run";
}

TEST_F(HooksTest, OutputIsCombinedInOrderAndCutAtTheLimit) {
  // stderr is merged into the same stream, so "two" lands between the stdout lines.
  Hook("order", "echo one; echo two >&2; echo three\n");
  EXPECT_EQ(Run("order").detail["output"], "one\ntwo\nthree\n");

  struct Case {
    int bytes;
    std::size_t want_size;
    bool marker;
  };
  // 4096 bytes fit exactly and carry no marker. 4097 is one byte over and gives 4096 + 14 = 4110
  // bytes, the last 14 being the marker.
  for (const Case& c : {Case{5000, 4096 + kTruncatedMarker.size(), true}, Case{4096, 4096, false},
                        Case{4097, 4110, true}}) {
    Hook("big", "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' x\n");
    CommandResult r = Run("big");
    EXPECT_TRUE(r.success) << "success depends on the exit status alone";
    std::string out = r.detail["output"];
    EXPECT_EQ(out.size(), c.want_size) << c.bytes;
    EXPECT_EQ(out.ends_with(kTruncatedMarker), c.marker) << c.bytes;
    EXPECT_EQ(out.substr(0, 4096), std::string(std::min(c.bytes, 4096), 'x'));
  }
}

TEST_F(HooksTest, RunnerIsAskedForTheHookAndItsOutcomeBecomesTheDetail) {
  const std::string path = Hook("scripted", "exit 99\n");  // never run
  // Stands in for the program: records what it was asked to run and answers
  // with a set outcome.
  exec::FakeRunner runner;
  exec::Output outcome;
  // The lambda captures outcome by reference, so each loop iteration changes what the next run()
  // returns.
  runner.Otherwise([&outcome](const Context&, const exec::Spec&) { return outcome; });
  auto run = [&] {
    return ExecuteHook(Context(), p_,
                       {.name = "scripted",
                        .command_id = "c7",
                        .command_type = "custom",
                        .payload = R"({"a":1})",
                        .bundle_path = "/b/v1.json",
                        .extra_env = {"NV_ACTION=block"}},
                       runner);
  };

  run();
  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const exec::Spec& spec = calls[0].spec;
  // argv holds only the hook path: no shell and no arguments.
  EXPECT_EQ(spec.argv, std::vector<std::string>{path});
  // The four fixed variables come first in a fixed order, then the call's extras.
  EXPECT_EQ(spec.env_extra,
            (std::vector<std::string>{"NV_COMMAND_ID=c7", "NV_COMMAND_TYPE=custom",
                                      R"(NV_COMMAND_PAYLOAD={"a":1})", "NV_BUNDLE_PATH=/b/v1.json",
                                      "NV_ACTION=block"}));
  EXPECT_FALSE(spec.env.has_value()) << "the agent's own environment is inherited";
  EXPECT_FALSE(spec.stdin_data.has_value());
  EXPECT_TRUE(spec.dir.empty());
  EXPECT_EQ(spec.capture, exec::Capture::kCombined);
  // remaining is the time left on the context handed to the runner. A value within five seconds
  // below kHookTimeout shows that the 60 s limit was applied to it.
  EXPECT_GT(calls[0].remaining, kHookTimeout - std::chrono::seconds(5));
  EXPECT_LE(calls[0].remaining, kHookTimeout);

  struct Case {
    std::string what;
    std::string out;
    std::optional<Error> error;
    std::string want_output;
  };
  const std::string limit(kHookOutputLimit, 'x');
  // In "a character cut by the limit", 4095 'x' plus a two-byte character is 4097 bytes. The cut
  // leaves the character's first byte alone, and that byte becomes the replacement character just
  // before the marker.
  for (const Case& c : {
           Case{"plain", "ok\n", std::nullopt, "ok\n"},
           Case{"exactly the limit", limit, std::nullopt, limit},
           Case{"one byte more", limit + "y", std::nullopt, limit + std::string(kTruncatedMarker)},
           Case{"a character cut by the limit", limit.substr(1) + "\xc3\xa9", std::nullopt,
                limit.substr(1) + "\xef\xbf\xbd" + std::string(kTruncatedMarker)},
           Case{"bytes that are not UTF-8", "a\xff\xfe b \xe2\x82\xac", std::nullopt,
                "a\xef\xbf\xbd\xef\xbf\xbd b \xe2\x82\xac"},
           Case{"non-zero exit", "partial\n", Error("exit status 2"), "partial\n"},
           Case{"never started", "", Error("fork/exec /x: permission denied"), ""},
       }) {
    // outcome is reset for each case, so an error from an earlier case cannot leak into the next.
    outcome = exec::Output{};
    outcome.out = c.out;
    outcome.error = c.error;
    CommandResult r = run();
    EXPECT_EQ(r.success, !c.error) << c.what;
    EXPECT_EQ(r.detail["hook"], path) << c.what;
    EXPECT_EQ(r.detail["output"], c.want_output) << c.what;
    EXPECT_EQ(r.detail.value("error", ""), c.error ? c.error->message() : "") << c.what;
    EXPECT_EQ(r.detail.contains("error"), c.error.has_value()) << c.what;
  }
}

TEST_F(HooksTest, NonZeroExitFailsAndKeepsTheOutput) {
  Hook("bad", "echo partial; exit 3\n");
  CommandResult r = Run("bad");
  EXPECT_FALSE(r.success);
  // The error text is the runner's, and the output printed before the exit is kept.
  EXPECT_EQ(r.detail["error"], "exit status 3");
  EXPECT_EQ(r.detail["output"], "partial\n");
}

TEST_F(HooksTest, DeadlineKillsTheWholeGroupIncludingAGrandchildHoldingTheOutput) {
  const std::string marker = root_.Sub("grandchild-survived");
  // The grandchild keeps stdout open and would write the marker if it
  // outlived the kill.
  Hook("hang", "echo started\n(sleep 3; touch " + marker + ") &\nsleep 30\n");
  auto start = std::chrono::steady_clock::now();
  // The 300 ms context deadline is shorter than kHookTimeout, so it is the one that fires.
  CommandResult r = Run("hang", "", {}, Context().WithTimeout(std::chrono::milliseconds(300)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail["error"], "signal: killed");
  EXPECT_EQ(r.detail["output"], "started\n");
  // Ten seconds is far below the script's 30 s sleep, so the run cannot have waited it out.
  EXPECT_LT(took, std::chrono::seconds(10));
  ::sleep(4);
  // The four-second wait outlasts the grandchild's 3 s sleep, so an absent marker means it was
  // killed, not that it was still sleeping.
  EXPECT_FALSE(FileExists(marker)) << "the grandchild was not killed with the group";
}

TEST_F(HooksTest, GrandchildHoldingTheOutputDoesNotHangAFinishedHook) {
  // sleep 5 runs in the background with the hook's output still open, while the script itself
  // exits 0 at once.
  Hook("detach", "sleep 5 &\necho done\nexit 0\n");
  auto start = std::chrono::steady_clock::now();
  CommandResult r = Run("detach");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.success) << r.detail.dump();
  EXPECT_EQ(r.detail["output"], "done\n");
}

TEST_F(HooksTest, HookThatOthersCouldChangeIsRefused) {
  const std::string marker = root_.Sub("ran");
  const std::string body = "touch " + marker + "\n";
  const std::string hooks = p_.HooksDir();

  struct Case {
    std::string what;
    std::function<void(const std::string& file)> spoil;
    std::string want;  // in the error
  };
  // Each case breaks one condition of the safety check. The expected text is a fragment of the
  // error, whose full form also names the hook path.
  std::vector<Case> cases = {
      {"group-writable file", [](const std::string& f) { ::chmod(f.c_str(), 0775); },
       "writable by group or others (mode 0775)"},
      {"world-writable file", [](const std::string& f) { ::chmod(f.c_str(), 0757); },
       "writable by group or others"},
      {"foreign owner", [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 65534, -1), 0); },
       "is owned by uid 65534, not root"},
      {"world-writable directory", [&](const std::string&) { ::chmod(hooks.c_str(), 0777); },
       "directory " + hooks},
  };
  // The skip comes after the cases are built and covers the whole test, including the symbolic
  // link and good-hook parts below.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  for (const Case& c : cases) {
    ::chmod(hooks.c_str(), 0755);
    // Each case starts from the hooks directory reset to 0755 and a newly written 0755 hook.
    const std::string file = Hook("h", body);
    c.spoil(file);
    // The spoiled file still passes the lookup, so the failure below comes from the safety check,
    // not from a missing handler.
    ASSERT_TRUE(HasExecutableHook(p_, "h")) << "it still counts as a hook";
    CommandResult r = Run("h");
    EXPECT_FALSE(r.success) << c.what;
    std::string err = r.detail.value("error", "");
    EXPECT_THAT(err, HasSubstr(c.want)) << c.what;
    EXPECT_THAT(err, HasSubstr(file)) << c.what;
    // Each refusal happens before the run, so the script's touch never creates the marker.
    EXPECT_FALSE(FileExists(marker)) << c.what;
    ::unlink(file.c_str());
  }
  ::chmod(hooks.c_str(), 0755);

  // A link from a safe directory to a file in an unsafe one.
  const std::string open_dir = root_.Sub("open");
  ASSERT_TRUE(MkdirAll(open_dir, 0755));
  ::chmod(open_dir.c_str(), 0777);
  const std::string target = root_.Write("open/real", "#!/bin/sh\n" + body, 0755);
  // Both the hooks directory and the target file pass their own checks; only the check of the
  // resolved path catches the 0777 directory holding the target.
  ASSERT_EQ(::symlink(target.c_str(), (hooks + "/linked").c_str()), 0);
  CommandResult r = Run("linked");
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.detail.value("error", ""), HasSubstr("directory " + open_dir));
  EXPECT_FALSE(FileExists(marker));

  // The same hook in good order runs.
  Hook("good", body);
  // The same body in a safe hook does create the marker, so its absence above is due to the
  // refusals.
  EXPECT_TRUE(Run("good").success);
  EXPECT_TRUE(FileExists(marker));
}

TEST_F(HooksTest, HandlingARefusedPayloadEndsTheCommandBeforeAnyHookRuns) {
  const std::string marker = root_.Sub("ran");
  Hook("backup_restore", "touch " + marker + "\n");
  // ParseRequiredPayload rejects the JSON array "[1]", so Payload below ends the command with a
  // failure.
  Handling h(Context(), p_, {.type = "backup_restore", .id = "c1", .payload = "[1]"},
             exec::DefaultRunner());
  auto v = h.Payload(
      [](std::string_view payload) { return ParseRequiredPayload("backup_restore", payload); });
  ASSERT_FALSE(v.has_value());
  CommandResult r = h.Outcome();
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.detail.size(), 1u) << r.detail.dump();
  EXPECT_THAT(r.detail["error"].get<std::string>(),
              HasSubstr("commands: invalid backup_restore payload"));
  // A handler that asks for the hook all the same is told the command has
  // ended; the hook never hears of the refused payload.
  EXPECT_TRUE(h.TakenOver({"NV_BACKUP_ID=x"}));
  EXPECT_FALSE(FileExists(marker));
}

// Outcome is the command's result only when something ended it, and only
// once; every other use is a failure that says so, never a stale or empty
// result. Once ended, nothing more is parsed or run.
TEST_F(HooksTest, HandlingOutcomeIsGivenOnceAndOnlyAfterAnEnd) {
  const std::string marker = root_.Sub("ran-again");
  Hook("service_action", "echo took\n");
  const std::string misuse =
      "commands: service_action: no outcome: neither a refused payload nor a hook ended the "
      "command";
  int parsed = 0;
  // parse counts its calls, so the test can show when a payload is parsed and when it is skipped.
  auto parse = [&parsed](std::string_view) {
    ++parsed;
    return Result<int>(7);
  };

  Handling early(Context(), p_, {.type = "service_action", .id = "c1", .payload = "{}"},
                 exec::DefaultRunner());
  // Outcome before any end gives the misuse failure but does not end the command, so Payload still
  // parses afterwards.
  CommandResult r = early.Outcome();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.detail, json::Json({{"error", misuse}}));
  EXPECT_EQ(early.Payload(parse), std::optional<int>(7)) << "asking early ends nothing";

  Handling taken(Context(), p_, {.type = "service_action", .id = "c2", .payload = "{}"},
                 exec::DefaultRunner());
  // TakenOver runs the echo hook. After that, Payload returns nullopt without calling parse,
  // leaving the count at one.
  ASSERT_TRUE(taken.TakenOver());
  EXPECT_EQ(taken.Payload(parse), std::nullopt) << "a command taken over is not parsed";
  EXPECT_EQ(parsed, 1);
  // The hook is rewritten to touch the marker; a second TakenOver still returns true but must not
  // run it.
  Hook("service_action", "touch " + marker + "\n");
  EXPECT_TRUE(taken.TakenOver());
  EXPECT_FALSE(FileExists(marker)) << "the hook runs once";
  CommandResult first = taken.Outcome();
  EXPECT_TRUE(first.success);
  EXPECT_EQ(first.detail["output"], "took\n");
  // The first Outcome hands over the hook's result; asking again gives the misuse failure.
  CommandResult second = taken.Outcome();
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.detail, json::Json({{"error", misuse}}));
}

TEST_F(HooksTest, HandlingAHookOfTheTypeTakesOverWithTheCommandAndItsVariables) {
  struct Case {
    HookReport report;
    std::string bundle;
    std::string want_bundle;
    bool tagged;
  };
  // With kAsIs and no bundle, the hook sees the current bundle and no "engine" tag. With
  // kEngineHook, the given bundle passes through and the detail is tagged.
  for (const Case& c : {Case{HookReport::kAsIs, "", p_.CurrentBundle(), false},
                        Case{HookReport::kEngineHook, "/b/v7.json", "/b/v7.json", true}}) {
    Hook("service_action",
         "echo \"$NV_COMMAND_ID $NV_COMMAND_TYPE $NV_COMMAND_PAYLOAD $NV_BUNDLE_PATH $NV_ACTION\"\n"
         "exit 3\n");
    Handling h(Context(), p_,
               {.type = "service_action", .id = "c9", .payload = "{}", .bundle_path = c.bundle},
               exec::DefaultRunner(), c.report);
    // The hook exits 3, yet TakenOver is true: a failing hook still ends the command, and its
    // output and exit error form the outcome.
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
  Handling other(Context(), p_, {.type = "auditd_action", .id = "c9"}, exec::DefaultRunner());
  // No auditd_action hook exists, so TakenOver is false and the handler keeps the command.
  EXPECT_FALSE(other.TakenOver());
}

}  // namespace
}  // namespace nv::commands
