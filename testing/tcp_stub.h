// A TCP peer on 127.0.0.1 (ephemeral port; or a chosen IPv4 address and
// port, inside a namespace of the test's own) for tests of clients and
// dials: every connection it accepts gets the reply after the client's
// request head and is then closed, or, with no reply, is held open in
// silence until the stub goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nv::testing {

class TcpStub {
 public:
  // nullopt: accept and never answer.
  explicit TcpStub(std::optional<std::string> reply = std::nullopt,
                   const std::string& address = "127.0.0.1", int port = 0);
  ~TcpStub();
  TcpStub(const TcpStub&) = delete;
  TcpStub& operator=(const TcpStub&) = delete;

  int port() const { return port_; }
  // Waits (at most limit) until n connections were accepted; false otherwise.
  bool WaitAccepted(int n, std::chrono::milliseconds limit);
  // Connections accepted so far.
  int Accepted();
  // What the last answered connection sent up to the end of its request
  // head (and whatever came in the same reads).
  std::string LastRequest();

 private:
  void Serve(std::stop_token stop);

  std::optional<std::string> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards accepted_, held_ and last_request_
  std::condition_variable cv_;
  int accepted_ = 0;
  std::vector<int> held_;
  std::string last_request_;
  std::jthread thread_;
};

}  // namespace nv::testing
