#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace nv {
namespace {

int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (auto* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(d);
  return n;
}

TEST(Files, AtomicReplaceSetsModeAndLeavesNoTemporary) {
  nv::testing::TempDir dir;
  std::string p = dir.Sub("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644));
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(*ReadFile(p), "new");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(CountEntries(dir.path()), 1);
}

TEST(Files, AtomicWriteFailureKeepsOldFile) {
  nv::testing::TempDir dir;
  std::string p = dir.Sub("f");
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644));
  // The rename target is a non-empty directory: the write fails after the
  // temporary file was written, and the old contents stay in place.
  std::string blocked = dir.Sub("d");
  ASSERT_TRUE(MkdirAll(blocked + "/x", 0755));
  auto st = WriteFileAtomic(blocked, "new", 0644);
  EXPECT_FALSE(st);
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(CountEntries(dir.path()), 2);  // f and d, no leftover temporary
}

TEST(Files, InPlaceKeepsExistingMode) {
  nv::testing::TempDir dir;
  std::string p = dir.Write("f", "x", 0640);
  ASSERT_TRUE(WriteFileInPlace(p, "yy", 0600));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*ReadFile(p), "yy");
}

TEST(Files, ReadErrorsReadLikeTheSystem) {
  nv::testing::TempDir dir;
  auto r = ReadFile(dir.Sub("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.Sub("missing") + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrorCode::kNotFound));
  std::string big = dir.Write("big", std::string(100, 'x'));
  auto capped = ReadFile(big, 10);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().Is(ErrorCode::kTooLarge));
}

TEST(Files, MkdirAllCreatesParentsAndRefusesFiles) {
  nv::testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Sub("a/b/c"), 0750));
  EXPECT_TRUE(FileExists(dir.Sub("a/b/c")));
  dir.Write("file", "x");
  EXPECT_FALSE(MkdirAll(dir.Sub("file/sub"), 0755));
}

WriteOptions Opts(const std::function<void(WriteOptions&)>& set) {
  WriteOptions o;
  set(o);
  return o;
}

struct Stat {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Stat StatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// Each case prepares the directory, writes "f" with its options and checks
// what stands there afterwards; no case may leave a temporary file behind.
struct OptionCase {
  const char* name;
  std::function<void(const std::string& dir)> setup;
  WriteOptions options;
  bool ok;
  std::function<void(const std::string& dir, const Status& st)> check;
};

TEST(Files, AtomicWriteOptions) {
  const bool root = ::geteuid() == 0;
  std::vector<OptionCase> cases = {
      {"no-replace creates a missing file", nullptr, Opts([](WriteOptions& o) {
         o.mode = 0640;
         o.no_replace = true;
       }),
       true,
       [](const std::string& d, const Status&) {
         EXPECT_EQ(*ReadFile(d + "/f"), "new");
         EXPECT_EQ(StatOf(d + "/f").mode, 0640u);
       }},
      {"no-replace refuses an existing file",
       [](const std::string& d) { ASSERT_TRUE(WriteFileAtomic(d + "/f", "old", 0644)); },
       Opts([](WriteOptions& o) { o.no_replace = true; }), false,
       [](const std::string& d, const Status& st) {
         EXPECT_TRUE(st.error().Is(ErrorCode::kExists)) << st.error().message();
         EXPECT_EQ(*ReadFile(d + "/f"), "old");
       }},
      {"no-replace refuses a dangling link",
       [](const std::string& d) { ASSERT_EQ(::symlink("nowhere", (d + "/f").c_str()), 0); },
       Opts([](WriteOptions& o) { o.no_replace = true; }), false,
       [](const std::string& d, const Status&) { EXPECT_FALSE(FileExists(d + "/nowhere")); }},
      {"owner and mode of the old file kept",
       [root](const std::string& d) {
         ASSERT_TRUE(WriteFileAtomic(d + "/f", "old", 0604));
         if (root) {
           ASSERT_EQ(::chown((d + "/f").c_str(), 1234, 2345), 0);
         }
       },
       Opts([](WriteOptions& o) {
         o.mode = 0600;
         o.keep_owner_and_mode = true;
       }),
       true,
       [root](const std::string& d, const Status&) {
         EXPECT_EQ(*ReadFile(d + "/f"), "new");
         Stat s = StatOf(d + "/f");
         EXPECT_EQ(s.mode, 0604u);
         if (root) {
           EXPECT_EQ(s.uid, 1234u);
           EXPECT_EQ(s.gid, 2345u);
         }
       }},
      {"without keep the given mode and the writer's owner win",
       [root](const std::string& d) {
         ASSERT_TRUE(WriteFileAtomic(d + "/f", "old", 0604));
         if (root) {
           ASSERT_EQ(::chown((d + "/f").c_str(), 1234, 2345), 0);
         }
       },
       Opts([](WriteOptions& o) { o.mode = 0600; }), true,
       [](const std::string& d, const Status&) {
         Stat s = StatOf(d + "/f");
         EXPECT_EQ(s.mode, 0600u);
         EXPECT_EQ(s.uid, ::geteuid());
       }},
      {"a link at the target is replaced, its target never written",
       [](const std::string& d) {
         ASSERT_TRUE(WriteFileAtomic(d + "/victim", "secret", 0600));
         ASSERT_EQ(::symlink((d + "/victim").c_str(), (d + "/f").c_str()), 0);
       },
       Opts([](WriteOptions& o) {
         o.mode = 0644;
         o.keep_owner_and_mode = true;
       }),
       true,
       [](const std::string& d, const Status&) {
         EXPECT_EQ(*ReadFile(d + "/victim"), "secret");
         EXPECT_EQ(StatOf(d + "/victim").mode, 0600u);
         struct stat st {};
         ASSERT_EQ(::lstat((d + "/f").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_mode & 07777, 0644u) << "a link's target passes on no mode";
         EXPECT_EQ(*ReadFile(d + "/f"), "new");
       }},
      {"the group is set", nullptr, Opts([](WriteOptions& o) {
         o.mode = 0640;
         o.group = 4321;
       }),
       root,
       [root](const std::string& d, const Status&) {
         if (!root) return;
         Stat s = StatOf(d + "/f");
         EXPECT_EQ(s.gid, 4321u);
         EXPECT_EQ(s.mode, 0640u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nv::testing::TempDir dir;
    if (c.setup) c.setup(dir.path());
    const int before = CountEntries(dir.path());
    auto st = WriteFileAtomic(dir.path() + "/f", "new", c.options);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
    c.check(dir.path(), st);
    EXPECT_EQ(CountEntries(dir.path()), before + (c.ok && before == 0 ? 1 : 0));
  }
}

TEST(Files, AtomicWriteThroughDirectoryDescriptor) {
  nv::testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Sub("real"), 0755));
  ASSERT_TRUE(MkdirAll(dir.Sub("other"), 0755));
  UniqueFd dfd(::open(dir.Sub("real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dfd.valid());
  // The name the caller shows is swapped for a link after the directory was
  // opened: the write still lands in the opened directory.
  ASSERT_EQ(::symlink(dir.Sub("other").c_str(), dir.Sub("shown").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("shown/f"), "x", Opts([&](WriteOptions& o) {
                                o.mode = 0600;
                                o.dir_fd = dfd.get();
                              })));
  EXPECT_EQ(*ReadFile(dir.Sub("real/f")), "x");
  EXPECT_FALSE(FileExists(dir.Sub("other/f")));
  EXPECT_EQ(CountEntries(dir.Sub("real")), 1);
}

TEST(Files, AtomicWriteFromFillErrorKeepsTarget) {
  nv::testing::TempDir dir;
  std::string p = dir.Write("f", "old");
  auto st = WriteFileAtomicFrom(p, WriteOptions{}, [](int fd, const std::string& tmp) -> Status {
    if (auto s = WriteAll(fd, "half", tmp); !s) return s;
    return Fail(Error("source broke off"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "source broke off");
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(CountEntries(dir.path()), 1);
}

TEST(Files, StagedSetIsAllOrNothing) {
  nv::testing::TempDir dir;
  std::string a = dir.Write("a", "old-a");
  std::string b = dir.Sub("b");
  {
    // The third file's directory is missing: the set is dropped unused.
    StagedFiles set;
    ASSERT_TRUE(set.Add(a, "new-a", Opts([](WriteOptions& o) { o.mode = 0600; })));
    ASSERT_TRUE(set.Add(b, "new-b", WriteOptions{}));
    EXPECT_FALSE(set.Add(dir.Sub("missing/c"), "new-c", WriteOptions{}));
  }
  EXPECT_EQ(*ReadFile(a), "old-a");
  EXPECT_FALSE(FileExists(b));
  EXPECT_EQ(CountEntries(dir.path()), 1);

  StagedFiles set;
  ASSERT_TRUE(set.Add(a, "new-a", Opts([](WriteOptions& o) { o.mode = 0600; })));
  ASSERT_TRUE(set.Add(b, "new-b", Opts([](WriteOptions& o) { o.mode = 0640; })));
  EXPECT_EQ(*ReadFile(a), "old-a") << "nothing replaced before the commit";
  ASSERT_TRUE(set.Commit());
  EXPECT_EQ(*ReadFile(a), "new-a");
  EXPECT_EQ(*ReadFile(b), "new-b");
  EXPECT_EQ(StatOf(a).mode, 0600u);
  EXPECT_EQ(StatOf(b).mode, 0640u);
  EXPECT_EQ(CountEntries(dir.path()), 2);
}

TEST(Files, StagedCommitCutShortRemovesTheRest) {
  nv::testing::TempDir dir;
  StagedFiles set;
  ASSERT_TRUE(set.Add(dir.Sub("a"), "a", WriteOptions{}));
  ASSERT_TRUE(set.Add(dir.Sub("b"), "b", WriteOptions{}));
  testhooks::SetBeforeAtomicRename([&](const std::string& p) { return p != dir.Sub("b"); });
  auto st = set.Commit();
  testhooks::SetBeforeAtomicRename(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(*ReadFile(dir.Sub("a")), "a");
  EXPECT_FALSE(FileExists(dir.Sub("b")));
  EXPECT_EQ(CountEntries(dir.path()), 1);
}

}  // namespace
}  // namespace nv
