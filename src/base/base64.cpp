#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace nv::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}
constexpr auto kDecodeMap = MakeDecodeMap();

Error Corrupt(std::size_t at) {
  return Errorf(ErrorCode::kInvalid, "illegal base64 data at input byte {}", at);
}

}  // namespace

std::string Encode(std::string_view data) {
  // Written through a pointer into a string sized once: appending byte by
  // byte cost more than the encoding itself on large inputs.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  std::size_t i = 0;
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  // Two output characters per lookup, from a table of every 12-bit value.
  static const auto pairs = [] {
    std::array<char, 2 * 4096> t{};
    for (int v = 0; v < 4096; ++v) {
      t[2 * v] = kAlphabet[v >> 6];
      t[2 * v + 1] = kAlphabet[v & 0x3F];
    }
    return t;
  }();
  // Six bytes a step, read as one big-endian word while eight remain.
  for (; i + 8 <= data.size(); i += 6) {
    std::uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(o, &pairs[2 * (v >> 52)], 2);
    std::memcpy(o + 2, &pairs[2 * (v >> 40 & 0xFFF)], 2);
    std::memcpy(o + 4, &pairs[2 * (v >> 28 & 0xFFF)], 2);
    std::memcpy(o + 6, &pairs[2 * (v >> 16 & 0xFFF)], 2);
    o += 8;
  }
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    std::memcpy(o, &pairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &pairs[2 * (v & 0xFFF)], 2);
    o += 4;
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    *o++ = kAlphabet[v >> 18 & 0x3F];
    *o++ = kAlphabet[v >> 12 & 0x3F];
    *o++ = rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    *o++ = '=';
  }
  return out;
}

// Quantum by quantum with the error offsets the control plane's own decoder
// reports, but stricter: no line breaks and no stray bits in the last quantum.
Result<std::string> Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // A quantum cut short: padding is required.
        return Fail(Corrupt(si - j));
      }
      unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      std::uint8_t v = kDecodeMap[in];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (in != '=') return Fail(Corrupt(si - 1));
      // Padding: only after two or three symbols of a quantum.
      if (j < 2) return Fail(Corrupt(si - 1));
      if (j == 2) {
        if (si == src.size()) return Fail(Corrupt(src.size()));
        if (src[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      if (si < src.size()) return Fail(Corrupt(si));  // data after the padding
      dlen = j;
      break;
    }
    std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                        std::uint32_t{dbuf[2]} << 6 | dbuf[3];
    char b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8),
         b2 = static_cast<char>(val);
    switch (dlen) {
      case 4:
        out += b0;
        out += b1;
        out += b2;
        break;
      case 3:
        if (b2 != 0) return Fail(Corrupt(si - 1));
        out += b0;
        out += b1;
        break;
      case 2:
        if (b1 != 0 || b2 != 0) return Fail(Corrupt(si - 2));
        out += b0;
        break;
    }
  }
  return out;
}

}  // namespace nv::base64
