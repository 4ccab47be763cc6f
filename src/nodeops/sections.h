// The inventory sections that describe fail2ban and the kernel's packet
// filter as they are now (not as the bundle wants them). None fails: a
// missing program or a failed command shows as a flag inside the section.
#pragma once

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "nodeops/runner.h"

namespace nv::nodeops {

nlohmann::json CollectFail2ban(const Context& ctx, exec::Runner& run, const Clock& clock);
nlohmann::json CollectIpset(const Context& ctx, exec::Runner& run);
nlohmann::json CollectFirewall(const Context& ctx, exec::Runner& run, const Clock& clock);

}  // namespace nv::nodeops
