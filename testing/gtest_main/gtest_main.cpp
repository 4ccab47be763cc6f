// The main() of every test binary. A test that needs a real program, root or
// the kernel skips where they are missing; on a machine that is meant to have
// them all (CI sets NV_TESTS_NO_SKIP=1) such a skip is a missing install step,
// so the binary fails and names each skipped test with its reason.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

bool SkipsAreFailures() {
  const char* v = std::getenv("NV_TESTS_NO_SKIP");
  return v != nullptr && std::string_view(v) == "1";
}

std::string SkipReason(const testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (part.skipped()) return part.message();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!SkipsAreFailures()) return rc;
  const auto& unit = *testing::UnitTest::GetInstance();
  int skipped = 0;
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& info = *suite.GetTestInfo(t);
      if (!info.should_run() || !info.result()->Skipped()) continue;
      ++skipped;
      std::fprintf(stderr, "[  FAILED  ] %s.%s skipped where nothing may skip: %s\n", suite.name(),
                   info.name(), SkipReason(*info.result()).c_str());
    }
  }
  if (skipped > 0) {
    std::fprintf(stderr, "%d test(s) skipped with NV_TESTS_NO_SKIP=1\n", skipped);
    return 1;
  }
  return rc;
}
