// The long-poll transport: every frame out is one POST, every poll one GET
// whose body holds the frames the gateway had for the node.
#include <atomic>

#include "webstats/channel/channel.h"

namespace nv::webstats {

namespace {

class LongPollTransport : public Transport {
 public:
  LongPollTransport(std::shared_ptr<endpoint::HttpClient> client, std::string send_url,
                    std::string poll_url)
      : client_(std::move(client)),
        send_url_(std::move(send_url)),
        poll_url_(std::move(poll_url)) {}

  Status Write(const Context& ctx, std::string_view frame) override {
    if (closed_.load())
      return Fail(Error("long-poll send: transport closed", ErrorCode::kCancelled));
    endpoint::HttpRequest req;
    req.method = "POST";
    req.url = send_url_;
    req.headers = {{"Content-Type", "application/x-ndjson"}};
    req.body = std::string(frame);
    auto resp = client_->Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status >= 300) return Fail(Errorf("long-poll send: status {}", resp->status));
    return {};
  }

  nv::Result<std::string> Read(const Context& ctx, std::chrono::nanoseconds) override {
    if (closed_.load())
      return Fail(Error("long-poll poll: transport closed", ErrorCode::kCancelled));
    endpoint::HttpRequest req;
    req.method = "GET";
    req.url = poll_url_;
    // A body over the cap is an error of its own: it is never cut and glued
    // to the next poll's bytes.
    req.max_reply_bytes = kMaxPollBytes;
    auto resp = client_->Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status == 409)
      return Fail(Errorf("long-poll poll: channel not ready ({})", resp->status));
    if (resp->status >= 300) return Fail(Errorf("long-poll poll: status {}", resp->status));
    return std::move(resp->body);
  }

  // Requests carry the session's context, which ends them.
  void Close() override { closed_.store(true); }

 private:
  std::shared_ptr<endpoint::HttpClient> client_;
  std::string send_url_;
  std::string poll_url_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Transport> NewLongPollTransport(std::shared_ptr<endpoint::HttpClient> client,
                                                std::string send_url, std::string poll_url) {
  return std::make_unique<LongPollTransport>(std::move(client), std::move(send_url),
                                             std::move(poll_url));
}

}  // namespace nv::webstats
