#include "apply/acme.h"

#include <openssl/x509v3.h>

#include <algorithm>

#include "apply/apply.h"
#include "apply/journal.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/handler.h"
#include "nginxrender/nginx_runner.h"
#include "nginxrender/render.h"
#include "nginxrender/text.h"
#include "vhostctl/dns/dns.h"

namespace nv::apply {
namespace {

using commands::CommandResult;
using nlohmann::json;

constexpr std::size_t kCertbotOutputLimit = 8000;

std::string Str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<json> DecodePayload(const std::string& payload) {
  if (TrimSpace(payload).empty()) return json::object();
  auto j = ::nv::json::Parse(payload);
  if (!j) return Fail(j.error());
  if (j->is_null()) return json::object();
  if (!j->is_object()) return Fail(Error("payload: want object"));
  return json(*j);
}

std::string NormalName(std::string_view n) {
  std::string s = LowerASCII(TrimSpace(n));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The DNS names of a certificate, lower case; its common name when it has
// none.
std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> out;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type != GEN_DNS) continue;
    const auto* s = g->d.dNSName;
    out.push_back(NormalName(std::string_view(reinterpret_cast<const char*>(s->data),
                                              static_cast<std::size_t>(s->length))));
  }
  GENERAL_NAMES_free(sans);
  if (!out.empty()) return out;
  char cn[256];
  const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn,
                                          static_cast<int>(sizeof cn));
  if (n > 0) out.push_back(NormalName(std::string_view(cn, static_cast<std::size_t>(n))));
  return out;
}

// The names (", " joined) that the chain's leaf does not serve; all of them
// when it does not parse. A wildcard asked for must be in the certificate
// as such.
std::string NamesNotCovered(const std::string& chain_pem, const std::vector<std::string>& names) {
  auto cert = crypto::ParseCertificatePem(chain_pem);
  const std::vector<std::string> dns = cert ? DnsNames(cert->get()) : std::vector<std::string>{};
  std::string out;
  for (const auto& n : names) {
    const std::string host = NormalName(n);
    bool covered = false;
    if (cert && !host.empty()) {
      covered = host.starts_with("*.")
                    ? std::find(dns.begin(), dns.end(), host) != dns.end()
                    : X509_check_host(cert->get(), host.data(), host.size(), 0, nullptr) == 1;
    }
    if (!covered) out += (out.empty() ? "" : ", ") + host;
  }
  return out;
}

}  // namespace

// The renderer's slug, so the pair installed here is the one the site's
// server block names.
std::string SiteSlug(const nginxpolicy::Site& site) { return nginxrender::siteMaintSlug(site); }

bool ValidHostName(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool PlainEmail(std::string_view email) {
  const std::size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos ||
      email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  for (char c : email.substr(0, at)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f ||
        std::string_view("\"(),:;<>[\\]").find(c) != std::string_view::npos) {
      return false;
    }
  }
  std::string_view domain = email.substr(at + 1);
  return !domain.starts_with("*.") && domain.find('.') != std::string_view::npos &&
         ValidHostName(domain);
}

bool customCertValidForNames(const std::string& certs_dir,
                             const std::optional<nginxpolicy::SiteTLS>& tls,
                             const std::vector<std::string>& names, int64_t now_unix) {
  if (!tls || !tls->enable) return false;
  // A name that is not one file name could reach a file outside the directory.
  const std::string cert_name(TrimSpace(tls->certificate));
  if (!IsSafeName(cert_name)) return false;
  auto pem = ReadFile(certs_dir + "/" + cert_name + ".crt");
  if (!pem) return false;
  auto cert = crypto::ParseCertificatePem(*pem);
  if (!cert) return false;
  auto not_after = crypto::CertificateNotAfterUnix(cert->get());
  if (!not_after || *not_after - now_unix <= 15 * 86400) return false;
  for (const auto& n : names) {
    const std::string host = LowerASCII(TrimSpace(n));
    if (host.empty()) return false;
    if (X509_check_host(cert->get(), host.data(), host.size(), 0, nullptr) != 1) return false;
  }
  return true;
}

Acme::Acme(const Host& host, AcmeDeps deps)
    : d_(std::move(deps)), runner_(host.runner), clock_(host.clock), files_(host.files) {}

std::string Acme::resolveAcmeEmail(const std::string& given) const {
  std::string e(TrimSpace(given));
  if (!e.empty()) return e;
  return std::string(TrimSpace(d_.cfg.acme.email));
}

CommandResult Acme::acmePreflight(const Context& ctx, const std::string& command_id,
                                  const std::string& payload) {
  commands::Handling h(ctx, d_.p, {"acme_preflight", command_id, payload}, runner_,
                       commands::HookReport::kEngineHook);
  if (h.TakenOver()) return h.Outcome();
  commands::Report d = commands::Report::Builtin();
  auto pl = DecodePayload(payload);
  if (!pl) return d.Fail("payload", pl.error());
  const std::string token(TrimSpace(Str(*pl, "token")));
  if (token.empty() || token.size() > 128 || token.find_first_of("/\\.") != std::string::npos) {
    return d.Fail("payload", "token required (1-128 chars, no path separators or dots)");
  }
  for (char c : token) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
      return d.Fail("payload", "token must be alphanumeric, underscore, or hyphen");
    }
  }
  const std::string dir = d_.p.AcmeWebrootDir() + "/.well-known/acme-challenge";
  if (auto s = MkdirAll(dir, 0755); !s) return d.Fail("webroot", s.error());
  const std::string path = dir + "/" + token;
  if (auto s = files_.WriteAtomic(path, token + "\n", 0644); !s) {
    return d.Fail("write", s.error());
  }
  d["token"] = token;
  d["path"] = path;
  d["url_path"] = "/.well-known/acme-challenge/" + token;
  d["body"] = token + "\n";

  std::string host(TrimSpace(Str(*pl, "host")));
  if (host.empty()) {
    if (auto policy = loadPolicy(d_.p.CurrentBundle()); policy && policy->sites) {
      for (const auto& s : nginxpolicy::Items(policy->sites->items)) {
        if (!s.enable) continue;
        if (!TrimSpace(s.primary_host).empty()) {
          host = TrimSpace(s.primary_host);
          break;
        }
        const auto& names = nginxpolicy::Items(s.server_names);
        if (!names.empty() && !TrimSpace(names[0]).empty()) {
          host = TrimSpace(names[0]);
          break;
        }
      }
    }
    if (host.empty()) host = "localhost";
  }
  vhostctl::dns::ACMESelfCheckOptions o;
  o.Token = token;
  o.Host = host;
  o.Targets = {"127.0.0.1"};
  o.Port = d_.selfcheck_port;
  auto check = vhostctl::dns::LocalACMESelfCheck(ctx, files_, o);
  if (!check) {
    d["local_selfcheck"] = {{"ok", false}, {"error", check.error().message()}};
  } else {
    json checks = json::array();
    for (const auto& c : check->Checks) {
      ::nv::json::OrderedJson oj = c;
      checks.push_back(json(oj));
    }
    d["local_selfcheck"] = {{"ok", check->OK},
                            {"host", check->Host},
                            {"checks", checks},
                            {"status", check->Checks.empty() ? 0 : check->Checks[0].Status},
                            {"matched", check->OK}};
  }
  return d.Result(true);
}

CommandResult Acme::acmeIssue(const Context& ctx, const std::string& command_id,
                              const std::string& payload) {
  commands::Handling h(ctx, d_.p, {"acme_issue", command_id, payload}, runner_,
                       commands::HookReport::kEngineHook);
  if (h.TakenOver()) return h.Outcome();
  commands::Report d = commands::Report::Builtin();
  auto pl = DecodePayload(payload);
  if (!pl) return d.Fail("payload", pl.error());
  const std::string site_id(TrimSpace(Str(*pl, "site_id")));
  const std::string site_name(TrimSpace(Str(*pl, "site_name")));
  if (site_id.empty() && site_name.empty()) {
    return d.Fail("payload", "site_name or site_id required");
  }
  auto policy = loadPolicy(d_.p.CurrentBundle());
  if (!policy) return d.Fail("load_policy", policy.error());
  auto wanted = [&](const nginxpolicy::Site& s) {
    return (!site_id.empty() && s.id == site_id) || (!site_name.empty() && s.name == site_name);
  };
  // Only a site nginx serves gets a pair: the pair of a site the renderer
  // left out (disabled, or its slug already another site's) would be named
  // by no server block, or by the other site's.
  const nginxpolicy::Site* site = nullptr;
  for (const nginxpolicy::Site* s : nginxrender::RenderedSites(*policy)) {
    if (wanted(*s)) {
      site = s;
      break;
    }
  }
  if (!site) {
    if (policy->sites) {
      for (const auto& s : nginxpolicy::Items(policy->sites->items)) {
        if (!wanted(s)) continue;
        d["site_name"] = s.name;
        d["site_id"] = s.id;
        d["slug"] = SiteSlug(s);
        return d.Fail("site", fmt::format("site {} is not served by this node's configuration "
                                          "(disabled, sites off, or its slug {} is another site's)",
                                          Quote(s.id.empty() ? s.name : s.id), Quote(SiteSlug(s))));
      }
    }
    return d.Fail("site", "site not found in applied bundle");
  }
  const std::string slug = SiteSlug(*site);
  d["site_name"] = site->name;
  d["site_id"] = site->id;
  d["slug"] = slug;

  std::vector<std::string> site_names;
  for (const auto& n : nginxpolicy::Items(site->server_names)) site_names.push_back(NormalName(n));
  std::vector<std::string> names;
  if (auto it = pl->find("names"); it != pl->end() && it->is_array() && !it->empty()) {
    for (const auto& n : *it) {
      if (!n.is_string()) return d.Fail("payload", "names: want list of texts");
      names.push_back(n.get<std::string>());
    }
  } else {
    names = nginxpolicy::Items(site->server_names);
  }
  // The names reach certbot's argument list and a file path.
  for (const auto& n : names) {
    const std::string norm = NormalName(n);
    if (!ValidHostName(norm)) return d.Fail("payload", "invalid host name " + Quote(n));
    if (std::find(site_names.begin(), site_names.end(), norm) == site_names.end()) {
      return d.Fail("payload", "host name " + Quote(n) + " is not a server name of the site");
    }
  }
  const std::string given(TrimSpace(Str(*pl, "email")));
  if (!given.empty() && !PlainEmail(given)) {
    return d.Fail("payload", "email must be a plain address");
  }

  auto dns = dnscheck::CheckARecords(ctx, names, d_.resolver);
  // A stop cut the lookups short: the names that answered first are not
  // the site's, neither for certbot nor for a custom certificate's skip.
  if (auto ended = ctx.Err()) return d.Fail("dns", Wrap(*ended, "host name lookups"));
  json dns_detail = json::array();
  for (const auto& r : dns) {
    dns_detail.push_back({{"name", r.name}, {"ok", r.ok}, {"addrs", r.addrs}, {"error", r.error}});
  }
  d["dns"] = dns_detail;
  auto excluded = dnscheck::ExcludedNames(dns);
  d["excluded"] = excluded.empty() ? json(nullptr) : json(excluded);
  auto resolved = dnscheck::ResolvedNames(dns);
  if (resolved.empty()) return d.Fail("dns", "no hostnames resolved via A @8.8.8.8");
  d["names"] = resolved;
  const std::string email = resolveAcmeEmail(given);

  const int64_t now = UnixSeconds(clock_.Now());
  const bool force = pl->value("force", false) == true;
  if (!force && customCertValidForNames(d_.p.CertsDir(), site->tls, resolved, now)) {
    d["skipped"] = "custom_valid";
    return d.Done("skip");
  }
  CommandResult issued = runCertbotAndInstall(ctx, email, resolved, d, slug);
  if (issued.success && d_.stamps.set) {
    d_.stamps.set(slug, UnixSeconds(clock_.Now()));
    // A failed save is not the command's failure: the next save writes
    // the whole state again.
    if (d_.stamps.save) (void)d_.stamps.save();
  }
  return issued;
}

CommandResult Acme::runCertbotAndInstall(const Context& ctx, const std::string& email,
                                         const std::vector<std::string>& names, commands::Report& d,
                                         const std::string& slug) {
  auto certbot = runner_.Find("certbot");
  if (!certbot) {
    return d.Fail("certbot",
                  "certbot not found on PATH; palisor-telemetry Depends on certbot — restore with: "
                  "apt-get install -y certbot");
  }
  d["certbot"] = *certbot;
  const std::string webroot = d_.p.AcmeWebrootDir();
  if (auto s = MkdirAll(webroot + "/.well-known/acme-challenge", 0755); !s) {
    return d.Fail("webroot", s.error());
  }
  for (const auto& dir : {d_.p.CertbotConfigDir(), d_.p.CertbotWorkDir(), d_.p.CertbotLogsDir()}) {
    if (auto s = MkdirAll(dir, 0755); !s) return d.Fail("certbot_dirs", s.error());
  }
  d["certbot_config_dir"] = d_.p.CertbotConfigDir();
  // One lineage per site, named by its slug: certbot would otherwise name a
  // new lineage after the first name and refuse (or miss) it once the site's
  // names grow, shrink or change order. The name becomes a directory below
  // live/, so "." and ".." cannot be one.
  if (slug.empty() || slug == "." || slug == "..") {
    return d.Fail("certbot", "site has no usable certificate name (slug " + Quote(slug) + ")");
  }
  std::vector<std::string> argv = {*certbot, "certonly", "--non-interactive", "--agree-tos"};
  if (email.empty()) {
    argv.push_back("--register-unsafely-without-email");
  } else {
    argv.push_back("--email=" + email);
  }
  for (std::string a :
       {std::string("--webroot"), "--webroot-path=" + webroot,
        "--config-dir=" + d_.p.CertbotConfigDir(), "--work-dir=" + d_.p.CertbotWorkDir(),
        "--logs-dir=" + d_.p.CertbotLogsDir(), "--cert-name=" + slug, std::string("--expand")}) {
    argv.push_back(std::move(a));
  }
  for (const auto& n : names) argv.push_back("--domains=" + n);
  exec::Spec spec{
      .argv = argv, .capture = exec::Capture::kCombined, .max_output = kCertbotOutputLimit + 1};
  exec::Output out = runner_.Run(ctx.WithTimeout(d_.certbot_limit), spec);
  std::string text = out.out;
  if (text.size() > kCertbotOutputLimit || out.out_truncated) {
    text.resize(std::min(text.size(), kCertbotOutputLimit));
    text += "…(truncated)";
  }
  d["certbot_output"] = text;
  if (out.error) return d.Fail("certbot", *out.error);

  const std::string live = d_.p.CertbotConfigDir() + "/live/" + slug;
  auto chain = ReadFile(live + "/fullchain.pem");
  if (!chain) {
    d["live_dir"] = live;
    return d.Fail("copy", "read fullchain: " + chain.error().message());
  }
  auto key = ReadFile(live + "/privkey.pem");
  if (!key) return d.Fail("copy", "read privkey: " + key.error().message());
  // certbot answers "not yet due" with success and leaves the lineage as it
  // was: its pair is installed only when it serves every name asked for.
  if (std::string missing = NamesNotCovered(*chain, names); !missing.empty()) {
    d["live_dir"] = live;
    return d.Fail("copy", "lineage certificate does not cover " + missing);
  }
  const std::string le = d_.p.CertsDir() + "/le";
  if (auto s = MkdirAll(le, 0755); !s) return d.Fail("install", s.error());
  const std::string crt_path = le + "/" + slug + ".crt", key_path = le + "/" + slug + ".key";
  // Through the journal, so a crash between the two files leaves the
  // recovery what the pair was; each file replaced through a new file and
  // a rename, which never follows a link put where the pair goes.
  certpolicy::Certificates pair{{{.name = slug, .cert_pem = *chain, .key_pem = *key}}};
  const config::Nginx ng = d_.cfg.ResolvedNginx(d_.p);
  // Whether nginx runs as the pair changes: a restart of the host before
  // the change ends must not start an nginx that an operator stopped.
  auto nginx_runs = [&]() -> std::optional<bool> {
    auto v = nginxrender::RunNginx(ctx, ng.bin, {"-V"}, runner_);
    if (!v.Ok() || v.Skipped) return std::nullopt;
    return MasterRan(ReadLayout(v.Output, ng.reload_args), v.Bin);
  };
  if (CertInstall inst =
          installCertsJournaled(files_, d_.p, ReadBootID(d_.boot_id_file), nginx_runs, le, pair);
      inst.error) {
    return d.Fail("install", *inst.error);
  }
  d["installed_crt"] = crt_path;
  d["installed_key"] = key_path;

  if (auto s = nginxrender::CheckTestArgs(ng.validate_args); !s) {
    return d.Fail("nginx_t", s.error());
  }
  if (auto s = CheckNginxVerb(ng.reload_args, "s", "reload_args"); !s) {
    return d.Fail("reload", s.error());
  }
  auto t = nginxrender::RunNginx(ctx, ng.bin, ng.validate_args, runner_);
  if (t.Skipped) {
    d["reload_skipped"] = true;
    return d.Done("reload");
  }
  if (!t.Ok()) {
    d.Phase("nginx_t");
    d["validate_output"] = t.Output;
    return d.Result(false);
  }
  auto r = nginxrender::RunNginx(ctx, ng.bin, ng.reload_args, runner_);
  d.Phase("reload");
  if (!r.Ok()) {
    d["reload_output"] = r.Output;
    return d.Result(false);
  }
  d["reload_skipped"] = false;
  return d.Result(true);
}

}  // namespace nv::apply
