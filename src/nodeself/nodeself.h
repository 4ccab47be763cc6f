// The node as its own firewall must see it: its interfaces with their
// addresses and networks, the peers of the SSH sessions it is reached by, and
// from these the addresses no drop set may ever hold. The renderer, the
// fail2ban mirror and the feed loader ask the same question here, so the
// node never drops itself whoever fills the set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// "address" or "address/length" (IPv4 up to 32, IPv6 up to 128), surrounding
// white space allowed; nullopt for anything else.
std::optional<Prefix> ParsePrefix(std::string_view text);
// The network of an address with its family's own prefix length.
Prefix NetworkOf(const IPAddr& ip, int family_bits);
// The first and last address of a prefix.
IPAddr FirstAddress(const Prefix& p);
IPAddr LastAddress(const Prefix& p);
// The lowest address of space that no prefix of covered holds; nullopt when
// they hold all of it.
std::optional<IPAddr> FirstUncovered(const Prefix& space, std::vector<Prefix> covered);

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

struct HostView {
  std::vector<Interface> interfaces;
  // Remote ends of the TCP connections established to local port 22.
  std::vector<IPAddr> ssh_peers;
};

// `ip -j address show`: every interface with its flags and addresses.
Result<std::vector<Interface>> ParseIPAddressJSON(std::string_view text);
// `ss -Htn state established ( sport = :22 )`: the peer of each line
// (IPv4-mapped peers read as IPv4); lines that do not read so are skipped.
std::vector<IPAddr> ParseSSHPeers(std::string_view text);

// The host through runner (ip and ss, each under a few seconds). The SSH
// peers are left empty when ss cannot be run; the interfaces are required.
Result<HostView> ReadHostView(const Context& ctx, exec::Runner& runner);

// The addresses no drop set may hold: loopback always; from the host, each
// of its addresses, the networks they sit in (the management network the
// node is reached on), and the peers of the SSH sessions established to it.
class NeverDrop {
 public:
  // Loopback alone: what holds whatever the host.
  NeverDrop();
  explicit NeverDrop(const HostView& host);

  // Why a drop set must not hold the entry (an address or prefix, either
  // family, IPv4-mapped forms included): what of the node it would drop.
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

 private:
  std::vector<Guarded> guarded_;
};

// NeverDrop of the host as runner reads it now; loopback alone when the host
// cannot be read.
NeverDrop ReadNeverDrop(const Context& ctx, exec::Runner& runner);

// Entries split by NeverDrop: those a drop set may take, in their order, and
// how many were refused with the first few of them ("entry (why)").
struct Droppable {
  std::vector<std::string> kept;
  std::size_t refused = 0;
  std::vector<std::string> refused_sample;
};
inline constexpr std::size_t kRefusedSample = 8;
Droppable KeepDroppable(const NeverDrop& never, const std::vector<std::string>& entries);

// The same on the host as runner reads it now; a host that cannot be read
// guards loopback alone (the drop set must still be filled).
Droppable KeepDroppable(const Context& ctx, exec::Runner& runner,
                        const std::vector<std::string>& entries);

}  // namespace nv::nodeself
