// The policy decoder over arbitrary bundle bytes: it must never crash, what it
// accepts must be written back and read again to the same bytes, and the
// renderer must take any accepted policy.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = nv::nginxpolicy::Parse(in);
  if (!p) return 0;
  auto once = nv::nginxpolicy::EncodePolicyJSON(*p);
  if (!once) return 0;  // a number the writer cannot represent
  auto again = nv::nginxpolicy::Parse(*once);
  if (!again) std::abort();
  auto twice = nv::nginxpolicy::EncodePolicyJSON(*again);
  if (!twice || *twice != *once) std::abort();
  nv::nginxrender::Options o;
  o.ActiveGeneratedDir = "/nonexistent/generated";
  o.CertsDir = "/nonexistent/certs";
  o.PowFallbackSecret = "x";
  o.Clock = &nv::WallClock();  // no certificate below CertsDir: the time decides nothing
  // Fuzzed host names must not reach a real resolver.
  o.ResolveHost = [](const nv::Context&, const std::string&) {
    return nv::Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1"});
  };
  (void)nv::nginxrender::Render(*p, o);
  return 0;
}
