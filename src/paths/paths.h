// The node's on-disk layout: every file and directory under the two roots,
// and the host locations outside them with their environment overrides.
// Accessors are pure: they create, check and open nothing.
#pragma once

#include <string>
#include <string_view>

namespace nv::paths {

struct Paths {
  std::string EtcDir;  // configuration root, "/etc/norvale" or NV_ETC_DIR
  std::string VarDir;  // state and data root, "/var/lib/norvale" or NV_VAR_DIR

  // Under <etc>.
  std::string IdentityDir() const;
  std::string NodeKey() const;
  std::string NodeCert() const;
  std::string CACert() const;
  std::string TrustDir() const;
  std::string EndpointPub() const;
  std::string EndpointYAML() const;
  std::string HooksDir() const;
  std::string CertsDir() const;
  std::string LetsEncryptCertDir() const;

  // Under <var>.
  std::string BundlesDir() const;
  std::string CurrentBundle() const;
  std::string StateDir() const;
  std::string StateFile() const;
  std::string AgentLockFile() const;
  std::string Csync2LastSuccessFile() const;
  std::string Csync2ListenerPidFile() const;
  std::string Csync2ManagedStateFile() const;
  std::string Csync2ListenerLogFile() const;
  std::string Csync2ProbeFile() const;
  std::string PendingDir() const;
  std::string PendingGeneratedDir() const;
  std::string ActiveDir() const;
  std::string ActiveGeneratedDir() const;
  std::string TelemetryDir() const;
  std::string ModSecurityDir() const;
  std::string ModSecurityCheckpoint() const;
  std::string ModSecuritySpoolDir() const;
  std::string WebStatsDir() const;
  std::string WebStatsCheckpoint() const;
  std::string WebStatsLogCheckpoint() const;
  std::string CTIFeedsDir() const;
  std::string CTIFeedsDB() const;
  std::string BotFeedsDir() const;
  std::string BotFeedsDB() const;
  std::string FirewallDir() const;
  std::string FirewallPendingRuleset() const;
  std::string FirewallActiveRuleset() const;
  std::string BackupsDir() const;
  std::string OpenRestyDefaultBackupsDir() const;
  std::string AcmeWebrootDir() const;
  std::string CertbotConfigDir() const;
  std::string CertbotWorkDir() const;
  std::string CertbotLogsDir() const;
  std::string UnmanagedVhostsQuarantineDir() const;

 private:
  std::string Etc(std::string_view rel) const;
  std::string Var(std::string_view rel) const;
};

// Paths from NV_ETC_DIR and NV_VAR_DIR (an empty value counts as unset).
Paths Default();

// Host locations outside the two roots; the override is read at every call.
std::string Csync2Dir();
std::string Csync2Cfg();
std::string Csync2Key();
std::string NginxConfigRoot();
std::string NginxSitesEnabledDir();
std::string NginxSitesAvailableDir();
std::string NginxConfDDir();
std::string OpenRestyStatusErrorDir();
std::string OpenRestyDefaultErrorDir();
std::string SystemdUnitDir();
std::string HostsFile();
std::string WebStatsRuntimeDir();
std::string Fail2banJailDir();
std::string Fail2banFilterDir();

// The place of a managed default page: kind "index" lies in the default error
// directory, every other kind in the status error directory.
std::string OpenRestyDefaultPagePath(std::string_view kind, std::string_view file_name);

// The value of an override variable, or def when it is unset or empty.
std::string EnvOr(const char* name, std::string_view def);

}  // namespace nv::paths
