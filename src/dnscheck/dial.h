// The one TCP dial of this node: names resolve through a ResolveAddrs, so a
// lookup ends with the caller's Context like the connection attempts do.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/netaddr.h"
#include "dnscheck/dnscheck.h"

namespace nv::dnscheck {

// Connects to host on port (decimal). host is an IP address (IPv6 without
// brackets, optionally with "%zone") or a name looked up through resolve (the
// system resolver when empty); the addresses are tried in the order given
// until one connects. The descriptor is non-blocking and close-on-exec.
//
// Errors carry the reason alone, for the caller to name the dial ("dial tcp
// <host:port>: <reason>"): the lookup's error, "connect: <reason>" of the
// last address tried, "i/o timeout" (kTimeout; "lookup <host>: i/o timeout"
// during the lookup) once ctx's deadline has passed, and ctx's own error
// once it was cancelled.
nv::Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, std::string_view port,
                             const ResolveAddrs& resolve = {});

// Whether the kernel delivers a connection to ip on this host itself: its
// route is local (one of the host's addresses, loopback, an address a local
// route takes in). Asked of the kernel's routing (netlink), as a connect
// would find it; an address with no route at all is not local. The
// unspecified address, which a connect takes for loopback, is local.
nv::Result<bool> IsLocalDestination(const IPAddr& ip);

}  // namespace nv::dnscheck
