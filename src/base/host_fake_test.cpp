/*
 * Tests a TestHost whose command runner and file writer wrap the real ones with injected faults:
 * failing the Nth call, failing by program or path, hiding a program, refusing a start, and
 * healing everything again. Each test checks what the caller sees and also what reached the
 * wrapped runner or the disk. Together they show that a refused call never reaches what is
 * wrapped, and that whole and streaming writes share one call count.
 */
#include "base/host_fake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

TEST(FaultyRunner, FailsTheChosenRunsAndPassesTheRest) {
  TestHost h;
  // Installs nft at /usr/sbin/nft with "tables\n" as its answer to "nft list"; programs records
  // each line that actually runs.
  h.programs.Install("nft", "/usr/sbin/nft").Answer("nft list", "tables\n");
  // Run 2 fails with exit 1 and output "second", whatever it runs; any ipset run exits 2 with
  // empty output.
  h.runner.FailNth(2, exec::FakeRunner::Exited(1, "second"))
      .FailProgram("ipset", exec::FakeRunner::Exited(2));
  const Context ctx = Context::Background();
  struct Case {
    std::vector<std::string> argv;
    int exit;
    std::string out;
  };
  // Traced in order: run 1 passes through, run 2 is hit by FailNth, run 3 is hit by the program
  // rule although argv[0] is a full path, and run 4 passes again, so FailNth does not fail the
  // runs after the chosen one.
  const std::vector<Case> cases = {
      {{"nft", "list"}, 0, "tables\n"},
      {{"nft", "list"}, 1, "second"},        // the second run, whatever it runs
      {{"/usr/sbin/ipset", "list"}, 2, ""},  // the program by its last path element
      {{"nft", "list"}, 0, "tables\n"},
  };
  for (const auto& c : cases) {
    const auto out = h.host.runner.Run(ctx, {.argv = c.argv});
    EXPECT_EQ(out.exit_code, c.exit) << c.argv[0];
    EXPECT_EQ(out.out, c.out) << c.argv[0];
  }
  // Only the runs that passed reached the wrapped runner.
  EXPECT_EQ(h.programs.Lines(), (std::vector<std::string>{"nft list", "nft list"}));

  // Hide makes Find report nft as absent; FailStart makes Start of csync2 fail with the given
  // error.
  h.runner.Hide("nft").FailStart("csync2", Error("start refused"));
  EXPECT_FALSE(h.host.runner.Find("nft"));
  auto started = h.host.runner.Start({.argv = {"csync2", "-ii"}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "start refused");

  // Heal clears all injected faults, so nft is found again at its installed path and ipset is no
  // longer forced to exit 2.
  h.runner.Heal();
  EXPECT_EQ(h.host.runner.Find("nft"), "/usr/sbin/nft");
  EXPECT_EQ(h.host.runner.Run(ctx, {.argv = {"ipset", "list"}}).exit_code, 0);
}

TEST(FaultyWriter, FailedWriteLeavesTheFileAsItWas) {
  testing::TempDir dir;
  TestHost h;
  const std::string a = dir.path() + "/a";
  const std::string b = dir.path() + "/b";
  ASSERT_TRUE(WriteFileAtomic(a, "old", 0644));
  // FailPath fails every write to a, and FailNth(2) fails the second write on any path; the write
  // to a below counts as the first.
  h.files.FailPath(a, Error("disk full")).FailNth(2, Error("second write"));

  auto first = h.host.files.WriteAtomic(a, "new", {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "disk full");
  // The refused write leaves the old content in place.
  EXPECT_EQ(ReadFile(a).value(), "old");

  auto second = h.host.files.WriteAtomic(b, "x", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "second write");
  // b did not exist before, so a failed write must not create it.
  EXPECT_FALSE(ReadFile(b));

  WriteOptions private_file;
  private_file.mode = 0600;
  // The third write passes, and its mode comes from the options.
  ASSERT_TRUE(h.host.files.WriteAtomic(b, "y", private_file));
  EXPECT_EQ(ReadFile(b).value(), "y");
  // Paths lists every attempted write, failed ones included, in call order.
  EXPECT_EQ(h.files.Paths(), (std::vector<std::string>{a, b, b}));
}

TEST(FaultyWriter, StreamingWritesFailAndCountLikeWholeOnes) {
  testing::TempDir dir;
  TestHost h;
  const std::string a = dir.path() + "/a";
  ASSERT_TRUE(WriteFileAtomic(a, "old", 0644));
  int fills = 0;
  // Counts its calls, so the test can tell whether a streaming write reached the real writer.
  const FillFn fill = [&](int fd, const std::string& tmp) -> Status {
    ++fills;
    return WriteAll(fd, "streamed", tmp);
  };
  h.files.FailPath(a, Error("disk full"));
  auto refused = h.host.files.WriteAtomicFrom(a, {}, fill);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk full");
  // Zero fills: a path failure is decided before the fill callback runs.
  EXPECT_EQ(fills, 0);
  EXPECT_EQ(ReadFile(a).value(), "old");

  // The count of writes is shared by both kinds.
  h.files.Heal().FailNth(2, Error("second write"));
  // Heal must restart the count: otherwise the refused write above would be write 1 and this write
  // would be the failing write 2.
  ASSERT_TRUE(h.host.files.WriteAtomic(a, "whole", {}));
  auto second = h.host.files.WriteAtomicFrom(a, {}, fill);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "second write");
  EXPECT_EQ(ReadFile(a).value(), "whole");

  WriteOptions private_file;
  private_file.mode = 0600;
  ASSERT_TRUE(h.host.files.WriteAtomicFrom(a, private_file, fill));
  EXPECT_EQ(ReadFile(a).value(), "streamed");
  // Still one fill: the failed second write never called fill, and only this successful write did.
  EXPECT_EQ(fills, 1);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, leaving only the permissions set from the
  // options.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace nv
