// Authorization schemes wherever they stand: "Bearer X", "Basic X".
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logmask/logmask.h"
#include "logmask/passes.h"

namespace nv::logmask::internal {

// "Bearer X" and "Basic X" wherever they stand: a map entry's value, an
// argument of a Lua call, a line of a log.
// at: where the first scan saw "bearer" or "basic" in any case; the
// spellings a header takes are "Bearer", "bearer" and "BEARER".
void SchemeCredentials(std::string_view text, const std::vector<std::size_t>& at,
                       std::vector<Span>& spans) {
  NV_LOGMASK_PASS("SchemeCredentials");
  struct Scheme {
    std::string_view tail;
    std::size_t length;
    bool basic;
  };
  constexpr Scheme kSchemes[] = {
      {"earer", 6, false}, {"EARER", 6, false}, {"asic", 5, true}, {"ASIC", 5, true}};
  for (std::size_t i : at) {
    if ((text[i] | 0x20) != 'b' || !WordStart(text, i)) continue;
    const auto* sc = std::find_if(std::begin(kSchemes), std::end(kSchemes), [&](const Scheme& s) {
      return text.compare(i + 1, s.tail.size(), s.tail) == 0;
    });
    if (sc == std::end(kSchemes)) continue;
    std::size_t v = i + sc->length;
    // A browser sets no header on a WebSocket: a bearer token rides in its
    // subprotocol ("base64url.bearer.authorization.k8s.io.<token>").
    constexpr std::string_view kSubprotocol = ".authorization.k8s.io.";
    if (!sc->basic && text.compare(v, kSubprotocol.size(), kSubprotocol) == 0) {
      const std::size_t b = v + kSubprotocol.size();
      std::size_t e = b;
      while (e < text.size() && Token68Char(text[e]) && text[e] != '.') ++e;
      if (e > b) spans.push_back({b, e});
      continue;
    }
    if (v >= text.size() || !Blank(text[v])) continue;
    while (v < text.size() && Blank(text[v])) ++v;
    std::size_t e = v;
    while (e < text.size() && Token68Char(text[e])) ++e;
    while (e < text.size() && text[e] == '=') ++e;
    if (e == v || (sc->basic && !LooksEncoded(text.substr(v, e - v)))) continue;
    spans.push_back({v, e});
  }
}

}  // namespace nv::logmask::internal
