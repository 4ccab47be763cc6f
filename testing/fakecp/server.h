// An in-process control plane for tests and the demo: HTTPS with mutual TLS on
// a loopback port, its own test CA, a route table that later features extend,
// Ed25519-signed configuration bundles, a command queue delivered in
// heartbeat replies, recorded acknowledgements and pushes, and scripted
// failures (any status and body, slow replies, oversized bodies).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "fakecp/certs.h"

namespace nv::fakecp {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as received, percent-encoding kept
  std::string path;    // target without query and mount prefix, still encoded
  Headers headers;     // names in lower case
  std::string body;
  std::string client_cn;            // empty without a verified client certificate
  std::vector<std::string> params;  // the decoded segments matched by "{}" in the route
  std::chrono::steady_clock::time_point received;  // when the request was read whole

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The TLS connection a request arrived on.
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;
using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;
// Takes a connection over after its request (a WebSocket upgrade, a stream of
// frames): the handler owns the stream until it returns, then the connection
// closes. `buffered` holds bytes already read past the request. Close() shuts
// the socket down, which ends blocking reads and writes in the handler.
using TakeoverHandler = std::function<void(TlsStream& stream, boost::beast::flat_buffer& buffered,
                                           const RawRequest& raw)>;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  std::chrono::milliseconds delay{0};  // wait before the status line
  std::size_t filler_bytes = 0;        // bytes of "x" streamed after body (oversized replies)
  bool cut_short = false;  // announce the filler but close the connection before sending it
  // Announce the filler, send none of it and hold the connection open until
  // the client leaves or Close() (a server stalled mid-body).
  bool stall = false;
  TakeoverHandler takeover;  // when set, nothing above is written: the handler owns the connection

  static Reply Json(int status, const nlohmann::json& doc);
  // The control plane's error envelope {"error":{"code":..,"message":..}}.
  static Reply Envelope(int status, std::string_view code, std::string_view message);
  static Reply Text(int status, std::string body, std::string content_type = "text/html");
};

using Handler = std::function<Reply(const Request&)>;

struct Command {
  std::string id;
  std::string type;
  std::string payload = "{}";  // raw JSON text; empty leaves the member out
  std::optional<std::string> deadline;
};

struct Ack {
  std::string id;    // decoded from the path
  std::string body;  // the request body as sent
  bool success = false;
  std::string detail;  // raw JSON of "detail", "" when absent
};

struct SignedBundle {
  std::string config_version;
  std::string bundle;  // raw JSON as published
  std::string signature;
  std::string issued_at;
  // The record as the node stores it, built around the raw bundle bytes.
  std::string ToJson() const;
};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;   // 0: an ephemeral port
  std::string path_prefix;  // every route is served under this prefix ("/cp")
  // Highest TLS version offered (OpenSSL's constant, e.g. TLS1_1_VERSION,
  // which also lowers the minimum); 0 leaves OpenSSL's defaults.
  int max_tls_version = 0;
  // Reuse a CA and trust key (the program keeps them across runs); fresh ones otherwise.
  std::optional<TestCA> ca;
  std::string trust_key_pem;  // Ed25519 private key, PKCS#8 PEM
  std::string hostname = "node.test";
  // Further DNS names in the server certificate, for clients that reach the
  // server under another name (through a tunnel, say).
  std::vector<std::string> server_dns_names;
};

class FakeControlPlane {
 public:
  static Result<std::unique_ptr<FakeControlPlane>> Start(Options options = {});
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  // Stops accepting, ends open connections and joins every thread. Idempotent.
  void Close();

  // "https://127.0.0.1:<port><prefix>"
  std::string URL() const;
  std::uint16_t port() const;
  const TestCA& ca() const;
  // The Ed25519 public key that verifies bundles, as a PKIX "PUBLIC KEY" PEM.
  std::string TrustPublicKeyPEM() const;
  std::string TrustPrivateKeyPEM() const;
  // A node certificate whose common name is the node id.
  Result<IssuedPair> IssueNodeCertificate(const std::string& node_id) const;

  // Adds or replaces a route. Pattern segments "{}" match one path segment.
  // Routes under /v1/ need a verified client certificate unless told otherwise.
  void Route(std::string method, std::string pattern, Handler handler,
             bool client_cert_required = true);
  // The next `times` requests to method + path (after the prefix, as sent)
  // get this reply instead of the route's own, once the certificate check passed.
  void ScriptReply(std::string method, std::string path, Reply reply, int times = 1);
  // Requests to method + path whose body is longer than max_bytes get 413
  // (after the scripted replies), as a control plane behind a body limit.
  void LimitBody(std::string method, std::string path, std::size_t max_bytes);

  // Signs raw bundle JSON (canonical form, Ed25519) and serves it from /v1/config.
  Result<SignedBundle> PublishBundle(std::string_view bundle_json,
                                     std::string issued_at = "2026-01-01T00:00:00Z");
  std::optional<SignedBundle> CurrentBundle() const;
  // A one-time token that POST /v1/enroll trades for a certificate with the
  // node id as common name, the trust key and the current bundle.
  void AddEnrollToken(std::string token, std::string node_id);
  // What an enrolment reply certifies: the node's certificate (with its
  // chain, when it has one) and the CA certificate.
  struct EnrollIdentity {
    std::string node_certificate;
    std::string ca_certificate;
  };
  using EnrollSigner =
      std::function<Result<EnrollIdentity>(const std::string& csr_pem, const std::string& node_id)>;
  // Later enrolments are signed by signer instead of the test CA (a control
  // plane that signs badly); an empty function goes back to the test CA.
  void SignEnrollCSRsWith(EnrollSigner signer);
  // Later enrolment replies pass through edit first: it gets their members
  // other than initial_config (node_id, node_certificate, ca_certificate,
  // endpoint_public_key) and may change or remove them. An empty function
  // stops the editing.
  void EditEnrollReplies(std::function<void(nlohmann::json&)> edit);
  // Queued commands go out once, in the next heartbeat reply.
  void QueueCommand(Command command);
  // The next heartbeat reply carries force_pull true.
  void RequestForcePull();

  std::vector<Request> Requests() const;
  // The requests after the first `first` ones, for a reader that follows them.
  std::vector<Request> RequestsFrom(std::size_t first) const;
  // Recorded requests whose path (after the prefix) equals path.
  std::vector<Request> RequestsTo(std::string_view path) const;
  std::vector<Ack> Acks() const;
  // TLS connections accepted so far (a client that pools connections opens few).
  int ConnectionsAccepted() const;

 private:
  struct Impl;
  explicit FakeControlPlane(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of one path segment ("%2F" -> "/"); nullopt when malformed.
std::optional<std::string> DecodeSegment(std::string_view s);

}  // namespace nv::fakecp
