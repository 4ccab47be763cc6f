#include "endpoint/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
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
  const std::string op = OpWord(req.method);
  auto fail = [&](std::string reason, ErrorCode code) {
    return Fail(Error(fmt::format("{} {}: {}", op, Quote(req.url), reason), code));
  };

  if (!IsToken(req.method)) {
    return Fail(Errorf(ErrorCode::kInvalid, "endpoint: invalid method {}", Quote(req.method)));
  }
  for (auto& [k, v] : req.headers) {
    if (!IsToken(k) || !IsHeaderValue(v)) {
      return Fail(Errorf(ErrorCode::kInvalid, "endpoint: invalid header field {}", Quote(k)));
    }
  }
  {
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* scheme = nullptr;
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme != nullptr ? LowerASCII(scheme) : "";
    curl_free(scheme);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      return Fail(
          Errorf(ErrorCode::kInvalid, "parse {}: {}", Quote(req.url), curl_url_strerror(uc)));
    }
    if (s != "https") {
      // The node's certificate, its identity and its commands never travel in clear.
      return Fail(Errorf(ErrorCode::kInvalid, "endpoint: refusing {} URL {}: only https is allowed",
                         s, Quote(req.url)));
    }
  }
  if (auto err = ctx.Err()) return fail(err->message(), err->code());

  auto h = Acquire();
  if (!h) return fail("cannot create a transfer", ErrorCode::kUnknown);
  CURL* e = h->easy;
  curl_easy_reset(e);

  Transfer t;
  t.cap = req.max_reply_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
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

  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob cert{const_cast<char*>(tls_.cert_pem.data()), tls_.cert_pem.size(), CURL_BLOB_NOCOPY};
  curl_blob key{const_cast<char*>(tls_.key_pem.data()), tls_.key_pem.size(), CURL_BLOB_NOCOPY};
  if (!tls_.cert_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls_.key_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  curl_blob roots{};
  if (tls_.roots) {
    roots = curl_blob{const_cast<char*>(tls_.roots->pem.data()), tls_.roots->pem.size(),
                      CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
  }

  auto remaining = ctx.Remaining();
  auto limit = timeout_;
  if (remaining < Context::Duration(limit)) {
    limit = std::max(std::chrono::milliseconds(1),
                     std::chrono::ceil<std::chrono::milliseconds>(remaining));
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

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

  CURLM* m = h->multi;
  curl_multi_add_handle(m, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  auto done_id = ctx.OnDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  bool stopped_by_ctx = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      stopped_by_ctx = true;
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

  CURLcode rc = CURLE_OK;
  bool finished = false;
  int left_msgs = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left_msgs)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      rc = msg->data.result;
      finished = true;
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  Release(std::move(h));

  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc), ErrorCode::kUnknown);
  if (stopped_by_ctx || (rc != CURLE_OK && ctx.Done())) {
    auto err = ctx.Err().value_or(Context::CanceledError());
    return fail(err.message(), err.code());
  }
  if (t.too_large) {
    return fail(fmt::format("reply body exceeds {} bytes", req.max_reply_bytes),
                ErrorCode::kTooLarge);
  }
  if (!finished) return fail("transfer did not complete", ErrorCode::kUnknown);
  if (rc != CURLE_OK && status == 0) return fail(reason, CodeForCurl(rc));
  // From here the status line has arrived; a failure while reading the body
  // leaves what was read as the body.
  HttpResponse resp;
  resp.status = static_cast<int>(status);
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace nv::endpoint
