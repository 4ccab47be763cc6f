// The renderer's pieces, shared by its source files and its tests. Not for
// other packages: they call Render.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nginxpolicy/policy.h"
#include "nginxrender/render.h"

namespace nv::nginxrender {

using nginxpolicy::Policy;
using nginxpolicy::Site;
using nginxpolicy::SiteLocation;

// "# GENERATED ..." two lines and an empty line.
extern const std::string_view kCommonHeader;

// What the http level writes for one named upstream, decided once per render
// so that the locations and streams that name it agree with it.
struct UpstreamPlan {
  bool usable = false;               // a block with at least one server is written
  std::vector<std::string> servers;  // addresses after "server"
};

// Per-render state: the upstream plan, the warnings and the one counter of
// ModSecurity rule ids (ids must be unique across the whole configuration).
struct RenderState {
  RenderState(const Policy& p, const Options& o);
  const Policy& policy;
  const Options& opt;
  std::map<std::string, UpstreamPlan> upstreams;
  std::vector<std::string> warnings;
  int64_t next_modsec_rule_id = 4000000;

  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) {
    warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
  // The plan of a named upstream; null when the policy has no such key.
  const UpstreamPlan* Upstream(const std::string& name) const;
};

// Proof of work is on globally or for an enabled site (sites.enable aside).
bool powOn(const Policy& p);
bool SitesRendered(const Policy& p);
// The enabled sites when sites are rendered at all, in list order.
std::vector<const Site*> RenderedSites(const Policy& p);

// http level.
std::string renderHTTPConf(RenderState& st);
// The address written after "server": host (IPv6 in brackets), port, weight.
// Empty with *why set when the node cannot be written as one valid token.
std::string serverDirective(const std::string& scheme, const std::string& host,
                            std::optional<int64_t> port, std::optional<int64_t> weight,
                            std::string* why);

// server level.
std::string renderServerConf(RenderState& st);
void writeBlocklistDeny(std::string& out, RenderState& st);

// sites.
std::string renderSitesConf(RenderState& st);
std::string renderSite(RenderState& st, const Site& site);
struct TLSPaths {
  std::string cert, key;
  bool chosen = false;
  bool node_fallback = false;
};
TLSPaths selectSiteTLSPaths(const Site& site, const Options& opt);
bool customCertStillValid(const std::string& certs_dir, const std::string& name,
                          const nv::Clock& clock);
bool lePairExists(const std::string& certs_dir, const std::string& slug);
void writeWebappLogDirectives(std::string& out, const Site& site);
void writeAcmeChallengeLocation(std::string& out, const Options& opt);

// locations and redirects.
void writeLocation(std::string& out, RenderState& st, const Site& site, const SiteLocation& loc);
void writeSiteRedirects(std::string& out, RenderState& st, const Site& site);
void writeProxyHeaders(std::string& out, const Site& site);
void writeProxyTimeouts(std::string& out, RenderState& st, const Site& site);
bool looksLikeRedirectRegex(std::string_view s);
std::string redirectSourcePattern(std::string_view source);
// A timeout in nginx's time syntax: whole seconds as "30s", else "7500ms".
std::string NginxSeconds(double seconds);

// maintenance.
void writeMaintenanceGeoMaps(std::string& out, const Policy& p);
void writeMaintenanceServerDirectives(std::string& out, const Site& site, const Options& opt);
void writeMaintenanceInternalLocation(std::string& out, const Site& site, const Options& opt);
void writeMaintenanceGate(std::string& out, const Site& site);
std::string defaultMaintenanceHTML(const Site& site);
std::string maintenanceHTMLPath(const Site& site);
std::string maintenanceHTMLRuntimePath(const Options& opt, const Site& site);
std::string maintenanceURI(const Site& site);
// The bypass variable's name without "$".
std::string MaintBypassVar(const std::string& slug);

// ModSecurity.
void writeModSecurityDirectives(std::string& out, RenderState& st, std::string_view scope,
                                const std::string& target);
std::string scopedWAFMode(const nginxpolicy::WAF& waf, std::string_view scope,
                          const std::string& target);
// The custom rules that go into the site's rule file: enabled, not blank and
// not refused. Refusals are reported through warnings when it is not null.
std::vector<const nginxpolicy::SiteModSecurityCustomRule*> keptCustomRules(
    const Site& site, std::vector<std::string>* warnings);
// Why a custom rule text may not be loaded, or empty when it may.
std::string RefuseCustomRule(std::string_view rule);
void writeSiteCustomModSecurityFile(std::string& out, RenderState& st, const Site& site);
std::string buildModsecCustomRulesFile(const Site& site);
std::string modsecCustomRulesRelPath(const Site& site);
std::string modsecCustomRulesRuntimePath(const Options& opt, const Site& site);

// streams.
std::string renderStreamsConf(RenderState& st);
std::string streamUpstreamName(const std::string& name);

// proof of work and the Lua engine.
Result<std::string> renderPowConfig(const Policy& p, const Options& opt);
std::string fillPolicyTemplate(std::string_view tmpl, const Options& opt);
// A Lua string literal: printable ASCII kept, '"' and '\' escaped, every
// other byte as a decimal escape.
std::string LuaQuote(std::string_view s);

}  // namespace nv::nginxrender
