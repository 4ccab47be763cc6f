// Feeds arbitrary bytes to the JSON parser, the raw scanner and the writer,
// and aborts when they disagree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = nv::json;

  auto valid = json::Valid(text);
  auto doc = json::ParseOrdered(text);
  if (!valid) Require(!doc);  // the parser accepts nothing the scanner refuses
  if (doc) {
    auto end = json::ScanValue(text);
    Require(end.has_value() && *end <= text.size());
    for (int indent : {0, 2}) {
      auto enc = json::Encode(*doc, indent);
      Require(enc.has_value());
      auto again = json::ParseOrdered(*enc);
      Require(again.has_value() && *again == *doc);
      auto enc2 = json::Encode(*again, indent);
      Require(enc2.has_value() && *enc2 == *enc);
    }
    auto sorted = json::Parse(text);
    Require(sorted.has_value());
    Require(json::Encode(*sorted).has_value());
  }

  // A member's raw bytes are a complete value of their own.
  for (std::string_view name : {"payload", "bundle", ""}) {
    auto raw = json::RawMember(text, name);
    if (raw && raw->has_value()) {
      std::string_view span = **raw;
      Require(span.data() >= text.data() && span.data() + span.size() <= text.data() + size);
      auto end = json::ScanValue(span);
      Require(end.has_value() && *end == span.size());
    }
  }

  json::ValueStream stream(text);
  for (int i = 0; i < 1000; ++i) {
    auto next = stream.Next();
    if (!next || !next->has_value()) break;
    auto end = json::ScanValue(**next);
    Require(end.has_value() && *end == (*next)->size());
  }
  return 0;
}
