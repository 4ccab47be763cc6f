// TLS settings of the control-plane link. One value serves the HTTP client
// (libcurl) and every other TLS user of the link (the web statistics channel
// builds its OpenSSL context from the same value).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace nv::endpoint {

// A set of trusted server roots as PEM text: the system's roots followed by
// the extra certificates that were added.
struct CertPool {
  std::string pem;
  int added = 0;  // certificates added on top of the system's roots
};

// The pool for the PEM text of `endpoint.server_ca`: no pool (the system's
// roots apply) for empty input; otherwise the system's roots (none when they
// cannot be read) plus every certificate of pem. Not one certificate:
// "endpoint: invalid server CA PEM".
Result<std::optional<CertPool>> ServerRoots(std::string_view pem);

// TLS 1.2 or later, exactly one client certificate, the server verified against
// roots (the system's when none) including its host name.
struct TLSConfig {
  std::string cert_pem;  // the node's chain, its own certificate first
  std::string key_pem;   // the node's private key
  std::optional<CertPool> roots;
};

// Applies config to an OpenSSL context: minimum TLS 1.2, the client
// certificate and key (which must match), the roots and peer verification.
Status ConfigureSSLContext(const TLSConfig& config, SSL_CTX* ctx);

// Per-connection part: server name indication (for names, not addresses) and
// host name or address verification against host.
Status PrepareSSL(SSL* ssl, std::string_view host);

}  // namespace nv::endpoint
