// Which HTTP proxy, if any, carries a WebSocket connection of the
// control-plane link: the proxy the process environment names, with its
// exemptions, decided the way common HTTP tools decide it for an https URL.
// Also the pieces of the CONNECT exchange with that proxy that need no socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "endpoint/url.h"

namespace nv::endpoint {

// The proxy settings of the environment that apply to a wss (https) URL.
struct ProxyEnv {
  std::string proxy;      // HTTPS_PROXY, else https_proxy ("" when neither is set)
  std::string proxy_var;  // the variable proxy came from, for messages
  std::string no_proxy;   // NO_PROXY, else no_proxy
};

// Reads the variables; an empty variable counts as unset.
ProxyEnv ProxyEnvFromProcess();

// An HTTP proxy. Credentials are kept percent-decoded and never printed.
struct ProxyURL {
  std::string host;  // without brackets for IPv6
  std::string port;  // "80" when the value gave none
  bool has_user = false;
  std::string username;
  std::string password;

  // "host:port" ("[v6]:port"), what messages name.
  std::string HostPort() const;
};

// Parses a proxy value (with ParseURL). No scheme means "http://"; any
// scheme other than http is refused naming it. Errors never carry the
// value's user info.
nv::Result<ProxyURL> ParseProxyURL(std::string_view value);

// Whether a connection to host:port goes direct: "localhost" and loopback
// addresses always do, and so does whatever no_proxy exempts ("*", host
// names with their subdomains, ".name" for subdomains only, IP addresses,
// CIDR ranges, each optionally with ":port"). host is bare (no brackets).
bool BypassesProxy(std::string_view no_proxy, std::string_view host, std::string_view port);

// The proxy for a wss URL's host and port, nullopt for a direct connection.
// A proxy value that cannot be used is an error (only when it would apply).
nv::Result<std::optional<ProxyURL>> ProxyForWSS(const ProxyEnv& env, std::string_view host,
                                                std::string_view port);

// The request that opens a tunnel to host:port through proxy, with its
// Proxy-Authorization when the proxy carries user info. A host or port with
// white space or control bytes is refused rather than sent.
nv::Result<std::string> ConnectRequest(const ProxyURL& proxy, std::string_view host,
                                       std::string_view port);

// Bound on the proxy's answer head.
inline constexpr std::size_t kMaxProxyAnswerBytes = 8192;

// The proxy's answer to CONNECT, read with Beast's HTTP parser. What follows
// the head belongs to the tunnel (the TLS handshake reads it), so the answer
// never takes a byte past the head: the caller offers the bytes the
// connection holds without consuming them, then consumes exactly the number
// Offer took.
class ConnectAnswer {
 public:
  // proxy and target name the two ends in messages.
  ConnectAnswer(std::string proxy, std::string target);

  // Takes the bytes of `available` that belong to the head (all of them
  // while the head is incomplete) and returns their number. Fails as soon as
  // the answer cannot be HTTP, and on a head longer than
  // kMaxProxyAnswerBytes.
  nv::Result<std::size_t> Offer(std::string_view available);
  // The head is whole.
  bool Done() const { return done_; }
  // How many more bytes the head may take.
  std::size_t Room() const { return kMaxProxyAnswerBytes - head_.size(); }
  // Once Done: a 2xx status opens the tunnel; anything else fails with the
  // proxy's status line.
  Status Check() const;
  // The error for a connection that ended before the head was whole.
  Error Closed() const;

 private:
  // Parses the head taken so far; complete says its empty line is there.
  Status Parse(bool complete);
  // The answer's status line as messages quote it.
  std::string QuotedStatusLine() const;

  std::string proxy_;
  std::string target_;
  std::string head_;  // every byte taken
  bool done_ = false;
  int status_ = 0;
};

}  // namespace nv::endpoint
