#include "nodeops/runner.h"

#include <gtest/gtest.h>

#include "base/exec_fake.h"
#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

TEST(RunCommand, StdoutOnlyAndFailuresAreAbsent) {
  testing::TempDir dir;
  const std::string script =
      dir.Write("prog", "#!/bin/sh\necho out; echo err >&2; exit ${1:-0}\n", 0755);
  const std::string big = dir.Write("big", "#!/bin/sh\nhead -c 67108865 /dev/zero\n", 0755);
  auto& r = exec::DefaultRunner();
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
      {big, {}, "", false},  // cut at 64 MiB
  };
  for (const auto& c : cases) {
    exec::Output o = RunCommand(ctx, r, c.program, c.args);
    EXPECT_EQ(o.ok(), c.ok) << c.program;
    EXPECT_EQ(o.out, c.out) << c.program;
  }

  // A program the runner does not find is never started; a found one runs
  // as the runner resolved it, under the command limit.
  exec::FakeRunner fake;
  fake.Install("nft", "/usr/sbin/nft").Answer("/usr/sbin/nft list", exec::FakeRunner::Exited(0, "x"));
  EXPECT_FALSE(RunCommand(ctx, fake, "ipset", {"list"}).ok());
  exec::Output o = RunCommand(ctx, fake, "nft", {"list"});
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out, "x");
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].line, "/usr/sbin/nft list");
  EXPECT_LE(fake.Calls()[0].remaining, kCommandLimit);
}

}  // namespace
}  // namespace nv::nodeops
