// The node's client of the control plane's HTTPS API: mutual TLS with the
// node's certificate, one typed call per operation, all built on one generic
// JSON call. No call retries: each caller decides what a failure means.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "bundle/bundle.h"
#include "endpoint/http.h"
#include "endpoint/messages.h"
#include "endpoint/tls.h"

namespace nv::endpoint {

// Decodes a reply body into the caller's record.
using ReplyDecoder = std::function<Status(std::string_view body)>;

class Client {
 public:
  // base_url keeps any path prefix; every trailing "/" is dropped.
  Client(std::string_view base_url, std::shared_ptr<HttpClient> http);

  const std::string& BaseURL() const { return base_url_; }
  // The underlying HTTP client, for downloads that share the link's TLS settings.
  std::shared_ptr<HttpClient> HTTP() const { return http_; }
  // An independent copy of the TLS settings; nullopt without an HTTP client.
  std::optional<nv::endpoint::TLSConfig> TLSConfig() const;

  // The generic call: encodes body (an encoding error is returned and nothing
  // is sent), sends method base+path with the extra headers (names in
  // canonical form, a later one replacing an earlier one) and content-type
  // application/json when there is a body, reads the whole reply, and on the
  // expected status hands a non-empty body to decode ("endpoint: decode
  // response: %w"). Any other status is APIError; transport errors come back
  // as they are.
  Status Do(const Context& ctx, std::string_view method, std::string_view path,
            const Headers& extra_headers, int expected_status,
            const std::optional<json::OrderedJson>& body, const ReplyDecoder& decode) const;

  // GET /v1/config with x-config-version when applied_version is not empty.
  // 304: no bundle and changed false; 200: the decoded bundle and changed
  // true ("endpoint: decode config: %w" for an empty or undecodable body).
  struct ConfigResult {
    std::optional<bundle::SignedConfig> config;
    bool changed = false;
  };
  Result<ConfigResult> GetConfig(const Context& ctx, std::string_view applied_version) const;

  Result<HeartbeatResponse> Heartbeat(const Context& ctx, const HeartbeatRequest& req) const;
  // POST /v1/commands/<id>/ack; the id is one percent-encoded path segment.
  Result<AckResponse> Ack(const Context& ctx, std::string_view command_id, bool success,
                          std::optional<json::OrderedJson> detail) const;
  Result<WhoamiResponse> Whoami(const Context& ctx) const;
  // POST /v1/enroll, expecting 201. Its body leaves as built, not masked:
  // every member is a value the control plane must read exactly (the
  // one-time token it issued, the request it signs) and none is text from
  // elsewhere on the node.
  Result<EnrollResponse> Enroll(const Context& ctx, const EnrollRequest& req) const;
  // The ingested count (0 for an empty reply).
  Result<std::int64_t> PushTelemetry(const Context& ctx,
                                     const std::vector<TelemetrySample>& samples) const;
  Result<ModSecurityEventsResponse> PushModSecurityEvents(
      const Context& ctx, const std::vector<ModSecurityEvent>& events) const;
  Result<SummaryResponse> PushSummary(const Context& ctx, const SummaryRequest& req) const;
  Result<InventoryResponse> PushInventory(const Context& ctx, const InventoryRequest& req) const;
  Result<LogsResponse> PushLogs(const Context& ctx, const LogsRequest& req) const;

 private:
  enum class Body { kMasked, kAsBuilt };
  // Builds and sends one request; the reply whatever its status.
  Result<HttpResponse> Exchange(const Context& ctx, std::string_view method, std::string_view path,
                                const Headers& extra_headers,
                                const std::optional<json::OrderedJson>& body,
                                Body form = Body::kMasked) const;
  Status DoWith(Body form, const Context& ctx, std::string_view method, std::string_view path,
                const Headers& extra_headers, int expected_status,
                const std::optional<json::OrderedJson>& body, const ReplyDecoder& decode) const;

  std::string base_url_;
  std::shared_ptr<HttpClient> http_;
};

// The same address and TLS settings over a pool of its own, so that its
// first request opens a new connection: what a connectivity check needs, as
// a kept-alive connection says nothing about new ones.
Client FreshClient(const Client& c);

// A client for base_url that presents the node's certificate and trusts roots
// (the system's when nullopt). Cannot fail: a bad URL or key surfaces on the
// first call.
Client NewMTLSClient(std::string_view base_url, std::optional<CertPool> roots,
                     const crypto::KeyPair& node);

// The client of a node that is not enrolled yet: no client certificate, the
// server verified against the system's roots plus server_ca_pem (when not
// empty), a 30-second limit per call. Only https URLs are taken: the reply
// carries the node's trust anchor.
Result<Client> NewEnrollClient(std::string_view base_url, std::string_view server_ca_pem);

// The error for an unexpected status: "endpoint: HTTP <status> <code>:
// <message>" for an error envelope with a code, else "endpoint: HTTP
// <status>: <body>" with the body trimmed of surrounding white space.
Error APIError(int status, std::string_view body);

}  // namespace nv::endpoint
