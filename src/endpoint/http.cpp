#include "endpoint/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "endpoint/url.h"
#include "transfer/transfer.h"
#include "version/version.h"

namespace nv::endpoint {

namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

bool IsHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "POST" -> "Post", the operation word of transport errors.
std::string OpWord(std::string_view method) {
  std::string out = LowerASCII(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// What needs no network: a method and header fields that can go on the
// wire as they are, and an absolute https URL.
Status CheckRequest(const HttpRequest& req) {
  if (!IsToken(req.method)) {
    return Fail(Errorf(ErrorCode::kInvalid, "endpoint: invalid method {}", Quote(req.method)));
  }
  for (auto& [k, v] : req.headers) {
    if (!IsToken(k) || !IsHeaderValue(v)) {
      return Fail(Errorf(ErrorCode::kInvalid, "endpoint: invalid header field {}", Quote(k)));
    }
  }
  auto url = ParseURL(req.url);
  if (!url) return Fail(url.error());
  if (url->scheme != "https") {
    // The node's certificate, its identity and its commands never travel in clear.
    return Fail(Errorf(ErrorCode::kInvalid, "endpoint: refusing {} URL {}: only https is allowed",
                       url->scheme, Quote(req.url)));
  }
  return {};
}

// The URL, https only, the HTTP version and what the reply may carry.
void SetTransport(CURL* e, const HttpRequest& req) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  const std::string agent = "nv-node-agent/" + std::string(version::kBuiltin);
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  if (req.low_speed_bytes > 0 && req.low_speed_window.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.low_speed_bytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_window.count()));
  }
}

// TLS 1.2 or later, the peer and its name verified, the node's certificate
// and key, and the extra roots. The blobs point into tls, which outlives
// the transfer.
void SetTLS(CURL* e, const TLSConfig& tls) {
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob cert{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_NOCOPY};
  curl_blob key{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_NOCOPY};
  if (!tls.cert_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.key_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (tls.roots) {
    curl_blob roots{const_cast<char*>(tls.roots->pem.data()), tls.roots->pem.size(),
                    CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
  }
}

// The request's header fields; the list is the caller's to free once the
// transfer is over.
curl_slist* SetHeaders(CURL* e, const HttpRequest& req) {
  // curl adds headers of its own that this link does not want: no "Expect:
  // 100-continue" round trip, no catch-all Accept, no form content type.
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  bool has_type = std::any_of(req.headers.begin(), req.headers.end(),
                              [](auto& kv) { return LowerASCII(kv.first) == "content-type"; });
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  for (auto& [k, v] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return list;
}

void SetMethod(CURL* e, const HttpRequest& req) {
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

}  // namespace

struct HttpClient::Handle : transfer::Handle {};

std::string HttpResponse::Header(std::string_view name) const {
  std::string want = LowerASCII(name);
  for (auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    auto uc = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(uc) : std::tolower(uc));
    upper = c == '-';
  }
  return out;
}

HttpClient::HttpClient(TLSConfig tls, std::chrono::milliseconds timeout)
    : tls_(std::move(tls)), timeout_(timeout) {}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::Acquire() const {
  {
    std::lock_guard lk(idle_mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  if (!h->ok()) return nullptr;
  return h;
}

void HttpClient::Release(std::unique_ptr<Handle> h) const {
  constexpr size_t kMaxIdle = 8;
  std::lock_guard lk(idle_mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  if (auto s = CheckRequest(req); !s) return Fail(s.error());
  const std::string op = OpWord(req.method);
  auto fail = [&](std::string reason, ErrorCode code) {
    return Fail(Error(fmt::format("{} {}: {}", op, Quote(req.url), reason), code));
  };
  if (auto err = ctx.Err()) return fail(err->message(), err->code());

  auto h = Acquire();
  if (!h) return fail("cannot create a transfer", ErrorCode::kUnknown);
  CURL* e = h->Begin();
  SetTransport(e, req);
  SetTLS(e, tls_);
  curl_slist* headers = SetHeaders(e, req);
  SetMethod(e, req);
  transfer::Outcome out = h->Run(ctx, timeout_, req.max_reply_bytes);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  Release(std::move(h));

  if (out.ended_by_context) return fail(out.error->message(), out.error->code());
  if (out.cut) {
    return fail(fmt::format("reply body exceeds {} bytes", req.max_reply_bytes),
                ErrorCode::kTooLarge);
  }
  if (out.error && out.status == 0) return fail(out.error->message(), out.error->code());
  // From here the status line has arrived; a failure while reading the body
  // leaves what was read as the body.
  HttpResponse resp;
  resp.status = static_cast<int>(out.status);
  resp.headers = std::move(out.headers);
  resp.body = std::move(out.body);
  if (out.error) resp.body_error = Wrap(*out.error, "{} {}", op, Quote(req.url));
  return resp;
}

}  // namespace nv::endpoint
