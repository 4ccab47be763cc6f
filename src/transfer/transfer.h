// The one way this node runs an HTTP transfer with libcurl. Each client
// describes its own request on the easy handle (URL, protocols, TLS, headers,
// method); the core supplies what every transfer shares: the library's
// global set-up, the time limit shortened to the caller's deadline, an end
// as soon as the caller's Context ends, no proxies and no redirects, a capped
// body, and one reading of libcurl's failures.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nv::transfer {

using Headers = std::vector<std::pair<std::string, std::string>>;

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
  // request), with the code of CodeFor. Failures of the core itself come
  // with status 0.
  std::optional<Error> error;
};

// An easy handle on a multi handle of its own. Connections and cached names
// stay with it from one transfer to the next; one transfer at a time.
class Handle {
 public:
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // False when libcurl could not create the handles.
  bool ok() const { return multi_ != nullptr && easy_ != nullptr; }

  // The easy handle with every option back at its default, for the caller to
  // describe the next request on. What the options point to must outlive Run.
  CURL* Begin();

  // Runs the request described since Begin until it ends, limit passes
  // (shortened to what is left of ctx), or ctx ends. The body is read up to
  // max_body bytes.
  Outcome Run(const Context& ctx, std::chrono::milliseconds limit, std::size_t max_body);

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

// limit, shortened to what is left of the Context's deadline; never below
// 1 ms, which libcurl would read as no limit at all.
std::chrono::milliseconds Clamp(const Context& ctx, std::chrono::milliseconds limit);

// The code of a libcurl failure: kTimeout for its own time limit,
// kUnavailable when the peer could not be reached or the connection broke,
// kInvalid for a request that cannot be made, kUnknown otherwise.
ErrorCode CodeFor(CURLcode rc);

}  // namespace nv::transfer
