#include "nodeops/runner.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

TEST(CommandRunner, StdoutOnlyAndFailuresAreAbsent) {
  testing::TempDir dir;
  const std::string script =
      dir.Write("prog", "#!/bin/sh\necho out; echo err >&2; exit ${1:-0}\n", 0755);
  auto& r = DefaultCommandRunner();
  const Context ctx;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string out;
    bool ok;
  } cases[] = {
      {script, {}, "out\n", true},
      {script, {"3"}, "", false},
      {dir.Sub("missing"), {}, "", false},
      {"no-such-program-anywhere", {}, "", false},
  };
  for (const auto& c : cases) {
    CommandOutput o = r.Run(ctx, c.program, c.args);
    EXPECT_EQ(o.ok, c.ok) << c.program;
    EXPECT_EQ(o.out, c.out) << c.program;
  }
  EXPECT_EQ(r.Find({"no-such-program-anywhere", script, "sh"}), script);
  EXPECT_EQ(r.Find({"no-such-program-anywhere"}), std::nullopt);
}

}  // namespace
}  // namespace nv::nodeops
