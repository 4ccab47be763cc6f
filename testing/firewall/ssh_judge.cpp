#include "testing/firewall/ssh_judge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/exec.h"
#include "base/text.h"
#include "testing/netns.h"

namespace nv::testing {
namespace {

constexpr const char kBanner[] = "SSH-2.0-nv-judge\r\n";
// What every SSH server's banner begins with, the stand-in's and sshd's.
constexpr std::string_view kGreeting = "SSH-2.0-";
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

// One connection to [to]:port, from `from` when given, that reads the
// banner (any SSH server's greeting line) within timeout. The socket is
// handed to *keep when asked and it did.
bool Exchange(const std::string& to, const std::string& from, std::chrono::milliseconds timeout,
              int* keep = nullptr, int port = 22) {
  socklen_t len = 0;
  const sockaddr_storage dst = Address(to, port, &len);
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
  while (ok && got.find('\n') == std::string::npos) {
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
  ok = ok && got.starts_with(kGreeting);
  if (ok && keep != nullptr) {
    *keep = fd;
  } else {
    close(fd);
  }
  return ok;
}

// The node's listeners: greet every connection with an SSH banner and keep
// it open until the peer closes it, so that a held session stays
// established.
class Greeter {
 public:
  bool Start(const std::vector<int>& ports) {
    for (int port : ports) {
      const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      listen_.push_back(fd);
      int zero = 0, one = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      a.sin6_addr = in6addr_any;
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
        return false;
      }
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~Greeter() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : listen_) close(fd);
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  void Serve() {
    std::vector<int> open;
    for (;;) {
      std::vector<pollfd> p = {{stop_[0], POLLIN, 0}};
      for (int fd : listen_) p.push_back({fd, POLLIN, 0});
      const std::size_t first_open = p.size();
      for (int fd : open) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents != 0) break;
      for (std::size_t i = 1; i < first_open; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          (void)!write(c, kBanner, sizeof kBanner - 1);
          open.push_back(c);
        }
      }
      for (std::size_t i = first_open; i < p.size(); ++i) {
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

  std::vector<int> listen_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

std::uint16_t Checksum(const std::uint8_t* data, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (n % 2 != 0) sum += data[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// n SYNs to the node's port, each from a source address of its own that
// no host holds (100.64.0.0/10; 2001:db8:99::/64, or with network_each a
// /64 of its own under 2001:db8:99::/48): what fills a per-source meter.
// How many were sent.
int SpoofSyns(bool v4, int n, int port, bool network_each) {
  const int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return 0;
  int sent = 0;
  for (int i = 1; i <= n; ++i) {
    std::uint8_t tcp[20] = {};
    tcp[0] = static_cast<std::uint8_t>((40000 + i % 20000) >> 8);
    tcp[1] = static_cast<std::uint8_t>(40000 + i % 20000);
    tcp[2] = static_cast<std::uint8_t>(port >> 8);
    tcp[3] = static_cast<std::uint8_t>(port);
    tcp[4] = static_cast<std::uint8_t>(i >> 8);  // sequence
    tcp[7] = static_cast<std::uint8_t>(i);
    tcp[12] = 5 << 4;  // header length
    tcp[13] = 0x02;    // SYN
    tcp[14] = 0xff;    // window
    std::uint8_t src[16] = {}, dst[16] = {};
    sockaddr_storage to{};
    socklen_t to_len = 0;
    std::vector<std::uint8_t> pkt;
    if (v4) {
      src[0] = 100;
      src[1] = static_cast<std::uint8_t>(64 + ((i >> 16) & 63));
      src[2] = static_cast<std::uint8_t>(i >> 8);
      src[3] = static_cast<std::uint8_t>(i);
      inet_pton(AF_INET, kNodeV4, dst);
      std::uint8_t pseudo[12] = {};
      std::copy(src, src + 4, pseudo);
      std::copy(dst, dst + 4, pseudo + 4);
      pseudo[9] = IPPROTO_TCP;
      pseudo[11] = sizeof tcp;
      std::uint32_t sum = 0;
      for (std::size_t k = 0; k < sizeof pseudo; k += 2) sum += (pseudo[k] << 8) | pseudo[k + 1];
      const std::uint16_t c = Checksum(tcp, sizeof tcp, sum);
      tcp[16] = static_cast<std::uint8_t>(c >> 8);
      tcp[17] = static_cast<std::uint8_t>(c);
      std::uint8_t ip[20] = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, IPPROTO_TCP};
      std::copy(src, src + 4, ip + 12);
      std::copy(dst, dst + 4, ip + 16);
      pkt.assign(ip, ip + 20);
      to = Address(kNodeV4, 0, &to_len);
    } else {
      inet_pton(AF_INET6, "2001:db8:99::", src);
      std::uint8_t* id = network_each ? src + 4 : src + 12;
      id[2] = static_cast<std::uint8_t>(i >> 8);
      id[3] = static_cast<std::uint8_t>(i);
      if (network_each) {
        src[15] = 1;
      } else {
        id[0] = static_cast<std::uint8_t>(i >> 24);
        id[1] = static_cast<std::uint8_t>(i >> 16);
      }
      inet_pton(AF_INET6, kNodeV6, dst);
      std::uint8_t pseudo[40] = {};
      std::copy(src, src + 16, pseudo);
      std::copy(dst, dst + 16, pseudo + 16);
      pseudo[35] = sizeof tcp;
      pseudo[39] = IPPROTO_TCP;
      std::uint32_t sum = 0;
      for (std::size_t k = 0; k < sizeof pseudo; k += 2) sum += (pseudo[k] << 8) | pseudo[k + 1];
      const std::uint16_t c = Checksum(tcp, sizeof tcp, sum);
      tcp[16] = static_cast<std::uint8_t>(c >> 8);
      tcp[17] = static_cast<std::uint8_t>(c);
      std::uint8_t ip[40] = {0x60, 0, 0, 0, 0, sizeof tcp, IPPROTO_TCP, 64};
      std::copy(src, src + 16, ip + 8);
      std::copy(dst, dst + 16, ip + 24);
      pkt.assign(ip, ip + 40);
      to = Address(kNodeV6, 0, &to_len);
    }
    pkt.insert(pkt.end(), tcp, tcp + sizeof tcp);
    if (sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len) ==
        static_cast<ssize_t>(pkt.size())) {
      ++sent;
    }
  }
  close(fd);
  return sent;
}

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

// A logged-in ssh client and the end of its input the peer holds: the
// session's command reads that input, so it ends when the client does
// rather than outlive its session on the node.
struct LoggedIn {
  pid_t pid = -1;
  int input = -1;
};

// Whether what fd gives, read until its end or timeout, comes to hold text.
bool ReadsWithin(int fd, std::string_view text, std::chrono::milliseconds timeout) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[256];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return true;
}

// The peer's ssh client logged in to [to]:port from `from` with the key,
// running a command that says so and then waits for its input to end;
// pid -1 when it did not say so within timeout (the client is then ended).
LoggedIn Login(const std::string& to, const std::string& from, int port, const std::string& key,
               std::chrono::milliseconds timeout) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  const std::string bind = "BindAddress=" + from;
  const std::string target = "root@" + to;
  const std::string port_text = std::to_string(port);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(null, 2);
    execlp("ssh", "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
           "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o",
           "ConnectTimeout=30", "-o", bind.c_str(), "-i", key.c_str(), "-p", port_text.c_str(),
           target.c_str(), "echo in; exec cat >/dev/null", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  const bool said = pid > 0 && ReadsWithin(out[0], "in\n", timeout);
  close(out[0]);
  if (pid > 0 && !said) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(in[1]);
    return {};
  }
  return {pid, in[1]};
}

// The peer's ssh client to [to]:port from `from`, as root, that names its
// user, is asked for a password and never answers (its askpass waits): a
// connection sshd holds before authentication, past the user name. The
// client leads a process group of its own, so its end ends the askpass too;
// pid -1 when it was not asked within timeout.
LoggedIn AtThePrompt(const std::string& to, const std::string& from, int port,
                     std::chrono::milliseconds timeout) {
  char askpass[] = "/tmp/nv-askpass-XXXXXX";
  const int script = mkstemp(askpass);
  if (script < 0) return {};
  const std::string text = "#!/bin/sh\necho asked >&2\nexec sleep 600\n";
  const bool written = write(script, text.data(), text.size()) == ssize_t(text.size());
  fchmod(script, 0700);
  close(script);
  int err[2];
  if (!written || pipe2(err, O_CLOEXEC) != 0) {
    unlink(askpass);
    return {};
  }
  const std::string bind = "BindAddress=" + from;
  const std::string target = "root@" + to;
  const std::string port_text = std::to_string(port);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    setenv("SSH_ASKPASS", askpass, 1);
    setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    setenv("DISPLAY", ":0", 1);
    execlp("ssh", "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
           "UserKnownHostsFile=/dev/null", "-o", "PreferredAuthentications=password", "-o",
           "ConnectTimeout=30", "-o", bind.c_str(), "-p", port_text.c_str(), target.c_str(), "true",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  const bool asked = pid > 0 && ReadsWithin(err[0], "asked", timeout);
  close(err[0]);
  unlink(askpass);
  if (pid > 0 && !asked) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return {};
  }
  return {pid, -1};
}

void EndLogins(std::vector<LoggedIn>* logins) {
  for (const LoggedIn& l : *logins) {
    if (l.input >= 0) close(l.input);
    kill(-l.pid, SIGKILL);
    kill(l.pid, SIGKILL);
    waitpid(l.pid, nullptr, 0);
  }
  logins->clear();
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
  for (const char* a : {kRoutedV4, kRoutedTwinV4}) {
    if (!Ip({"addr", "add", std::string(a) + "/32", "dev", kPeerIf})) return 3;
  }
  for (const char* a : {kRoutedV6, kRoutedTwinV6}) {
    if (!Ip({"addr", "add", std::string(a) + "/128", "dev", kPeerIf, "nodad"})) return 3;
  }
  std::vector<int> held;
  std::vector<LoggedIn> logins;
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
      EndLogins(&logins);
      WriteLine(channel, "ok");
      continue;
    }
    if (op == 'S') {
      // "S <4|6> <n> <port> <0|1: a /64 each>"
      int n = 0, port = 22, each = 1;
      std::sscanf(cmd.c_str() + std::min<std::size_t>(cmd.size(), 4), "%d %d %d", &n, &port, &each);
      WriteLine(channel,
                std::to_string(SpoofSyns(cmd.size() > 2 && cmd[2] == '4', n, port, each != 0)));
      continue;
    }
    // "C|H|L|W <4|6> <l|r|t> <n> <timeout ms> <port>[ <key path>]"
    const bool v4 = cmd.size() > 2 && cmd[2] == '4';
    const char way = cmd.size() > 4 ? cmd[4] : 'l';
    int n = 1, ms = 2500, port = 22, used = 0;
    std::sscanf(cmd.c_str() + std::min<std::size_t>(cmd.size(), 6), "%d %d %d%n", &n, &ms, &port,
                &used);
    const std::string to = v4 ? kNodeV4 : kNodeV6;
    std::string from;
    if (way == 'r') from = v4 ? kRoutedV4 : kRoutedV6;
    if (way == 't') from = v4 ? kRoutedTwinV4 : kRoutedTwinV6;
    int ok = 0;
    if (op == 'L') {
      const std::string key(TrimSpace(cmd.substr(std::min(cmd.size(), 6 + std::size_t(used)))));
      // A login takes a key exchange and a fork or two on the node.
      const LoggedIn l = Login(to, from.empty() ? (v4 ? kPeerV4 : kPeerV6) : from, port, key,
                               std::chrono::milliseconds(ms));
      if (l.pid > 0) {
        logins.push_back(l);
        ok = 1;
      }
    } else if (op == 'W') {
      const LoggedIn l = AtThePrompt(to, from.empty() ? (v4 ? kPeerV4 : kPeerV6) : from, port,
                                     std::chrono::milliseconds(ms));
      if (l.pid > 0) {
        logins.push_back(l);
        ok = 1;
      }
    } else if (op == 'H') {
      int fd = -1;
      if (Exchange(to, from, std::chrono::milliseconds(ms), &fd, port)) {
        held.push_back(fd);
        ok = 1;
      }
    } else {
      while (ok < n && Exchange(to, from, std::chrono::milliseconds(ms), nullptr, port)) ++ok;
    }
    WriteLine(channel, std::to_string(ok));
  }
  for (int fd : held) close(fd);
  EndLogins(&logins);
  return 0;
}

std::string Command(char op, bool v4, ConnectionJudge::From from, int n,
                    std::chrono::milliseconds timeout, int port) {
  const char way = from == ConnectionJudge::From::kRouted       ? 'r'
                   : from == ConnectionJudge::From::kRoutedTwin ? 't'
                                                                : 'l';
  return fmt::format("{} {} {} {} {} {}", op, v4 ? '4' : '6', way, n, timeout.count(), port);
}

}  // namespace

std::string ConnectionJudge::Ask(const std::string& command, std::chrono::milliseconds deadline) {
  WriteLine(channel_, command);
  std::string reply;
  if (!ReadLine(channel_, &reply, deadline)) return "";
  return reply;
}

int ConnectionJudge::Connect(bool v4, int n, From from, std::chrono::milliseconds timeout,
                             int port) {
  const std::string r = Ask(Command('C', v4, from, n, timeout, port),
                            n * (timeout + std::chrono::seconds(1)) + std::chrono::seconds(10));
  return r.empty() ? -1 : std::atoi(r.c_str());
}

bool ConnectionJudge::Login(bool v4, From from, int port, const std::string& key_path) {
  constexpr std::chrono::seconds kLoginLimit{60};
  return Ask(Command('L', v4, from, 1, kLoginLimit, port) + " " + key_path,
             kLoginLimit + std::chrono::seconds(10)) == "1";
}

bool ConnectionJudge::AtPasswordPrompt(bool v4, From from, int port) {
  constexpr std::chrono::seconds kPromptLimit{60};
  return Ask(Command('W', v4, from, 1, kPromptLimit, port),
             kPromptLimit + std::chrono::seconds(10)) == "1";
}

bool ConnectionJudge::Hold(bool v4, From from, int port) {
  return Ask(Command('H', v4, from, 1, kPatient, port), std::chrono::seconds(15)) == "1";
}

int ConnectionJudge::Flood(bool v4, int n, int port, Spread spread) {
  const std::string r = Ask(
      fmt::format("S {} {} {} {}", v4 ? '4' : '6', n, port, spread == Spread::kNetworkEach ? 1 : 0),
      std::chrono::seconds(30));
  return r.empty() ? -1 : std::atoi(r.c_str());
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
        if (!ok || !greeter.Start(setup.listen_ports)) {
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
