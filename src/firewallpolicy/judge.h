// The lock-out guard over a whole rendered ruleset. It reads the managed
// table as nft would load it (every set with its elements, every chain line
// in order, each chain's policy) and sends it the packets the node cannot do
// without: a new TCP connection to each port SSH is served on (22 unless
// the host says otherwise) on each of the host's own interfaces, in
// each family the interface carries, from each logged-in operator and from
// an outside address no set holds; IPv6 neighbour discovery and the ICMPv6 errors IPv6 needs; the
// node's own traffic over loopback; and the replies through the output chain.
// A line the reader cannot follow counts against the ruleset when it drops,
// and never for it when it accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "nodeself/nodeself.h"

namespace nv::firewallpolicy {

// One packet as a chain line sees it.
struct Packet {
  enum class Proto { kTcp, kUdp, kIcmp, kIcmpv6 };
  bool v4 = true;
  IPAddr src;
  std::string iif;  // empty: not known (the output chain, or a host not read)
  std::string oif;
  Proto proto = Proto::kTcp;
  int dport = 22;
  std::string icmp_type;   // nft's name ("nd-neighbor-solicit") for ICMP packets
  std::string ct = "new";  // "new", "established" or "related"
};

enum class Match { kNo, kYes, kMaybe };

// Meters as the guard reads them, each judged as it behaves when full (a
// source it cannot add matches none of its lines). A meter that only says
// which sources are over the rate ("limit rate over", the renderer's form)
// never holds back a new connection from a key it has not met (the source's
// address, or its network no wider than one client's: an IPv6 /64) when it
// meets only new connections' packets (established traffic accepted before
// it, or "ct state new" on its way): a packet limit's bucket holds five
// packets, a byte limit's one second of its rate, which must be at least
// kMeterNewBytesPerSecond. A meter that every packet of the session meets
// is over its rate sooner or later: the session's own bursts spend its
// bucket. A meter that accepts what is under its rate accepts nothing new
// once full, so its accept is never counted on.
inline constexpr double kMeterNewBytesPerSecond = 1024;

// A rendered managed table, read back.
class Ruleset {
 public:
  // nullopt when the script holds a form the reader cannot place (a chain or
  // set block it cannot parse); a script that only deletes the table reads
  // as an empty ruleset.
  static std::optional<Ruleset> Read(std::string_view script);
  // The same under ctx: the context's error once it has ended, however far
  // the reading has come (a set's elements are read a few thousand at a
  // time).
  static Result<std::optional<Ruleset>> Read(const Context& ctx, std::string_view script);

  struct Chain {
    std::string name;
    std::string hook;
    std::string policy;
    std::vector<std::string> lines;
  };
  struct Set {
    std::string name;
    bool v4 = true;
    std::vector<nodeself::Prefix> elements;
    nodeself::PrefixIndex index;  // of elements, built once as the set is read
    bool unreadable = false;      // an element the reader could not parse
  };
  // The table is declared with at least one chain.
  bool HasTable() const { return has_table_; }
  const Chain* FindChain(std::string_view hook) const;
  const Set* FindSet(std::string_view name) const;
  const std::vector<Set>& sets() const { return sets_; }

  // What the line of a chain does to the packet: whether it matches, and
  // its verdict ("" when it has none; "return", "jump NAME", "goto NAME" as
  // written; "drop" for a line it cannot follow that names none). only_new
  // tells a meter on the line that the packets of an established session do
  // not reach it (see kMeterNew*).
  Match LineMatches(std::string_view line, const Packet& p, bool only_new,
                    std::string* verdict) const;

  // The chain's verdict for the packet ("accept", "drop", "reject", or
  // "maybe-drop" when a line the reader cannot follow would drop it), with
  // the line that gave it (empty: the chain's policy).
  struct Outcome {
    std::string verdict;
    std::string line;
  };
  Outcome Walk(const Chain& chain, const Packet& p) const;

  // The chain of that name (a regular chain has no hook), or nullptr.
  const Chain* FindChainNamed(std::string_view name) const;

 private:
  // From line `from` on; twin_kept_out: the established packets of the
  // packet's connection never reach this chain. Jumps are followed.
  Outcome WalkFrom(const Chain& chain, std::size_t from, const Packet& p, bool twin_kept_out,
                   int depth) const;
  // Whether the established twin of p never reaches line i.
  bool TwinKeptOut(const Chain& chain, std::size_t i, const Packet& p, bool kept_out) const;

  bool has_table_ = false;
  std::vector<Chain> chains_;
  std::vector<Set> sets_;
};

struct JudgeOptions {
  bool ssh = true;       // SSH must get in (off when the policy acknowledges having no path)
  bool loopback = true;  // the node's own traffic over loopback must pass
};

// Why the ruleset would lock the node out; nullopt when it would not. host
// nullopt: the host could not be read, so an interface limit may or may not
// meet the connection (a drop counts, an accept does not) and loopback alone
// is known to be the node's.
std::optional<std::string> JudgeRuleset(std::string_view script,
                                        const std::optional<nodeself::HostView>& host,
                                        const JudgeOptions& opts = {});
// The same under ctx: a ruleset not judged before the context ends is
// refused as one that would lock the node out, the message saying so.
std::optional<std::string> JudgeRuleset(const Context& ctx, std::string_view script,
                                        const std::optional<nodeself::HostView>& host,
                                        const JudgeOptions& opts = {});

}  // namespace nv::firewallpolicy
