// Whether the host's own firewall (the raw, mangle, filter and security
// tables of iptables and ip6tables, the base chains on the way in of every
// nftables table but the managed one) would still stop new inbound TCP
// connections to SSH (port 22, or wherever the host serves it) from the
// clients that matter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "firewall/firewall_tools.h"
#include "nodeself/nodeself.h"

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

// The probe below with the host's view read from the kernel at each call.
Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner);

std::unique_ptr<HostFilterProbe> DefaultHostFilterProbe(exec::Runner& runner);

// The host's ways in, as the probe judges them: its interfaces that are up
// (loopback aside) with their addresses, and the SSH sessions established
// to it. On each way in (an interface and one of its addresses; IPv6
// link-local ones aside) the clients that matter are every source, which
// counts as stopped only when no source gets through, and the network of
// the address (the management network), stopped when any of its addresses
// is. The host is locked out when, for a family it has an address of,
// every way in stops its clients, or when the way of an SSH session stops
// its peer.
struct HostInterface {
  std::string name;
  std::vector<std::string> addresses;  // "10.0.0.1/24", "fd00::1/64"
};
struct SSHSession {
  std::string local;  // the host's address the session arrived at
  std::string peer;   // the client's address
};
struct HostView {
  std::vector<HostInterface> interfaces;
  std::vector<SSHSession> ssh_sessions;
  // Where SSH is served, as new connections meet the input hooks (after
  // the host's NAT): each way in is judged for each of them.
  std::vector<int> ssh_ports{22};
};

// The host as the node's one reader of itself sees it (nodeself, through
// runner): its interfaces that are up, loopback aside, and the sessions to
// its port 22; what cannot be read is left out.
HostView ReadHostView(const Context& ctx, exec::Runner& runner);
// The same view from what that reader read.
HostView HostViewOf(const nodeself::HostView& host);

// The listing of one named nft set as `nft list set` prints it, elements
// included; nullopt when it cannot be listed.
using NftSetLister =
    std::function<std::optional<std::string>(std::string_view table, std::string_view set)>;
// The listing of one ipset as `ipset list NAME` prints it; nullopt when it
// cannot be listed.
using IpsetLister = std::function<std::optional<std::string>(std::string_view set)>;

// Lists the iptables and ip6tables tables and the nft ruleset (each under
// kHostListingLimit) and judges every way into the host. A host whose view
// holds no address but loopback is judged as if its ways in were unknown:
// for every source on any interface. Missing programs and failed listings
// count as nothing that blocks; it never fails. The nft sets a rule matches
// are read from the kernel: whole up to 20,000 elements, beyond that asked
// only about the addresses of the host's ways in and sessions, so a set's
// size does not make the probe slow; an ipset is listed whole up to
// 2,000,000 members and decides nothing beyond.
Result<HostFilterAnswer> ProbeHostFilterTCP22(const Context& ctx, exec::Runner& runner,
                                              const HostView& host);

// The readings below walk each base chain on the way in, in order, into
// jumped-to chains and verdict maps, for each packet a connection is made
// of (its SYN, the ACK completing the handshake and the client's data, and
// over IPv6 the neighbour discovery it needs), from every source at once:
// what a rule or a policy drops or rejects is a set of sources, and the
// sets of every rule, chain and listing add up. A connection counts as
// stopped when one of its packets is (see HostView); with no host view the
// one way in of each family is from every source, on an interface that is
// not known. Each match is read from a table of the matches the probe
// understands; a rule with a match or statement not in it decides nothing,
// whether it accepts or drops.

// The scan of one `iptables -S` listing (iptables_mode, IPv4) or of one nft
// input chain on its own, with no host view.
HostFilterAnswer FilterListingBlocksTCP22(std::string_view listing, bool iptables_mode);
// The PREROUTING and INPUT chains of one table's listing, for one address
// family (4 or 6); chain names the base chain that blocked.
HostFilterAnswer IptablesRulesBlockTCP22(std::string_view save_listing, int family = 4,
                                         std::string* chain = nullptr);
// The same judged for the host's ways in; list_ipset gives the members of
// a set a rule matches (`-m set`).
HostFilterAnswer IptablesRulesBlockTCP22(std::string_view save_listing, int family,
                                         const HostView& host, const IpsetLister& list_ipset);

// The base chains on the prerouting, input and ingress hooks (filter and
// nat types, any priority) of every ip, ip6, inet and netdev table of an
// `nft -t list ruleset` listing but the managed one, for each family the
// table holds. list_set gives the listing of a named set a rule matches.
HostFilterAnswer NftRulesetBlocksTCP22(std::string_view ruleset, const NftSetLister& list_set);
HostFilterAnswer NftRulesetBlocksTCP22(std::string_view ruleset, const HostView& host,
                                       const NftSetLister& list_set);

}  // namespace nv::firewall
