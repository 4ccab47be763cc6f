/*
 * Builds every path of the node's layout from two roots, plus the host locations outside them. A
 * Paths value joins a fixed relative name onto EtcDir or VarDir through JoinPath at each call, so
 * its results depend only on the two root strings it holds; Default fills those from NV_ETC_DIR
 * and NV_VAR_DIR. The host locations read their environment variable on every call through EnvOr
 * and pass it through CleanPath. The derived ones (the csync2 config and key, the nginx
 * subdirectories, the default pages) build on those getters, so one override moves them too.
 */
#include "paths/paths.h"

#include "base/text.h"

namespace nv::paths {

// An empty value from Getenv yields def, so a variable set to the empty string behaves as if
// unset.
std::string EnvOr(const char* name, std::string_view def) {
  std::string v = nv::Getenv(name);
  return v.empty() ? std::string(def) : v;
}

Paths Default() {
  // The roots are stored as given; JoinPath normalizes them when each path is built, so a root of
  // "/tmp//var/" still yields "/tmp/var/..." paths.
  return Paths{EnvOr("NV_ETC_DIR", "/etc/norvale"), EnvOr("NV_VAR_DIR", "/var/lib/norvale")};
}

// Example: EtcDir "/tmp/./etc" and rel "identity" give "/tmp/etc/identity", as the layout test
// checks.
std::string Paths::Etc(std::string_view rel) const { return JoinPath({EtcDir, rel}); }
std::string Paths::Var(std::string_view rel) const { return JoinPath({VarDir, rel}); }

std::string Paths::IdentityDir() const { return Etc("identity"); }
std::string Paths::NodeKey() const { return Etc("identity/node.key"); }
std::string Paths::NodeCert() const { return Etc("identity/node.crt"); }
std::string Paths::CACert() const { return Etc("identity/ca.crt"); }
std::string Paths::TrustDir() const { return Etc("trust"); }
std::string Paths::EndpointPub() const { return Etc("trust/endpoint.pub"); }
std::string Paths::EndpointYAML() const { return Etc("endpoint.yaml"); }
std::string Paths::HooksDir() const { return Etc("hooks"); }
std::string Paths::CertsDir() const { return Etc("certs"); }
std::string Paths::LetsEncryptCertDir() const { return Etc("certs/le"); }

std::string Paths::BundlesDir() const { return Var("bundles"); }
std::string Paths::CurrentBundle() const { return Var("bundles/current.json"); }
std::string Paths::StateDir() const { return Var("state"); }
std::string Paths::StateFile() const { return Var("state/agent.json"); }
std::string Paths::AgentLockFile() const { return Var("state/agent.lock"); }
std::string Paths::Csync2LastSuccessFile() const { return Var("state/csync2_last_success"); }
std::string Paths::Csync2ListenerPidFile() const { return Var("state/csync2.pid"); }
std::string Paths::Csync2ManagedStateFile() const { return Var("state/csync2_managed.json"); }
std::string Paths::Csync2ListenerLogFile() const { return Var("state/csync2-listener.log"); }
std::string Paths::Csync2ProbeFile() const { return Var("state/csync2_probe.json"); }
std::string Paths::PendingDir() const { return Var("pending"); }
std::string Paths::PendingGeneratedDir() const { return Var("pending/generated"); }
std::string Paths::ActiveDir() const { return Var("active"); }
std::string Paths::ActiveGeneratedDir() const { return Var("active/generated"); }
std::string Paths::TelemetryDir() const { return Var("telemetry"); }
std::string Paths::ModSecurityDir() const { return Var("modsecurity"); }
std::string Paths::ModSecurityCheckpoint() const { return Var("modsecurity/checkpoint.json"); }
std::string Paths::ModSecuritySpoolDir() const { return Var("modsecurity/spool"); }
std::string Paths::WebStatsDir() const { return Var("webstats"); }
std::string Paths::WebStatsCheckpoint() const { return Var("webstats/rings.bin"); }
std::string Paths::WebStatsLogCheckpoint() const { return Var("webstats/reader.json"); }
std::string Paths::CTIFeedsDir() const { return Var("cti"); }
std::string Paths::CTIFeedsDB() const { return Var("cti/feeds.db"); }
std::string Paths::BotFeedsDir() const { return Var("botfeeds"); }
std::string Paths::BotFeedsDB() const { return Var("botfeeds/feeds.db"); }
std::string Paths::FirewallDir() const { return Var("firewall"); }
std::string Paths::FirewallPendingRuleset() const { return Var("firewall/pending.nft"); }
std::string Paths::FirewallActiveRuleset() const { return Var("firewall/active.nft"); }
std::string Paths::BackupsDir() const { return Var("backups"); }
std::string Paths::OpenRestyDefaultBackupsDir() const { return Var("backups/openresty-defaults"); }
std::string Paths::AcmeWebrootDir() const { return Var("acme-webroot"); }
std::string Paths::CertbotConfigDir() const { return Var("letsencrypt"); }
std::string Paths::CertbotWorkDir() const { return Var("letsencrypt/work"); }
std::string Paths::CertbotLogsDir() const { return Var("letsencrypt/logs"); }
std::string Paths::UnmanagedVhostsQuarantineDir() const {
  return Var("quarantine/unmanaged-vhosts");
}

// Cleaning the override drops a trailing separator: NV_CSYNC2_DIR="/x/c/" makes Csync2Cfg
// "/x/c/csync2.cfg".
std::string Csync2Dir() { return CleanPath(EnvOr("NV_CSYNC2_DIR", "/etc/csync2")); }
// Built on Csync2Dir, so it follows the same override, read again at this call.
std::string Csync2Cfg() { return JoinPath({Csync2Dir(), "csync2.cfg"}); }
std::string Csync2Key() { return JoinPath({Csync2Dir(), "palisor_cluster.key"}); }
std::string NginxConfigRoot() { return CleanPath(EnvOr("NV_NGINX_CONFIG_ROOT", "/etc/nginx")); }
// Each nginx subdirectory is joined onto NginxConfigRoot, so NV_NGINX_CONFIG_ROOT="/n" gives
// "/n/sites-enabled".
std::string NginxSitesEnabledDir() { return JoinPath({NginxConfigRoot(), "sites-enabled"}); }
std::string NginxSitesAvailableDir() { return JoinPath({NginxConfigRoot(), "sites-available"}); }
std::string NginxConfDDir() { return JoinPath({NginxConfigRoot(), "conf.d"}); }
std::string OpenRestyStatusErrorDir() {
  return CleanPath(EnvOr("NV_OPENRESTY_STATUS_ERROR_DIR", "/etc/nginx/includes/errorcodes"));
}
std::string OpenRestyDefaultErrorDir() {
  // Its default lies inside the status directory's default, but the two have separate overrides,
  // so moving one leaves the other in place.
  return CleanPath(
      EnvOr("NV_OPENRESTY_DEFAULT_ERROR_DIR", "/etc/nginx/includes/errorcodes/default"));
}
std::string SystemdUnitDir() { return CleanPath(EnvOr("NV_SYSTEMD_UNIT_DIR", "/etc/systemd/system")); }
std::string HostsFile() { return CleanPath(EnvOr("NV_HOSTS_FILE", "/etc/hosts")); }
std::string WebStatsRuntimeDir() {
  return CleanPath(EnvOr("NV_WEBSTATS_RUN_DIR", "/run/norvale/webstats"));
}
std::string Fail2banJailDir() { return CleanPath(EnvOr("NV_FAIL2BAN_JAIL_D", "/etc/fail2ban/jail.d")); }
std::string Fail2banFilterDir() {
  return CleanPath(EnvOr("NV_FAIL2BAN_FILTER_D", "/etc/fail2ban/filter.d"));
}

std::string OpenRestyDefaultPagePath(std::string_view kind, std::string_view file_name) {
  // Only the exact kind "index" goes to the default error directory; any other string, the empty
  // one included, goes to the status directory.
  if (kind == "index") return JoinPath({OpenRestyDefaultErrorDir(), file_name});
  return JoinPath({OpenRestyStatusErrorDir(), file_name});
}

}  // namespace nv::paths
