// Site server blocks, their locations, redirects and certificate choice.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "nginxrender/internal.h"
#include "nginxrender/text.h"
#include "nodelogs/nodelogs.h"

namespace nv::nginxrender {
namespace {

bool TLSOn(const Site& s) { return s.tls && s.tls->enable; }

bool Contains80(const Site& s) {
  const auto& l = nginxpolicy::Items(s.listen);
  return std::find(l.begin(), l.end(), 80) != l.end();
}

// A cleaned token that nginx would misread: empty, a comment, or ending in
// an escape that swallows the following separator.
bool TokenUnusable(std::string_view t) { return t.empty() || t.front() == '#' || t.back() == '\\'; }

std::string SiteLabel(const Site& s) { return Quote(s.id.empty() ? s.name : s.id); }

// A file is served only as it stands below its location's root: a link
// planted there (a synced tree carries links as links) would hand out what it
// points at, the node's own secrets included. The root's own path may pass
// through links (a deployment's "current" link). Server-wide, so every
// location that serves files (static roots, the engine's static feature,
// ACME challenges, maintenance pages) keeps to it.
constexpr std::string_view kNoLinksBelowRoot = "    disable_symlinks on from=$document_root;\n";

}  // namespace

bool customCertStillValid(const std::string& certs_dir, const std::string& name,
                          const nv::Clock& clock) {
  auto pem = ReadFile(JoinPath({certs_dir, name + ".crt"}), 1 << 20);
  if (!pem) return false;
  auto block = crypto::DecodePem(*pem);
  if (!block) return false;
  auto cert = crypto::ParseCertificateDer(block->bytes);
  if (!cert) return false;
  auto not_after = crypto::CertificateNotAfterUnix(cert->get());
  if (!not_after) return false;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return *not_after - now > 1296000;
}

bool lePairExists(const std::string& certs_dir, const std::string& slug) {
  return FileExists(JoinPath({certs_dir, "le", slug + ".crt"})) &&
         FileExists(JoinPath({certs_dir, "le", slug + ".key"}));
}

TLSPaths selectSiteTLSPaths(const Site& site, const Options& opt) {
  TLSPaths out;
  if (!TLSOn(site)) return out;
  const nv::Clock& clock = *opt.Clock;  // Render refuses options without one
  std::string n(TrimSpace(site.tls->certificate));
  std::string slug = siteMaintSlug(site);
  bool name_ok = IsSafeName(n);
  auto pair = [&](std::string cert, std::string key) {
    out.cert = std::move(cert);
    out.key = std::move(key);
    out.chosen = true;
    return out;
  };
  if (name_ok && customCertStillValid(opt.CertsDir, n, clock)) {
    return pair(JoinPath({opt.CertsDir, n + ".crt"}), JoinPath({opt.CertsDir, n + ".key"}));
  }
  // An empty slug never gets a placeholder pair, so "le/.crt" would never
  // exist: such a site goes on to the later choices.
  if (!slug.empty() && (site.ssl_failover || lePairExists(opt.CertsDir, slug))) {
    return pair(JoinPath({opt.CertsDir, "le", slug + ".crt"}),
                JoinPath({opt.CertsDir, "le", slug + ".key"}));
  }
  std::string crt = JoinPath({opt.CertsDir, n + ".crt"});
  std::string key = JoinPath({opt.CertsDir, n + ".key"});
  if (name_ok && FileExists(crt) && FileExists(key)) return pair(crt, key);
  // nginx refuses a TLS listener without a certificate, which would stop
  // every site of the node: serve this one with the node's own pair.
  pair(JoinPath({opt.CertsDir, "node-fallback.crt"}),
       JoinPath({opt.CertsDir, "node-fallback.key"}));
  out.node_fallback = true;
  return out;
}

void writeWebappLogDirectives(std::string& out, const Site& site) {
  const std::string& src = site.id.empty() ? site.name : site.id;
  out += fmt::format("    set $norvale_app_id {};\n", Quote(siteMaintSlug(site)));
  out += fmt::format("    access_log {} webapp_json;\n", nodelogs::WebappAccessLogPath(src));
  out += "    access_log /var/log/nginx/fail2ban-access.log combined;\n";
  out += fmt::format("    error_log  {} warn;\n", nodelogs::WebappErrorLogPath(src));
}

void writeAcmeChallengeLocation(std::string& out, const Options& opt) {
  std::string root =
      TrimSpace(opt.AcmeWebroot).empty() ? "/var/lib/norvale/acme-webroot" : opt.AcmeWebroot;
  out += "    location ^~ /.well-known/acme-challenge/ {\n";
  out += fmt::format("        alias {}/.well-known/acme-challenge/;\n", root);
  out += "        default_type text/plain;\n";
  out += "    }\n";
}

bool looksLikeRedirectRegex(std::string_view s) {
  if (!s.empty() && s.front() == '^') return true;
  return s.find_first_of("^$*+?()[]{}|\\") != std::string_view::npos;
}

std::string redirectSourcePattern(std::string_view source) {
  std::string_view s = TrimSpace(source);
  if (s.empty() || s == "/") return "";
  if (looksLikeRedirectRegex(s)) return sanitizeRewritePattern(s);
  std::string out = "^";
  for (char c : s) {
    if (std::string_view(".+*?()|[]{}^$\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('$');
  return out;
}

void writeSiteRedirects(std::string& out, RenderState& st, const Site& site,
                        const std::set<std::string>& captures) {
  if (site.redirects.empty()) return;
  std::vector<const nginxpolicy::SiteRedirect*> sorted;
  for (const auto& r : site.redirects) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    int64_t pa = a->priority.value_or(100), pb = b->priority.value_or(100);
    if (pa != pb) return pa < pb;
    return a->name < b->name;
  });
  out += "    # Per-app redirects (Phase 3)\n";
  for (const auto* r : sorted) {
    if (!r->enable) continue;
    std::string pattern = redirectSourcePattern(r->source);
    std::string dest = sanitizeConfToken(r->destination);
    const std::string& status = r->status;
    if (pattern.empty() || dest.empty()) continue;
    if (status != "301" && status != "302" && status != "307" && status != "308") continue;
    // A literal source is written with its metacharacters escaped, so the
    // source itself must be one token; a pattern was cleaned already.
    bool literal = !looksLikeRedirectRegex(TrimSpace(r->source));
    if (literal ? !IsSingleToken(TrimSpace(r->source)) : TokenUnusable(pattern)) {
      st.Warn(
          "nginxrender: site {}: redirect {}: source {} is not a single nginx token; "
          "redirect left out",
          SiteLabel(site), Quote(r->name), Quote(r->source));
      continue;
    }
    if (!IsSingleToken(dest)) {
      st.Warn(
          "nginxrender: site {}: redirect {}: destination {} is not a single nginx token; "
          "redirect left out",
          SiteLabel(site), Quote(r->name), Quote(r->destination));
      continue;
    }
    // The destination may name the pattern's own captures.
    std::set<std::string> names = captures;
    if (std::string why = RegexProblem(pattern, false, &names); !why.empty()) {
      st.Warn("nginxrender: site {}: redirect {}: source {}: {}; redirect left out",
              SiteLabel(site), Quote(r->name), Quote(r->source), why);
      continue;
    }
    if (std::string why = VariableProblem(st, dest, names); !why.empty()) {
      st.Warn("nginxrender: site {}: redirect {}: destination {}: {}; redirect left out",
              SiteLabel(site), Quote(r->name), Quote(r->destination), why);
      continue;
    }
    if (status == "301") {
      out += fmt::format("    rewrite {} {} permanent;\n", pattern, dest);
    } else if (status == "302") {
      out += fmt::format("    rewrite {} {} redirect;\n", pattern, dest);
    } else {
      out += fmt::format("    if ($uri ~ {}) {{\n", pattern);
      if (r->preserve_query.value_or(true)) {
        out += fmt::format("        return {} {}$is_args$args;\n", status, dest);
      } else {
        out += fmt::format("        return {} {};\n", status, dest);
      }
      out += "    }\n";
    }
  }
}

namespace {

bool AllowedProxyHeader(const std::string& key) {
  static const std::set<std::string> kAllowed = {"Host", "X-Real-IP", "X-Forwarded-For",
                                                 "X-Forwarded-Proto", "X-Forwarded-Host"};
  return kAllowed.count(key) > 0;
}

// Why a proxy header's cleaned value is not written (empty values are
// skipped without a word), or empty.
std::string ProxyHeaderProblem(const RenderState& st, const std::string& value,
                               const std::set<std::string>& captures) {
  if (!IsSingleToken(value)) return "not a single nginx token";
  return VariableProblem(st, value, captures);
}

// Whether a written proxy header hands the origin the client's Host header
// rather than the host nginx chose the block by.
bool ForwardsClientHost(const Site& site) {
  for (const auto& [k, v] : site.proxy_set_headers) {
    if (!AllowedProxyHeader(k)) continue;
    std::string val = LowerASCII(sanitizeConfToken(v));
    for (std::string_view var : {"$http_host", "${http_host}"}) {
      std::size_t at = val.find(var);
      // "$http_host" and not the start of a longer name ("$http_hostx").
      if (at != std::string::npos && (var.back() == '}' || at + var.size() == val.size() ||
                                      !IsVariableChar(val[at + var.size()]))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void writeProxyHeaders(std::string& out, const RenderState& st, const Site& site,
                       const std::set<std::string>& captures) {
  bool host = false;
  for (const auto& [k, v] : site.proxy_set_headers) {
    if (!AllowedProxyHeader(k)) continue;
    std::string val = sanitizeConfToken(v);
    if (val.empty() || !ProxyHeaderProblem(st, val, captures).empty()) continue;
    out += fmt::format("        proxy_set_header {} {};\n", k, val);
    if (k == "Host") host = true;
  }
  if (!host) out += "        proxy_set_header Host $host;\n";
}

std::string NginxSeconds(double seconds) {
  double ms = std::round(seconds * 1000.0);
  if (ms < 1) ms = 1;
  auto v = static_cast<int64_t>(ms);
  if (v % 1000 == 0) return fmt::format("{}s", v / 1000);
  return fmt::format("{}ms", v);
}

void writeProxyTimeouts(std::string& out, RenderState& st, const Site& site) {
  const std::pair<const char*, const std::optional<double>*> timeouts[] = {
      {"proxy_connect_timeout", &site.proxy_connect_timeout},
      {"proxy_read_timeout", &site.proxy_read_timeout},
      {"proxy_send_timeout", &site.proxy_send_timeout},
  };
  for (const auto& [name, value] : timeouts) {
    if (!value->has_value() || !(**value > 0)) continue;
    // nginx keeps times in milliseconds in a signed 32-bit count at worst.
    if (**value > 2147483.0) {
      st.Warn("nginxrender: site {}: {} of {} seconds is too large; left out", SiteLabel(site),
              name, **value);
      continue;
    }
    out += fmt::format("        {} {};\n", name, NginxSeconds(**value));
  }
}

void writeLocation(std::string& out, RenderState& st, const Site& site, const SiteLocation& loc,
                   const std::set<std::string>& captures) {
  std::string path = loc.path.empty() ? "/" : loc.path;
  bool root_proxy = path == "/" && loc.handler == "proxy";
  out += fmt::format("    location {} {{\n", sanitizeConfToken(path));
  writeModSecurityDirectives(out, st, "location", path);
  if (root_proxy && site.tessimar_firewall) {
    out += "        # Tessimar Firewall (NVF) \u2014 packaged includes\n";
    out += "        include /etc/nginx/includes/waf.conf;\n";
    out += "        include /etc/nginx/includes/errors;\n";
  }
  if (root_proxy && !site.client_max_body_size.empty()) {
    std::string size = sanitizeNginxSize(site.client_max_body_size);
    if (!size.empty()) {
      if (IsNginxSize(size)) {
        out += fmt::format("        client_max_body_size {};\n", size);
      } else {
        st.Warn("nginxrender: site {}: client_max_body_size {} is not an nginx size; left out",
                SiteLabel(site), Quote(site.client_max_body_size));
      }
    }
  }
  if (root_proxy) writeMaintenanceGate(out, site);
  if (loc.handler == "proxy" && !loc.upstream.empty()) {
    const UpstreamPlan* plan = st.Upstream(loc.upstream);
    if (!IsSingleToken(loc.upstream) || !plan || !plan->usable) {
      // proxy_pass to an undeclared upstream is read as a host name that
      // nginx must resolve at start, failing the whole node.
      st.Warn("nginxrender: site {}: location {}: upstream {} {}; the location answers 502",
              SiteLabel(site), Quote(path), Quote(loc.upstream),
              !plan                ? "does not exist"
              : plan->name_refused ? "is refused"
                                   : "has no usable node");
      out += "        return 502;\n";
    } else {
      writeProxyHeaders(out, st, site, captures);
      writeProxyTimeouts(out, st, site);
      std::string scheme = "http";
      const auto& up = st.policy.proxy->upstreams->at(loc.upstream);
      const auto& nodes = nginxpolicy::Items(up.nodes);
      if (!nodes.empty() && std::all_of(nodes.begin(), nodes.end(), [](const auto& n) {
            return (n.port && *n.port == 443) || n.scheme == "https";
          })) {
        scheme = "https";
      }
      out += fmt::format("        proxy_pass {}://norvale_up_{};\n", scheme, loc.upstream);
      if (scheme == "https") out += "        proxy_ssl_verify off;\n";
    }
  } else if (loc.handler == "return") {
    int64_t code = loc.return_code.value_or(200);
    if (!loc.return_target.empty()) {
      std::string target = sanitizeConfToken(loc.return_target);
      if (target.find("$authelia_target_url") != std::string::npos) {
        out += "        set_escape_uri $authelia_target_url $scheme://$host$request_uri;\n";
      }
      out += fmt::format("        return {} {};\n", code, target);
    } else {
      out += fmt::format("        return {};\n", code);
    }
  } else if (loc.handler == "static" && !loc.root.empty()) {
    out += fmt::format("        root {};\n", sanitizeConfToken(loc.root));
  }
  out += "    }\n";
}

namespace {

// The ports of the main block in the order written, each once; with
// repeats set, the ports given more than once.
std::vector<int64_t> MainBlockPorts(const Site& site, std::vector<int64_t>* repeats = nullptr) {
  bool tls = TLSOn(site);
  std::vector<int64_t> ports = nginxpolicy::Items(site.listen);
  if (ports.empty()) ports.push_back(tls ? 443 : 80);
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t port : ports) {
    if (port < 1 || port > 65535) continue;
    if (port == 443 && !tls) continue;
    if (port == 80 && tls && site.https_redirect) continue;
    if (!seen.insert(port).second) {
      if (repeats) repeats->push_back(port);
      continue;
    }
    out.push_back(port);
  }
  return out;
}

bool RedirectServerDue(const Site& site) {
  return TLSOn(site) && (site.https_redirect || (site.ssl_failover && !Contains80(site)));
}

// Listeners of the main block; returns whether a plain port 80 was written.
bool WriteListeners(std::string& out, RenderState& st, const Site& site) {
  bool tls = TLSOn(site);
  bool plain80 = false;
  std::vector<int64_t> repeats;
  std::vector<int64_t> ports = MainBlockPorts(site, &repeats);
  for (int64_t port : repeats) {
    st.Warn("nginxrender: site {}: listen port {} given twice; written once", SiteLabel(site),
            port);
  }
  for (int64_t port : ports) {
    st.http_ports.insert(port);
    if (tls && port != 80) {
      out += fmt::format("    listen {} ssl;\n", port);
    } else {
      out += fmt::format("    listen {};\n", port);
      if (port == 80) plain80 = true;
    }
  }
  return plain80;
}

// Why a location cannot be written without breaking the configuration.
// `captures` are the site's; a regular-expression location adds its own.
std::string LocationProblem(const RenderState& st, const SiteLocation& loc,
                            std::set<std::string> captures) {
  std::string path = sanitizeConfToken(loc.path.empty() ? "/" : loc.path);
  if (TokenUnusable(path)) {
    return fmt::format("path {} is not a usable nginx token", Quote(loc.path));
  }
  if (st.tree_locations.count(path)) {
    // It would take the place of the tree's own, to which the engine sends
    // requests.
    return fmt::format("path {} is a name the configuration itself defines", Quote(loc.path));
  }
  if (path.starts_with("~")) {
    bool caseless = path.starts_with("~*");
    std::string why = RegexProblem(path.substr(caseless ? 2 : 1), caseless, &captures);
    if (!why.empty()) return fmt::format("path {}: {}", Quote(loc.path), why);
  }
  if (loc.handler == "return" && !loc.return_target.empty()) {
    std::string target = sanitizeConfToken(loc.return_target);
    if (TokenUnusable(target)) {
      return fmt::format("return_target {} is not a usable nginx token", Quote(loc.return_target));
    }
    // writeLocation sets this one itself when the target names it.
    captures.insert("authelia_target_url");
    if (std::string why = VariableProblem(st, target, captures); !why.empty()) {
      return fmt::format("return_target {}: {}", Quote(loc.return_target), why);
    }
  }
  if (loc.handler == "return" && loc.return_code &&
      (*loc.return_code < 0 || *loc.return_code > 999)) {
    // nginx refuses such a code and with it the whole configuration.
    return fmt::format("return_code {} is outside 0-999", *loc.return_code);
  }
  if (loc.handler == "static" && !loc.root.empty()) {
    std::string root = sanitizeConfToken(loc.root);
    if (TokenUnusable(root)) {
      return fmt::format("root {} is not a usable nginx token", Quote(loc.root));
    }
    std::string why = VariableProblem(st, root, captures);
    std::string lower = LowerASCII(root);
    if (why.empty() && (lower.find("$document_root") != std::string::npos ||
                        lower.find("$realpath_root") != std::string::npos)) {
      why = "a root cannot be made of the root itself";
    }
    if (!why.empty()) return fmt::format("root {}: {}", Quote(loc.root), why);
  }
  return "";
}

// The site's server names as written: each cleaned, those nginx would refuse
// left out with a warning; the named captures of its patterns go to
// captures.
std::string CheckedServerNames(RenderState& st, const Site& site, std::set<std::string>* captures) {
  std::vector<std::string> kept;
  for (const auto& name : nginxpolicy::Items(site.server_names)) {
    std::string cleaned = cleanServerNames({name});
    if (cleaned.empty()) continue;
    if (std::string why = ServerNameProblem(cleaned, captures); !why.empty()) {
      st.Warn("nginxrender: site {}: server_names: {}: {}; name left out", SiteLabel(site),
              Quote(name), why);
      continue;
    }
    kept.push_back(std::move(cleaned));
  }
  // Cleaned again together: names that now read alike are written once.
  return cleanServerNames(kept);
}

// Reports the proxy headers writeProxyHeaders leaves out for their value.
void WarnProxyHeaders(RenderState& st, const Site& site, const std::set<std::string>& captures) {
  for (const auto& [k, v] : site.proxy_set_headers) {
    std::string val = sanitizeConfToken(v);
    if (!AllowedProxyHeader(k) || val.empty()) continue;
    if (std::string why = ProxyHeaderProblem(st, val, captures); !why.empty()) {
      st.Warn("nginxrender: site {}: proxy_set_headers {}: {}: {}; header left out",
              SiteLabel(site), Quote(k), Quote(v), why);
    }
  }
}

// The location key nginx uses to find duplicates: "^~" does not count.
std::string LocationKey(std::string p) {
  if (p.rfind("^~", 0) == 0) p = p.substr(2);
  return p;
}

}  // namespace

std::string renderSite(RenderState& st, const Site& site) {
  const Options& opt = st.opt;
  bool tls = TLSOn(site);
  std::set<std::string> captures;
  std::string names = CheckedServerNames(st, site, &captures);
  WarnProxyHeaders(st, site, captures);
  std::string out = "server {\n";
  bool plain80 = WriteListeners(out, st, site);
  if (!names.empty()) out += fmt::format("    server_name {};\n", names);
  if (tls) {
    TLSPaths paths = selectSiteTLSPaths(site, opt);
    if (paths.node_fallback) {
      st.Warn("nginxrender: site {}: tls: no certificate pair {}; using the node fallback pair",
              SiteLabel(site),
              site.tls->certificate.empty() ? "named" : Quote(site.tls->certificate) + " found");
    }
    out += fmt::format("    ssl_certificate {};\n", paths.cert);
    out += fmt::format("    ssl_certificate_key {};\n", paths.key);
  }
  writeWebappLogDirectives(out, site);
  out += fmt::format("    include {}/openresty/norvale_server.conf;\n", opt.ActiveGeneratedDir);
  out += kNoLinksBelowRoot;
  // A request line that names a host (the absolute form) has nginx choose
  // the block by that host, whatever the Host header says; a block that
  // hands the origin the header would pass on a name it was not chosen by,
  // another site's among them, gate and all. Such a block refuses the form,
  // which browsers never send to a site.
  if (ForwardsClientHost(site)) {
    out += "    if ($request ~ \"^[^ ]+ +[^/ ]\") {\n        return 400;\n    }\n";
  }
  // The engine gates what this block serves, whatever Host the request
  // names: its default-server catch and wildcard names included.
  if (site.ddos_protection) out += "    set $norvale_pow_gate 1;\n";
  const auto& server_names = nginxpolicy::Items(site.server_names);
  writeModSecurityDirectives(out, st, "server",
                             server_names.empty() ? site.name : server_names.front());
  writeSiteCustomModSecurityFile(out, st, site);
  writeSiteRedirects(out, st, site, captures);
  if (site.maintenance) {
    writeMaintenanceServerDirectives(out, site, opt);
    if (site.maintenance_page) {
      for (const auto& e : site.maintenance_page->bypass_cidrs) {
        std::string c = sanitizeCIDR(e);
        if (!c.empty() && !IsAddressOrNetwork(c)) {
          st.Warn(
              "nginxrender: site {}: maintenance bypass entry {}: not an address or network; "
              "entry left out",
              SiteLabel(site), Quote(e));
        }
      }
    }
  }
  std::set<std::string> locations;
  if (plain80) {
    writeAcmeChallengeLocation(out, opt);
    locations.insert("/.well-known/acme-challenge/");
  }
  if (site.maintenance) locations.insert("=" + maintenanceURI(site));
  for (const auto& loc : nginxpolicy::Items(site.locations)) {
    if (std::string why = LocationProblem(st, loc, captures); !why.empty()) {
      st.Warn("nginxrender: site {}: location {}: {}; location left out", SiteLabel(site),
              Quote(loc.path), why);
      continue;
    }
    std::string key = LocationKey(sanitizeConfToken(loc.path.empty() ? "/" : loc.path));
    if (!locations.insert(key).second) {
      st.Warn("nginxrender: site {}: location {} given twice; the later one left out",
              SiteLabel(site), Quote(loc.path));
      continue;
    }
    writeLocation(out, st, site, loc, captures);
  }
  if (site.maintenance) writeMaintenanceInternalLocation(out, site, opt);
  out += "}\n";
  if (RedirectServerDue(site)) {
    out += "\nserver {\n    listen 80;\n";
    if (!names.empty()) out += fmt::format("    server_name {};\n", names);
    writeWebappLogDirectives(out, site);
    out += kNoLinksBelowRoot;
    writeAcmeChallengeLocation(out, opt);
    // A return at server level would answer before any location is
    // chosen, challenges included.
    out += "    location / {\n        return 301 https://$host$request_uri;\n    }\n}\n";
  }
  return out;
}

namespace {

// A written name as nginx files it for looking hosts up within one port:
// lower case, without a trailing dot (nginx drops it from the Host it looks
// up); an exact name, a leading wildcard (its suffix ".x"), a trailing
// wildcard (its prefix "x.") or a pattern (as written). ".x" is both "x"
// and "*.x".
struct NameForm {
  enum Kind { kExact, kLeading, kTrailing, kPattern } kind;
  std::string text;  // the host, ".x", "x." or the pattern without "~"
};

std::vector<NameForm> NameForms(std::string_view name) {
  if (name.front() == '~') return {{NameForm::kPattern, std::string(name.substr(1))}};
  std::string key = LowerASCII(name);
  if (key.size() > 1 && key.back() == '.') key.pop_back();
  if (key.size() > 1 && key.front() == '.') {
    return {{NameForm::kExact, key.substr(1)}, {NameForm::kLeading, key}};
  }
  if (key.starts_with("*.")) return {{NameForm::kLeading, key.substr(1)}};
  if (key.ends_with(".*")) return {{NameForm::kTrailing, key.substr(0, key.size() - 1)}};
  return {{NameForm::kExact, key}};
}

// The key of a form within one port: two names with one key name the same
// hosts.
std::string Key(const NameForm& f) {
  switch (f.kind) {
    case NameForm::kExact:
      return f.text;
    case NameForm::kLeading:
      return "*" + f.text;
    case NameForm::kTrailing:
      return f.text + "*";
    case NameForm::kPattern:
      return "~" + f.text;
  }
  return f.text;
}

// A host that nginx looks up by `theirs` although `mine` names it too,
// whatever the order of the blocks: an exact name before any wildcard or
// pattern, the longer of two leading wildcards, then the longer of two
// trailing ones, and any wildcard before a pattern. Empty when nginx gives
// `mine` every host it names, as far as can be told: a pattern is tried on
// exact names only, and two patterns are not compared.
std::string HostTaken(const NameForm& mine, const NameForm& theirs) {
  using K = NameForm::Kind;
  switch (mine.kind) {
    case K::kExact:
      return "";
    case K::kLeading:
      if (theirs.kind == K::kExact || theirs.kind == K::kLeading) {
        std::string host = theirs.kind == K::kExact ? theirs.text : "x" + theirs.text;
        if (theirs.text.size() > mine.text.size() && theirs.text.ends_with(mine.text)) return host;
      }
      return "";
    case K::kTrailing:
      if (theirs.kind == K::kLeading) return mine.text + theirs.text.substr(1);
      if (theirs.kind == K::kExact || theirs.kind == K::kTrailing) {
        std::string host = theirs.kind == K::kExact ? theirs.text : theirs.text + "x";
        if (theirs.text.size() > mine.text.size() && theirs.text.starts_with(mine.text))
          return host;
      }
      return "";
    case K::kPattern:
      if (theirs.kind == K::kExact && ServerNamePatternMatches(mine.text, theirs.text)) {
        return theirs.text;
      }
      return "";
  }
  return "";
}

// The ports a site's blocks listen on, its redirect server's included.
std::vector<int64_t> ClaimedPorts(const Site& site) {
  std::vector<int64_t> ports = MainBlockPorts(site);
  if (RedirectServerDue(site)) ports.push_back(80);
  return ports;
}

// The cleaned names of a site nginx accepts.
std::vector<std::string> AcceptedNames(const Site& site) {
  std::vector<std::string> out;
  for (const auto& raw : nginxpolicy::Items(site.server_names)) {
    std::string name = cleanServerNames({raw});
    if (name.empty() || !ServerNameProblem(name, nullptr).empty()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// Why a host a protected site names would be served by another site's block
// on the same port: the gate would not see it.
std::string ProtectedNameTaken(const std::vector<const Site*>& sites) {
  for (const Site* mine : sites) {
    if (!mine->ddos_protection) continue;
    std::vector<int64_t> my_ports = ClaimedPorts(*mine);
    for (const Site* other : sites) {
      if (other == mine) continue;
      std::vector<int64_t> their_ports = ClaimedPorts(*other);
      for (int64_t port : my_ports) {
        if (std::find(their_ports.begin(), their_ports.end(), port) == their_ports.end()) continue;
        for (const std::string& my_name : AcceptedNames(*mine)) {
          for (const std::string& their_name : AcceptedNames(*other)) {
            for (const NameForm& a : NameForms(my_name)) {
              for (const NameForm& b : NameForms(their_name)) {
                std::string host = HostTaken(a, b);
                if (host.empty()) continue;
                return fmt::format(
                    "server name {} of site {} on port {} loses {} to {} of site {}; nginx would "
                    "serve it by that site's block, without the gate",
                    Quote(my_name), SiteLabel(*mine), port, Quote(host), Quote(their_name),
                    SiteLabel(*other));
              }
            }
          }
        }
      }
    }
  }
  return "";
}

}  // namespace

std::string ServerNameClaimProblem(const Policy& p) {
  // (port, key) -> the site that claims it first and the name it wrote.
  std::map<std::pair<int64_t, std::string>, std::pair<const Site*, std::string>> claims;
  std::vector<const Site*> sites = RenderedSites(p);
  for (const Site* site : sites) {
    std::vector<int64_t> ports = ClaimedPorts(*site);
    std::set<std::string> own;  // a site naming itself twice is its own affair
    for (const std::string& name : AcceptedNames(*site)) {
      for (const NameForm& form : NameForms(name)) {
        std::string key = Key(form);
        if (!own.insert(key).second) continue;
        for (int64_t port : ports) {
          auto [it, fresh] = claims.emplace(std::pair(port, key), std::pair(site, name));
          if (fresh) continue;
          const auto& [first, first_name] = it->second;
          return fmt::format(
              "server name {} of site {} on port {} is also {} of site {}; nginx would serve it "
              "by the first block alone",
              Quote(name), SiteLabel(*site), port, Quote(first_name), SiteLabel(*first));
        }
      }
    }
  }
  return ProtectedNameTaken(sites);
}

namespace {

// What nginx is to do on each port the sites listen on with a request that
// names no site served there: whether a listener there takes TLS (nginx
// then takes TLS on the whole port), and the site that takes every host
// there (the first that names none), if one does.
struct PortPlan {
  bool tls = false;
  const Site* catch_all = nullptr;
};

std::map<int64_t, PortPlan> PlanPorts(const std::vector<const Site*>& rendered) {
  std::map<int64_t, PortPlan> out;
  for (const Site* site : rendered) {
    // As WriteListeners and the redirect server write them.
    for (int64_t port : MainBlockPorts(*site)) out[port].tls |= TLSOn(*site) && port != 80;
    if (RedirectServerDue(*site)) out.emplace(80, PortPlan{});
    if (!AcceptedNames(*site).empty()) continue;
    for (int64_t port : ClaimedPorts(*site)) {
      if (out[port].catch_all == nullptr) out[port].catch_all = site;
    }
  }
  return out;
}

// The names of the policy's sites this tree does not serve (disabled, or
// left out) that would listen on port, less those a served site there
// names too.
std::vector<std::string> UnservedNames(const Policy& p, const std::vector<const Site*>& rendered,
                                       int64_t port) {
  std::vector<std::string> out;
  if (!p.sites) return out;
  auto on_port = [port](const Site& s) {
    const auto ports = ClaimedPorts(s);
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  };
  std::set<std::string> served;
  for (const Site* s : rendered) {
    if (!on_port(*s)) continue;
    for (const std::string& name : AcceptedNames(*s)) {
      for (const NameForm& f : NameForms(name)) served.insert(Key(f));
    }
  }
  std::set<std::string> written;
  for (const auto& s : nginxpolicy::Items(p.sites->items)) {
    if (std::find(rendered.begin(), rendered.end(), &s) != rendered.end() || !on_port(s)) continue;
    for (const std::string& name : AcceptedNames(s)) {
      bool taken = false;
      for (const NameForm& f : NameForms(name)) taken |= served.count(Key(f)) > 0;
      if (!taken && written.insert(name).second) out.push_back(name);
    }
  }
  return out;
}

// Blocks that answer themselves, never proxy, for requests that name no
// site served on their port: an unknown or missing Host, or a site left
// out of this tree. Without them nginx gives such a request to the port's
// first block, and so to that site's backend. A port where a site names no
// host is that site's for every host, but for the hosts of the sites not
// served, which are refused there by name (named); on every other port the
// block takes every host (unnamed). 444 closes a plain connection without a
// byte; over TLS a handshake naming no site is refused, and a request on a
// connection made for another site gets 421, which tells a client that
// reuses connections across names to open one of its own.
std::string renderDefaultServers(const RenderState& st, const std::vector<const Site*>& rendered,
                                 bool named) {
  std::string out;
  for (const auto& [port, plan] : PlanPorts(rendered)) {
    if ((plan.catch_all != nullptr) != named) continue;
    std::string names;
    if (named) {
      for (const std::string& n : UnservedNames(st.policy, rendered, port)) names += " " + n;
      if (names.empty()) continue;
    }
    out += fmt::format("server {{\n    listen {}{};\n", port, plan.tls ? " ssl" : "");
    if (!names.empty()) out += fmt::format("    server_name{};\n", names);
    out += plan.tls ? "    ssl_reject_handshake on;\n    return 421;\n" : "    return 444;\n";
    out += "}\n\n";
  }
  return out;
}

}  // namespace

// A port's default, for the requests naming none of its blocks, is the
// first block nginx reads on it unless a block says default_server. The
// tree says it nowhere, so the host's own configuration may name its
// default (Debian's stock site does, on port 80) without the two clashing,
// and such an operator's block then answers there; elsewhere the tree's
// order decides: first the refusing blocks of the ports no site takes
// whole, then the sites naming no host (each the first on the ports it
// takes), then the others, and last the blocks refusing by name.
std::string renderSitesConf(RenderState& st) {
  const std::vector<const Site*> rendered = RenderedSites(st.policy);
  // Rendered in the policy's order all the same: rule ids and warnings
  // follow it.
  std::string nameless, named;
  for (const Site* s : rendered) {
    (AcceptedNames(*s).empty() ? nameless : named) += renderSite(st, *s) + "\n";
  }
  std::string out = renderDefaultServers(st, rendered, false) + nameless + named +
                    renderDefaultServers(st, rendered, true);
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace nv::nginxrender
