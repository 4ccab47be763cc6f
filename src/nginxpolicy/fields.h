// One table of members per record, shared by the decoder and the encoder so
// that the two can never disagree on a name, an order or an omission rule.
// Each VisitFields calls v(json name, field, omission) in record order.
#pragma once

#include <type_traits>

#include "nginxpolicy/policy.h"

namespace nv::nginxpolicy::fields {

enum class Omit { kNever, kEmpty };
constexpr Omit kAlways = Omit::kNever;
constexpr Omit kOmitEmpty = Omit::kEmpty;

#define NV_FIELDS(Type)                                 \
  template <typename R, typename V>                     \
  requires std::is_same_v<std::remove_const_t<R>, Type> \
  void VisitFields(R& r, V& v)

NV_FIELDS(SingleCond) {
  v("operator", r.operator_, kAlways);
  v("value", r.value, kAlways);
}

NV_FIELDS(MultiCond) {
  v("name_operator", r.name_operator, kAlways);
  v("name_value", r.name_value, kAlways);
  v("operator", r.operator_, kAlways);
  v("value", r.value, kAlways);
}

NV_FIELDS(Matcher) {
  v("uri", r.uri, kAlways);
  v("ip", r.ip, kAlways);
  v("user_agent", r.user_agent, kAlways);
  v("referer", r.referer, kAlways);
  v("host", r.host, kAlways);
  v("method", r.method, kAlways);
  v("args", r.args, kAlways);
  v("header", r.header, kAlways);
  v("cookie", r.cookie, kAlways);
}

NV_FIELDS(Response) {
  v("content_type", r.content_type, kAlways);
  v("body", r.body, kAlways);
}

NV_FIELDS(FilterRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("action", r.action, kAlways);
  v("code", r.code, kAlways);
  v("response", r.response, kAlways);
}

NV_FIELDS(RateLimitRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("window_seconds", r.window_seconds, kAlways);
  v("max_count", r.max_count, kAlways);
  v("code", r.code, kAlways);
  v("response", r.response, kAlways);
  v("separate", r.separate, kOmitEmpty);
}

NV_FIELDS(RedirectRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("replace_re", r.replace_re, kAlways);
  v("to_uri", r.to_uri, kAlways);
}

NV_FIELDS(URIRewriteRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("replace_re", r.replace_re, kAlways);
  v("to_uri", r.to_uri, kAlways);
}

NV_FIELDS(SchemeLockRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("scheme", r.scheme, kAlways);
}

NV_FIELDS(BrowserVerifyRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("type", r.type, kAlways);
}

NV_FIELDS(StaticFileRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("root", r.root, kAlways);
  v("expires", r.expires, kAlways);
}

template <typename R, typename V, typename Rule>
requires std::is_same_v<std::remove_const_t<R>, Feature<Rule>>
void VisitFeature(R& r, V& v) {
  v("enable", r.enable, kAlways);
  v("rules", r.rules, kAlways);
}
NV_FIELDS(Filter) { VisitFeature<R, V, FilterRule>(r, v); }
NV_FIELDS(RateLimits) { VisitFeature<R, V, RateLimitRule>(r, v); }
NV_FIELDS(Redirects) { VisitFeature<R, V, RedirectRule>(r, v); }
NV_FIELDS(URIRewrites) { VisitFeature<R, V, URIRewriteRule>(r, v); }
NV_FIELDS(SchemeLock) { VisitFeature<R, V, SchemeLockRule>(r, v); }
NV_FIELDS(BrowserVerify) { VisitFeature<R, V, BrowserVerifyRule>(r, v); }
NV_FIELDS(StaticFiles) { VisitFeature<R, V, StaticFileRule>(r, v); }

NV_FIELDS(AntiDDoSRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("difficulty", r.difficulty, kAlways);
}

NV_FIELDS(AntiDDoS) {
  v("enable", r.enable, kAlways);
  v("auto_protection", r.auto_protection, kOmitEmpty);
  v("auto_threshold_rps", r.auto_threshold_rps, kOmitEmpty);
  v("under_attack_mode", r.under_attack_mode, kOmitEmpty);
  v("difficulty", r.difficulty, kOmitEmpty);
  v("rate_limit_per_minute", r.rate_limit_per_minute, kOmitEmpty);
  v("session_expire_seconds", r.session_expire_seconds, kOmitEmpty);
  v("proxy_mode", r.proxy_mode, kOmitEmpty);
  v("secret", r.secret, kOmitEmpty);
  v("rules", r.rules, kOmitEmpty);
}

NV_FIELDS(ProxyNode) {
  v("scheme", r.scheme, kAlways);
  v("host", r.host, kAlways);
  v("port", r.port, kAlways);
  v("weight", r.weight, kAlways);
  v("enable", r.enable, kAlways);
}

NV_FIELDS(ProxyUpstream) {
  v("method", r.method, kAlways);
  v("nodes", r.nodes, kAlways);
}

NV_FIELDS(ProxyRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("upstream", r.upstream, kAlways);
  v("proxy_host", r.proxy_host, kAlways);
}

NV_FIELDS(Proxy) {
  v("enable", r.enable, kAlways);
  v("upstreams", r.upstreams, kAlways);
  v("rules", r.rules, kAlways);
}

NV_FIELDS(SummaryCollectRule) {
  v("enable", r.enable, kAlways);
  v("matcher", r.matcher, kAlways);
  v("collect_name", r.collect_name, kAlways);
}

NV_FIELDS(Summary) {
  v("request_enable", r.request_enable, kAlways);
  v("with_host", r.with_host, kAlways);
  v("group_persistent_enable", r.group_persistent_enable, kAlways);
  v("group_temporary_enable", r.group_temporary_enable, kAlways);
  v("temporary_period_seconds", r.temporary_period_seconds, kAlways);
  v("collect_enable", r.collect_enable, kAlways);
  v("collect_rules", r.collect_rules, kAlways);
}

NV_FIELDS(SiteTLS) {
  v("enable", r.enable, kAlways);
  v("certificate", r.certificate, kOmitEmpty);
}

NV_FIELDS(SiteLocation) {
  v("path", r.path, kAlways);
  v("handler", r.handler, kAlways);
  v("upstream", r.upstream, kOmitEmpty);
  v("root", r.root, kOmitEmpty);
  v("return_code", r.return_code, kAlways);
  v("return_target", r.return_target, kOmitEmpty);
}

NV_FIELDS(SiteMaintenancePage) {
  v("retry_after", r.retry_after, kAlways);
  v("bypass_cidrs", r.bypass_cidrs, kOmitEmpty);
  v("title", r.title, kOmitEmpty);
  v("message", r.message, kOmitEmpty);
  v("html", r.html, kOmitEmpty);
}

NV_FIELDS(SiteRedirect) {
  v("id", r.id, kOmitEmpty);
  v("name", r.name, kAlways);
  v("enable", r.enable, kAlways);
  v("source", r.source, kAlways);
  v("destination", r.destination, kAlways);
  v("status", r.status, kAlways);
  v("preserve_query", r.preserve_query, kAlways);
  v("priority", r.priority, kAlways);
}

NV_FIELDS(SiteModSecurityCustomRule) {
  v("id", r.id, kOmitEmpty);
  v("name", r.name, kAlways);
  v("enable", r.enable, kAlways);
  v("rule", r.rule, kAlways);
}

NV_FIELDS(Site) {
  v("enable", r.enable, kAlways);
  v("name", r.name, kAlways);
  v("server_names", r.server_names, kAlways);
  v("listen", r.listen, kAlways);
  v("tls", r.tls, kAlways);
  v("locations", r.locations, kAlways);
  v("tags", r.tags, kOmitEmpty);
  v("id", r.id, kOmitEmpty);
  v("primary_host", r.primary_host, kOmitEmpty);
  v("aliases", r.aliases, kOmitEmpty);
  v("www_alias", r.www_alias, kOmitEmpty);
  v("ssl_failover", r.ssl_failover, kOmitEmpty);
  v("tessimar_firewall", r.tessimar_firewall, kOmitEmpty);
  v("ddos_protection", r.ddos_protection, kOmitEmpty);
  v("maintenance", r.maintenance, kOmitEmpty);
  v("maintenance_page", r.maintenance_page, kAlways);
  v("origin_ids", r.origin_ids, kOmitEmpty);
  v("https_redirect", r.https_redirect, kOmitEmpty);
  v("proxy_connect_timeout", r.proxy_connect_timeout, kAlways);
  v("proxy_read_timeout", r.proxy_read_timeout, kAlways);
  v("proxy_send_timeout", r.proxy_send_timeout, kAlways);
  v("client_max_body_size", r.client_max_body_size, kOmitEmpty);
  v("proxy_set_headers", r.proxy_set_headers, kOmitEmpty);
  v("redirects", r.redirects, kOmitEmpty);
  v("modsecurity_custom_rules", r.modsecurity_custom_rules, kOmitEmpty);
}

NV_FIELDS(Sites) {
  v("enable", r.enable, kAlways);
  v("items", r.items, kAlways);
}

NV_FIELDS(StreamItem) {
  v("enable", r.enable, kAlways);
  v("name", r.name, kAlways);
  v("listen", r.listen, kAlways);
  v("protocol", r.protocol, kAlways);
  v("upstream", r.upstream, kAlways);
}

NV_FIELDS(Streams) {
  v("enable", r.enable, kAlways);
  v("items", r.items, kAlways);
}

NV_FIELDS(BlocklistItem) {
  v("enable", r.enable, kAlways);
  v("cidr", r.cidr, kAlways);
  v("note", r.note, kOmitEmpty);
}

NV_FIELDS(Blocklists) {
  v("enable", r.enable, kAlways);
  v("items", r.items, kAlways);
}

NV_FIELDS(WAFScopeState) {
  v("enable", r.enable, kAlways);
  v("scope", r.scope, kAlways);
  v("target", r.target, kOmitEmpty);
  v("mode", r.mode, kAlways);
  v("reason", r.reason, kOmitEmpty);
  v("updated_by", r.updated_by, kOmitEmpty);
  v("updated_at", r.updated_at, kOmitEmpty);
}

NV_FIELDS(ModSecurityException) {
  v("enable", r.enable, kAlways);
  v("rule_id", r.rule_id, kAlways);
  v("scope", r.scope, kAlways);
  v("target", r.target, kOmitEmpty);
  v("uri", r.uri, kOmitEmpty);
  v("parameter", r.parameter, kOmitEmpty);
  v("method", r.method, kOmitEmpty);
  v("mode", r.mode, kAlways);
  v("reason", r.reason, kAlways);
  v("author", r.author, kOmitEmpty);
  v("expires_at", r.expires_at, kOmitEmpty);
  v("revision_id", r.revision_id, kOmitEmpty);
}

NV_FIELDS(WAF) {
  v("enable", r.enable, kAlways);
  v("mode", r.mode, kAlways);
  v("scopes", r.scopes, kOmitEmpty);
  v("modsecurity_exceptions", r.modsecurity_exceptions, kOmitEmpty);
}

NV_FIELDS(OpenRestyDefaultPage) {
  v("name", r.name, kAlways);
  v("status", r.status, kAlways);
  v("content_type", r.content_type, kAlways);
  v("body", r.body, kAlways);
}

NV_FIELDS(OpenRestyDefaults) {
  v("enable", r.enable, kAlways);
  v("pages", r.pages, kAlways);
}

NV_FIELDS(Policy) {
  v("matchers", r.matchers, kOmitEmpty);
  v("responses", r.responses, kOmitEmpty);
  v("filter", r.filter, kOmitEmpty);
  v("rate_limits", r.rate_limits, kOmitEmpty);
  v("redirects", r.redirects, kOmitEmpty);
  v("uri_rewrites", r.uri_rewrites, kOmitEmpty);
  v("scheme_lock", r.scheme_lock, kOmitEmpty);
  v("browser_verify", r.browser_verify, kOmitEmpty);
  v("anti_ddos", r.anti_ddos, kOmitEmpty);
  v("proxy", r.proxy, kOmitEmpty);
  v("static_files", r.static_files, kOmitEmpty);
  v("summary", r.summary, kOmitEmpty);
  v("sites", r.sites, kOmitEmpty);
  v("streams", r.streams, kOmitEmpty);
  v("blocklists", r.blocklists, kOmitEmpty);
  v("waf", r.waf, kOmitEmpty);
  v("openresty_defaults", r.openresty_defaults, kOmitEmpty);
}

#undef NV_FIELDS

struct AnyVisitor {
  template <typename T>
  void operator()(const char*, T&, Omit) {}
};

// True for the record types above (those with a member table).
template <typename T>
concept Record = requires(T& t, AnyVisitor& v) {
  VisitFields(t, v);
};

}  // namespace nv::nginxpolicy::fields
