// The inventory sections that describe fail2ban and the kernel's packet
// filter as they are now (not as the bundle wants them). None fails: a
// missing program or a failed command shows as a flag inside the section.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "nodeops/runner.h"
#include "nodeops/section_cache.h"

namespace nv::nodeops {

nlohmann::json CollectFail2ban(const Context& ctx, exec::Runner& run, const Clock& clock);
nlohmann::json CollectIpset(const Context& ctx, exec::Runner& run, const Clock& clock);
nlohmann::json CollectFirewall(const Context& ctx, exec::Runner& run, const Clock& clock);

// The firewall section and the ruleset generation read before its listings.
struct FirewallListing {
  nlohmann::json section;
  std::optional<std::uint32_t> generation;
};
using NftGenerationReader = std::function<std::optional<std::uint32_t>()>;

// The sections kept between snapshots (see SectionCache).
struct SectionCaches {
  SectionCache<FirewallListing> firewall;
  SectionCache<nlohmann::json> fail2ban;
  SectionCache<nlohmann::ordered_json> exposure;
  // ReadNftGeneration when empty.
  NftGenerationReader nft_generation;
};

// The fail2ban section, asked again only when the server, its
// configuration, its database or a log file a jail watches changed, or the
// kept one reached the bound.
nlohmann::json CollectFail2ban(const Context& ctx, exec::Runner& run, const Clock& clock,
                               SectionCaches& caches);

// The firewall section, listed afresh only when the ruleset's generation
// moved (any committed change, iptables-nft's too) or the kept one reached
// the bound; without a readable generation, every call lists.
nlohmann::json CollectFirewall(const Context& ctx, exec::Runner& run, const Clock& clock,
                               SectionCaches& caches);

}  // namespace nv::nodeops
