// The telemetry cycle's packet counters of the managed nftables table,
// summed by verdict.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "endpoint/messages.h"
#include "nodeops/runner.h"

namespace nv::nodeops {

inline constexpr std::chrono::seconds kFirewallCountersLimit{8};

struct FirewallPacketCounters {
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t rejected = 0;
  bool found = false;  // the managed table (or one of its rules) was listed
};

// Totals of the managed table in `nft -j -t list ruleset`: each rule of the
// table with a counter and an accept, drop or reject verdict adds its packets
// to that verdict. Rules that jump, go to or return, and other tables'
// rules, are not counted.
FirewallPacketCounters ParseFirewallPacketCounters(std::string_view text);

// A non-negative JSON number as an unsigned count; anything else is 0.
std::uint64_t jsonNumberToUint64(const json::Json& v);

// The same totals asked of the kernel over netlink, no program started: the
// managed table's rules with their expressions, counted as the listing is
// (a rule's counter and its accept, drop or reject verdict). Not found when
// the table is not loaded; nothing when the kernel cannot be asked (no
// CAP_NET_ADMIN, no nf_tables) or the rules changed on every try.
std::optional<FirewallPacketCounters> ReadNftPacketCounters();

using PacketCounterReader = std::function<std::optional<FirewallPacketCounters>()>;

// The four norvale_firewall_packets_* samples stamped ts, read by
// read_counters; when it cannot read them, from `nft -j -t list ruleset`.
// None when the table is not loaded, or nft is missing, fails within 8
// seconds or does not list the managed table.
std::vector<endpoint::TelemetrySample> collectFirewallPacketSamples(
    const Context& ctx, const std::string& ts, exec::Runner& run,
    const PacketCounterReader& read_counters);
// The same with the kernel's own counters (ReadNftPacketCounters).
std::vector<endpoint::TelemetrySample> collectFirewallPacketSamples(const Context& ctx,
                                                                    const std::string& ts,
                                                                    exec::Runner& run);

}  // namespace nv::nodeops
