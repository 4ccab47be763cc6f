// The time windows a query may ask for. Each has two spellings: the engine's
// name, which queries, results, snapshots and runtime file names carry, and
// the name on the control-plane wire, which differs for the live window only
// ("live" is "5m" there). Every translation between the two, and every list
// of windows, comes from the one table behind this header.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::webstats {

enum class QueryWindow { kLive, k1h, k3h, k24h, k7d, k30d };

// Every window, shortest first.
inline constexpr std::array<QueryWindow, 6> kQueryWindows = {QueryWindow::kLive, QueryWindow::k1h,
                                                             QueryWindow::k3h,   QueryWindow::k24h,
                                                             QueryWindow::k7d,   QueryWindow::k30d};

// "live", "1h", "3h", "24h", "7d", "30d".
std::string_view EngineName(QueryWindow w);
// "5m", "1h", "3h", "24h", "7d", "30d".
std::string_view WireName(QueryWindow w);
// Exact comparison; nullopt for any other text.
std::optional<QueryWindow> WindowFromEngineName(std::string_view name);
std::optional<QueryWindow> WindowFromWireName(std::string_view name);
// How far back the window reaches, and the ring whose buckets answer it.
std::chrono::nanoseconds Span(QueryWindow w);
std::string_view ServingRing(QueryWindow w);

// A window in its engine spelling. Text, not the enum: a query may carry any
// text, which normalising turns into "24h".
using Window = std::string;

// The engine names in order.
const std::vector<Window>& Windows();
// The wire names in order.
const std::vector<std::string>& WireWindowNames();
// The window's span; zero for any other text.
std::chrono::nanoseconds Duration(std::string_view window);
// The kind of the ring that serves the window ("live" for any other text).
std::string WindowRing(std::string_view window);
bool ValidWindow(std::string_view window);

}  // namespace nv::webstats
