#include "firewallrender/render.h"

namespace nv::firewallrender {

Blocklist CleanBlocklist(const std::vector<std::string>& entries) {
  nginxpolicy::NormalizedBlocklist n = nginxpolicy::NormalizeBlocklist(entries);
  return {std::move(n.entries), n.invalid};
}

std::optional<std::string> CanonicalCIDR(std::string_view entry) {
  return nginxpolicy::CanonicalCIDR(entry);
}

}  // namespace nv::firewallrender
