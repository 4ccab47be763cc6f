// The front of vhost control: validates a vhost model (model rules,
// certificate files, optionally DNS publication) and plans a change (the
// live state, the drift against it, certificate reports) through
// exchangeable collaborators.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vhostctl/audit/audit.h"
#include "vhostctl/backup/backup.h"
#include "vhostctl/certs/certs.h"
#include "vhostctl/differ/differ.h"
#include "vhostctl/dns/dns.h"
#include "vhostctl/live/live.h"
#include "vhostctl/lock/lock.h"
#include "vhostctl/model/model.h"
#include "vhostctl/panelstate/panelstate.h"
#include "vhostctl/reconcile/reconcile.h"
#include "vhostctl/render/render.h"
#include "vhostctl/runtime/runtime.h"

namespace nv::vhostctl {

// Every member left null gets its default from withDefaults.
struct Dependencies {
  std::shared_ptr<model::Validator> ModelValidator;
  std::shared_ptr<render::Renderer> Renderer;
  std::shared_ptr<live::Reader> LiveReader;
  std::shared_ptr<differ::Engine> Differ;
  std::shared_ptr<reconcile::Engine> Reconciler;
  std::shared_ptr<runtime::Controller> Runtime;
  std::shared_ptr<backup::Store> Backups;
  std::shared_ptr<certs::Validator> CertValidator;
  std::shared_ptr<dns::Checker> DNSChecker;
  std::shared_ptr<audit::Logger> Audit;
  std::shared_ptr<lock::Manager> Lock;
  std::shared_ptr<panelstate::Writer> PanelState;
};

// Fills the absent members in table order, so the default differ hashes with
// the renderer as filled in. The clock stamps renderings, reports and events.
Dependencies withDefaults(Dependencies deps, const nv::Clock& clock);

struct ValidationResult {
  std::optional<model::ValidationResult> Bundle;
  std::optional<model::ValidationResult> Site;
  std::vector<certs::Report> Certs;
  std::vector<dns::HostResult> DNS;
  bool CertBlocking = false;  // some certificate report has errors
};

struct PlanResult {
  model::ValidationResult Validation;
  differ::Result Drift;
  std::vector<certs::Report> Certs;
};

// "vhostctl: <phase>: <message>: <cause>" (without ": <cause>" when there is
// none), keeping the cause's code.
Error NewPhaseError(std::string_view phase, std::string_view message,
                    const std::optional<Error>& cause);

class Service {
 public:
  Service(Dependencies deps, const nv::Clock& clock) : deps_(std::move(deps)), clock_(clock) {}

  // Model checks of the bundle and/or site, certificate checks of enabled
  // sites unless skipped, DNS publication when asked for or when expected
  // addresses are given. Findings are results; only a collaborator's failure
  // is an error.
  Result<ValidationResult> Validate(const Context& ctx, const model::Bundle* bundle,
                                    const model::Site* site,
                                    const std::vector<std::string>* expected_addrs, bool skip_certs,
                                    bool check_dns);

  // Validation, the live state (read when none is given), the drift and the
  // certificate reports. An invalid model does not stop the plan.
  Result<PlanResult> Plan(const Context& ctx, const model::Bundle* bundle,
                          const live::Snapshot* snapshot);

  const Dependencies& deps() const { return deps_; }

 private:
  struct CertOutcome {
    std::vector<certs::Report> reports;
    bool blocking = false;
    std::optional<Error> error;
  };
  CertOutcome validateBundleCerts(const Context& ctx, const model::Bundle* bundle, bool skip);
  Result<std::optional<certs::Report>> validateSiteCert(const Context& ctx,
                                                        const model::Bundle* bundle, bool skip,
                                                        const model::Site& site);

  Dependencies deps_;
  const nv::Clock& clock_;
};

Service New(Dependencies deps, const nv::Clock& clock);

// The server names of the enabled sites, lower-cased, trimmed, without one
// trailing dot; empty names and repeats dropped.
std::vector<std::string> bundleHostnames(const model::Bundle& bundle);

void to_json(json::OrderedJson& j, const ValidationResult& v);

}  // namespace nv::vhostctl
