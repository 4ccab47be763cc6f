// The nft lines that the policy's rules and meters become, and a reader of
// those lines for the SSH lock-out guard. The renderer writes these texts as
// they are and the guard judges the same texts, so what the guard passes is
// what nft loads: a form the renderer gains later and the reader does not
// know counts against SSH, never for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "firewallpolicy/firewallpolicy.h"

namespace nv::firewallpolicy {

// A comment's text between double quotes: line breaks, double quotes and
// backslashes removed, at most 64 bytes.
std::string SanitizeComment(std::string_view s);

// The line of one rule, without indentation or line end. The source zone's
// interfaces limit it by input interface, a destination zone's by output
// interface; then the protocol with its ports: "tcp dport 22", "meta
// l4proto udp" without ports, "meta l4proto { icmp, icmpv6 }" (ports do not
// apply), and for "any" with ports both transport protocols, "meta l4proto
// { tcp, udp } th dport 53" ("any" without ports matches every packet).
std::string RuleLine(const Firewall& f, const Rule& r);

// The lines of one enabled meter: its accept within the rate for IPv4 and,
// under the meter's name plus ".v6", for IPv6; then, unless on_exceed is
// none, the verdict for the rest of what the meter's match selects.
std::vector<std::string> MeterLines(const Meter& m);

// What one line of the input chain does to a new TCP connection to port 22
// from an arbitrary outside address on an arbitrary interface.
enum class SSHEffect {
  kNone,       // passes it on (another protocol or port, a source set, a rate, one interface)
  kAccepts,    // accepts every such connection
  kDrops,      // drops or rejects it, or may (the verdict says which)
};
struct LineJudgement {
  SSHEffect effect = SSHEffect::kNone;
  std::string verdict;  // "accept", "drop" or "reject"; "" when the line has none
};
// An interface limit counts as every interface when a name in it is a
// pattern ("e*" may match the interface SSH arrives on); a drop whose line
// holds a word the reader does not know counts as dropping, an accept as
// passing on.
LineJudgement JudgeSSHLine(std::string_view line);

}  // namespace nv::firewallpolicy
