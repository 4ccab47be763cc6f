#pragma once

#include <string>
#include <string_view>

namespace nv::version {

// The version text built into both programs: the project's version.
inline constexpr std::string_view kBuiltin = NV_PROJECT_VERSION;

// A non-empty argument is returned unchanged; otherwise the version recorded
// by the build (NV_BUILD_VERSION), unless that is empty or "(devel)"; else "dev".
std::string Resolve(std::string_view v);
// Resolve with an explicit recorded build version.
std::string ResolveWith(std::string_view v, std::string_view recorded);

}  // namespace nv::version
