#include "dnscheck/dial.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/netaddr.h"
#include "base/text.h"

namespace nv::dnscheck {
namespace {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// An address text with an optional "%zone" as a socket address, or nullopt.
std::optional<Endpoint> EndpointOf(std::string_view text, std::uint16_t port) {
  std::string_view zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
  }
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  Endpoint ep;
  if (ip->IsV4() && zone.empty()) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    std::memcpy(&a4->sin_addr, ip->V4(), 4);
    ep.len = sizeof(sockaddr_in);
    return ep;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  a6->sin6_family = AF_INET6;
  a6->sin6_port = htons(port);
  std::memcpy(&a6->sin6_addr, ip->bytes.data(), 16);
  if (!zone.empty()) {
    std::string name(zone);
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
      auto number = ParseDigits<unsigned>(zone);
      if (!number) return std::nullopt;
      index = *number;
    }
    a6->sin6_scope_id = index;
  }
  ep.len = sizeof(sockaddr_in6);
  return ep;
}

// How the end of ctx reads: its deadline as a time-out, a cancellation as
// its own error.
Error Ended(const Context& ctx, std::string_view during) {
  Error err = ctx.Err().value_or(Context::CanceledError());
  if (!err.Is(ErrorCode::kTimeout)) return err;
  if (during.empty()) return Error("i/o timeout", ErrorCode::kTimeout);
  return Errorf(ErrorCode::kTimeout, "{}: i/o timeout", during);
}

// An eventfd that becomes readable when the Context ends, so a wait on a
// socket wakes at once on cancellation.
class Wake {
 public:
  explicit Wake(const Context& ctx) : ctx_(ctx), shared_(std::make_shared<Shared>()) {
    shared_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    id_ = ctx_.OnDone([s = shared_] {
      std::lock_guard lk(s->mu);
      if (s->fd >= 0) {
        std::uint64_t one = 1;
        (void)!::write(s->fd, &one, sizeof one);
      }
    });
  }
  ~Wake() {
    ctx_.RemoveOnDone(id_);
    std::lock_guard lk(shared_->mu);
    if (shared_->fd >= 0) ::close(shared_->fd);
    shared_->fd = -1;
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  int fd() const { return shared_->fd; }

 private:
  struct Shared {
    std::mutex mu;  // guards fd against a late callback
    int fd = -1;
  };
  const Context& ctx_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_ = 0;
};

// One connection attempt: 0 once connected, else the errno; -1 when ctx
// ended first.
int Connect(const Context& ctx, Wake& wake, int fd, const Endpoint& ep) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    if (ctx.Done()) return -1;
    // Deadlines only fire callbacks when polled, so never sleep past one.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining());
    int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 60'000));
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(p, wake.fd() >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno != EINTR) return errno;
    if (n <= 0 || (p[0].revents == 0)) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

nv::Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, std::string_view port,
                             const ResolveAddrs& resolve) {
  const auto parsed_port = ParseDigits<std::uint16_t>(port);
  if (!parsed_port) return Fail(Errorf(ErrorCode::kInvalid, "invalid port {}", Quote(port)));
  const std::uint16_t port_number = *parsed_port;
  if (ctx.Done()) return Fail(Ended(ctx, ""));

  std::vector<Endpoint> endpoints;
  if (auto literal = EndpointOf(host, port_number)) {
    endpoints.push_back(*literal);
  } else {
    auto addrs = resolve ? resolve(ctx, host) : DefaultResolveAddrs(ctx, host);
    if (!addrs) {
      if (ctx.Done()) return Fail(Ended(ctx, "lookup " + host));
      return Fail(addrs.error());
    }
    for (const auto& a : *addrs) {
      if (auto ep = EndpointOf(TrimSpace(a), port_number)) endpoints.push_back(*ep);
    }
    if (endpoints.empty()) {
      return Fail(Errorf(ErrorCode::kNotFound, "lookup {}: no addresses", host));
    }
  }

  Wake wake(ctx);
  Error last("no address", ErrorCode::kNotFound);
  for (const auto& ep : endpoints) {
    UniqueFd fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = SysError("socket", "", errno);
      continue;
    }
    int err = Connect(ctx, wake, fd.get(), ep);
    if (err == 0) return fd;
    if (err < 0) return Fail(Ended(ctx, ""));
    last = Error("connect: " + ErrnoText(err), ErrorCode::kUnavailable, err);
  }
  return Fail(last);
}

nv::Result<bool> IsLocalDestination(const IPAddr& ip) {
  if (ip.IsV4()
          ? std::all_of(ip.V4(), ip.V4() + 4, [](std::uint8_t b) { return b == 0; })
          : std::all_of(ip.bytes.begin(), ip.bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    return true;
  }
  const bool v4 = ip.IsV4();
  const std::size_t alen = v4 ? 4 : 16;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return Fail(SysError("socket", "netlink", errno));
  struct {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[RTA_SPACE(16)];
  } req{};
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = v4 ? AF_INET : AF_INET6;
  req.rt.rtm_dst_len = static_cast<unsigned char>(alen * 8);
  auto* dst = reinterpret_cast<rtattr*>(req.attrs);
  dst->rta_type = RTA_DST;
  dst->rta_len = RTA_LENGTH(alen);
  std::memcpy(RTA_DATA(dst), v4 ? ip.V4() : ip.bytes.data(), alen);
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(alen);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Fail(SysError("send", "netlink route query", errno));
  }
  // The kernel answers at once; the wait only guards against a reply that
  // never comes.
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) {
    return Fail(Error("netlink route query: no answer", ErrorCode::kTimeout));
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return Fail(SysError("recv", "netlink route query", errno));
  auto* nh = reinterpret_cast<nlmsghdr*>(buf);
  std::size_t len = static_cast<std::size_t>(n);
  for (; NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
    if (nh->nlmsg_type == NLMSG_ERROR) {
      const int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(nh))->error;
      // No route: a connect fails, it reaches nothing, least of all here.
      if (err == ENETUNREACH || err == EHOSTUNREACH || err == EINVAL) return false;
      return Fail(Error("netlink route query: " + ErrnoText(err), ErrorCode::kUnknown, err));
    }
    if (nh->nlmsg_type == RTM_NEWROUTE) {
      return reinterpret_cast<rtmsg*>(NLMSG_DATA(nh))->rtm_type == RTN_LOCAL;
    }
  }
  return Fail(Error("netlink route query: no route in the answer", ErrorCode::kUnknown));
}

}  // namespace nv::dnscheck
