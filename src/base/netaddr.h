// IP address and network text: the one parser every package uses. An
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) is read as the IPv4 address it
// maps, whichever list it comes from: the kernel sees IPv4 packets with
// IPv4 sources, so a mapped entry in an IPv6 set would match nothing.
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

// A network "<address>/<length>", or a bare address standing for the
// network of that one address.
struct IPPrefix {
  IPAddr addr;  // host bits cleared
  // 0..32 when addr.IsV4() (IPv4-mapped IPv6 networks included), else 0..128.
  int bits = 0;

  bool IsV4() const { return addr.IsV4(); }
  // The length over the 128-bit space in which IPv4 is held IPv4-mapped.
  int Bits128() const { return IsV4() ? bits + 96 : bits; }
  // inner lies inside this network (the same network included).
  bool Contains(const IPPrefix& inner) const;
  bool operator==(const IPPrefix& o) const { return addr.bytes == o.addr.bytes && bits == o.bits; }
};

// "<address>" or "<address>/<length>": the address as ParseIP reads it, the
// length plain decimal (no sign, no leading zero) within the family's
// width. Host bits are cleared ("10.0.0.5/8" is 10.0.0.0/8). An IPv4-mapped
// address with a length of 96 or more is the IPv4 network it maps
// ("::ffff:10.0.0.0/104" is 10.0.0.0/8); one shorter than 96 spans more
// than IPv4 and is refused, being neither family's network.
std::optional<IPPrefix> ParsePrefix(std::string_view text);

// The network with its length ("10.0.0.0/8", "2001:db8::1/128").
std::string FormatPrefix(const IPPrefix& p);
// The same, but a network of one address written as the bare address.
std::string FormatPrefixShort(const IPPrefix& p);

// Canonical text: dotted decimal for IPv4 (IPv4-mapped included), otherwise
// the lower-case zero-compressed form of RFC 5952.
std::string FormatIP(const IPAddr& ip);

// The host of "host:port" or "[v6]:port"; any other text comes back as it is
// (a bare IPv6 address keeps all of its colons).
std::string_view StripPort(std::string_view addr);

}  // namespace nv
