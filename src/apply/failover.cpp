#include "apply/failover.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <set>

#include "apply/apply.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "nginxrender/render.h"

namespace nv::apply {
namespace {

constexpr int64_t kThrottleSeconds = 86400;

std::string NameText(const X509_NAME* name) {
  char* s = X509_NAME_oneline(name, nullptr, 0);
  if (s == nullptr) return {};
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

Result<crypto::X509Ptr> ReadCert(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem) return Fail(pem.error());
  return crypto::ParseCertificatePem(*pem);
}

// Why an issuance failed, for the log: its error, else the step that
// failed with the last line nginx wrote (a failed test or reload sets no
// error of its own).
std::string FailureReason(const nlohmann::json& d) {
  auto text = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (std::string e = text("error"); !e.empty()) return e;
  std::string out = text("validate_output");
  if (out.empty()) out = text("reload_output");
  std::string_view last = TrimSpace(out);
  if (auto nl = last.rfind('\n'); nl != std::string_view::npos) last.remove_prefix(nl + 1);
  std::string phase = text("phase");
  if (phase.empty()) phase = "issuance";
  return last.empty() ? phase + " failed" : phase + ": " + std::string(last);
}

}  // namespace

bool PairMatches(const std::string& crt_path, const std::string& key_path) {
  auto crt = ReadFile(crt_path);
  auto key = ReadFile(key_path);
  return crt && key && crypto::LoadX509KeyPair(*crt, *key).has_value();
}

int CertDaysLeft(const std::string& path, int64_t now_unix) {
  auto cert = ReadCert(path);
  if (!cert) return -1;
  auto not_after = crypto::CertificateNotAfterUnix(cert->get());
  if (!not_after) return -1;
  // Integer division truncates toward zero: a pair expired for less than a
  // day still counts 0.
  return static_cast<int>((*not_after - now_unix) / 86400);
}

bool CertSelfSigned(const std::string& path) {
  auto cert = ReadCert(path);
  if (!cert) return false;
  return NameText(X509_get_issuer_name(cert->get())) ==
         NameText(X509_get_subject_name(cert->get()));
}

bool FailoverIssueDue(bool custom, int days_left, bool self_signed) {
  if (days_left < 0) return !custom;
  if (days_left < 15) return custom ? !self_signed : true;
  // With a valid custom certificate a placeholder is harmless: the site
  // serves its own certificate.
  return !custom && self_signed;
}

int64_t Backoff::Delay(int failures) const {
  int64_t d = first;
  for (int i = 1; i < failures && d < max; ++i) d *= 2;
  return std::min(d, max);
}

FailoverRenewer::FailoverRenewer(std::shared_ptr<Acme> acme, PolicyLoader load)
    : acme_(std::move(acme)), load_(load ? std::move(load) : PolicyLoader(loadPolicy)) {}

Result<std::shared_ptr<const nginxpolicy::Policy>> FailoverRenewer::CurrentPolicy() {
  const std::string path = acme_->deps().p.CurrentBundle();
  struct stat st {};
  std::optional<FileIdentity> id;
  if (::stat(path.c_str(), &st) == 0) {
    id = FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    if (cached_ && cached_id_ == id) return cached_;
  }
  cached_.reset();
  cached_id_.reset();
  auto policy = load_(path);
  if (!policy) return Fail(policy.error());
  cached_ = std::make_shared<const nginxpolicy::Policy>(std::move(*policy));
  cached_id_ = id;
  return cached_;
}

Status FailoverRenewer::MaybeRenewFailoverSites(const Context& ctx) {
  const AcmeDeps& d = acme_->deps();
  auto policy = CurrentPolicy();
  if (!policy) return Fail(policy.error());
  if (!(*policy)->sites) return {};
  auto log = [&](const std::string& line) {
    if (d.log) d.log->Print(line);
  };
  const int64_t now = UnixSeconds(acme_->clock().Now());
  bool stamped = false;
  std::set<std::string> failover_slugs;
  // The sites due, those whose standby pair is broken first: nginx's test
  // fails on a broken pair, so every issuance before its repair would fail.
  std::vector<const nginxpolicy::Site*> due;
  std::size_t broken = 0;
  // Only sites nginx serves: a site the renderer left out for its slug
  // would replace the pair of the site that has it.
  for (const nginxpolicy::Site* s : nginxrender::RenderedSites(**policy)) {
    const nginxpolicy::Site& site = *s;
    if (!site.ssl_failover || !site.tls || !site.tls->enable) continue;
    const std::string slug = SiteSlug(site);
    // No server block names the pair of a site without id and name.
    if (slug.empty()) continue;
    failover_slugs.insert(slug);
    if (ctx.Done()) continue;
    if (std::optional<int64_t> last = d.stamps.get ? d.stamps.get(slug) : std::nullopt;
        last && now - *last < kThrottleSeconds) {
      continue;
    }
    if (auto f = failures_.find(slug); f != failures_.end() && now < f->second.not_before) {
      continue;
    }
    const std::vector<std::string>& names = nginxpolicy::Items(site.server_names);
    const bool custom = customCertValidForNames(d.p.CertsDir(), site.tls, names, now);
    const std::string pair = d.p.CertsDir() + "/le/" + slug;
    const int days = CertDaysLeft(pair + ".crt", now);
    const bool self_signed = days >= 0 && CertSelfSigned(pair + ".crt");
    // A certificate beside a key that is not its own looks fresh, yet nginx
    // cannot load it.
    if (days >= 0 && !PairMatches(pair + ".crt", pair + ".key")) {
      due.insert(due.begin() + static_cast<long>(broken++), s);
      continue;
    }
    if (FailoverIssueDue(custom, days, self_signed)) due.push_back(s);
  }
  for (const nginxpolicy::Site* s : due) {
    if (ctx.Done()) break;
    const nginxpolicy::Site& site = *s;
    const std::string slug = SiteSlug(site);
    const std::vector<std::string>& names = nginxpolicy::Items(site.server_names);

    // A site may have only an id.
    const std::string& label = site.name.empty() ? site.id : site.name;
    commands::Report detail(nlohmann::json{{"engine", "builtin"}, {"trigger", "failover_timer"}});
    std::vector<std::string> resolved;
    // The names reach certbot's argument list and a file path.
    for (auto& n : dnscheck::ResolvedNames(dnscheck::CheckARecords(ctx, names, d.resolver))) {
      if (ValidHostName(n)) resolved.push_back(std::move(n));
    }
    // A stop cut the lookups short: what answered first is not the site's
    // names, and an attempt now would stamp the site for a day or count a
    // failure the next run would wait out.
    if (ctx.Done()) break;
    Failures& f = failures_[slug];
    if (resolved.empty()) {
      log(fmt::format("acme failover skip {}: no DNS A records", label));
      ++f.dns;
      f.not_before = now + kDnsBackoff.Delay(f.dns);
      continue;
    }
    f.dns = 0;
    const commands::CommandResult issued =
        acme_->runCertbotAndInstall(ctx, acme_->resolveAcmeEmail(""), resolved, detail, slug);
    // Nor does a stop during certbot count as the site's attempt.
    if (ctx.Done() && !issued.success) break;
    if (d.stamps.set) d.stamps.set(slug, now);
    stamped = true;
    if (issued.success) {
      failures_.erase(slug);
      log(fmt::format("acme failover issue {} ok", label));
    } else {
      ++f.issue;
      f.not_before = now + kIssueBackoff.Delay(f.issue);
      log(fmt::format("acme failover issue {} failed: {}", label, FailureReason(issued.detail)));
    }
  }
  std::erase_if(failures_, [&](const auto& e) { return !failover_slugs.contains(e.first); });
  if (stamped && d.stamps.save) return d.stamps.save();
  return {};
}

}  // namespace nv::apply
