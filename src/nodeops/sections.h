// The inventory sections that describe fail2ban and the kernel's packet
// filter as they are now (not as the bundle wants them). None fails: a
// missing program or a failed command shows as a flag inside the section.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "nodeops/runner.h"
#include "nodeops/section_cache.h"

namespace nv::nodeops {

// The fail2ban section takes at most this share (1/N) of what ctx has left,
// and never more than the limit: a slow server costs its own section, which
// then carries `"error": "fail2ban timed out"` beside what was learnt in
// time, and leaves the rest of the snapshot its time.
inline constexpr int kFail2banSectionShare = 3;
inline constexpr std::chrono::seconds kFail2banSectionLimit{10};

nlohmann::json CollectFail2ban(const Context& ctx, exec::Runner& run, const Clock& clock);
nlohmann::json CollectIpset(const Context& ctx, exec::Runner& run, const Clock& clock);
nlohmann::json CollectFirewall(const Context& ctx, exec::Runner& run, const Clock& clock);

// The firewall section and the ruleset generation read before its listings.
struct FirewallListing {
  nlohmann::json section;
  std::optional<std::uint32_t> generation;
};
using NftGenerationReader = std::function<std::optional<std::uint32_t>()>;

// The ipset section and the kernel's set headers read before its listing.
struct IpsetListing {
  nlohmann::json section;
  std::optional<std::string> headers;
};
using IpsetHeaderReader = std::function<std::optional<std::string>()>;

// The sections kept between snapshots (see SectionCache).
// Their refreshes by age are spread at one per snapshot (Collect starts a
// new cycle of the pacer).
struct SectionCaches {
  RefreshPacer pacer;
  SectionCache<FirewallListing> firewall{kSectionMaxAge, &pacer};
  SectionCache<nlohmann::json> fail2ban{kSectionMaxAge, &pacer};
  SectionCache<nlohmann::ordered_json> exposure{kSectionMaxAge, &pacer};
  SectionCache<IpsetListing> ipset{kSectionMaxAge, &pacer};
  // ReadNftGeneration when empty.
  NftGenerationReader nft_generation;
  // ReadIpsetHeaders when empty.
  IpsetHeaderReader ipset_headers;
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

// The ipset section, listed afresh only when the kernel's headers of its
// sets (names, types, entry counts, sizes, references) changed or the kept
// one reached the bound; without readable headers, every call lists.
nlohmann::json CollectIpset(const Context& ctx, exec::Runner& run, const Clock& clock,
                            SectionCaches& caches);

}  // namespace nv::nodeops
