/*
 * Turns dnscheck's per-name results against the expected addresses into HostResult records with
 * string states, and encodes them and ACME target checks as JSON.
 */
#include "vhostctl/dns/dns.h"

namespace nv::vhostctl::dns {
namespace {

PublicationState mapPublicationState(const dnscheck::PublicationResult& r,
                                     const std::vector<std::string>& expected) {
  switch (r.state) {
    case dnscheck::PublicationState::kPublished:
      // The check looks at whether the raw expected list is empty, so a list holding only blanks
      // still counts as non-empty. With no missing IPs, that gives all_cluster_nodes_matched. An
      // empty list gives "published".
      return !expected.empty() && r.missing_ips.empty() ? "all_cluster_nodes_matched" : "published";
    case dnscheck::PublicationState::kPartial:
      return "partial";
    case dnscheck::PublicationState::kUnexpected:
      return "unexpected";
    // Any other dnscheck state, including a failed lookup, maps to not_published.
    default:
      return "not_published";
  }
}

}  // namespace

ResolverChecker NewResolverChecker() { return ResolverChecker(); }

nv::Result<std::vector<HostResult>> ResolverChecker::Check(
    const Context& ctx, const std::vector<std::string>& hosts,
    const std::vector<std::string>& expected) {
  // Lookup failures come back inside the results, so this function has no failure path of its own.
  auto results = dnscheck::CheckAgainstIPs(ctx, hosts, expected, Resolve);
  std::vector<HostResult> out;
  out.reserve(results.size());
  for (auto& r : results) {
    PublicationState state = mapPublicationState(r, expected);
    out.push_back({std::move(r.hostname), std::move(r.addrs), std::move(state),
                   std::move(r.missing_ips), std::move(r.unexpected_ips), std::move(r.error)});
  }
  return out;
}

// Hostname and state are always written. Empty address lists and an empty error are left out.
void to_json(json::OrderedJson& j, const HostResult& v) {
  j = json::OrderedJson::object();
  j["hostname"] = v.Hostname;
  if (!v.Addrs.empty()) j["addrs"] = v.Addrs;
  j["state"] = v.State;
  if (!v.MissingIPs.empty()) j["missing_ips"] = v.MissingIPs;
  if (!v.UnexpectedIPs.empty()) j["unexpected_ips"] = v.UnexpectedIPs;
  if (!v.Error.empty()) j["error"] = v.Error;
}

void to_json(json::OrderedJson& j, const ACMETargetCheck& v) {
  j = json::OrderedJson::object();
  j["target"] = v.Target;
  j["host_header"] = v.HostHeader;
  // A status of 0 means no response arrived, so it is left out. "ok" is always written.
  if (v.Status != 0) j["status"] = v.Status;
  if (!v.Body.empty()) j["body"] = v.Body;
  j["ok"] = v.OK;
  if (!v.Error.empty()) j["error"] = v.Error;
}

}  // namespace nv::vhostctl::dns
