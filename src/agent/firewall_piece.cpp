#include "agent/firewall_piece.h"

#include "firewall/firewall_apply.h"
#include "firewall/host_filter_probe.h"
#include "firewall/never_drop_watch.h"

namespace nv::agent {
namespace {

class BuiltinFirewall : public FirewallApplier {
 public:
  BuiltinFirewall(paths::Paths p, const Host& host, Logger& log)
      : p_(std::move(p)),
        host_(host),
        host_probe_(firewall::DefaultHostFilterProbe(host.runner)),
        never_drop_(p_, host.runner, host.clock, log) {
    // The table's never-drop sets follow the host's addresses and routes
    // between applies, on a task of the watcher's own.
    if (auto s = never_drop_.Start(); !s) log.Printf("firewall: never-drop watch: {}", s.error());
  }

  commands::CommandResult ApplySafe(const Context& ctx, const std::string& payload,
                                    const std::string& bundle_path,
                                    const ConnectivityProbe& probe) override {
    firewall::FirewallApplyEnv env{.host_probe = host_probe_.get(),
                                   .runner = host_.runner,
                                   .clock = host_.clock,
                                   .files = host_.files,
                                   .never_drop = &never_drop_};
    return firewall::FirewallApplySafe(ctx, p_, payload, bundle_path, probe, env);
  }

 private:
  paths::Paths p_;
  Host host_;
  std::unique_ptr<firewall::HostFilterProbe> host_probe_;
  firewall::NeverDropWatcher never_drop_;
};

}  // namespace

std::unique_ptr<FirewallApplier> newFirewall(const CollaboratorInputs& in) {
  return std::make_unique<BuiltinFirewall>(in.p, in.host, in.log);
}

}  // namespace nv::agent
