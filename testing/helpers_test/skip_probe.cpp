// A binary whose only test skips: the tests registered beside it show that a
// skip fails the run exactly when NV_TESTS_NO_SKIP=1.
#include <gtest/gtest.h>

TEST(SkipProbe, SkipsAsAMissingProgramWould) { GTEST_SKIP() << "probe-program is not installed"; }
