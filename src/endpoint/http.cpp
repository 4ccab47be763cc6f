/*
 * Sends one HTTPS request through a pooled transfer handle and turns the outcome into an
 * HttpResponse or an error. Do first checks the method, header fields and URL scheme without
 * touching the network, then stops early if the context has already ended. Otherwise it takes a
 * handle from the idle pool or makes a new one, builds a transfer::Request from the request and
 * the client's TLS settings and time-out, runs it, and puts the handle back. It checks the outcome
 * in a fixed order: ended context, then an over-cap body, then a failure before any status line.
 * Every error names the method and the redacted URL.
 */
#include "endpoint/http.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "endpoint/url.h"
#include "transfer/transfer.h"
#include "version/version.h"

namespace nv::endpoint {

namespace {

// Accepts letters, digits and the listed symbols, the characters HTTP allows in a token such as a
// method or header name.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

// Rejects CR, LF and NUL, so a value cannot end its header line early or add another header.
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
                       url->scheme, Quote(transfer::RedactURL(req.url))));
  }
  return {};
}

}  // namespace

struct HttpClient::Handle : transfer::Handle {};

// Lower-cases only the wanted name, so a match relies on stored names already being lower case.
// The first match wins, and an absent header gives the same "" as an empty value.
std::string HttpResponse::Header(std::string_view name) const {
  std::string want = LowerASCII(name);
  for (auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

// "content-TYPE" becomes "Content-Type". Each character after a '-' is upper-cased, so "a--b"
// becomes "A--B".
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

// Reuses the most recently released handle. The lock is dropped before a new handle is built, and
// nullptr means the new handle reported not ok.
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
  // When the pool already holds 8 handles, h is not kept and is destroyed on return.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  if (auto s = CheckRequest(req); !s) return Fail(s.error());
  const std::string op = OpWord(req.method);
  const std::string named = Quote(transfer::RedactURL(req.url));
  auto fail = [&](std::string reason, ErrorCode code) {
    return Fail(Error(fmt::format("{} {}: {}", op, named, reason), code));
  };
  // An already ended context fails here, before any handle is taken.
  if (auto err = ctx.Err()) return fail(err->message(), err->code());

  auto h = Acquire();
  if (!h) return fail("cannot create a transfer", ErrorCode::kUnknown);
  const std::string agent = "nv-node-agent/" + std::string(version::kBuiltin);
  transfer::Request treq;
  treq.url = req.url;
  treq.protocols = "https";
  treq.method = req.method;
  // treq holds pointers into req, which stays alive because Run returns before Do does.
  treq.body = req.body ? &*req.body : nullptr;
  treq.headers = &req.headers;
  treq.user_agent = agent;
  treq.accept_gzip = true;
  treq.tls = {tls_.cert_pem, tls_.key_pem, std::nullopt};
  if (tls_.roots) treq.tls.roots_pem = tls_.roots->pem;
  treq.low_speed_bytes = req.low_speed_bytes;
  treq.low_speed_window = req.low_speed_window;
  treq.limit = timeout_;
  treq.max_body = req.max_reply_bytes;
  transfer::Outcome out = h->Run(ctx, treq);
  // The handle goes back to the pool before the outcome is examined, so a failed transfer still
  // returns it.
  Release(std::move(h));

  if (out.ended_by_context) return fail(out.error->message(), out.error->code());
  if (out.cut) {
    return fail(fmt::format("reply body exceeds {} bytes", req.max_reply_bytes),
                ErrorCode::kTooLarge);
  }
  // A status of 0 means no status line arrived, so there is no response to return.
  if (out.error && out.status == 0) return fail(out.error->message(), out.error->code());
  // From here the status line has arrived; a failure while reading the body
  // leaves what was read as the body.
  HttpResponse resp;
  resp.status = static_cast<int>(out.status);
  resp.headers = std::move(out.headers);
  resp.body = std::move(out.body);
  if (out.error) resp.body_error = Wrap(*out.error, "{} {}", op, named);
  return resp;
}

}  // namespace nv::endpoint
