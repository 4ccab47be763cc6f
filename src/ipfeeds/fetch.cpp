#include "ipfeeds/fetch.h"

#include <fmt/format.h>

#include "base/text.h"
#include "endpoint/url.h"

namespace nv::ipfeeds {

HTTPDoer DefaultDoer() {
  auto client =
      std::make_shared<endpoint::HttpClient>(endpoint::TLSConfig{}, std::chrono::seconds(300));
  return [client](const Context& ctx, const endpoint::HttpRequest& req) {
    return client->Do(ctx, req);
  };
}

namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+';
}

}  // namespace

Result<std::string> JoinURL(std::string_view base,
                            std::initializer_list<std::string_view> segments) {
  if (auto parsed = endpoint::ParseURL(base); !parsed) return Fail(parsed.error());
  if (base.find_first_of("?#") != std::string_view::npos) {
    return Fail(
        Errorf(ErrorCode::kInvalid, "parse {}: query or fragment in a base URL", Quote(base)));
  }
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (std::string_view seg : segments) {
    url += '/';
    for (char c : seg) {
      if (Unreserved(c)) {
        url += c;
      } else {
        url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  }
  return url;
}

FetchResult FetchFeed(const Context& ctx, const HTTPDoer& doer, std::string_view package,
                      std::string_view key, bool known, std::string_view unknown,
                      std::string_view base, std::initializer_list<std::string_view> segments,
                      std::string_view etag) {
  FetchResult r;
  if (!known) {
    r.error = Errorf("{}: {} {}", package, unknown, Quote(key));
    return r;
  }
  if (base.empty()) {
    r.error = Errorf("{}: base URL required", package);
    return r;
  }
  auto url = JoinURL(base, segments);
  if (!url) {
    r.error = Wrap(url.error(), "{}: build url", package);
    return r;
  }
  return FetchURL(ctx, doer ? doer : DefaultDoer(), *url, key, etag, package);
}

FetchResult FetchURL(const Context& ctx, const HTTPDoer& doer, const std::string& url,
                     std::string_view key, std::string_view etag, std::string_view package) {
  FetchResult r;
  endpoint::HttpRequest req;
  req.url = url;
  req.max_reply_bytes = kMaxFeedBytes;
  req.low_speed_bytes = kFeedLowSpeedBytes;
  req.low_speed_window = kFeedLowSpeedWindow;
  req.headers = {{"Accept", "application/octet-stream, */*"},
                 {"User-Agent", fmt::format("nv-node-agent/{}", package)}};
  const std::string_view sent = TrimSpace(etag);
  if (!sent.empty()) req.headers.emplace_back("If-None-Match", std::string(sent));

  auto resp = doer(ctx, req);
  if (!resp) {
    r.error = Wrap(resp.error(), "{}: fetch {}", package, key);
    return r;
  }
  r.status = resp->status;
  r.etag = std::string(TrimSpace(resp->Header("etag")));
  switch (resp->status) {
    case 304:
      r.not_modified = true;
      if (r.etag.empty()) r.etag = std::string(sent);
      return r;
    case 200:
      // A body cut short must not pass for the whole feed.
      if (resp->body_error) {
        r.error = Wrap(*resp->body_error, "{}: read body", package);
        return r;
      }
      r.body = std::move(resp->body);
      return r;
    default: {
      std::string_view excerpt = std::string_view(resp->body).substr(0, 512);
      r.error =
          Errorf("{}: fetch {}: HTTP {} ({})", package, key, resp->status, TrimSpace(excerpt));
      return r;
    }
  }
}

}  // namespace nv::ipfeeds
