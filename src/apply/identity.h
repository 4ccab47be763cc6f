// The name under which the node presents itself in its fallback and
// placeholder certificates.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dnscheck/dnscheck.h"

namespace nv::apply {

struct IdentitySources {
  // The host name; gethostname(2) when empty.
  std::function<Result<std::string>()> hostname;
  // IPv4 look-up of the host name; hosts file, then DNS over UDP to
  // 8.8.8.8:53, when empty.
  dnscheck::ResolveAddrs resolver;
  // "host:port" towards which the outbound address is asked; 8.8.8.8:53
  // when empty. Nothing is sent.
  std::string target;
};

// The host name when it has an IPv4 address (and is neither "localhost" nor a
// ".local" name); else the outbound IPv4 address; else the host name; else
// "localhost".
std::string nodeIdentity(const Context& ctx, const IdentitySources& src);

}  // namespace nv::apply
