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
#include "commands/firewall_tools.h"

namespace nv::commands {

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
Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner,
                                              const ProgramFinder& find);

std::unique_ptr<HostFilterProbe> DefaultHostFilterProbe(
    exec::Runner& runner = exec::DefaultRunner(), ProgramFinder find = {});

// The scan of one iptables listing (iptables_mode) or one nft chain.
HostFilterAnswer FilterListingBlocksTCP22(std::string_view listing, bool iptables_mode);

// The input-hook filter chains of an `nft list ruleset` listing, the managed
// table's left out.
struct NftInputChain {
  std::string table;  // "<family> <name>"
  std::string text;   // the chain's lines
};
std::vector<NftInputChain> NftInputChains(std::string_view ruleset);

}  // namespace nv::commands
