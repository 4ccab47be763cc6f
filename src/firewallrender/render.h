// The managed nftables table `inet norvale_filter` as one script: loading it
// declares the table, deletes it with everything in it and builds it again,
// so each load replaces the whole table and touches nothing else. Also the
// two copies kept on disk: the candidate pending.nft and the committed
// active.nft.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/host.h"
#include "firewallpolicy/firewallpolicy.h"
#include "nginxpolicy/blocklist.h"
#include "nodeself/nodeself.h"
#include "paths/paths.h"

namespace nv::firewallrender {

inline constexpr std::string_view kTableFamily = "inet";
inline constexpr std::string_view kTableName = "norvale_filter";
inline constexpr std::string_view kBlocklistSet4 = "norvale_blocklist4";
inline constexpr std::string_view kBlocklistSet6 = "norvale_blocklist6";
inline constexpr std::string_view kFail2banSet4 = "nv_fail2ban4";
inline constexpr std::string_view kFail2banSet6 = "nv_fail2ban6";
// The addresses no drop of the table may hit (nodeself::NeverDrop), which
// every drop of a set spares.
inline constexpr std::string_view kNeverDropSet4 = "nv_never4";
inline constexpr std::string_view kNeverDropSet6 = "nv_never6";
// From this many cleaned entries on, the blocklist lives in the table's sets
// (below it nginx denies the entries itself); nginx decides from the same
// normalised list.
inline constexpr std::size_t kBlocklistSetThreshold = nginxpolicy::kBlocklistSetThreshold;

// The blocklist as the sets receive it.
struct Blocklist {
  // Canonical addresses and prefixes ("192.0.2.0/24", "2001:db8::1"), no
  // repeats and none inside another entry, in ascending byte order.
  std::vector<std::string> entries;
  // Entries that are neither an address nor a prefix; they are left out.
  std::size_t invalid = 0;
};

// nginxpolicy::NormalizeBlocklist: the one normalisation both enforcers use.
Blocklist CleanBlocklist(const std::vector<std::string>& entries);

// The canonical form of one address or prefix; nullopt when it is neither.
std::optional<std::string> CanonicalCIDR(std::string_view entry);

struct Rendered {
  std::string script;
  // Blocklist entries left out because they were no address or prefix.
  std::size_t invalid_blocklist_entries = 0;
  // Entries the table's blocklist sets hold (0 when nginx denies them).
  std::size_t blocklist_set_entries = 0;
  // The items of the policy left out (firewallpolicy::Firewall::Warnings).
  std::vector<std::string> warnings;
};

// The ICMPv6 types IPv6 cannot work without, accepted whatever allow_icmp
// says (it governs echo and the rest): neighbour and router discovery, the
// multicast listener queries that keep a snooping switch forwarding the
// solicitations, and the errors path MTU discovery and failures ride on.
inline constexpr std::string_view kICMPv6Needed =
    "icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem, "
    "mld-listener-query, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept";

// Renders the table for the policy (absent: none) and the bundle's other
// lists; every drop of a set spares what never says the node must not
// drop. The error: the policy's Normalized error, unchanged.
Result<Rendered> RenderWithExtras(const Context& ctx,
                                  const std::optional<firewallpolicy::Firewall>& policy,
                                  const std::vector<std::string>& blocklist,
                                  const std::vector<std::string>& cti_feed_types,
                                  const std::vector<std::string>& bot_feed_ids,
                                  const nodeself::NeverDrop& never);
// The same without a deadline (tests and benchmarks).
Result<Rendered> RenderWithExtras(const std::optional<firewallpolicy::Firewall>& policy,
                                  const std::vector<std::string>& blocklist,
                                  const std::vector<std::string>& cti_feed_types,
                                  const std::vector<std::string>& bot_feed_ids,
                                  const nodeself::NeverDrop& never);
// The same with loopback alone guarded.
Result<Rendered> RenderWithExtras(const std::optional<firewallpolicy::Firewall>& policy,
                                  const std::vector<std::string>& blocklist,
                                  const std::vector<std::string>& cti_feed_types,
                                  const std::vector<std::string>& bot_feed_ids);

// What the table's never-drop sets hold for never: its addresses (and
// loopback's prefix) by family, as the renderer writes them.
struct NeverDropElements {
  std::vector<std::string> v4, v6;
};
NeverDropElements NeverDropElementsOf(const nodeself::NeverDrop& never);
// The script that replaces both sets' contents in the loaded table as one
// transaction (never an empty set between the two steps); the rest of the
// table is left as it is.
std::string NeverDropRefill(const nodeself::NeverDrop& never);
// The script that adds never's addresses to both sets and takes nothing
// out: for a writer that reads only part of what they hold.
std::string NeverDropAdditions(const nodeself::NeverDrop& never);

// Replaces pending.nft whole (0600; a link at its place is replaced, never
// written through); returns its path.
Result<std::string> WriteCandidate(FileWriter& files, const paths::Paths& p,
                                   std::string_view script);

// The feeds whose sets a rendered script declares, as the script's header
// records them; the committed table's feeds are what a refill after a
// commit or a rollback loads, whatever bundle the syncers hold by then.
struct TableFeeds {
  std::vector<std::string> cti_feed_types;
  std::vector<std::string> bot_feed_ids;
};
TableFeeds FeedsOfScript(std::string_view script);
// FeedsOfScript of active.nft; none when nothing was ever committed.
Result<TableFeeds> CommittedFeeds(const paths::Paths& p);

// Copies pending.nft to active.nft the same way: a crash leaves the old
// committed ruleset or the new one, never a torn one for a rollback to load.
Status Activate(FileWriter& files, const paths::Paths& p);

}  // namespace nv::firewallrender
