#include "nginxrender/pow_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::nginxrender {
namespace {

mode_t SecretMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PowSecret, CreatedOnceAndKept) {
  testing::TempDir dir;
  const std::string path = dir.Sub("var/state/pow_secret");
  auto first = EnsurePowSecret(DiskWriter(), path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(SecretMode(path), 0600u);
  auto again = EnsurePowSecret(DiskWriter(), path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // Another node (another file) gets another secret.
  auto other = EnsurePowSecret(DiskWriter(), dir.Sub("other/pow_secret"));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

TEST(PowSecret, ExistingFileIsTightenedAndEmptyOneReplaced) {
  testing::TempDir dir;
  const std::string path = dir.Sub("pow_secret");
  ASSERT_TRUE(WriteFileAtomic(path, "kept-secret\n", 0644));
  auto kept = EnsurePowSecret(DiskWriter(), path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "kept-secret");
  EXPECT_EQ(SecretMode(path), 0600u);

  ASSERT_TRUE(WriteFileAtomic(path, " \n", 0600));
  auto fresh = EnsurePowSecret(DiskWriter(), path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 64u);
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *fresh + "\n");
}

TEST(PowSecret, UnreadableLocationFailsWithoutSecret) {
  testing::TempDir dir;
  // A regular file where the directory should be.
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("blocker"), "x", 0600));
  auto r = EnsurePowSecret(DiskWriter(), dir.Sub("blocker/pow_secret"));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace nv::nginxrender
