// The renderer's pieces, shared by its source files and its tests. Not for
// other packages: they call Render.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  bool name_refused = false;         // the key cannot be written as a name
  std::vector<std::string> servers;  // addresses after "server"
};

// The ports the tree listens on at loopback only: the node's inside, which
// only the node itself may reach (the status server). Every loopback
// listener of the tree belongs here, so that no upstream can reach it.
inline constexpr int64_t kStatusPort = 18101;
inline constexpr int64_t kLoopbackListenPorts[] = {kStatusPort};

// The ModSecurity rule ids the renderer hands out to its own exception rules;
// a site's custom rule may not use one (ModSecurity refuses duplicated ids).
constexpr int64_t kFirstGeneratedModSecRuleId = 4000000;
constexpr int64_t kGeneratedModSecRuleIds = 1000000;

// Per-render state: the upstream plan, the warnings, the one counter of
// ModSecurity rule ids (ids must be unique across the whole configuration),
// and what the files rendered so far define for the ones after them.
// A site's custom rules after judging: its rule file ("" when no rule is
// kept) and the warnings of the rules refused, given once its server block
// is written.
struct SiteCustomRules {
  std::string file;
  std::vector<std::string> refusals;
  bool written = false;
};

struct RenderState {
  RenderState(const Policy& p, const Options& o);
  const Policy& policy;
  const Options& opt;
  std::map<std::string, UpstreamPlan> upstreams;
  std::vector<std::string> warnings;
  HostDecisions hosts;  // every upstream host asked about, with its answer
  // Why the render cannot go on: the lookups' context ended, or an address
  // could not be judged.
  std::optional<Error> upstream_error;
  // "<host>:<port>" of every node whose host is an address the render
  // judged (enabled or not), as the policy engine's proxy rules name it.
  std::set<std::string> engine_peers;
  int64_t next_modsec_rule_id = kFirstGeneratedModSecRuleId;
  // Variables the http and server files define (set, geo, map), lower case,
  // and the named locations the server file gives every server block.
  std::set<std::string> tree_variables;
  std::set<std::string> tree_locations;
  // TCP ports the http level listens on: the host's own 80 and 443, the
  // status server's and every site listener written.
  std::set<int64_t> http_ports = {80, 443};
  // Each site's custom rules, judged once (JudgeCustomRules).
  std::map<const Site*, SiteCustomRules> custom_rules;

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

// http level.
std::string renderHTTPConf(RenderState& st);
// The address written after "server": host (IPv6 in brackets), port, weight.
// Empty with *why set when the node cannot be written as one valid token.
std::string serverDirective(const std::string& scheme, const std::string& host,
                            std::optional<int64_t> port, std::optional<int64_t> weight,
                            std::string* why);

// server level.
std::string renderServerConf(RenderState& st);
// Whether the engine has work in the rewrite phase (scheme lock, redirects,
// rewrites) and in the access phase (collect tagging, the gate, filter,
// browser verification, rate limits, proxy and static selection): its hook
// for a phase is written only then.
bool rewriteHookActs(const Policy& p);
// Whether the engine has a proxy rule that can hand a request to its
// balancer (the @norvale_proxy location).
bool engineProxyActs(const Policy& p);
bool accessHookActs(const Policy& p);
void writeBlocklistDeny(std::string& out, RenderState& st);

// sites.
std::string renderSitesConf(RenderState& st);
// Why the rendered sites cannot be served as the policy means them: two of
// them name one host (as nginx compares names: without regard to case and
// a trailing dot, ".x" also being "x" and "*.x") on one port, where nginx
// would serve it by the first block alone and ignore the other with no more
// than a warning in its log; or a protected site names a host by a wildcard
// or a pattern that nginx serves by another site's block on the port, which
// names it by an exact name or a longer wildcard. Empty when no two do.
std::string ServerNameClaimProblem(const Policy& p);
// Why a rendered site's server name can never be matched: it holds a byte
// no Host that nginx accepts carries as sent by clients (outside printable
// ASCII, as an internationalised name not in its A-label form is), or a
// port, which nginx takes off every Host. Empty when every name can be
// matched.
std::string UnmatchableServerNameProblem(const Policy& p);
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

// locations and redirects. `captures` are the named captures of the site's
// server-name patterns: variables its values may name besides nginx's own
// and the tree's.
void writeLocation(std::string& out, RenderState& st, const Site& site, const SiteLocation& loc,
                   const std::set<std::string>& captures);
void writeSiteRedirects(std::string& out, RenderState& st, const Site& site,
                        const std::set<std::string>& captures);
void writeProxyHeaders(std::string& out, const RenderState& st, const Site& site,
                       const std::set<std::string>& captures);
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
// Judges the custom rules of the sites not judged yet, all in one child
// process: a rule is kept when it is enabled, not blank, not refused by the
// checks here and taken by ModSecurity's own parser.
void JudgeCustomRules(RenderState& st, const std::vector<const Site*>& sites);
// Why a custom rule text may not be loaded, or empty when it may.
std::string RefuseCustomRule(std::string_view rule);
// A rule file to judge: its header and its rules' texts, in file order.
struct ModSecurityRuleFile {
  std::string header;
  std::vector<std::string> entries;
};
// For each file and entry, "" when ModSecurity's parser takes the entry after
// the header and the entries before it that it took, else why not. The
// parser runs in child processes (one for all files unless it dies); each
// file has `limit`.
std::vector<std::vector<std::string>> JudgeModSecurityRuleFiles(
    const std::vector<ModSecurityRuleFile>& files,
    std::chrono::milliseconds limit = std::chrono::seconds(10));
void writeSiteCustomModSecurityFile(std::string& out, RenderState& st, const Site& site);
// The rule file of the site's kept rules; "" when it has none or its server
// block was not written.
std::string buildModsecCustomRulesFile(const RenderState& st, const Site& site);
std::string modsecCustomRulesRelPath(const Site& site);
std::string modsecCustomRulesRuntimePath(const Options& opt, const Site& site);

// What nginx refuses when it loads the tree, checked where each value is
// written so that one site's value cannot stop every site. Each returns why
// the value is refused, or the empty text.
//
// An upstream key: it becomes part of the names "norvale_up_<key>" in
// upstream and proxy_pass, where a "$" would make nginx pick the upstream
// from request data; letters, digits, "_", "-" and "." only.
std::string UpstreamKeyProblem(std::string_view key);
// A cleaned server name, by nginx's rules for names, wildcards and patterns
// ("~..."); a pattern's named captures are added to captures.
std::string ServerNameProblem(std::string_view name, std::set<std::string>* captures);
// Whether a server name's pattern (written without its "~") matches host
// as nginx matches one: without regard to case. False for a pattern that
// does not compile.
bool ServerNamePatternMatches(std::string_view pattern, std::string_view host);
// A regular expression as written in the configuration, compiled as nginx
// compiles it (PCRE2); its named captures, which nginx turns into
// variables, are added to captures.
std::string RegexProblem(std::string_view pattern, bool caseless, std::set<std::string>* captures);
// Whether c may stand in an nginx variable's name.
bool IsVariableChar(char c);
// The variables a value names ("$name", "${name}", "$1"...): each must be one
// nginx or the tree defines, or one of captures.
std::string VariableProblem(const RenderState& st, std::string_view value,
                            const std::set<std::string>& captures);
// The variables nginx and its modules define (lower-case names without "$"),
// and the prefixes of the families such as "http_".
const std::set<std::string_view, std::less<>>& NginxFixedVariables();
const std::vector<std::string_view>& NginxVariablePrefixes();
// A variable of the first set, or one of a family.
bool NginxDefinesVariable(std::string_view name);
// A variable of the first set.
bool NginxDefinesFixedVariable(std::string_view name);
// Records what a rendered file defines for the files after it: the
// variables of its set, set_escape_uri, geo and map lines and its named
// locations.
void RecordTreeNames(std::string_view conf, RenderState& st);
// A custom ModSecurity rule text: every rule that starts a chain needs an
// "id" action with a number above 0 that no earlier rule of the site took
// (ids holds those and gets this text's).
std::string CustomRuleIdProblem(std::string_view rule, std::set<int64_t>& ids);

// The patterns the policy engine runs (matcher conditions, redirect and
// rewrite replacements): each that does not compile is reported, and left
// in the policy, where the engine treats it as failing on every request.
void WarnEngineRegexes(RenderState& st);
// The bound on the steps of one ngx.re match in the tree, should any Lua
// program use it: the policy engine runs its patterns itself, each under
// its own limits, but no other run may go without one.
constexpr int64_t kEngineRegexMatchLimit = 10000;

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
