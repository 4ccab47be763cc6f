// Running a test body inside fresh namespaces: a forked child unshares a new
// network namespace (loopback up, nothing else) and optionally a mount
// namespace with private propagation, so the body can mount tmpfs over host
// paths or bind ports freely. Failures of gtest assertions inside the body,
// and everything the child printed, come back to the parent test.
//
//   TEST(Firewall, LoadsRules) {
//     NV_RUN_IN_NETNS({
//       EXPECT_TRUE(...);
//     });
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace nv::testing {

struct NamespaceOptions {
  bool mount = false;  // also a private mount namespace
  // The child is killed and the run fails after this long.
  std::chrono::milliseconds timeout = std::chrono::minutes(2);
};

// Whether this process may create the namespaces (probed once in a forked
// child, then cached).
bool CanUnshare(bool mount = false);

// Runs body in a forked child inside new namespaces. Success when the child
// ran the body to its end with no new gtest failure; otherwise the failure
// carries the child's output. Call from the test's own thread with no other
// threads holding locks the body needs (the child is a fork).
::testing::AssertionResult RunInNamespace(const std::function<void()>& body,
                                          NamespaceOptions opts = {});

// A peer outside this network namespace: a forked child in a namespace of its
// own, joined to this one by a veth pair, so that what it sends arrives as
// from outside (another address, another interface than loopback). This side
// holds 10.0.0.1/24 and fd00::1/64 on host_if, the peer 10.0.0.2/24 and
// fd00::2/64 on peer_if; both names are chosen by the test because firewall
// rules may match them by pattern.
struct OutsidePeer {
  std::string host_if = "vhost";
  std::string peer_if = "vpeer";
};

// Runs `peer` in the child once its side of the pair carries packets (a SYN
// sent earlier would be lost); its return value (0 to 249) is the result.
// `meanwhile`, when given, is called over and over in this process until the
// child ends (to answer the peer's connections, say); it must return within
// tens of milliseconds. The pair is removed before returning. -1 when the
// pair could not be made or the child died.
int RunOutsidePeer(const OutsidePeer& link, const std::function<int()>& peer,
                   const std::function<void()>& meanwhile = {});

}  // namespace nv::testing

#define NV_NAMESPACE_SKIP_TEXT_ \
  "needs unshare(CLONE_NEWNET) (root or user namespaces); not permitted here"

// Runs the braced body in a fresh network namespace; skips when namespaces
// cannot be created.
#define NV_RUN_IN_NETNS(...)                                                        \
  do {                                                                              \
    if (!::nv::testing::CanUnshare(false)) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_; \
    EXPECT_TRUE(::nv::testing::RunInNamespace([&]() __VA_ARGS__));                  \
  } while (0)

// The same with a private mount namespace as well.
#define NV_RUN_IN_NETNS_MOUNT(...)                                                    \
  do {                                                                                \
    if (!::nv::testing::CanUnshare(true)) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;    \
    EXPECT_TRUE(::nv::testing::RunInNamespace([&]() __VA_ARGS__, { .mount = true })); \
  } while (0)
