#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "logmask/logmask.h"
#include "nginxtelemetry/nginxtelemetry.h"

namespace nv::nginxtelemetry {

namespace {

// The status page is four short lines; anything beyond this is not one.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;

struct Transfer {
  const Context* ctx;
  std::string body;
  bool capped = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->body.size() + len > kMaxBody) {
    t->body.append(data, kMaxBody - t->body.size());
    t->capped = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

Result<HttpReply> FetchPage(const Context& ctx, const std::string& url,
                            std::chrono::milliseconds timeout) {
  // Errors reach the agent's log: the URL's user and password stay out.
  const std::string shown = logmask::WithoutUserInfo(url);
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto e = ctx.Err()) return Fail(Errorf(e->code(), "Get {}: {}", Quote(shown), e->message()));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Fail(Errorf("Get {}: cannot create a transfer", Quote(shown)));
  auto limit = timeout;
  if (ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
    limit = std::clamp(left, std::chrono::milliseconds(1), timeout);
  }
  Transfer t{&ctx, {}, false};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return Fail(Errorf(ErrorCode::kInvalid, "parse {}: {}", Quote(shown),
                       errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  // Once a status line arrived, a failure while reading the body keeps what
  // was read, as a reader that stops early would.
  if (rc != CURLE_OK && status == 0) {
    if (auto e = ctx.Err()) return Fail(Errorf(e->code(), "Get {}: {}", Quote(shown), e->message()));
    ErrorCode code = rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kUnavailable;
    return Fail(
        Errorf(code, "Get {}: {}", Quote(shown), errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  return HttpReply{static_cast<int>(status), std::move(t.body)};
}

}  // namespace nv::nginxtelemetry
