// The agent's own transaction that makes a stored signed bundle the live
// nginx configuration (render, certificates, validate, default pages,
// activate, reload, probe, commit or roll back), and the commands that stand
// beside it: validate, reload_nginx and cert_renew. Everything runs on the
// agent's main loop, one command at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "apply/certs.h"
#include "apply/committed_render.h"
#include "apply/identity.h"
#include "apply/journal.h"
#include "apply/nginx_conf.h"
#include "apply/probe.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/host.h"
#include "base/log.h"
#include "commands/handler.h"
#include "commands/hooks.h"
#include "config/config.h"
#include "dnscheck/dnscheck.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/nginx_runner.h"
#include "nginxrender/render.h"
#include "paths/paths.h"

namespace nv::apply {

// Creation of the nginx log directories; the host's /var/log/nginx when
// members are empty.
struct LogDirMaker {
  std::function<Status()> site_logs;
  std::function<Status()> webapp_logs;
  std::function<Status(std::string_view site)> webapp_site_logs;
};

struct Deps {
  paths::Paths p;
  config::Config cfg;
  Logger* log = nullptr;
  PostApplyProbeRunner probe;  // defaultPostApplyProbeRunner when empty
  ProbeTiming probe_timing;
  IdentitySources identity;
  // Upstream host lookups of the apply's render; the system resolver when
  // empty.
  dnscheck::ResolveAddrs resolve_host;
  // The host's own prefixes the render's deny rules must not meet (its
  // addresses, networks and SSH peers); loopback alone is guarded without it.
  // Read once per render under the command's deadline, and only when the
  // policy has deny entries to judge; a host that could not be read refuses
  // the render then. The tree carries what it answered, for the renders that
  // compare with it.
  std::function<HostNeverDeny(const Context&)> never_deny;
  LogDirMaker log_dirs;
  // Present as a directory when systemd manages the host's services: nginx
  // is then started only through its unit, never as the agent's child.
  std::string systemd_run_dir = "/run/systemd/system";
  // The kernel's id of the running boot, kept with the apply's journal so
  // that the recovery tells a host that went down (nginx to be started
  // again where no service manager does) from an nginx stopped by hand.
  std::string boot_id_file = kBootIDFile;
  // How long a reload may take to show new workers. Loading a large tree
  // takes nginx tens of seconds; a refusal shows sooner, in the error log.
  // Once the agent has seen nginx load the tree (its configuration test, or
  // an earlier reload), the wait ends a few seconds past that time instead:
  // a refusal that left nothing in the log must not hold the main loop.
  std::chrono::milliseconds reload_confirm_limit{120000};
};

// Reads the stored signed bundle and parses its nginx policy (the signature
// is not checked here).
Result<nginxpolicy::Policy> loadPolicy(const std::string& bundle_path);

// Render options for a render that is only compared with the active tree
// (drift, inspection): as the apply's, with the node's proof-of-work secret
// read (never created here), the given ModSecurity availability, and the
// upstream host answers of the last committed apply, which hosts must
// outlive the call, and the clock that judges the certificates. What an
// apply wrote is rendered with RenderAsCommitted (committed_render.h), which
// adds the prefixes that apply left out of deny rules.
nginxrender::Options ComparingRenderOptions(const paths::Paths& p, const config::Nginx& nginx,
                                            bool modsecurity,
                                            const nginxrender::HostDecisions* hosts,
                                            const Clock& clock);

// One SHA-256 over path, "\n", content, "\n" of every file in order; hex.
std::string hashRenderOutput(const std::vector<nginxrender::File>& files);
// The same over the active counterparts of files that can be read, whole;
// empty when none can be read.
std::string hashActiveTree(const std::string& dir, const std::vector<nginxrender::File>& files);
// Why a failed road failed, in one text.
std::string detailErr(const nlohmann::json& detail);
// Copies every key of src that target lacks (target becomes an object).
void mergeDetail(nlohmann::json& target, const nlohmann::json& src);

class Applier {
 public:
  // nginx runs through host's runner; its clock times the apply.
  Applier(const Host& host, Deps deps);

  // The engine for apply_config and rollback: the apply_config hook when one
  // is installed; else, with vhost control in write mode, vhostctlWriteApply
  // (the builtin apply when that road failed before the builtin apply
  // began); else builtinApply, with the shadow parity report beside it when
  // vhost control runs in shadow mode.
  commands::CommandResult RunApply(const Context& ctx, const std::string& command_id,
                                   const std::string& payload, const std::string& bundle_path);

  commands::CommandResult builtinApply(const Context& ctx, const std::string& bundle_path);

  // Finishes an apply (or another change of certificate pairs) that a crash
  // cut short, for start-up and the start of every apply: removes the
  // temporary files of cut writes, puts the last committed tree back at the
  // live path, puts back the certificate files an uncommitted change
  // replaced (from its journal), and has nginx load what either put back: a
  // reload when its master runs; otherwise a start, but only of an nginx
  // that failed (an nginx stopped on purpose stays stopped), and through
  // systemd where systemd runs the host's services. A file that cannot be
  // put back is logged and listed in not_restored, and the journal still
  // goes; a failure of the tree's recovery leaves the journal for the next
  // attempt.
  Status recoverInterrupted(const Context& ctx, std::vector<std::string>* not_restored = nullptr);
  commands::CommandResult vhostctlWriteApply(const Context& ctx, const std::string& bundle_path,
                                             const config::ResolvedVhostctlSettings& settings,
                                             bool* builtin_began = nullptr);
  // Adds vhostctl_shadow to r's detail; never changes r.success.
  void attachVhostctlShadow(const Context& ctx, const std::string& bundle_path,
                            commands::CommandResult& r);
  // Renders the policy as the last apply did (same ModSecurity availability)
  // and compares it with the active tree.
  Result<nlohmann::json> shadowRenderParity(const nginxpolicy::Policy& policy);
  commands::CommandResult validate(const Context& ctx, const std::string& command_id,
                                   const std::string& payload);
  commands::CommandResult reloadNginx(const Context& ctx, const std::string& command_id,
                                      const std::string& payload);
  commands::CommandResult certRenew(const Context& ctx, const std::string& command_id,
                                    const std::string& payload);

  // DefaultOptions for the node with the proof-of-work secret of the node.
  Result<nginxrender::Options> renderOptions() const;
  // The nginx build or its main configuration has the ModSecurity module.
  bool detectModSecurity(const Context& ctx);

 private:
  nginxrender::NginxRunResult Run(const Context& ctx, const std::vector<std::string>& args);
  // A reload that counts only once nginx has taken the new configuration.
  nginxrender::NginxRunResult Reload(const Context& ctx);
  // recoverInterrupted before a change: false, with the "recover" phase and
  // its error in d, when it failed; what it could not put back goes into d
  // as recover_not_restored.
  bool recoverFirst(const Context& ctx, commands::Report& d);
  // The start every apply of a bundle shares: recoverFirst, the bundle's
  // policy read, and its certificate pairs installed, with what they replace
  // in undo and put back on every later failure reported in d. nullopt, with
  // the phase and error in d, when one of them failed.
  std::optional<nginxpolicy::Policy> beginApply(const Context& ctx, const std::string& bundle_path,
                                                commands::Report& d, CertUndo& undo);
  // Where nginx keeps its pid file and error log, from its build options
  // (run once) and the node's reload flags.
  NginxLayout Layout(const Context& ctx);
  // The recovery's way of having nginx load what it put back; rebooted:
  // the host went down since the interrupted change began.
  void ResumeNginx(const Context& ctx, bool rebooted);
  // The apply's journal as this change keeps it, with the running boot and
  // whether nginx runs now (read at each write: the change itself stops no
  // nginx, so it is what nginx was as the change began).
  ApplyJournal Journal(const Context& ctx, bool committed, const CertUndo& undo);
  // Whether nginx's master runs now; none when no nginx is found.
  std::optional<bool> NginxRuns(const Context& ctx);
  // Starts the unit when systemd reports it failed.
  enum class UnitFound { kFound, kNotFound, kUnknown };
  UnitFound StartFailedUnit(const Context& ctx, const std::string& unit);
  // Starts nginx with the node's flags (its reload arguments without "-s"),
  // where no service manager runs: the master leaves the agent's session.
  nginxrender::NginxRunResult StartNginx(const Context& ctx);
  // Makes the log directories of the sites, before the render: an enabled
  // site whose own directory cannot be used is disabled in policy (left out
  // of the render) and named in warnings.
  void EnsureLogDirs(nginxpolicy::Policy& policy, commands::Report& d,
                     std::vector<std::string>& warnings);
  // Renders the policy into the pending tree.
  Status RenderPending(const Context& ctx, const nginxpolicy::Policy& policy);
  // nginx's configuration test with the pending tree at the live place; run
  // receives the test's result (untouched when it never ran).
  Status ValidatePending(const Context& ctx, nginxrender::NginxRunResult& run);
  Status EnsureNodeCerts(const Context& ctx, const nginxpolicy::Policy& policy);
  void RestorePrevious(const Context& ctx, nlohmann::json& detail, std::string_view log_text);
  // Installs the bundle's certificate pairs over the node's; what they
  // replace goes into undo and their names into detail. The error is the
  // "certs" phase's.
  std::optional<std::string> stageBundleCerts(const Context& ctx, const std::string& bundle_path,
                                              nlohmann::json& detail, CertUndo& undo);
  // Puts replaced pairs back, then forgets the apply's journal; a failure is
  // logged (the apply's own outcome stands) and leaves the journal for the
  // recovery, since the live configuration names those files.
  void restoreCerts(CertUndo& undo);
  // Runs the configured probe after a reload; its failure, with the detail
  // keys added, when it never passed (the caller rolls back).
  [[nodiscard]] std::optional<Error> runPostApplyProbe(const Context& ctx, nlohmann::json& detail);

  Deps d_;
  config::Nginx nginx_;
  exec::Runner& runner_;
  const Clock& clock_;
  FileWriter& files_;
  std::string version_output_;  // `nginx -V` of the latest run, for the reload watch
  // How long nginx last took to load a tree: its latest configuration test
  // or confirmed reload; none until one was seen.
  std::optional<std::chrono::milliseconds> load_time_;
  bool modsecurity_used_ = false;  // the ModSecurity availability of the latest render
  // The latest apply's render, when it got that far: what it left out and
  // what it decided about upstream host names, and the host's prefixes it
  // kept out of deny rules.
  bool rendered_ = false;
  std::vector<std::string> last_warnings_;
  nginxrender::HostDecisions last_hosts_;
};

}  // namespace nv::apply
