/*
 * Serves the fake web statistics channel on top of FakeControlPlane routes: a WebSocket session
 * that takes over the TLS connection, and a long-poll pair of send and poll requests. Both
 * transports share one Impl under a single mutex. Bytes queued by Send wait in to_node until a
 * WebSocket loop writes them as text messages or a poll drains them into its body. Bytes from the
 * node pass through Receive, which splits them into lines, records them and queues pongs. A
 * condition variable wakes held polls and WaitFrame when the queue, the frames or the stall flag
 * change.
 */
#include "fakecp/webstats_gateway.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace nv::fakecp {

namespace asio = boost::asio;

struct WebstatsGateway::Impl {
  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  std::deque<std::string> to_node;
  std::vector<std::string> frames;
  std::string received;  // every payload byte from the node, in arrival order
  // Carries an unfinished line between long-poll sends, so a line split over two POST bodies is
  // recorded once, whole.
  std::string lp_partial;
  bool auto_pong = true;
  bool stall = false;
  // Bumped by CloseConnections; each WebSocket session compares it with the value it saw at its
  // upgrade, so only sessions already open at the call are closed.
  int close_generation = 0;
  bool shutting_down = false;
  std::chrono::milliseconds poll_hold{200};
  int ws_sessions = 0;
  int polls = 0;
  std::string last_cn;

  // Records complete lines of bytes from the node; queues pongs for pings.
  void Receive(std::string& partial, std::string_view bytes) {
    std::lock_guard lk(mu);
    partial.append(bytes);
    std::size_t nl;
    // One call may complete several lines; bytes after the last line feed stay in partial.
    // Example: bytes "a", line feed, "b" record "a" and keep "b".
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      if (line.empty()) continue;
      frames.push_back(line);
      // Parsed without exceptions: a line that is not JSON is still recorded but never answered.
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (auto_pong && doc.is_object() && doc.value("type", "") == "ping") {
        // The pong echoes the ping's ts and joins to_node, reaching the node like Send's bytes: as
        // a WebSocket message or in the next poll body.
        nlohmann::json pong = {{"v", 1}, {"type", "pong"}, {"ts", doc.value("ts", "")}};
        to_node.push_back(pong.dump() + "\n");
      }
    }
    cv.notify_all();
  }

  void ServeWebSocket(TlsStream& stream, boost::beast::flat_buffer& buffered,
                      const RawRequest& raw);
};

namespace {

std::string AcceptKey(std::string_view key) {
  // The accept value is the base64 of the SHA-1 of the client's key joined to the handshake's
  // fixed GUID.
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  return nv::base64::Encode(std::string_view(reinterpret_cast<char*>(md), n));
}

std::string ServerFrame(int opcode, std::string_view payload) {
  std::string f;
  // FIN set and no mask bit: each server message goes out as one unfragmented, unmasked frame.
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

// One complete client frame from buf (masked, as clients must send):
// opcode and payload; nullopt when more bytes are needed.
std::optional<std::pair<int, std::string>> TakeClientFrame(std::string& buf) {
  // Nothing is consumed until a whole frame is present, so the caller appends more bytes and calls
  // again.
  if (buf.size() < 2) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
  // FIN is not checked: each fragment comes out on its own, continuations with opcode 0.
  int opcode = b(0) & 0x0f;
  bool masked = b(1) & 0x80;
  uint64_t len = b(1) & 0x7f;
  std::size_t pos = 2;
  if (len == 126) {
    if (buf.size() < 4) return std::nullopt;
    len = (uint64_t{b(2)} << 8) | b(3);
    pos = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
    pos = 10;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  // Unmasked frames are accepted too; the zero mask leaves the payload unchanged.
  if (masked) {
    if (buf.size() < pos + 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) mask[i] = b(pos + i);
    pos += 4;
  }
  if (buf.size() < pos + len) return std::nullopt;
  std::string payload = buf.substr(pos, len);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(mask[i % 4]);
  buf.erase(0, pos + len);
  return std::make_pair(opcode, std::move(payload));
}

}  // namespace

void WebstatsGateway::Impl::ServeWebSocket(TlsStream& stream, boost::beast::flat_buffer& buffered,
                                           const RawRequest& raw) {
  boost::system::error_code ec;
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(std::string(raw["Sec-WebSocket-Key"])) + "\r\n\r\n";
  asio::write(stream, asio::buffer(head), ec);
  if (ec) return;
  int generation;
  {
    std::lock_guard lk(mu);
    // Counted only once the 101 reply was written.
    ++ws_sessions;
    generation = close_generation;
  }
  // Bytes read past the request headers may already hold the node's first frames.
  std::string inbuf(static_cast<const char*>(buffered.data().data()), buffered.size());
  std::string partial;
  int fd = stream.next_layer().native_handle();
  char chunk[16384];
  for (;;) {
    std::vector<std::string> out;
    bool closing = false;
    {
      std::unique_lock lk(mu);
      if (shutting_down) return;
      if (close_generation != generation) closing = true;
      // Drained under the lock but written outside it, so Send and Receive are not held up by a
      // slow write.
      while (!to_node.empty()) {
        out.push_back(std::move(to_node.front()));
        to_node.pop_front();
      }
    }
    for (auto& m : out) {
      asio::write(stream, asio::buffer(ServerFrame(0x1, m)), ec);
      if (ec) return;
    }
    if (closing) {
      // Close code 1000 as two big-endian bytes.
      std::string code = "\x03\xe8";  // 1000
      asio::write(stream, asio::buffer(ServerFrame(0x8, code)), ec);
      // Wait (briefly) for the node's answering close frame.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Reads go on until the node's close frame, a read error or two seconds; other frames are
      // dropped unrecorded.
      while (!ec && std::chrono::steady_clock::now() < until) {
        while (auto f = TakeClientFrame(inbuf))
          if (f->first == 0x8) return;
        pollfd p{fd, POLLIN, 0};
        if (SSL_pending(stream.native_handle()) > 0 || ::poll(&p, 1, 20) > 0) {
          std::size_t n = stream.read_some(asio::buffer(chunk), ec);
          inbuf.append(chunk, n);
        }
      }
      return;
    }
    bool stalled;
    {
      std::lock_guard lk(mu);
      stalled = stall;
    }
    // While stalled nothing is read, so the node's writes back up, yet the loop top still delivers
    // queued messages.
    if (stalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // Polling 20 ms keeps reads from blocking, so queued messages, closes and shutdown are seen
    // each turn; SSL_pending counts bytes OpenSSL already decrypted, which the socket poll cannot
    // see.
    bool readable = SSL_pending(stream.native_handle()) > 0 || ::poll(&p, 1, 20) > 0;
    if (readable) {
      std::size_t n = stream.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      inbuf.append(chunk, n);
    }
    while (auto f = TakeClientFrame(inbuf)) {
      {
        std::lock_guard lk(mu);
        // Recorded before the opcode is checked, so ping, pong and close payloads appear in
        // Received too.
        received.append(f->second);  // control frames' payloads too
      }
      // No close frame is sent back; returning ends the connection.
      if (f->first == 0x8) return;  // the node closed
      if (f->first == 0x9) {
        asio::write(stream, asio::buffer(ServerFrame(0xA, f->second)), ec);
        if (ec) return;
        continue;
      }
      // Text, binary and continuation payloads feed the line splitter; a pong or other opcode is
      // only kept in received.
      if (f->first == 0x1 || f->first == 0x2 || f->first == 0x0) Receive(partial, f->second);
    }
  }
}

WebstatsGateway::WebstatsGateway(FakeControlPlane& cp) : impl_(std::make_shared<Impl>()) {
  // Routes hold a weak pointer so those left on cp do not keep the state alive; once it is freed
  // they answer 503.
  std::weak_ptr<Impl> weak = impl_;
  cp.Route("GET", kChannelPath, [weak](const Request& req) -> Reply {
    auto impl = weak.lock();
    if (!impl) return Reply::Text(503, "gone");
    {
      std::lock_guard lk(impl->mu);
      impl->last_cn = req.client_cn;
    }
    std::string upgrade = req.Header("upgrade");
    // Compared case-insensitively; without a key or with another value the reply is 400 and no
    // takeover happens.
    for (char& c : upgrade) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (upgrade != "websocket" || req.Header("sec-websocket-key").empty())
      return Reply::Text(400, "websocket upgrade required");
    Reply r;
    // A strong reference: the state lives until the session ends, even if the gateway is destroyed
    // meanwhile.
    r.takeover = [impl](TlsStream& stream, boost::beast::flat_buffer& buffered,
                        const RawRequest& raw) { impl->ServeWebSocket(stream, buffered, raw); };
    return r;
  });
  cp.Route("POST", kSendPath, [weak](const Request& req) -> Reply {
    auto impl = weak.lock();
    if (!impl) return Reply::Text(503, "gone");
    {
      std::lock_guard lk(impl->mu);
      impl->last_cn = req.client_cn;
      impl->received.append(req.body);
    }
    impl->Receive(impl->lp_partial, req.body);
    return Reply::Text(202, "", "");
  });
  cp.Route("GET", kPollPath, [weak](const Request& req) -> Reply {
    auto impl = weak.lock();
    if (!impl) return Reply::Text(503, "gone");
    std::unique_lock lk(impl->mu);
    impl->last_cn = req.client_cn;
    ++impl->polls;
    impl->cv.notify_all();
    // Wakes early when bytes are queued and no stall is on, or at shutdown; otherwise after
    // poll_hold.
    impl->cv.wait_for(lk, impl->poll_hold, [&] {
      return impl->shutting_down || (!impl->stall && !impl->to_node.empty());
    });
    // A stall holds the poll in 50 ms waits until SetStall(false) or shutdown.
    while (impl->stall && !impl->shutting_down)
      impl->cv.wait_for(lk, std::chrono::milliseconds(50));
    std::string body;
    // All queued bytes go out in one body, so several Send calls may arrive together.
    while (!impl->to_node.empty()) {
      body += impl->to_node.front();
      impl->to_node.pop_front();
    }
    if (body.empty()) return Reply::Text(204, "", "");
    return Reply::Text(200, body, "application/x-ndjson");
  });
}

WebstatsGateway::~WebstatsGateway() {
  std::lock_guard lk(impl_->mu);
  // Sessions see the flag at their next loop turn; notify_all ends held polls and WaitFrame waits.
  impl_->shutting_down = true;
  impl_->cv.notify_all();
}

void WebstatsGateway::Send(std::string bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->to_node.push_back(std::move(bytes));
  impl_->cv.notify_all();
}

void WebstatsGateway::SetAutoPong(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->auto_pong = on;
}

void WebstatsGateway::SetStall(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->stall = on;
  impl_->cv.notify_all();
}

void WebstatsGateway::CloseConnections() {
  std::lock_guard lk(impl_->mu);
  // No notify: sessions check the generation each turn rather than waiting on cv, and long-poll
  // clients are unaffected.
  ++impl_->close_generation;
}

void WebstatsGateway::SetPollHold(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->poll_hold = d;
}

std::vector<std::string> WebstatsGateway::Frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}

std::string WebstatsGateway::Received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

std::optional<std::string> WebstatsGateway::WaitFrame(const std::string& type, int skip,
                                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  std::optional<std::string> found;
  // Each wake rescans all frames counting matches: with skip 1 the second frame of that type is
  // returned; a timeout leaves found empty.
  impl_->cv.wait_for(lk, timeout, [&] {
    int seen = 0;
    for (const auto& f : impl_->frames) {
      auto doc = nlohmann::json::parse(f, nullptr, false);
      if (doc.is_object() && doc.value("type", "") == type && seen++ == skip) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

int WebstatsGateway::WebSocketSessions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ws_sessions;
}

int WebstatsGateway::Polls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->polls;
}

std::string WebstatsGateway::LastClientCN() const {
  std::lock_guard lk(impl_->mu);
  return impl_->last_cn;
}

}  // namespace nv::fakecp
