/*
 * Implements the vhost-control service. withDefaults fills each absent collaborator with a default
 * built on the given clock, and New wraps the result in a Service. Validate runs the model
 * validator on a bundle and/or site, certificate checks on enabled sites through
 * validateBundleCerts and validateSiteCert, and an optional DNS check. Plan validates, reads live
 * state when none is given, diffs, audits blocking drift and attaches certificate reports.
 * Collaborator failures come back wrapped by NewPhaseError with a phase name, while findings stay
 * inside the results.
 */
#include "vhostctl/service.h"

#include <unordered_set>

#include "base/text.h"
#include "vhostctl/from_policy.h"

namespace nv::vhostctl {
namespace {

// Only errors make a report block; warnings, such as the one in an unresolved report, do not.
bool HasErrors(const certs::Report& r) { return !r.Errors.empty(); }

// The trailing dot is cut before lowercasing and trimming. "Shop.Example." becomes "shop.example",
// but in "a.example. " the dot is not last, so it survives the trim.
std::string NormalizeName(std::string_view name) {
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return std::string(TrimSpace(LowerASCII(n)));
}

}  // namespace

Dependencies withDefaults(Dependencies d, const nv::Clock& clock) {
  if (!d.ModelValidator) d.ModelValidator = std::make_shared<model::NopValidator>();
  if (!d.Renderer) {
    d.Renderer = std::make_shared<render::BundleRenderer>(render::DefaultOptions(), clock);
  }
  if (!d.LiveReader) d.LiveReader = std::make_shared<live::NopReader>(clock);
  // Reads d.Renderer after its default was set above, so the caller's renderer or the default one
  // feeds the hash engine. Placed before the renderer default, it would receive null.
  if (!d.Differ) d.Differ = std::make_shared<differ::HashEngine>(d.Renderer, clock);
  if (!d.Reconciler) d.Reconciler = std::make_shared<reconcile::ActionEngine>();
  if (!d.Runtime) d.Runtime = std::make_shared<runtime::NopController>();
  if (!d.Backups) d.Backups = std::make_shared<backup::NopStore>();
  if (!d.CertValidator) {
    d.CertValidator = std::make_shared<certs::FileValidator>(certs::NewFileValidator(clock));
  }
  if (!d.DNSChecker) d.DNSChecker = std::make_shared<dns::ResolverChecker>();
  if (!d.Audit) d.Audit = std::make_shared<audit::NopLogger>();
  if (!d.Lock) d.Lock = std::make_shared<lock::NopManager>();
  if (!d.PanelState) d.PanelState = std::make_shared<panelstate::NopWriter>();
  return d;
}

Service New(Dependencies deps, const nv::Clock& clock) {
  return Service(withDefaults(std::move(deps), clock), clock);
}

Error NewPhaseError(std::string_view phase, std::string_view message,
                    const std::optional<Error>& cause) {
  if (!cause) return Errorf("vhostctl: {}: {}", phase, message);
  return Error(fmt::format("vhostctl: {}: {}: {}", phase, message, cause->message()), cause->code(),
               cause->sys_errno());
}

std::vector<std::string> bundleHostnames(const model::Bundle& bundle) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& site : bundle.Sites) {
    if (!site.Enabled) continue;
    for (const auto& n : site.ServerNames) {
      std::string name = NormalizeName(n);
      // The set catches repeats after normalisation, and the vector keeps first-seen order.
      // "Shop.Example." and "shop.example" yield a single "shop.example".
      if (name.empty() || !seen.insert(name).second) continue;
      out.push_back(std::move(name));
    }
  }
  return out;
}

Result<std::optional<certs::Report>> Service::validateSiteCert(const Context& ctx,
                                                               const model::Bundle* bundle,
                                                               bool skip, const model::Site& site) {
  // Empty optional means no report at all, which differs from an error.
  if (skip) return std::optional<certs::Report>();
  auto [cert_path, key_path] = CertPathsForSite(bundle, site.ID);
  // No resolved paths: a site without a certificate name is plain and gets no report. A named one
  // gets an "unknown" report carrying only a warning, so it never blocks.
  if (cert_path.empty() && key_path.empty()) {
    if (site.Certificate.Name.empty()) return std::optional<certs::Report>();
    certs::Report r;
    r.AppID = site.ID;
    r.Status = "unknown";
    r.CheckedAt = clock_.Now();
    r.Warnings.push_back("certificate paths not resolved for validation");
    return std::optional<certs::Report>(std::move(r));
  }
  certs::Request req;
  req.AppID = site.ID;
  // Falls back to the server names when the certificate lists no hostnames.
  req.Hosts = site.Certificate.Hostnames.empty() ? site.ServerNames : site.Certificate.Hostnames;
  req.CertPath = cert_path;
  req.KeyPath = key_path;
  auto report = deps_.CertValidator->Validate(ctx, req);
  // Only a validator failure is an error; problems found in the files come back inside the report.
  if (!report) return Fail(report.error());
  return std::optional<certs::Report>(std::move(*report));
}

Service::CertOutcome Service::validateBundleCerts(const Context& ctx, const model::Bundle* bundle,
                                                  bool skip) {
  CertOutcome out;
  // Skipping or a null bundle yields an empty outcome with no error and nothing blocking.
  if (skip || bundle == nullptr) return out;
  for (const auto& site : bundle->Sites) {
    if (!site.Enabled) continue;
    // skip is passed as false because skipping was already handled above.
    auto report = validateSiteCert(ctx, bundle, false, site);
    if (!report) {
      // Stops at the first failure but keeps the reports gathered so far. Validate discards them,
      // while Plan uses them.
      out.error = report.error();
      return out;
    }
    if (!*report) continue;
    out.blocking = out.blocking || HasErrors(**report);
    out.reports.push_back(std::move(**report));
  }
  return out;
}

Result<ValidationResult> Service::Validate(const Context& ctx, const model::Bundle* bundle,
                                           const model::Site* site,
                                           const std::vector<std::string>* expected_addrs,
                                           bool skip_certs, bool check_dns) {
  if (bundle == nullptr && site == nullptr) {
    return Fail(Error("vhostctl: bundle or site is required"));
  }
  ValidationResult out;
  if (bundle != nullptr) {
    auto r = deps_.ModelValidator->ValidateBundle(ctx, bundle);
    if (!r) return Fail(NewPhaseError("validate", "validate bundle", r.error()));
    out.Bundle = std::move(*r);
    auto certs = validateBundleCerts(ctx, bundle, skip_certs);
    if (certs.error) return Fail(NewPhaseError("certs", "cert validation", certs.error));
    out.Certs = std::move(certs.reports);
    out.CertBlocking = certs.blocking;
  }
  if (site != nullptr) {
    auto r = deps_.ModelValidator->ValidateSite(ctx, site);
    if (!r) return Fail(NewPhaseError("validate", "validate site", r.error()));
    out.Site = std::move(*r);
    // With a bundle present, the site's certificate is not checked separately; only the bundle's
    // enabled sites are.
    if (bundle == nullptr) {
      auto report = validateSiteCert(ctx, nullptr, skip_certs, *site);
      if (!report) return Fail(NewPhaseError("certs", "cert validation", report.error()));
      if (*report) {
        out.CertBlocking = out.CertBlocking || HasErrors(**report);
        out.Certs.push_back(std::move(**report));
      }
    }
  }
  // DNS is checked when asked for or when expected addresses are given, either one alone being
  // enough.
  if (!check_dns && expected_addrs == nullptr) return out;
  // A site's names are passed as written, while a bundle's go through bundleHostnames. When both
  // are given, the site's names win.
  std::vector<std::string> hosts = site != nullptr ? site->ServerNames : bundleHostnames(*bundle);
  // Gives the checker a reference to an empty list when no expected addresses were passed.
  static const std::vector<std::string> kNone;
  auto dns = deps_.DNSChecker->Check(ctx, hosts, expected_addrs ? *expected_addrs : kNone);
  if (!dns) return Fail(NewPhaseError("validate", "dns check", dns.error()));
  out.DNS = std::move(*dns);
  return out;
}

Result<PlanResult> Service::Plan(const Context& ctx, const model::Bundle* bundle,
                                 const live::Snapshot* snapshot) {
  if (bundle == nullptr) return Fail(Error("vhostctl: bundle is required"));
  PlanResult plan;
  auto validation = deps_.ModelValidator->ValidateBundle(ctx, bundle);
  if (!validation) return Fail(NewPhaseError("validate", "validate bundle", validation.error()));
  plan.Validation = std::move(*validation);

  std::optional<live::Snapshot> read;
  // read owns the snapshot it fetches, so the pointer stays valid through the diff.
  if (snapshot == nullptr) {
    auto s = deps_.LiveReader->Read(ctx);
    if (!s) return Fail(NewPhaseError("validate", "read live state", s.error()));
    read = std::move(*s);
    snapshot = &*read;
  }
  auto drift = deps_.Differ->Diff(ctx, bundle, snapshot);
  if (!drift) return Fail(NewPhaseError("validate", "diff live state", drift.error()));
  plan.Drift = std::move(*drift);

  // Only blocking drift is audited, and an Emit failure is ignored.
  if (differ::HasBlockingDrift(plan.Drift)) {
    audit::Event e;
    e.Type = "drift_detected";
    e.Timestamp = clock_.Now();
    e.Result = "detected";
    e.Details["entries"] = std::to_string(plan.Drift.Entries.size());
    (void)deps_.Audit->Emit(ctx, e);  // the plan stands whether or not the trail took it
  }
  // The outcome's error is ignored, so a failing certificate validator leaves the reports gathered
  // before it, or none.
  plan.Certs = validateBundleCerts(ctx, bundle, false).reports;
  return plan;
}

void to_json(json::OrderedJson& j, const ValidationResult& v) {
  // Each key appears only when set, so an empty result encodes as {}.
  j = json::OrderedJson::object();
  if (v.Bundle) j["bundle"] = *v.Bundle;
  if (v.Site) j["site"] = *v.Site;
  if (!v.Certs.empty()) j["certs"] = v.Certs;
  if (!v.DNS.empty()) j["dns"] = v.DNS;
  if (v.CertBlocking) j["cert_blocking"] = true;
}

}  // namespace nv::vhostctl
