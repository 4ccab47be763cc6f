// A proxy's answer to CONNECT, read the way the dial reads it: the bounded,
// piecewise read stops exactly at the end of the head (never past it), and
// checking the head never crashes. After a NUL byte, the input doubles as a
// proxy value and a NO_PROXY list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "endpoint/proxy_env.h"

using namespace nv::webstats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view wire = in.substr(0, in.find('\0'));
  std::string got;
  while (std::size_t need = ProxyAnswerNeed(got)) {
    if (got.size() >= kMaxProxyAnswerBytes || got.size() >= wire.size()) break;
    need = std::min(need, kMaxProxyAnswerBytes - got.size());
    got += wire.substr(got.size(), need);
  }
  if (got.size() > kMaxProxyAnswerBytes) std::abort();
  if (ProxyAnswerNeed(got) == 0) {
    // The head ends at its first empty line, not later.
    std::size_t a = got.find("\n\n"), b = got.find("\n\r\n");
    std::size_t end =
        std::min(a == std::string::npos ? a : a + 2, b == std::string::npos ? b : b + 3);
    if (end != got.size()) std::abort();
    (void)CheckConnectAnswer(got, "127.0.0.1:3128", "cp.nv.test:443");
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
