// Downloading one feed with a conditional request: an unchanged feed costs
// one request and no body.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "endpoint/http.h"

namespace nv::ipfeeds {

// Anything that sends one request and reads the whole reply.
using HTTPDoer =
    std::function<Result<endpoint::HttpResponse>(const Context&, const endpoint::HttpRequest&)>;

// A new HTTP client with a whole-request limit of 300 seconds and the
// system's roots.
HTTPDoer DefaultDoer();

// The largest feed document accepted; a larger one fails the download.
inline constexpr std::size_t kMaxFeedBytes = std::size_t{128} << 20;
// A download slower than this for this long is given up: a stalled server
// would otherwise hold the feed (and the sync behind it) for the client's
// whole time-out.
inline constexpr std::size_t kFeedLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kFeedLowSpeedWindow{30};

struct FetchResult {
  bool not_modified = false;  // status 304
  std::string body;           // status 200 only
  std::string etag;           // the reply's, or for a 304 without one the tag sent
  int status = 0;             // 0 when no reply arrived
  std::optional<Error> error;
};

// "<base>/<segments...>" with each segment percent-escaped; base must be an
// absolute URL without query or fragment.
Result<std::string> JoinURL(std::string_view base,
                            std::initializer_list<std::string_view> segments);

// Downloads one feed: a key that is not known fails as "<package>: <unknown>
// %q" and an empty base as "<package>: base URL required", before anything
// is sent; the address is base + segments.
FetchResult FetchFeed(const Context& ctx, const HTTPDoer& doer, std::string_view package,
                      std::string_view key, bool known, std::string_view unknown,
                      std::string_view base, std::initializer_list<std::string_view> segments,
                      std::string_view etag);

// Sends GET url (package words the messages and the User-Agent) and reads the
// answer by status; key names the feed in messages.
FetchResult FetchURL(const Context& ctx, const HTTPDoer& doer, const std::string& url,
                     std::string_view key, std::string_view etag, std::string_view package);

}  // namespace nv::ipfeeds
