/*
 * Tests the path layout: the default roots, that every accessor joins its fixed relative name onto
 * the right root, that differently spelled roots give identical paths, and that each host location
 * falls back to its default and follows its override. Variables are set through ScopedEnv, with
 * the empty string standing for unset as EnvOr treats it, and the per-call reading of overrides
 * and the independence of the two error-page directories are checked too.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace nv::paths {
namespace {

using nv::testing::ScopedEnv;

TEST(Paths, DefaultRootsAndEmptyOverride) {
  // Empty values, not absent ones, exercise the rule that an empty override counts as unset.
  ScopedEnv etc("NV_ETC_DIR", "");
  ScopedEnv var("NV_VAR_DIR", "");
  Paths p = Default();
  EXPECT_EQ(p.EtcDir, "/etc/norvale");
  EXPECT_EQ(p.VarDir, "/var/lib/norvale");
  EXPECT_EQ(p.NodeKey(), "/etc/norvale/identity/node.key");
}

// The third pair of roots adds "." and ".." segments, which must resolve to the same paths as the
// plain pair.
TEST(Paths, Layout) {
  // A trailing separator and repeated separators in the roots change nothing.
  for (const Paths& p : {Paths{"/tmp/etc", "/tmp/var"}, Paths{"/tmp/etc/", "/tmp//var/"},
                         Paths{"/tmp/./etc", "/tmp/x/../var"}}) {
    struct Case {
      std::string got, want;
    } cases[] = {
        {p.IdentityDir(), "/tmp/etc/identity"},
        {p.NodeKey(), "/tmp/etc/identity/node.key"},
        {p.NodeCert(), "/tmp/etc/identity/node.crt"},
        {p.CACert(), "/tmp/etc/identity/ca.crt"},
        {p.TrustDir(), "/tmp/etc/trust"},
        {p.EndpointPub(), "/tmp/etc/trust/endpoint.pub"},
        {p.EndpointYAML(), "/tmp/etc/endpoint.yaml"},
        {p.HooksDir(), "/tmp/etc/hooks"},
        {p.CertsDir(), "/tmp/etc/certs"},
        {p.LetsEncryptCertDir(), "/tmp/etc/certs/le"},
        {p.BundlesDir(), "/tmp/var/bundles"},
        {p.CurrentBundle(), "/tmp/var/bundles/current.json"},
        {p.StateDir(), "/tmp/var/state"},
        {p.StateFile(), "/tmp/var/state/agent.json"},
        {p.AgentLockFile(), "/tmp/var/state/agent.lock"},
        {p.Csync2LastSuccessFile(), "/tmp/var/state/csync2_last_success"},
        {p.Csync2ListenerPidFile(), "/tmp/var/state/csync2.pid"},
        {p.Csync2ManagedStateFile(), "/tmp/var/state/csync2_managed.json"},
        {p.Csync2ListenerLogFile(), "/tmp/var/state/csync2-listener.log"},
        {p.Csync2ProbeFile(), "/tmp/var/state/csync2_probe.json"},
        {p.PendingDir(), "/tmp/var/pending"},
        {p.PendingGeneratedDir(), "/tmp/var/pending/generated"},
        {p.ActiveDir(), "/tmp/var/active"},
        {p.ActiveGeneratedDir(), "/tmp/var/active/generated"},
        {p.TelemetryDir(), "/tmp/var/telemetry"},
        {p.ModSecurityDir(), "/tmp/var/modsecurity"},
        {p.ModSecurityCheckpoint(), "/tmp/var/modsecurity/checkpoint.json"},
        {p.ModSecuritySpoolDir(), "/tmp/var/modsecurity/spool"},
        {p.WebStatsDir(), "/tmp/var/webstats"},
        {p.WebStatsCheckpoint(), "/tmp/var/webstats/rings.bin"},
        {p.WebStatsLogCheckpoint(), "/tmp/var/webstats/reader.json"},
        {p.CTIFeedsDir(), "/tmp/var/cti"},
        {p.CTIFeedsDB(), "/tmp/var/cti/feeds.db"},
        {p.BotFeedsDir(), "/tmp/var/botfeeds"},
        {p.BotFeedsDB(), "/tmp/var/botfeeds/feeds.db"},
        {p.FirewallDir(), "/tmp/var/firewall"},
        {p.FirewallPendingRuleset(), "/tmp/var/firewall/pending.nft"},
        {p.FirewallActiveRuleset(), "/tmp/var/firewall/active.nft"},
        {p.BackupsDir(), "/tmp/var/backups"},
        {p.OpenRestyDefaultBackupsDir(), "/tmp/var/backups/openresty-defaults"},
        {p.AcmeWebrootDir(), "/tmp/var/acme-webroot"},
        {p.CertbotConfigDir(), "/tmp/var/letsencrypt"},
        {p.CertbotWorkDir(), "/tmp/var/letsencrypt/work"},
        {p.CertbotLogsDir(), "/tmp/var/letsencrypt/logs"},
        {p.UnmanagedVhostsQuarantineDir(), "/tmp/var/quarantine/unmanaged-vhosts"},
    };
    // Comparing every accessor against its expected path catches any that lands under the wrong
    // root or name.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  }
}

TEST(Paths, EnvironmentRootsAreUsed) {
  ScopedEnv etc("NV_ETC_DIR", "/tmp/etc");
  // The trailing slash on the var root is absorbed, giving "/srv/v/state/agent.json".
  ScopedEnv var("NV_VAR_DIR", "/srv/v/");
  Paths p = Default();
  EXPECT_EQ(p.NodeKey(), "/tmp/etc/identity/node.key");
  EXPECT_EQ(p.StateFile(), "/srv/v/state/agent.json");
}

TEST(Paths, HostLocationsDefaultsAndOverrides) {
  // Each row names the variable, the getter, its default, an override, and what the getter must
  // return under that override; derived getters share their base's variable.
  struct Case {
    const char* var;
    std::string (*fn)();
    const char* def;
    const char* over;
    const char* want_over;
  } cases[] = {
      {"NV_CSYNC2_DIR", Csync2Dir, "/etc/csync2", "/x/c", "/x/c"},
      {"NV_CSYNC2_DIR", Csync2Cfg, "/etc/csync2/csync2.cfg", "/x/c/", "/x/c/csync2.cfg"},
      {"NV_CSYNC2_DIR", Csync2Key, "/etc/csync2/palisor_cluster.key", "/x/c",
       "/x/c/palisor_cluster.key"},
      {"NV_NGINX_CONFIG_ROOT", NginxConfigRoot, "/etc/nginx", "/n", "/n"},
      {"NV_NGINX_CONFIG_ROOT", NginxSitesEnabledDir, "/etc/nginx/sites-enabled", "/n",
       "/n/sites-enabled"},
      {"NV_NGINX_CONFIG_ROOT", NginxSitesAvailableDir, "/etc/nginx/sites-available", "/n",
       "/n/sites-available"},
      {"NV_NGINX_CONFIG_ROOT", NginxConfDDir, "/etc/nginx/conf.d", "/n", "/n/conf.d"},
      {"NV_OPENRESTY_STATUS_ERROR_DIR", OpenRestyStatusErrorDir, "/etc/nginx/includes/errorcodes",
       "/s", "/s"},
      {"NV_OPENRESTY_DEFAULT_ERROR_DIR", OpenRestyDefaultErrorDir,
       "/etc/nginx/includes/errorcodes/default", "/d", "/d"},
      {"NV_SYSTEMD_UNIT_DIR", SystemdUnitDir, "/etc/systemd/system", "/u", "/u"},
      {"NV_HOSTS_FILE", HostsFile, "/etc/hosts", "/h/hosts", "/h/hosts"},
      {"NV_WEBSTATS_RUN_DIR", WebStatsRuntimeDir, "/run/norvale/webstats", "/w", "/w"},
      {"NV_FAIL2BAN_JAIL_D", Fail2banJailDir, "/etc/fail2ban/jail.d", "/j", "/j"},
      {"NV_FAIL2BAN_FILTER_D", Fail2banFilterDir, "/etc/fail2ban/filter.d", "/f", "/f"},
  };
  // The inner braces end each ScopedEnv before the next one for the same variable is created.
  for (const auto& c : cases) {
    {
      // An empty value must give the default.
      ScopedEnv unset(c.var, "");
      EXPECT_EQ(c.fn(), c.def) << c.var;
    }
    {
      ScopedEnv set(c.var, c.over);
      EXPECT_EQ(c.fn(), c.want_over) << c.var;
    }
  }
}

TEST(Paths, OverrideIsReadAtEveryCall) {
  ScopedEnv a("NV_CSYNC2_DIR", "/one");
  EXPECT_EQ(Csync2Cfg(), "/one/csync2.cfg");
  // b is set while a is still in scope; the next call seeing "/two" shows the value is read per
  // call rather than kept.
  ScopedEnv b("NV_CSYNC2_DIR", "/two");
  EXPECT_EQ(Csync2Cfg(), "/two/csync2.cfg");
}

TEST(Paths, DefaultPagePathKindsAreIndependent) {
  ScopedEnv d("NV_OPENRESTY_DEFAULT_ERROR_DIR", "");
  ScopedEnv s("NV_OPENRESTY_STATUS_ERROR_DIR", "");
  EXPECT_EQ(OpenRestyDefaultPagePath("index", "index.html"),
            "/etc/nginx/includes/errorcodes/default/index.html");
  EXPECT_EQ(OpenRestyDefaultPagePath("404", "404.html"), "/etc/nginx/includes/errorcodes/404.html");
  // Overriding only the status directory moves the 404 page but leaves the index page in the
  // default error directory.
  ScopedEnv s2("NV_OPENRESTY_STATUS_ERROR_DIR", "/status");
  EXPECT_EQ(OpenRestyDefaultPagePath("404", "404.html"), "/status/404.html");
  EXPECT_EQ(OpenRestyDefaultPagePath("index", "index.html"),
            "/etc/nginx/includes/errorcodes/default/index.html");
}

}  // namespace
}  // namespace nv::paths
