// Small readers of host program output that the inventory's parsers share.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nv::nodeops {

// Calls fn with each line of text (without its newline; a last line
// without one counts, an empty text has none).
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A decimal integer with an optional sign, as host programs print counters.
inline std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace nv::nodeops
