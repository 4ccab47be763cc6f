// The nft lines that the policy's rules and meters become. The renderer
// writes these texts as they are and the lock-out guard (judge.h) reads the
// rendered script back, so what the guard passes is what nft loads: a form
// the renderer gains later and the reader does not know counts against SSH,
// never for it.
#pragma once

#include <chrono>
#include <cstddef>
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

// One enabled meter as the table holds it. A meter that cannot add a new
// source (full: every source it holds still within its timeout) matches no
// line of its chain for that source; the chain is written so that such a
// source is judged under the rate, never over it: the meter lines only say
// which sources are over (and return), the chain's last line accepts the
// rest. The input chain jumps there for what the meter's match selects and,
// unless on_exceed is none, gives what came back its verdict; with none,
// what is over the rate goes on to the lines after it.
struct MeterForm {
  std::vector<std::string> input;  // the lines of the input chain
  std::string chain;               // the meter's own chain
  std::vector<std::string> chain_lines;
};
MeterForm MeterLines(const Meter& m);

// How long a source's entry stays in the meter since its last packet: the
// time its bucket takes to refill, so that forgetting it never lets it
// through faster than the rate (at least a second, at most a day).
std::chrono::seconds MeterTimeout(const Meter& m);
// The sources a meter holds at most: room for every source it can meet
// within a timeout at kMeterSourcesPerSecond new sources a second, never
// less than nft's own default and at most kMaxMeterSize.
std::size_t MeterSize(const Meter& m);
inline constexpr std::size_t kMeterSourcesPerSecond = 2048;
inline constexpr std::size_t kMinMeterSize = 65535;
inline constexpr std::size_t kMaxMeterSize = 262144;

// What a meter keys a source on: an IPv4 source by its address, an IPv6
// one by its /64, the network a single host is given. Keyed by address, one
// host could fill an IPv6 meter without spoofing (and a full meter lets
// new sources through unmetered) and give each of its addresses a budget
// of its own. The cost: clients behind one /64 share one budget.
inline constexpr std::string_view kMeterKeyV4 = "ip saddr";
inline constexpr std::string_view kMeterKeyV6 = "ip6 saddr & ffff:ffff:ffff:ffff::";
// The widest key the lock-out guard still counts as one client's: a key a
// new connection's source has not spent (judge.h).
inline constexpr int kMeterKeyBitsV4 = 32;
inline constexpr int kMeterKeyBitsV6 = 64;

// The chain a meter's name is given (its sets keep the name itself).
std::string MeterChainName(std::string_view meter_set_name);

}  // namespace nv::firewallpolicy
