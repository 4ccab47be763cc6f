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
  handlers["backup_run"] = [p](const Context& c, const Command& cmd, const ConnectivityProbe&) {
    return maint::BackupRun(c, p, cmd.id, cmd.payload);
  };
  handlers["backup_restore"] = [p](const Context& c, const Command& cmd, const ConnectivityProbe&) {
    return maint::BackupRestore(c, p, cmd.id, cmd.payload);
  };
  handlers["service_action"] = [p](const Context& c, const Command& cmd, const ConnectivityProbe&) {
    return maint::ServiceAction(c, p, cmd.id, cmd.payload);
  };
  handlers["auditd_action"] = [p](const Context& c, const Command& cmd, const ConnectivityProbe&) {
    return maint::AuditdAction(c, p, cmd.id, cmd.payload);
  };
  handlers["packages_update"] = [p](const Context& c, const Command& cmd,
                                    const ConnectivityProbe&) {
    return maint::PackagesUpdate(c, p, cmd.id, cmd.payload);
  };
  const config::Nginx nginx = in.cfg.ResolvedNginx(in.p);
  handlers["diagnostics_run"] = [p, nginx](const Context& c, const Command& cmd,
                                           const ConnectivityProbe& probe) {
    return maint::DiagnosticsRun(c, p, cmd.id, cmd.payload, nginx.bin, nginx.validate_args, probe);
  };
  handlers["retire_unmanaged_vhosts"] = [p, cfg = in.cfg](const Context& c, const Command& cmd,
                                                          const ConnectivityProbe&) {
    return maint::RetireUnmanagedVhosts(c, p, &cfg, cmd.id, cmd.payload);
  };
}

}  // namespace nv::agent
