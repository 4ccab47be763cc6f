/*
 * Parses and formats IP addresses and networks held in a single 16-byte form, in which IPv4 is
 * stored IPv4-mapped (twelve prefix bytes, then the address in bytes 12 to 15). ParseIP fills that
 * form through inet_pton. ParsePrefix adds a decimal length and clears host bits with
 * ClearHostBits. Contains compares lengths on the 128-bit scale given by Bits128. FormatIP writes
 * canonical text back, and StripPort separately takes the host out of host:port text.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nv {

namespace {
// The twelve leading bytes of every IPv4-mapped address: ten zeros, then two 0xff bytes.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

bool IPAddr::IsV4() const {
  // Comparing these twelve bytes is the whole test, so dotted and mapped text are both reported as
  // IPv4.
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // The longest IPv6 text (an IPv4 tail included) is 45 bytes.
  char buf[64];
  // inet_pton would stop at a NUL and read only the text before it.
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr a;
  // The dotted IPv4 attempt comes first and writes only bytes 12 to 15; the mapped prefix is
  // copied in afterwards.
  if (::inet_pton(AF_INET, buf, a.bytes.data() + 12) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
    a.written_v4 = true;
    return a;
  }
  // A successful IPv6 parse fills all 16 bytes; written_v4 stays false even for ::ffff:a.b.c.d,
  // which IsV4 still reports as IPv4.
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string FormatIP(const IPAddr& ip) {
  char buf[48];
  if (ip.IsV4()) {
    const std::uint8_t* b = ip.V4();
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  std::array<unsigned, 8> g{};
  // Each group is built from two big-endian bytes.
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{ip.bytes[2 * i]} << 8) | ip.bytes[2 * i + 1];
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict > keeps the first of equally long runs. For 2001:0:0:1:0:0:0:1 the run at 1 has
    // length 2 and the run at 4 has length 3, so best becomes 4, giving "2001:0:0:1::1". A lone
    // zero group is never compressed.
    if (j - i >= 2 && j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // This skips to the last group of the run, and the loop's ++i moves past it.
      i += best_len - 1;
      continue;
    }
    // No colon is added at the start or straight after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

namespace {

// Clears every bit after the first `bits` of the 128.
void ClearHostBits(std::array<std::uint8_t, 16>& b, int bits) {
  for (int i = 0; i < 16; ++i) {
    // keep is the number of prefix bits that fall in byte i; with bits 20 the values are 8, 8, 4
    // and then 0 for every later byte.
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    // 0xff00 >> keep leaves the top keep bits set in the low byte: keep 4 gives 0x0ff0, which
    // becomes 0xf0 after the cast.
    b[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
}

}  // namespace

bool IPPrefix::Contains(const IPPrefix& inner) const {
  if (Bits128() > inner.Bits128()) return false;
  std::array<std::uint8_t, 16> b = inner.addr.bytes;
  // This relies on addr already having its host bits cleared, as ParsePrefix leaves it.
  ClearHostBits(b, Bits128());
  return b == addr.bytes;
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  // With no slash, substr(0, npos) passes the whole text, and the bare address becomes a network
  // of one address.
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  IPPrefix p{*ip, ip->IsV4() ? 32 : 128};
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    // At most three digits and no leading zero keep bits small and refuse "08" and "0008"; a lone
    // "0" is still accepted.
    if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
    int bits = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > (ip->written_v4 ? 32 : 128)) return std::nullopt;
    // Dotted and true IPv6 addresses keep the length as given; a mapped address is moved onto the
    // IPv4 scale, so 104 - 96 = 8.
    if (ip->written_v4 || !ip->IsV4()) {
      p.bits = bits;
    } else if (bits >= 96) {
      p.bits = bits - 96;
    } else {
      return std::nullopt;
    }
  }
  ClearHostBits(p.addr.bytes, p.Bits128());
  return p;
}

std::string FormatPrefix(const IPPrefix& p) {
  return FormatIP(p.addr) + "/" + std::to_string(p.bits);
}

std::string FormatPrefixShort(const IPPrefix& p) {
  // A full-length network, 32 bits for IPv4 or 128 otherwise, is printed as the bare address.
  return p.bits == (p.IsV4() ? 32 : 128) ? FormatIP(p.addr) : FormatPrefix(p);
}

std::string_view StripPort(std::string_view addr) {
  // Bracketed text is stripped only in the form "[host]:port" with no further colon; anything else
  // comes back whole.
  if (!addr.empty() && addr.front() == '[') {
    std::size_t end = addr.find(']');
    if (end != std::string_view::npos && end + 1 < addr.size() && addr[end + 1] == ':' &&
        addr.find(':', end + 2) == std::string_view::npos)
      return addr.substr(1, end - 1);
    return addr;
  }
  std::size_t colon = addr.find(':');
  // Exactly one colon is taken to mean host:port; two or more mean a bare IPv6 address.
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos)
    return addr.substr(0, colon);
  return addr;
}

}  // namespace nv
