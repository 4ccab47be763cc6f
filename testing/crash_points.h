// Crashes at chosen points of a change, for tests that show what a crash
// leaves there and what the recovery makes of it.
#pragma once

#include <functional>

namespace nv::testing {

// Runs body in a child process that is killed (SIGKILL) at the n-th step
// (counted from 0) that the step hook of base/files reports. True when the
// child died there; false when body finished first (n is past its last
// step).
bool KilledAtStep(int n, const std::function<void()>& body);

}  // namespace nv::testing
