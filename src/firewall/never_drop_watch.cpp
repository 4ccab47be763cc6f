#include "firewall/never_drop_watch.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>

#include "base/text.h"

#include "firewall/firewall_apply.h"
#include "firewall/firewall_tools.h"
#include "firewall/ipset_blocklist.h"
#include "firewallrender/render.h"
#include "nodeself/nodeself.h"

namespace nv::firewall {

Result<int> OpenChangeSocket() {
  const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return Fail(SysError("socket", "netlink", errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups =
      RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(sock);
    return Fail(SysError("bind", "netlink", err));
  }
  return sock;
}

bool DrainChanges(int sock) {
  bool changed = false;
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      std::size_t len = static_cast<std::size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        const bool route = h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE;
        if (!route) {
          changed = true;
        } else if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
          changed = changed || static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_dst_len == 0;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    return changed;
  }
}

namespace {

// The node's own iptables chains (blocklist and feeds without nft) all
// carry this prefix; the host's other chains and sets are not ours to edit.
constexpr std::string_view kOwnChainPrefix = "NORVALE";

// The ipsets that the node's own iptables chains drop or reject on.
std::set<std::string> IptablesDropSets(const Context& ctx, exec::Runner& runner,
                                       const std::string& prog) {
  std::set<std::string> out;
  exec::Output rules = RunProgram(runner, ctx, prog, {"-S"}, kIpsetPhaseLimit);
  if (!rules.ok()) return out;
  for (std::string_view line : SplitLines(rules.out)) {
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2 || f[0] != "-A" || !f[1].starts_with(kOwnChainPrefix)) continue;
    std::string_view set, verdict;
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "--match-set" && i + 2 < f.size() && f[i + 2] == "src") set = f[i + 1];
      if (f[i] == "-j") verdict = f[i + 1];
    }
    if (!set.empty() && (verdict == "DROP" || verdict == "REJECT")) out.emplace(set);
  }
  return out;
}

// Without nft the drop sets are ipsets that iptables matches ahead of the
// accept of established traffic, and nothing exempts an address from them
// afterwards: an address that joined the never-drop reading after they were
// loaded (the control plane moved, a new gateway) leaves each of them here.
// An address entry is deleted; a network that covers the address keeps the
// rest of what it lists, the address becoming its exception (nomatch).
// Prefixes (loopback) are not followed: they never change, and every load
// judged them.
Status SpareInIpsets(const Context& ctx, exec::Runner& runner, const nodeself::NeverDrop& never) {
  const firewallrender::NeverDropElements e = firewallrender::NeverDropElementsOf(never);
  // exceptions: each address out, and an exception where a network may
  // cover it; whole: each address out with every network that covers it,
  // for a set with no room left for an exception.
  std::string exceptions, whole;
  for (const auto& [prog, addrs, bits] : {std::tuple{std::string("iptables"), &e.v4, 32},
                                          std::tuple{std::string("ip6tables"), &e.v6, 128}}) {
    for (const std::string& set : IptablesDropSets(ctx, runner, prog)) {
      exec::Output head = RunProgram(runner, ctx, "ipset", {"list", "-t", set}, kIpsetPhaseLimit);
      if (!head.ok()) continue;
      const bool net = head.out.find("Type: hash:net") != std::string::npos;
      for (const std::string& a : *addrs) {
        if (a.find('/') != std::string::npos) continue;
        exceptions += fmt::format("del {} {}\n", set, a);
        whole += fmt::format("del {} {}\n", set, a);
        if (!net) continue;
        exceptions += fmt::format("add {} {} nomatch\n", set, a);
        for (int len = bits; len >= 1; --len) whole += fmt::format("del {} {}/{}\n", set, a, len);
      }
    }
  }
  if (exceptions.empty()) return {};
  exec::Output out = RunProgram(runner, ctx, "ipset", {"-exist", "restore"}, kIpsetPhaseLimit,
                                std::move(exceptions));
  if (out.ok()) return {};
  // A set made exactly as large as its list is full.
  out = RunProgram(runner, ctx, "ipset", {"-exist", "restore"}, kIpsetPhaseLimit, std::move(whole));
  if (out.ok()) return {};
  return Fail(Errorf("spare the never-drop addresses in the ipsets: {} ({})", out.error->message(),
                     std::string(TrimSpace(out.out))));
}

}  // namespace

Status RefreshNeverDrop(const Context& ctx, exec::Runner& runner, const paths::Paths& p) {
  auto host = nodeself::ReadHostView(ctx, runner);
  // Not knowing the host is no reason to shrink what is spared.
  if (!host) return Fail(Wrap(host.error(), "refresh the never-drop sets"));
  nodeself::ControlPlane cp = ControlPlaneAddresses(ctx, p);
  if (cp.unknown) return Fail(Wrap(*cp.unknown, "refresh the never-drop sets"));
  host->control_plane = std::move(cp.addrs);
  const nodeself::NeverDrop never(*host);
  if (auto spared = SpareInIpsets(ctx, runner, never); !spared) return spared;
  const std::string script = firewallrender::NeverDropRefill(never);
  exec::Output out = RunNft(runner, ctx, script, {"-f", "-"});
  if (out.ok()) return {};
  // No managed table (none loaded yet, or removed): nothing to follow.
  exec::Output table = RunNft(
      runner, ctx, "",
      {"list", "set", std::string(firewallrender::kTableFamily),
       std::string(firewallrender::kTableName), std::string(firewallrender::kNeverDropSet4)});
  if (!table.ok()) return {};
  return Fail(Errorf("refresh the never-drop sets: {} ({})", out.error->message(),
                     std::string(TrimSpace(out.out))));
}

NeverDropWatcher::NeverDropWatcher(paths::Paths p, exec::Runner& runner, const Clock& clock,
                                   Logger& log)
    : p_(std::move(p)), runner_(runner), clock_(clock), log_(log) {}

Status NeverDropWatcher::Start() {
  auto sock = OpenChangeSocket();
  if (!sock) return Fail(sock.error());
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    close(*sock);
    return Fail(SysError("pipe2", "never-drop watch", err));
  }
  sock_ = *sock;
  thread_ = std::jthread([this] { Run(); });
  return {};
}

void NeverDropWatcher::Close() {
  if (thread_.joinable()) {
    ctx_.Cancel();
    (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int* fd : {&sock_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void NeverDropWatcher::Poke() {
  if (wake_[1] >= 0) (void)!write(wake_[1], "p", 1);
}

bool NeverDropWatcher::Refresh() {
  ++refreshes_;
  Context limited = ctx_.WithTimeout(kNftRunLimit);
  const Status s = RefreshNeverDrop(limited, runner_, p_);
  limited.Cancel();
  if (!s && !ctx_.Done() && !failing_) {
    log_.Printf("firewall: {} (tried again every {}s)", s.error(), kRetry.count());
  }
  failing_ = !s;
  return static_cast<bool>(s);
}

bool NeverDropWatcher::ControlPlaneMoved() {
  const nodeself::ControlPlane before = RecordedControlPlane(p_);
  Context limited = ctx_.WithTimeout(kNftRunLimit);
  const nodeself::ControlPlane now = ControlPlaneAddresses(limited, p_);
  limited.Cancel();
  return now.unknown.has_value() || before.unknown.has_value() ||
         !std::equal(now.addrs.begin(), now.addrs.end(), before.addrs.begin(), before.addrs.end(),
                     [](const IPAddr& a, const IPAddr& b) { return a.bytes == b.bytes; });
}

void NeverDropWatcher::Run() {
  bool ok = Refresh();
  for (;;) {
    if (!ok) {
      // What changed meanwhile is read with the host, so it is drained.
      if (clock_.WaitFor(ctx_, kRetry)) return;
      DrainChanges(sock_);
      ok = Refresh();
      continue;
    }
    pollfd p[2] = {{sock_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = poll(p, 2, static_cast<int>(kFollowControlPlane.count() * 1000));
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_.Printf("firewall: never-drop watch ends: {}", SysError("poll", "netlink", errno));
      return;
    }
    if (ctx_.Done()) return;
    if (ready == 0) {
      // No netlink event says the control plane's name now resolves
      // elsewhere: it is asked again, and a move is followed at once.
      if (ControlPlaneMoved()) ok = Refresh();
      continue;
    }
    bool poked = false;
    if (p[1].revents != 0) {
      char buf[64];
      const ssize_t n = read(wake_[0], buf, sizeof buf);
      if (n == 0) return;
      poked = n > 0;
    }
    if (!DrainChanges(sock_) && !poked) continue;
    // The rest of the burst arrives meanwhile and is read with it.
    if (clock_.WaitFor(ctx_, kSettle)) return;
    DrainChanges(sock_);
    ok = Refresh();
  }
}

}  // namespace nv::firewall
