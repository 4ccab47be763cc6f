// The one way this node runs an HTTP transfer with libcurl. A client says
// only what its request is and what differs from the others (Request); the
// core sets what every transfer shares: the library's global set-up, TLS 1.2
// or later with the peer and its name verified, HTTP/1.1, only the schemes
// the request allows, no redirects, no proxies (none that the environment
// names either), no signals, TCP keep-alive, only the header fields the
// client lists, the time limit shortened to the caller's deadline, an end as
// soon as the caller's Context ends, a capped body, and one reading of
// libcurl's failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nv::transfer {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The client's side of TLS: its certificate chain and key as PEM (none when
// empty), and the roots its peer is verified against (the system's when
// unset).
struct ClientTLS {
  std::string_view cert_pem;
  std::string_view key_pem;
  std::optional<std::string_view> roots_pem;
};

// What a client says of its request. What the views and pointers refer to
// must outlive Run.
struct Request {
  std::string_view url;
  std::string_view protocols = "https";  // the schemes allowed: "https", "http", "http,https"
  std::string_view method = "GET";
  const std::string* body = nullptr;  // sent with the method (POST unless another is named)
  // The header fields sent, in order; a field with an empty value is sent
  // empty. libcurl's own Accept, Expect and form Content-Type are not sent.
  const Headers* headers = nullptr;
  std::string_view user_agent;  // none when empty
  bool accept_gzip = false;     // asks for a gzip body and reads it decoded
  bool path_as_is = false;      // "/./" and "/../" go out as written
  ClientTLS tls;
  // Ends a transfer whose speed stays below low_speed_bytes per second for
  // low_speed_window; 0 bytes: no such limit.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_window{0};
  std::chrono::milliseconds limit{30'000};  // shortened to what is left of the caller's Context
  std::size_t max_body = std::size_t{1} << 20;
};

// How a transfer ended and what it brought.
struct Outcome {
  long status = 0;   // 0: no status line arrived
  Headers headers;   // of the last status line; names in lower case, in the order received
  std::string body;  // at most the cap
  // The body went past the cap: the transfer stopped there and body holds
  // the first cap bytes. A cut alone is no error.
  bool cut = false;
  // The caller's Context ended before the transfer did; error is then the
  // Context's error, whatever libcurl reported.
  bool ended_by_context = false;
  // Why the transfer ended early: the reason alone (callers name the
  // request), with a code: kTimeout for the transfer's own time limit,
  // kUnavailable when the peer could not be reached or the connection
  // broke, kInvalid for a request that cannot be made, kUnknown otherwise.
  // Failures of the core itself come with status 0.
  std::optional<Error> error;
};

// A transfer handle of its own. Connections and cached names stay with it
// from one transfer to the next; one transfer at a time.
class Handle {
 public:
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // False when libcurl could not create the handles.
  bool ok() const;

  // Runs req until it ends, its limit passes (shortened to what is left of
  // ctx), or ctx ends. The body is read up to req.max_body bytes.
  Outcome Run(const Context& ctx, const Request& req);

 private:
  struct Curl;
  std::unique_ptr<Curl> curl_;
};

// limit, shortened to what is left of the Context's deadline; never below
// 1 ms, which libcurl would read as no limit at all.
std::chrono::milliseconds Clamp(const Context& ctx, std::chrono::milliseconds limit);

// A URL as an error or a log line names it: its user info, the values of its
// query and its fragment written "xxxxx", whatever else is wrong with the
// text (a value without a scheme is read as one that starts at its host).
// Every message that repeats a URL it was given names it so.
std::string RedactURL(std::string_view url);

// text with each secret of url that it repeats (the user info, the password
// alone, the query's values) written "xxxxx": for what a library says of a
// URL in words of its own.
std::string ScrubURLSecrets(std::string text, std::string_view url);

}  // namespace nv::transfer
