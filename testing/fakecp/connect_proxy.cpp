#include "fakecp/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace nv::fakecp {

namespace {

// A head longer than 16 KiB without a blank line ends the connection unanswered.
constexpr std::size_t kMaxHead = 16 * 1024;

// Loops over partial sends; MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE, and a zero-byte send counts as failure.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the end drops '\r', which is what is left of a CRLF once lines are split on '\n'.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The request head, read a byte at a time so nothing of the tunnel is taken.
std::optional<std::string> ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < kMaxHead) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head += c;
    // Both CRLF and bare LF line endings end the head.
    if (head.ends_with("\r\n\r\n") || head.ends_with("\n\n")) return head;
  }
  return std::nullopt;
}

// The first line is the request line; later lines without a colon are skipped, and the first blank
// line ends the headers. "Host: a:443" splits at its first colon into ("host", "a:443").
ConnectSeen ParseHead(std::string_view head) {
  ConnectSeen seen;
  bool first = true;
  while (!head.empty()) {
    std::size_t nl = head.find('\n');
    std::string_view line = Trim(head.substr(0, nl));
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (first) {
      seen.request_line = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    seen.headers.emplace_back(Lower(std::string(Trim(line.substr(0, colon)))),
                              std::string(Trim(line.substr(colon + 1))));
  }
  return seen;
}

// Copies bytes both ways until both directions ended or one failed.
void Relay(int a, int b) {
  bool a_open = true, b_open = true;
  char buf[16384];
  while (a_open || b_open) {
    // A closed direction asks for no events, so poll only reports hang-ups or errors for it, and
    // the loop skips it.
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                     {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? a_open : b_open;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      // Hang-up and error events are also read, so recv reports the end or the error.
      if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      // End of input from one side half-closes the other side's write end, so the peer sees the
      // end while the reverse direction keeps flowing.
      if (n == 0) {
        open = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      if (!SendAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

// Exact, case-sensitive match on the stored lower-case names; the first match wins.
std::string ConnectSeen::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

struct ConnectProxy::Impl {
  ConnectProxyOptions options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;  // guards fds, threads, seen, tunnels, closed
  std::set<int> fds;      // open connection sockets, shut down on Close
  std::vector<std::thread> threads;
  std::vector<ConnectSeen> seen;
  int tunnels = 0;
  bool closed = false;

  // Registers a socket unless the proxy is closing; closes it otherwise.
  bool Track(int fd) {
    std::lock_guard lk(mu);
    // Checked under mu, the lock Close holds when it sets stopping and shuts sockets, so each
    // socket is either in fds when Close runs or closed here.
    if (stopping) {
      ::close(fd);
      return false;
    }
    fds.insert(fd);
    return true;
  }
  // Erasing and closing under the same lock keeps Close from shutting a descriptor number after it
  // was closed and possibly reused.
  void Release(int fd) {
    std::lock_guard lk(mu);
    fds.erase(fd);
    ::close(fd);
  }

  void Accept() {
    while (!stopping) {
      // Blocks until Close shuts the listening socket, which makes accept fail and the loop
      // return.
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (!Track(fd)) continue;
      std::lock_guard lk(mu);
      // The client socket is released on every path Serve takes.
      threads.emplace_back([this, fd] {
        Serve(fd);
        Release(fd);
      });
    }
  }

  void Serve(int client) {
    auto head = ReadHead(client);
    if (!head) return;
    {
      std::lock_guard lk(mu);
      // Recorded before any answer, so Requests also lists silent and refused requests.
      seen.push_back(ParseHead(*head));
    }
    if (options.silent) {
      char c;
      // Waits until the client closes or Close shuts the socket.
      while (::recv(client, &c, 1, 0) > 0) {
      }
      return;
    }
    if (!options.refuse_answer.empty()) {
      SendAll(client, options.refuse_answer);
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Tracked so Close can cut the upstream side of a tunnel as well.
    if (up < 0 || !Track(up)) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.upstream_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // A failed upstream connect gets a 502 and is not counted as a tunnel.
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
      Release(up);
      return;
    }
    {
      std::lock_guard lk(mu);
      // Counted once upstream accepted, before ok_answer is sent.
      ++tunnels;
    }
    if (SendAll(client, options.ok_answer)) Relay(client, up);
    Release(up);
  }
};

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(ConnectProxyOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Fail(SysError("socket", "connect proxy", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel choose; getsockname reads the chosen port back into addr.
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 16) != 0 ||
      ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved because close may change it.
    int err = errno;
    ::close(impl->listen_fd);
    return Fail(SysError("listen", "127.0.0.1", err));
  }
  impl->port = ntohs(addr.sin_port);
  // The Impl stays at the same heap address after it moves into ConnectProxy, and Close joins the
  // acceptor before destruction, so this pointer stays valid.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(impl)));
}

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectProxy::~ConnectProxy() { Close(); }

// Order matters: mark stopping and shut tracked sockets under mu, shut the listener to wake
// accept, join the acceptor, and only then collect connection threads.
void ConnectProxy::Close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->stopping = true;
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // Joined without holding mu, because Track in the acceptor takes mu.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  // The acceptor has stopped: no thread is added any more.
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    threads.swap(impl_->threads);
  }
  // Joined outside the lock, since each thread's Release takes mu.
  for (auto& t : threads) t.join();
}

std::uint16_t ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::URL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::vector<ConnectSeen> ConnectProxy::Requests() const {
  std::lock_guard lk(impl_->mu);
  // Returns a copy made under the lock, so callers never share the live vector.
  return impl_->seen;
}

int ConnectProxy::Tunnels() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tunnels;
}

}  // namespace nv::fakecp
