// The node as its own firewall must see it: its interfaces with their
// addresses and networks, the peers of the SSH sessions it is reached by, and
// from these the addresses no drop set may ever hold. The renderer, the
// fail2ban mirror and the feed loader ask the same question here, so the
// node never drops itself whoever fills the set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/netaddr.h"

namespace nv::nodeself {

// An address with a prefix length in one 128-bit space: IPv4 is held
// IPv4-mapped and its length counted from there (IPv4 /24 is bits 120), so
// an IPv4 entry and its mapped IPv6 spelling are the same prefix.
struct Prefix {
  IPAddr addr;  // host bits cleared
  int bits = 128;

  bool IsV4() const { return bits >= 96 && addr.IsV4(); }
  bool Contains(const IPAddr& ip) const;
  bool Overlaps(const Prefix& other) const;
  // "10.0.0.0/24", "2001:db8::/32"; a single address without a length.
  std::string Text() const;
};

// "address" or "address/length" as the one address parser reads it
// (nv::ParsePrefix), surrounding white space allowed; nullopt for anything
// else.
std::optional<Prefix> ParsePrefix(std::string_view text);
// The same prefix in either form.
Prefix FromIPPrefix(const IPPrefix& p);
IPPrefix ToIPPrefix(const Prefix& p);
// The network of an address with its family's own prefix length.
Prefix NetworkOf(const IPAddr& ip, int family_bits);
// The first and last address of a prefix.
IPAddr FirstAddress(const Prefix& p);
IPAddr LastAddress(const Prefix& p);
// The lowest address of space that no prefix of covered holds; nullopt when
// they hold all of it.
std::optional<IPAddr> FirstUncovered(const Prefix& space, std::vector<Prefix> covered);
class PrefixIndex;
// The same where most of what is covered is already indexed (a large set's
// elements): nothing is sorted again, the search steps from piece to piece.
std::optional<IPAddr> FirstUncovered(const Prefix& space, const std::vector<Prefix>& covered,
                                     const std::vector<const PrefixIndex*>& indexed);

// Prefixes held as sorted, disjoint address intervals, each piece marked
// with the lowest rank (position in the list given) of the prefixes that
// cover it: which prefix of a list first meets an address or another
// prefix, in O(log n) however long the list. IPv4 lies in its IPv4-mapped
// block of the one space, so each family keeps to intervals of its own.
class PrefixIndex {
 public:
  using U128 = unsigned __int128;

  PrefixIndex() = default;
  // ranked false: only whether some prefix meets is asked (touching pieces
  // merge whatever their ranks, First answers 0, and no rank table is kept).
  explicit PrefixIndex(const std::vector<Prefix>& prefixes, bool ranked = true);

  // The lowest rank of a prefix that shares an address with p.
  std::optional<std::size_t> First(const Prefix& p) const;
  bool Meets(const Prefix& p) const;
  bool Contains(const IPAddr& ip) const;
  // The last address of the piece that holds v; nullopt when none does.
  std::optional<U128> PieceEnd(U128 v) const;
  // The disjoint pieces the prefixes make.
  std::size_t pieces() const { return lo_.size(); }

 private:
  // The pieces [first, last] that share an address with [lo, hi].
  std::optional<std::pair<std::size_t, std::size_t>> Pieces(U128 lo, U128 hi) const;

  std::vector<U128> lo_, hi_;
  // min_[k][i]: the lowest rank of pieces i .. i + 2^k - 1 (k = 0: each
  // piece's own); empty when not ranked.
  std::vector<std::vector<std::uint32_t>> min_;
};

struct InterfaceAddress {
  IPAddr ip;
  Prefix network;  // the on-link network (a point-to-point peer's prefix when it has one)
};

struct Interface {
  std::string name;
  bool loopback = false;
  bool up = false;
  std::vector<InterfaceAddress> addrs;

  bool HasFamily(bool v4) const;
};

struct SSHSession {
  IPAddr local;  // the node's address the session arrived at
  IPAddr peer;
  std::vector<int> pids{};  // the processes that hold its socket
};

struct HostView {
  std::vector<Interface> interfaces;
  // Where the logged-in operators are: the peers of the SSH sessions past
  // authentication, and the remote hosts of the login sessions the login
  // manager keeps. A connection that has not logged in earns nothing.
  std::vector<IPAddr> ssh_peers;
  // The logged-in SSH sessions, each with the address it arrived at.
  std::vector<SSHSession> ssh_sessions{};
  // The default gateways and the resolvers the node uses; the control
  // plane's addresses (filled by the caller that knows them).
  std::vector<IPAddr> gateways{};
  std::vector<IPAddr> resolvers{};
  std::vector<IPAddr> control_plane{};
  // The ports SSH is served on as a new connection meets the input chain
  // (after the host's NAT): never empty, 22 when nothing says otherwise.
  std::vector<int> ssh_ports{22};
};

// `ip -j address show`: every interface with its flags and addresses.
Result<std::vector<Interface>> ParseIPAddressJSON(std::string_view text);
// `ip -j route show default`: the gateway of each route that has one.
std::vector<IPAddr> ParseGateways(std::string_view text);
// resolv.conf: the address of each nameserver line.
std::vector<IPAddr> ParseResolvers(std::string_view text);
// The resolvers whose answers the node needs: those of the resolv.conf at
// conf; where it names only a stub on loopback (systemd-resolved's
// 127.0.0.53), the upstream servers that stub lists at upstream too.
std::vector<IPAddr> ReadResolvers(const std::string& conf, const std::string& upstream);
// `ss -Htnp state established ...`: each line's local end, peer (IPv4-mapped
// read as IPv4) and the pids of `users:((...))`; lines that do not read so
// are skipped.
std::vector<SSHSession> ParseSSHSessions(std::string_view text);
// The distinct peers of those lines, in order.
std::vector<IPAddr> ParseSSHPeers(std::string_view text);
// Whether an sshd process title (the first string of its command line,
// which sshd writes over all its arguments) belongs
// to a session past authentication: the session's own process,
// "sshd: USER@pts/0", "USER@pts/0,pts/1" or "USER@notty". Never the
// monitor's "sshd: USER [priv]" (sshd gives it as soon as a client names a
// valid user, before any password or key is taken), nor "[accepted]",
// "[net]", "[preauth]" or an unknown user.
bool LoggedInTitle(std::string_view title);
// A login manager's session file: the remote host of a remote session
// still logged in (not one "closing", left behind by a process).
std::optional<IPAddr> ParseLoginSession(std::string_view text);

// Where SSH is served, from what the host says of it.
struct SSHServing {
  // `ss -Htlnp`: the listening sockets with their owners. A port sshd
  // listens on is SSH's; so is one systemd listens on for a socket unit of
  // sshd's (socket_unit_ports). A listener bound to loopback is no way in.
  std::string_view listeners{};
  std::vector<int> socket_unit_ports{};
  // `nft -t list ruleset` and `iptables -t nat -S` (either, both): a NAT
  // redirect, or a DNAT to one of the node's own addresses (own), of port 22
  // or of a port found above sends SSH on to its target port, which is what
  // the input chain meets.
  std::string_view nat{};
  std::vector<IPAddr> own{};
  // Whether a listener's holder (its pid) may speak for sshd or systemd:
  // root's processes alone, since any user may name a process "sshd" and
  // listen above 1024. Empty: every holder may.
  std::function<bool(int)> privileged{};
};
// The ports in ascending order; {22} when nothing names one.
std::vector<int> ServedSSHPorts(const SSHServing& serving);
// The ListenStream= ports of one unit file (or drop-in) applied on top of
// ports, in order: an empty assignment clears the list, a path or a
// non-numeric port is no TCP port.
std::vector<int> ApplyListenStreams(std::string_view unit_text, std::vector<int> ports);
// The ports of sshd's socket unit (ssh.socket, sshd.socket) under the
// systemd unit directories below root ("" for the host's), its drop-ins
// applied.
std::vector<int> ReadSocketUnitPorts(const std::string& root = "");
// ss's filter for connections to those local ports: "( sport = :22 or
// sport = :2222 )".
std::string SportFilter(const std::vector<int>& ports);

// The host through runner (ip and ss, each under a few seconds) and the
// files of the host (resolv.conf, the sshd processes' titles under /proc,
// the login manager's sessions). Addresses and SSH sessions are required:
// a host whose addresses or SSH sessions cannot be read is no host with
// fewer of them, and the error names what could not be read.
Result<HostView> ReadHostView(const Context& ctx, exec::Runner& runner);

// The addresses no drop may ever hit, each an address, never the network
// around it (on shared networks those are other tenants): loopback always;
// from the host, each of its own addresses, its default gateways, its
// resolvers, the control plane's addresses and the logged-in operators.
class NeverDrop {
 public:
  // Loopback alone: what holds whatever the host.
  NeverDrop();
  explicit NeverDrop(const HostView& host);
  // A host that could not be read: every address may be the node's, so
  // every entry is refused, and why names what could not be read.
  static NeverDrop Unreadable(const Error& why);

  // Why a drop set must not hold the entry (an address or prefix, either
  // family, IPv4-mapped forms included): what of the node it would drop.
  // Where a table can exempt these addresses ahead of its drops, the entry
  // is kept and the exemption holds (firewallrender); this is for the
  // places that cannot.
  // Empty when it may; an entry that is no address is not judged here.
  std::string Refuses(std::string_view entry) const;
  std::string Refuses(const Prefix& p) const;
  // Whether it refuses any of the entries.
  bool RefusesAny(const std::vector<std::string>& entries) const;

  struct Guarded {
    Prefix prefix;
    std::string what;
  };
  const std::vector<Guarded>& guarded() const { return guarded_; }
  // Set when the host could not be read (see Unreadable): callers that fill
  // a drop set then load nothing and report this.
  const std::optional<Error>& unreadable() const { return unreadable_; }

 private:
  void Index();

  std::vector<Guarded> guarded_;
  PrefixIndex index_;  // of guarded_, ranked by its order
  std::optional<Error> unreadable_;
};

// What a process knows of the control plane's addresses: the addresses (none
// when the node has no control plane), or why they are not known.
struct ControlPlane {
  std::vector<IPAddr> addrs;
  std::optional<Error> unknown;
};

// The control plane's addresses as the agent last resolved them, kept so
// that a process that does not resolve them still spares them: a first line
// "resolved UNIX-SECONDS", then one address a line.
struct ControlPlaneRecord {
  std::vector<IPAddr> addrs;
  std::int64_t resolved_at = 0;
};
std::string FormatControlPlaneRecord(const ControlPlaneRecord& record);
// Anything but that form (a line that is no address, no first line) is an
// error: a record half read would spare half the control plane.
Result<ControlPlaneRecord> ParseControlPlaneRecord(std::string_view text);

// NeverDrop of the host as runner reads it now, with the control plane's
// addresses; Unreadable when the host cannot be read or the control plane's
// addresses are not known, so that whoever fills a drop set fails closed.
// The control plane is a required part of the reading: no drop set is
// judged without it.
NeverDrop ReadNeverDrop(const Context& ctx, exec::Runner& runner, const ControlPlane& cp);

// Entries split by NeverDrop: those a drop set may take, in their order, and
// how many were refused with the first few of them ("entry (why)").
struct Droppable {
  std::vector<std::string> kept;
  std::size_t refused = 0;
  std::vector<std::string> refused_sample;
};
inline constexpr std::size_t kRefusedSample = 8;
Droppable KeepDroppable(const NeverDrop& never, const std::vector<std::string>& entries);
// The same under ctx: a list too long to judge before its deadline is not
// judged at all (the context's error), never passed half-judged.
Result<Droppable> KeepDroppable(const Context& ctx, const NeverDrop& never,
                                const std::vector<std::string>& entries);

// How often a loop over a list's entries asks its context whether time is
// left: often enough to stop within milliseconds, rarely enough to cost
// nothing beside the entries' own work.
inline constexpr std::size_t kEntriesPerDeadlineCheck = 4096;
// The context's error when i is a check's turn and the context has ended.
std::optional<Error> EndedAt(const Context& ctx, std::size_t i);

}  // namespace nv::nodeself
