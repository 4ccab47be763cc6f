#include "transfer/transfer.h"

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

}  // namespace

Handle::Handle() {
  GlobalInit();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
}

Handle::~Handle() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

CURL* Handle::Begin() {
  if (easy_ != nullptr) curl_easy_reset(easy_);
  return easy_;
}

Outcome Handle::Run(const Context& ctx, std::chrono::milliseconds limit, std::size_t max_body) {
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
  Sink sink{&out, max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy_;
  const long ms = static_cast<long>(Clamp(ctx, limit).count());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // No client of this node follows a redirect or goes through a proxy; an
  // empty proxy also overrides those the environment names.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  Ended end = Perform(multi_, e, ctx);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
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
    out.error = Error(std::move(reason), CodeFor(end.rc));
  }
  return out;
}

std::chrono::milliseconds Clamp(const Context& ctx, std::chrono::milliseconds limit) {
  auto remaining = ctx.Remaining();
  if (remaining < Context::Duration(limit)) {
    limit = std::max(std::chrono::milliseconds(1),
                     std::chrono::ceil<std::chrono::milliseconds>(remaining));
  }
  return limit;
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

}  // namespace nv::transfer
