// Whether host names have IPv4 addresses as a public resolver sees them, and
// whether they resolve to the addresses this node is expected to serve from.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace nv::dnscheck {

// Looks a host name up: the address texts, or the lookup's error.
using ResolveAddrs =
    std::function<nv::Result<std::vector<std::string>>(const Context&, const std::string& host)>;

// Every lookup of a check gets its own limit, within the caller's context.
inline constexpr std::chrono::seconds kLookupTimeout{5};
// Lookups of many names run together (through a resolver of one name, at
// most kLookupParallel at once) and share one budget: names a resolver never
// answers for cost the budget, not their own limit each, however many there
// are. Past the budget a name not answered yet fails.
inline constexpr std::chrono::seconds kLookupBudget{10};
inline constexpr std::size_t kLookupParallel = 32;
struct LookupLimits {
  std::chrono::milliseconds budget = kLookupBudget;
  std::size_t parallel = kLookupParallel;
};
// The public resolver DefaultResolveA asks.
inline constexpr std::string_view kDefaultDNSServer = "8.8.8.8:53";

// One name of CheckARecords.
struct Result {
  std::string name;
  bool ok = false;
  std::vector<std::string> addrs;
  std::string error;
};

enum class PublicationState { kPublished, kPartial, kUnexpected, kNotPublished };
// "published", "partial", "unexpected", "not_published".
std::string_view PublicationStateText(PublicationState s);

// One name of CheckAgainstIPs.
struct PublicationResult {
  std::string hostname;
  std::vector<std::string> addrs;
  PublicationState state = PublicationState::kNotPublished;
  std::vector<std::string> missing_ips;
  std::vector<std::string> unexpected_ips;
  std::string error;
};

// JSON members in field order; empty lists and texts left out as the
// control plane expects ("addrs" of Result is always present).
void to_json(nlohmann::ordered_json& j, const Result& r);
void to_json(nlohmann::ordered_json& j, const PublicationResult& r);

// Trimmed, lower-cased, one trailing "." removed; "" means skip the name.
std::string PrepareName(std::string_view name);
// Canonical text of an IP address (IPv4-mapped IPv6 as IPv4, IPv6 shortest
// lower case); a text that is no address is kept trimmed as written.
std::string NormalizeIP(std::string_view addr);

// Each host looked up through resolve, all together under limits (each
// lookup within kLookupTimeout too); the answers in the order of hosts. A
// host whose lookup the budget ended fails with a timeout that says so; once
// ctx has ended, every lookup not answered fails with ctx's error, and none
// is started. An empty resolve is the system resolver with every host asked
// at once (ResolveTogether), so that no name waits behind silent ones.
std::vector<nv::Result<std::vector<std::string>>> LookupAll(const Context& ctx,
                                                            const std::vector<std::string>& hosts,
                                                            const ResolveAddrs& resolve,
                                                            const LookupLimits& limits = {});

// All hosts asked at once on one c-ares channel, through server ("host:port";
// "" for the servers the host's resolv.conf names), for addresses of family
// (AF_INET, or AF_UNSPEC for both), the hosts file first. Each host's lookup
// ends after `each`, and all after `budget` (failing with LookupBudgetSpent
// when it is the shorter); nothing of them outlives the call.
std::vector<nv::Result<std::vector<std::string>>> ResolveTogether(
    const Context& ctx, const std::vector<std::string>& hosts, const std::string& server,
    int family, std::chrono::milliseconds each, std::chrono::milliseconds budget);
// The error of a lookup the shared budget ended.
Error LookupBudgetSpent(const std::string& name, std::chrono::milliseconds budget);

// One Result per usable name, in input order; never fails as a whole. An
// empty resolver means kDefaultDNSServer, every name asked at once
// (ResolveTogether); otherwise the names are looked up together (LookupAll).
std::vector<Result> CheckARecords(const Context& ctx, const std::vector<std::string>& names,
                                  const ResolveAddrs& resolver = {});
std::vector<std::string> ResolvedNames(const std::vector<Result>& results);
std::vector<std::string> ExcludedNames(const std::vector<Result>& results);

// One PublicationResult per usable name, in input order. An empty resolver
// means the system resolver. The names are looked up together (LookupAll).
std::vector<PublicationResult> CheckAgainstIPs(const Context& ctx,
                                               const std::vector<std::string>& names,
                                               const std::vector<std::string>& expected,
                                               const ResolveAddrs& resolver = {});

// IPv4-only lookup that reads the hosts file first and sends every DNS query
// over UDP to server ("host:port", "[v6]:port"); addresses in answer order.
ResolveAddrs NewResolveA(std::string server);
// NewResolveA with kDefaultDNSServer.
nv::Result<std::vector<std::string>> DefaultResolveA(const Context& ctx, const std::string& host);

// The system resolver (the hosts file, then the DNS servers of the host's
// resolv.conf), IPv4 and IPv6. Through c-ares rather than glibc, whose
// lookups share a pool of a few threads in which one given up on keeps its
// thread until it ends.
nv::Result<std::vector<std::string>> DefaultResolveAddrs(const Context& ctx,
                                                         const std::string& host);

}  // namespace nv::dnscheck
