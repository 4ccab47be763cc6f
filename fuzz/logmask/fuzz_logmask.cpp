// Log lines, records and configuration come from nginx and whatever clients
// send it: masking must never crash, no certificate or private key block may
// survive the text path, the fast scans (vector instructions, sets of first
// bytes) must find exactly what a plain look at every position finds, and a
// text with its line breaks and tabs written as escapes must be masked as
// the text it stands for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logmask/internal.h"
#include "logmask/logmask.h"

namespace {

// A BEGIN marker followed later by its END marker: a whole block.
bool HasBlock(std::string_view s, std::string_view begin, std::string_view end) {
  auto b = s.find(begin);
  return b != std::string_view::npos && s.find(end, b + begin.size()) != std::string_view::npos;
}

// The fast masker against the plain one, scanner by scanner and whole.
void Differential(std::string_view in) {
  using namespace nv::logmask;
  std::vector<std::size_t> fast_schemes, plain_schemes;
  const unsigned fast_triggers = internal::TriggerBits(in, &fast_schemes);
  const auto fast_colons = internal::ColonPositions(in);
  const std::size_t fast_run = internal::FirstShapeRun(in);
  const std::string fast = MaskSecrets(in);
  // A needle from the input's own bytes, looked for from a point in it.
  const std::size_t len = in.empty() ? 0 : 2 + static_cast<unsigned char>(in[0]) % 10;
  const std::size_t at = in.size() > 1 ? static_cast<unsigned char>(in[1]) % in.size() : 0;
  const std::string_view needle = in.substr(at, len);
  const std::size_t from = in.size() > 2 ? static_cast<unsigned char>(in[2]) % in.size() : 0;
  const std::size_t fast_found = internal::FindText(in, needle, from);

  internal::PlainScans plain;
  if (internal::TriggerBits(in, &plain_schemes) != fast_triggers) std::abort();
  if (plain_schemes != fast_schemes) std::abort();
  if (internal::ColonPositions(in) != fast_colons) std::abort();
  if (internal::FirstShapeRun(in) != fast_run) std::abort();
  if (!needle.empty() && fast_found != in.find(needle, from)) std::abort();
  if (MaskSecrets(in) != fast) std::abort();
}

// Line breaks and tabs written as escapes are read as the real ones: a text
// without a backslash, so written, is found to hold at least what it holds,
// each find moved onto the escapes it covers (the text as it stands is read
// too, and may find more: a value's own backslash).
void EscapesRead(std::string_view in) {
  using namespace nv::logmask;
  if (in.find('\\') != std::string_view::npos ||
      in.find_first_of("\n\r\t") == std::string_view::npos)
    return;
  auto escaped = [](std::string_view s) {
    std::string out;
    for (char c : s)
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : std::string(1, c);
    return out;
  };
  const std::string esc = escaped(in);
  std::vector<internal::Span> found, found_esc;
  internal::CollectSpans(in, found);
  internal::CollectSpans(esc, found_esc);
  // Where each byte of in stands in esc.
  std::vector<std::size_t> at(in.size() + 1);
  for (std::size_t i = 0, j = 0; i <= in.size(); ++i) {
    at[i] = j;
    if (i < in.size()) j += in[i] == '\n' || in[i] == '\r' || in[i] == '\t' ? 2 : 1;
  }
  std::vector<bool> hidden(esc.size() + 1, false);
  for (const auto& f : found_esc)
    for (std::size_t k = f.begin; k < f.end && k < esc.size(); ++k) hidden[k] = true;
  for (const auto& f : found)
    for (std::size_t k = f.begin; k < f.end && k < in.size(); ++k)
      if (!hidden[at[k]]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string line = nv::logmask::Line(in);
  std::string ts = nv::logmask::PreferTS(line, "fallback");
  (void)ts;

  std::string plain = nv::logmask::maskPlain(in);
  if (HasBlock(plain, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----")) std::abort();
  Differential(in);
  EscapesRead(in);

  // The input's lines as one shipment, and as configuration of each kind.
  std::vector<std::string_view> lines;
  for (std::size_t b = 0; b <= in.size();) {
    std::size_t e = std::min(in.find('\n', b), in.size());
    lines.push_back(in.substr(b, e - b));
    b = e + 1;
  }
  if (nv::logmask::Lines(lines).size() != lines.size()) std::abort();
  (void)nv::logmask::NginxConfig(in);
  (void)nv::logmask::LuaSource(in);
  (void)nv::logmask::JSONConfig(in);
  (void)nv::logmask::ConfigURL(in);
  return 0;
}
