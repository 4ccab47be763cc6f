// What matching a request against the policy's rules costs the policy
// engine, in the engine's own steps. The engine refuses a request whose
// matching passes kRequestMatchSteps; the renderer refuses a policy whose
// rules a request of ordinary size could not be walked through within it,
// so that no policy the node accepts refuses a harmless request.
#pragma once

#include <cstdint>
#include <string>

namespace nv::nginxpolicy {

struct Policy;

// The engine's figures (its Lua program holds the same ones): the steps a
// request may take, the charge of one call into the pattern library, the
// first match limit of a run (plus two steps per byte of its value), the
// charge of a cheap test, and the byte comparisons of a plain search that
// count as one step.
inline constexpr int64_t kRequestMatchSteps = 4'000'000;
inline constexpr int64_t kRunBaseSteps = 128;
// A run is charged a step per this many bytes of its value besides, for the
// library's uncounted look for a literal the pattern needs.
inline constexpr int64_t kRunScanBytes = 16;
inline constexpr int64_t kRunFirstSteps = 64;
inline constexpr int64_t kTestSteps = 32;
inline constexpr int64_t kSearchBytesPerStep = 128;
inline constexpr int64_t kSquareBytesPerStep = 8;
// The first match limit of a run that can step back into repeats, per byte
// of its value (two where the pattern has none, or runs once, anchored);
// and the bytes of a value that add one to each step of a pattern with a
// back reference. A pattern that quotes text runs under the library's
// interpreter, this many times the JIT's cost a step.
inline constexpr int64_t kRunRepeatByteSteps = 8;
inline constexpr int64_t kBackrefBytesPerStep = 64;
inline constexpr int64_t kInterpreterWeight = 12;

// A request of ordinary size: each value it is matched on this long, and
// this many arguments, headers or cookies where a rule looks at all of them.
inline constexpr int64_t kOrdinaryValueBytes = 256;
inline constexpr int64_t kOrdinaryEntries = 16;

struct MatchingCost {
  int64_t steps = 0;          // for a request of ordinary size that no rule matches
  int64_t rules = 0;          // rules walked
  int64_t pattern_tests = 0;  // pattern runs among the tests
};

// The walk of every enabled rule of every feature the engine runs, each
// condition tested, as for a request that no rule matches.
MatchingCost OrdinaryRequestCost(const Policy& policy);

// Why the engine could not match a request of ordinary size within its
// bound, naming the rule set's size; empty when it can.
std::string MatchingCostProblem(const Policy& policy);

// Whether a pattern holds parts the pattern library scans without counting
// (possessive repeats, atomic groups, a repeat of a large fixed count); the
// engine charges its runs the square of the value's length on top.
bool ScansUncounted(const std::string& pattern);

// The steps one run of the pattern over a value of `bytes` is charged at
// most when the try allowing for its value's length decides it, with the
// shorter tries before it.
int64_t FirstRunSteps(const std::string& pattern, int64_t bytes);

}  // namespace nv::nginxpolicy
