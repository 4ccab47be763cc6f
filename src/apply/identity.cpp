#include "apply/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "base/text.h"

namespace nv::apply {
namespace {

constexpr auto kLookupLimit = std::chrono::seconds(3);
constexpr std::string_view kDefaultTarget = "8.8.8.8:53";

Result<std::string> SystemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(SysError("gethostname", "", errno));
  return std::string(buf);
}

// The local address the system picks for a UDP socket towards target; a
// connect on a datagram socket sends nothing.
std::string OutboundIPv4(const std::string& target) {
  std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return "";
  // A port that is not one would otherwise wrap into another port.
  auto port = ParseDigits<uint16_t>(std::string_view(target).substr(colon + 1));
  if (!port) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(*port);
  if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr) != 1) return "";
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return "";
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return "";
  std::string out = text;
  if (out == "127.0.0.1" || out == "0.0.0.0") return "";
  return out;
}

}  // namespace

std::string nodeIdentity(const Context& ctx, const IdentitySources& src) {
  auto got = src.hostname ? src.hostname() : SystemHostname();
  std::string host = got ? LowerASCII(TrimSpace(*got)) : "";
  if (!host.empty() && host != "localhost" && !host.ends_with(".local")) {
    const dnscheck::ResolveAddrs& resolve =
        src.resolver ? src.resolver : dnscheck::ResolveAddrs(dnscheck::DefaultResolveA);
    auto addrs = resolve(ctx.WithTimeout(kLookupLimit), host);
    if (addrs && !addrs->empty()) return host;
  }
  std::string outbound =
      OutboundIPv4(src.target.empty() ? std::string(kDefaultTarget) : src.target);
  if (!outbound.empty()) return outbound;
  return host.empty() ? "localhost" : host;
}

}  // namespace nv::apply
