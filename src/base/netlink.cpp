/*
 * Exchanges messages with the kernel's netfilter netlink family. SendToNetfilter opens a socket
 * with a receive timeout and sends one request. DumpFromNetfilter reads the reply datagrams,
 * passing each ordinary message to a callback until NLMSG_DONE or an error message ends the
 * answer. Any failed or cut-short read returns the NetfilterDump as it stands at that point.
 * ForEachNetlinkAttr walks the attributes packed into one message's payload.
 */
#include "base/netlink.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nv {

UniqueFd SendToNetfilter(std::string_view msg, std::chrono::seconds recv_limit) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd.valid()) return fd;
  // Only whole seconds are used; the timeout makes recv fail instead of waiting forever for a
  // silent kernel.
  const timeval limit{static_cast<time_t>(recv_limit.count()), 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A zeroed sockaddr_nl, with nl_pid 0, addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(msg.size())) {
    // A short or failed send returns an invalid descriptor, and the socket is closed as fd goes
    // out of scope.
    return UniqueFd();
  }
  return fd;
}

NetfilterDump DumpFromNetfilter(std::string_view msg, std::chrono::seconds recv_limit,
                                std::size_t max_bytes,
                                const std::function<void(const nlmsghdr&)>& on_message) {
  NetfilterDump d;
  const UniqueFd fd = SendToNetfilter(msg, recv_limit);
  if (!fd.valid()) return d;
  // The kernel fills each datagram up to the reader's buffer, at most 32 KiB
  // of messages; a datagram cut short (MSG_TRUNC) ends the read as failed.
  std::vector<char> buf(64 << 10);
  std::size_t total = 0;
  for (;;) {
    // MSG_TRUNC makes recv report the datagram's real length, so a length above buf.size() detects
    // a cut-short datagram.
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_TRUNC);
    // End of file, an error (including the timeout) or truncation all return without setting
    // answered.
    if (n <= 0 || static_cast<std::size_t>(n) > buf.size()) return d;
    total += static_cast<std::size_t>(n);
    // max_bytes caps the total across all datagrams, not the size of each one.
    if (total > max_bytes) return d;
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      // An interrupted dump is recorded, but reading continues to the end of the answer.
      if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) d.interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) {
        d.answered = true;
        return d;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        // An error message too short to hold nlmsgerr ends the read without setting answered.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return d;
        const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An acknowledgement (error 0) ends the answer to a request that
        // asked for one.
        d.answered = true;
        // The kernel reports a negative errno, so error becomes a positive errno, or 0 for an
        // acknowledgement.
        d.error = -e->error;
        return d;
      }
      // Every other message type reaches the callback in the order the kernel sent it.
      on_message(*h);
    }
  }
}

void ForEachNetlinkAttr(const char* data, std::size_t len,
                        const std::function<void(int type, std::string_view payload)>& on_attr) {
  while (len >= sizeof(nlattr)) {
    nlattr a;
    // The header is copied out because data need not be aligned for nlattr.
    std::memcpy(&a, data, sizeof a);
    // A length smaller than the header or running past the buffer ends the walk quietly.
    if (a.nla_len < sizeof(nlattr) || a.nla_len > len) return;
    // The mask removes the nested and byte-order flag bits from the type; the payload leaves out
    // the header and any trailing padding.
    on_attr(a.nla_type & NLA_TYPE_MASK,
            std::string_view(data + NLA_HDRLEN, a.nla_len - static_cast<std::size_t>(NLA_HDRLEN)));
    const std::size_t step = NLA_ALIGN(a.nla_len);
    // When the aligned step reaches the end, this is the last attribute, and stopping here keeps
    // len from wrapping below zero.
    if (step >= len) return;
    data += step;
    len -= step;
  }
}

}  // namespace nv
