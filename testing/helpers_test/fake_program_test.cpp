#include "testing/fake_program.h"

#include <gtest/gtest.h>

#include "base/exec.h"
#include "base/text.h"

namespace nv::testing {
namespace {

using Calls = std::vector<std::vector<std::string>>;

exec::Output RunIt(std::vector<std::string> argv, std::optional<std::string> in = std::nullopt) {
  return exec::Run(Context().WithTimeout(std::chrono::seconds(20)),
                   exec::Spec{.argv = std::move(argv),
                              .stdin_data = std::move(in),
                              .capture = exec::Capture::kSeparate});
}

TEST(FakeBin, RecordsArgumentsExactlyAndAnswers) {
  FakeBin bin;
  bin.Add("systemctl", {.out = "inactive\n", .err = "unit nginx not active\n", .exit = 3});
  auto o = RunIt({"systemctl", "is-active", "nginx"});
  EXPECT_EQ(o.out, "inactive\n");
  EXPECT_EQ(o.err_out, "unit nginx not active\n");
  EXPECT_EQ(o.exit_code, 3);

  // Arguments that a naive record would split, join or mangle.
  std::vector<std::string> odd = {"",   "two words", "it's \"quoted\"", "line\nbreak", "$HOME", "*",
                                  "-n", "%s\\0"};
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), odd.begin(), odd.end());
  EXPECT_EQ(RunIt(argv).exit_code, 3);
  EXPECT_EQ(bin.Calls("systemctl"), (Calls{{"is-active", "nginx"}, odd}));
  EXPECT_EQ(bin.Calls("certbot"), Calls{});
}

TEST(FakeBin, AnswersByCallOrderThenRepeatsTheLast) {
  FakeBin bin;
  bin.AddSequence("apt-get",
                  {{.out = "first"}, {.err = "E: locked", .exit = 100}, {.out = "last"}});
  std::vector<std::string> outs;
  std::vector<int> codes;
  for (int i = 0; i < 5; ++i) {
    auto o = RunIt({"apt-get", "install", std::to_string(i)});
    outs.push_back(o.out + o.err_out);
    codes.push_back(o.exit_code);
  }
  EXPECT_EQ(outs, (std::vector<std::string>{"first", "E: locked", "last", "last", "last"}));
  EXPECT_EQ(codes, (std::vector<int>{0, 100, 0, 0, 0}));
  EXPECT_EQ(bin.Calls("apt-get").size(), 5u);
  EXPECT_EQ(bin.Calls("apt-get")[3], (std::vector<std::string>{"install", "3"}));
}

TEST(FakeBin, RecordsStdinAndRunsShellText) {
  FakeBin bin;
  bin.Add("nft", {.exit = 0, .run = "echo \"args: $*\""}, /*record_stdin=*/true);
  std::string rules = std::string("table inet nv {\n}\n") + std::string(200000, '#');
  auto o = RunIt({"nft", "-f", "-"}, rules);
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out, "args: -f -\n");
  EXPECT_EQ(bin.Stdin("nft", 0), rules);
  RunIt({"nft", "list", "ruleset"});
  EXPECT_EQ(bin.Stdin("nft", 1), "");
}

TEST(FakeBin, ShadowsRealProgramsAndRestoresPath) {
  std::string before = Getenv("PATH");
  {
    FakeBin bin;
    bin.Add("true", {.exit = 7});
    auto found = exec::LookPath("true");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, bin.Path("true"));
    EXPECT_EQ(RunIt({"true"}).exit_code, 7);
    // Other programs still come from the old PATH.
    EXPECT_TRUE(RunIt({"sh", "-c", "exit 0"}).ok());
    // Replacing the answer takes effect at the next call.
    bin.Add("true", {.exit = 0});
    EXPECT_TRUE(RunIt({"true"}).ok());
    EXPECT_EQ(bin.Calls("true").size(), 2u);
  }
  EXPECT_EQ(Getenv("PATH"), before);
}

TEST(FakeBin, ParseCallLog) {
  using namespace std::string_literals;
  struct Case {
    std::string log;
    Calls want;
  };
  const Case cases[] = {
      {"", {}},
      {"0\0"s, {{}}},
      {"2\0a\0\0"s
       "1\0b c\0"s,
       {{"a", ""}, {"b c"}}},
      // A torn last record (a call still writing) is left out.
      {"1\0a\0"s
       "2\0b\0"s,
       {{"a"}}},
      {"x\0a\0"s, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFakeCalls(c.log), c.want) << Quote(c.log);
}

}  // namespace
}  // namespace nv::testing
