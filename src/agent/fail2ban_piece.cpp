#include "agent/fail2ban_piece.h"

#include "bans/fail2ban_action.h"
#include "bans/fail2ban_mirror.h"
#include "bans/ipset_action.h"
#include "firewall/firewall_apply.h"
#include "firewall/firewall_investigate.h"

namespace nv::agent {
namespace {

class Fail2banPiece : public Fail2banMirror {
 public:
  Fail2banPiece(std::shared_ptr<bans::Fail2banBanMirror> m, const Host& host, paths::Paths p)
      : m_(std::move(m)), host_(host), p_(std::move(p)) {}
  // The agent resolves the control plane itself rather than wait for the
  // record: at a first start the record is not written yet, and a seed
  // that cannot know it is deferred to the next scheduled round.
  void EnsureCatalogDropIns(const Context& ctx, Logger& log) override {
    log_ = &log;
    seeded_ = bans::EnsureFail2banCatalogDropIns(
        ctx, [&log](const std::string& line) { log.Printf("{}", line); }, host_.runner, host_.files,
        firewall::ControlPlaneAddresses(ctx, p_));
  }
  void MaybeScheduledRebuild(const Context& ctx) override {
    if (!seeded_ && log_ != nullptr) EnsureCatalogDropIns(ctx, *log_);
    m_->MaybeScheduledRebuild(ctx);
  }
  Status Rebuild(const Context& ctx) override { return m_->Rebuild(ctx); }
  nlohmann::json StatusMap() override { return m_->StatusMap(); }

 private:
  std::shared_ptr<bans::Fail2banBanMirror> m_;
  Host host_;
  paths::Paths p_;
  Logger* log_ = nullptr;
  bool seeded_ = true;
};

}  // namespace

std::unique_ptr<Fail2banMirror> newFail2ban(const CollaboratorInputs& in,
                                            std::map<std::string, Handler>& handlers) {
  auto mirror = std::make_shared<bans::Fail2banBanMirror>(in.p, in.host);
  mirror->LoadPending();
  handlers["fail2ban_action"] = [p = in.p, mirror, host = in.host](const Context& ctx,
                                                                   const endpoint::Command& cmd,
                                                                   const ConnectivityProbe&) {
    return bans::Fail2banAction(ctx, p, cmd.id, cmd.payload, *mirror, host.runner);
  };
  handlers["ipset_action"] = [p = in.p, host = commands::Host{.os = in.host}](
                                 const Context& ctx, const endpoint::Command& cmd,
                                 const ConnectivityProbe&) {
    return bans::IpsetAction(ctx, p, cmd.id, cmd.payload, host);
  };
  handlers["firewall_investigate"] =
      [host = in.host](const Context& ctx, const endpoint::Command& cmd, const ConnectivityProbe&) {
        return firewall::FirewallInvestigate(ctx, cmd.id, cmd.payload, host.runner);
      };
  return std::make_unique<Fail2banPiece>(std::move(mirror), in.host, in.p);
}

}  // namespace nv::agent
