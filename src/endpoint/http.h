// The HTTPS client of the control-plane link on libcurl: mutual TLS from a
// TLSConfig, a whole-exchange time-out, cancellation through the Context, no
// redirects, no proxies, https only, and a cap on the reply body.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "endpoint/tls.h"

namespace nv::endpoint {

inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute https URL
  Headers headers;  // sent as given, after the client's own
  std::optional<std::string> body;
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // Ends a transfer whose speed stays below low_speed_bytes per second for
  // low_speed_window (a server stalled mid-body); 0 bytes: no such limit.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_window{0};
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;
  // Why the body ended early (the connection closed or failed mid-body);
  // body then holds what arrived. Callers that must have the whole body
  // check it.
  std::optional<Error> body_error;

  // The first value of a header (name compared case-insensitively), or "".
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

  explicit HttpClient(TLSConfig tls, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole reply. Errors before a status line
  // (connection, TLS, time-out, cancellation) read `<Method> "<url>": <reason>`
  // with kCancelled/kTimeout when the context ended. Once the status is known,
  // a failure while reading the body leaves the bytes read so far as the body
  // (and the failure in body_error), except that a body over max_reply_bytes is an error
  // (kTooLarge) and an ended context still returns the context's error. Safe for concurrent use.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  const TLSConfig& tls() const { return tls_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> Acquire() const;
  void Release(std::unique_ptr<Handle> h) const;

  TLSConfig tls_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex idle_mu_;  // guards idle_
  mutable std::vector<std::unique_ptr<Handle>> idle_;
};

// "x-config-version" -> "X-Config-Version": the first letter and every letter
// after a "-" upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace nv::endpoint
