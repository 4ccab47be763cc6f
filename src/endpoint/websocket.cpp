// One private I/O thread drives an established connection, so the reader
// and the writer (different tasks) never touch the TLS stream at the same
// time; callers wait for their operation with a limit and close the socket
// when it passes. The dial runs on the caller's thread before that thread
// starts.
#include "endpoint/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/text.h"
#include "dnscheck/dial.h"
#include "endpoint/url.h"
#include "transfer/transfer.h"

namespace nv::endpoint {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kWriteLimit = std::chrono::seconds(10);
// Once a timed-out operation's socket is closed, its handler runs at once.
// Should the I/O thread be held, the caller (and a stop) waits no longer
// than this: the operation, which shares its buffers with its handler, is
// left behind and the connection is not used again.
constexpr auto kAbandonLimit = std::chrono::seconds(2);
// Dial steps poll the deadline and the context this often.
constexpr auto kDialPoll = std::chrono::milliseconds(20);

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// The TLS layer under the WebSocket. Once a close frame went out (the node's
// answer to the peer's close, or its own close after the peer broke the
// protocol), Beast tears a TLS stream down by waiting for the peer's
// close_notify, which a peer that has stopped reading never sends: the read
// that saw the close would return only at its deadline. This layer's
// teardown closes the socket as soon as the close frame is written.
class TlsLayer : public ssl::stream<tcp::socket> {
 public:
  using ssl::stream<tcp::socket>::stream;
};

void teardown(beast::role_type, TlsLayer& s, beast::error_code& ec) {
  beast::error_code ignored;
  s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  s.next_layer().close(ec);
}

template <class Handler>
void async_teardown(beast::role_type role, TlsLayer& s, Handler&& handler) {
  beast::error_code ec;
  teardown(role, s, ec);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

using Stream = websocket::stream<TlsLayer>;

// A close or a breach of the protocol ends the connection for good:
// kUnavailable, which callers that may take another route act on.
Error ReadError(const beast::error_code& ec, const websocket::close_reason& reason) {
  // Once the peer's close frame arrived, the close is what ended the read,
  // whatever the teardown of the TLS stream reported afterwards.
  if (ec == websocket::error::closed || reason.code != websocket::close_code::none)
    return Errorf(ErrorCode::kUnavailable, "websocket: close {} ({})",
                  static_cast<int>(reason.code),
                  std::string(reason.reason.data(), reason.reason.size()));
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
      ec == asio::error::connection_reset)
    return Error("websocket: close 1006 (abnormal closure): unexpected EOF",
                 ErrorCode::kUnavailable);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return Error("use of closed network connection");
  if (ec.category() == beast::error_code(websocket::error::closed).category() ||
      ec == websocket::condition::protocol_violation)
    return Errorf(ErrorCode::kUnavailable, "websocket: {}", ec.message());
  return Errorf("read: {}", ec.message());
}

// Where a dial goes: the URL's host, and the proxy that carries it, if any.
struct Route {
  URLParts url;  // port filled in
  std::optional<ProxyURL> proxy;
  std::string target;           // the URL's "host:port"
  std::string proxy_name;       // the proxy's "host:port", for messages
  std::string connect_request;  // what asks the proxy for the tunnel

  const std::string& DialHost() const { return proxy ? proxy->host : url.host; }
  const std::string& DialPort() const { return proxy ? proxy->port : url.port; }
};

Result<Route> RouteFor(const std::string& url, const ProxyEnv& env) {
  auto u = ParseURL(url, /*any_scheme=*/true);
  if (!u) return Fail(u.error());
  if (u->scheme != "wss")
    return Fail(
        Errorf("websocket: refusing {}: only wss is allowed", Quote(transfer::RedactURL(url))));
  if (u->host.empty()) {
    return Fail(Errorf("websocket: bad host in {}", Quote(transfer::RedactURL(url))));
  }
  if (u->port.empty()) u->port = "443";
  Route r;
  r.url = std::move(*u);
  r.target = JoinHostPort(r.url.host, r.url.port);
  auto proxy = ProxyForWSS(env, r.url.host, r.url.port);
  if (!proxy) return Fail(proxy.error());
  r.proxy = std::move(*proxy);
  if (r.proxy) {
    auto request = ConnectRequest(*r.proxy, r.url.host, r.url.port);
    if (!request) return Fail(request.error());
    r.connect_request = std::move(*request);
    r.proxy_name = r.proxy->HostPort();
  }
  return r;
}

}  // namespace

struct WebSocket::Conn {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  ssl::context sslctx{ssl::context::tls_client};
  std::unique_ptr<Stream> ws;
  std::atomic<bool> closed{false};
  // An operation was left behind (see kAbandonLimit): nothing else may start.
  std::atomic<bool> abandoned{false};
  // Set by the I/O thread as it ends.
  std::shared_ptr<std::promise<void>> io_ended = std::make_shared<std::promise<void>>();
  std::jthread io;  // last: stopped and joined before the rest goes

  ~Conn() {
    Close();
    guard.reset();
    if (io.joinable()) {
      io.request_stop();
      io.join();
    }
  }

  tcp::socket& Socket() { return beast::get_lowest_layer(*ws); }

  void Start() {
    io = std::jthread([this, ended = io_ended](std::stop_token stop) {
      {
        std::stop_callback on_stop(stop, [this] { ioc.stop(); });
        ioc.run();
      }
      ended->set_value();
    });
  }

  // Stops the I/O thread and waits a bounded time for it; false when it
  // is still held (the connection must then outlive it).
  bool StopWithin(std::chrono::nanoseconds limit) {
    if (!io.joinable()) return true;
    auto ended = io_ended->get_future();
    io.request_stop();
    if (ended.wait_for(limit) != std::future_status::ready) return false;
    io.join();
    return true;
  }

  void Close() {
    if (closed.exchange(true)) return;
    asio::post(ioc, [this] {
      beast::error_code ignored;
      if (ws) Socket().close(ignored);
    });
  }
};

namespace {

// One dial. Its steps run one after the other on the connection's I/O
// context (no thread drives it yet), each waited for against the one
// deadline of the whole dial and the caller's context.
class Dialer {
 public:
  Dialer(WebSocket::Conn& c, const Context& ctx, std::chrono::nanoseconds limit)
      : c_(c),
        ctx_(ctx),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)) {}

  Status Run(const Route& r, const TLSConfig& tls) {
    if (auto s = PrepareTLS(r, tls); !s) return s;
    step_ = r.proxy ? "proxyconnect tcp " + r.proxy_name : "dial tcp";
    if (auto s = Connect(r.DialHost(), r.DialPort()); !s) return s;
    if (r.proxy) {
      step_ = "proxy connect";
      if (auto s = OpenTunnel(r); !s) return s;
    }
    step_ = "tls handshake";
    if (auto s = Await([&](auto done) {
          c_.ws->next_layer().async_handshake(ssl::stream_base::client, done);
        });
        !s)
      return s;
    step_ = "websocket handshake";
    if (auto s = Await(
            [&](auto done) { c_.ws->async_handshake(response_, r.target, r.url.target, done); });
        !s)
      return s;
    c_.ioc.restart();
    c_.ws->text(true);
    return {};
  }

 private:
  using Done = std::function<void(beast::error_code)>;

  Status PrepareTLS(const Route& r, const TLSConfig& tls) {
    if (auto s = ConfigureSSLContext(tls, c_.sslctx.native_handle()); !s) return s;
    c_.ws = std::make_unique<Stream>(c_.ioc, c_.sslctx);
    // The peer proven by TLS is the URL's host, whatever carries the bytes.
    if (auto s = PrepareSSL(c_.ws->next_layer().native_handle(), r.url.host); !s) return s;
    // Messages are read in pieces; the caller bounds the bytes it keeps.
    c_.ws->read_message_max(0);
    return {};
  }

  // The one TCP dial of the node, bounded by this dial's deadline and the
  // caller's context; the connected socket is then driven by asio.
  Status Connect(const std::string& host, const std::string& port) {
    auto fd = dnscheck::DialTCP(ctx_.WithDeadline(deadline_), host, port);
    if (!fd) {
      if (ctx_.Done()) return Fail(*ctx_.Err());
      if (fd.error().Is(ErrorCode::kTimeout))
        return Fail(Errorf(ErrorCode::kTimeout, "{}: i/o timeout", step_));
      return Fail(Wrap(fd.error(), "{}", step_));
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len);
    beast::error_code ec;
    c_.Socket().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->get(), ec);
    if (ec) return Fail(StepError(ec));
    fd->release();
    return {};
  }

  // Asks the proxy for a tunnel to the URL's host and reads its answer. The
  // answer is peeked at and only the bytes of its head are consumed, so the
  // TLS handshake that follows finds whatever the proxy sent after it.
  Status OpenTunnel(const Route& r) {
    if (auto s = Await([&](Done done) {
          asio::async_write(c_.Socket(), asio::buffer(r.connect_request),
                            [done](beast::error_code ec, std::size_t) { done(ec); });
        });
        !s)
      return s;
    ConnectAnswer answer(r.proxy_name, r.target);
    std::string buf(kMaxProxyAnswerBytes, '\0');
    while (!answer.Done()) {
      std::size_t peeked = 0;
      if (answer.Room() > 0) {
        beast::error_code ec;
        if (auto s = Await(
                [&](Done done) {
                  c_.Socket().async_receive(asio::buffer(buf.data(), answer.Room()),
                                            tcp::socket::message_peek,
                                            [&peeked, done](beast::error_code e, std::size_t n) {
                                              peeked = n;
                                              done(e);
                                            });
                },
                &ec);
            !s) {
          if (ec == asio::error::eof) return Fail(answer.Closed());
          return s;
        }
      }
      auto taken = answer.Offer(std::string_view(buf.data(), peeked));
      if (!taken) return Fail(taken.error());
      if (*taken == 0) continue;
      if (auto s = Await([&](Done done) {
            asio::async_read(c_.Socket(), asio::buffer(buf.data(), *taken),
                             [done](beast::error_code e, std::size_t) { done(e); });
          });
          !s)
        return s;
    }
    return answer.Check();
  }

  // Starts one asynchronous operation and runs the I/O context until it
  // completed. Past the deadline, or once the context ends, the socket is
  // closed so that the operation ends, and the step fails with its time-out
  // or the context's error. An I/O error fails the step too; *io_error, when
  // given, receives it.
  Status Await(const std::function<void(Done)>& start, beast::error_code* io_error = nullptr) {
    bool finished = false;
    beast::error_code ec;
    start([&](beast::error_code e) {
      ec = e;
      finished = true;
    });
    bool expired = false;
    while (!finished) {
      c_.ioc.run_one_for(kDialPoll);
      if (!finished && !expired && (ctx_.Done() || std::chrono::steady_clock::now() >= deadline_)) {
        expired = true;
        beast::error_code ignored;
        c_.Socket().close(ignored);
      }
    }
    if (expired) {
      if (ctx_.Done()) return Fail(*ctx_.Err());
      return Fail(Errorf(ErrorCode::kTimeout, "{}: i/o timeout", step_));
    }
    if (io_error != nullptr) *io_error = ec;
    if (ec) return Fail(StepError(ec));
    return {};
  }

  Error StepError(const beast::error_code& ec) const {
    if (ec == websocket::error::upgrade_declined)
      return Errorf("websocket: bad handshake (status {})", response_.result_int());
    std::string detail = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
      auto e = static_cast<unsigned long>(ec.value());
      if (ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        long v = SSL_get_verify_result(c_.ws->next_layer().native_handle());
        detail = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
      }
    }
    return Errorf("{}: {}", step_, detail);
  }

  WebSocket::Conn& c_;
  const Context& ctx_;
  std::chrono::steady_clock::time_point deadline_;
  std::string step_;
  websocket::response_type response_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, const std::string& url,
                                                   const TLSConfig& tls,
                                                   std::chrono::nanoseconds limit,
                                                   const ProxyEnv& env) {
  auto route = RouteFor(url, env);
  if (!route) return Fail(route.error());
  auto c = std::make_unique<Conn>();
  if (auto s = Dialer(*c, ctx, limit).Run(*route, tls); !s) return Fail(s.error());
  c->Start();
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(c)));
}

WebSocket::WebSocket(std::unique_ptr<Conn> c) : c_(std::move(c)) {}

WebSocket::~WebSocket() {
  if (!c_->abandoned.load()) return;
  c_->Close();
  // A held I/O thread still uses the connection: it is left to the process
  // rather than freed under it, and the stop goes on.
  if (!c_->StopWithin(kAbandonLimit)) {
    c_->io.detach();
    (void)c_.release();
  }
}

namespace {

// The state one operation shares with its handler, which may outlive the
// call that started it.
struct Pending {
  std::string buffer;
  std::size_t got = 0;
  std::promise<beast::error_code> done;
};

// Waits for the operation's outcome for up to limit; past it, closes the
// connection, which ends the operation, and waits at most kAbandonLimit
// more. False when the limit passed.
bool AwaitOutcome(std::future<beast::error_code>& fut, std::chrono::nanoseconds limit,
                  WebSocket& ws, std::atomic<bool>& abandoned) {
  if (fut.wait_for(limit) != std::future_status::timeout) return true;
  ws.Close();
  if (fut.wait_for(kAbandonLimit) == std::future_status::timeout) abandoned.store(true);
  return false;
}

}  // namespace

Status WebSocket::Write(const Context& ctx, std::string_view text) {
  if (c_->abandoned.load()) return Fail(Error("write: use of closed network connection"));
  auto op = std::make_shared<Pending>();
  op->buffer.assign(text);
  auto fut = op->done.get_future();
  asio::post(c_->ioc, [c = c_.get(), op] {
    c->ws->async_write(asio::buffer(op->buffer),
                       [op](beast::error_code ec, std::size_t) { op->done.set_value(ec); });
  });
  if (!AwaitOutcome(fut, kWriteLimit, *this, c_->abandoned))
    return Fail(Error("write: i/o timeout", ErrorCode::kTimeout));
  beast::error_code ec = fut.get();
  if (ec) {
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(Errorf("write: {}", ec.message()));
  }
  return {};
}

Result<std::string> WebSocket::Read(const Context& ctx, std::chrono::nanoseconds timeout) {
  if (c_->abandoned.load()) return Fail(Error("use of closed network connection"));
  auto op = std::make_shared<Pending>();
  op->buffer.assign(kReadChunk, '\0');
  auto fut = op->done.get_future();
  asio::post(c_->ioc, [c = c_.get(), op] {
    c->ws->async_read_some(asio::buffer(op->buffer), [op](beast::error_code ec, std::size_t n) {
      op->got = n;
      op->done.set_value(ec);
    });
  });
  if (!AwaitOutcome(fut, timeout, *this, c_->abandoned)) {
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(Error("read: i/o timeout", ErrorCode::kTimeout));
  }
  beast::error_code ec = fut.get();
  if (ec) {
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(ReadError(ec, c_->ws->reason()));
  }
  op->buffer.resize(op->got);
  return std::move(op->buffer);
}

void WebSocket::Close() { c_->Close(); }

}  // namespace nv::endpoint
