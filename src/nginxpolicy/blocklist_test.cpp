#include "nginxpolicy/blocklist.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nv::nginxpolicy {
namespace {

// The firewall's sets and nginx's deny rules both read the list from here:
// an IPv4-mapped entry is the IPv4 address it maps, so it lands in the IPv4
// set (an IPv6 set never sees an IPv4 client) and counts once beside its
// dotted twin.
TEST(NormalizeBlocklist, OneReadingOfEveryForm) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::size_t invalid = 0;
  } cases[] = {
      {"mapped address", {"::ffff:10.9.0.2"}, {"10.9.0.2"}},
      {"mapped and dotted twins", {"::ffff:10.9.0.2", "10.9.0.2/32", " 10.9.0.2 "}, {"10.9.0.2"}},
      {"mapped network covers dotted hosts",
       {"10.1.2.3", "::ffff:10.0.0.0/104", "11.0.0.1"},
       {"10.0.0.0/8", "11.0.0.1"}},
      {"mapped whole space", {"::ffff:0:0/96", "192.0.2.1"}, {"0.0.0.0/0"}},
      {"IPv6 whole space keeps IPv4 apart", {"::/0", "192.0.2.1"}, {"192.0.2.1", "::/0"}},
      {"host bits cleared", {"192.0.2.77/24", "192.0.2.1"}, {"192.0.2.0/24"}},
      {"overlaps and repeats",
       {"10.0.0.0/9", "10.128.0.0/9", "10.0.0.0/8", "10.0.0.0/8"},
       {"10.0.0.0/8"}},
      {"refused forms",
       {"1.2.3.4/33", "010.0.0.1", "fe80::1%eth0", "::ffff:1.2.3.4/95", "1.2.3.4/08",
        "1.2.3.4\r\nadd rule", "", "  "},
       {},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NormalizedBlocklist n = NormalizeBlocklist(c.in);
    EXPECT_EQ(n.entries, c.want);
    EXPECT_EQ(n.invalid, c.invalid);
  }
  EXPECT_EQ(CanonicalCIDR(" ::ffff:192.0.2.1 "), std::optional<std::string>("192.0.2.1"));
  EXPECT_EQ(CanonicalCIDR("::ffff:192.0.2.0/120"), std::optional<std::string>("192.0.2.0/24"));
  EXPECT_EQ(CanonicalCIDR("2001:DB8::1/128"), std::optional<std::string>("2001:db8::1"));
  EXPECT_EQ(CanonicalCIDR("1.2.3.4/33"), std::nullopt);
}

// Whatever the host, no deny may hold loopback (and so neither family's
// whole space); on a host that names its own prefixes, none may meet them,
// whether the entry lies inside one or holds one.
TEST(RefusesDeny, LoopbackAlwaysAndTheHostsOwnWhenKnown) {
  const std::vector<IPPrefix> host = {*ParsePrefix("10.9.0.2"), *ParsePrefix("10.9.0.0/24"),
                                      *ParsePrefix("2001:db8::7")};
  struct Case {
    const char* entry;
    bool refused_anywhere;
    bool refused_on_host;
  } cases[] = {
      {"0.0.0.0/0", true, true},        {"::/0", true, true},
      {"127.0.0.1", true, true},        {"127.200.0.0/16", true, true},
      {"::ffff:127.0.0.1", true, true}, {"::1", true, true},
      {"126.0.0.0/7", true, true},      {"::/127", true, true},
      {"10.9.0.2", false, true},        {"10.9.0.200", false, true},
      {"10.0.0.0/8", false, true},      {"2001:db8::/32", false, true},
      {"10.9.1.0/24", false, false},    {"2001:db8::8", false, false},
      {"128.0.0.0/1", false, false},    {"192.0.2.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto p = ParsePrefix(c.entry);
    ASSERT_TRUE(p);
    EXPECT_EQ(!RefusesDeny(*p, {}).empty(), c.refused_anywhere);
    EXPECT_EQ(!RefusesDeny(*p, host).empty(), c.refused_on_host);
  }
}

}  // namespace
}  // namespace nv::nginxpolicy
