#include "testing/netns.h"

namespace nv::testing {

bool CanUnshare(bool) { return false; }

::testing::AssertionResult RunInNamespace(const std::function<void()>&, NamespaceOptions) {
  return ::testing::AssertionFailure() << "not implemented yet";
}

}  // namespace nv::testing
