/*
 * Checks ReadDirSorted against a scratch tree, including its sort order, how directories are
 * marked and the error for a missing directory, and checks which bytes Fields splits on.
 */
#include "base/listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace nv {
namespace {

TEST(ReadDirSorted, NamesKindsAndErrors) {
  testing::TempDir t;
  t.Write("d/b.conf", "");
  t.Write("d/a/inner", "");
  t.Write("d/B", "");
  // The link points at a directory, yet it is expected without "/": is_dir describes the entry
  // itself, whether d_type reports a link or lstat examines it.
  ASSERT_EQ(::symlink(t.Sub("d/a").c_str(), t.Sub("d/link").c_str()), 0);
  auto got = ReadDirSorted(t.Sub("d"));
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> seen;
  for (const auto& e : *got) seen.push_back(e.name + (e.is_dir ? "/" : ""));
  // The sort compares bytes, so upper-case "B" comes before "a" and "b.conf".
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "a/", "b.conf", "link"}));

  auto missing = ReadDirSorted(t.Sub("none"));
  ASSERT_FALSE(missing);
  // The reason is the system's text for ENOENT, and sys_errno keeps the number for callers that
  // branch on it.
  EXPECT_EQ(missing.error().message(), "open " + t.Sub("none") + ": no such file or directory");
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

TEST(Fields, Table) {
  EXPECT_EQ(Fields("  a \tbb\n c  "), (std::vector<std::string_view>{"a", "bb", "c"}));
  EXPECT_TRUE(Fields(" \t\n").empty());
  // The "C" locale's white space only: not a no-break space or NEL byte.
  EXPECT_EQ(Fields("a\vb\fc\rd\xa0"
                   "e\x85"),
            (std::vector<std::string_view>{"a", "b", "c",
                                           "d\xa0"
                                           "e\x85"}));
  EXPECT_EQ(Fields("x"), (std::vector<std::string_view>{"x"}));
}

}  // namespace
}  // namespace nv
