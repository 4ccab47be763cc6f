#include "nginxrender/lua_texts.h"

namespace nv::nginxrender {

// kPolicyEngineTemplate is generated at build time from lua/norvale_policy.lua
// (see lua/embed.cmake).

// kPowGatekeeperScript is generated at build time from lua/pow_gatekeeper.lua
// and its challenge page in lua/pow_page/ (see lua/pow_embed.cmake).

}  // namespace nv::nginxrender
