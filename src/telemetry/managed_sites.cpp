/*
 * Reads the sites block of the current bundle's nginx policy and turns its enabled entries into id
 * and name pairs. It then turns those pairs into the access-log paths that the web statistics
 * engine follows, with each function feeding the next.
 */
#include "telemetry/managed_sites.h"

#include "base/text.h"
#include "telemetry/current_policy.h"
#include "webstats/engine/engine.h"

namespace nv::telemetry {

std::optional<nginxpolicy::Sites> currentSites(const paths::Paths& p, CurrentBundle* bundle) {
  // policy is a reference obtained through held, so held has to stay in scope while policy and its
  // sites are read.
  const auto held = CurrentPolicy(p.CurrentBundle(), bundle);
  const Result<nginxpolicy::Policy>& policy = *held;
  if (!policy || !policy->sites) return std::nullopt;
  return policy->sites;
}

std::vector<ManagedSite> managedSites(const paths::Paths& p, CurrentBundle* bundle) {
  std::vector<ManagedSite> out;
  const auto sites = currentSites(p, bundle);
  if (!sites) return out;
  for (const auto& site : nginxpolicy::Items(sites->items)) {
    if (!site.enable) continue;
    std::string name(TrimSpace(site.name));
    std::string id(TrimSpace(site.id));
    // An id that trims to empty takes the trimmed name instead: id "" with name "blog" gives id
    // "blog".
    if (id.empty()) id = name;
    if (id.empty()) continue;
    out.push_back(ManagedSite{std::move(id), std::move(name)});
  }
  return out;
}

std::vector<std::string> webstatsLogPaths(const std::vector<ManagedSite>& sites) {
  std::vector<std::string> ids, names;
  for (const auto& s : sites) {
    ids.push_back(s.ID);
    if (!s.Name.empty() && s.Name != s.ID) names.push_back(s.Name);
  }
  return webstats::StandardLogPaths(ids, names);
}

}  // namespace nv::telemetry
