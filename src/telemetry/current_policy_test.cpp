#include "telemetry/current_policy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::telemetry {
namespace {

std::string Signed(const std::string& policy) {
  return R"({"config_version":"v1","bundle":)" + policy + R"(,"signature":""})";
}

void Age(const std::string& path, std::int64_t unix_seconds) {
  const timespec t[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

TEST(CurrentPolicy, DecodedOncePerVersionOfTheFile) {
  testing::TempDir dir;
  const std::string path =
      dir.Write("current.json", Signed(R"({"sites":{"enable":true,"items":[{"id":"a"}]}})"));
  Age(path, 1600000000);
  CurrentBundle bundle;
  const auto first = bundle.Policy(path);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(bundle.Policy(path).get(), first.get()) << "the same version is kept";

  // Another policy of the same size and time: the change time tells.
  ASSERT_TRUE(
      WriteFileInPlace(path, Signed(R"({"sites":{"enable":true,"items":[{"id":"b"}]}})"), 0644));
  Age(path, 1600000000);
  const auto second = bundle.Policy(path);
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->sites->items->at(0).id, "b");

  // Written just now: decoded every time until it is older than a second.
  ASSERT_TRUE(
      WriteFileInPlace(path, Signed(R"({"sites":{"enable":true,"items":[{"id":"c"}]}})"), 0644));
  const auto third = bundle.Policy(path);
  EXPECT_NE(bundle.Policy(path).get(), third.get());
  EXPECT_EQ((*bundle.Policy(path))->sites->items->at(0).id, "c");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(bundle.Policy(path)->has_value());
  const auto doc = bundle.Document(path);
  ASSERT_TRUE(doc->has_value());
  EXPECT_FALSE((*doc)->readable);
}

// Each owner has its own decoded forms: two cycles (or two tests) in one
// process share nothing, and without an owner nothing is kept at all.
TEST(CurrentPolicy, OwnersShareNothing) {
  testing::TempDir dir;
  const std::string a =
      dir.Write("a.json", Signed(R"({"sites":{"enable":true,"items":[{"id":"a"}]}})"));
  Age(a, 1600000000);
  CurrentBundle one, two;
  const auto held = one.Policy(a);
  ASSERT_TRUE(held->has_value());
  EXPECT_NE(two.Policy(a).get(), held.get());
  EXPECT_EQ(one.Policy(a).get(), held.get());
  EXPECT_NE(CurrentPolicy(a, nullptr).get(), CurrentPolicy(a, nullptr).get());
  EXPECT_EQ(CurrentPolicy(a, &one).get(), held.get());
  const auto doc = CurrentBundleDocument(a, &two);
  ASSERT_TRUE(doc->has_value() && (*doc)->readable);
  EXPECT_EQ(CurrentBundleDocument(a, &two).get(), doc.get());
  EXPECT_NE(CurrentBundleDocument(a, &one).get(), doc.get());
}

}  // namespace
}  // namespace nv::telemetry
