#include "version/version.h"

#ifndef NV_BUILD_VERSION
#define NV_BUILD_VERSION ""
#endif

namespace nv::version {

std::string ResolveWith(std::string_view v, std::string_view recorded) {
  if (!v.empty()) return std::string(v);
  if (!recorded.empty() && recorded != "(devel)") return std::string(recorded);
  return "dev";
}

std::string Resolve(std::string_view v) { return ResolveWith(v, NV_BUILD_VERSION); }

}  // namespace nv::version
