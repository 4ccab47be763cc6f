// Whether the host's own firewall (iptables and ip6tables INPUT, the
// input-hook chains of every nftables table but the managed one) would still
// stop new inbound TCP connections to port 22. A conservative scan of the
// listings' text, line by line, not an evaluation of the rules.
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

// Lists iptables INPUT, ip6tables INPUT and the nft ruleset (each under
// kHostListingLimit) and answers blocked on the first listing that blocks.
// Missing programs and failed listings count as nothing that blocks; it
// never fails.
Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner);

std::unique_ptr<HostFilterProbe> DefaultHostFilterProbe(
    exec::Runner& runner = exec::DefaultRunner());

// The scan of one `iptables -S` listing (iptables_mode) or of one nft input
// chain on its own. Either walks the chain in order, into jumped-to chains,
// for a new TCP connection to port 22 from any source on any interface:
// rules limited to an interface, an address, a client port, a set of
// sources or a rate decide nothing for it; the first accept, drop or
// reject it meets decides, else the chain's policy.
HostFilterAnswer FilterListingBlocksTCP22(std::string_view listing, bool iptables_mode);
HostFilterAnswer IptablesRulesBlockTCP22(std::string_view save_listing);

// The input-hook chains of every table of an `nft -t list ruleset` listing
// but the managed one. list_set gives the listing of a named set of a table
// ("<family> <name>") when a rule matches ports against it; nullopt when it
// cannot be listed.
HostFilterAnswer NftRulesetBlocksTCP22(
    std::string_view ruleset,
    const std::function<std::optional<std::string>(std::string_view table, std::string_view set)>&
        list_set);

// The input-hook filter chains of an `nft list ruleset` listing, the managed
// table's left out.
struct NftInputChain {
  std::string table;  // "<family> <name>"
  std::string text;   // the chain's lines
};
std::vector<NftInputChain> NftInputChains(std::string_view ruleset);

}  // namespace nv::firewall
