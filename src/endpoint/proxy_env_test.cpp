#include "endpoint/proxy_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "testing/temp_root.h"

namespace nv::endpoint {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct DecisionCase {
  const char* name;
  std::string proxy;
  std::string no_proxy;
  std::string host;
  std::string port;
  std::string want;  // "direct", the proxy's "host:port", or "error: <fragment>"
};

TEST(ProxyForWSS, DecidesFromEnvironmentValues) {
  const std::string p = "proxy.corp:3128";
  const std::vector<DecisionCase> cases = {
      {"no proxy set", "", "", "cp.example.com", "443", "direct"},
      {"blank proxy", "  ", "", "cp.example.com", "443", "direct"},
      {"no scheme means http", p, "", "cp.example.com", "443", "proxy.corp:3128"},
      {"default proxy port", "http://proxy.corp", "", "cp.example.com", "443", "proxy.corp:80"},
      {"scheme in capitals", "HTTP://proxy.corp:8080/", "", "cp.example.com", "443",
       "proxy.corp:8080"},
      {"IPv6 proxy", "http://[fd00::1]:3128", "", "cp.example.com", "443", "[fd00::1]:3128"},
      {"star exempts all", p, "*", "cp.example.com", "443", "direct"},
      {"name matches itself", p, "example.com", "example.com", "443", "direct"},
      {"name matches subdomains", p, "example.com", "a.cp.example.com", "443", "direct"},
      {"name is no bare suffix", p, "example.com", "notexample.com", "443", "proxy.corp:3128"},
      {"leading dot: subdomains", p, ".example.com", "cp.example.com", "443", "direct"},
      {"leading dot: not the name", p, ".example.com", "example.com", "443", "proxy.corp:3128"},
      {"star-dot like leading dot", p, "*.example.com", "cp.example.com", "443", "direct"},
      {"star-dot not the name", p, "*.example.com", "example.com", "443", "proxy.corp:3128"},
      {"trimmed, any case", p, " foo.org ,  EXAMPLE.com ", "CP.Example.COM", "443", "direct"},
      {"empty entries ignored", p, " , ,,", "cp.example.com", "443", "proxy.corp:3128"},
      {"name with matching port", p, "example.com:443", "cp.example.com", "443", "direct"},
      {"name with other port", p, "example.com:8443", "cp.example.com", "443", "proxy.corp:3128"},
      {"IP exact", p, "192.168.1.5", "192.168.1.5", "443", "direct"},
      {"IP is no prefix", p, "192.168.1.5", "192.168.1.50", "443", "proxy.corp:3128"},
      {"IP with port", p, "192.168.1.5:443", "192.168.1.5", "443", "direct"},
      {"IP with other port", p, "192.168.1.5:8443", "192.168.1.5", "443", "proxy.corp:3128"},
      {"CIDR inside", p, "10.0.0.0/8", "10.200.3.4", "443", "direct"},
      {"CIDR outside", p, "10.0.0.0/8", "11.0.0.1", "443", "proxy.corp:3128"},
      {"CIDR with port", p, "10.0.0.0/8:8443", "10.1.1.1", "443", "proxy.corp:3128"},
      {"IPv6 CIDR inside", p, "2001:db8::/32", "2001:db8:5::1", "443", "direct"},
      {"IPv6 CIDR outside", p, "2001:db8::/32", "2001:db9::1", "443", "proxy.corp:3128"},
      {"bare IPv6", p, "2001:db8::1", "2001:db8::1", "443", "direct"},
      {"bracketed IPv6 with port", p, "[2001:db8::1]:443", "2001:db8::1", "443", "direct"},
      {"IPv4 entry, mapped host", p, "192.0.2.7", "::ffff:192.0.2.7", "443", "direct"},
      {"localhost never", p, "", "localhost", "443", "direct"},
      {"LOCALHOST never", p, "", "LocalHost", "443", "direct"},
      {"not localhost", p, "", "localhost.example", "443", "proxy.corp:3128"},
      {"loopback v4 never", p, "", "127.3.2.1", "443", "direct"},
      {"loopback v6 never", p, "", "::1", "443", "direct"},
      {"mapped loopback never", p, "", "::ffff:127.0.0.1", "443", "direct"},
      {"other scheme refused", "socks5://h:1080", "", "cp.example.com", "443",
       "error: proxy scheme \"socks5\" is not supported"},
      {"https proxy refused", "https://h:3128", "", "cp.example.com", "443",
       "error: proxy scheme \"https\""},
      {"bad port", "http://h:99999", "", "cp.example.com", "443", "error: invalid port"},
      {"zero port", "http://h:0", "", "cp.example.com", "443", "error: invalid port"},
      {"missing host", "http://:3128", "", "cp.example.com", "443", "error: missing host"},
      {"unclosed bracket", "http://[::1:3128", "", "cp.example.com", "443", "error: missing ']'"},
      {"space in host", "http://pro xy:3128", "", "cp.example.com", "443",
       "error: invalid character"},
      {"unusable but exempt", "socks5://h:1080", "example.com", "cp.example.com", "443", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProxyForWSS(ProxyEnv{c.proxy, "HTTPS_PROXY", c.no_proxy}, c.host, c.port);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(c.want.substr(7)));
      EXPECT_THAT(got.error().message(), HasSubstr("HTTPS_PROXY"));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->has_value() ? (*got)->HostPort() : "direct", c.want);
  }
}

TEST(ProxyEnvFromProcess, UpperCaseFirstEmptyCountsAsUnset) {
  struct Case {
    std::string upper, lower, no_upper, no_lower;
    std::string want_proxy, want_var, want_no;
  };
  const std::vector<Case> cases = {
      {"http://a:1", "http://b:2", "x.org", "y.org", "http://a:1", "HTTPS_PROXY", "x.org"},
      {"", "http://b:2", "", "y.org", "http://b:2", "https_proxy", "y.org"},
      {"", "", "", "", "", "", ""},
  };
  // HTTP_PROXY applies to plain http URLs, never to the channel's wss URL.
  testing::ScopedEnv http("HTTP_PROXY", "http://plain:8080");
  for (const auto& c : cases) {
    testing::ScopedEnv a("HTTPS_PROXY", c.upper), b("https_proxy", c.lower),
        d("NO_PROXY", c.no_upper), e("no_proxy", c.no_lower);
    ProxyEnv env = ProxyEnvFromProcess();
    EXPECT_EQ(env.proxy, c.want_proxy);
    EXPECT_EQ(env.proxy_var, c.want_var);
    EXPECT_EQ(env.no_proxy, c.want_no);
  }
}

TEST(ParseProxyURL, CredentialsArePercentDecodedAndNeverPrinted) {
  auto p = ParseProxyURL("http://node%40edge:p%3Ass%20w@proxy.corp:3128/ignored");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->has_user);
  EXPECT_EQ(p->username, "node@edge");
  EXPECT_EQ(p->password, "p:ss w");
  EXPECT_EQ(p->HostPort(), "proxy.corp:3128");

  auto user_only = ParseProxyURL("user@proxy.corp");
  ASSERT_TRUE(user_only.has_value());
  EXPECT_TRUE(user_only->has_user);
  EXPECT_EQ(user_only->username, "user");
  EXPECT_EQ(user_only->password, "");

  // Broken values with secrets in them: the message names the problem and
  // keeps the host, but neither the user nor the password.
  for (std::string v : {"http://admin:s3cret@proxy.corp:99999", "http://admin:s3c%zzret@proxy.corp",
                        "http://admin:s3cret/@proxy.corp:x", "admin:s3cret@pro xy"}) {
    SCOPED_TRACE(v);
    auto bad = ParseProxyURL(v);
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().message(), HasSubstr("invalid proxy address"));
    EXPECT_THAT(bad.error().message(), Not(HasSubstr("s3c")));
    EXPECT_THAT(bad.error().message(), Not(HasSubstr("admin")));
  }
}

TEST(ConnectRequest, NamesTargetAndCarriesBasicCredentials) {
  auto p = ParseProxyURL("http://node%40edge:p%3Ass%20w@proxy.corp:3128");
  ASSERT_TRUE(p.has_value());
  auto req = ConnectRequest(*p, "cp.nv.test", "8443");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(*req,
            "CONNECT cp.nv.test:8443 HTTP/1.1\r\nHost: cp.nv.test:8443\r\n"
            "Proxy-Authorization: Basic " +
                base64::Encode("node@edge:p:ss w") + "\r\n\r\n");

  auto anon = ParseProxyURL("proxy.corp:3128");
  ASSERT_TRUE(anon.has_value());
  auto v6 = ConnectRequest(*anon, "2001:db8::1", "443");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");

  // A host that would add header lines is refused, not sent.
  EXPECT_FALSE(ConnectRequest(*anon, "cp.nv.test\r\nX-Evil: 1", "443").has_value());
  EXPECT_FALSE(ConnectRequest(*anon, "cp.nv.test", "443 HTTP/1.0").has_value());
}

// Whatever pieces the answer arrives in, the head is taken up to its end
// and not a byte further: what follows belongs to the tunnel.
TEST(ConnectAnswer, NeverTakesPastTheHead) {
  const std::vector<std::string> heads = {
      "HTTP/1.1 200 Connection established\r\n\r\n",
      "HTTP/1.1 200 OK\r\nVia: 1.1 proxy\r\nX-A: b\r\n\r\n",
      "HTTP/1.0 200 OK\n\n",
      "HTTP/1.1 200 OK\r\nVia: x\n\r\n",
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\n",
  };
  const std::vector<std::string> tails = {"", "\r\n\r\n", "\n", "\x16\x03\x01\x02\x00",
                                          "abc\r\n\r\n"};
  for (const auto& head : heads) {
    for (const auto& tail : tails) {
      for (std::size_t piece :
           {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(Quote(head + tail) + " in pieces of " + std::to_string(piece));
        std::string wire = head + tail;
        ConnectAnswer answer("127.0.0.1:3128", "cp.nv.test:443");
        std::size_t consumed = 0;
        // Like a socket peek: what has arrived so far, offered again until taken.
        std::size_t arrived = 0;
        while (!answer.Done()) {
          ASSERT_LT(consumed, wire.size()) << "asked for more after the whole head";
          arrived = std::min(wire.size(), std::max(arrived, consumed) + piece);
          auto taken = answer.Offer(std::string_view(wire).substr(consumed, arrived - consumed));
          ASSERT_TRUE(taken.has_value()) << taken.error().message();
          consumed += *taken;
        }
        EXPECT_EQ(consumed, head.size());
      }
    }
  }
}

TEST(ConnectAnswer, OnlyTwoHundredsOpenTheTunnel) {
  struct Case {
    std::string head;
    std::string want;  // "" for success, else a fragment of the error
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\n\n", ""},
      {"HTTP/1.1 200 OK\r\nVia: x\n\r\n", ""},
      {"HTTP/1.1 204 \r\n\r\n", ""},
      {"HTTP/1.1 299 Whatever\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy 127.0.0.1:3128 refused CONNECT cp.nv.test:443: \"HTTP/1.1 407 Proxy Authentication "
       "Required\""},
      {"HTTP/1.1 403 Forbidden\r\nVia: x\r\n\r\n",
       "refused CONNECT cp.nv.test:443: \"HTTP/1.1 403"},
      {"HTTP/1.1 302 Found\r\n\r\n", "\"HTTP/1.1 302 Found\""},
      {"HTTP/1.1 101 Switching\r\n\r\n", "\"HTTP/1.1 101 Switching\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed answer to CONNECT"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed answer"},
      {"HTTP/1.1 099 Low\r\n\r\n", "malformed answer"},
      {"SSH-2.0-OpenSSH\r\n\r\n",
       "proxy 127.0.0.1:3128: malformed answer to CONNECT "
       "cp.nv.test:443: \"SSH-2.0-OpenSSH\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed answer"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed answer"},
      {"\r\n\r\n", "malformed answer"},
      {"HTTP/1.1 200 OK\r\n" + std::string(9000, 'x'),
       "answer to CONNECT cp.nv.test:443 "
       "exceeds 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.head));
    ConnectAnswer answer("127.0.0.1:3128", "cp.nv.test:443");
    Status verdict;
    std::size_t consumed = 0;
    while (verdict && !answer.Done() && consumed < c.head.size()) {
      auto taken = answer.Offer(std::string_view(c.head).substr(consumed));
      if (!taken) {
        verdict = Fail(taken.error());
      } else {
        consumed += *taken;
      }
    }
    if (verdict && answer.Done()) verdict = answer.Check();
    if (verdict && !answer.Done()) verdict = Fail(answer.Closed());
    if (c.want.empty()) {
      EXPECT_TRUE(verdict.has_value()) << verdict.error().message();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_THAT(verdict.error().message(), HasSubstr(c.want));
    }
  }
}

}  // namespace
}  // namespace nv::endpoint
