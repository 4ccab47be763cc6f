/*
 * Checks the window table end to end: each window's two spellings, span and ring through every
 * lookup, the order of both name lists, and that any other text resolves to no window, with zero
 * span and the live ring.
 */
#include "webstats/counters/windows.h"

#include <gtest/gtest.h>

namespace nv::webstats {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(Windows, TwoSpellingsSpanAndRing) {
  struct Case {
    QueryWindow window;
    const char* engine;
    const char* wire;
    std::chrono::nanoseconds span;
    const char* ring;
  };
  // Listed in kQueryWindows order, so the index i used below also checks that order.
  const Case cases[] = {
      {QueryWindow::kLive, "live", "5m", minutes(5), "live"},
      {QueryWindow::k1h, "1h", "1h", hours(1), "minute"},
      {QueryWindow::k3h, "3h", "3h", hours(3), "minute"},
      {QueryWindow::k24h, "24h", "24h", hours(24), "hour"},
      {QueryWindow::k7d, "7d", "7d", hours(168), "hour"},
      {QueryWindow::k30d, "30d", "30d", hours(720), "day"},
  };
  // Stops here if a window has no case, since the loop would otherwise pass while skipping it.
  ASSERT_EQ(std::size(cases), kQueryWindows.size());
  std::vector<Window> names;
  std::vector<std::string> wires;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.engine);
    EXPECT_EQ(kQueryWindows[i], c.window);
    EXPECT_EQ(EngineName(c.window), c.engine);
    EXPECT_EQ(WireName(c.window), c.wire);
    EXPECT_EQ(WindowFromEngineName(c.engine), c.window);
    EXPECT_EQ(WindowFromWireName(c.wire), c.window);
    EXPECT_EQ(Span(c.window), c.span);
    EXPECT_EQ(Duration(c.engine), c.span);
    EXPECT_EQ(WindowRing(c.engine), c.ring);
    EXPECT_TRUE(ValidWindow(c.engine));
    names.emplace_back(c.engine);
    wires.emplace_back(c.wire);
  }
  // The expected lists are built from the cases in order, so a reordered or missing name fails.
  EXPECT_EQ(Windows(), names);
  EXPECT_EQ(WireWindowNames(), wires);
}

TEST(Windows, OtherTextsAreNoWindow) {
  // The live window's names belong to one side each, and matching is exact.
  EXPECT_FALSE(WindowFromEngineName("5m"));
  // The engine's "live" is not a wire name, just as the wire's "5m" is not an engine name.
  EXPECT_FALSE(WindowFromWireName("live"));
  // The texts cover empty text, an unknown window, wrong case, surrounding spaces and an inner
  // space.
  for (const char* text : {"", "2h", "24H", " 1h", "1h ", "30 d"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(WindowFromEngineName(text));
    EXPECT_FALSE(WindowFromWireName(text));
    EXPECT_FALSE(ValidWindow(text));
    EXPECT_EQ(Duration(text).count(), 0);
    // Fallback text still maps to the live ring rather than an empty string.
    EXPECT_EQ(WindowRing(text), "live");
  }
}

}  // namespace
}  // namespace nv::webstats
