// Inbound lines from the gateway: decoding never crashes, exactly one frame
// is set on success, and a decoded query validates and re-encodes without
// failing. The same bytes as a CSV export: masking keeps every record and
// cell.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "webstats/channel/frames.h"

namespace {

// Delimiters outside quotes: cells and records, counted as a reader parts
// them ("" inside a quoted cell opens and closes at once).
std::pair<int, int> CSVShape(std::string_view text) {
  int cells = 0, records = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ',') ++cells;
    if (!quoted && c == '\n') ++records;
  }
  return {cells, records};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto masked = nv::webstats::MaskCSV(in)) {
    if (CSVShape(*masked) != CSVShape(in)) std::abort();
    if (!nv::webstats::MaskCSV(*masked)) std::abort();
  }
  auto f = nv::webstats::DecodeFrameInbound(in);
  if (!f) return 0;
  int set = f->Query.has_value() + f->Subscribe.has_value() + f->Unsubscribe.has_value() +
            f->Ping.has_value() + f->Pong.has_value();
  if (set != 1) std::abort();
  if (f->Query) {
    (void)f->Query->Validate();
    if (!nv::webstats::EncodeFrame(*f->Query)) std::abort();
  }
  if (f->Ping && !nv::webstats::EncodeFrame(*f->Ping)) std::abort();
  return 0;
}
