#include "base/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace nv {

namespace {
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

bool IPAddr::IsV4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  // The longest IPv6 text (an IPv4 tail included) is 45 bytes.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr a;
  if (::inet_pton(AF_INET, buf, a.bytes.data() + 12) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
    a.written_v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string_view StripPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    std::size_t end = addr.find(']');
    if (end != std::string_view::npos && end + 1 < addr.size() && addr[end + 1] == ':' &&
        addr.find(':', end + 2) == std::string_view::npos)
      return addr.substr(1, end - 1);
    return addr;
  }
  std::size_t colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos)
    return addr.substr(0, colon);
  return addr;
}

}  // namespace nv
