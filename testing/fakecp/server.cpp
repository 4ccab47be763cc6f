/*
 * Runs an HTTPS server that stands in for the control plane in tests. Start builds an Impl holding
 * a CA, a server certificate for loopback names, an Ed25519 trust key, a TLS context and a bound
 * acceptor. It then installs the default routes and starts an accept thread that runs Serve on its
 * own thread for each connection. Serve reads HTTP requests and passes each one to Dispatch.
 * Dispatch strips the path prefix, records the request, matches routes and applies scripted
 * replies and body limits before calling a handler. Two mutexes split the state: stop_mu covers
 * shutdown and connections, and mu covers routes and everything tests inspect; Close must run
 * before Impl goes away.
 */
#include "fakecp/server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "canonicaljson/canonicaljson.h"

namespace nv::fakecp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lowercases ASCII bytes; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on '/' and keeps empty segments: "/a/b" gives {"", "a", "b"} and "/a/" gives {"", "a",
// ""}, because the loop runs once more when i equals the size.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// nullopt when path does not match pattern; else the decoded "{}" segments.
std::optional<std::vector<std::string>> Match(std::string_view pattern, std::string_view path) {
  auto ps = Segments(pattern);
  auto xs = Segments(path);
  // Segment counts must agree, so a trailing slash or an extra segment never matches.
  if (ps.size() != xs.size()) return std::nullopt;
  std::vector<std::string> params;
  for (size_t i = 0; i < ps.size(); ++i) {
    // A "{}" matches any single non-empty segment that decodes, while literal segments are
    // compared undecoded.
    if (ps[i] == "{}") {
      auto d = DecodeSegment(xs[i]);
      // The empty check is needed because DecodeSegment("") succeeds with an empty string.
      if (!d || xs[i].empty()) return std::nullopt;
      params.push_back(*d);
    } else if (ps[i] != xs[i]) {
      return std::nullopt;
    }
  }
  return params;
}

std::string Dump(const nlohmann::json& j) {
  // Compact output with non-ASCII kept as is; invalid UTF-8 is replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> ParseBody(const std::string& body) {
  // Parses with exceptions off, so malformed JSON comes back as a discarded value instead of
  // throwing.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Member lookup as the node's decoder reads it: exact, then case-insensitive.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  // An exact key always wins; otherwise the first case-insensitive match in the object's iteration
  // order is returned, and non-objects yield nullptr.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (Lower(i.key()) == Lower(name)) return &*i;
  }
  return nullptr;
}

}  // namespace

// Percent-decodes one path segment; '+' stays literal, and a decoded byte may be '/' or any other
// value, which is why params can hold "a/b".
std::optional<std::string> DecodeSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must lie inside the string: for "%4" at the end, i + 2 reaches the size and
    // decoding fails.
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F": hi = 2, lo = 15, 2 * 16 + 15 = 47, which is '/'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Serve stores header names lowercased, so lowercasing the query makes lookup case-insensitive;
// the first match wins, and an absent header reads as "", which HasHeader tells apart.
std::string Request::Header(std::string_view name) const {
  auto want = Lower(name);
  for (auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  auto want = Lower(name);
  for (auto& [k, v] : headers) {
    if (k == want) return true;
  }
  return false;
}

Reply Reply::Json(int status, const nlohmann::json& doc) {
  Reply r;
  r.status = status;
  r.body = Dump(doc);
  return r;
}

// Body shape is {"error":{"code":...,"message":...}}, the error form the default routes use
// throughout.
Reply Reply::Envelope(int status, std::string_view code, std::string_view message) {
  return Json(status, {{"error", {{"code", code}, {"message", message}}}});
}

Reply Reply::Text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// The bundle text is spliced in unchanged so that its bytes stay exactly as published and signed;
// the other members go through Dump and are escaped.
std::string SignedBundle::ToJson() const {
  return "{\"config_version\":" + Dump(config_version) + ",\"bundle\":" + bundle +
         ",\"signature\":" + Dump(signature) + ",\"issued_at\":" + Dump(issued_at) + "}";
}

struct FakeControlPlane::Impl {
  Options options;
  TestCA ca;
  IssuedPair server_pair;
  crypto::Pkey trust_key;
  std::string trust_private_pem;
  std::string trust_public_pem;

  asio::io_context ioc;
  asio::ssl::context ssl_ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;

  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    bool cert_required;
  };
  // fd lets Close shut down a socket that its thread is blocked on; done marks a finished thread
  // for AcceptLoop to join and erase.
  struct Conn {
    std::jthread thread;
    int fd = -1;
    bool done = false;
  };

  std::mutex stop_mu;  // guards stopping, conns
  std::condition_variable stop_cv;
  bool stopping = false;
  // A std::list keeps &conns.back() valid while other entries are added or erased, which the
  // connection thread relies on.
  std::list<Conn> conns;
  int accepted = 0;
  std::jthread accept_thread;

  mutable std::mutex mu;  // guards everything below
  std::vector<Route> routes;
  // Keyed by method and path after prefix stripping; each matching request consumes one queued
  // reply.
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripted;
  std::map<std::pair<std::string, std::string>, std::size_t> body_limits;
  std::vector<Request> requests;
  std::vector<Ack> acks;
  std::set<std::string> acked_ids;
  // Event ids seen across all requests, so a resend is reported as a duplicate.
  std::set<std::string> seen_event_ids;
  std::deque<Command> commands;
  bool force_pull = false;
  std::optional<SignedBundle> bundle;
  std::map<std::string, std::string> enroll_tokens;  // one-time token -> node id
  std::function<void(nlohmann::json&)> enroll_edit;  // changes enrolment replies
  FakeControlPlane::EnrollSigner enroll_signer;      // signs CSRs instead of the test CA

  Reply Dispatch(Request& req);
  void Serve(tcp::socket& socket);
  void AcceptLoop();
  void InstallDefaultRoutes(FakeControlPlane* self);
};

// The query string is dropped first. With prefix "/api", target "/api/v1/config?x=1" becomes
// "/v1/config", while a target outside the prefix is recorded and answered 404 without consulting
// routes.
Reply FakeControlPlane::Impl::Dispatch(Request& req) {
  std::string path = req.target.substr(0, req.target.find('?'));
  const std::string& prefix = options.path_prefix;
  if (!prefix.empty()) {
    if (path.rfind(prefix, 0) != 0) {
      req.path = path;
      std::lock_guard lk(mu);
      requests.push_back(req);
      return Reply::Envelope(404, "not_found", "no route for " + req.method + " " + path);
    }
    path = path.substr(prefix.size());
  }
  req.path = path;
  Handler handler;
  bool cert_required = false;
  bool path_known = false;
  std::optional<Reply> script;
  {
    std::lock_guard lk(mu);
    // The first route whose pattern and method both match wins. A pattern match with another
    // method only sets path_known, which later selects 405 over 404.
    for (auto& r : routes) {
      auto params = Match(r.pattern, path);
      if (!params) continue;
      path_known = true;
      if (r.method != req.method) continue;
      req.params = std::move(*params);
      handler = r.handler;
      cert_required = r.cert_required;
      break;
    }
    // Every request is recorded, including ones that end in 401, 404 or 405, with path and params
    // already filled in.
    requests.push_back(req);
    // Scripts and limits apply only to requests that will reach a handler, so an unauthorized
    // request does not consume a scripted reply.
    if (handler && !(cert_required && req.client_cn.empty())) {
      auto it = scripted.find({req.method, path});
      auto limit = body_limits.find({req.method, path});
      if (it != scripted.end() && !it->second.empty()) {
        script = std::move(it->second.front());
        it->second.pop_front();
      } else if (limit != body_limits.end() && req.body.size() > limit->second) {
        script = Reply::Envelope(
            413, "payload_too_large",
            fmt::format("body of {} bytes over the limit of {}", req.body.size(), limit->second));
      }
    }
  }
  // The lock is released here, so handlers run without holding mu and may take it themselves.
  if (!handler) {
    if (path_known) return Reply::Envelope(405, "method_not_allowed", req.method + " " + path);
    return Reply::Envelope(404, "not_found", "no route for " + req.method + " " + path);
  }
  if (cert_required && req.client_cn.empty()) {
    return Reply::Envelope(401, "unauthorized", "client certificate required");
  }
  if (script) return std::move(*script);
  return handler(req);
}

// Handles one connection: TLS handshake, client identity, then a loop of reading a request,
// dispatching it and writing the reply until the peer or the reply ends the connection.
void FakeControlPlane::Impl::Serve(tcp::socket& socket) {
  beast::error_code ec;
  asio::ssl::stream<tcp::socket&> stream(socket, ssl_ctx);
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  std::string cn;
  // SSL_get1_peer_certificate returns a new reference, released by X509_free below.
  if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
    // Only a certificate that verified sets cn. "-" stands for a verified certificate without a
    // CN, so client_cn stays non-empty and the request still counts as authenticated.
    if (SSL_get_verify_result(stream.native_handle()) == X509_V_OK) {
      X509_NAME* subject = X509_get_subject_name(peer);
      char buf[256] = {0};
      if (X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof buf) > 0) cn = buf;
      if (cn.empty()) cn = "-";
    }
    X509_free(peer);
  }
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 256 << 20 is 268435456 bytes; a larger body makes the read fail and the connection end.
    parser.body_limit(std::uint64_t{256} << 20);
    // The buffer outlives each parser, so bytes read past one request carry over to the next.
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (auto& f : msg)
      req.headers.emplace_back(Lower(std::string(f.name_string())), std::string(f.value()));
    req.body = msg.body();
    req.client_cn = cn;
    req.received = std::chrono::steady_clock::now();
    bool keep_alive = msg.keep_alive();
    Reply reply = Dispatch(req);
    // The takeover owns the rest of the connection, receiving any bytes already buffered; after it
    // Serve returns and the connection thread closes the socket.
    if (reply.takeover) {
      reply.takeover(stream, buffer, msg);
      return;
    }

    // The delay waits on stop_cv, so Close cuts it short; when stopping, the reply is never sent.
    if (reply.delay.count() > 0) {
      std::unique_lock lk(stop_mu);
      if (stop_cv.wait_for(lk, reply.delay, [&] { return stopping; })) return;
    }
    // The response is written by hand: Content-Length counts the body plus filler_bytes sent
    // later, and cut_short stops after the head and body, so the client sees fewer bytes than
    // promised.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                       "\r\n";
    // 304, 204 and 1xx replies carry no body, so Content-Type, Content-Length and the body are
    // left out even if set.
    bool no_body = reply.status == 304 || reply.status == 204 || reply.status < 200;
    if (!no_body && !reply.content_type.empty())
      head += "Content-Type: " + reply.content_type + "\r\n";
    for (auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (!no_body) {
      head += "Content-Length: " + std::to_string(reply.body.size() + reply.filler_bytes) + "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (!no_body) head += reply.body;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;
    if (reply.cut_short) return;
    // A stalled reply sends no filler and reads until the peer closes or Close shuts the socket
    // down.
    if (reply.stall) {
      char byte = 0;
      while (!ec) stream.read_some(asio::buffer(&byte, 1), ec);
      return;
    }
    if (!no_body && reply.filler_bytes > 0) {
      // Filler goes out in 64 KiB chunks of 'x': 100000 bytes is written as 65536 and then 34464.
      std::string chunk(64 * 1024, 'x');
      size_t left = reply.filler_bytes;
      while (left > 0) {
        size_t n = std::min(left, chunk.size());
        asio::write(stream, asio::buffer(chunk.data(), n), ec);
        if (ec) return;
        left -= n;
      }
    }
    if (!keep_alive) return;
  }
}

// Blocks in accept. After Close shuts the acceptor down, accept returns with an error and the
// stopping check ends the loop. Finished connections are reaped on every pass, and failed accepts
// are skipped after reaping.
void FakeControlPlane::Impl::AcceptLoop() {
  for (;;) {
    tcp::socket socket(ioc);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    std::lock_guard lk(stop_mu);
    if (stopping) return;
    // Reap connections that have ended.
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        // done is set as the thread's last step, so this join returns promptly.
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (ec) continue;
    ++accepted;
    conns.emplace_back();
    Conn* conn = &conns.back();
    // The descriptor is taken before the socket moves into the thread; moving keeps the same
    // native handle.
    conn->fd = socket.native_handle();
    conn->thread = std::jthread([this, conn, s = std::move(socket)]() mutable {
      Serve(s);
      std::lock_guard lk2(stop_mu);
      beast::error_code ignored;
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
      // fd becomes -1 under stop_mu before done, so Close never calls shutdown on a descriptor
      // already closed here.
      conn->fd = -1;
      conn->done = true;
    });
  }
}

FakeControlPlane::FakeControlPlane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeControlPlane::~FakeControlPlane() { Close(); }

// Close can be called more than once, because the stopping flag makes every later call return at
// once. Order matters: flag and shutdowns under the lock, wake delayed replies, join the accept
// thread, then join connections.
void FakeControlPlane::Close() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->stop_mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // shutdown() wakes threads blocked in accept() and read() on these sockets.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : impl_->conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  impl_->stop_cv.notify_all();
  // Once the accept thread is joined no connection can be added, so the swapped-out list is
  // complete.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lk(impl_->stop_mu);
    // Threads take stop_mu as they finish, so they are joined outside the lock to avoid a
    // deadlock.
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

// add registers routes that need a client certificate; only enrolment is pushed directly with
// false.
void FakeControlPlane::Impl::InstallDefaultRoutes(FakeControlPlane* self) {
  auto add = [&](std::string method, std::string pattern, Handler h) {
    routes.push_back(Route{std::move(method), std::move(pattern), std::move(h), true});
  };
  // Enrolment: a node without a certificate yet trades a one-time token and
  // a CSR for its certificate, the trust key and the current bundle.
  routes.push_back(Route{
      "POST", "/v1/enroll",
      [this](const Request& req) {
        auto doc = ParseBody(req.body);
        if (!doc || !doc->is_object())
          return Reply::Envelope(400, "bad_request", "invalid JSON body");
        auto text = [&](const char* key) {
          const nlohmann::json* v = Member(*doc, key);
          return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
        };
        std::string node_id;
        std::optional<SignedBundle> current;
        {
          std::lock_guard lk(mu);
          auto it = enroll_tokens.find(text("token"));
          if (it == enroll_tokens.end()) {
            return Reply::Envelope(401, "invalid_token",
                                   "enrollment token unknown or already used");
          }
          current = bundle;
          // The token is consumed only after a bundle exists, so a 409 leaves it usable for a
          // retry.
          if (!current) return Reply::Envelope(409, "no_config", "no configuration published");
          node_id = it->second;
          enroll_tokens.erase(it);
        }
        // The edit and signer are copied under mu and called unlocked, so they may call back into
        // the server.
        std::function<void(nlohmann::json&)> edit;
        FakeControlPlane::EnrollSigner signer;
        {
          std::lock_guard lk(mu);
          edit = enroll_edit;
          signer = enroll_signer;
        }
        FakeControlPlane::EnrollIdentity identity;
        if (signer) {
          auto signed_by = signer(text("csr"), node_id);
          if (!signed_by) return Reply::Envelope(400, "bad_csr", signed_by.error().message());
          identity = std::move(*signed_by);
        } else {
          // The certificate's CN is the token's node id, whatever the CSR asked for.
          auto cert = ca.SignCSR(text("csr"), node_id);
          if (!cert) return Reply::Envelope(400, "bad_csr", cert.error().message());
          identity = {*cert, ca.cert_pem()};
        }
        nlohmann::json members = {{"node_id", node_id},
                                  {"node_certificate", identity.node_certificate},
                                  {"ca_certificate", identity.ca_certificate},
                                  {"endpoint_public_key", trust_public_pem}};
        if (edit) edit(members);
        // The bundle goes out as published: its signature covers those bytes.
        std::string head = Dump(members);
        // Drops the closing brace so initial_config can be appended raw. If an edit empties
        // members, "{}" becomes "{" and no comma is added.
        head.pop_back();
        Reply r;
        r.status = 201;
        r.body =
            head + (head.size() > 1 ? "," : "") + "\"initial_config\":" + current->ToJson() + "}";
        return r;
      },
      false});
  // Drains all queued commands and the force-pull flag into one reply, so each command is
  // delivered once; payloads are spliced in raw.
  add("POST", "/v1/heartbeat", [this](const Request& req) {
    if (!ParseBody(req.body)) return Reply::Envelope(400, "bad_request", "invalid JSON body");
    std::string cmds;
    bool pull = false;
    {
      std::lock_guard lk(mu);
      for (auto& c : commands) {
        if (!cmds.empty()) cmds += ",";
        // An empty payload leaves the member out, as a control plane does for
        // a command without one.
        cmds += "{\"id\":" + Dump(c.id) + ",\"type\":" + Dump(c.type) +
                (c.payload.empty() ? std::string() : ",\"payload\":" + c.payload) +
                ",\"deadline\":" + (c.deadline ? Dump(*c.deadline) : "null") + "}";
      }
      commands.clear();
      pull = force_pull;
      force_pull = false;
    }
    Reply r;
    r.body = "{\"commands\":[" + cmds + "],\"force_pull\":" + (pull ? "true" : "false") + "}";
    return r;
  });
  add("GET", "/v1/config", [this](const Request& req) {
    std::lock_guard lk(mu);
    if (!bundle) return Reply::Envelope(404, "not_found", "no configuration published");
    // 304 only when X-Config-Version equals the current version; an absent header always gets the
    // full bundle.
    if (req.HasHeader("x-config-version") &&
        req.Header("x-config-version") == bundle->config_version) {
      return Reply::Text(304, "", "");
    }
    Reply r;
    r.body = bundle->ToJson();
    return r;
  });
  add("POST", "/v1/commands/{}/ack", [this](const Request& req) {
    auto doc = ParseBody(req.body);
    if (!doc || !doc->is_object()) return Reply::Envelope(400, "bad_request", "invalid JSON body");
    Ack ack;
    ack.id = req.params.at(0);
    ack.body = req.body;
    // success and detail are read only when present; detail is kept as JSON text.
    if (auto* s = Member(*doc, "success"); s != nullptr && s->is_boolean())
      ack.success = s->get<bool>();
    if (auto* d = Member(*doc, "detail"); d != nullptr) ack.detail = Dump(*d);
    bool already = false;
    {
      std::lock_guard lk(mu);
      // Every ack is recorded, repeats included; insert failing on a known id reports
      // already_acked true.
      already = !acked_ids.insert(ack.id).second;
      acks.push_back(ack);
    }
    return Reply::Json(200, {{"id", ack.id},
                             {"status", ack.success ? "succeeded" : "failed"},
                             {"already_acked", already}});
  });
  add("GET", "/v1/whoami", [this](const Request& req) {
    std::lock_guard lk(mu);
    nlohmann::json version = nullptr;
    if (bundle) version = bundle->config_version;
    // node_id is the client CN, which is "-" for a verified certificate without one;
    // config_version is null with no bundle.
    return Reply::Json(200, {{"node_id", req.client_cn},
                             {"hostname", options.hostname},
                             {"status", "active"},
                             {"config_version", version}});
  });
  // Pushes: the reply reports what a real control plane would count.
  auto counted = [](std::string member, std::string reply_key) {
    // Replies 202 with the length of the named array; a missing or non-array member counts as 0.
    return [member, reply_key](const Request& req) {
      auto doc = ParseBody(req.body);
      if (!doc || !doc->is_object())
        return Reply::Envelope(400, "bad_request", "invalid JSON body");
      const nlohmann::json* list = Member(*doc, member);
      size_t n = list != nullptr && list->is_array() ? list->size() : 0;
      return Reply::Json(202, {{reply_key, n}});
    };
  };
  add("POST", "/v1/telemetry", counted("samples", "ingested"));
  add("POST", "/v1/logs", counted("lines", "ingested"));
  // Checks only that the body is a JSON object.
  auto stored = [](const Request& req) {
    auto doc = ParseBody(req.body);
    if (!doc || !doc->is_object()) return Reply::Envelope(400, "bad_request", "invalid JSON body");
    return Reply::Json(202, {{"stored", true}});
  };
  add("POST", "/v1/summary", stored);
  add("POST", "/v1/inventory", stored);
  add("POST", "/v1/modsecurity/events", [this](const Request& req) {
    auto doc = ParseBody(req.body);
    if (!doc || !doc->is_object()) return Reply::Envelope(400, "bad_request", "invalid JSON body");
    nlohmann::json accepted = nlohmann::json::array(), duplicates = nlohmann::json::array(),
                   rejected = nlohmann::json::array();
    const nlohmann::json* events = Member(*doc, "events");
    if (events != nullptr && events->is_array()) {
      std::lock_guard lk(mu);
      // An empty, missing or non-string event_id is rejected and echoed as the id string or "". A
      // repeated id, even within one batch, lands in duplicates.
      for (auto& ev : *events) {
        const nlohmann::json* id = Member(ev, "event_id");
        if (id == nullptr || !id->is_string() || id->get<std::string>().empty()) {
          rejected.push_back(id != nullptr && id->is_string() ? *id : nlohmann::json(""));
          continue;
        }
        if (seen_event_ids.insert(id->get<std::string>()).second) {
          accepted.push_back(*id);
        } else {
          duplicates.push_back(*id);
        }
      }
    }
    return Reply::Json(
        202, {{"accepted", accepted}, {"duplicates", duplicates}, {"rejected", rejected}});
  });
  (void)self;
}

// Order matters: CA, then a server certificate from it, trust key, TLS context, listening socket.
// Routes are installed before the accept thread starts, so the first request already sees them.
Result<std::unique_ptr<FakeControlPlane>> FakeControlPlane::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.ca) {
    impl->ca = *impl->options.ca;
  } else {
    auto ca = TestCA::Create("nv test control plane CA");
    if (!ca) return Fail(ca.error());
    impl->ca = std::move(*ca);
  }
  std::vector<std::string> dns_names = {"localhost"};
  dns_names.insert(dns_names.end(), impl->options.server_dns_names.begin(),
                   impl->options.server_dns_names.end());
  auto server = impl->ca.IssueServer(dns_names, {"127.0.0.1", "::1"});
  if (!server) return Fail(server.error());
  impl->server_pair = std::move(*server);

  if (!impl->options.trust_key_pem.empty()) {
    auto key = crypto::ParsePrivateKeyPem(impl->options.trust_key_pem);
    if (!key) return Fail(Wrap(key.error(), "fakecp: trust key"));
    // A supplied trust key must be Ed25519, since PublishBundle signs with Ed25519.
    if (!crypto::IsEd25519(key->get())) return Fail(Errorf("fakecp: trust key is not ed25519"));
    impl->trust_key = std::move(*key);
  } else {
    auto key = crypto::GenerateEd25519();
    if (!key) return Fail(key.error());
    impl->trust_key = std::move(*key);
  }
  auto priv = crypto::PrivateKeyPem(impl->trust_key.get());
  if (!priv) return Fail(priv.error());
  auto pub = crypto::PublicKeyPem(impl->trust_key.get());
  if (!pub) return Fail(pub.error());
  impl->trust_private_pem = *priv;
  impl->trust_public_pem = *pub;

  beast::error_code ec;
  auto& ctx = impl->ssl_ctx;
  ctx.use_certificate_chain(asio::buffer(impl->server_pair.cert_pem), ec);
  if (!ec)
    ctx.use_private_key(asio::buffer(impl->server_pair.key_pem), asio::ssl::context::pem, ec);
  if (!ec) ctx.add_certificate_authority(asio::buffer(impl->ca.cert_pem()), ec);
  if (ec) return Fail(Errorf("fakecp: tls setup: {}", ec.message()));
  // Ask for a client certificate without insisting at the handshake: the
  // routes decide (enrolment is served without one).
  ctx.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX* native = ctx.native_handle();
  // OpenSSL refuses to resume sessions on a server that verifies peers unless a session id context
  // is set.
  SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>("fakecp"), 6);
  // 0 leaves the protocol range alone; any other value pins minimum and maximum to that one
  // version.
  if (impl->options.max_tls_version != 0) {
    // An outdated server: nothing newer than the given version, with the
    // legacy algorithms that such versions need allowed again.
    SSL_CTX_set_security_level(native, 0);
    SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(native, impl->options.max_tls_version);
    SSL_CTX_set_max_proto_version(native, impl->options.max_tls_version);
  }

  auto address = asio::ip::make_address(impl->options.address, ec);
  if (ec) return Fail(Errorf("fakecp: address {}: {}", impl->options.address, ec.message()));
  tcp::endpoint ep(address, impl->options.port);
  impl->acceptor.open(ep.protocol(), ec);
  // reuse_address lets a fixed port be bound again soon after a previous run.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("fakecp: listen {}: {}", impl->options.address, ec.message()));
  // Reads the port actually bound, which differs from options.port when that is 0 and the system
  // picks one.
  impl->port = impl->acceptor.local_endpoint().port();

  std::unique_ptr<FakeControlPlane> cp(new FakeControlPlane(std::move(impl)));
  cp->impl_->InstallDefaultRoutes(cp.get());
  Impl* raw = cp->impl_.get();
  // The thread holds a raw Impl pointer; the destructor's Close joins it before impl_ is
  // destroyed.
  raw->accept_thread = std::jthread([raw] { raw->AcceptLoop(); });
  return cp;
}

std::string FakeControlPlane::URL() const {
  std::string host = impl_->options.address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "https://" + host + ":" + std::to_string(impl_->port) + impl_->options.path_prefix;
}

std::uint16_t FakeControlPlane::port() const { return impl_->port; }
const TestCA& FakeControlPlane::ca() const { return impl_->ca; }
std::string FakeControlPlane::TrustPublicKeyPEM() const { return impl_->trust_public_pem; }
std::string FakeControlPlane::TrustPrivateKeyPEM() const { return impl_->trust_private_pem; }

Result<IssuedPair> FakeControlPlane::IssueNodeCertificate(const std::string& node_id) const {
  return impl_->ca.IssueClient(node_id);
}

// An existing route with the same method and pattern is replaced in place, keeping its position;
// since Dispatch takes the first match, order decides between overlapping patterns.
void FakeControlPlane::Route(std::string method, std::string pattern, Handler handler,
                             bool client_cert_required) {
  std::lock_guard lk(impl_->mu);
  for (auto& r : impl_->routes) {
    if (r.method == method && r.pattern == pattern) {
      r.handler = std::move(handler);
      r.cert_required = client_cert_required;
      return;
    }
  }
  impl_->routes.push_back(
      Impl::Route{std::move(method), std::move(pattern), std::move(handler), client_cert_required});
}

void FakeControlPlane::EditEnrollReplies(std::function<void(nlohmann::json&)> edit) {
  std::lock_guard lk(impl_->mu);
  impl_->enroll_edit = std::move(edit);
}

void FakeControlPlane::SignEnrollCSRsWith(EnrollSigner signer) {
  std::lock_guard lk(impl_->mu);
  impl_->enroll_signer = std::move(signer);
}

void FakeControlPlane::AddEnrollToken(std::string token, std::string node_id) {
  std::lock_guard lk(impl_->mu);
  impl_->enroll_tokens[std::move(token)] = std::move(node_id);
}

void FakeControlPlane::LimitBody(std::string method, std::string path, std::size_t max_bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->body_limits[{std::move(method), std::move(path)}] = max_bytes;
}

// Queues times copies, so a non-positive times queues nothing; path is the literal path after
// prefix stripping, not a pattern.
void FakeControlPlane::ScriptReply(std::string method, std::string path, Reply reply, int times) {
  std::lock_guard lk(impl_->mu);
  auto& q = impl_->scripted[{std::move(method), std::move(path)}];
  for (int i = 0; i < times; ++i) q.push_back(reply);
}

Result<SignedBundle> FakeControlPlane::PublishBundle(std::string_view bundle_json,
                                                     std::string issued_at) {
  // The canonical form is what gets hashed and signed. Only the trimmed original text is stored,
  // and it replaces any earlier bundle.
  auto canonical = canonicaljson::CanonicalizeRaw(bundle_json);
  if (!canonical) return Fail(canonical.error());
  auto sig = crypto::Ed25519Sign(impl_->trust_key.get(), *canonical);
  if (!sig) return Fail(sig.error());
  SignedBundle b;
  b.config_version = "sha256:" + crypto::Sha256Hex(*canonical);
  b.bundle = std::string(TrimSpace(bundle_json));
  b.signature = base64::Encode(*sig);
  b.issued_at = std::move(issued_at);
  std::lock_guard lk(impl_->mu);
  impl_->bundle = b;
  return b;
}

std::optional<SignedBundle> FakeControlPlane::CurrentBundle() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bundle;
}

void FakeControlPlane::QueueCommand(Command command) {
  std::lock_guard lk(impl_->mu);
  impl_->commands.push_back(std::move(command));
}

void FakeControlPlane::RequestForcePull() {
  std::lock_guard lk(impl_->mu);
  impl_->force_pull = true;
}

std::vector<Request> FakeControlPlane::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

// Requests are only appended, so an index of already seen entries lets a caller read just the new
// ones.
std::vector<Request> FakeControlPlane::RequestsFrom(std::size_t first) const {
  std::lock_guard lk(impl_->mu);
  if (first >= impl_->requests.size()) return {};
  return {impl_->requests.begin() + static_cast<std::ptrdiff_t>(first), impl_->requests.end()};
}

// Compares the path after prefix stripping, exactly.
std::vector<Request> FakeControlPlane::RequestsTo(std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Request> out;
  for (auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int FakeControlPlane::ConnectionsAccepted() const {
  // accepted is guarded by stop_mu, not mu.
  std::lock_guard lk(impl_->stop_mu);
  return impl_->accepted;
}

std::vector<Ack> FakeControlPlane::Acks() const {
  std::lock_guard lk(impl_->mu);
  return impl_->acks;
}

}  // namespace nv::fakecp
