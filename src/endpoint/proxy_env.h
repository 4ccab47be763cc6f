// Which HTTP proxy, if any, carries the channel's WebSocket connection: the
// proxy the process environment names, with its exemptions, decided the way
// common HTTP tools decide it for an https URL. Also the pure pieces of the
// CONNECT exchange with that proxy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv::webstats {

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

// Parses a proxy value. No scheme means "http://"; any scheme other than
// http is refused naming it. Errors never carry the value's user info.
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

// "host:port", bracketing an IPv6 address.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The request that opens a tunnel to host:port through proxy, with its
// Proxy-Authorization when the proxy carries user info. A host or port with
// white space or control bytes is refused rather than sent.
nv::Result<std::string> ConnectRequest(const ProxyURL& proxy, std::string_view host,
                                       std::string_view port);

// Bound on the proxy's answer head.
inline constexpr std::size_t kMaxProxyAnswerBytes = 8192;

// How many more bytes of the proxy's answer may be read after `got` without
// reading past the empty line that ends its head: 0 once the head is whole.
std::size_t ProxyAnswerNeed(std::string_view got);

// Checks the whole answer head: a 2xx status opens the tunnel; anything else
// fails with the proxy's status line. proxy names the proxy in messages.
Status CheckConnectAnswer(std::string_view head, std::string_view proxy, std::string_view target);

}  // namespace nv::webstats
