#include "testing/tcp_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace nv::testing {

TcpStub::TcpStub(std::optional<std::string> reply, const std::string& address, int port)
    : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  int one = 1;
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();  // a test without its peer cannot say anything
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

TcpStub::~TcpStub() {
  thread_.request_stop();
  thread_.join();
  for (int c : held_) ::close(c);
  ::close(fd_);
}

bool TcpStub::WaitAccepted(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return accepted_ >= n; });
}

int TcpStub::Accepted() {
  std::lock_guard lk(mu_);
  return accepted_;
}

std::string TcpStub::LastRequest() {
  std::lock_guard lk(mu_);
  return last_request_;
}

void TcpStub::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (!reply_) {
      std::lock_guard lk(mu_);
      held_.push_back(c);
      ++accepted_;
      cv_.notify_all();
      continue;
    }
    {
      std::lock_guard lk(mu_);
      ++accepted_;
      cv_.notify_all();
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stop.stop_requested()) {
      pollfd r{c, POLLIN, 0};
      if (::poll(&r, 1, 20) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      last_request_ = head;
    }
    std::size_t off = 0;
    while (off < reply_->size()) {
      ssize_t n = ::send(c, reply_->data() + off, reply_->size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace nv::testing
