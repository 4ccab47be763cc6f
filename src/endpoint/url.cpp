#include "endpoint/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "base/text.h"
#include "transfer/transfer.h"

namespace nv::endpoint {
namespace {

struct URLHandleFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of the URL; nullopt when the URL has none.
std::optional<std::string> Part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out = value != nullptr ? value : "";
  curl_free(value);
  return out;
}

URLRefusal::Kind KindOf(CURLUcode rc) {
  switch (rc) {
    case CURLUE_BAD_PORT_NUMBER:
      return URLRefusal::kPort;
    case CURLUE_NO_HOST:
      return URLRefusal::kNoHost;
    case CURLUE_BAD_HOSTNAME:
      return URLRefusal::kBadHost;
    case CURLUE_BAD_IPV6:
      return URLRefusal::kIPv6;
    case CURLUE_BAD_SCHEME:
    case CURLUE_UNSUPPORTED_SCHEME:
      return URLRefusal::kScheme;
    default:
      return URLRefusal::kOther;
  }
}

}  // namespace

tl::expected<URLParts, URLRefusal> SplitURL(std::string_view url, bool any_scheme) {
  std::unique_ptr<CURLU, URLHandleFree> u(curl_url());
  if (!u) return tl::unexpected(URLRefusal{URLRefusal::kOther, "out of memory"});
  const std::string text(url);
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0);
  if (rc != CURLUE_OK) return tl::unexpected(URLRefusal{KindOf(rc), curl_url_strerror(rc)});
  URLParts p;
  p.scheme = LowerASCII(Part(u.get(), CURLUPART_SCHEME).value_or(""));
  p.host = Part(u.get(), CURLUPART_HOST).value_or("");
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  p.port = Part(u.get(), CURLUPART_PORT).value_or("");
  if (auto user = Part(u.get(), CURLUPART_USER)) {
    p.has_user = true;
    p.user = std::move(*user);
    p.password = Part(u.get(), CURLUPART_PASSWORD).value_or("");
  }
  p.target = Part(u.get(), CURLUPART_PATH).value_or("/");
  if (p.target.empty()) p.target = "/";
  if (auto query = Part(u.get(), CURLUPART_QUERY)) p.target += "?" + *query;
  return p;
}

Result<URLParts> ParseURL(std::string_view url, bool any_scheme) {
  auto p = SplitURL(url, any_scheme);
  if (!p) {
    return Fail(Errorf(ErrorCode::kInvalid, "parse {}: {}", Quote(transfer::RedactURL(url)),
                       transfer::ScrubURLSecrets(p.error().reason, url)));
  }
  return std::move(*p);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace nv::endpoint
