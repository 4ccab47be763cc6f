// Asking the kernel's netfilter (what nft itself speaks) directly, for the
// few reads where starting a program would cost more than the answer.
#pragma once

#include <chrono>
#include <string_view>

#include "base/files.h"

namespace nv {

// Sends msg, whole, to the kernel on a new netfilter netlink socket and
// returns the socket for reading the answer; each receive on it gives up
// after recv_limit. Invalid when the socket cannot be made or msg not sent.
UniqueFd SendToNetfilter(std::string_view msg, std::chrono::seconds recv_limit);

}  // namespace nv
