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
  };
  for (const auto& c : cases) {
    auto a = ParseIP(c.in);
    ASSERT_EQ(a.has_value(), c.ok) << c.in;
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
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(FormatIP(*ip), c.out) << c.in;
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
  for (const auto& c : cases) EXPECT_EQ(StripPort(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nv
