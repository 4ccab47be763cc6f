/*
 * Table tests for netaddr. They cover what ParseIP accepts and which family it reports, FormatIP's
 * canonical text, and ParsePrefix's lengths and mapped-address conversion. They also check that
 * both formatters read back to the same network, and test Contains across the two families and
 * StripPort.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace nv {
namespace {

TEST(ParseIP, FormsAndFamilies) {
  struct Case {
    std::string in;
    bool ok = false;
    bool written_v4 = false;
    bool v4 = false;
    // bytes[15] is the last byte of the address in both families, since IPv4 sits in bytes 12 to
    // 15.
    unsigned last_byte = 0;
  } cases[] = {
      {"192.0.2.7", true, true, true, 7},
      {"::ffff:192.0.2.9", true, false, true, 9},
      {"2001:db8::5", true, false, false, 5},
      {"::1", true, false, false, 1},
      {"", false},
      {"192.0.2.256", false},
      {"192.0.2.7:80", false},
      {"[2001:db8::5]", false},
      {"fe80::1%eth0", false},
      {"10.0.0.0/8", false},
      {"example.test", false},
      {std::string(70, '1'), false},
      {std::string("192.0.2.7\0; deny all", 20), false},
      {std::string("::1\0", 4), false},
  };
  for (const auto& c : cases) {
    auto a = ParseIP(c.in);
    ASSERT_EQ(a.has_value(), c.ok) << c.in;
    // Refused rows fill in only in and ok.
    if (!c.ok) continue;
    EXPECT_EQ(a->written_v4, c.written_v4) << c.in;
    EXPECT_EQ(a->IsV4(), c.v4) << c.in;
    EXPECT_EQ(a->bytes[15], c.last_byte) << c.in;
  }
}

TEST(FormatIP, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:0", "2001:db8:0:1::"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::1.2.3.4", "::102:304"},
  };
  // Every row goes through ParseIP first, so upper-case hex and embedded IPv4 text are also tested
  // as inputs.
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(FormatIP(*ip), c.out) << c.in;
  }
}

// Every list the node reads addresses from goes through this parser: each
// row is a form some list has met.
TEST(ParsePrefix, FormsLengthsAndMappedAddresses) {
  struct Case {
    std::string in;
    const char* want;  // FormatPrefix; nullptr: refused
    // IsV4 of the parsed network, true for mapped input as well as dotted input.
    bool v4 = false;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7/32", true},
      {"10.0.0.5/8", "10.0.0.0/8", true},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"1.2.3.4/0", "0.0.0.0/0", true},
      {"::ffff:10.9.0.2", "10.9.0.2/32", true},
      {"::FFFF:a09:2", "10.9.0.2/32", true},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", true},
      {"::ffff:0:0/96", "0.0.0.0/0", true},
      {"::ffff:10.9.0.2/128", "10.9.0.2/32", true},
      {"2001:DB8::1", "2001:db8::1/128"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"::/96", "::/96"},
      {"::1.2.3.4", "::102:304/128"},
      {"::ffff:1.2.3.4/95", nullptr},  // wider than IPv4, yet written in it
      {"1.2.3.4/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"1.2.3.4/", nullptr},
      {"/8", nullptr},
      {"1.2.3.4/08", nullptr},
      {"1.2.3.4/0008", nullptr},
      {"1.2.3.4/+8", nullptr},
      {"1.2.3.4/-0", nullptr},
      {"1.2.3.4/ 8", nullptr},
      {"1.2.3.4/8/8", nullptr},
      {"1.2.3.4/4294967304", nullptr},  // 2^32 + 8
      {"010.0.0.1", nullptr},
      {"1.2.3.04", nullptr},
      {"::ffff:010.0.0.1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4\r", nullptr},
      {"1.2.3.4 ", nullptr},
      {"[2001:db8::1]", nullptr},
      {"1.2.3", nullptr},
      {"", nullptr},
      {std::string(80, '1') + "/8", nullptr},
      {std::string("10.0.0.0/8\0", 11), nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    // Refused rows stop here; the checks after it apply only to accepted networks.
    ASSERT_EQ(p.has_value(), c.want != nullptr) << c.in;
    if (!p) continue;
    EXPECT_EQ(FormatPrefix(*p), c.want) << c.in;
    EXPECT_EQ(p->IsV4(), c.v4) << c.in;
    // Canonical text reads back to the same network.
    EXPECT_EQ(ParsePrefix(FormatPrefix(*p)), p) << c.in;
    // The bare form must read back too, since a bare address parses as the full-length network.
    EXPECT_EQ(ParsePrefix(FormatPrefixShort(*p)), p) << c.in;
  }
  // A full-length network given in mapped text prints as a bare dotted address.
  EXPECT_EQ(FormatPrefixShort(*ParsePrefix("::ffff:10.9.0.2")), "10.9.0.2");
  // A network shorter than the full length keeps its length in the short form.
  EXPECT_EQ(FormatPrefixShort(*ParsePrefix("2001:db8::/64")), "2001:db8::/64");
}

TEST(ParsePrefix, Contains) {
  struct Case {
    const char* outer;
    const char* inner;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.0.0.0/8", "10.0.0.0/7", false},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::1", false},              // IPv4 holds no IPv6 address
      {"::/0", "10.0.0.1", true},               // the whole 128-bit space holds mapped IPv4
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},  // the mapped form is IPv4
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/48", "2001:db8::/32", false},
  };
  for (const auto& c : cases) {
    // Both sides come from ParsePrefix, so dotted and mapped text are compared on the same IPv4
    // terms; every row parses, so the dereferences hold.
    EXPECT_EQ(ParsePrefix(c.outer)->Contains(*ParsePrefix(c.inner)), c.in)
        << c.outer << " " << c.inner;
  }
}

TEST(StripPort, HostOfHostPort) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.0.2.7:8080", "192.0.2.7"},
      {"[2001:db8::5]:443", "2001:db8::5"},
      {"2001:db8::5", "2001:db8::5"},  // a bare IPv6 address is not split
      {"[2001:db8::5]", "[2001:db8::5]"},
      {"[2001:db8::5]:1:2", "[2001:db8::5]:1:2"},
      {"host", "host"},
      {"", ""},
  };
  // StripPort returns a view into c.in, which stays alive for the comparison.
  for (const auto& c : cases) EXPECT_EQ(StripPort(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nv
