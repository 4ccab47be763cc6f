// Which engine applies a bundle: the apply_config hook, the vhost-control
// write road, or the builtin apply with the vhost-control shadow beside it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apply/apply.h"
#include "apply/certs.h"
#include "apply/committed_render.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "vhostctl/certs/certs.h"
#include "vhostctl/from_policy.h"
#include "vhostctl/reconcile/reconcile.h"
#include "vhostctl/service.h"

namespace nv::apply {
namespace {

using commands::CommandResult;
using nlohmann::json;

// A vhost-control record as a detail value.
template <typename T>
json ToDetail(const T& v) {
  ::nv::json::OrderedJson o = v;
  return json(o);
}

template <typename T>
json ListToDetail(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  json out = json::array();
  for (const auto& it : items) out.push_back(ToDetail(it));
  return out;
}

// "{k: v, ...}" with the keys in order; "{}" for an absent record.
std::string Readable(const json& rec) {
  if (!rec.is_object()) return "{}";
  std::string out = "{";
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    if (it != rec.begin()) out += " ";
    out += it.key() + ":" + (it->is_string() ? it->get<std::string>() : it->dump());
  }
  return out + "}";
}

// Judges the bundle's own pairs where the bundle carries them, as write mode
// sees them once installed (a key is always installed 0600, so its file mode
// is no question), and the files on disk for every other certificate. After
// a failed apply the disk holds the restored earlier pairs, which say
// nothing about the bundle.
class BundlePairValidator : public vhostctl::certs::Validator {
 public:
  BundlePairValidator(std::shared_ptr<vhostctl::certs::Validator> inner,
                      const std::string& certs_dir,
                      const std::optional<certpolicy::Certificates>& certs)
      : inner_(std::move(inner)) {
    if (!certs) return;
    // As the installation goes: in order, the later pair of a name winning,
    // and nothing from the first invalid item on.
    for (const auto& c : certs->items) {
      if (!c.Valid()) break;
      pairs_[{JoinPath({certs_dir, c.name + ".crt"}), JoinPath({certs_dir, c.name + ".key"})}] = {
          WithNewline(c.cert_pem), WithNewline(c.key_pem)};
    }
  }

  nv::Result<vhostctl::certs::Report> Validate(const Context& ctx,
                                               const vhostctl::certs::Request& request) override {
    auto it = pairs_.find({request.CertPath, request.KeyPath});
    if (it == pairs_.end()) return inner_->Validate(ctx, request);
    vhostctl::certs::Request r = request;
    r.CertPEM = it->second.first;
    r.KeyPEM = it->second.second;
    r.KeyPath.clear();
    return inner_->Validate(ctx, r);
  }

 private:
  static std::string WithNewline(std::string s) {
    if (s.empty() || s.back() != '\n') s += '\n';
    return s;
  }
  std::shared_ptr<vhostctl::certs::Validator> inner_;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> pairs_;
};

}  // namespace

std::string hashRenderOutput(const std::vector<nginxrender::File>& files) {
  crypto::Sha256Hasher h;
  for (const auto& f : files) {
    h.Update(f.Path);
    h.Update("\n");
    h.Update(f.Content);
    h.Update("\n");
  }
  return crypto::HexLower(h.Final());
}

std::string hashActiveTree(const std::string& dir, const std::vector<nginxrender::File>& files) {
  crypto::Sha256Hasher h;
  bool any = false;
  for (const auto& f : files) {
    // Whole files: a cut would hide a change past it.
    auto text = ReadFile(dir + "/" + f.Path);
    if (!text) continue;
    any = true;
    h.Update(f.Path);
    h.Update("\n");
    h.Update(*text);
    h.Update("\n");
  }
  return any ? crypto::HexLower(h.Final()) : std::string();
}

std::string detailErr(const json& detail) {
  if (!detail.is_object()) return "unknown";
  if (auto e = detail.find("error");
      e != detail.end() && e->is_string() && !e->get<std::string>().empty()) {
    return e->get<std::string>();
  }
  if (auto p = detail.find("phase"); p != detail.end() && p->is_string()) {
    return p->get<std::string>();
  }
  return "failed";
}

void mergeDetail(json& target, const json& src) {
  if (!target.is_object()) target = json::object();
  if (!src.is_object()) return;
  for (auto it = src.begin(); it != src.end(); ++it) {
    if (!target.contains(it.key())) target[it.key()] = *it;
  }
}

CommandResult Applier::RunApply(const Context& ctx, const std::string& command_id,
                                const std::string& payload, const std::string& bundle_path) {
  commands::Handling h(ctx, d_.p, {"apply_config", command_id, payload, bundle_path}, runner_,
                       commands::HookReport::kEngineHook);
  if (h.TakenOver()) return h.Outcome();
  auto [settings, write_mode] = d_.cfg.ResolvedVhostctl();
  if (write_mode) {
    bool builtin_began = false;
    CommandResult w = vhostctlWriteApply(ctx, bundle_path, settings, &builtin_began);
    // Once the builtin apply has begun, its own rollback has run: a second
    // attempt would only repeat the failure (and the probe's rollback).
    // A road the apply's end cut short says nothing of the builtin one.
    if (w.success || builtin_began || ctx.Done()) return w;
    if (auto p = w.detail.find("phase"); p != w.detail.end() && p->is_string()) {
      const std::string phase = p->get<std::string>();
      if (phase == "certs" || phase == "drift_gate" || phase == "probe") return w;
    }
    const std::string why = detailErr(w.detail);
    d_.log->Printf("vhostctl write apply failed ({}); falling back to builtin", why);
    CommandResult b = builtinApply(ctx, bundle_path);
    mergeDetail(b.detail, json{{"vhostctl_fallback", "builtin"}, {"vhostctl_write_error", why}});
    b.detail["engine"] = "builtin";
    return b;
  }
  CommandResult b = builtinApply(ctx, bundle_path);
  if (settings.Enabled && settings.ShadowMode) attachVhostctlShadow(ctx, bundle_path, b);
  return b;
}

CommandResult Applier::vhostctlWriteApply(const Context& ctx, const std::string& bundle_path,
                                          const config::ResolvedVhostctlSettings& settings,
                                          bool* builtin_began) {
  commands::Report d(json{{"engine", "vhostctl"},
                          {"vhostctl_shadow_mode", false},
                          {"vhostctl_drift_policy", settings.DriftPolicy},
                          {"vhostctl_writer", "builtin"}});
  // The validator reads the certificate files, so the bundle's go in first;
  // every way out before the builtin apply puts the earlier ones back, since
  // the live configuration still names them.
  CertUndo undo;
  auto policy = beginApply(ctx, bundle_path, d, undo);
  if (!policy) return d.Result(false);

  vhostctl::model::Bundle bundle = vhostctl::BundleFromPolicy(&*policy, d_.p.CertsDir());
  vhostctl::Service svc = vhostctl::New({}, clock_);
  auto v = svc.Validate(ctx, &bundle, nullptr, nullptr, false, false);
  if (!v) {
    d["vhostctl_validate_error"] = v.error().message();
    return d.Fail("certs", v.error());
  }
  d["vhostctl_certs"] = ListToDetail(v->Certs);
  if (!v->DNS.empty()) d["vhostctl_dns"] = ListToDetail(v->DNS);
  if (v->CertBlocking) return d.Fail("certs", "certificate validation failed");

  auto plan = svc.Plan(ctx, &bundle, nullptr);
  if (!plan) return d.Fail("validate", plan.error());
  d["vhostctl_drift_entries"] = plan->Drift.Entries.size();
  if (vhostctl::reconcile::ShouldBlockOverwrite(plan->Drift, false, settings.DriftPolicy)) {
    return d.Fail("drift_gate", "vhostctl: apply blocked by keep-live drift policy");
  }

  // The builtin apply installs the pairs again and must see the earlier ones
  // to restore them should it fail.
  restoreCerts(undo);
  if (builtin_began) *builtin_began = true;
  CommandResult b = builtinApply(ctx, bundle_path);
  mergeDetail(b.detail, d.detail());
  b.detail["engine"] = "vhostctl";
  b.detail["vhostctl_writer"] = "builtin";
  return b;
}

void Applier::attachVhostctlShadow(const Context& ctx, const std::string& bundle_path,
                                   CommandResult& r) {
  if (!r.detail.is_object()) r.detail = json::object();
  json rec = {{"enabled", true}, {"shadow_mode", true}, {"writes", false}};
  auto policy = loadPolicy(bundle_path);
  if (!policy) {
    rec["error"] = policy.error().message();
    r.detail["vhostctl_shadow"] = rec;
    return;
  }
  vhostctl::model::Bundle bundle = vhostctl::BundleFromPolicy(&*policy, d_.p.CertsDir());
  vhostctl::Dependencies deps = vhostctl::withDefaults({}, clock_);
  auto bundle_certs = loadCerts(bundle_path);
  deps.CertValidator = std::make_shared<BundlePairValidator>(
      deps.CertValidator, d_.p.CertsDir(),
      bundle_certs ? *bundle_certs : std::optional<certpolicy::Certificates>());
  vhostctl::Service svc = vhostctl::New(std::move(deps), clock_);
  if (!bundle_certs) {
    // Write mode stops here, in its "certs" phase.
    rec["validate_error"] = bundle_certs.error().message();
  } else if (auto v = svc.Validate(ctx, &bundle, nullptr, nullptr, false, false); !v) {
    rec["validate_error"] = v.error().message();
  } else {
    rec["certs"] = ListToDetail(v->Certs);
    rec["dns"] = ListToDetail(v->DNS);
    rec["cert_blocking"] = v->CertBlocking;
    const bool model_valid = v->Bundle ? v->Bundle->Valid : true;
    rec["validation_parity"] = {{"legacy_success", r.success},
                                {"model_valid", model_valid},
                                {"cert_ok", !v->CertBlocking},
                                {"match", r.success == (model_valid && !v->CertBlocking)}};
  }
  if (auto plan = svc.Plan(ctx, &bundle, nullptr); !plan) {
    rec["plan_error"] = plan.error().message();
  } else {
    rec["drift_entries"] = plan->Drift.Entries.size();
    rec["drift_parity"] = {{"entries", plan->Drift.Entries.size()},
                           {"blocking", vhostctl::differ::HasBlockingDrift(plan->Drift)},
                           {"match", true}};
  }
  if (auto parity = shadowRenderParity(*policy); !parity) {
    rec["render_error"] = parity.error().message();
  } else {
    rec["render_parity"] = *parity;
  }
  r.detail["vhostctl_shadow"] = rec;
  d_.log->Printf("vhostctl shadow: validation_parity={} drift_parity={} render_parity={}",
                 Readable(rec.value("validation_parity", json())),
                 Readable(rec.value("drift_parity", json())),
                 Readable(rec.value("render_parity", json())));
}

Result<json> Applier::shadowRenderParity(const nginxpolicy::Policy& policy) {
  auto opts = renderOptions();
  if (!opts) return Fail(opts.error());
  // The apply's own availability: detecting it again could differ, and a
  // different answer would report drift that is not there.
  opts->ModSecurityAvailable = modsecurity_used_;
  // Nor are host names looked up again: the apply's answers (the last
  // committed apply's when this one stopped before rendering) decide.
  const nginxrender::HostDecisions committed =
      rendered_ ? nginxrender::HostDecisions() : nginxrender::LoadHostDecisions(d_.p);
  opts->DecidedHosts = rendered_ ? &last_hosts_ : &committed;
  // Nor is the host read: the active tree left out of its deny rules what
  // the apply that committed it recorded (this one's when it committed; an
  // apply that failed left the earlier tree, whatever the host holds now).
  opts->NeverDeny = LoadNeverDeny(d_.p);
  auto art = nginxrender::Render(policy, *opts);
  if (!art) return Fail(art.error());
  const std::string desired = hashRenderOutput(art->Files);
  const std::string active = hashActiveTree(d_.p.ActiveGeneratedDir(), art->Files);
  return json{{"artifact_count", art->Files.size()},
              {"desired_hash", desired},
              {"active_hash", active},
              {"match", !active.empty() && active == desired}};
}

}  // namespace nv::apply
