// A WebSocket client connection of the control-plane link over mutual TLS
// ("wss" only), on Boost.Beast, with the same TLS set-up and URL parser as
// the HTTP client. Where the environment names an HTTP proxy for the URL, the
// TCP connection is a CONNECT tunnel through it and TLS runs end to end with
// the URL's host inside the tunnel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "endpoint/proxy_env.h"
#include "endpoint/tls.h"

namespace nv::endpoint {

class WebSocket {
 public:
  // Dials url with tls: the peer's chain and host name are verified. The
  // whole dial (resolution, connection, tunnel, TLS and WebSocket
  // handshakes) must finish within limit; ctx cancels it. env decides the
  // proxy.
  static Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, const std::string& url,
                                                 const TLSConfig& tls,
                                                 std::chrono::nanoseconds limit,
                                                 const ProxyEnv& env);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Sends one text message. One writer at a time.
  Status Write(const Context& ctx, std::string_view text);
  // The bytes of one read, part of a message, at most 64 KiB; fails once
  // timeout passes without any. One reader at a time, beside the writer.
  Result<std::string> Read(const Context& ctx, std::chrono::nanoseconds timeout);
  // Closes the socket without a closing handshake; safe from any thread.
  // Reads and writes in progress fail.
  void Close();

  // The connection's state, defined where it is used.
  struct Conn;

 private:
  explicit WebSocket(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> c_;
};

}  // namespace nv::endpoint
