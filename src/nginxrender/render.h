// Turns one nginx policy into the complete generated OpenResty tree, in
// memory. Nothing is written here: callers hand the files on, or compare them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/host.h"
#include "base/netaddr.h"
#include "dnscheck/dnscheck.h"
#include "nginxpolicy/policy.h"
#include "paths/paths.h"

namespace nv::nginxrender {

// What a render decided about one upstream host name: the addresses it
// judged and wrote in the name's place, or why the name's nodes were left
// out (it did not resolve, or it leads where no upstream may).
struct HostDecision {
  std::string problem;
  std::vector<std::string> addrs;
  bool operator==(const HostDecision&) const = default;
};
using HostDecisions = std::map<std::string, HostDecision>;

struct Options {
  // The active tree; every path nginx or the Lua engine reads at run time is
  // built on it, never on the pending tree.
  std::string ActiveGeneratedDir;
  std::string SummaryFile;
  std::string EventsFile;
  int64_t FlushIntervalSeconds = 0;  // 0 or below: 10
  std::string CertsDir;
  std::string AcmeWebroot;
  // The nginx build has the ModSecurity module; without it no ModSecurity
  // directive or rule file is produced.
  bool ModSecurityAvailable = false;
  std::string PowFallbackSecret;
  // Decides which certificates are still valid. Required: Render refuses
  // options without one rather than judging by a clock nobody chose.
  const nv::Clock* Clock = nullptr;
  // Looks up the host names of upstream nodes (all together, under one
  // budget); the system resolver, which nginx would use, when empty. The
  // tree names the addresses judged here, never the name: nginx then never
  // looks a name up itself (at a load, a reload, or any later time), so a
  // later answer, which nobody judged, cannot reach it.
  dnscheck::ResolveAddrs ResolveHost;
  // What the lookups wait under, besides their budget: the apply's context.
  // Once it has ended (a stop, the command's deadline) the render fails: a
  // lookup it cut short says nothing about the name.
  Context Lookups;
  // Whether a connection to an address stays on the host; the kernel's
  // routing (dnscheck::IsLocalDestination) when empty.
  std::function<Result<bool>(const IPAddr&)> IsLocal;
  // When set, what an earlier render decided about each host replaces the
  // lookups: a host it holds keeps its answer, any other is written as the
  // name. Renders that only compare (drift, parity) look nothing up.
  const HostDecisions* DecidedHosts = nullptr;
  // The host's own prefixes no deny rule may meet (its addresses, networks
  // and SSH peers); loopback is never denied whatever this holds.
  std::vector<IPPrefix> NeverDeny;

  int64_t flushInterval() const { return FlushIntervalSeconds > 0 ? FlushIntervalSeconds : 10; }
};

struct File {
  std::string Path;  // relative to the generated tree, "/" separated
  std::string Content;
};

struct Artifacts {
  std::vector<File> Files;  // sorted by Path in byte order
  // Items of the policy that were left out because writing them would have
  // broken the configuration for every site, kept nginx from starting, or
  // let bundle text add directives or request data choose an upstream; each
  // names the site, upstream or stream and the field.
  std::vector<std::string> Warnings;
  // Every upstream host name the render asked about, with its answer.
  HostDecisions Hosts{};
};

// Adds file to the artifacts, keeping them sorted; one of the same path is
// replaced.
void AddFile(Artifacts& artifacts, File file);

// Why a node's address may not be an upstream, or empty: a link-local
// address, a cloud metadata address, the unspecified address, or, for an
// address written in the policy, loopback at one of the tree's loopback
// listeners. An address a name resolved to must moreover not lead back to
// the node at all (is_local: loopback or one of its own addresses); is_local
// is asked only then, and its error is returned as such. Whatever else
// connects to a node (the health probes) judges its address here too.
Result<std::string> UpstreamAddressProblem(
    const IPAddr& ip, int64_t port, bool from_name,
    const std::function<Result<bool>(const IPAddr&)>& is_local);

// The decisions of the node's last committed apply, so that later renders of
// the same bundle leave out what it left out. They travel inside the
// generated tree the apply swaps in (kHostDecisionsRecord), so the live tree
// always carries the answers it was rendered with; HostDecisionsFile is the
// record's path in the active tree.
inline constexpr std::string_view kHostDecisionsRecord = "upstream-hosts.json";
std::string HostDecisionsFile(const paths::Paths& paths);
// The record of hosts added to a render's files.
Status AddHostDecisionsRecord(Artifacts& artifacts, const HostDecisions& hosts);
// Writes the record into the active tree as the apply's render would.
Status SaveHostDecisions(FileWriter& files, const paths::Paths& paths, const HostDecisions& hosts);
// Empty when there is no record or it cannot be read. Only a small regular
// file is read, never through a link, and never a pipe or device that could
// hold the reader.
HostDecisions LoadHostDecisions(const paths::Paths& paths);

// The enabled sites when sites are rendered at all, in list order. A site
// whose slug an earlier one already has is left out (the slug also names its
// ACME pair and its $norvale_app_id outside the tree, so it cannot be
// changed here); with warnings set, each one left out is reported there.
// Whatever acts on a site beside the tree (its certificates, its drift)
// goes by this list, so it never acts for a site nginx does not serve.
std::vector<const nginxpolicy::Site*> RenderedSites(const nginxpolicy::Policy& p,
                                                    std::vector<std::string>* warnings = nullptr);

Options DefaultOptions(const paths::Paths& paths, const std::string& summary_file,
                       const std::string& events_file, const nv::Clock& clock);

// A null policy renders as an empty one. Fails when the options have no
// clock, when two rendered sites name one host on one port (or another site
// takes a host a protected site names by a wildcard or pattern), when the
// upstream lookups' context ended before they did or an address could not be
// judged, when proof of work is on without any secret, or when policy.json
// cannot be encoded.
Result<Artifacts> Render(const nginxpolicy::Policy* policy, const Options& options);
inline Result<Artifacts> Render(const nginxpolicy::Policy& policy, const Options& options) {
  return Render(&policy, options);
}

}  // namespace nv::nginxrender
