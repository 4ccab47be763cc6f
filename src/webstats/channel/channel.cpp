#include "webstats/channel/channel.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "base/text.h"
#include "transfer/transfer.h"
#include "webstats/channel/channel_session.h"

namespace nv::webstats {

namespace {

constexpr std::string_view kChannelPath = "/v1/webstats/channel";

std::string TrimBase(std::string_view base) {
  std::string_view s = TrimSpace(base);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

double DefaultRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

std::string ChannelURL(std::string_view base) {
  std::string s = TrimBase(base);
  if (s.empty()) return "wss://localhost" + std::string(kChannelPath);
  if (s.starts_with("https://")) return "wss://" + s.substr(8) + std::string(kChannelPath);
  if (s.starts_with("http://")) return "ws://" + s.substr(7) + std::string(kChannelPath);
  if (s.starts_with("wss://") || s.starts_with("ws://")) {
    if (s.ends_with(kChannelPath)) return s;
    return s + std::string(kChannelPath);
  }
  return "wss://" + s + std::string(kChannelPath);
}

std::string ChannelHTTPOrigin(std::string_view base) {
  std::string s = TrimBase(base);
  if (s.empty()) return "https://localhost";
  if (s.starts_with("https://") || s.starts_with("http://")) return s;
  if (s.starts_with("wss://")) return "https://" + s.substr(6);
  if (s.starts_with("ws://")) return "http://" + s.substr(5);
  return "https://" + s;
}

bool IsDialFailure(const std::optional<Error>& err) {
  return err && err->Is(ErrorCode::kUnavailable);
}

std::chrono::nanoseconds BackoffWait(std::chrono::nanoseconds base, double r) {
  double j = r + 0.5;
  if (j < 0.5) j = 0.5;
  if (j >= 1.5) j = 1.499;
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(base.count()) * j));
}

Channel::Channel(const nv::Clock& clock, ChannelOptions opts)
    : opts_(std::move(opts)), now_(clock) {
  static nv::Logger standard;
  log_ = opts_.Logger != nullptr ? opts_.Logger : &standard;
  rnd_ = opts_.RandFloat64 ? opts_.RandFloat64 : std::function<double()>(DefaultRandom);
}

std::shared_ptr<Channel> NewChannel(const nv::Clock& clock, ChannelOptions o) {
  if (o.Mode.empty()) o.Mode = "auto";
  if (o.AgentVersion.empty()) o.AgentVersion = "dev";
  if (o.PingSeconds <= 0) o.PingSeconds = 20;
  if (o.BackoffMaxSeconds <= 0) o.BackoffMaxSeconds = 60;
  if (o.MaxConcurrentQueries <= 0) o.MaxConcurrentQueries = 4;
  if (o.PushIntervalMsMin <= 0) o.PushIntervalMsMin = 2000;
  if (o.WriteBuffer <= 0) o.WriteBuffer = 64;
  if (o.MaxFrameBytes <= 0) o.MaxFrameBytes = kDefaultMaxFrameBytes;
  return std::make_shared<Channel>(clock, std::move(o));
}

std::string Channel::dialURL() const {
  if (!opts_.DialURL.empty()) return opts_.DialURL;
  return ChannelURL(opts_.BaseURL);
}

std::string Channel::httpOrigin() const {
  if (!opts_.HTTPBaseURL.empty()) return TrimBase(opts_.HTTPBaseURL);
  if (opts_.DialURL.empty()) return ChannelHTTPOrigin(opts_.BaseURL);
  std::string_view d = opts_.DialURL;
  if (d.ends_with(kChannelPath)) d.remove_suffix(kChannelPath.size());
  return ChannelHTTPOrigin(d);
}

int64_t Channel::maxFrameBytes() const {
  return opts_.MaxFrameBytes > 0 ? opts_.MaxFrameBytes : kDefaultMaxFrameBytes;
}

std::string Channel::NodeID() const {
  std::string id;
  if (opts_.NodeIDFunc) id = std::string(TrimSpace(opts_.NodeIDFunc()));
  if (id.empty()) id = std::string(TrimSpace(opts_.NodeID));
  return id;
}

Status Channel::RunWebSocketSession(const Context& ctx) {
  std::string url = dialURL();
  nv::Result<std::unique_ptr<Transport>> t;
  if (opts_.Dialer) {
    t = opts_.Dialer(ctx, url);
  } else if (!opts_.TLSConfig) {
    t = Fail(Error("no TLS settings for the channel"));
  } else {
    t = DialWebSocket(ctx, url, *opts_.TLSConfig);
  }
  if (!t) {
    Error e = Wrap(t.error(), "dial {}", transfer::RedactURL(url));
    // A failed dial makes the route unusable, one that ran into the dial's
    // own handshake limit too: that limit is not the caller's deadline, a
    // gateway that never answers the upgrade has refused it, and "auto" must
    // fall back rather than redial the same stall forever. Only the end of
    // the caller's context keeps its own code.
    if (!ctx.Done()) e = Error(e.message(), ErrorCode::kUnavailable, e.sys_errno());
    return Fail(e);
  }
  Session s(*this, std::move(*t), true, ctx, url);
  return s.Run();
}

Status Channel::RunLongPollSession(const Context& ctx) {
  std::string origin = httpOrigin();
  std::shared_ptr<endpoint::HttpClient> client = opts_.HTTPClient;
  if (!client) {
    client = std::make_shared<endpoint::HttpClient>(opts_.TLSConfig.value_or(endpoint::TLSConfig{}),
                                                    std::chrono::seconds(35));
  }
  auto t = NewLongPollTransport(std::move(client), origin + std::string(kChannelPath) + "/send",
                                origin + std::string(kChannelPath) + "/poll");
  Session s(*this, std::move(t), false, ctx, origin);
  return s.Run();
}

void Channel::Run(const Context& ctx) {
  std::string mode = LowerASCII(TrimSpace(opts_.Mode));
  if (mode.empty()) {
    mode = "ws";
  } else if (mode != "ws" && mode != "longpoll" && mode != "auto") {
    log_->Printf("webstats channel: unknown mode {} — treating as auto", Quote(mode));
    mode = "auto";
  }
  if (!opts_.Engine || !opts_.Engine->Enabled()) {
    log_->Print("webstats channel: engine disabled — not dialing");
    ctx.Wait();
    return;
  }
  using ns = std::chrono::nanoseconds;
  ns base = std::chrono::milliseconds(500);
  ns cap = std::max<ns>(std::chrono::seconds(opts_.BackoffMaxSeconds), base);
  for (;;) {
    if (ctx.Done()) return;
    Status st;
    if (mode == "longpoll") {
      st = RunLongPollSession(ctx);
    } else {
      st = RunWebSocketSession(ctx);
      if (ctx.Done()) return;
      std::optional<Error> err;
      if (!st) err = st.error();
      if (mode == "auto" && IsDialFailure(err)) {
        log_->Printf("webstats channel: WebSocket dial failed ({}); falling back to long-poll",
                     err->message());
        st = RunLongPollSession(ctx);
      }
    }
    if (ctx.Done()) return;
    if (!st && !st.error().Is(ErrorCode::kCancelled))
      log_->Printf("webstats channel: session ended: {} — redialing", st.error().message());
    else
      log_->Print("webstats channel: session ended — redialing");
    // Counted once it is logged: whoever sees the count finds why.
    reconnects_.fetch_add(1);
    if (now_.WaitFor(ctx, BackoffWait(base, rnd_()))) return;
    base = std::min(base * 2, cap);
  }
}

}  // namespace nv::webstats
