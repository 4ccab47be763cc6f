// The nginx policy carried in a signed bundle: plain records decoded from the
// bundle document and written back, member for member, as policy.json.
//
// Optional members are std::optional (absence is kept apart from zero).
// Lists and maps that are always written hold std::optional so that an absent
// one is written as null and an empty one as [] or {}; members that are
// omitted when empty are plain containers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nv::nginxpolicy {

template <typename T>
using List = std::optional<std::vector<T>>;
template <typename T>
using Map = std::optional<std::map<std::string, T>>;

// The elements of an always-written list, empty when it is absent.
template <typename T>
const std::vector<T>& Items(const List<T>& l) {
  static const std::vector<T> kEmpty;
  return l ? *l : kEmpty;
}

struct SingleCond {
  std::string operator_;  // JSON "operator"
  std::string value;
};

struct MultiCond {
  std::string name_operator;
  std::string name_value;
  std::string operator_;  // JSON "operator"
  std::string value;
};

struct Matcher {
  std::optional<SingleCond> uri, ip, user_agent, referer, host, method;
  std::optional<MultiCond> args, header, cookie;
};

struct Response {
  std::string content_type;
  std::string body;
};

struct FilterRule {
  bool enable = false;
  std::string matcher;
  std::string action;
  std::optional<int64_t> code;
  std::optional<std::string> response;
};

struct RateLimitRule {
  bool enable = false;
  std::string matcher;
  int64_t window_seconds = 0;
  int64_t max_count = 0;
  std::optional<int64_t> code;
  std::optional<std::string> response;
  std::vector<std::string> separate;  // omitted when empty
};

struct RedirectRule {
  bool enable = false;
  std::string matcher;
  std::optional<std::string> replace_re;
  std::string to_uri;
};

struct URIRewriteRule {
  bool enable = false;
  std::string matcher;
  std::optional<std::string> replace_re;
  std::string to_uri;
};

struct SchemeLockRule {
  bool enable = false;
  std::string matcher;
  std::string scheme;
};

struct BrowserVerifyRule {
  bool enable = false;
  std::string matcher;
  List<std::string> type;
};

struct StaticFileRule {
  bool enable = false;
  std::string matcher;
  std::string root;
  std::optional<std::string> expires;
};

template <typename Rule>
struct Feature {
  bool enable = false;
  List<Rule> rules;
};
using Filter = Feature<FilterRule>;
using RateLimits = Feature<RateLimitRule>;
using Redirects = Feature<RedirectRule>;
using URIRewrites = Feature<URIRewriteRule>;
using SchemeLock = Feature<SchemeLockRule>;
using BrowserVerify = Feature<BrowserVerifyRule>;
using StaticFiles = Feature<StaticFileRule>;

struct AntiDDoSRule {
  bool enable = false;
  std::string matcher;
  std::optional<int64_t> difficulty;
};

// Every member but enable is omitted when empty.
struct AntiDDoS {
  bool enable = false;
  bool auto_protection = false;
  int64_t auto_threshold_rps = 0;
  bool under_attack_mode = false;
  int64_t difficulty = 0;
  int64_t rate_limit_per_minute = 0;
  int64_t session_expire_seconds = 0;
  std::string proxy_mode;
  std::string secret;
  std::vector<AntiDDoSRule> rules;
};

struct ProxyNode {
  std::string scheme;
  std::string host;
  std::optional<int64_t> port;
  std::optional<int64_t> weight;
  std::optional<bool> enable;  // absent counts as enabled
};

struct ProxyUpstream {
  std::string method;
  List<ProxyNode> nodes;
};

struct ProxyRule {
  bool enable = false;
  std::string matcher;
  std::string upstream;
  std::optional<std::string> proxy_host;
};

struct Proxy {
  bool enable = false;
  Map<ProxyUpstream> upstreams;
  List<ProxyRule> rules;
};

struct SummaryCollectRule {
  bool enable = false;
  std::string matcher;
  std::string collect_name;
};

struct Summary {
  bool request_enable = false;
  bool with_host = false;
  bool group_persistent_enable = false;
  bool group_temporary_enable = false;
  int64_t temporary_period_seconds = 0;
  bool collect_enable = false;
  List<SummaryCollectRule> collect_rules;
};

struct SiteTLS {
  bool enable = false;
  std::string certificate;  // omitted when empty
};

struct SiteLocation {
  std::string path;
  std::string handler;
  std::string upstream{};  // omitted when empty
  std::string root{};      // omitted when empty
  std::optional<int64_t> return_code{};
  std::string return_target{};  // omitted when empty
};

struct SiteMaintenancePage {
  std::optional<int64_t> retry_after;
  std::vector<std::string> bypass_cidrs;  // omitted when empty
  std::string title;                      // omitted when empty
  std::string message;                    // omitted when empty
  std::string html;                       // omitted when empty
};

struct SiteRedirect {
  std::string id;  // omitted when empty
  std::string name;
  bool enable = false;
  std::string source;
  std::string destination;
  std::string status;
  std::optional<bool> preserve_query;
  std::optional<int64_t> priority;
};

struct SiteModSecurityCustomRule {
  std::string id;  // omitted when empty
  std::string name;
  bool enable = false;
  std::string rule;
};

struct Site {
  bool enable = false;
  std::string name;
  List<std::string> server_names;
  List<int64_t> listen;
  std::optional<SiteTLS> tls;
  List<SiteLocation> locations;
  // Omitted when empty, from here on, except where an optional is noted.
  std::vector<std::string> tags;
  std::string id;
  std::string primary_host;
  std::vector<std::string> aliases;
  bool www_alias = false;
  bool ssl_failover = false;
  bool tessimar_firewall = false;
  bool ddos_protection = false;
  bool maintenance = false;
  std::optional<SiteMaintenancePage> maintenance_page;  // always written
  std::vector<std::string> origin_ids;
  bool https_redirect = false;
  std::optional<double> proxy_connect_timeout;  // always written
  std::optional<double> proxy_read_timeout;     // always written
  std::optional<double> proxy_send_timeout;     // always written
  std::string client_max_body_size;
  std::map<std::string, std::string> proxy_set_headers;
  std::vector<SiteRedirect> redirects;
  std::vector<SiteModSecurityCustomRule> modsecurity_custom_rules;
};

struct Sites {
  bool enable = false;
  List<Site> items;
};

struct StreamItem {
  bool enable = false;
  std::string name;
  int64_t listen = 0;
  std::string protocol;
  std::string upstream;
};

struct Streams {
  bool enable = false;
  List<StreamItem> items;
};

struct BlocklistItem {
  bool enable = false;
  std::string cidr;
  std::string note{};  // omitted when empty
};

struct Blocklists {
  bool enable = false;
  List<BlocklistItem> items;
};

struct WAFScopeState {
  bool enable = false;
  std::string scope;
  std::string target;  // omitted when empty
  std::string mode;
  std::string reason;      // omitted when empty
  std::string updated_by;  // omitted when empty
  std::string updated_at;  // omitted when empty
};

struct ModSecurityException {
  bool enable = false;
  std::string rule_id;
  std::string scope;
  std::string target;     // omitted when empty
  std::string uri;        // omitted when empty
  std::string parameter;  // omitted when empty
  std::string method;     // omitted when empty
  std::string mode;
  std::string reason;
  std::string author;       // omitted when empty
  std::string expires_at;   // omitted when empty
  std::string revision_id;  // omitted when empty
};

struct WAF {
  bool enable = false;
  std::string mode;                                          // "block", "detect" or "off"
  std::vector<WAFScopeState> scopes;                         // omitted when empty
  std::vector<ModSecurityException> modsecurity_exceptions;  // omitted when empty
};

struct OpenRestyDefaultPage {
  std::string name;
  std::optional<int64_t> status;
  std::string content_type;
  std::string body;
};

struct OpenRestyDefaults {
  bool enable = false;
  List<OpenRestyDefaultPage> pages;
};

// The top-level members of the bundle document that make up the nginx policy;
// each is omitted when absent (maps also when empty).
struct Policy {
  std::map<std::string, Matcher> matchers;
  std::map<std::string, Response> responses;
  std::optional<Filter> filter;
  std::optional<RateLimits> rate_limits;
  std::optional<Redirects> redirects;
  std::optional<URIRewrites> uri_rewrites;
  std::optional<SchemeLock> scheme_lock;
  std::optional<BrowserVerify> browser_verify;
  std::optional<AntiDDoS> anti_ddos;
  std::optional<Proxy> proxy;
  std::optional<StaticFiles> static_files;
  std::optional<Summary> summary;
  std::optional<Sites> sites;
  std::optional<Streams> streams;
  std::optional<Blocklists> blocklists;
  std::optional<WAF> waf;
  std::optional<OpenRestyDefaults> openresty_defaults;
};

// Decodes the policy's members from the bundle document. Zero bytes give an
// empty policy; members of other sections are ignored; names match exactly
// first, then without regard to ASCII letter case. No defaults are filled in.
Result<Policy> Parse(std::string_view bundle);
// The same for a document already decoded.
Result<Policy> ParseDocument(const json::Json& doc);

// policy.json: two-space indentation, members in record order, maps by key
// bytes, and a final newline ("{}\n" for an empty policy).
Result<std::string> EncodePolicyJSON(const Policy& policy);

}  // namespace nv::nginxpolicy
