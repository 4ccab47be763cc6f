// The Lua programs of the generated tree.
#pragma once

#include <string_view>

namespace nv::nginxrender {

// The policy engine's template; its placeholders __POLICY_PATH__,
// __SUMMARY_PATH__, __EVENTS_PATH__ and __FLUSH_INTERVAL__ are filled by
// the renderer.
extern const std::string_view kPolicyEngineTemplate;

// The proof-of-work gate with its challenge page, written as it stands.
extern const std::string_view kPowGatekeeperScript;

}  // namespace nv::nginxrender
