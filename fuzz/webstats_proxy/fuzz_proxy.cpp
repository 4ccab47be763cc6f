// A proxy's answer to CONNECT, read the way the dial reads it: offered in
// pieces, it is taken up to the end of its head and never past it, never
// beyond the bound, and judging it never crashes. After a NUL byte, the
// input doubles as a proxy value and a NO_PROXY list.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "endpoint/proxy_env.h"

using namespace nv::endpoint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view wire = in.substr(0, in.find('\0'));
  // The first byte picks the size of the pieces the bytes arrive in.
  std::size_t piece = wire.empty() ? 1 : static_cast<unsigned char>(wire[0]) % 64 + 1;
  ConnectAnswer answer("127.0.0.1:3128", "cp.nv.test:443");
  std::size_t consumed = 0, arrived = 0;
  bool failed = false;
  while (!answer.Done() && consumed < wire.size()) {
    arrived = std::min(wire.size(), std::max(arrived, consumed) + piece);
    auto taken = answer.Offer(wire.substr(consumed, arrived - consumed));
    if (!taken) {
      failed = true;
      break;
    }
    consumed += *taken;
  }
  if (consumed > kMaxProxyAnswerBytes) std::abort();
  if (answer.Done()) {
    if (failed) std::abort();
    // The head ends at its first empty line, not later.
    std::size_t a = wire.find("\n\n"), b = wire.find("\n\r\n");
    std::size_t end =
        std::min(a == std::string::npos ? a : a + 2, b == std::string::npos ? b : b + 3);
    if (end != consumed) std::abort();
    (void)answer.Check();
  }
  if (wire.size() < in.size()) {
    std::string_view rest = in.substr(wire.size() + 1);
    std::string_view value = rest.substr(0, rest.find('\0'));
    std::string_view no_proxy = value.size() < rest.size() ? rest.substr(value.size() + 1) : "";
    auto p = ParseProxyURL(value);
    if (p && (p->host.empty() || p->port.empty())) std::abort();
    (void)BypassesProxy(no_proxy, "cp.nv.test", "443");
    (void)BypassesProxy(no_proxy, "10.1.2.3", "443");
    (void)BypassesProxy(no_proxy, "2001:db8::1", "8443");
  }
  return 0;
}
