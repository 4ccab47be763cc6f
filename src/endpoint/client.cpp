#include "endpoint/client.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "logmask/logmask.h"
#include "transfer/transfer.h"

namespace nv::endpoint {

namespace {

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

ErrorCode CodeForStatus(int status) {
  switch (status) {
    case 401:
    case 403:
      return ErrorCode::kPermission;
    case 404:
      return ErrorCode::kNotFound;
    case 409:
      return ErrorCode::kExists;
    case 413:
      return ErrorCode::kTooLarge;
    default:
      return status >= 500 ? ErrorCode::kUnavailable : ErrorCode::kInvalid;
  }
}

// A decoder that stores the record of type T into *out.
template <typename T>
ReplyDecoder Into(T* out) {
  return [out](std::string_view body) -> Status {
    auto r = T::Decode(body);
    if (!r) return Fail(r.error());
    *out = std::move(*r);
    return {};
  };
}

// One path segment with everything but unreserved letters, digits, "-", "_"
// and "~" percent-encoded ("." too, so "." and ".." cannot act as segments).
std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

Error APIError(int status, std::string_view body) {
  auto env = ErrorEnvelope::Decode(body);
  if (env && !env->code.empty()) {
    return Errorf(CodeForStatus(status), "endpoint: HTTP {} {}: {}", status, env->code,
                  env->message);
  }
  return Errorf(CodeForStatus(status), "endpoint: HTTP {}: {}", status, TrimSpace(body));
}

Client::Client(std::string_view base_url, std::shared_ptr<HttpClient> http)
    : base_url_(TrimTrailingSlashes(base_url)), http_(std::move(http)) {}

std::optional<TLSConfig> Client::TLSConfig() const {
  if (!http_) return std::nullopt;
  return http_->tls();
}

Client FreshClient(const Client& c) {
  auto http = c.HTTP();
  if (!http) return c;
  return Client(c.BaseURL(), std::make_shared<HttpClient>(http->tls(), http->timeout()));
}

Result<HttpResponse> Client::Exchange(const Context& ctx, std::string_view method,
                                      std::string_view path, const Headers& extra_headers,
                                      const std::optional<json::OrderedJson>& body,
                                      Body form) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  if (body) {
    // Every body the node sends passes the one masker here, whoever built
    // it: log lines, inventory excerpts and command output, audit events,
    // acknowledgement details. Names and non-string values stay as built.
    json::OrderedJson masked = *body;
    if (form == Body::kMasked) logmask::Outgoing(masked);
    auto encoded = json::Encode(masked);
    if (!encoded) return Fail(encoded.error());
    req.body = std::move(*encoded);
  }
  for (auto& [name, value] : extra_headers) {
    std::string key = CanonicalHeaderKey(name);
    auto it = std::find_if(req.headers.begin(), req.headers.end(),
                           [&](auto& kv) { return kv.first == key; });
    if (it != req.headers.end()) {
      it->second = value;
    } else {
      req.headers.emplace_back(key, value);
    }
  }
  if (req.body) {
    auto it = std::find_if(req.headers.begin(), req.headers.end(),
                           [](auto& kv) { return kv.first == "Content-Type"; });
    if (it != req.headers.end()) req.headers.erase(it);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!http_) return Fail(Errorf("endpoint: no HTTP client"));
  return http_->Do(ctx, req);
}

Status Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                  const Headers& extra_headers, int expected_status,
                  const std::optional<json::OrderedJson>& body, const ReplyDecoder& decode) const {
  return DoWith(Body::kMasked, ctx, method, path, extra_headers, expected_status, body, decode);
}

Status Client::DoWith(Body form, const Context& ctx, std::string_view method,
                      std::string_view path, const Headers& extra_headers, int expected_status,
                      const std::optional<json::OrderedJson>& body,
                      const ReplyDecoder& decode) const {
  auto resp = Exchange(ctx, method, path, extra_headers, body, form);
  if (!resp) return Fail(resp.error());
  if (resp->status != expected_status) return Fail(APIError(resp->status, resp->body));
  if (decode && !resp->body.empty()) {
    if (auto s = decode(resp->body); !s) return Fail(Wrap(s.error(), "endpoint: decode response"));
  }
  return {};
}

Result<Client::ConfigResult> Client::GetConfig(const Context& ctx,
                                               std::string_view applied_version) const {
  Headers headers;
  if (!applied_version.empty()) headers.emplace_back("x-config-version", applied_version);
  auto resp = Exchange(ctx, "GET", "/v1/config", headers, std::nullopt);
  if (!resp) return Fail(resp.error());
  if (resp->status == 304) return ConfigResult{};
  if (resp->status != 200) return Fail(APIError(resp->status, resp->body));
  auto sc = bundle::Decode(resp->body);
  if (!sc) return Fail(Wrap(sc.error(), "endpoint: decode config"));
  return ConfigResult{std::move(*sc), true};
}

Result<HeartbeatResponse> Client::Heartbeat(const Context& ctx, const HeartbeatRequest& req) const {
  HeartbeatResponse out;
  if (auto s = Do(ctx, "POST", "/v1/heartbeat", {}, 200, req.ToJson(), Into(&out)); !s) {
    return Fail(s.error());
  }
  return out;
}

Result<AckResponse> Client::Ack(const Context& ctx, std::string_view command_id, bool success,
                                std::optional<json::OrderedJson> detail) const {
  AckRequest req{success, std::move(detail)};
  AckResponse out;
  std::string path = "/v1/commands/" + EscapePathSegment(command_id) + "/ack";
  if (auto s = Do(ctx, "POST", path, {}, 200, req.ToJson(), Into(&out)); !s) return Fail(s.error());
  return out;
}

Result<WhoamiResponse> Client::Whoami(const Context& ctx) const {
  WhoamiResponse out;
  if (auto s = Do(ctx, "GET", "/v1/whoami", {}, 200, std::nullopt, Into(&out)); !s) {
    return Fail(s.error());
  }
  return out;
}

Result<EnrollResponse> Client::Enroll(const Context& ctx, const EnrollRequest& req) const {
  EnrollResponse out;
  if (auto s = DoWith(Body::kAsBuilt, ctx, "POST", "/v1/enroll", {}, 201, req.ToJson(), Into(&out));
      !s) {
    return Fail(s.error());
  }
  return out;
}

Result<std::int64_t> Client::PushTelemetry(const Context& ctx,
                                           const std::vector<TelemetrySample>& samples) const {
  TelemetryRequest req{samples};
  TelemetryResponse out;
  if (auto s = Do(ctx, "POST", "/v1/telemetry", {}, 202, req.ToJson(), Into(&out)); !s) {
    return Fail(s.error());
  }
  return out.ingested;
}

Result<ModSecurityEventsResponse> Client::PushModSecurityEvents(
    const Context& ctx, const std::vector<ModSecurityEvent>& events) const {
  ModSecurityEventsRequest req{events};
  ModSecurityEventsResponse out;
  if (auto s = Do(ctx, "POST", "/v1/modsecurity/events", {}, 202, req.ToJson(), Into(&out)); !s) {
    return Fail(s.error());
  }
  return out;
}

Result<SummaryResponse> Client::PushSummary(const Context& ctx, const SummaryRequest& req) const {
  SummaryResponse out;
  if (auto s = Do(ctx, "POST", "/v1/summary", {}, 202, req.ToJson(), Into(&out)); !s) {
    return Fail(s.error());
  }
  return out;
}

Result<InventoryResponse> Client::PushInventory(const Context& ctx,
                                                const InventoryRequest& req) const {
  InventoryResponse out;
  if (auto s = Do(ctx, "POST", "/v1/inventory", {}, 202, req.ToJson(), Into(&out)); !s) {
    return Fail(s.error());
  }
  return out;
}

Result<LogsResponse> Client::PushLogs(const Context& ctx, const LogsRequest& req) const {
  LogsResponse out;
  if (auto s = Do(ctx, "POST", "/v1/logs", {}, 202, req.ToJson(), Into(&out)); !s) {
    return Fail(s.error());
  }
  return out;
}

Client NewMTLSClient(std::string_view base_url, std::optional<CertPool> roots,
                     const crypto::KeyPair& node) {
  nv::endpoint::TLSConfig tls{node.cert_pem, node.key_pem, std::move(roots)};
  return Client(base_url, std::make_shared<HttpClient>(std::move(tls)));
}

Result<Client> NewEnrollClient(std::string_view base_url, std::string_view server_ca_pem) {
  if (!EqualFoldASCII(base_url.substr(0, 8), "https://")) {
    return Fail(Errorf(ErrorCode::kInvalid, "endpoint: enrolment URL {} is not https",
                       Quote(transfer::RedactURL(base_url))));
  }
  std::optional<CertPool> roots;
  if (!server_ca_pem.empty()) {
    auto pool = ServerRoots(server_ca_pem);
    if (!pool) return Fail(pool.error());
    roots = std::move(*pool);
  }
  nv::endpoint::TLSConfig tls{"", "", std::move(roots)};
  return Client(base_url, std::make_shared<HttpClient>(std::move(tls)));
}

}  // namespace nv::endpoint
