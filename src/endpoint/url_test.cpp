#include "endpoint/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nv::endpoint {
namespace {

using ::testing::HasSubstr;

TEST(ParseURL, Parts) {
  struct Case {
    std::string url;
    bool any_scheme;
    URLParts want;
  };
  const std::vector<Case> cases = {
      {"https://cp.example.com/v1/x?a=b#frag",
       false,
       {"https", "cp.example.com", "", false, "", "", "/v1/x?a=b"}},
      {"HTTPS://cp.example.com:8443",
       false,
       {"https", "cp.example.com", "8443", false, "", "", "/"}},
      {"wss://[2001:db8::1]:443/v1/webstats/channel",
       true,
       {"wss", "2001:db8::1", "443", false, "", "", "/v1/webstats/channel"}},
      {"http://node%40edge:p%3Ass@proxy.corp:3128",
       false,
       {"http", "proxy.corp", "3128", true, "node%40edge", "p%3Ass", "/"}},
      {"http://user@proxy.corp", false, {"http", "proxy.corp", "", true, "user", "", "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseURL(c.url, c.any_scheme);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->has_user, c.want.has_user);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->target, c.want.target);
  }
}

TEST(ParseURL, Refusals) {
  struct Case {
    std::string url;
    bool any_scheme;
    URLRefusal::Kind kind;
  };
  const std::vector<Case> cases = {
      {"wss://cp.example.com/", false, URLRefusal::kScheme},
      {"http://h:99999", false, URLRefusal::kPort},
      {"http://:3128", false, URLRefusal::kNoHost},
      {"http://pro xy:3128", false, URLRefusal::kBadHost},
      {"http://[::1:3128", false, URLRefusal::kIPv6},
      {"wss://", true, URLRefusal::kNoHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto split = SplitURL(c.url, c.any_scheme);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().kind, c.kind);
    EXPECT_FALSE(split.error().reason.empty());
    auto parsed = ParseURL(c.url, c.any_scheme);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().Is(ErrorCode::kInvalid));
    EXPECT_EQ(parsed.error().message(), "parse \"" + c.url + "\": " + split.error().reason);
  }
}

TEST(JoinHostPort, BracketsIPv6Only) {
  EXPECT_EQ(JoinHostPort("cp.example.com", "443"), "cp.example.com:443");
  EXPECT_EQ(JoinHostPort("192.0.2.1", "80"), "192.0.2.1:80");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "8443"), "[2001:db8::1]:8443");
}

}  // namespace
}  // namespace nv::endpoint
