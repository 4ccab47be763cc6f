#include "testing/firewall/ssh_judge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/exec.h"
#include "testing/netns.h"

namespace nv::testing {
namespace {

constexpr const char kBanner[] = "SSH-2.0-nv-judge\r\n";
constexpr const char* kPeerIf = "nvjudge";

bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return exec::Run(Context::Background(), {.argv = argv}).ok();
}

sockaddr_storage Address(const std::string& addr, int port, socklen_t* len) {
  sockaddr_storage ss{};
  if (addr.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    *len = sizeof *a;
  }
  return ss;
}

// One connection to [to]:22, from `from` when given, that reads the banner
// within timeout. The socket is handed to *keep when asked and it did.
bool Exchange(const std::string& to, const std::string& from, std::chrono::milliseconds timeout,
              int* keep = nullptr) {
  socklen_t len = 0;
  const sockaddr_storage dst = Address(to, 22, &len);
  const int fd = socket(dst.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = true;
  if (!from.empty()) {
    socklen_t flen = 0;
    const sockaddr_storage src = Address(from, 0, &flen);
    ok = bind(fd, reinterpret_cast<const sockaddr*>(&src), flen) == 0;
  }
  if (ok) {
    ok = connect(fd, reinterpret_cast<const sockaddr*>(&dst), len) == 0 || errno == EINPROGRESS;
  }
  std::string got;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (ok && got.size() < sizeof kBanner - 1) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    char buf[64];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) {
      ok = false;
      break;
    }
    got.append(buf, static_cast<std::size_t>(r));
  }
  ok = ok && got.starts_with(kBanner);
  if (ok && keep != nullptr) {
    *keep = fd;
  } else {
    close(fd);
  }
  return ok;
}

// The node's SSH stand-in: greets every connection and keeps it open until
// the peer closes it, so that a held session stays established.
class Greeter {
 public:
  bool Start() {
    listen_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0, one = 1;
    setsockopt(listen_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(22);
    a.sin6_addr = in6addr_any;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 128) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~Greeter() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  void Serve() {
    std::vector<int> open;
    for (;;) {
      std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int fd : open) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents != 0) break;
      if (p[1].revents & POLLIN) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          (void)!write(c, kBanner, sizeof kBanner - 1);
          open.push_back(c);
        }
      }
      for (std::size_t i = 2; i < p.size(); ++i) {
        if (p[i].revents == 0) continue;
        char buf[64];
        if (read(p[i].fd, buf, sizeof buf) <= 0) {
          close(p[i].fd);
          std::erase(open, p[i].fd);
        }
      }
    }
    for (int fd : open) close(fd);
  }

  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// An ICMPv6 echo to `to`, answered within timeout.
bool Echo6(const std::string& to, std::chrono::milliseconds timeout) {
  const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) return false;
  socklen_t len = 0;
  const sockaddr_storage dst = Address(to, 0, &len);
  const std::uint8_t echo[8] = {128, 0, 0, 0, 0x4e, 0x56, 0, 1};  // the kernel fills the sum
  bool ok = sendto(fd, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&dst), len) ==
            static_cast<ssize_t>(sizeof echo);
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool answered = false;
  while (ok && !answered) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::uint8_t buf[256];
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    answered = r >= 8 && buf[0] == 129 && buf[4] == 0x4e && buf[5] == 0x56;
  }
  close(fd);
  return answered;
}

bool ReadLine(int fd, std::string* line, std::chrono::milliseconds deadline) {
  line->clear();
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char c = 0;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

void WriteLine(int fd, const std::string& line) {
  const std::string l = line + "\n";
  (void)!write(fd, l.data(), l.size());
}

// The peer's side: commands from the node, one per line, each answered.
int PeerLoop(int channel) {
  if (!Ip({"addr", "add", std::string(kRoutedV4) + "/32", "dev", kPeerIf}) ||
      !Ip({"addr", "add", std::string(kRoutedV6) + "/128", "dev", kPeerIf, "nodad"})) {
    return 3;
  }
  std::vector<int> held;
  std::string cmd;
  while (ReadLine(channel, &cmd, std::chrono::minutes(10))) {
    char op = cmd.empty() ? 'Q' : cmd[0];
    if (op == 'Q') {
      WriteLine(channel, "bye");
      break;
    }
    if (op == 'F') {
      Ip({"neigh", "flush", "dev", kPeerIf});
      WriteLine(channel, "ok");
      continue;
    }
    if (op == 'P') {
      int ms = 2500;
      std::sscanf(cmd.c_str() + 1, "%d", &ms);
      WriteLine(channel, Echo6(kNodeV6, std::chrono::milliseconds(ms)) ? "1" : "0");
      continue;
    }
    if (op == 'R') {
      for (int fd : held) close(fd);
      held.clear();
      WriteLine(channel, "ok");
      continue;
    }
    // "C|H <4|6> <l|r> <n> <timeout ms>"
    const bool v4 = cmd.size() > 2 && cmd[2] == '4';
    const bool routed = cmd.size() > 4 && cmd[4] == 'r';
    int n = 1, ms = 2500;
    std::sscanf(cmd.c_str() + std::min<std::size_t>(cmd.size(), 6), "%d %d", &n, &ms);
    const std::string to = v4 ? kNodeV4 : kNodeV6;
    const std::string from = routed ? (v4 ? kRoutedV4 : kRoutedV6) : "";
    int ok = 0;
    if (op == 'H') {
      int fd = -1;
      if (Exchange(to, from, std::chrono::milliseconds(ms), &fd)) {
        held.push_back(fd);
        ok = 1;
      }
    } else {
      while (ok < n && Exchange(to, from, std::chrono::milliseconds(ms))) ++ok;
    }
    WriteLine(channel, std::to_string(ok));
  }
  for (int fd : held) close(fd);
  return 0;
}

std::string Command(char op, bool v4, ConnectionJudge::From from, int n,
                    std::chrono::milliseconds timeout) {
  return fmt::format("{} {} {} {} {}", op, v4 ? '4' : '6',
                     from == ConnectionJudge::From::kRouted ? 'r' : 'l', n, timeout.count());
}

}  // namespace

std::string ConnectionJudge::Ask(const std::string& command, std::chrono::milliseconds deadline) {
  WriteLine(channel_, command);
  std::string reply;
  if (!ReadLine(channel_, &reply, deadline)) return "";
  return reply;
}

int ConnectionJudge::Connect(bool v4, int n, From from, std::chrono::milliseconds timeout) {
  const std::string r = Ask(Command('C', v4, from, n, timeout),
                            n * (timeout + std::chrono::seconds(1)) + std::chrono::seconds(10));
  return r.empty() ? -1 : std::atoi(r.c_str());
}

bool ConnectionJudge::Hold(bool v4, From from) {
  return Ask(Command('H', v4, from, 1, kPatient), std::chrono::seconds(15)) == "1";
}

void ConnectionJudge::Release() { (void)Ask("R", std::chrono::seconds(10)); }

void ConnectionJudge::ForgetNeighbours() {
  (void)Ask("F", std::chrono::seconds(10));
  Ip({"neigh", "flush", "all"});
}

bool ConnectionJudge::Ping6(std::chrono::milliseconds timeout) {
  return Ask(fmt::format("P {}", timeout.count()), timeout + std::chrono::seconds(10)) == "1";
}

void ConnectionJudge::Quit() { (void)Ask("Q", std::chrono::seconds(10)); }

bool ConnectionJudge::SelfConnect(const std::string& addr, std::chrono::milliseconds timeout) {
  return Exchange(addr, "", timeout);
}

bool WithConnectionJudge(const JudgeSetup& setup, const std::function<void(ConnectionJudge&)>& body,
                         std::string* why) {
  int ch[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ch) != 0) {
    *why = "socketpair failed";
    return false;
  }
  bool ran = false;
  std::string failed;
  const int status = RunOutsidePeer(
      {.host_if = setup.host_if, .peer_if = kPeerIf}, [&] { return PeerLoop(ch[1]); },
      [&] {
        if (ran) return;
        ran = true;
        ConnectionJudge judge(ch[0]);
        bool ok = Ip({"route", "add", "198.51.100.0/24", "dev", setup.host_if}) &&
                  Ip({"-6", "route", "add", "2001:db8:5::/64", "dev", setup.host_if});
        if (ok && !setup.node_v4) {
          ok = Ip({"addr", "del", std::string(kNodeV4) + "/24", "dev", setup.host_if});
        }
        int n = 1;
        for (const std::string& itf : setup.extra_interfaces) {
          ok = ok && Ip({"link", "add", itf, "type", "veth", "peer", "name", itf + "p"}) &&
               Ip({"addr", "add", fmt::format("10.1.{}.1/24", n), "dev", itf}) &&
               Ip({"addr", "add", fmt::format("fd01:{}::1/64", n), "dev", itf, "nodad"}) &&
               Ip({"link", "set", itf, "up"});
          ++n;
        }
        Greeter greeter;
        if (!ok || !greeter.Start()) {
          failed = "setting the node up failed";
        } else {
          body(judge);
        }
        judge.Release();
        judge.Quit();
        for (const std::string& itf : setup.extra_interfaces) Ip({"link", "del", itf});
      });
  close(ch[0]);
  close(ch[1]);
  if (status != 0 || !ran || !failed.empty()) {
    *why = failed.empty() ? "the peer ended with status " + std::to_string(status) : failed;
    return false;
  }
  return true;
}

::testing::AssertionResult JudgeInNamespace(const JudgeSetup& setup,
                                            const std::function<void(ConnectionJudge&)>& body) {
  return RunInNamespace(
      [&] {
        std::string why;
        if (!WithConnectionJudge(setup, body, &why)) ADD_FAILURE() << why;
      },
      {.timeout = kGuardNamespaceLimit});
}

}  // namespace nv::testing
