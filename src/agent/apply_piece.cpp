#include "agent/apply_piece.h"

#include <memory>
#include <string>

#include "apply/acme.h"
#include "apply/apply.h"
#include "apply/failover.h"
#include "firewall/firewall_apply.h"
#include "nodeself/nodeself.h"

namespace nv::agent {
namespace {

class Renewal : public FailoverRenewal {
 public:
  explicit Renewal(std::shared_ptr<apply::Acme> acme) : r_(std::move(acme)) {}
  Status MaybeRenewFailoverSites(const Context& ctx) override {
    return r_.MaybeRenewFailoverSites(ctx);
  }

 private:
  apply::FailoverRenewer r_;
};

class BuiltinEngine : public ApplyEngine {
 public:
  explicit BuiltinEngine(std::shared_ptr<apply::Applier> a) : a_(std::move(a)) {}
  commands::CommandResult RunApply(const Context& ctx, const std::string& command_id,
                                   const std::string& payload,
                                   const std::string& bundle_path) override {
    return a_->RunApply(ctx, command_id, payload, bundle_path);
  }
  Status RecoverInterrupted(const Context& ctx) override { return a_->recoverInterrupted(ctx); }

 private:
  std::shared_ptr<apply::Applier> a_;
};

}  // namespace

void addApply(const CollaboratorInputs& in, Collaborators& c) {
  apply::Deps deps;
  deps.p = in.p;
  deps.cfg = in.cfg;
  deps.log = &in.log;
  deps.never_deny = [&runner = in.host.runner, p = in.p](const Context& ctx) {
    const nodeself::NeverDrop never = firewall::ReadNeverDrop(ctx, runner, p);
    // Its guards then cover every address: the apply is told it has no
    // answer instead, and refuses to judge deny entries, as the drop paths do.
    if (never.unreadable()) return apply::HostNeverDeny::Unreadable(*never.unreadable());
    apply::HostNeverDeny out;
    for (const auto& g : never.guarded()) out.prefixes.push_back(nodeself::ToIPPrefix(g.prefix));
    return out;
  };
  auto a = std::make_shared<apply::Applier>(in.host, std::move(deps));
  c.apply = std::make_unique<BuiltinEngine>(a);
  c.handlers["validate"] = [a](const Context& ctx, const endpoint::Command& cmd,
                               const ConnectivityProbe&) {
    return a->validate(ctx, cmd.id, cmd.payload);
  };
  c.handlers["reload_nginx"] = [a](const Context& ctx, const endpoint::Command& cmd,
                                   const ConnectivityProbe&) {
    return a->reloadNginx(ctx, cmd.id, cmd.payload);
  };
  apply::AcmeDeps ad;
  ad.p = in.p;
  ad.cfg = in.cfg;
  ad.log = &in.log;
  ad.stamps.get = [cell = c.state](const std::string& slug) -> std::optional<int64_t> {
    if (!cell->st) return std::nullopt;
    auto it = cell->st->AcmeLastIssueUnix.find(slug);
    if (it == cell->st->AcmeLastIssueUnix.end()) return std::nullopt;
    return it->second;
  };
  ad.stamps.set = [cell = c.state](const std::string& slug, int64_t unix) {
    if (cell->st) cell->st->AcmeLastIssueUnix[slug] = unix;
  };
  ad.stamps.save = [cell = c.state]() -> Status {
    if (cell->save) return cell->save();
    return {};
  };
  auto acme = std::make_shared<apply::Acme>(in.host, std::move(ad));
  c.handlers["acme_preflight"] = [acme](const Context& ctx, const endpoint::Command& cmd,
                                        const ConnectivityProbe&) {
    return acme->acmePreflight(ctx, cmd.id, cmd.payload);
  };
  c.handlers["acme_issue"] = [acme](const Context& ctx, const endpoint::Command& cmd,
                                    const ConnectivityProbe&) {
    return acme->acmeIssue(ctx, cmd.id, cmd.payload);
  };
  c.failover = std::make_unique<Renewal>(acme);
  c.handlers["cert_renew"] = [a](const Context& ctx, const endpoint::Command& cmd,
                                 const ConnectivityProbe&) {
    return a->certRenew(ctx, cmd.id, cmd.payload);
  };
}

}  // namespace nv::agent
