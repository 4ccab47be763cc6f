#include "base/netlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace nv {

UniqueFd SendToNetfilter(std::string_view msg, std::chrono::seconds recv_limit) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd.valid()) return fd;
  const timeval limit{static_cast<time_t>(recv_limit.count()), 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(msg.size())) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace nv
