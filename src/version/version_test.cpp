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

}  // namespace
}  // namespace nv::version
