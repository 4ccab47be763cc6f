// A tiny HTTP CONNECT proxy on 127.0.0.1 for tests: it records each request
// head and tunnels to 127.0.0.1:<upstream_port> whatever host was asked for,
// so a client can use any host name without a name ever being resolved.
// It can also refuse, stay silent, or answer badly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nv::fakecp {

struct ConnectProxyOptions {
  std::uint16_t upstream_port = 0;
  // The head sent before the tunnel opens.
  std::string ok_answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  // When set, sent instead of opening the tunnel; the connection then closes.
  std::string refuse_answer;
  // Read the request, then say nothing until the client gives up.
  bool silent = false;
};

struct ConnectSeen {
  std::string request_line;                                  // "CONNECT host:port HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The first value of a header (lower-case name), or "".
  std::string Header(const std::string& name) const;
};

class ConnectProxy {
 public:
  static Result<std::unique_ptr<ConnectProxy>> Start(ConnectProxyOptions options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Stops accepting, cuts open tunnels and joins every thread. Idempotent.
  void Close();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  std::vector<ConnectSeen> Requests() const;
  // Tunnels opened so far.
  int Tunnels() const;

 private:
  struct Impl;
  explicit ConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv::fakecp
