// The WebSocket transport: the control-plane link's WebSocket connection,
// dialled through the proxy the environment names for the URL, if any.
#include "endpoint/websocket.h"
#include "webstats/channel/channel.h"

namespace nv::webstats {
namespace {

class WebSocketTransport : public Transport {
 public:
  explicit WebSocketTransport(std::unique_ptr<endpoint::WebSocket> ws) : ws_(std::move(ws)) {}

  Status Write(const Context& ctx, std::string_view frame) override {
    return ws_->Write(ctx, frame);
  }
  nv::Result<std::string> Read(const Context& ctx, std::chrono::nanoseconds timeout) override {
    return ws_->Read(ctx, timeout);
  }
  void Close() override { ws_->Close(); }

 private:
  std::unique_ptr<endpoint::WebSocket> ws_;
};

}  // namespace

nv::Result<std::unique_ptr<Transport>> DialWebSocket(const Context& ctx, const std::string& url,
                                                     const endpoint::TLSConfig& tls,
                                                     std::chrono::nanoseconds handshake_timeout) {
  auto ws =
      endpoint::WebSocket::Dial(ctx, url, tls, handshake_timeout, endpoint::ProxyEnvFromProcess());
  if (!ws) return Fail(ws.error());
  return std::unique_ptr<Transport>(std::make_unique<WebSocketTransport>(std::move(*ws)));
}

}  // namespace nv::webstats
