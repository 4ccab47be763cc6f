#include "testing/dns_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace nv::testing {

DnsStub::DnsStub(std::map<std::string, std::vector<Answer>> table, int port)
    : table_(std::move(table)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Room for a burst of many names' queries while this thread is not
  // scheduled, as a real server's socket has; best effort.
  const int buffer = 4 << 20;
  if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    why_ = std::string("bind 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
}

DnsStub::~DnsStub() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string DnsStub::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<DnsStub::Query> DnsStub::Queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

int DnsStub::QueryCount() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(queries_.size());
}

std::vector<std::string> DnsStub::NamesAsked() const {
  std::vector<std::string> out;
  for (const auto& q : Queries()) {
    if (std::find(out.begin(), out.end(), q.name) == out.end()) out.push_back(q.name);
  }
  return out;
}

bool DnsStub::WaitFor(const std::function<bool(const std::vector<Query>&)>& cond,
                      std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return cond(queries_); });
}

void DnsStub::Serve(std::stop_token stop) {
  std::vector<Pending> pending;
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    // Late answers whose time has come.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      ::sendto(fd_, it->reply.data(), it->reply.size(), 0,
               reinterpret_cast<const sockaddr*>(it->to.data()),
               static_cast<socklen_t>(it->to.size()));
      it = pending.erase(it);
    }
    int wait_ms = 20;
    for (const auto& p : pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
      wait_ms = std::clamp<int>(static_cast<int>(left), 0, wait_ms);
    }
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, wait_ms) <= 0) continue;
    unsigned char buf[1500];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 12) continue;
    std::chrono::milliseconds delay{0};
    std::string reply = Reply(std::string(reinterpret_cast<char*>(buf), n), &delay);
    if (reply.empty()) continue;
    if (delay.count() == 0) {
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      continue;
    }
    const auto* f = reinterpret_cast<const unsigned char*>(&from);
    pending.push_back({std::chrono::steady_clock::now() + delay, std::move(reply), {f, f + flen}});
  }
}

std::string DnsStub::Reply(const std::string& q, std::chrono::milliseconds* delay) {
  std::size_t pos = 12;
  std::string name;
  while (pos < q.size() && q[pos] != 0) {
    std::size_t len = static_cast<unsigned char>(q[pos]);
    if (!name.empty()) name += '.';
    name += q.substr(pos + 1, len);
    pos += len + 1;
  }
  pos += 1;
  if (pos + 4 > q.size()) return "";
  const int qtype =
      (static_cast<unsigned char>(q[pos]) << 8) | static_cast<unsigned char>(q[pos + 1]);
  const std::string question = q.substr(12, pos + 4 - 12);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  Answer a;
  {
    std::lock_guard lk(mu_);
    queries_.push_back({name, qtype, std::chrono::steady_clock::now()});
    if (auto it = table_.find(name); it != table_.end() && !it->second.empty()) {
      if (qtype == 1 || !last_.count(name)) {
        std::size_t& k = taken_[name];
        a = it->second[std::min(k, it->second.size() - 1)];
        if (qtype == 1) ++k;
        last_[name] = a;
      } else {
        a = last_[name];
      }
    }
  }
  cv_.notify_all();
  if (a.kind == Kind::kDrop) return "";
  *delay = a.delay;

  std::vector<std::string> records;
  if (a.kind == Kind::kAddresses) {
    for (const auto& addr : a.addrs) {
      const bool v6 = addr.find(':') != std::string::npos;
      if ((qtype == 1 && !v6) || (qtype == 28 && v6)) records.push_back(addr);
    }
  }
  const int rcode = a.kind == Kind::kNxDomain ? 3 : a.kind == Kind::kServFail ? 2 : 0;
  std::string r;
  auto u16 = [&r](int v) {
    r += static_cast<char>((v >> 8) & 0xff);
    r += static_cast<char>(v & 0xff);
  };
  r += q.substr(0, 2);                                                       // id
  u16(0x8000 | (static_cast<unsigned char>(q[2]) & 1) << 8 | 0x80 | rcode);  // QR RD RA
  u16(1);
  u16(static_cast<int>(records.size()));
  u16(0);
  u16(0);
  r += question;
  for (const auto& addr : records) {
    const bool v6 = qtype == 28;
    unsigned char bytes[16] = {};
    ::inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), bytes);
    u16(0xC00C);  // the question's name
    u16(qtype);
    u16(1);  // IN
    u16(0);
    u16(1);  // TTL: caches keep it for a second at most
    u16(v6 ? 16 : 4);
    r.append(reinterpret_cast<const char*>(bytes), v6 ? 16 : 4);
  }
  return r;
}

}  // namespace nv::testing
