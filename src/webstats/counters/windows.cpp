/*
 * Keeps one table that pairs each QueryWindow with its engine spelling, wire spelling, span and
 * serving ring, and answers every lookup from it. Lookups by enum index the table directly, and
 * lookups by text scan it for an exact match. The text-based helpers (Duration, WindowRing,
 * ValidWindow) go through the engine spelling, and unknown text gets zero span or the live ring.
 * The two name lists are built once on first use and kept for the life of the program.
 */
#include "webstats/counters/windows.h"

#include "webstats/counters/rings.h"

namespace nv::webstats {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

struct WindowDef {
  QueryWindow window;
  std::string_view engine;
  std::string_view wire;
  std::chrono::nanoseconds span;
  std::string_view ring;
};

constexpr WindowDef kWindowDefs[] = {
    {QueryWindow::kLive, "live", "5m", minutes(5), kRingLive},
    {QueryWindow::k1h, "1h", "1h", hours(1), kRingMinute},
    {QueryWindow::k3h, "3h", "3h", hours(3), kRingMinute},
    {QueryWindow::k24h, "24h", "24h", hours(24), kRingHour},
    {QueryWindow::k7d, "7d", "7d", hours(168), kRingHour},
    {QueryWindow::k30d, "30d", "30d", hours(720), kRingDay},
};

// Row i must hold kQueryWindows[i], and the counts must match, so a window added to the enum and
// kQueryWindows without a row here fails to compile.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kWindowDefs); ++i)
    if (kWindowDefs[i].window != kQueryWindows[i]) return false;
  return std::size(kWindowDefs) == kQueryWindows.size();
}());

// Indexes by the enum's underlying value; for example, k24h (value 3) selects the "24h" row.
const WindowDef& Def(QueryWindow w) { return kWindowDefs[static_cast<std::size_t>(w)]; }

// Takes either spelling function and applies it in kQueryWindows order, copying each view into an
// owned string.
std::vector<std::string> NamesIn(std::string_view (*spelling)(QueryWindow)) {
  std::vector<std::string> v;
  for (QueryWindow w : kQueryWindows) v.emplace_back(spelling(w));
  return v;
}

}  // namespace

std::string_view EngineName(QueryWindow w) { return Def(w).engine; }

std::string_view WireName(QueryWindow w) { return Def(w).wire; }

// The first exact match wins, and there is no trimming or case folding, so "24H" and " 1h" give
// nullopt.
std::optional<QueryWindow> WindowFromEngineName(std::string_view name) {
  for (const auto& d : kWindowDefs)
    if (d.engine == name) return d.window;
  return std::nullopt;
}

std::optional<QueryWindow> WindowFromWireName(std::string_view name) {
  for (const auto& d : kWindowDefs)
    if (d.wire == name) return d.window;
  return std::nullopt;
}

std::chrono::nanoseconds Span(QueryWindow w) { return Def(w).span; }

std::string_view ServingRing(QueryWindow w) { return Def(w).ring; }

const std::vector<Window>& Windows() {
  // A function-local static is built on first call only, with thread-safe initialisation.
  static const std::vector<Window> names = NamesIn(EngineName);
  return names;
}

const std::vector<std::string>& WireWindowNames() {
  static const std::vector<std::string> names = NamesIn(WireName);
  return names;
}

// Unknown text, for example "2h", yields zero rather than an error.
std::chrono::nanoseconds Duration(std::string_view window) {
  auto w = WindowFromEngineName(window);
  return w ? Span(*w) : std::chrono::nanoseconds(0);
}

// Unknown text falls back to the live ring instead of failing.
std::string WindowRing(std::string_view window) {
  auto w = WindowFromEngineName(window);
  return std::string(w ? ServingRing(*w) : kRingLive);
}

bool ValidWindow(std::string_view window) { return WindowFromEngineName(window).has_value(); }

}  // namespace nv::webstats
