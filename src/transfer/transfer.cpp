#include "transfer/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace nv::transfer {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  Outcome* out;
  std::size_t cap;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  const std::size_t room = s->cap - s->out->body.size();
  s->out->body.append(data, std::min(len, room));
  if (len > room) {
    s->out->cut = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    s->out->headers.clear();  // a new status line: interim replies do not count
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    s->out->headers.emplace_back(LowerASCII(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Wakes a running transfer when the caller's Context ends; detached from the
// multi handle before Run returns, since the callback may fire later.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
};

struct Ended {
  CURLMcode mc = CURLM_OK;
  bool stopped_by_ctx = false;
  bool finished = false;  // libcurl reported the transfer done, with rc
  CURLcode rc = CURLE_OK;
};

Ended Perform(CURLM* m, CURL* e, const Context& ctx) {
  Ended out;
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
    auto wait_ms = std::clamp<std::int64_t>(left.count(), 1, 1000);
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
  curl_multi_remove_handle(m, e);
  return out;
}

ErrorCode CodeFor(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return ErrorCode::kUnavailable;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorCode::kInvalid;
    default:
      return ErrorCode::kUnknown;
  }
}

// Every option of the easy handle for req, from libcurl's defaults. The
// header list is the caller's to free once the transfer is over.
curl_slist* Describe(CURL* e, const Request& req, const curl_blob* blobs) {
  const std::string url(req.url), protocols(req.protocols);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());  // libcurl copies strings it is given
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  // No client of this node follows a redirect or goes through a proxy; an
  // empty proxy also overrides those the environment names.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.path_as_is) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  if (req.accept_gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!req.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(req.user_agent).c_str());
  }
  if (req.low_speed_bytes > 0 && req.low_speed_window.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.low_speed_bytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_window.count()));
  }

  // TLS 1.2 or later, the peer and its name verified.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.tls.cert_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &blobs[0]);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!req.tls.key_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &blobs[1]);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (req.tls.roots_pem) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blobs[2]);

  // libcurl adds header fields of its own that no client here wants: no
  // "Expect: 100-continue" round trip, no catch-all Accept, no form content
  // type.
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  const bool has_type = req.headers != nullptr &&
                        std::any_of(req.headers->begin(), req.headers->end(), [](const auto& kv) {
                          return LowerASCII(kv.first) == "content-type";
                        });
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  if (req.headers != nullptr) {
    for (const auto& [k, v] : *req.headers) {
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  const std::string method(req.method);
  if (req.body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return list;
}

}  // namespace

struct Handle::Curl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

Handle::Handle() : curl_(std::make_unique<Curl>()) {
  GlobalInit();
  curl_->multi = curl_multi_init();
  curl_->easy = curl_easy_init();
}

Handle::~Handle() {
  if (curl_->easy != nullptr) curl_easy_cleanup(curl_->easy);
  if (curl_->multi != nullptr) curl_multi_cleanup(curl_->multi);
}

bool Handle::ok() const { return curl_->multi != nullptr && curl_->easy != nullptr; }

Outcome Handle::Run(const Context& ctx, const Request& req) {
  Outcome out;
  if (auto err = ctx.Err()) {
    out.ended_by_context = true;
    out.error = *err;
    return out;
  }
  if (!ok()) {
    out.error = Error("cannot create a transfer");
    return out;
  }
  Sink sink{&out, req.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = curl_->easy;
  curl_easy_reset(e);
  // The blobs point into the client's PEM text, which outlives the transfer.
  auto blob = [](std::string_view pem) {
    return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  };
  const curl_blob blobs[3] = {blob(req.tls.cert_pem), blob(req.tls.key_pem),
                              blob(req.tls.roots_pem.value_or(std::string_view()))};
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(Describe(e, req, blobs),
                                                             curl_slist_free_all);
  const long ms = static_cast<long>(Clamp(ctx, req.limit).count());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  Ended end = Perform(curl_->multi, e, ctx);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);

  if (end.mc != CURLM_OK) {
    out.status = 0;
    out.error = Error(curl_multi_strerror(end.mc));
  } else if (end.stopped_by_ctx || (end.rc != CURLE_OK && ctx.Done())) {
    out.ended_by_context = true;
    out.error = ctx.Err().value_or(Context::CanceledError());
  } else if (out.cut && (end.rc == CURLE_WRITE_ERROR || end.rc == CURLE_OK)) {
    // Stopped on purpose at the cap.
  } else if (!end.finished) {
    out.status = 0;
    out.error = Error("transfer did not complete");
  } else if (end.rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(end.rc);
    out.error = Error(ScrubURLSecrets(std::move(reason), req.url), CodeFor(end.rc));
  }
  return out;
}

namespace {

constexpr std::string_view kHidden = "xxxxx";

// Where the user info of url lies: from after the scheme to the last "@"
// before any query or fragment (a password may hold a "/"); npos when none.
std::pair<std::size_t, std::size_t> UserInfoSpan(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t rest = std::min(url.find_first_of("?#", start), url.size());
  const std::size_t at = url.substr(0, rest).rfind('@');
  if (at == std::string_view::npos || at < start) return {std::string_view::npos, 0};
  return {start, at};
}

// Each value of a query ("a=1&b" gives "1" and "b": a bare word may be a key).
std::vector<std::string_view> QueryValues(std::string_view url) {
  std::vector<std::string_view> out;
  const std::size_t q = url.find('?', UserInfoSpan(url).second);
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    std::string_view value = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
    if (!value.empty()) out.push_back(value);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + kHidden.size())) {
    text.replace(at, what.size(), kHidden);
  }
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  const auto [start, at] = UserInfoSpan(url);
  std::size_t from = 0;
  if (start != std::string_view::npos) {
    out.append(url.substr(0, start)).append(kHidden);
    from = at;
  }
  const std::size_t q = url.find_first_of("?#", from);
  out.append(url.substr(from, q == std::string_view::npos ? std::string_view::npos : q - from));
  if (q == std::string_view::npos) return out;
  std::string_view tail = url.substr(q);
  const std::size_t hash = tail.find('#');
  std::string_view query = tail.front() == '?' ? tail.substr(1, hash == 0 ? 0 : hash - 1) : "";
  if (tail.front() == '?') {
    out += '?';
    bool first = true;
    while (true) {
      const std::size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (!first) out += '&';
      first = false;
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos) {
        out.append(pair.substr(0, eq + 1));
        if (eq + 1 < pair.size()) out.append(kHidden);
      } else if (!pair.empty()) {
        out.append(kHidden);
      }
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  }
  if (hash != std::string_view::npos) out.append("#").append(kHidden);
  return out;
}

std::string ScrubURLSecrets(std::string text, std::string_view url) {
  // The whole URL as RedactURL names it, then each secret repeated alone.
  if (!url.empty()) {
    const std::string redacted = RedactURL(url);
    for (std::size_t at = text.find(url); at != std::string::npos;
         at = text.find(url, at + redacted.size())) {
      text.replace(at, url.size(), redacted);
    }
  }
  if (const auto [start, at] = UserInfoSpan(url); start != std::string_view::npos) {
    const std::string_view info = url.substr(start, at - start);
    ReplaceAll(text, info);
    if (const std::size_t colon = info.find(':'); colon != std::string_view::npos) {
      ReplaceAll(text, info.substr(colon + 1));
    }
  }
  // A short value ("1", "on") is no secret, and hiding it would hide every
  // number of the text.
  for (std::string_view v : QueryValues(url)) {
    if (v.size() >= 4) ReplaceAll(text, v);
  }
  return text;
}

std::chrono::milliseconds Clamp(const Context& ctx, std::chrono::milliseconds limit) {
  auto remaining = ctx.Remaining();
  if (remaining < Context::Duration(limit)) {
    limit = std::max(std::chrono::milliseconds(1),
                     std::chrono::ceil<std::chrono::milliseconds>(remaining));
  }
  return limit;
}

}  // namespace nv::transfer
