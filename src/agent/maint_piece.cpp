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
  handlers["backup_run"] = [p, host](const Context& c, const Command& cmd,
                                     const ConnectivityProbe&) {
    return maint::BackupRun(c, p, cmd.id, cmd.payload, host);
  };
  handlers["backup_restore"] = [p, host](const Context& c, const Command& cmd,
                                         const ConnectivityProbe&) {
    return maint::BackupRestore(c, p, cmd.id, cmd.payload, host);
  };
  handlers["service_action"] = [p, host](const Context& c, const Command& cmd,
                                         const ConnectivityProbe&) {
    return maint::ServiceAction(c, p, cmd.id, cmd.payload, host);
  };
  handlers["auditd_action"] = [p, host](const Context& c, const Command& cmd,
                                        const ConnectivityProbe&) {
    return maint::AuditdAction(c, p, cmd.id, cmd.payload, host);
  };
  handlers["packages_update"] = [p, host](const Context& c, const Command& cmd,
                                          const ConnectivityProbe&) {
    return maint::PackagesUpdate(c, p, cmd.id, cmd.payload, host);
  };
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
