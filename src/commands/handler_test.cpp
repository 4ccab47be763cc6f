#include "commands/handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::commands {
namespace {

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
    json::Json want;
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
      {"none",
       true,
       {{"engine", "builtin"}, {"kept", 1}, {"written", true}, {"phase", "reload"}},
       {}},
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
  EXPECT_EQ(r.detail, (json::Json{{"phase", "reload"}, {"error", "signal: killed"}}));
  EXPECT_EQ(undo_runs, 1);
  // A failure recorded for a result returned later: the record is the
  // report's own, and the first result was a copy. The undo has run: a
  // second failure does not put back again what it already put back.
  d.Failed("copy", "read fullchain: gone");
  d["live_dir"] = "/x";
  EXPECT_EQ(undo_runs, 1);
  EXPECT_EQ(d.Result(false).detail,
            (json::Json{{"phase", "copy"}, {"error", "read fullchain: gone"}, {"live_dir", "/x"}}));
  EXPECT_EQ(r.detail.size(), 2u);
}

// However a handler reaches its failures (twice over, from inside the undo
// itself, after moving its report on), each undo runs once at the first
// failure after it was given.
TEST(ReportTest, EachUndoRunsOnceWhateverTheCallerDoes) {
  struct Case {
    std::string name;
    std::function<void(Report&, std::vector<std::string>&)> run;
    std::vector<std::string> undone;
  };
  const std::vector<Case> cases = {
      {"failed then fail",
       [](Report& d, std::vector<std::string>& undone) {
         d.OnFailure([&] { undone.push_back("certs"); });
         d.Failed("reload", "exit status 1");
         d["rolled_back"] = true;
         (void)d.Fail("reload", "exit status 1");
         (void)d.Fail(Error("again"));
       },
       {"certs"}},
      {"undo fails the report itself",
       [](Report& d, std::vector<std::string>& undone) {
         d.OnFailure([&d, &undone] {
           undone.push_back("certs");
           d.Failed("restore", "write: disk full");
         });
         (void)d.Fail("reload", "exit status 1");
       },
       {"certs"}},
      {"a new undo after a failure runs at the next one",
       [](Report& d, std::vector<std::string>& undone) {
         d.OnFailure([&] { undone.push_back("first"); });
         d.Failed("write", "disk full");
         d.OnFailure([&] { undone.push_back("second"); });
         (void)d.Fail("reload", "exit status 1");
         (void)d.Fail("reload", "exit status 1");
       },
       {"first", "second"}},
      {"moved on",
       [](Report& d, std::vector<std::string>& undone) {
         d.OnFailure([&] { undone.push_back("certs"); });
         Report later(std::move(d));
         (void)d.Fail("stale", "the moved-from report");
         (void)later.Fail("reload", "exit status 1");
         d = std::move(later);
         (void)d.Fail("reload", "exit status 1");
       },
       {"certs"}},
      {"success runs nothing",
       [](Report& d, std::vector<std::string>& undone) {
         d.OnFailure([&] { undone.push_back("certs"); });
         (void)d.Done("reload");
         (void)d.Result(false);
       },
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> undone;
    Report d;
    c.run(d, undone);
    EXPECT_EQ(undone, c.undone) << c.name;
  }
}

}  // namespace
}  // namespace nv::commands
