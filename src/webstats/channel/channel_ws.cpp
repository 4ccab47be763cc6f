// The WebSocket transport on Boost.Beast: one private I/O thread drives the
// connection, so the reader and the writer (different tasks) never touch the
// TLS stream at the same time; callers wait for their operation with a limit
// and close the socket when it passes. Where the environment names an HTTP
// proxy for the URL, the TCP connection is a CONNECT tunnel through it and
// TLS runs end to end with the URL's host inside the tunnel.
#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/text.h"
#include "endpoint/proxy_env.h"
#include "webstats/channel/channel.h"

namespace nv::webstats {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct ParsedURL {
  std::string host;
  std::string port;
  std::string target;
};

nv::Result<ParsedURL> ParseWSS(const std::string& url) {
  if (!url.starts_with("wss://"))
    return Fail(Errorf("websocket: refusing {}: only wss is allowed", Quote(url)));
  std::string_view rest = std::string_view(url).substr(6);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  ParsedURL u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return Fail(Errorf("websocket: bad host in {}", Quote(url)));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    u.port = after.starts_with(":") ? std::string(after.substr(1)) : "443";
  } else {
    std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    u.port = colon == std::string_view::npos ? "443" : std::string(authority.substr(colon + 1));
  }
  if (u.host.empty() || u.port.empty())
    return Fail(Errorf("websocket: bad host in {}", Quote(url)));
  return u;
}

Error ReadError(const beast::error_code& ec, const websocket::close_reason& reason) {
  // Once the peer's close frame arrived, the close is what ended the read,
  // whatever the teardown of the TLS stream reported afterwards.
  if (ec == websocket::error::closed || reason.code != websocket::close_code::none)
    return Errorf("websocket: close {} ({})", static_cast<int>(reason.code),
                  std::string(reason.reason.data(), reason.reason.size()));
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
      ec == asio::error::connection_reset)
    return Error("websocket: close 1006 (abnormal closure): unexpected EOF");
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return Error("use of closed network connection");
  if (ec.category() == beast::error_code(websocket::error::closed).category() ||
      ec == websocket::condition::protocol_violation)
    return Errorf("websocket: {}", ec.message());
  return Errorf("read: {}", ec.message());
}

class WsTransport : public Transport {
 public:
  WsTransport() : guard_(asio::make_work_guard(ioc_)), sslctx_(ssl::context::tls_client) {}

  ~WsTransport() override {
    Close();
    guard_.reset();
    if (io_.joinable()) {
      ioc_.stop();
      io_.join();
    }
  }

  Status Dial(const Context& ctx, const std::string& url, const endpoint::TLSConfig& tls,
              std::chrono::nanoseconds limit, const ProxyEnv& env) {
    auto u = ParseWSS(url);
    if (!u) return Fail(u.error());
    auto proxy = ProxyForWSS(env, u->host, u->port);
    if (!proxy) return Fail(proxy.error());
    std::string connect_req;
    if (*proxy) {
      auto req = ConnectRequest(**proxy, u->host, u->port);
      if (!req) return Fail(req.error());
      connect_req = std::move(*req);
    }
    if (auto s = endpoint::ConfigureSSLContext(tls, sslctx_.native_handle()); !s) return s;
    ws_ = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(ioc_, sslctx_);
    // The peer proven by TLS is the URL's host, whatever carries the bytes.
    if (auto s = endpoint::PrepareSSL(ws_->next_layer().native_handle(), u->host); !s) return s;
    // Messages are read in pieces; the session bounds the bytes it keeps.
    ws_->read_message_max(0);
    const std::string target = JoinHostPort(u->host, u->port);
    const std::string proxy_name = *proxy ? (*proxy)->HostPort() : "";

    // The dial runs on this thread; the I/O thread starts once it succeeded.
    // Every step is an asynchronous operation chained from the previous one,
    // so the deadline and cancellation below cover the whole dial.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    beast::error_code result;
    std::optional<Error> failure;  // a failure that is not an I/O error
    bool done = false;
    std::string step = *proxy ? "proxyconnect tcp " + proxy_name : "dial tcp";
    websocket::response_type resp;
    tcp::resolver resolver(ioc_);
    tcp::socket& sock = beast::get_lowest_layer(*ws_);
    std::string answer;  // the proxy's answer head, read up to its end and not beyond
    std::array<char, 2> piece{};

    std::function<void()> tls_step = [&] {
      step = "tls handshake";
      ws_->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) {
          result = ec, done = true;
          return;
        }
        step = "websocket handshake";
        ws_->async_handshake(resp, target, u->target,
                             [&](beast::error_code ec2) { result = ec2, done = true; });
      });
    };
    std::function<void()> read_answer = [&] {
      std::size_t need = ProxyAnswerNeed(answer);
      if (need == 0) {
        if (auto s = CheckConnectAnswer(answer, proxy_name, target); !s) {
          failure = s.error(), done = true;
          return;
        }
        tls_step();
        return;
      }
      if (answer.size() >= kMaxProxyAnswerBytes) {
        failure = Errorf("proxy {}: answer to CONNECT {} exceeds {} bytes", proxy_name, target,
                         kMaxProxyAnswerBytes);
        done = true;
        return;
      }
      need = std::min({need, piece.size(), kMaxProxyAnswerBytes - answer.size()});
      sock.async_read_some(asio::buffer(piece.data(), need),
                           [&](beast::error_code ec, std::size_t n) {
                             answer.append(piece.data(), n);
                             if (ec == asio::error::eof) {
                               failure = Errorf(
                                   "proxy {}: connection closed before the answer "
                                   "to CONNECT {}",
                                   proxy_name, target);
                               done = true;
                               return;
                             }
                             if (ec) {
                               result = ec, done = true;
                               return;
                             }
                             read_answer();
                           });
    };
    auto after_connect = [&] {
      if (!*proxy) {
        tls_step();
        return;
      }
      step = "proxy connect";
      asio::async_write(sock, asio::buffer(connect_req), [&](beast::error_code ec, std::size_t) {
        if (ec) {
          result = ec, done = true;
          return;
        }
        read_answer();
      });
    };
    const std::string& dial_host = *proxy ? (*proxy)->host : u->host;
    const std::string& dial_port = *proxy ? (*proxy)->port : u->port;
    resolver.async_resolve(
        dial_host, dial_port, [&](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec) {
            result = ec, done = true;
            return;
          }
          asio::async_connect(sock, r, [&](beast::error_code ec2, const tcp::endpoint&) {
            if (ec2) {
              result = ec2, done = true;
              return;
            }
            after_connect();
          });
        });
    bool expired = false;
    while (!done) {
      ioc_.run_one_for(std::chrono::milliseconds(20));
      if (!done && !expired && (ctx.Done() || std::chrono::steady_clock::now() >= deadline)) {
        expired = true;
        resolver.cancel();
        beast::error_code ignored;
        sock.close(ignored);
      }
    }
    ioc_.restart();
    if (expired) {
      if (ctx.Done()) return Fail(*ctx.Err());
      return Fail(Errorf(ErrorCode::kTimeout, "{}: i/o timeout", step));
    }
    if (failure) return Fail(*failure);
    if (result) {
      if (result == websocket::error::upgrade_declined)
        return Fail(Errorf("websocket: bad handshake (status {})", resp.result_int()));
      std::string detail = result.message();
      if (result.category() == asio::error::get_ssl_category()) {
        unsigned long e = static_cast<unsigned long>(result.value());
        if (ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
          long v = SSL_get_verify_result(ws_->next_layer().native_handle());
          detail = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
        }
      }
      return Fail(Errorf("{}: {}", step, detail));
    }
    ws_->text(true);
    io_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  Status Write(const Context& ctx, std::string_view frame) override {
    std::string data(frame);
    std::promise<beast::error_code> p;
    auto fut = p.get_future();
    asio::post(ioc_, [&] {
      ws_->async_write(asio::buffer(data),
                       [&](beast::error_code ec, std::size_t) { p.set_value(ec); });
    });
    if (fut.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      Close();
      fut.wait();
      return Fail(Error("write: i/o timeout", ErrorCode::kTimeout));
    }
    beast::error_code ec = fut.get();
    if (ec) {
      if (ctx.Done()) return Fail(*ctx.Err());
      return Fail(Errorf("write: {}", ec.message()));
    }
    return {};
  }

  // Returns the bytes of one read, which may be part of a message: the
  // session frames lines across messages anyway, and bounds what it keeps.
  nv::Result<std::string> Read(const Context& ctx, std::chrono::nanoseconds timeout) override {
    std::string chunk(kReadChunk, '\0');
    std::size_t got = 0;
    std::promise<beast::error_code> p;
    auto fut = p.get_future();
    asio::post(ioc_, [&] {
      ws_->async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
        got = n;
        p.set_value(ec);
      });
    });
    if (fut.wait_for(timeout) == std::future_status::timeout) {
      Close();
      fut.wait();
      if (ctx.Done()) return Fail(*ctx.Err());
      return Fail(Error("read: i/o timeout", ErrorCode::kTimeout));
    }
    beast::error_code ec = fut.get();
    if (ec) {
      if (ctx.Done()) return Fail(*ctx.Err());
      return Fail(ReadError(ec, ws_->reason()));
    }
    chunk.resize(got);
    return chunk;
  }

  // Closes the socket without a closing handshake; safe from any thread.
  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
    });
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  ssl::context sslctx_;
  std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> ws_;
  std::thread io_;
  std::atomic<bool> closed_{false};
};

}  // namespace

nv::Result<std::unique_ptr<Transport>> DialWebSocket(const Context& ctx, const std::string& url,
                                                     const endpoint::TLSConfig& tls,
                                                     std::chrono::nanoseconds handshake_timeout) {
  auto t = std::make_unique<WsTransport>();
  if (auto s = t->Dial(ctx, url, tls, handshake_timeout, ProxyEnvFromProcess()); !s)
    return Fail(s.error());
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace nv::webstats
