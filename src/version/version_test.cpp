#include "version/version.h"

#include <gtest/gtest.h>

namespace nv::version {
namespace {

TEST(Version, Resolve) {
  struct Case {
    const char* arg;
    const char* recorded;
    const char* want;
  } cases[] = {
      {"0.1.0", "1.2.3", "0.1.0"}, {"", "1.2.3", "1.2.3"}, {"", "(devel)", "dev"}, {"", "", "dev"}};
  for (const auto& c : cases) EXPECT_EQ(ResolveWith(c.arg, c.recorded), c.want) << c.arg;
}

// What the statistics channel's hello and --version print come from the same
// recorded version.
TEST(Version, TheBuildRecordsTheBuiltinVersion) { EXPECT_EQ(Resolve(""), Resolve(kBuiltin)); }

}  // namespace
}  // namespace nv::version
