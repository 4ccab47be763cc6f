// The nft lines that the policy's rules and meters become. The renderer
// writes these texts as they are and the lock-out guard (judge.h) reads the
// rendered script back, so what the guard passes is what nft loads: a form
// the renderer gains later and the reader does not know counts against SSH,
// never for it.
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
// under the meter's name plus ".v6", for IPv6, each source's entry lapsing
// after five periods of the rate (a minute at least) so that the meter never
// fills for good; then, unless on_exceed is none, the verdict for the rest of
// what the meter's match selects.
std::vector<std::string> MeterLines(const Meter& m);

}  // namespace nv::firewallpolicy
