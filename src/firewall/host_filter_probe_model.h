// The host filter probe's reading of a firewall: the packets of one inbound
// SSH connection, the sources they may come from as sets of addresses, what
// each rule's matches take of them, and the walk of a base chain. The nft and
// iptables readers turn listings into the rules here; the probe judges the
// clients that matter against what the walk stops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::firewall::hostprobe {

__extension__ typedef unsigned __int128 U128;

// The highest address of a family (4 or 6).
U128 FamilyMax(int family);

// Addresses of one family as sorted, disjoint, non-adjacent inclusive ranges.
struct Range {
  U128 lo = 0, hi = 0;
};
class AddrSet {
 public:
  AddrSet() = default;
  static AddrSet Full(int family) { return AddrSet({{0, FamilyMax(family)}}, true); }
  static AddrSet Of(U128 lo, U128 hi) { return AddrSet({{lo, hi}}, true); }
  // Any ranges, overlapping and unordered; they are sorted and merged.
  static AddrSet FromRanges(std::vector<Range> ranges);

  bool empty() const { return ranges_.empty(); }
  bool IsFull(int family) const;
  const std::vector<Range>& ranges() const { return ranges_; }
  bool Contains(U128 a) const;

  AddrSet Union(const AddrSet& o) const;
  AddrSet Intersect(const AddrSet& o) const;
  AddrSet Minus(const AddrSet& o) const;
  AddrSet Complement(int family) const;
  bool Intersects(const AddrSet& o) const;
  // "10.0.0.0/24", "192.0.2.1-192.0.2.9", "every IPv4 source"; the first few
  // ranges and how many more.
  std::string Describe(int family) const;

 private:
  AddrSet(std::vector<Range> r, bool) : ranges_(std::move(r)) {}
  std::vector<Range> ranges_;
};

// "10.0.0.0/8", "10.0.0.1", "10.0.0.1-10.0.0.9", "::/0" as a range of the
// family; nullopt when the text is no address of that family.
std::optional<Range> ParseAddrRange(std::string_view text, int family);
std::string FormatAddr(U128 a, int family);

// The packets one inbound SSH connection is made of: its first packet (a
// SYN, conntrack state new), the bare ACK that completes the handshake and
// the client's data (established); over IPv6 also the neighbour
// solicitation a client sends to find the host (to its solicited-node
// multicast address) and the advertisement it answers the host's with
// (both untracked by conntrack, hop limit 255).
enum class PacketKind { kSyn, kAck, kData, kNeighborSolicit, kNeighborAdvert };
inline bool IsTcp(PacketKind k) {
  return k == PacketKind::kSyn || k == PacketKind::kAck || k == PacketKind::kData;
}
// The kinds a connection of the family is made of.
std::vector<PacketKind> PacketKindsOf(int family);

// One packet under judgment, from the sources of the walk, to the port SSH
// is served on.
struct Packet {
  int family = 4;
  PacketKind kind = PacketKind::kSyn;
  const std::string* iface = nullptr;  // the interface it arrives on; null when unknown
  std::optional<U128> dest;            // the address it is sent to (one of the host's)
  int dport = 22;
};

// What a match takes of the packets from the sources of the walk.
class Hit {
 public:
  enum class Kind { kNone, kAll, kSources, kUnknown };
  static Hit None() { return Hit(Kind::kNone); }
  static Hit All() { return Hit(Kind::kAll); }
  static Hit Unknown() { return Hit(Kind::kUnknown); }
  static Hit If(bool v) { return v ? All() : None(); }
  static Hit Sources(std::shared_ptr<const AddrSet> s, int family);
  static Hit Sources(AddrSet s, int family) {
    return Sources(std::make_shared<const AddrSet>(std::move(s)), family);
  }

  Kind kind() const { return kind_; }
  bool unknown() const { return kind_ == Kind::kUnknown; }
  // The sources taken; full for kAll, empty for kNone (only when known).
  std::shared_ptr<const AddrSet> sources(int family) const;

  // Both matches: none wins over unknown, unknown over the rest.
  Hit And(const Hit& o, int family) const;
  // Either match: all wins over unknown.
  Hit Or(const Hit& o, int family) const;
  Hit Not(int family) const;

 private:
  explicit Hit(Kind k) : kind_(k) {}
  Kind kind_;
  std::shared_ptr<const AddrSet> sources_;
};

// What a rule does with the packets it takes.
enum class Verdict {
  kNone,  // nothing: the packet goes on to the next rule
  kAccept,
  kDrop,
  kReject,
  kReturn,
  kJump,
  kGoto,
  kUnknown,  // a verdict the probe does not follow (queue, synproxy, nat): decides nothing
};
struct Outcome {
  Verdict verdict = Verdict::kNone;
  std::string target;  // the chain of a jump or goto
};

using MatchFn = std::function<Hit(const Packet&)>;

// One rule as the walk sees it. A rule with a match or statement the reader
// could not read (`unread` names it) decides nothing for any packet.
struct Rule {
  std::string text;  // as listed, white space collapsed, for the reason
  std::vector<MatchFn> matches;
  Outcome outcome;
  // A verdict map after the matches: each arm's key and verdict.
  struct Arm {
    MatchFn key;
    Outcome outcome;
  };
  std::vector<Arm> arms;
  std::string unread;
};

struct Chain {
  std::string hook;    // "prerouting" or "input" for a base chain on the way in; "" otherwise
  std::string policy;  // of a base chain, lower case
  std::vector<std::string> devices;  // an ingress chain's: only their packets pass it
  std::vector<Rule> rules;
};

// The chains of one table (or one iptables table) and the families its
// rules apply to.
struct Table {
  std::string label;  // "nft inet h", "iptables raw"; "" for no prefix
  std::vector<int> families;
  std::map<std::string, Chain> chains;
  // The base chains in the order they are named in reasons: "INPUT" is read
  // as "iptables INPUT".
  bool iptables = false;
};

// Sources of one packet kind stopped by a rule or policy.
struct Stop {
  AddrSet sources;
  std::string reason;                  // "<table label>: rule ... would drop inbound tcp/22"
  std::string base;                    // the base chain
  PacketKind kind = PacketKind::kSyn;  // of the packet stopped
};

// Walks the base chain `base` of the table for the packet from the sources
// `from`, as the kernel would, and adds what a rule or the policy drops or
// rejects to *stops.
void WalkBaseChain(const Table& table, const std::string& base, const Packet& packet,
                   const AddrSet& from, std::vector<Stop>* stops);

// The clients whose connections matter on one way in: every source (which
// counts as stopped only when no source at all gets through), the networks
// of the host's own addresses and the peers of its SSH sessions (which
// count as stopped when any of their addresses is).
struct Client {
  std::string label;  // "10.0.0.0/24 on eth0"; "" when the interface is unknown
  AddrSet sources;
  bool every_source = false;
};
// One way into the host: an interface and one of its addresses, with the
// clients that matter there. A session's way holds the peer of one SSH
// session established to the host.
struct Flow {
  int family = 4;
  std::optional<std::string> iface;
  std::optional<U128> dest;
  std::vector<Client> clients;
  bool session = false;
  int port = 22;  // where SSH is served
};

// Whether the tables stop a new connection of some client of the flow; the
// reason names the rules or policies that do, base the first one's base
// chain.
struct Stopped {
  std::string reason;
  std::string base;
  // Only neighbour discovery is stopped: the family is down on that way for
  // every protocol, not for SSH alone.
  bool neighbour_discovery = false;
};
std::optional<Stopped> JudgeFlow(const std::vector<const Table*>& tables, const Flow& flow);

// ---- values shared by the readers ----

// A port, "ssh", or a range "20-30" / "20:30" as a range of ports.
std::optional<std::pair<int, int>> ParsePortRange(std::string_view text);
// The client's port: any of Linux's default ephemeral ports.
inline constexpr int kClientPortLo = 32768, kClientPortHi = 60999;
// Whether ports lo..hi take the packet's destination port (p.dport) or its
// source port.
Hit PortHit(int lo, int hi, bool source_port, const Packet& p);

// An interface name or pattern ("eth*" in nft, "eth+" in iptables: `wild`)
// against the packet's interface. Loopback is never the way in.
Hit IfaceHit(std::string_view pattern, char wild, const Packet& p);

// The packet's TCP flags and conntrack state as bits (nft's and the
// kernel's values).
unsigned TcpFlagBits(PacketKind k);
unsigned CtStateBits(PacketKind k);
// Its ICMPv6 type; 0 for TCP.
int Icmpv6Type(PacketKind k);
// "nd-neighbor-solicit", "neighbour-solicitation", "135" as a type.
std::optional<int> ParseIcmpv6Type(std::string_view text);
// "syn,ack", "syn | ack" or one name, of TCP flags or conntrack states.
std::optional<unsigned> ParseTcpFlags(std::string_view text);
std::optional<unsigned> ParseCtStates(std::string_view text);

// A rate as packets (or bytes) per second, from "10/second", "3/min",
// "1/hour", "10 kbytes/second", "1kb/s".
struct Rate {
  double per_second = 0;
  bool bytes = false;
};
std::optional<Rate> ParseRate(std::string_view text);
// Whether a limit takes the packet: under the rate (`over` false) it takes
// the first packet of a connection and, when the rate carries a session
// (a packet or a kilobyte a second), the later ones; over the rate the
// reverse.
Hit RateHit(const Rate& r, bool over, PacketKind k);

}  // namespace nv::firewall::hostprobe
