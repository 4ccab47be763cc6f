#include "nginxpolicy/matching_cost.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nginxpolicy/policy.h"

namespace nv::nginxpolicy {
namespace {

using ::testing::HasSubstr;

// n blocking filter rules, each with its own matcher of the given condition.
Policy Rules(int n, const std::string& condition) {
  std::string matchers, rules;
  for (int i = 0; i < n; ++i) {
    matchers +=
        fmt::format(R"({}"m{}": {{{}}})", i ? "," : "", i, fmt::format(fmt::runtime(condition), i));
    rules += fmt::format(R"({}{{"enable": true, "matcher": "m{}", "action": "block"}})",
                         i ? "," : "", i);
  }
  auto p = Parse(fmt::format(
      R"({{"matchers": {{{}}}, "filter": {{"enable": true, "rules": [{}]}}}})", matchers, rules));
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Policy{};
}

const char* kUriRegex = R"("uri": {{"operator": "regex", "value": "^/blocked/{}/[a-z]+\\.php$"}})";

// The renderer accepts what the engine walks within its bound for a request
// of ordinary size, and refuses, naming the size, what it cannot.
TEST(MatchingCost, RuleSetSizesAgainstTheBound) {
  const int64_t per_run = kRunBaseSteps + kOrdinaryValueBytes / kRunScanBytes + 2 * kRunFirstSteps +
                          2 * kOrdinaryValueBytes;
  const int64_t most = kRequestMatchSteps / per_run;
  struct Case {
    int rules;
    bool accepted;
  };
  for (const Case& c : {Case{10, true}, Case{5000, true}, Case{static_cast<int>(most), true},
                        Case{static_cast<int>(most) + 1, false}, Case{20000, false}}) {
    Policy p = Rules(c.rules, kUriRegex);
    MatchingCost cost = OrdinaryRequestCost(p);
    EXPECT_EQ(cost.rules, c.rules);
    EXPECT_EQ(cost.pattern_tests, c.rules);
    EXPECT_EQ(cost.steps, c.rules * per_run);
    std::string why = MatchingCostProblem(p);
    if (c.accepted) {
      EXPECT_EQ(why, "") << c.rules;
    } else {
      EXPECT_THAT(why,
                  HasSubstr(fmt::format("policy's {} rules ({} pattern tests)", c.rules, c.rules)));
    }
  }
}

// What a walk costs follows what the engine tests: a name looked up costs
// nothing, a name searched for is tested on every entry, a rule that matches
// every request ends its feature's walk, switched-off features cost nothing,
// a pattern that scans uncounted is charged the square of the value, and a
// run's first try allows for what the pattern can step back into.
TEST(MatchingCost, WalkFollowsTheEngine) {
  const int64_t run = kRunBaseSteps + kOrdinaryValueBytes / kRunScanBytes + 2 * kRunFirstSteps +
                      2 * kOrdinaryValueBytes;
  struct Case {
    const char* name;
    const char* policy;
    int64_t steps;
  };
  const int64_t square = kOrdinaryValueBytes * kOrdinaryValueBytes / kSquareBytesPerStep;
  // A run that steps back into repeats at every position of the value,
  // after a try that allows two steps a byte.
  const int64_t two_a_byte = kRunFirstSteps + 2 * kOrdinaryValueBytes;
  const int64_t repeats = kRunBaseSteps + kOrdinaryValueBytes / kRunScanBytes + 2 * kRunFirstSteps +
                          kRunRepeatByteSteps * kOrdinaryValueBytes + two_a_byte;
  const Case cases[] = {
      {"header looked up by name",
       R"({"matchers": {"m": {"header": {"name_operator": "eq", "name_value": "x", "operator": "regex", "value": "a"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}]}})",
       run},
      {"header found by a pattern on its name",
       R"({"matchers": {"m": {"header": {"name_operator": "regex", "name_value": "^x-", "operator": "exist"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}]}})",
       kOrdinaryEntries * (run + kTestSteps)},
      {"a rule matching every request ends the walk",
       R"({"matchers": {"m": {"uri": {"operator": "regex", "value": "a"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}, {"enable": true, "matcher": "none"},
                                               {"enable": true, "matcher": "m"}]}})",
       run},
      {"switched-off feature and rule",
       R"({"matchers": {"m": {"uri": {"operator": "regex", "value": "a"}}},
          "filter": {"enable": false, "rules": [{"enable": true, "matcher": "m"}]},
          "rate_limits": {"enable": true, "rules": [{"enable": false, "matcher": "m"}]}})",
       0},
      {"possessive repeat",
       R"({"matchers": {"m": {"uri": {"operator": "regex", "value": "[a-z]++x"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}]}})",
       repeats + square},
      {"repeats tried at every position",
       R"({"matchers": {"m": {"uri": {"operator": "regex", "value": "[a-z]+\\.php"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}]}})",
       repeats},
      {"repeats anchored at the start",
       R"({"matchers": {"m": {"uri": {"operator": "regex", "value": "^/a/[a-z]+\\.php$"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}]}})",
       run},
      {"repeats after an alternation's anchor",
       R"({"matchers": {"m": {"uri": {"operator": "regex", "value": "^/a/|[a-z]+x"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}]}})",
       repeats},
      {"a back reference compares its bytes at each step",
       R"({"matchers": {"m": {"uri": {"operator": "regex", "value": "(a)\\1"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}]}})",
       kRunBaseSteps + kOrdinaryValueBytes / kRunScanBytes +
           (2 * kRunFirstSteps + 2 * kOrdinaryValueBytes) *
               (1 + kOrdinaryValueBytes / kBackrefBytesPerStep)},
      {"quoted text runs under the interpreter",
       R"({"matchers": {"m": {"uri": {"operator": "regex", "value": "\\Qa.b\\E"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}]}})",
       kRunBaseSteps + kOrdinaryValueBytes / kRunScanBytes +
           (2 * kRunFirstSteps + kRunRepeatByteSteps * kOrdinaryValueBytes + two_a_byte) *
               kInterpreterWeight},
      {"a pattern that asks for no JIT runs under the interpreter",
       R"({"matchers": {"m": {"uri": {"operator": "regex", "value": "(*NO_JIT)a"}}},
          "filter": {"enable": true, "rules": [{"enable": true, "matcher": "m"}]}})",
       kRunBaseSteps + kOrdinaryValueBytes / kRunScanBytes +
           (2 * kRunFirstSteps + 2 * kOrdinaryValueBytes) * kInterpreterWeight},
      {"redirect with a replacement",
       R"({"matchers": {"m": {"uri": {"operator": "eq", "value": "/a"}}},
          "redirects": {"enable": true, "rules": [{"enable": true, "matcher": "m", "replace_re": "^/a", "to_uri": "/b"}]}})",
       kTestSteps + 2 * run},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.policy);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(OrdinaryRequestCost(*p).steps, c.steps) << c.name;
  }
}

TEST(MatchingCost, UncountedScansReadFromTheText) {
  for (const char* p :
       {"a++b", "x*+", "(?>ab|a)c", "(*atomic:a+)b", "a{10}", "a{12,}", "a{10,200}"}) {
    EXPECT_TRUE(ScansUncounted(p)) << p;
  }
  for (const char* p : {"a+b", "a{9}", "a{2,9}", "(?:ab)+", "\\{10\\}x", "[+]+"}) {
    EXPECT_FALSE(ScansUncounted(p)) << p;
  }
}

}  // namespace
}  // namespace nv::nginxpolicy
