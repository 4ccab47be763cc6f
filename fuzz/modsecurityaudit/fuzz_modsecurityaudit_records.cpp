// The audit log holds whatever clients sent, as the module wrote it, and a
// read can end anywhere in a record: parsing must never crash, the carry
// must stay bounded, and every event must keep the bounds its consumers
// rely on (ids, the cut raw copy, a JSON form that reads back), also when a
// reader follows a record too large to hold across reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/clock.h"
#include "modsecurityaudit/audit.h"

namespace {

bool Hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// streamed: a record too large to hold was followed piece by piece, so its
// raw copy is the masked first bytes, which masking may have shortened.
void Check(const nv::modsecurityaudit::ParseResult& r, std::size_t limit, bool streamed = false) {
  using namespace nv::modsecurityaudit;
  // A line that may yet become a boundary (at most 256 bytes) waits whole,
  // whatever the limit.
  if (r.Carry.size() > (streamed ? limit + 256 : std::max<std::size_t>(2 * limit, 256))) {
    std::abort();
  }
  if (r.ParseErrors < 0) std::abort();
  for (const auto& e : r.Events) {
    if (!Hex64(e.EventID) || !Hex64(e.RawSHA256) || e.Action.empty()) std::abort();
    if (e.TransactionID.empty() || e.ParserVersion != kParserVersion) std::abort();
    auto raw = nv::base64::Decode(e.RawBase64);
    if (!raw || raw->size() > limit) std::abort();
    if (e.RawTruncated && raw->size() != limit && !streamed) std::abort();
    if (e.RawBytes <= 0) std::abort();
    auto text = EncodeEvent(e);
    if (!text) std::abort();
    auto back = DecodeEvent(*text);
    if (!back || back->EventID != e.EventID || back->RuleHits.size() != e.RuleHits.size()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* kFormats[] = {"auto", "json", "native"};
  const char* format = kFormats[data[0] % 3];
  // Small limits exercise cutting and the carry's bound.
  std::size_t limit = data[1] < 128 ? 64 + data[1] * 8u : 524288;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<nv::modsecurityaudit::SiteAlias> aliases = {{"shop.example", "shop"}};
  const nv::ManualClock clock;
  auto whole = nv::modsecurityaudit::ParseRecords(in, format, static_cast<std::int64_t>(limit),
                                                  aliases, "node", clock);
  Check(whole, limit);
  // The same bytes over two reads, cut in the middle, as the collector does.
  std::size_t cut = in.size() / 2;
  auto first = nv::modsecurityaudit::ParseRecords(
      in.substr(0, cut), format, static_cast<std::int64_t>(limit), aliases, "node", clock);
  Check(first, limit);
  auto second =
      nv::modsecurityaudit::ParseRecords(first.Carry + std::string(in.substr(cut)), format,
                                         static_cast<std::int64_t>(limit), aliases, "node", clock);
  Check(second, limit);
  // Reads of a few bytes each with the reader's state, as the collector
  // follows a record too large to hold: what the state holds stays bounded.
  nv::modsecurityaudit::StreamState state;
  std::string carry;
  const std::size_t piece = 1 + in.size() / 7;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    auto r = nv::modsecurityaudit::ParseStream(carry + std::string(in.substr(at, piece)), format,
                                               static_cast<std::int64_t>(limit), aliases, "node",
                                               &state, clock);
    Check(r, limit, true);
    if (state.HeldBytes() > 8 * limit + 32768) std::abort();
    carry = std::move(r.Carry);
  }
  return 0;
}
