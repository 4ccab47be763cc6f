#include "agent/maint_piece.h"

#include "maint/backup.h"
#include "maint/diagnostics.h"
#include "maint/packages.h"
#include "maint/retire.h"
#include "maint/services.h"

namespace nv::agent {

void addMaintenanceHandlers(std::map<std::string, Handler>& handlers,
                            const CollaboratorInputs& in) {
  using commands::CommandResult;
  using endpoint::Command;
  const paths::Paths p = in.p;
  const commands::Host host{.os = in.host};
  // A handler that needs only its command and the host.
  const auto plain = [&](auto* run) {
    return [p, host, run](const Context& c, const Command& cmd, const ConnectivityProbe&) {
      return run(c, p, cmd.id, cmd.payload, host);
    };
  };
  handlers["backup_run"] = plain(&maint::BackupRun);
  handlers["backup_restore"] = plain(&maint::BackupRestore);
  handlers["service_action"] = plain(&maint::ServiceAction);
  handlers["auditd_action"] = plain(&maint::AuditdAction);
  handlers["packages_update"] = plain(&maint::PackagesUpdate);
  const config::Nginx nginx = in.cfg.ResolvedNginx(in.p);
  handlers["diagnostics_run"] = [p, nginx, host](const Context& c, const Command& cmd,
                                                 const ConnectivityProbe& probe) {
    return maint::DiagnosticsRun(c, p, cmd.id, cmd.payload, nginx.bin, nginx.validate_args, probe,
                                 host);
  };
  handlers["retire_unmanaged_vhosts"] =
      [p, cfg = in.cfg, host](const Context& c, const Command& cmd, const ConnectivityProbe&) {
        return maint::RetireUnmanagedVhosts(c, p, &cfg, cmd.id, cmd.payload, host);
      };
}

}  // namespace nv::agent
