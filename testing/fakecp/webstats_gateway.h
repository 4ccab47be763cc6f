// The control plane's web statistics gateway for tests: the WebSocket at
// /v1/webstats/channel and the long-poll pair /v1/webstats/channel/send and
// /poll, over the fake control plane's mutual TLS. It records every frame the
// node sends, answers the node's pings, and can be scripted: bytes to deliver
// (whole frames, split frames, anything), stalls, closes. Refused upgrades and
// 409/204/500 answers go through FakeControlPlane::ScriptReply.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakecp/server.h"

namespace nv::fakecp {

class WebstatsGateway {
 public:
  static constexpr const char* kChannelPath = "/v1/webstats/channel";
  static constexpr const char* kSendPath = "/v1/webstats/channel/send";
  static constexpr const char* kPollPath = "/v1/webstats/channel/poll";

  // Installs the three routes on cp.
  explicit WebstatsGateway(FakeControlPlane& cp);
  ~WebstatsGateway();

  // Bytes for the node: one WebSocket message each, or (long-poll) part of
  // the next poll's body. Nothing is added: a frame needs its own line feed.
  void Send(std::string bytes);
  // Answer each ping of the node with a pong (on by default).
  void SetAutoPong(bool on);
  // While stalled the gateway reads nothing from WebSocket connections (the
  // node's writes back up) but still delivers what Send queues, and holds
  // polls without answering.
  void SetStall(bool on);
  // Ends open WebSocket connections with a close frame (code 1000).
  void CloseConnections();
  // How long a poll with nothing to deliver is held before 204 (default 200 ms).
  void SetPollHold(std::chrono::milliseconds d);

  // Lines received from the node (line feed removed), in arrival order.
  std::vector<std::string> Frames() const;
  // Every byte the node sent on the channel: the payloads of its WebSocket
  // messages (control frames included, unmasked) and the bodies of its
  // long-poll sends, in arrival order.
  std::string Received() const;
  // Waits until a received frame has "type" equal to type, skipping the first
  // `skip` such frames; returns its line.
  std::optional<std::string> WaitFrame(
      const std::string& type, int skip = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int WebSocketSessions() const;  // upgrades accepted
  int Polls() const;              // polls received
  // The common name of the last client certificate seen on a channel request.
  std::string LastClientCN() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nv::fakecp
