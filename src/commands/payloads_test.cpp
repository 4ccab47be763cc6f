/*
 * Table tests for the payload parsers. They check the accepted values and the beginning or the
 * whole of each error message, so any change in error wording shows up here.
 */
#include "commands/payloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nv::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// want holds the version on success or the error's prefix on failure; error cases match only the
// start, because the decoder's own text follows.
TEST(ParseVersionPayload, Table) {
  struct Case {
    std::string payload;
    std::string want;  // version, or the error's beginning
    bool ok;
  };
  for (const Case& c : {
           // Empty, null and {} all give the empty version; extra members are ignored, and the key
           // matches in any case.
           Case{"", "", true},
           Case{"null", "", true},
           Case{"{}", "", true},
           Case{R"({"version":"v1","other":[1]})", "v1", true},
           Case{R"({"VERSION":"v2"})", "v2", true},
           Case{R"({"version":null})", "", true},
           Case{"[]", "commands: invalid version payload: json: want an object, got array", false},
           Case{"\"v1\"", "commands: invalid version payload: json: want an object, got string",
                false},
           Case{R"({"version":5})", "commands: invalid version payload: ", false},
           Case{"{", "commands: invalid version payload: ", false},
       }) {
    auto got = ParseVersionPayload(c.payload);
    ASSERT_EQ(got.has_value(), c.ok) << c.payload;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.payload;
    } else {
      EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.payload;
    }
  }
}

// An empty want marks the one accepted payload; every refusal names the ipset_action type.
TEST(ParseRequiredPayload, NoPayloadOrNoObjectNamesTheType) {
  struct Case {
    std::string payload;
    std::string want;  // the error's beginning; empty when the payload is accepted
  };
  for (const Case& c : {
           Case{"", "commands: empty ipset_action payload"},
           Case{"null", "commands: empty ipset_action payload"},
           Case{"[1]", "commands: invalid ipset_action payload: json: want an object, got array"},
           Case{"{", "commands: invalid ipset_action payload: "},
           Case{R"({"set":"s"})", ""},
       }) {
    auto got = ParseRequiredPayload("ipset_action", c.payload);
    ASSERT_EQ(got.has_value(), c.want.empty()) << c.payload;
    if (got) {
      // Only the accepted {"set":"s"} case reaches this branch.
      EXPECT_EQ((*got)["set"], "s");
    } else {
      EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.payload;
    }
  }
}

// 3600 itself is accepted, being the top of the allowed range.
TEST(ParseFirewallApplyPayload, Values) {
  auto p = ParseFirewallApplyPayload(
      R"({"profile":"strict","rollback_timeout_seconds":3600,"acknowledge_no_ssh_path":true})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->profile, "strict");
  EXPECT_EQ(p->rollback_timeout_seconds, 3600);
  EXPECT_TRUE(p->acknowledge_no_ssh_path);

  // An explicit null time-out reads as absent, just like a missing one.
  for (const char* empty : {"", "null", "{}", R"({"rollback_timeout_seconds":null})"}) {
    auto e = ParseFirewallApplyPayload(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_EQ(e->profile, "");
    EXPECT_FALSE(e->rollback_timeout_seconds.has_value()) << empty;
    EXPECT_FALSE(e->acknowledge_no_ssh_path);
  }
}

TEST(ParseFirewallApplyPayload, Errors) {
  struct Case {
    std::string payload;
    std::string want;
  };
  // Range errors come back unwrapped and are compared whole; 3601 is one past the maximum.
  for (const Case& c : {
           Case{R"({"rollback_timeout_seconds":0})",
                "commands: rollback_timeout_seconds must be > 0, got 0"},
           Case{R"({"rollback_timeout_seconds":-5})",
                "commands: rollback_timeout_seconds must be > 0, got -5"},
           Case{R"({"rollback_timeout_seconds":3601})",
                "commands: rollback_timeout_seconds 3601 exceeds max 3600"},
       }) {
    auto got = ParseFirewallApplyPayload(c.payload);
    ASSERT_FALSE(got) << c.payload;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Type and shape errors come back wrapped, so only the prefix is checked; 1.5 fails because the
  // time-out is an integer.
  for (const char* bad : {R"({"rollback_timeout_seconds":1.5})", R"({"profile":3})",
                          R"({"acknowledge_no_ssh_path":"yes"})", "[1]", "nope"}) {
    auto got = ParseFirewallApplyPayload(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), StartsWith("commands: invalid firewall payload: ")) << bad;
  }
}

}  // namespace
}  // namespace nv::commands
