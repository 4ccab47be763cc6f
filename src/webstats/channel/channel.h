// The link between the statistics engine and the control plane's statistics
// gateway: one live session at a time over a WebSocket (mutual TLS) or HTTP
// long-poll, carrying newline-delimited JSON frames. Each session announces
// the node, pings, reports health, answers queries and forwards pushes; when
// it ends the channel waits a growing, jittered delay and starts the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "endpoint/http.h"
#include "endpoint/tls.h"
#include "webstats/channel/subscriptions.h"
#include "webstats/counters/channel_engine.h"
#include "webstats/counters/query_model.h"

namespace nv::webstats {

// One established connection to the gateway.
class Transport {
 public:
  virtual ~Transport() = default;
  // Writes one whole frame (line feed included). Only the writer task calls it.
  virtual Status Write(const Context& ctx, std::string_view frame) = 0;
  // The next inbound bytes: one WebSocket message (failing once read_timeout
  // passes without one) or one poll body (possibly empty).
  virtual nv::Result<std::string> Read(const Context& ctx,
                                       std::chrono::nanoseconds read_timeout) = 0;
  // Closes the connection at once; reads and writes in progress fail.
  virtual void Close() = 0;
};

using WebSocketDialer = std::function<nv::Result<std::unique_ptr<Transport>>(
    const Context& ctx, const std::string& url)>;

struct ChannelOptions {
  std::shared_ptr<ChannelEngine> Engine;
  std::string BaseURL;
  std::optional<endpoint::TLSConfig> TLSConfig;
  std::string NodeID;
  std::function<std::string()> NodeIDFunc;
  std::string AgentVersion;
  std::string Mode;
  int PingSeconds = 0;
  int BackoffMaxSeconds = 0;
  int MaxConcurrentQueries = 0;
  int PushIntervalMsMin = 0;
  nv::Logger* Logger = nullptr;
  std::string DialURL;
  std::string HTTPBaseURL;
  WebSocketDialer Dialer;
  std::shared_ptr<endpoint::HttpClient> HTTPClient;
  int64_t MaxFrameBytes = 0;
  int WriteBuffer = 0;
  std::function<double()> RandFloat64;

  // Test seam: PingInterval, when positive, replaces PingSeconds as the ping
  // period.
  std::chrono::nanoseconds PingInterval{0};
};

inline constexpr int64_t kDefaultMaxFrameBytes = 2000000;
inline constexpr std::size_t kMaxPollBytes = 8000000;

class Channel {
 public:
  // Timestamps, the reconnect delays and the ping period are all kept on
  // clock.
  Channel(const nv::Clock& clock, ChannelOptions opts);

  // Runs sessions until ctx ends.
  void Run(const Context& ctx);

  bool Connected() const { return connected_.load(); }
  int64_t Reconnects() const { return reconnects_.load(); }
  int64_t DroppedPushes() const { return dropped_pushes_.load(); }

  std::string dialURL() const;
  std::string httpOrigin() const;
  int64_t maxFrameBytes() const;
  const ChannelOptions& options() const { return opts_; }
  nv::Logger& log() const { return *log_; }
  const nv::Clock& now() const { return now_; }
  // The node id: NodeIDFunc's answer, else NodeID, trimmed.
  std::string NodeID() const;

 private:
  friend class Session;
  // One session over a freshly dialled transport; the error ends it.
  Status RunWebSocketSession(const Context& ctx);
  Status RunLongPollSession(const Context& ctx);

  ChannelOptions opts_;
  nv::Logger* log_;
  const nv::Clock& now_;
  std::function<double()> rnd_;
  std::atomic<int64_t> dropped_pushes_{0};
  std::atomic<int64_t> reconnects_{0};
  std::atomic<bool> connected_{false};
};

// Copies the options and fills the defaults; never fails.
std::shared_ptr<Channel> NewChannel(const nv::Clock& clock, ChannelOptions opts);

// "https://cp/" -> "wss://cp/v1/webstats/channel" and the other forms.
std::string ChannelURL(std::string_view base);
// "wss://cp" -> "https://cp" and the other forms.
std::string ChannelHTTPOrigin(std::string_view base);

// Whether a WebSocket session's error means the WebSocket route is unusable
// (failed dial or handshake, protocol or close error), so "auto" falls back:
// such errors carry kUnavailable, whatever their words.
bool IsDialFailure(const std::optional<Error>& err);
// base × j with j = r + 0.5 kept within [0.5, 1.499], truncated to nanoseconds.
std::chrono::nanoseconds BackoffWait(std::chrono::nanoseconds base, double r);

// Transports over real connections.
// A WebSocket over mutual TLS ("wss" only): the peer's chain and host name
// are verified; the opening handshake must finish within handshake_timeout.
// Reads return message bytes in pieces of at most 64 KiB. The connection
// goes through the proxy that the environment names for the URL, if any.
nv::Result<std::unique_ptr<Transport>> DialWebSocket(
    const Context& ctx, const std::string& url, const endpoint::TLSConfig& tls,
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15));
// Long-poll through client: Write POSTs to send_url, Read GETs poll_url.
std::unique_ptr<Transport> NewLongPollTransport(std::shared_ptr<endpoint::HttpClient> client,
                                                std::string send_url, std::string poll_url);

}  // namespace nv::webstats
