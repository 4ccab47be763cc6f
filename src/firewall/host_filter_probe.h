// Whether the host's own firewall (the raw, mangle, filter and security
// tables of iptables and ip6tables, the prerouting and input base chains of
// every nftables table but the managed one) would still stop new inbound TCP
// connections to port 22. A reading of the listings that proves a lock-out
// only from rules it understands in full.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "firewall/firewall_tools.h"

namespace nv::firewall {

struct HostFilterAnswer {
  bool blocked = false;
  std::string reason;  // which listing and line, when blocked
};

class HostFilterProbe {
 public:
  virtual ~HostFilterProbe() = default;
  virtual Result<HostFilterAnswer> InboundTCP22Blocked(const Context& ctx) = 0;
};

class HostFilterProbeFunc : public HostFilterProbe {
 public:
  using Fn = std::function<Result<HostFilterAnswer>(const Context&)>;
  explicit HostFilterProbeFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<HostFilterAnswer> InboundTCP22Blocked(const Context& ctx) override { return fn_(ctx); }

 private:
  Fn fn_;
};

inline constexpr std::chrono::seconds kHostListingLimit{10};

// Lists the iptables and ip6tables tables and the nft ruleset (each under
// kHostListingLimit) and answers blocked on the first listing that blocks.
// Missing programs and failed listings count as nothing that blocks; it
// never fails.
Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner);

std::unique_ptr<HostFilterProbe> DefaultHostFilterProbe(exec::Runner& runner);

// The scan of one `iptables -S` listing (iptables_mode) or of one nft input
// chain on its own. Either walks each base chain in order, into jumped-to
// chains and verdict maps, for a new TCP connection to port 22 from any
// source on any interface but loopback. Only a rule whose match the scan
// reads in full and which takes every such connection decides: one limited
// to an interface, an address, a client port, a set of sources or a rate,
// or one with a match the scan cannot read (an xt match, TCP flags, an
// address type), decides nothing. A source that covers the whole family
// takes every connection; an interface pattern ("e*", "e+") counts for a
// drop as every interface, for an accept as some. The first deciding
// accept, drop or reject ends the walk, else the chain's policy does. A
// drop the connection's later packets meet (a cap of under a packet a
// second on every packet) stops it too.
HostFilterAnswer FilterListingBlocksTCP22(std::string_view listing, bool iptables_mode);
// The PREROUTING and INPUT chains of one table's listing, for one address
// family (4 or 6); chain names the base chain that blocked.
HostFilterAnswer IptablesRulesBlockTCP22(std::string_view save_listing, int family = 4,
                                         std::string* chain = nullptr);

// The base chains on the prerouting and input hooks (filter and nat types,
// any priority) of every ip, ip6 and inet table of an `nft -t list ruleset`
// listing but the managed one, for each family the table holds. list_set
// gives the listing of a named set of a table ("<family> <name>") when a
// rule matches ports against it; nullopt when it cannot be listed.
HostFilterAnswer NftRulesetBlocksTCP22(
    std::string_view ruleset,
    const std::function<std::optional<std::string>(std::string_view table, std::string_view set)>&
        list_set);

}  // namespace nv::firewall
