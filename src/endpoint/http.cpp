#include "endpoint/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "endpoint/url.h"
#include "version/version.h"

namespace nv::endpoint {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

ErrorCode CodeForCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return ErrorCode::kUnavailable;
    default:
      return ErrorCode::kUnknown;
  }
}

struct Transfer {
  std::string body;
  Headers headers;
  std::size_t cap = kMaxReplyBytes;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->cap) {
    t->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();  // a new status line: interim replies do not count
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(LowerASCII(TrimSpace(line.substr(0, colon))),
                            std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Wakes a running transfer when the caller's context ends; detached from the
// multi handle before the handle goes back to the pool.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
};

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

// The client's limit on the whole exchange, shortened to what is left of
// the context's deadline.
std::chrono::milliseconds TransferLimit(const Context& ctx, std::chrono::milliseconds limit) {
  auto remaining = ctx.Remaining();
  if (remaining < Context::Duration(limit)) {
    limit = std::max(std::chrono::milliseconds(1),
                     std::chrono::ceil<std::chrono::milliseconds>(remaining));
  }
  return limit;
}

// The URL, https only, no redirects and no proxies, the time limits, and
// where the reply goes.
void SetTransport(CURL* e, const HttpRequest& req, std::chrono::milliseconds limit, Transfer* t) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy disables every proxy, including those named by the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  const std::string agent = "nv-node-agent/" + std::string(version::kBuiltin);
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  // Handles are reused: a request without the limit clears it.
  const bool slow_limit = req.low_speed_bytes > 0 && req.low_speed_window.count() > 0;
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                   slow_limit ? static_cast<long>(req.low_speed_bytes) : 0L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   slow_limit ? static_cast<long>(req.low_speed_window.count()) : 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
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

// How a transfer ended.
struct Outcome {
  CURLMcode mc = CURLM_OK;
  bool stopped_by_ctx = false;
  bool finished = false;  // curl reported the transfer done, with rc
  CURLcode rc = CURLE_OK;
  long status = 0;  // 0: no status line arrived
};

// Runs the transfer until it ends or ctx does, then takes it off the multi
// handle.
Outcome Perform(CURLM* m, CURL* e, const Context& ctx) {
  Outcome out;
  curl_multi_add_handle(m, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  auto done_id = ctx.OnDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });
  for (;;) {
    int running = 0;
    out.mc = curl_multi_perform(m, &running);
    if (out.mc != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      out.stopped_by_ctx = true;
      break;
    }
    // Deadlines only fire callbacks when polled, so never sleep past one.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining());
    long wait_ms = static_cast<long>(std::clamp<std::int64_t>(left.count(), 1, 1000));
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  ctx.RemoveOnDone(done_id);
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  int left_msgs = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left_msgs)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      out.rc = msg->data.result;
      out.finished = true;
    }
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  curl_multi_remove_handle(m, e);
  return out;
}

}  // namespace

struct HttpClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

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
    : tls_(std::move(tls)), timeout_(timeout) {
  GlobalInit();
}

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
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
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
  CURL* e = h->easy;
  curl_easy_reset(e);
  Transfer t;
  t.cap = req.max_reply_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  SetTransport(e, req, TransferLimit(ctx, timeout_), &t);
  SetTLS(e, tls_);
  curl_slist* headers = SetHeaders(e, req);
  SetMethod(e, req);

  Outcome out = Perform(h->multi, e, ctx);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(out.rc);
  Release(std::move(h));

  if (out.mc != CURLM_OK) return fail(curl_multi_strerror(out.mc), ErrorCode::kUnknown);
  if (out.stopped_by_ctx || (out.rc != CURLE_OK && ctx.Done())) {
    auto err = ctx.Err().value_or(Context::CanceledError());
    return fail(err.message(), err.code());
  }
  if (t.too_large) {
    return fail(fmt::format("reply body exceeds {} bytes", req.max_reply_bytes),
                ErrorCode::kTooLarge);
  }
  if (!out.finished) return fail("transfer did not complete", ErrorCode::kUnknown);
  if (out.rc != CURLE_OK && out.status == 0) return fail(reason, CodeForCurl(out.rc));
  // From here the status line has arrived; a failure while reading the body
  // leaves what was read as the body.
  HttpResponse resp;
  resp.status = static_cast<int>(out.status);
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  if (out.rc != CURLE_OK) {
    resp.body_error =
        Error(fmt::format("{} {}: {}", op, Quote(req.url), reason), CodeForCurl(out.rc));
  }
  return resp;
}

}  // namespace nv::endpoint
