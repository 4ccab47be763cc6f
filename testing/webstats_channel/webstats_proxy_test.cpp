// The channel's WebSocket through an HTTP CONNECT proxy on loopback. The
// channel dials a host name ("cp.nv.test") that only the proxy "resolves":
// it tunnels every request to the fake gateway on 127.0.0.1, so no name is
// ever looked up. Only "ws" mode is used: the long-poll fallback goes direct
// and would look the name up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "endpoint/tls.h"
#include "fakecp/connect_proxy.h"
#include "fakecp/server.h"
#include "fakecp/webstats_gateway.h"
#include "testing/temp_root.h"
#include "webstats/channel/channel.h"
#include "testing/fast_clock.h"
#include "testing/wait.h"
#include "webstats/channel/channel_test_util.h"

namespace nv::webstats {
namespace {

using namespace std::chrono_literals;
using fakecp::ConnectProxy;
using fakecp::ConnectProxyOptions;
using fakecp::FakeControlPlane;
using fakecp::WebstatsGateway;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHost[] = "cp.nv.test";

using nv::testing::Eventually;

class ProxiedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever the host's environment says, only what a test sets applies.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      env_.push_back(std::make_unique<testing::ScopedEnv>(name, ""));
  }

  void TearDown() override {
    // The channel reads the environment while it dials: stop it before the
    // variables are restored.
    ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
  }

  void StartGateway(std::vector<std::string> dns_names) {
    fakecp::Options o;
    o.server_dns_names = std::move(dns_names);
    auto cp = FakeControlPlane::Start(std::move(o));
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    cp_ = std::move(*cp);
    gw_ = std::make_unique<WebstatsGateway>(*cp_);
    auto pair = cp_->IssueNodeCertificate("node-7");
    ASSERT_TRUE(pair.has_value());
    auto roots = endpoint::ServerRoots(cp_->ca().cert_pem());
    ASSERT_TRUE(roots.has_value());
    tls_ = endpoint::TLSConfig{pair->cert_pem, pair->key_pem, *roots};
  }

  void StartProxy(ConnectProxyOptions o = {}) {
    o.upstream_port = cp_->port();
    auto p = ConnectProxy::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    proxy_ = std::move(*p);
  }

  void SetEnv(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }

  std::string Target() const { return std::string(kHost) + ":" + std::to_string(cp_->port()); }
  std::string NamedURL() const { return "wss://" + Target() + "/v1/webstats/channel"; }

  void RunChannel() {
    ChannelOptions o;
    o.Engine = engine_;
    o.BaseURL = "https://" + Target();
    o.TLSConfig = tls_;
    o.NodeIDFunc = [] { return "node-7"; };
    o.Mode = "ws";
    o.Logger = &log_.logger;
    ch_ = NewChannel(clock_, o);  // reconnect delays of 10 to 30 ms
    runner_ = std::jthread([this] { ch_->Run(ctx_); });
  }

  testing::FastClock clock_{25};
  std::shared_ptr<testutil::FakeEngine> engine_ = std::make_shared<testutil::FakeEngine>();
  testutil::LogLines log_;
  std::unique_ptr<FakeControlPlane> cp_;
  std::unique_ptr<WebstatsGateway> gw_;
  std::unique_ptr<ConnectProxy> proxy_;
  endpoint::TLSConfig tls_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::shared_ptr<Channel> ch_;
  Context ctx_ = Context().WithCancel();
  std::jthread runner_;
};

TEST_F(ProxiedChannel, SessionRunsThroughTheTunnel) {
  StartGateway({kHost});
  StartProxy();
  SetEnv("HTTPS_PROXY", proxy_->URL());
  SetEnv("HTTP_PROXY", "http://127.0.0.1:1");  // for http URLs only: must not be used
  RunChannel();

  auto hello = gw_->WaitFrame("hello");
  ASSERT_TRUE(hello.has_value()) << log_.All();
  EXPECT_EQ(nlohmann::json::parse(*hello)["node_id"], "node-7");
  EXPECT_EQ(gw_->LastClientCN(), "node-7");  // mutual TLS ran end to end inside the tunnel
  EXPECT_TRUE(Eventually([&] { return ch_->Connected(); }));
  EXPECT_TRUE(log_.Has("webstats channel: connected to " + NamedURL() + " as node node-7"))
      << log_.All();
  gw_->Send(R"({"v":1,"type":"ping","ts":"via-proxy"})"
            "\n");
  auto pong = gw_->WaitFrame("pong");
  ASSERT_TRUE(pong.has_value()) << log_.All();
  EXPECT_EQ(nlohmann::json::parse(*pong)["ts"], "via-proxy");

  auto seen = proxy_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "CONNECT " + Target() + " HTTP/1.1");
  EXPECT_EQ(seen[0].Header("host"), Target());
  EXPECT_EQ(seen[0].Header("proxy-authorization"), "");
  EXPECT_EQ(proxy_->Tunnels(), 1);
}

TEST_F(ProxiedChannel, ProxyCredentialsGoAsBasicAuthorization) {
  StartGateway({kHost});
  // An answer head with header lines, ended by a bare line feed pair.
  ConnectProxyOptions o;
  o.ok_answer = "HTTP/1.0 200 OK\r\nVia: 1.1 test-proxy\r\nProxy-Agent: t\n\n";
  StartProxy(o);
  SetEnv("https_proxy",
         "http://node%40edge:p%3Ass%20w@127.0.0.1:" + std::to_string(proxy_->port()));
  RunChannel();

  ASSERT_TRUE(gw_->WaitFrame("hello").has_value()) << log_.All();
  auto seen = proxy_->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].Header("proxy-authorization"), "Basic " + base64::Encode("node@edge:p:ss w"));
}

TEST_F(ProxiedChannel, RefusedTunnelFailsTheDialWithTheStatusLineOnly) {
  StartGateway({kHost});
  struct Case {
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
       "refused CONNECT " + Target() + ": \"HTTP/1.1 407 Proxy Authentication Required\""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n",
       "refused CONNECT " + Target() + ": \"HTTP/1.1 403 Forbidden\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ConnectProxyOptions o;
    o.refuse_answer = c.answer;
    StartProxy(o);
    testing::ScopedEnv env("HTTPS_PROXY",
                           "http://admin:s3cret@127.0.0.1:" + std::to_string(proxy_->port()));
    auto t = DialWebSocket(Context(), NamedURL(), tls_, 5s);
    ASSERT_FALSE(t.has_value());
    const std::string msg = t.error().message();
    EXPECT_THAT(msg, HasSubstr("proxy 127.0.0.1:" + std::to_string(proxy_->port())));
    EXPECT_THAT(msg, HasSubstr(c.want));
    EXPECT_THAT(msg, Not(HasSubstr("s3cret")));
    EXPECT_THAT(msg, Not(HasSubstr(base64::Encode("admin:s3cret"))));
    ASSERT_EQ(proxy_->Requests().size(), 1u);
    EXPECT_EQ(proxy_->Requests()[0].Header("proxy-authorization"),
              "Basic " + base64::Encode("admin:s3cret"));
  }
  EXPECT_EQ(gw_->WebSocketSessions(), 0);
}

TEST_F(ProxiedChannel, RefusalEndsTheChannelSessionAndIsLoggedWithoutSecrets) {
  StartGateway({kHost});
  ConnectProxyOptions o;
  o.refuse_answer = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
  StartProxy(o);
  SetEnv("HTTPS_PROXY", "http://admin:s3cret@127.0.0.1:" + std::to_string(proxy_->port()));
  RunChannel();
  ASSERT_TRUE(Eventually([&] { return ch_->Reconnects() >= 2; })) << log_.All();
  EXPECT_TRUE(log_.Has("webstats channel: session ended: dial " + NamedURL() +
                       ": proxy 127.0.0.1:" + std::to_string(proxy_->port()) + " refused CONNECT " +
                       Target() + ": \"HTTP/1.1 407 Proxy Authentication Required\" — redialing"))
      << log_.All();
  EXPECT_THAT(log_.All(), Not(HasSubstr("s3cret")));
  EXPECT_FALSE(ch_->Connected());
  EXPECT_TRUE(gw_->Frames().empty());
}

// A proxy that misbehaves fails the dial within its limit, with a reason.
TEST_F(ProxiedChannel, BrokenProxiesFailTheDial) {
  StartGateway({kHost});
  struct Case {
    const char* name;
    ConnectProxyOptions options;
    bool closed_port = false;
    std::string want;
  };
  ConnectProxyOptions endless;
  endless.ok_answer = "HTTP/1.1 200 OK\r\n" + std::string(9000, 'x');
  ConnectProxyOptions early_close;
  early_close.refuse_answer = "HTTP/1.1 200 OK\r\n";  // then the connection closes
  ConnectProxyOptions not_http;
  not_http.refuse_answer = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
  ConnectProxyOptions silent;
  silent.silent = true;
  const std::vector<Case> cases = {
      {"endless head", endless, false, "exceeds 8192 bytes"},
      {"closed before the end of the head", early_close, false,
       "connection closed before the answer to CONNECT"},
      {"not HTTP", not_http, false, "malformed answer to CONNECT " + Target()},
      {"silent", silent, false, "proxy connect: i/o timeout"},
      {"nothing listening", {}, true, "proxyconnect tcp 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartProxy(c.options);
    if (c.closed_port) proxy_->Close();
    testing::ScopedEnv env("HTTPS_PROXY", proxy_->URL());
    auto start = std::chrono::steady_clock::now();
    auto t = DialWebSocket(Context(), NamedURL(), tls_, 1500ms);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().message(), HasSubstr(c.want));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    proxy_.reset();
  }
}

TEST_F(ProxiedChannel, CancellationEndsADialThatTheProxyHolds) {
  StartGateway({kHost});
  ConnectProxyOptions o;
  o.silent = true;
  StartProxy(o);
  SetEnv("HTTPS_PROXY", proxy_->URL());
  Context ctx = Context().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto t = DialWebSocket(ctx, NamedURL(), tls_, 60s);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(ErrorCode::kCancelled)) << t.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The tunnel carries bytes only: the gateway's certificate must still name
// the URL's host, not the proxy's address.
TEST_F(ProxiedChannel, CertificateMustNameTheURLHostThroughTheTunnel) {
  StartGateway({});  // the certificate names localhost, 127.0.0.1 and ::1 only
  StartProxy();
  SetEnv("HTTPS_PROXY", proxy_->URL());
  auto t = DialWebSocket(Context(), NamedURL(), tls_, 5s);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message(), HasSubstr("tls handshake: certificate verify failed"));
  EXPECT_EQ(proxy_->Tunnels(), 1);
  EXPECT_EQ(gw_->WebSocketSessions(), 0);
}

TEST_F(ProxiedChannel, LoopbackAndExemptHostsGoDirect) {
  StartGateway({kHost});
  StartProxy();
  SetEnv("HTTPS_PROXY", proxy_->URL());
  SetEnv("NO_PROXY", "example.org");
  // cp_->URL() names 127.0.0.1: loopback never goes through the proxy.
  auto t = DialWebSocket(Context(), ChannelURL(cp_->URL()), tls_, 5s);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  (*t)->Close();
  EXPECT_TRUE(proxy_->Requests().empty());
  EXPECT_TRUE(Eventually([&] { return gw_->WebSocketSessions() == 1; }));
}

}  // namespace
}  // namespace nv::webstats
