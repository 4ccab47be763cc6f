#include "base/files.h"

#include <dirent.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace nv
