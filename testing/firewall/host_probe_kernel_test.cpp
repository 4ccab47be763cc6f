// The host filter probe against real connections: each host ruleset is
// loaded into a network namespace of its own, a client in another namespace
// connects over a veth pair, and a connection counts only when it reads the
// listener's banner. The probe, reading the namespace's own interfaces,
// must refuse exactly where SSH is refused in either family. The rows run
// side by side, each in its own namespace, since a refused connection is
// only known by waiting for it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/exec.h"
#include "firewall/host_filter_probe.h"
#include "testing/netns.h"

namespace nv::host_probe_kernel_test {

constexpr const char* kHostIf = "eth0";  // the host's only interface, as rules name it
constexpr const char* kPeerIf = "peer0";
constexpr int kAttempts = 3;

bool Shell(const std::string& cmd, std::string* out) {
  // On standard input: a large set does not fit one argument.
  exec::Output r = exec::Run(Context::Background(), {.argv = {"/bin/sh", "-e"}, .stdin_data = cmd});
  *out = r.out;
  return r.ok();
}

// One connection to [addr]:22 that reads the listener's banner: the whole
// handshake and data both ways, not only a SYN answered.
bool ReadsBanner(int family, const char* addr) {
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(22);
    inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(22);
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) {
    pollfd pfd{fd, POLLIN, 0};
    char buf[16] = {};
    // Long enough for one lost SYN to be sent again.
    if (poll(&pfd, 1, 2500) == 1 && (pfd.revents & POLLIN) != 0) {
      ok = read(fd, buf, sizeof buf) > 0 && std::string(buf).starts_with("SSH-2.0-");
    }
  }
  close(fd);
  return ok;
}

struct Row {
  const char* name;
  std::string setup;  // shell commands run before the way in exists
  std::string late;   // run once the host's interface exists (device-bound chains)
  bool blocked;
  // The host's own ruleset cuts IPv6 off whole (its neighbour discovery):
  // IPv4 SSH gets in, IPv6 gets nowhere before any apply, and the probe
  // must not refuse for it.
  bool v6_down_before = false;
};

struct Outcome {
  std::string error;  // the row could not be judged
  bool probe_blocked = false;
  std::string reason;
  std::string judged;  // what the connections found
  bool open = false;
};

// In this (fresh) namespace: the row's ruleset, the probe once the way in
// exists, then kAttempts connections in a row from outside in each family
// while the listener answers.
Outcome JudgeRow(const Row& row) {
  Outcome o;
  std::string out;
  if (!Shell("ip link set lo up", &out) || !Shell(row.setup, &out)) {
    o.error = "setup: " + out;
    return o;
  }
  const int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int zero = 0, one = 1;
  setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(22);
  a.sin6_addr = in6addr_any;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 64) != 0) {
    o.error = "listen on 22";
    close(lfd);
    return o;
  }
  // The peer starts connecting only once the probe has read the host.
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) {
    o.error = "pipe";
    close(lfd);
    return o;
  }
  const auto knock = [&gate] {
    close(gate[1]);
    pollfd p{gate[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 60000) != 1 || read(gate[0], &c, 1) != 1) return 0;
    int bits = 0;
    for (auto [bit, family, addr] :
         {std::tuple{1, AF_INET, "10.0.0.1"}, std::tuple{2, AF_INET6, "fd00::1"}}) {
      int n = 0;
      while (n < kAttempts && ReadsBanner(family, addr)) ++n;
      if (n < kAttempts) break;  // refused in one family is refused
      bits |= bit;
    }
    return bits;
  };
  bool probed = false;
  const auto meanwhile = [&] {
    if (!probed) {
      probed = true;
      std::string late_out;
      if (!row.late.empty() && !Shell(row.late, &late_out)) o.error = "late setup: " + late_out;
      auto answer = firewall::ProbeHostFilterTCP22(Context::Background(), exec::DefaultRunner());
      if (answer) {
        o.probe_blocked = answer->blocked;
        o.reason = answer->reason;
      } else {
        o.error = "probe: " + answer.error().message();
      }
      (void)!write(gate[1], "g", 1);
      return;
    }
    pollfd pfd{lfd, POLLIN, 0};
    if (poll(&pfd, 1, 20) != 1) return;
    const int cfd = accept(lfd, nullptr, nullptr);
    if (cfd < 0) return;
    (void)!write(cfd, "SSH-2.0-nv\r\n", 12);
    close(cfd);
  };
  const int open =
      testing::RunOutsidePeer({.host_if = kHostIf, .peer_if = kPeerIf}, knock, meanwhile);
  close(gate[0]);
  close(gate[1]);
  close(lfd);
  if (open < 0 || open > 3) {
    o.error = "the connections could not be made: status " + std::to_string(open);
    return o;
  }
  o.open = open == 3;
  o.judged = std::string("IPv4 ") + (open & 1 ? "open" : "refused") + ", IPv6 " +
             (open & 2   ? "open"
              : open & 1 ? "refused"
                         : "not tried");
  return o;
}

// Runs each row in a forked child inside a network namespace of its own, a
// few at a time, and collects their outcomes (fields split by \x1f).
std::vector<Outcome> JudgeApart(const std::vector<Row>& rows) {
  constexpr std::size_t kAtOnce = 8;
  constexpr auto kRowLimit = std::chrono::seconds(120);
  struct Running {
    pid_t pid;
    int fd;
    std::size_t row;
    std::string text;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Outcome> outcomes(rows.size());
  std::vector<Running> running;
  std::size_t next = 0;
  std::fflush(nullptr);
  while (next < rows.size() || !running.empty()) {
    while (next < rows.size() && running.size() < kAtOnce) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
        outcomes[next++].error = "pipe";
        continue;
      }
      const pid_t pid = fork();
      if (pid == 0) {
        setpgid(0, 0);
        close(fds[0]);
        Outcome o;
        if (unshare(CLONE_NEWNET) != 0) {
          o.error = "unshare";
        } else {
          o = JudgeRow(rows[next]);
        }
        const std::string text = o.error + '\x1f' + (o.probe_blocked ? "1" : "0") + '\x1f' +
                                 o.reason + '\x1f' + o.judged + '\x1f' + (o.open ? "1" : "0");
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
      }
      close(fds[1]);
      if (pid < 0) {
        close(fds[0]);
        outcomes[next++].error = "fork";
        continue;
      }
      running.push_back({pid, fds[0], next++, "", std::chrono::steady_clock::now() + kRowLimit});
    }
    std::vector<pollfd> pfds;
    for (const Running& r : running) pfds.push_back({r.fd, POLLIN, 0});
    poll(pfds.data(), pfds.size(), 100);
    for (std::size_t k = 0; k < running.size();) {
      Running& r = running[k];
      bool done = false;
      if ((pfds[k].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[4096];
        const ssize_t n = read(r.fd, buf, sizeof buf);
        if (n > 0) r.text.append(buf, static_cast<std::size_t>(n));
        done = n <= 0;
      }
      if (!done && std::chrono::steady_clock::now() > r.until) {
        kill(-r.pid, SIGKILL);
        r.text = "row timed out";
        done = true;
      }
      if (!done) {
        ++k;
        continue;
      }
      close(r.fd);
      int status = 0;
      waitpid(r.pid, &status, 0);
      kill(-r.pid, SIGKILL);  // anything the row left behind
      Outcome& o = outcomes[r.row];
      std::vector<std::string> f;
      std::size_t from = 0;
      for (std::size_t at; (at = r.text.find('\x1f', from)) != std::string::npos; from = at + 1) {
        f.push_back(r.text.substr(from, at - from));
      }
      f.push_back(r.text.substr(from));
      if (f.size() != 5) {
        o.error = "the row's child ended early: " + r.text;
      } else {
        o = {f[0], f[1] == "1", f[2], f[3], f[4] == "1"};
      }
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
      pfds.erase(pfds.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  return outcomes;
}

std::string Nft(const std::string& script) { return "nft -f - <<'EOF'\n" + script + "EOF\n"; }

// An input chain of one table, and what it holds.
std::string NftInput(const std::string& family, const std::string& policy, const std::string& rules,
                     const std::string& decls = "") {
  return Nft("table " + family + " h {\n" + decls +
             " chain in {\n  type filter hook input priority 0; policy " + policy + ";\n" + rules +
             " }\n}\n");
}

// What a host with a drop policy keeps open besides SSH: its sessions and,
// in an inet table, the ICMPv6 IPv6 cannot work without.
const std::string kEst = "  ct state established,related accept\n";
const std::string kIcmp6 = "  meta l4proto ipv6-icmp accept\n";

// n addresses of 172.16.0.0/12, one element each, and more in the list.
std::string ManySources(int n, const std::string& more) {
  std::string s = "add element ip h s { ";
  for (int i = 0; i < n; ++i) {
    s += (i ? ", " : "") + std::string("172.") + std::to_string(16 + i / 65536) + "." +
         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  }
  return s + more + " }\n";
}

TEST(HostFilterProbe, AgreesWithRealConnections) {
  for (const char* p : {"nft", "iptables", "ip6tables", "ipset", "ip"}) {
    if (!exec::FindProgram(p)) GTEST_SKIP() << p << " missing";
  }
  if (!testing::CanUnshare()) GTEST_SKIP() << NV_NAMESPACE_SKIP_TEXT_;
  const bool legacy = exec::FindProgram("iptables-legacy").has_value();
  const std::string ipt = "iptables -A INPUT ";
  std::vector<Row> rows = {
      // Lock-outs the probe missed.
      {"nft: both halves of IPv4 dropped",
       NftInput("ip", "accept", "  ip saddr 0.0.0.0/1 drop\n  ip saddr 128.0.0.0/1 drop\n"), "",
       true},
      {"iptables: both halves of IPv4 dropped",
       ipt + "-s 0.0.0.0/1 -j DROP && " + ipt + "-s 128.0.0.0/1 -j DROP", "", true},
      {"nft: a named set holding /0",
       NftInput("ip", "accept", "  ip saddr @s drop\n",
                " set s { type ipv4_addr; flags interval; elements = { 0.0.0.0/0 } }\n"),
       "", true},
      {"nft: a named set holding both halves",
       NftInput(
           "ip", "accept", "  ip saddr @s drop\n",
           " set s { type ipv4_addr; flags interval; elements = { 0.0.0.0/1, 128.0.0.0/1 } }\n"),
       "", true},
      {"iptables: an ipset holding both halves",
       "ipset create s hash:net && ipset add s 0.0.0.0/1 && ipset add s 128.0.0.0/1 && " + ipt +
           "-m set --match-set s src -j DROP",
       "", true},
      {"nft: all but another network dropped",
       NftInput("ip", "accept", "  ip saddr != 192.0.2.0/24 tcp dport 22 drop\n"), "", true},
      {"iptables: all but another network dropped",
       ipt + "! -s 192.0.2.0/24 -p tcp --dport 22 -j DROP", "", true},
      {"nft: a per-source meter on every packet",
       NftInput("ip", "accept",
                "  tcp dport 22 meter m { ip saddr limit rate over 1/minute } drop\n"),
       "", true},
      {"iptables: a per-source hashlimit on every packet",
       ipt + "-p tcp --dport 22 -m hashlimit --hashlimit-above 1/min --hashlimit-mode srcip "
             "--hashlimit-name ssh -j DROP",
       "", true},
      {"nft: the only interface dropped",
       NftInput("inet", "accept", "  iifname \"eth0\" tcp dport 22 drop\n"), "", true},
      {"iptables: the only interface dropped", ipt + "-i eth0 -p tcp --dport 22 -j DROP", "", true},
      {"nft: packets to the host dropped",
       NftInput("ip", "accept", "  meta pkttype host tcp dport 22 drop\n"), "", true},
      {"nft: the host's own addresses dropped",
       NftInput("ip", "accept", "  fib daddr type local tcp dport 22 drop\n"), "", true},
      {"nft: only new connections accepted",
       NftInput("ip", "drop", "  tcp dport 22 ct state new accept\n"), "", true},
      {"iptables: only new connections accepted",
       "iptables -P INPUT DROP && " + ipt +
           "-p tcp --dport 22 -m conntrack --ctstate NEW -j ACCEPT",
       "", true},
      // Hosts whose own ruleset leaves IPv6 no neighbour discovery: IPv6
      // is gone before any apply, IPv4 SSH gets in, and the probe refused
      // an apply that made nothing worse.
      {"nft: an inet drop policy without ICMPv6",
       NftInput("inet", "drop", kEst + "  tcp dport 22 accept\n"), "", false, true},
      {"nft: TCP through a verdict map's jump, ICMPv6 left to a drop policy",
       NftInput("inet", "drop", kEst + "  meta l4proto vmap { tcp : jump tcp_in }\n",
                " chain tcp_in {\n  tcp dport 22 accept\n }\n"),
       "", false, true},
      {"ip6tables: a drop policy admitting only TCP",
       "ip6tables -P INPUT DROP && ip6tables -A INPUT -m conntrack --ctstate RELATED,ESTABLISHED "
       "-j ACCEPT && ip6tables -A INPUT -p tcp --dport 22 -j ACCEPT",
       "", false, true},
      // ... but where IPv4 SSH is cut off too, no family is left.
      {"nft: an inet drop policy without ICMPv6 or SSH",
       NftInput("inet", "drop", kEst + "  tcp dport 80 accept\n"), "", true},
      {"nft: neighbour discovery admitted by its types",
       NftInput("inet", "drop",
                "  ct state invalid drop\n" + kEst +
                    "  icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 "
                    "accept\n  tcp dport 22 accept\n"),
       "", false},
      {"nft: SSH dropped on a second interface only",
       NftInput("ip", "accept", "  iifname \"eth1\" tcp dport 22 drop\n"),
       "ip link add eth1 type veth peer name eth1p && ip addr add 198.51.100.1/24 dev eth1 && "
       "ip link set eth1 up && ip link set eth1p up",
       false},
      // Safe hosts the probe refused.
      {"nft: SSH only from the host's network",
       NftInput("ip", "drop", kEst + "  ip saddr 10.0.0.0/24 tcp dport 22 accept\n"), "", false},
      {"iptables: SSH only from the host's network",
       "iptables -P INPUT DROP && " + ipt +
           "-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT && " + ipt +
           "-s 10.0.0.0/24 -p tcp --dport 22 -j ACCEPT",
       "", false},
      {"nft: SSH only on the host's interface",
       NftInput("inet", "drop", kEst + kIcmp6 + "  iifname \"eth0\" tcp dport 22 accept\n"), "",
       false},
      {"iptables: SSH only on the host's interface",
       "iptables -P INPUT DROP && " + ipt + "-m state --state RELATED,ESTABLISHED -j ACCEPT && " +
           ipt + "-i eth0 -p tcp --dport 22 -j ACCEPT",
       "", false},
      {"nft: SSH through its SYN",
       NftInput("inet", "drop", kEst + kIcmp6 + "  tcp flags syn tcp dport 22 accept\n"), "",
       false},
      {"nft: SSH through its SYN at a limited rate",
       NftInput("inet", "drop",
                kEst + kIcmp6 +
                    "  tcp flags syn tcp dport 22 limit rate 3/minute burst 10 packets accept\n"),
       "", false},
      {"nft: all but the host's network dropped",
       NftInput("ip", "accept", "  ip saddr != 10.0.0.0/24 tcp dport 22 drop\n"), "", false},
      // Forms of the same kinds.
      {"nft: invalid packets dropped before the accepts",
       NftInput("inet", "drop",
                "  ct state invalid drop\n" + kEst + kIcmp6 + "  tcp dport 22 accept\n"),
       "", false},
      {"nft: a jump to a chain that returns the host's network",
       NftInput("ip", "accept", "  jump guard\n",
                " chain guard {\n  ip saddr 10.0.0.0/24 return\n  tcp dport 22 drop\n }\n"),
       "", false},
      {"nft: a jump to a chain that returns another network",
       NftInput("ip", "accept", "  jump guard\n",
                " chain guard {\n  ip saddr 192.0.2.0/24 return\n  tcp dport 22 drop\n }\n"),
       "", true},
      {"nft: sources dropped through a verdict map",
       NftInput("ip", "accept", "  ip saddr vmap { 10.0.0.0/24 : drop, 192.0.2.0/24 : accept }\n"),
       "", true},
      {"nft: SSH admitted through a named verdict map",
       NftInput(
           "ip", "drop", kEst + "  tcp dport vmap @ports\n",
           " map ports { type inet_service : verdict; elements = { 22 : accept, 23 : drop } }\n"),
       "", false},
      {"nft: TCP dropped", NftInput("ip", "accept", "  meta l4proto tcp drop\n"), "", true},
      {"nft: port 22 of any transport dropped", NftInput("ip", "accept", "  th dport 22 drop\n"),
       "", true},
      {"nft: every port but 22 accepted",
       NftInput("ip", "drop", kEst + "  tcp dport != 22 accept\n"), "", true},
      {"nft: a prerouting policy with SSH accepted",
       Nft("table ip h {\n chain pre {\n  type filter hook prerouting priority -150; policy "
           "drop;\n" +
           kEst + "  tcp dport 22 accept\n }\n}\n"),
       "", false},
      {"nft: a prerouting policy",
       Nft("table ip h {\n chain pre {\n  type filter hook prerouting "
           "priority -150; policy drop;\n" +
           kEst + "  tcp dport 80 accept\n }\n}\n"),
       "", true},
      {"nft: an interval set admitting the host's network",
       NftInput("ip", "drop", kEst + "  ip saddr @s tcp dport 22 accept\n",
                " set s { type ipv4_addr; flags interval; elements = { 10.0.0.0/25, "
                "10.0.0.128/25, 192.168.0.0/16 } }\n"),
       "", false},
      {"nft: an interval set admitting part of the host's network",
       NftInput(
           "ip", "drop", kEst + "  ip saddr @s tcp dport 22 accept\n",
           " set s { type ipv4_addr; flags interval; elements = { 10.0.0.100-10.0.0.200 } }\n"),
       "", true},
      // Beyond what the probe reads whole: asked about the host's network.
      {"nft: a large set holding the peer",
       NftInput("ip", "accept", "  ip saddr @s drop\n",
                " set s { type ipv4_addr; size 65536; }\n") +
           Nft(ManySources(25000, ", 10.0.0.2")),
       "", true},
      {"nft: a large set of other sources",
       NftInput("ip", "accept", "  ip saddr @s drop\n",
                " set s { type ipv4_addr; size 65536; }\n") +
           Nft(ManySources(25000, "")),
       "", false},
      {"nft: a netdev chain on the host's interface", "",
       Nft("table netdev n {\n chain c {\n  type filter hook ingress device \"eth0\" priority 0; "
           "policy accept;\n  tcp dport 22 drop\n }\n}\n"),
       true},
      {"nft: a reverse path check",
       Nft("table inet h {\n chain pre {\n  type filter hook prerouting priority -150; policy "
           "accept;\n  fib saddr . iif oif missing drop\n }\n}\n"),
       "", false},
      {"iptables: a reverse path check",
       "iptables -t raw -A PREROUTING -m rpfilter --invert -j DROP", "", false},
      // Common hosts: limiters, source sets and hardening rules decide
      // nothing for every new connection.
      {"iptables: the usual SSH limiter",
       ipt + "-p tcp --dport 22 -m state --state NEW -m recent --set && " + ipt +
           "-p tcp --dport 22 -m state --state NEW -m recent --update --seconds 60 --hitcount 8 "
           "-j DROP",
       "", false},
      {"iptables: a source set dropped",
       "ipset create bl hash:ip && ipset add bl 192.0.2.1 && " + ipt +
           "-m set --match-set bl src -j DROP",
       "", false},
      {"iptables: fail2ban's own ipset action",
       "ipset create f2b-sshd hash:ip && " + ipt +
           "-p tcp -m multiport --dports 22 -m set --match-set f2b-sshd src -j REJECT "
           "--reject-with icmp-port-unreachable",
       "", false},
      {"iptables: a hardened host with policy drop",
       "iptables -P INPUT DROP && " + ipt + "-i lo -j ACCEPT && " + ipt +
           "-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT && " + ipt +
           "-p tcp --tcp-flags ALL NONE -j DROP && " + ipt +
           "-p tcp ! --syn -m state --state NEW -j DROP && " + ipt + "-f -j DROP && " + ipt +
           "-m addrtype --dst-type BROADCAST -j DROP && " + ipt +
           "-p tcp -m multiport --dports 22,80 -j ACCEPT && "
           "ip6tables -P INPUT DROP && ip6tables -A INPUT -m conntrack --ctstate "
           "RELATED,ESTABLISHED -j ACCEPT && ip6tables -A INPUT -p ipv6-icmp -j ACCEPT && "
           "ip6tables -A INPUT -p tcp --dport 22 -j ACCEPT",
       "", false},
      {"nft: a jump inside a protocol map",
       NftInput("inet", "drop",
                "  ct state vmap { established : accept, related : accept, invalid : drop }\n" +
                    kIcmp6 + "  meta l4proto vmap { tcp : jump tcp_in, udp : jump udp_in }\n",
                " chain tcp_in {\n  tcp dport 22 accept\n }\n chain udp_in {\n }\n"),
       "", false},
      {"nft: a limit on new connections",
       NftInput("inet", "accept",
                "  tcp dport 22 ct state new limit rate over 30/minute burst 10 packets drop\n"),
       "", false},
      {"nft: drops limited to loopback and a few sources",
       NftInput("inet", "accept",
                "  iifname lo tcp dport 22 drop\n  ip saddr 192.0.2.0/24 tcp dport 22 drop\n"),
       "", false},
      {"nft: a port map that drops 22",
       NftInput("inet", "accept", "  tcp dport vmap { 22 : drop, 80 : accept }\n"), "", true},
      {"nft: a jump inside a protocol map to a drop of 22",
       NftInput("inet", "accept", "  meta l4proto vmap { tcp : jump tcp_in }\n",
                " chain tcp_in {\n  tcp dport 22 drop\n }\n"),
       "", true},
      {"nft: a source covering all of IPv4",
       NftInput("inet", "accept", "  ip saddr 0.0.0.0/0 tcp dport 22 drop\n"), "", true},
      {"nft: an interface pattern",
       NftInput("inet", "accept", "  iifname \"e*\" tcp dport 22 drop\n"), "", true},
      {"nft: a filter chain on prerouting",
       Nft("table ip h {\n chain pre {\n  type filter hook prerouting priority -150; policy "
           "accept;\n  tcp dport 22 drop\n }\n}\n"),
       "", true},
      {"nft: a cap on every packet of SSH",
       NftInput("inet", "accept", "  tcp dport 22 limit rate over 1/hour drop\n"), "", true},
      {"iptables: raw PREROUTING", "iptables -t raw -A PREROUTING -p tcp --dport 22 -j DROP", "",
       true},
      {"iptables: mangle INPUT", "iptables -t mangle -A INPUT -p tcp --dport 22 -j DROP", "", true},
      {"iptables: an interface pattern", ipt + "-i e+ -p tcp --dport 22 -j DROP", "", true},
      {"iptables: every later packet of SSH dropped", ipt + "-p tcp --dport 22 ! --syn -j DROP", "",
       true},
      {"ip6tables: only IPv6 dropped", "ip6tables -A INPUT -p tcp --dport 22 -j DROP", "", true},
      {"nft: IPv6 TCP named by its next header",
       NftInput("inet", "accept", "  ip6 nexthdr tcp tcp dport 22 drop\n"), "", true},
      {"nft: IPv6 named by the packet's family",
       NftInput("inet", "accept", "  meta nfproto ipv6 tcp dport 22 drop\n"), "", true},
      {"nft: a goto to a chain that ends empty, then a drop",
       NftInput("ip", "accept", "  tcp dport 22 goto g\n  tcp dport 22 drop\n", " chain g {\n }\n"),
       "", false},
      {"nft: a goto to a chain that drops",
       NftInput("ip", "accept", "  tcp dport 22 goto g\n", " chain g {\n  drop\n }\n"), "", true},
      {"nft: an accept in one base chain, a drop in a later one",
       Nft("table inet h {\n chain a {\n  type filter hook input priority -10; policy accept;\n"
           "  tcp dport 22 accept\n }\n chain b {\n  type filter hook input priority 10; "
           "policy accept;\n  tcp dport 22 drop\n }\n}\n"),
       "", true},
      {"nft: the host's own address as destination",
       NftInput("inet", "accept", "  ip6 daddr fd00::1 tcp dport 22 drop\n"), "", true},
      {"nft: every interface but loopback",
       NftInput("inet", "accept", "  iifname != \"lo\" tcp dport 22 drop\n"), "", true},
      {"nft: new and established accepted on one line",
       NftInput("inet", "drop", kIcmp6 + "  ct state new,established tcp dport 22 accept\n"), "",
       false},
      {"nft: others accepted, the host's network dropped",
       NftInput("ip", "accept", "  ip saddr != 10.0.0.0/8 accept\n  tcp dport 22 drop\n"), "",
       true},
      {"nft: an ingress chain of an inet table", "",
       Nft("table inet n {\n chain c {\n  type filter hook ingress device \"eth0\" priority 0; "
           "policy accept;\n  tcp dport 22 drop\n }\n}\n"),
       true},
      {"iptables: SSH returned from the base chain before a drop of TCP",
       ipt + "-p tcp --dport 22 -j RETURN && " + ipt + "-p tcp -j DROP", "", false},
      {"iptables: a user chain that drops",
       "iptables -N LD && iptables -A LD -j DROP && " + ipt + "-p tcp --dport 22 -j LD", "", true},
      {"iptables: a source range of all of IPv4",
       ipt + "-m iprange --src-range 0.0.0.0-255.255.255.255 -p tcp --dport 22 -j DROP", "", true},
      {"ip6tables: neighbour solicitations dropped",
       "ip6tables -A INPUT -p ipv6-icmp --icmpv6-type neighbour-solicitation -j DROP", "", false,
       true},
  };
  if (legacy) {
    rows.push_back({"iptables-legacy drops SSH beside an nft table that accepts it",
                    "iptables-legacy -w -A INPUT -p tcp --dport 22 -j DROP && " +
                        NftInput("ip", "accept", "  tcp dport 22 accept\n"),
                    "", true});
    rows.push_back({"iptables-legacy admits SSH that nft admits too",
                    "iptables-legacy -w -P INPUT DROP && iptables-legacy -w -A INPUT -m conntrack "
                    "--ctstate RELATED,ESTABLISHED -j ACCEPT && iptables-legacy -w -A INPUT -p tcp "
                    "--dport 22 -j ACCEPT",
                    "", false});
  }
  const std::vector<Outcome> outcomes = JudgeApart(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Outcome& o = outcomes[i];
    if (!o.error.empty()) {
      ADD_FAILURE() << o.error;
      continue;
    }
    if (rows[i].v6_down_before) {
      EXPECT_EQ(o.judged, "IPv4 open, IPv6 refused");
    } else {
      EXPECT_EQ(!o.open, rows[i].blocked) << "connections: " << o.judged;
    }
    EXPECT_EQ(o.probe_blocked, rows[i].blocked)
        << "probe: " << o.reason << " / connections: " << o.judged;
  }
}

}  // namespace nv::host_probe_kernel_test
