// The packet-filter parts of the node inventory: a summary of the nftables
// ruleset with the system's own table, the iptables INPUT policy, and the
// kernel's ipset sets, all as they are loaded now.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace nv::nodeops {

inline constexpr std::string_view kManagedTableFamily = "inet";
inline constexpr std::string_view kManagedTableName = "norvale_filter";

// One dynamic set (meter) of the managed table.
struct FirewallMeterLive {
  std::string name;
  std::string family;
  std::string table;
  std::string detail;
  std::int64_t size = 0;
};
// name always; family, table, detail when not empty; size when above 0.
nlohmann::json ToJson(const FirewallMeterLive& m);

struct NftRulesetSummary {
  std::int64_t tables = 0;
  std::int64_t chains = 0;
  std::int64_t rules = 0;
  bool managed_present = false;
  std::map<std::string, std::string> default_policies;  // hook -> policy
  std::vector<FirewallMeterLive> meters;
};

// Decodes `nft -j list ruleset`. A set of the managed table is a meter when
// its JSON flags say "dynamic" or when its name is in `dynamic_sets` (nft
// 1.0.6 leaves that flag out of its JSON; see ParseNftDynamicSets).
Result<NftRulesetSummary> parseNftRulesetJSON(std::string_view text,
                                              const std::set<std::string>& dynamic_sets = {});

// The names of the managed table's sets whose text listing (`nft -t list
// ruleset`) gives them the dynamic flag, meters included.
std::set<std::string> ParseNftDynamicSets(std::string_view text);

// "accept", "drop" or "reject" when the output of `iptables -nL INPUT`
// starts with the chain's policy; empty otherwise.
std::string ParseIptablesInputPolicy(std::string_view out);

// The output of `ipset list` cut into one text per set.
std::vector<std::string> splitIpsetListBlocks(std::string_view text);
// The ipset section of a full (or headers-only) listing of every set,
// collected at clock's now.
nlohmann::json BuildIpsetSectionFromOutput(std::string_view text, const Clock& clock);

}  // namespace nv::nodeops

namespace nv::nodeops {

// The nftables ruleset's generation: the kernel counts every committed
// change to any table (nft and iptables-nft alike). Asked over netlink, so
// no program starts; nothing when it cannot be asked (no CAP_NET_ADMIN, no
// nf_tables).
std::optional<std::uint32_t> ReadNftGeneration();

// The kernel's headers of every ipset set (what `ipset list -t` prints,
// without the elements), as the kernel encodes them: for telling whether
// anything a headers listing shows changed, over netlink with no program
// started. Nothing when it cannot be asked (no CAP_NET_ADMIN, no ip_set).
std::optional<std::string> ReadIpsetHeaders();

}  // namespace nv::nodeops
