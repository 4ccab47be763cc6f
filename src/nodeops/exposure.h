// The node's listening sockets (TCP listeners, bound UDP sockets) and how
// exposed each one is, judged locally from its bind address and the firewall
// policy the bundle asks for. This is no reachability test from outside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "nodeops/runner.h"
#include "nodeops/section_cache.h"

namespace nv::nodeops {

// Listeners reported at most (also per kernel table while reading).
inline constexpr std::size_t kMaxListeners = 256;

inline constexpr std::string_view kExposureNote =
    "Derived from local listeners and desired nft policy \xe2\x80\x94 not an external "
    "reachability scan.";

struct ExposureListener {
  std::string proto;   // "tcp" or "udp"
  int port = 0;        // 1..65535
  std::string bind;    // as the source prints it, without port and brackets
  std::string family;  // "ipv4" or "ipv6"
  std::string process{};
  std::string state = "listen";
  std::string class_ = "unknown";

  bool operator==(const ExposureListener&) const = default;
  // proto, port, bind, family, process (left out when empty), state, class.
  json::OrderedJson ToJson() const;
};

// One rule of the desired firewall policy as the classifier sees it.
struct ExposureRule {
  std::string Protocol;
  std::vector<std::int64_t> Ports{};
  std::string Action;
  std::string SourceZone{};
  std::string Destination{};
};

// ---- Discovery ----

struct BindPort {
  std::string bind;
  int port = 0;
  std::string family;
  bool operator==(const BindPort&) const = default;
};
// "0.0.0.0:22", "[::]:443", "*:53", "127.0.0.53%lo:53" as ss prints them.
BindPort splitBindPort(std::string_view addr);

// The listeners of `ss -lntup` output, at most kMaxListeners.
std::vector<ExposureListener> parseSSListeners(std::string_view out);

// One of /proc/net/{tcp,tcp6,udp,udp6}: TCP sockets in state LISTEN, every
// UDP socket; at most kMaxListeners. Unreadable gives none.
std::vector<ExposureListener> parseProcNetListeners(const std::string& path, std::string_view proto,
                                                    std::string_view family);
// A kernel table's "ADDR:PORT" in hexadecimal; the bind is empty when the
// address part is malformed. False when the port cannot be read.
bool parseProcAddr(std::string_view field, std::string_view family, std::string* bind, int* port);

struct ListenerDiscovery {
  std::vector<ExposureListener> listeners;
  std::string source;  // "ss", "proc" or "none"
};
// ss first (as the runner finds it), the kernel tables under proc_root when
// ss cannot be run or fails.
ListenerDiscovery collectListeners(const Context& ctx, exec::Runner& run,
                                   const std::string& proc_root);

// The section: listeners (null when none), source, note, collected_at;
// every listener "unknown" until classified.
json::OrderedJson collectExposure(const Context& ctx, exec::Runner& run,
                                  const std::string& proc_root, const Clock& clock);

// The same, kept while the kernel's tables list the same listening and
// bound sockets (the kept one names their processes; a socket handed to
// another process on the same address shows at the cache's bound).
json::OrderedJson collectExposure(const Context& ctx, exec::Runner& run,
                                  const std::string& proc_root, const Clock& clock,
                                  SectionCache<json::OrderedJson>& cache);

// ---- Classification ----

// 127.0.0.0/8, ::1, their IPv4-mapped form, "localhost"; brackets ignored.
bool isLoopbackBind(std::string_view bind);
bool ruleMatchesListener(const ExposureRule& rule, std::string_view proto, int port);

std::string ClassifyListener(bool managed_present, bool policy_valid,
                             std::string_view default_input_policy,
                             const std::vector<ExposureRule>& rules, const ExposureListener& l);

std::vector<ExposureListener> ApplyExposureClasses(const std::vector<ExposureListener>& listeners,
                                                   bool managed_present, bool policy_valid,
                                                   std::string_view default_input_policy,
                                                   const std::vector<ExposureRule>& rules);

}  // namespace nv::nodeops
