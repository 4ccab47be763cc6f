// Placeholder bodies until the sections are built; they report nothing.
#include "nodeops/sections.h"

namespace nv::nodeops {

nlohmann::json CollectFail2ban(const Context&, CommandRunner&) { return nlohmann::json::object(); }
nlohmann::json CollectIpset(const Context&, CommandRunner&) { return nlohmann::json::object(); }
nlohmann::json CollectFirewall(const Context&, CommandRunner&) { return nlohmann::json::object(); }

}  // namespace nv::nodeops
