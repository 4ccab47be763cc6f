#include "base/path_guard.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::exec {
namespace {

TEST(PathGuard, HasParentStep) {
  struct Case {
    const char* path;
    bool want;
  };
  for (const auto& c : {Case{"/srv/sync/../../var/lib/csync2/x", true}, Case{"..", true},
                        Case{"a/..", true}, Case{"../a", true}, Case{"/a//../b", true},
                        Case{"/srv/sync/a", false}, Case{"/srv/sync/..a/b..", false},
                        Case{"/srv/./sync/...", false}, Case{"", false}, Case{"/", false}}) {
    EXPECT_EQ(HasParentStep(c.path), c.want) << c.path;
  }
}

// A shell run under the guard: every call naming a path through ".." fails
// and leaves the disk as it was, whichever call it is; the same places
// named without ".." work, and a link may say ".." (its target is data).
TEST(PathGuard, ACallThroughAParentStepFailsWhereItHappens) {
  testing::TempDir dir;
  const std::string d = dir.path();
  dir.Write("keep", "kept\n");
  ASSERT_TRUE(MkdirAll(d + "/a/b", 0755));
  const std::string up = d + "/a/b/../..";
  const std::string script =
      "exec 2>/dev/null; "
      "echo x > " +
      up +
      "/made; "
      "mkdir " +
      up +
      "/dir; "
      "rm " +
      up +
      "/keep; "
      "mv " +
      d + "/keep " + up +
      "/moved; "
      "ln " +
      d + "/keep " + up +
      "/hard; "
      "chmod 600 " +
      up +
      "/keep; "
      "cat " +
      up + "/keep > " + d +
      "/read; "
      "cd " +
      d +
      "/a/b && echo x > ../../rel; "
      "echo ok > " +
      d +
      "/a/ok; "
      "ln -s ../../x " +
      d +
      "/a/link; "
      "echo done > " +
      d + "/done";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto guard = ForkPathGuard();
    if (!guard || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(3);
    if (!EnterPathGuard(std::move(*guard))) ::_exit(4);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(ReadFile(d + "/done").value_or(""), "done\n") << "exit " << WEXITSTATUS(status);
  for (const char* name : {"made", "dir", "moved", "hard", "rel"}) {
    EXPECT_FALSE(FileExists(d + "/" + name)) << name;
  }
  EXPECT_EQ(ReadFile(d + "/keep").value_or(""), "kept\n");
  struct stat st {};
  ASSERT_EQ(::stat((d + "/keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "chmod through .. changed it";
  EXPECT_EQ(ReadFile(d + "/read").value_or("missing"), "");
  EXPECT_EQ(ReadFile(d + "/a/ok").value_or(""), "ok\n");
  char target[64] = {};
  EXPECT_EQ(::readlink((d + "/a/link").c_str(), target, sizeof target - 1), 7);
  EXPECT_STREQ(target, "../../x");
}

}  // namespace
}  // namespace nv::exec
