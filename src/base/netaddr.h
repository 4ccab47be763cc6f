// IP address text: the one parser every package uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

// An address in 16 bytes; IPv4 is held IPv4-mapped so that one comparison
// serves both families.
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};
  // The text was a dotted IPv4 address rather than any IPv6 form.
  bool written_v4 = false;

  // IPv4, whether written dotted or as an IPv4-mapped IPv6 address.
  bool IsV4() const;
  // The four IPv4 bytes; meaningful only when IsV4().
  const std::uint8_t* V4() const { return bytes.data() + 12; }
};

// A bare address: dotted IPv4 or IPv6 text, no brackets, port, zone or prefix.
std::optional<IPAddr> ParseIP(std::string_view text);

// Canonical text: dotted decimal for IPv4 (IPv4-mapped included), otherwise
// the lower-case zero-compressed form of RFC 5952.
std::string FormatIP(const IPAddr& ip);

// The host of "host:port" or "[v6]:port"; any other text comes back as it is
// (a bare IPv6 address keeps all of its colons).
std::string_view StripPort(std::string_view addr);

}  // namespace nv
