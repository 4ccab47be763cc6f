// Asking the kernel's netfilter (what nft itself speaks) directly, for the
// few reads where starting a program would cost more than the answer.
#pragma once

#include <linux/netlink.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/files.h"

namespace nv {

// Sends msg, whole, to the kernel on a new netfilter netlink socket and
// returns the socket for reading the answer; each receive on it gives up
// after recv_limit. Invalid when the socket cannot be made or msg not sent.
UniqueFd SendToNetfilter(std::string_view msg, std::chrono::seconds recv_limit);

// How a dump request ended.
struct NetfilterDump {
  bool answered = false;     // the kernel's answer was read to its end
  int error = 0;             // the kernel refused the request: its errno
  bool interrupted = false;  // what was dumped changed while it was read
};

// Sends the request msg (a dump, or one asking for an acknowledgement) and
// hands each message of the answer to on_message, in order, until the
// kernel's end of the dump or its acknowledgement. Not answered
// when the socket cannot be made, a receive gives up after recv_limit, or
// the answer passes max_bytes.
NetfilterDump DumpFromNetfilter(std::string_view msg, std::chrono::seconds recv_limit,
                                std::size_t max_bytes,
                                const std::function<void(const nlmsghdr&)>& on_message);

// Calls on_attr for each whole attribute in [data, data+len): its type
// (flags cleared) and its payload. Stops at the first that does not fit.
void ForEachNetlinkAttr(const char* data, std::size_t len,
                        const std::function<void(int type, std::string_view payload)>& on_attr);

}  // namespace nv
