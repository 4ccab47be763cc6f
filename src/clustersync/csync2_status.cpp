/*
 * Assembles the csync2 status section as one JSON object. It reads the csync2 and state
 * directories (both overridable through environment variables) and parses the config for hosts and
 * includes. Unit states come from a caller-supplied lookup or from one systemctl is-active call,
 * and csync2 -M and -T fill the dirty and conflict lists. Two overlays from JSON files in the
 * state directory refine the result: the managed-state one runs before the binary lookup, the
 * probe one last. Failures are folded into fields such as last_error rather than returned, so
 * every base key is always set.
 */
#include "clustersync/csync2_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "clustersync/csync2_config.h"
#include "clustersync/programs.h"

namespace nv::clustersync {

namespace {

// Caps each program run (systemctl, csync2 -M, csync2 -T) through ctx.WithTimeout, so a hung child
// cannot stall collection.
constexpr auto kRunTimeout = std::chrono::seconds(10);
// Length limit handed to CutText when program output becomes last_error.
constexpr std::size_t kErrLimit = 512;

// An unset or empty NV_CSYNC2_DIR falls back to the default; the result is also handed to csync2
// as CSYNC2_SYSTEM_DIR.
std::string Csync2DirEnv() {
  std::string d = Getenv("NV_CSYNC2_DIR");
  return d.empty() ? "/etc/csync2" : d;
}

// The last-success, managed-state, pid and probe files all live in a state subdirectory of
// NV_VAR_DIR, or of the default when that is empty.
std::string StateDir() {
  std::string v = Getenv("NV_VAR_DIR");
  return JoinPath({v.empty() ? "/var/lib/norvale" : v, "state"});
}

std::string OSHostname() {
  char buf[256] = {};
  // buf is zeroed and gethostname gets one byte less than its size, so even a truncated name ends
  // in a NUL; on failure the empty name keeps hostname_ok false.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Surrounding whitespace such as a trailing newline is ignored; zero, negatives and non-numbers
// all give nullopt.
std::optional<std::int64_t> ParsePositive(std::string_view s) {
  auto v = ParseInt<std::int64_t>(TrimSpace(s));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// ran is false only when the program could not be found, which lets callers tell a skipped run
// from one that printed nothing.
struct Capture {
  std::string out;
  std::optional<Error> err;
  bool ran = false;
};

Capture RunCapture(const Context& ctx, exec::Runner& runner, const std::string& program,
                   std::vector<std::string> args, std::vector<std::string> env_extra = {}) {
  Capture c;
  // A bare name is looked up; a path is one found already.
  auto path = program.find('/') == std::string::npos ? FindSystemProgram(runner, program)
                                                     : std::optional<std::string>(program);
  // Not found: return with ran false and no error.
  if (!path) return c;
  exec::Spec spec;
  spec.argv.push_back(*path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_extra = std::move(env_extra);
  auto out = runner.Run(ctx.WithTimeout(kRunTimeout), spec);
  // ran is set even when the runner reports an error, so the output of a failed run is still
  // parsed.
  c.ran = true;
  c.out = std::move(out.out);
  c.err = std::move(out.error);
  return c;
}

// One call for all the units: systemctl prints a state per unit, in the order
// asked. Output of any other shape (no manager to ask) leaves them inactive.
std::vector<bool> SystemctlActive(const Context& ctx, exec::Runner& runner,
                                  const std::vector<std::string>& units) {
  // The "--" keeps a unit name from being read as an option.
  std::vector<std::string> args{"is-active", "--"};
  args.insert(args.end(), units.begin(), units.end());
  const auto c = RunCapture(ctx, runner, "systemctl", std::move(args));
  std::vector<bool> active(units.size(), false);
  std::vector<std::string_view> lines;
  ForEachLine(TrimSpace(c.out), [&](std::string_view line) { lines.push_back(TrimSpace(line)); });
  // A count mismatch leaves every unit false rather than pairing states with the wrong units;
  // three units answered "active\ninactive\nactive" give {true, false, true}.
  if (!c.ran || lines.size() != units.size()) return active;
  for (std::size_t i = 0; i < units.size(); ++i) active[i] = lines[i] == "active";
  return active;
}

// Prefers the program's own output and falls back to the runner's error message only when that
// output is blank.
std::string TruncateErr(std::string_view out, const std::optional<Error>& err) {
  std::string_view s = TrimSpace(out);
  if (s.empty() && err) s = err->message();
  return CutText(s, kErrLimit);
}

// Unreadable, non-numeric or out-of-range content gives 0; pid 1 is rejected too.
pid_t ReadPid(const std::string& path) {
  auto b = ReadFile(path, 64);
  if (!b) return 0;
  auto v = ParsePositive(*b);
  return v && *v > 1 && *v <= INT32_MAX ? static_cast<pid_t>(*v) : 0;
}

// Without the file, an active service unit means systemd runtime. A present file only counts if it
// parses, passes the check, has both fields and enabled is true; otherwise runtime stays empty
// even with the unit active.
void ApplyManagedOverlay(nlohmann::json& s) {
  auto b = ReadFile(JoinPath({StateDir(), "csync2_managed.json"}), 1 << 20);
  if (!b) {
    if (s["service_active"].get<bool>()) s["runtime"] = "systemd";
    return;
  }
  auto doc = json::Parse(*b);
  if (!doc) return;
  bool enabled = false;
  std::string runtime;
  json::ObjectReader r(*doc, "csync2ManagedState");
  if (!r.Check() || !r.Get("enabled", &enabled) || !r.Get("runtime", &runtime) || !enabled) return;
  s["runtime"] = runtime;
  if (runtime == "managed") {
    s["timer_active"] = true;
    // For the managed runtime the service counts as active only if the pid file names a live
    // csync2 process.
    if (Csync2ProcessAlive(ReadPid(JoinPath({StateDir(), "csync2.pid"})))) {
      s["service_active"] = true;
    }
  }
}

// Nothing is set unless the whole file validates: one peer lacking a field fails GetObjects, and
// then neither peer_probes nor probe_collected_at is written.
void ApplyProbeOverlay(nlohmann::json& s) {
  auto b = ReadFile(JoinPath({StateDir(), "csync2_probe.json"}), 4 << 20);
  if (!b) return;
  auto doc = json::Parse(*b);
  if (!doc) return;
  std::string collected_at;
  auto peers = nlohmann::json::array();
  json::ObjectReader r(*doc, "csync2ProbeFile");
  Status st = r.Check();
  if (st) st = r.Get("collected_at", &collected_at);
  if (st) {
    st = r.GetObjects("peers", "PeerProbeResult",
                      [&](std::size_t, const json::ObjectReader& pr) -> Status {
                        std::string host, addr, err;
                        bool ok = false;
                        std::int64_t latency = 0;
                        Status s2 = pr.Get("hostname", &host);
                        if (s2) s2 = pr.Get("address", &addr);
                        if (s2) s2 = pr.Get("ok", &ok);
                        if (s2) s2 = pr.Get("error", &err);
                        if (s2) s2 = pr.Get("latency_ms", &latency);
                        if (!s2) return s2;
                        nlohmann::json p = {{"hostname", host}, {"address", addr}, {"ok", ok}};
                        // error and latency_ms are emitted only when non-empty and positive.
                        if (!err.empty()) p["error"] = err;
                        if (latency > 0) p["latency_ms"] = latency;
                        peers.push_back(std::move(p));
                        return {};
                      });
  }
  if (!st) return;
  s["peer_probes"] = std::move(peers);
  s["probe_collected_at"] = collected_at;
}

}  // namespace

bool Csync2ProcessAlive(pid_t pid) {
  // 0, which ReadPid returns for a bad file, and pid 1 are never csync2.
  if (pid <= 1) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  auto stat = ReadFile(proc + "/stat", 4096);
  if (!stat) return false;
  // The state follows the parenthesised command name, which may itself hold
  // ") ": take the last one.
  const auto close = stat->rfind(") ");
  // The state byte sits two past the last ") ". For "1234 (csync2) S 1 ..." that byte is 'S'; if
  // the text ends there, there is nothing to read.
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  // Zombie and dead states count as not alive even though the /proc entry still exists.
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  auto cmdline = ReadFile(proc + "/cmdline", 1 << 16);
  if (!cmdline || cmdline->empty()) return false;
  // csync2 itself, or an interpreter running a csync2 wrapper script.
  std::size_t start = 0;
  // cmdline holds NUL-separated arguments. Only the first two are checked, by their last path
  // component: "/usr/sbin/csync2" matches on the first, "sh /usr/local/bin/csync2" on the second.
  for (int arg = 0; arg < 2 && start < cmdline->size(); ++arg) {
    auto end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    const std::string_view a(cmdline->data() + start, end - start);
    const auto slash = a.rfind('/');
    if ((slash == std::string_view::npos ? a : a.substr(slash + 1)) == "csync2") return true;
    start = end + 1;
  }
  return false;
}

std::int64_t Csync2LastSuccessUnix(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mtime is the baseline, and a larger positive number in the file wins: mtime 1000 with
  // content "1200\n" gives 1200, while content "900" keeps 1000.
  std::int64_t t = st.st_mtim.tv_sec;
  if (auto b = ReadFile(path, 4096)) {
    if (auto v = ParsePositive(*b); v && *v > t) t = *v;
  }
  return t;
}

// An empty lookup, so the overload below asks systemctl.
nlohmann::json CollectCsync2(const Context& ctx, const Host& os) {
  return CollectCsync2(ctx, os, UnitActiveLookup{});
}

nlohmann::json CollectCsync2(const Context& ctx, const Host& os, const UnitActiveLookup& units) {
  exec::Runner& runner = os.runner;
  const std::string collected_at = FormatRFC3339(os.clock.Now());
  const std::string host = OSHostname();
  const std::string dir = Csync2DirEnv();
  const std::string cfg_path = JoinPath({dir, "csync2.cfg"});
  const bool cfg_present = FileExists(cfg_path);
  const bool key_present = FileExists(JoinPath({dir, "palisor_cluster.key"}));
  std::string text;
  // A missing or unreadable config parses as empty text, giving no hosts and no includes.
  if (cfg_present) text = ReadFile(cfg_path, 16 << 20).value_or("");
  const Csync2Config cfg = ParseCsync2Cfg(text);

  auto hosts = nlohmann::json::array();
  bool hostname_ok = false;
  for (const auto& h : cfg.hosts) {
    // Hosts are shown as name or name@address; hostname_ok needs an exact, case-sensitive match of
    // the OS hostname with a host name, never with the address.
    hosts.push_back(h.address.empty() ? h.name : h.name + "@" + h.address);
    if (!host.empty() && h.name == host) hostname_ok = true;
  }
  std::string last_success_at;
  // A missing last-success file gives 0, leaving last_success_at empty.
  if (auto t = Csync2LastSuccessUnix(JoinPath({StateDir(), "csync2_last_success"})); t > 0) {
    last_success_at = FormatRFC3339(FromUnixSeconds(t));
  }

  const std::vector<std::string> unit_names{"nv-csync2.service", "nv-cluster-sync.timer",
                                            "csync2.socket"};
  std::vector<bool> active(unit_names.size(), false);
  // A supplied lookup avoids running systemctl; only the exact string "active" counts, so
  // "activating" or nullopt both mean inactive.
  if (units) {
    // A unit the manager has not loaded is inactive, as is-active says.
    for (std::size_t i = 0; i < unit_names.size(); ++i) {
      active[i] = units(unit_names[i]) == std::optional<std::string>("active");
    }
  } else {
    active = SystemctlActive(ctx, runner, unit_names);
  }
  // Every key is present from the start, so the early return for a missing binary still yields the
  // full shape; active's indices follow unit_names.
  nlohmann::json s = {
      {"available", false},
      {"binary", ""},
      {"service_active", bool(active[0])},
      {"timer_active", bool(active[1])},
      {"socket_active", bool(active[2])},
      {"runtime", ""},
      {"config_present", cfg_present},
      {"key_present", key_present},
      {"hostname_ok", hostname_ok},
      {"os_hostname", host},
      {"includes", cfg.includes},
      {"hosts", hosts},
      {"dirty", nlohmann::json::array()},
      {"conflicts", nlohmann::json::array()},
      {"last_error", ""},
      {"last_success_at", last_success_at},
      {"collected_at", collected_at},
  };
  // Runs before the binary check, so runtime and managed activity are reported even without
  // csync2.
  ApplyManagedOverlay(s);

  const auto bin = FindSystemProgram(runner, "csync2");
  if (!bin) {
    s["last_error"] = "csync2 binary not found";
    return s;
  }
  s["available"] = true;
  s["binary"] = *bin;
  std::string candidate;
  // Without a config csync2 is not run, leaving dirty, conflicts and last_error empty.
  if (cfg_present) {
    const std::vector<std::string> env = {"CSYNC2_SYSTEM_DIR=" + dir};
    auto m = RunCapture(ctx, runner, *bin, {"-M"}, env);
    if (m.ran) {
      const auto dirty = ParseCsync2Dirty(m.out);
      s["dirty"] = dirty;
      // An error becomes last_error only when nothing parsed and there was output to show; a
      // failure with blank output leaves no message.
      if (m.err && dirty.empty() && !TrimSpace(m.out).empty())
        candidate = TruncateErr(m.out, m.err);
    }
    auto t = RunCapture(ctx, runner, *bin, {"-T"}, env);
    if (t.ran) {
      const auto conflicts = ParseCsync2ConflictTable(t.out);
      s["conflicts"] = ToJSON(conflicts);
      // When both listings fail, -M's message wins; -T's is taken only if none was set.
      if (t.err && conflicts.empty() && !TrimSpace(t.out).empty() && candidate.empty()) {
        candidate = TruncateErr(t.out, t.err);
      }
    }
  }
  s["last_error"] = candidate;
  // Reached only when the binary was found; a missing binary returns before probe results are
  // merged.
  ApplyProbeOverlay(s);
  return s;
}

}  // namespace nv::clustersync
