/*
 * Handles packages_update by turning the payload into a package list (the default list, or a named
 * list of checked names), then running apt-get update followed by an upgrade-only install of that
 * list. For the default list, dpkg-query is asked first which names are installed, and only those
 * are upgraded. When a systemd run directory exists and systemd-run is found, both apt-get runs go
 * through transient units built by TransientUnitArgv, and the agent's own package moves to an
 * after_ack closure that starts its own unit. The refresh must succeed before the upgrade runs,
 * and both share one kAptTimeout context.
 */
#include "maint/packages.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/handler.h"
#include "commands/payloads.h"

namespace nv::maint {

namespace {

// Reaches apt-get either as env_extra or as --setenv words of a transient unit, so neither apt nor
// apt-listchanges waits on a prompt.
const std::vector<std::string> kAptEnv{"DEBIAN_FRONTEND=noninteractive",
                                       "APT_LISTCHANGES_FRONTEND=none"};

// Drops any ":arch" first, so "norvale-node-agent:amd64" and "palisor-telemetry" both count as the
// agent's package.
bool IsAgentPackage(std::string_view name) {
  const std::string_view bare = name.substr(0, name.find(':'));
  return bare == kAgentPackage || bare == kAgentDebPackage;
}

// ASCII only: each byte of a UTF-8 letter such as "é" fails.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// False both when stat fails and when the path is not a directory.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For example {"a","b"} with " " gives "a b"; an empty vector gives "".
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// systemd-run's arguments up to "--" for apt-get in the transient unit
// named unit; with a cap, waited for with the output piped back and the run
// time capped in seconds.
std::vector<std::string> TransientUnitArgv(const std::string& systemd_run, const std::string& unit,
                                           std::optional<long long> cap) {
  std::vector<std::string> argv{systemd_run, "--unit=" + unit, "--collect", "--quiet"};
  // Without a cap (the after_ack run), systemd-run returns once the unit has started, and nothing
  // waits for apt-get.
  if (cap) {
    argv.insert(argv.end(), {"--wait", "--pipe", fmt::format("--property=RuntimeMaxSec={}", *cap)});
  }
  for (const std::string& e : kAptEnv) argv.push_back("--setenv=" + e);
  argv.push_back("--");
  return argv;
}

// The names of the default list that dpkg reports installed on this node,
// and the others. The agent's own package is known to apt under the name it
// provides, so dpkg is asked for the name it ships as. nullopt when dpkg
// cannot be asked: apt then judges the whole list, as for a named list.
struct InstalledSplit {
  std::vector<std::string> installed;
  std::vector<std::string> skipped;
};

// For example, with no openresty on the node: names {"openresty","nftables","norvale-node-agent"}
// give installed {"nftables","norvale-node-agent"} and skipped {"openresty"}, each keeping its
// order.
std::optional<InstalledSplit> SplitInstalled(const Context& ctx,
                                             const std::vector<std::string>& names,
                                             exec::Runner& runner) {
  auto dpkg_query = runner.Find("dpkg-query");
  if (!dpkg_query) return std::nullopt;
  auto dpkg_name = [](const std::string& n) {
    return IsAgentPackage(n) ? std::string(kAgentDebPackage) : n.substr(0, n.find(':'));
  };
  exec::Spec spec;
  // One tab-separated line per package dpkg knows; "--" keeps any name from being read as an
  // option.
  spec.argv = {*dpkg_query, "-W", "-f=${Package}\t${db:Status-Status}\n", "--"};
  for (const std::string& n : names) spec.argv.push_back(dpkg_name(n));
  spec.capture = exec::Capture::kSeparate;
  // A separate 30-second limit, so a hung dpkg-query cannot use up the apt time budget.
  Context limited = ctx.WithTimeout(std::chrono::seconds(30));
  exec::Output out = runner.Run(limited, spec);
  limited.Cancel();
  // Exit status 1 only says that some name is unknown to dpkg.
  if (out.error && out.exit_code != 1) return std::nullopt;
  std::vector<std::string> present;
  ForEachLine(out.out, [&](std::string_view line) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    const std::string_view status = TrimSpace(line.substr(tab + 1));
    // Removed with its configuration kept, or never installed: nothing to upgrade.
    if (status.empty() || status == "not-installed" || status == "config-files") return;
    present.emplace_back(line.substr(0, tab));
  });
  InstalledSplit split;
  for (const std::string& n : names) {
    // Matched by dpkg name, so an architecture-qualified name matches its bare line.
    const bool found = std::find(present.begin(), present.end(), dpkg_name(n)) != present.end();
    (found ? split.installed : split.skipped).push_back(n);
  }
  return split;
}

// An empty list becomes JSON null, so "changed" is null when apt set nothing up.
json::Json NamesOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return v;
}

}  // namespace

const std::vector<std::string>& DefaultPackages() {
  static const std::vector<std::string> kDefault{"openresty", "nftables",
                                                 std::string(kAgentPackage)};
  return kDefault;
}

// For example, "libc6:amd64" passes the architecture check and leaves "libc6". "nginx:" and
// "nginx:amd64:i386" fail because their architecture part ("" or "amd64:i386") is not in the list.
// ":amd64" leaves an empty name.
bool pkgNameOK(std::string_view name) {
  std::string_view arch;
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    arch = name.substr(colon + 1);
    name = name.substr(0, colon);
    if (std::find(kKnownArchitectures.begin(), kKnownArchitectures.end(), arch) ==
        kKnownArchitectures.end()) {
      return false;
    }
  }
  if (name.empty() || !IsLowerAlnum(name.front())) return false;
  // apt reads a trailing "-" as "remove" and a trailing "+" as "install".
  if (name.back() == '-' || name.back() == '+') return false;
  // "_", "/", "=", upper case, spaces and pattern characters all fail here.
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsLowerAlnum(c) || c == '+' || c == '-' || c == '.'; });
}

namespace {

// The package list and whether the payload named it (false: the default).
struct PackagesRequest {
  std::vector<std::string> names;
  bool named = false;
};

// Empty payloads, {}, a null "packages" and [] all give the default list with named false. A
// single bad name refuses the whole request, and the error quotes that name.
Result<PackagesRequest> ParseRequest(std::string_view payload) {
  if (commands::IsEmptyPayload(payload)) return PackagesRequest{DefaultPackages(), false};
  auto doc = commands::ParsePayloadObject(payload);
  if (!doc) return Fail(Wrap(doc.error(), "commands: invalid packages_update payload"));
  PackagesUpdatePayload v;
  json::ObjectReader r(*doc, "PackagesUpdatePayload");
  if (auto s = r.Get("packages", &v.Packages); !s) {
    return Fail(Wrap(s.error(), "commands: invalid packages_update payload"));
  }
  if (v.Packages.empty()) return PackagesRequest{DefaultPackages(), false};
  for (const std::string& name : v.Packages) {
    if (!pkgNameOK(name)) return Fail(Errorf("commands: invalid package name {}", Quote(name)));
  }
  return PackagesRequest{std::move(v.Packages), true};
}

}  // namespace

// Drops the named flag, which only PackagesUpdate needs.
Result<std::vector<std::string>> ParsePackagesUpdatePayload(std::string_view payload) {
  auto request = ParseRequest(payload);
  if (!request) return Fail(request.error());
  return std::move(request->names);
}

std::vector<std::string> UpgradeArgs(const std::vector<std::string>& names) {
  std::vector<std::string> args{"-o",
                                "APT::Cmd::Pattern-Only=true",
                                "install",
                                "--only-upgrade",
                                "-y",
                                "-o",
                                "Dpkg::Options::=--force-confdef",
                                "-o",
                                "Dpkg::Options::=--force-confold",
                                "--"};
  // The names follow "--", so no name can be read as an option.
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

exec::Output runApt(const Context& ctx, const std::string& apt_get, const std::vector<std::string>& args,
              const commands::Host& host, const AptPlace& place) {
  exec::Spec spec;
  if (!place.systemd_run.empty()) {
    using std::chrono::seconds;
    const auto left = ctx.Remaining();
    // Worked cap: 400 s left gives 300, 10 s gives 10, 0.2 s rounds up to 1, and no time left
    // still gives 1, because RuntimeMaxSec needs a positive value.
    const long long cap = left >= kAptTimeout
                              ? kAptTimeout.count()
                              : std::max<long long>(1, std::chrono::ceil<seconds>(left).count());
    spec.argv = TransientUnitArgv(place.systemd_run, place.unit, cap);
  }
  // Inside a unit, apt-get follows systemd-run's "--"; otherwise it is argv[0].
  spec.argv.push_back(apt_get);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // A transient unit does not inherit the environment: --setenv carries it.
  if (place.systemd_run.empty()) spec.env_extra = kAptEnv;
  // Combined capture, so apt's "E:" lines on stderr reach the reported output.
  spec.capture = exec::Capture::kCombined;
  return host.Runner().Run(ctx, spec);
}

std::vector<std::string> parseAptChanged(std::string_view output) {
  constexpr std::string_view kPrefix = "Setting up ";
  std::vector<std::string> names;
  // For example, "  Setting up libfoo:amd64 (2.0) ..." gives "libfoo". "Setting up   " trims to
  // "Setting up", which lacks the trailing space of the prefix, and is skipped.
  for (std::string_view raw : SplitLines(output)) {
    std::string_view line = TrimSpace(raw);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = TrimSpace(line.substr(kPrefix.size()));
    const std::size_t cut = rest.find_first_of(" :(");
    if (cut != std::string_view::npos && cut > 0) rest = rest.substr(0, cut);
    if (rest.empty()) continue;
    if (std::find(names.begin(), names.end(), rest) == names.end()) names.emplace_back(rest);
  }
  return names;
}

commands::CommandResult PackagesUpdate(const Context& ctx, const paths::Paths& p,
                                       std::string_view command_id, std::string_view payload,
                                       const commands::Host& host) {
  commands::Handling h(ctx, p, {"packages_update", command_id, payload}, host.Runner());
  auto request = h.Payload(ParseRequest);
  // A refused payload returns before any hook. A hook that takes the command over gets the list as
  // NV_PACKAGES, and neither dpkg-query nor apt-get runs.
  if (!request || h.TakenOver({"NV_PACKAGES=" + Join(request->names, " ")})) {
    return h.Outcome();
  }
  const std::vector<std::string>* names = &request->names;
  commands::Report d;
  d["packages"] = *names;
  auto apt_get = host.Runner().Find("apt-get");
  if (!apt_get) return d.Fail("apt-get not found on this node (cannot update packages)");

  // The default list names packages a node may not have (nginx or its Lua
  // distribution, say): apt refuses the whole upgrade for one name it cannot
  // upgrade, so only the installed ones are upgraded and the rest reported.
  // A list the payload names is upgraded as named.
  std::vector<std::string> upgradable = *names;
  // Only the default list is checked against dpkg; a named list reaches apt unchanged.
  if (!request->named) {
    if (auto split = SplitInstalled(ctx, *names, host.Runner())) {
      upgradable = std::move(split->installed);
      if (!split->skipped.empty()) d["skipped"] = split->skipped;
    }
  }

  std::vector<std::string> now;
  std::vector<std::string> later;
  std::optional<std::string> systemd_run;
  // systemd-run is used only if the run directory exists and the program is found; without it, the
  // agent's package is upgraded with the rest.
  if (IsDir(host.systemd_run_dir)) {
    if (auto found = host.Runner().Find("systemd-run")) systemd_run = *found;
  }
  for (const std::string& n : upgradable) {
    (systemd_run && IsAgentPackage(n) ? later : now).push_back(n);
  }

  // Under systemd apt-get and dpkg run outside the agent's service.
  AptPlace update_place, upgrade_place;
  if (systemd_run) {
    // One timestamp names both units, so they share the suffix, for example "-1797188815".
    const std::int64_t at = UnixSeconds(host.Time().Now());
    update_place = {*systemd_run, fmt::format("norvale-packages-update-{}", at)};
    upgrade_place = {*systemd_run, fmt::format("norvale-packages-upgrade-{}", at)};
  }
  // One budget covers both runs: the upgrade gets only what the refresh left.
  Context limited = ctx.WithTimeout(kAptTimeout);
  exec::Output update = runApt(limited, *apt_get, {"update"}, host, update_place);
  // A failed refresh ends the command before any upgrade, with phase "update".
  if (update.error) {
    limited.Cancel();
    d["update_output"] = commands::TrimAndCut(update.out, kUpdateOutputLimit);
    return d.Fail("update", *update.error);
  }
  // When nothing installed is left to upgrade now, no upgrade runs and the command still succeeds.
  if (!now.empty()) {
    exec::Output upgrade = runApt(limited, *apt_get, UpgradeArgs(now), host, upgrade_place);
    d.Phase("upgrade");
    d["upgrade_output"] = commands::TrimAndCut(upgrade.out, kUpgradeOutputLimit);
    // Recorded before the error check, so a failed upgrade still reports its output and what it
    // set up.
    d["changed"] = NamesOrNull(parseAptChanged(upgrade.out));
    if (upgrade.error) {
      limited.Cancel();
      return d.Fail(*upgrade.error);
    }
  }
  limited.Cancel();
  // Without deferred packages, there is no after_ack.
  if (later.empty()) return d.Result(true);

  d["deferred"] = later;
  d["note"] =
      fmt::format("{} is upgraded once this command is acknowledged, outside the agent's service",
                  Join(later, " "));
  const std::string unit = fmt::format("norvale-agent-upgrade-{}", UnixSeconds(host.Time().Now()));
  commands::CommandResult r = d.Result(true);
  // Everything is captured by value because the closure runs after this function has returned.
  r.after_ack = [host, bin = *systemd_run, apt = *apt_get, unit,
                 later](const Context& c) -> Status {
    exec::Spec spec;
    // No cap and no --wait: the upgrade restarts the agent, so the 30 seconds only cover starting
    // the unit.
    spec.argv = TransientUnitArgv(bin, unit, std::nullopt);
    spec.argv.push_back(apt);
    for (std::string& a : UpgradeArgs(later)) spec.argv.push_back(std::move(a));
    spec.capture = exec::Capture::kCombined;
    Context limited = c.WithTimeout(std::chrono::seconds(30));
    exec::Output out = host.Runner().Run(limited, spec);
    limited.Cancel();
    // The error names the unit and carries systemd-run's cut output.
    if (out.error) {
      return Fail(Errorf("systemd-run {}: {}: {}", unit, out.error->message(),
                         commands::TrimAndCut(out.out)));
    }
    return {};
  };
  return r;
}

}  // namespace nv::maint
