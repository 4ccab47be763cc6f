// packages_update: refreshes the package index and upgrades a short list of
// already installed Debian packages, never installing new ones and never
// waiting for an answer.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "commands/hooks.h"
#include "commands/host.h"
#include "paths/paths.h"

namespace nv::maint {

inline constexpr std::chrono::seconds kAptTimeout{300};
inline constexpr std::size_t kUpdateOutputLimit = 4096;
inline constexpr std::size_t kUpgradeOutputLimit = 8192;
// The agent's own package, under the name the default list uses and the
// name it is shipped as: its maintainer scripts restart the agent.
inline constexpr std::string_view kAgentPackage = "norvale-node-agent";
inline constexpr std::string_view kAgentDebPackage = "palisor-telemetry";

struct PackagesUpdatePayload {
  std::vector<std::string> Packages;
};

// "openresty", "nftables", "norvale-node-agent".
const std::vector<std::string>& DefaultPackages();

Result<std::vector<std::string>> ParsePackagesUpdatePayload(std::string_view payload);

// The architectures a name may be qualified with (":amd64"): Debian's
// release and ports architectures, and "all".
inline constexpr std::array<std::string_view, 21> kKnownArchitectures{
    "all",   "alpha",   "amd64",   "arm64", "armel",    "armhf",   "hppa",
    "i386",  "ia64",    "loong64", "m68k",  "mips64el", "mipsel",  "powerpc",
    "ppc64", "ppc64el", "riscv64", "s390x", "sh4",      "sparc64", "x32"};

// A Debian package name and nothing apt could read as more: lower-case
// letters, digits, "+", "-" and ".", beginning with a letter or digit and not
// ending in "-" or "+" (apt's remove and install suffixes), optionally
// followed by ":" and one of the known architectures.
bool pkgNameOK(std::string_view name);

// Upgrades the packages. When systemd runs the host's services, apt-get
// never runs inside the agent's service, whose file-system protection keeps
// /usr and /etc read-only: the refresh and the upgrade run in transient units
// of their own (systemd-run, waited for, their output piped back). The
// agent's own package is left out of that upgrade: its upgrade restarts the
// agent's service, which would lose the outcome of the command. It is
// upgraded instead after the acknowledgement, again in a transient unit, and
// the detail lists it under "deferred".
commands::CommandResult PackagesUpdate(const Context& ctx, const paths::Paths& p,
                                       std::string_view command_id, std::string_view payload,
                                       const commands::Host& host);

// Where apt-get runs: in the agent's own process tree when systemd_run is
// empty, else through systemd_run in the transient unit named unit.
struct AptPlace {
  std::string systemd_run;
  std::string unit;
};

// apt-get with args under ctx, without standard input, with the agent's
// environment plus DEBIAN_FRONTEND=noninteractive and
// APT_LISTCHANGES_FRONTEND=none. In a transient unit, systemd-run waits for
// it and passes its output and exit status through; the unit outlives a
// killed systemd-run, so its run time is capped at what is left of ctx.
exec::Output runApt(const Context& ctx, const std::string& apt_get,
                    const std::vector<std::string>& args, const commands::Host& host,
                    const AptPlace& place = {});

// The packages apt reports setting up, each once, in order of appearance,
// without version or architecture.
std::vector<std::string> parseAptChanged(std::string_view output);

// The arguments of the upgrade of names: install --only-upgrade -y, dpkg told
// to keep changed configuration files and take defaults without asking, and
// apt told to take every name as a name: without that, a name with a "." that
// matches no package is tried as a regular expression over all of them.
std::vector<std::string> UpgradeArgs(const std::vector<std::string>& names);

}  // namespace nv::maint
