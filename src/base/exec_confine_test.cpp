// A confined child against the real kernel: what it may write, and where a
// path through a link lands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/files.h"
#include "testing/temp_root.h"
#include "testing/wait.h"

namespace nv::exec {
namespace {

using ::testing::HasSubstr;

class ExecConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace and the bounding set need root";
  }
  // Runs script confined to writable and keeping caps; its output, written
  // to a log in a place it may not write, once it has ended.
  std::string RunConfined(const std::string& script, std::vector<std::string> writable,
                          std::vector<int> caps = {}, bool follow_no_links = false) {
    const std::string log = dir_.Sub("log");
    ::unlink(log.c_str());
    auto child =
        Start({.argv = {"/bin/sh", "-c", script},
               .log_file = log,
               .confine = Confinement{std::move(writable), std::move(caps), follow_no_links}});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return "";
    EXPECT_TRUE(testing::Eventually([&] { return !child->Running(); }));
    return ReadFile(log).value_or("");
  }

  testing::TempDir dir_;
};

TEST_F(ExecConfineTest, TheChildWritesOnlyInItsPlacesWhateverLinksItFollows) {
  const std::string place = dir_.Sub("place"), outside = dir_.Sub("outside");
  ASSERT_TRUE(MkdirAll(place + "/sub", 0755));
  ASSERT_TRUE(MkdirAll(place + "/a", 0755));
  ASSERT_TRUE(MkdirAll(outside + "/deep", 0755));
  ASSERT_EQ(::symlink(outside.c_str(), (place + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (place + "/a/rel").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/deep").c_str(), (place + "/a/b").c_str()), 0);
  struct Row {
    std::string name, command, file;  // file: what the command would leave
    bool writes;
  };
  const std::vector<Row> rows = {
      {"the place", "echo x > P/f", "P/f", true},
      {"a new directory in it", "mkdir P/sub/new && echo x > P/sub/new/f", "P/sub/new/f", true},
      {"a device", "echo x > /dev/null", "", true},
      {"beside it", "echo x > O/f1", "O/f1", false},
      {"through a link in it", "echo x > P/link/f2", "O/f2", false},
      {"through a relative link", "echo x > P/a/rel/f3", "O/f3", false},
      {"new directories through a link", "mkdir -p P/a/b/c/d && echo x > P/a/b/c/d/f4", "O/deep/c",
       false},
      {"a link made in it, then through it", "ln -s O P/new-link && echo x > P/new-link/f5", "O/f5",
       false},
  };
  // One pass over the row as written: a temporary directory's name may
  // itself end in "P" or "O", and what replaced a mark is never read again.
  auto expand = [&](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i + 1 < s.size() && s[i + 1] == '/' && (s[i] == 'P' || s[i] == 'O')) {
        out += s[i] == 'P' ? place : outside;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::string script;
  for (const auto& row : rows) {
    script += "if (" + expand(row.command) + ") 2>/dev/null; then echo 'wrote " + row.name +
              "'; else echo 'refused " + row.name + "'; fi; ";
  }
  script += "grep -E '^(CapBnd|NoNewPrivs)' /proc/self/status";
  const std::string said =
      RunConfined(script, {place, dir_.Sub("missing")}, {CAP_CHOWN, CAP_FOWNER});
  for (const auto& row : rows) {
    EXPECT_THAT(said, HasSubstr((row.writes ? "wrote " : "refused ") + row.name + "\n")) << said;
    if (!row.file.empty()) {
      EXPECT_EQ(FileExists(expand(row.file)), row.writes) << row.name;
    }
  }
  EXPECT_THAT(said, HasSubstr(fmt::format("CapBnd:\t{:016x}\n",
                                          (1ull << CAP_CHOWN) | (1ull << CAP_FOWNER))));
  EXPECT_THAT(said, HasSubstr("NoNewPrivs:\t1\n"));
  // The confinement was the child's: this process writes there as before.
  EXPECT_TRUE(WriteFileAtomic(outside + "/after", "x", 0644));
}

// Links inside the writable places lead nowhere, also to another writable
// place; they can still be made, read, owned and removed there, and paths
// without a link work as before.
TEST_F(ExecConfineTest, LinksInTheWritablePlacesAreNotFollowed) {
  const std::string a = dir_.Sub("a"), b = dir_.Sub("b");
  ASSERT_TRUE(MkdirAll(a + "/dir", 0755));
  ASSERT_TRUE(MkdirAll(b, 0755));
  ASSERT_TRUE(WriteFileAtomic(b + "/f", "b's\n", 0644));
  ASSERT_EQ(::symlink(b.c_str(), (a + "/to-b").c_str()), 0);
  const std::string script =
      "for step in 'echo x > " + a + "/to-b/new' 'cat " + a + "/to-b/f' 'ls " + a +
      "/to-b/' 'echo x > " + a + "/dir/f' 'echo x > " + b + "/direct' 'ln -s " + b + " " + a +
      "/made' 'readlink " + a + "/made' 'chown -h 1:1 " + a + "/made' 'rm " + a +
      "/made'; do if sh -c \"$step\" >/dev/null 2>&1; then echo \"ok: $step\"; else echo "
      "\"no: $step\"; fi; done";
  const std::string said = RunConfined(script, {a, b}, {CAP_CHOWN}, /*follow_no_links=*/true);
  for (const auto& [step, ok] :
       std::vector<std::pair<std::string, bool>>{{"echo x > " + a + "/to-b/new", false},
                                                 {"cat " + a + "/to-b/f", false},
                                                 {"ls " + a + "/to-b/", false},
                                                 {"echo x > " + a + "/dir/f", true},
                                                 {"echo x > " + b + "/direct", true},
                                                 {"ln -s " + b + " " + a + "/made", true},
                                                 {"readlink " + a + "/made", true},
                                                 {"chown -h 1:1 " + a + "/made", true},
                                                 {"rm " + a + "/made", true}}) {
    EXPECT_THAT(said, HasSubstr((ok ? "ok: " : "no: ") + step + "\n")) << said;
  }
  EXPECT_FALSE(FileExists(b + "/new"));
}

// With reads limited, the child opens, lists and runs only what lies below
// what is listed, wherever a path leads: "..", a link, or a path with no
// trick at all to a file beside them. A listable directory is listed, its
// files still unread.
TEST_F(ExecConfineTest, TheChildReadsOnlyWhatIsListedWhereverAPathLeads) {
  const std::string place = dir_.Sub("place"), conf = dir_.Sub("conf"), one = dir_.Sub("one"),
                    outside = dir_.Sub("outside");
  ASSERT_TRUE(MkdirAll(place, 0755));
  ASSERT_TRUE(MkdirAll(conf, 0755));
  ASSERT_TRUE(MkdirAll(outside, 0755));
  ASSERT_TRUE(WriteFileAtomic(place + "/f", "place\n", 0644));
  ASSERT_TRUE(WriteFileAtomic(conf + "/c", "conf\n", 0644));
  ASSERT_TRUE(WriteFileAtomic(one, "one\n", 0644));
  ASSERT_TRUE(WriteFileAtomic(conf + "-beside", "beside\n", 0644));
  ASSERT_TRUE(WriteFileAtomic(outside + "/secret", "secret\n", 0600));
  ASSERT_EQ(::symlink(outside.c_str(), (place + "/link").c_str()), 0);
  const std::vector<std::pair<std::string, bool>> steps = {
      {"cat " + place + "/f", true},
      {"cat " + conf + "/c", true},
      {"cat " + one, true},
      {"echo x > " + place + "/new", true},
      {"echo x > /dev/null", true},
      {"cat " + place + "/../outside/secret", false},
      {"cat " + conf + "/../outside/secret", false},
      {"cat " + place + "/link/secret", false},
      {"cat " + outside + "/secret", false},
      {"cat " + conf + "-beside", false},
      {"ls " + outside, true},
      {"ls /", false},
      {"echo x > " + conf + "/new", false},
  };
  std::string script;
  for (const auto& [step, ok] : steps) {
    script += "if sh -c '" + step + "' >/dev/null 2>&1; then echo 'ok: " + step +
              "'; else echo 'no: " + step + "'; fi; ";
  }
  const std::string log = dir_.Sub("log");
  Confinement c{{place}, {}};
  c.reads_only_listed = true;
  c.readable = {conf, one, "/usr", "/lib", "/lib64", dir_.Sub("missing")};
  c.listable = {outside};
  auto child = Start({.argv = {"/bin/sh", "-c", script}, .log_file = log, .confine = c});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_TRUE(testing::Eventually([&] { return !child->Running(); }));
  const std::string said = ReadFile(log).value_or("");
  for (const auto& [step, ok] : steps) {
    EXPECT_THAT(said, HasSubstr((ok ? "ok: " : "no: ") + step + "\n")) << said;
  }
  // The limit was the child's alone.
  EXPECT_EQ(ReadFile(outside + "/secret").value_or(""), "secret\n");
}

TEST_F(ExecConfineTest, APlaceReachedThroughALinkFailsTheStart) {
  const std::string real = dir_.Sub("real");
  ASSERT_TRUE(MkdirAll(real + "/in", 0755));
  ASSERT_EQ(::symlink(real.c_str(), dir_.Sub("via").c_str()), 0);
  for (const std::string& place : {dir_.Sub("via"), dir_.Sub("via/in")}) {
    auto child = Start({.argv = {"/bin/true"}, .confine = Confinement{{place}, {}}});
    ASSERT_FALSE(child) << place;
    EXPECT_EQ(child.error().message(),
              "confine: writable place " + place + " passes through a link");
  }
}

// A run to its end takes the same confinement, its output captured.
TEST_F(ExecConfineTest, ARunIsConfinedAsAStart) {
  const std::string place = dir_.Sub("place"), outside = dir_.Sub("outside");
  ASSERT_TRUE(MkdirAll(place, 0755));
  ASSERT_TRUE(MkdirAll(outside, 0755));
  ASSERT_TRUE(WriteFileAtomic(outside + "/secret", "secret\n", 0600));
  Confinement c{{place}, {}};
  c.reads_only_listed = true;
  c.readable = {"/usr", "/lib", "/lib64"};
  auto out = exec::Run(Context(), {.argv = {"/bin/sh", "-c",
                                            "echo x > " + place + "/f && echo wrote; cat " +
                                                outside + "/secret || echo unread; echo y > " +
                                                outside + "/f || echo unwritten"},
                                   .capture = Capture::kSeparate,
                                   .confine = c});
  EXPECT_EQ(out.out, "wrote\nunread\nunwritten\n") << out.err_out;
  EXPECT_TRUE(FileExists(place + "/f"));
  EXPECT_FALSE(FileExists(outside + "/f"));
}

}  // namespace
}  // namespace nv::exec
