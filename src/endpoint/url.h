// Absolute URLs as libcurl reads them: the one URL parser of every
// control-plane link (the HTTP client, the WebSocket dial and the proxy the
// dial may go through).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nv::endpoint {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 literal without its brackets
  std::string port;    // "" when the URL names none
  bool has_user = false;
  std::string user;      // as written: percent escapes are kept
  std::string password;  // as written; "" without one
  std::string target;    // the path ("/" at least), then "?" and the query if any
};

// Why libcurl refused a URL, for callers that word their own messages (a
// proxy value must not be repeated: it may carry a password).
struct URLRefusal {
  enum Kind { kPort, kNoHost, kBadHost, kIPv6, kScheme, kOther } kind = kOther;
  std::string reason;  // libcurl's words
};

// Schemes libcurl does not speak itself (wss) are accepted only with
// any_scheme.
tl::expected<URLParts, URLRefusal> SplitURL(std::string_view url, bool any_scheme = false);
// The same with errors that read "parse %q: <libcurl's reason>" (kInvalid).
Result<URLParts> ParseURL(std::string_view url, bool any_scheme = false);

// "host:port", bracketing an IPv6 address.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace nv::endpoint
