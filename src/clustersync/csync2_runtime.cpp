// csync2's runtime: the systemd units, or the agent-run listener and the
// supervisor that keeps it and the periodic sync going.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/exec.h"
#include "base/exec_confine.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path_guard.h"
#include "base/text.h"
#include "base/time.h"
#include "clustersync/csync2_internal.h"
#include "clustersync/csync2_status.h"

namespace nv::clustersync::csync2 {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kListenerUnit = "nv-csync2.service";
constexpr std::string_view kSyncUnit = "nv-cluster-sync.service";
constexpr std::string_view kTimerUnit = "nv-cluster-sync.timer";

std::string UnitPath(std::string_view name) { return JoinPath({paths::SystemdUnitDir(), name}); }

exec::Output Systemctl(const Context& ctx, exec::Runner& runner, const std::string& systemctl,
                       std::vector<std::string> args) {
  exec::Spec spec;
  spec.argv = {systemctl};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return runner.Run(ctx, spec);
}

// One systemctl step whose output the detail keeps under key; a failure
// names the step and shows the start of the output.
Status SystemctlStep(const Context& ctx, exec::Runner& runner, const std::string& systemctl,
                     std::vector<std::string> args, std::string_view step, const char* key,
                     Detail& detail) {
  auto out = Systemctl(ctx, runner, systemctl, std::move(args));
  detail[key] = commands::TrimAndCut(out.out, 1024);
  if (!out.error) return {};
  return Fail(Errorf("systemctl {}: {}: {}", step, out.error->message(),
                     commands::TrimAndCut(out.out, 512)));
}

Status EnableCsync2Units(const Context& ctx, exec::Runner& runner, Detail& detail) {
  auto systemctl = FindSystemProgram(runner, "systemctl");
  if (!systemctl) {
    return Fail(
        Error("systemctl not found on this node (cannot enable nv-csync2.service / "
              "nv-cluster-sync.timer)"));
  }
  const Context c = ctx.WithTimeout(30s);
  Systemctl(c, runner, *systemctl, {"disable", "--now", "--", "csync2.socket"});
  Systemctl(c, runner, *systemctl, {"stop", "--", "csync2.service"});
  if (auto s = SystemctlStep(c, runner, *systemctl, {"daemon-reload"}, "daemon-reload",
                             "daemon_reload", detail);
      !s) {
    return s;
  }
  for (const auto& [unit, key] :
       {std::pair{kListenerUnit, "csync2_service"}, std::pair{kTimerUnit, "csync2_timer"}}) {
    if (auto s = SystemctlStep(c, runner, *systemctl, {"enable", "--now", "--", std::string(unit)},
                               fmt::format("enable --now {}", unit), key, detail);
        !s) {
      return s;
    }
  }
  return {};
}

// Restarts nv-csync2.service so it reads its configuration and key again.
Status RestartListenerUnit(const Context& ctx, exec::Runner& runner, Detail& detail) {
  auto systemctl = FindSystemProgram(runner, "systemctl");
  if (!systemctl) return Fail(Error("systemctl not found on this node"));
  return SystemctlStep(ctx.WithTimeout(30s), runner, *systemctl,
                       {"restart", "--", std::string(kListenerUnit)},
                       fmt::format("restart {}", kListenerUnit), "csync2_service_restart", detail);
}

void DisableCsync2Units(const Context& ctx, exec::Runner& runner, Detail& detail) {
  auto systemctl = FindSystemProgram(runner, "systemctl");
  if (!systemctl) {
    detail["systemd_hint"] = "systemctl not found; listener may still be running";
    return;
  }
  const Context c = ctx.WithTimeout(30s);
  std::string joined;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"disable", "--now", "--", std::string(kTimerUnit)},
           {"stop", "--", std::string(kSyncUnit)},
           {"disable", "--now", "--", std::string(kListenerUnit)}}) {
    const auto out = TrimSpace(Systemctl(c, runner, *systemctl, args).out);
    if (out.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += out;
  }
  if (!joined.empty()) detail["systemd_output"] = CutText(joined, 2048);
}

pid_t ReadPidFile(const std::string& path) {
  auto b = ReadFile(path, 64);
  if (!b) return 0;
  const auto t = TrimSpace(*b);
  auto v = ParseDigits<std::int64_t>(t);
  if (!v || *v <= 1 || *v > INT32_MAX) return 0;
  return static_cast<pid_t>(*v);
}

// What csync2_managed.json holds: the runtime in use and the supervisor's
// last periodic run.
struct ManagedState {
  bool enabled = false;
  std::int64_t interval_seconds = 0;
  std::string runtime;
  std::int64_t listener_pid = 0;
  std::int64_t last_periodic_unix = 0;
};

Status WriteManagedState(FileWriter& files, const paths::Paths& p, const ManagedState& s) {
  json::OrderedJson doc = {
      {"enabled", s.enabled}, {"interval_seconds", s.interval_seconds}, {"runtime", s.runtime}};
  if (s.listener_pid != 0) doc["listener_pid"] = s.listener_pid;
  if (s.last_periodic_unix != 0) doc["last_periodic_unix"] = s.last_periodic_unix;
  auto text = json::Encode(doc, 2);
  if (!text) return Fail(text.error());
  if (auto st = MkdirAll(p.StateDir(), 0755); !st) return st;
  return files.WriteAtomic(p.Csync2ManagedStateFile(), *text, 0644);
}

std::optional<ManagedState> ReadManagedState(const paths::Paths& p) {
  auto b = ReadFile(p.Csync2ManagedStateFile(), 1 << 20);
  if (!b) return std::nullopt;
  auto doc = json::Parse(*b);
  if (!doc) return std::nullopt;
  ManagedState s;
  json::ObjectReader r(*doc, "csync2ManagedState");
  Status st = r.Check();
  if (st) st = r.Get("enabled", &s.enabled);
  if (st) st = r.Get("interval_seconds", &s.interval_seconds);
  if (st) st = r.Get("runtime", &s.runtime);
  if (st) st = r.Get("listener_pid", &s.listener_pid);
  if (st) st = r.Get("last_periodic_unix", &s.last_periodic_unix);
  if (!st) return std::nullopt;
  return s;
}

}  // namespace

bool DetectSystemdLive(const Context&, exec::Runner& runner, const std::string& run_dir) {
  // systemd makes this directory as it boots the host and runs every
  // service from then on, in a unit of its own, whatever state its boot
  // has reached ("starting", "maintenance"): the state says nothing of who
  // would own a listener started here.
  struct stat st {};
  if (::stat(run_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return FindSystemProgram(runner, "systemctl").has_value();
}

std::string SystemdQuote(std::string_view v) {
  if (v.empty() || v.find_first_of(" \t\"'\\") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

namespace {

bool UnderAny(const std::vector<std::string>& paths, std::initializer_list<std::string_view> dirs) {
  for (const auto& p : paths) {
    for (auto d : dirs) {
      if (PathHasPrefix(p, d)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> ListenerLauncherArgv(const std::string& launcher,
                                              const std::vector<std::string>& writable,
                                              const std::vector<std::string>& csync2_argv) {
  std::vector<std::string> out = {launcher, std::string(kListenerLauncherMode)};
  for (const auto& w : writable) out.insert(out.end(), {"--writable", w});
  out.push_back("--");
  out.insert(out.end(), csync2_argv.begin(), csync2_argv.end());
  return out;
}

namespace {

// Execs args[from] with the arguments after it; returns only on failure.
Error ExecFrom(const std::vector<std::string>& args, std::size_t from) {
  std::vector<char*> argv;
  for (std::size_t k = from; k < args.size(); ++k)
    argv.push_back(const_cast<char*>(args[k].c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return SysError("exec", args[from], errno);
}

}  // namespace

namespace {

// The places of "[--writable PLACE]... -- CSYNC2 ARG..." and the index of
// CSYNC2 in args.
Result<std::pair<std::vector<std::string>, std::size_t>> LauncherArgs(
    std::string_view mode, const std::vector<std::string>& args) {
  std::vector<std::string> writable;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; i += 2) {
    if (args[i] != "--writable" || i + 1 >= args.size() || !args[i + 1].starts_with("/")) {
      return Fail(Errorf(ErrorCode::kInvalid,
                         "usage: {} [--writable PLACE]... -- CSYNC2 ARG... (at {})", mode,
                         Quote(args[i])));
    }
    writable.push_back(args[i + 1]);
  }
  if (i + 1 >= args.size() || !args[i + 1].starts_with("/")) {
    return Fail(Errorf(ErrorCode::kInvalid,
                       "usage: {} [--writable PLACE]... -- CSYNC2 ARG... (no program after --)",
                       mode));
  }
  return std::pair{std::move(writable), i + 1};
}

// The directory csync2 reads its configuration and key from when the
// unit starts it: the one its environment names, as csync2 takes it.
std::string LaunchedCsync2Dir() {
  const char* dir = std::getenv("CSYNC2_SYSTEM_DIR");
  return dir != nullptr && dir[0] == '/' ? CleanPath(dir) : paths::Csync2Dir();
}

std::string WritableArgs(const std::vector<std::string>& writable) {
  std::string out;
  for (const auto& w : writable) out += " --writable " + SystemdQuote(w);
  return out;
}

}  // namespace

Error RunListenerLauncher(const std::vector<std::string>& args) {
  auto parsed = LauncherArgs(kListenerLauncherMode, args);
  if (!parsed) return parsed.error();
  // csync2 takes a peer's path by its text, ".." and all, and must write
  // its database and backups, which such a path reaches from an include:
  // no mount or Landlock rule tells the two apart, so the path is judged
  // at the call itself. The supervisor comes first, outside what follows.
  auto guard = exec::ForkPathGuard();
  if (!guard) return guard.error();
  // Single-threaded here: the confinement is the process's, and csync2
  // inherits it across exec (the bounding set drops what the launcher
  // needed to make it).
  auto confine = ListenerConfinement(std::move(parsed->first), LaunchedCsync2Dir());
  // What it execs, wherever that is (as a started child may).
  confine.readable.push_back(args[parsed->second]);
  if (auto s = exec::Confine(confine); !s) return s.error();
  if (auto s = exec::EnterPathGuard(std::move(*guard)); !s) return s.error();
  return ExecFrom(args, parsed->second);
}

std::string ThisProgram() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  std::string exe(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  // A program replaced while it runs (a package upgrade) reads so; the
  // unit names the file that is there now.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::string ListenerUnit(const std::string& launcher, const std::string& csync2,
                         const std::string& csync2_dir, const std::vector<std::string>& writable,
                         const std::string& tmpdir) {
  std::string sandbox;
  for (const auto& w : writable) sandbox += "ReadWritePaths=-" + SystemdQuote(w) + "\n";
  // A private /tmp or hidden home directories would hide a place the
  // listener reads or writes there (its configuration, a test's places).
  auto used = writable;
  used.push_back(csync2_dir);
  if (!UnderAny(used, {"/tmp", "/var/tmp"})) sandbox += "PrivateTmp=yes\n";
  sandbox += UnderAny(used, {"/home", "/root", "/run/user"}) ? "ProtectHome=read-only\n"
                                                             : "ProtectHome=yes\n";
  // The launcher makes its own mount namespace and drops the bounding set
  // to the listener's before csync2 runs: it needs those two for that. Its
  // path guard's supervisor reads the memory of csync2's processes, which
  // are not its descendants (a host restricting ptrace to descendants would
  // refuse it without CAP_SYS_PTRACE); csync2 keeps none of the three.
  std::string caps = "CAP_SETPCAP CAP_SYS_ADMIN CAP_SYS_PTRACE";
  for (const auto& cap : kListenerCapabilities) caps += " " + std::string(cap.name);
  std::string exec_start;
  for (const auto& a : ListenerLauncherArgv(launcher, writable, {csync2, "-ii", "-l"})) {
    exec_start += (exec_start.empty() ? "" : " ") + SystemdQuote(a);
  }
  return fmt::format(
      "[Unit]\n"
      "Description=Norvale csync2 cluster listener\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "Conflicts=csync2.socket\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "Environment=CSYNC2_SYSTEM_DIR={}\n"
      "Environment=TMPDIR={}\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "# csync2 writes a peer's file wherever its path leads, through links\n"
      "# too: the listener may write only in the synced places and its own,\n"
      "# and follows no link inside them (the launcher's confinement).\n"
      "ProtectSystem=strict\n"
      "{}"
      "PrivateDevices=yes\n"
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet={}\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "RestrictNamespaces=mnt\n"
      "RestrictRealtime=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      SystemdQuote(csync2_dir), SystemdQuote(tmpdir), exec_start, sandbox, caps);
}

Error RunGuardedSend(exec::Runner& runner, const std::vector<std::string>& args) {
  auto parsed = LauncherArgs(kGuardedSendMode, args);
  if (!parsed) return parsed.error();
  // The timer's runs reach no more than the listener does: csync2's
  // database, which a peer may have written, names paths and commands.
  auto confine = ListenerConfinement(std::move(parsed->first), LaunchedCsync2Dir());
  // "-cr /" walks down from / to the includes.
  confine.listable = {"/"};
  if (auto s = exec::Confine(confine); !s) return s.error();
  // Confined already: the listing runs as it stands.
  exec::Spec listing;
  listing.argv = {args[parsed->second], "-M"};
  auto out = runner.Run(Context::Background().WithTimeout(std::chrono::seconds(120)), listing);
  RunOutput ran{std::move(out.out), std::nullopt, out.exit_code};
  if (out.error) ran.error = Errorf("csync2 -M failed: {}", out.error->message());
  if (auto s = RefuseUncleanDirtyPaths(ran); !s) return s.error();
  return ExecFrom(args, parsed->second);
}

std::string SyncUnit(const std::string& launcher, const std::string& csync2,
                     const std::string& csync2_dir, const std::string& touch,
                     const std::string& last_success_file, const std::vector<std::string>& writable,
                     const std::string& tmpdir) {
  const std::string send =
      fmt::format("{} {}{} --", SystemdQuote(launcher), kGuardedSendMode, WritableArgs(writable));
  return fmt::format(
      "[Unit]\n"
      "Description=Norvale csync2 cluster sync\n"
      "After={}\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "Environment=CSYNC2_SYSTEM_DIR={}\n"
      "Environment=TMPDIR={}\n"
      "ExecStart={} {} -cr /\n"
      "ExecStart={} {} -x\n"
      "ExecStartPost={} {}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kListenerUnit, SystemdQuote(csync2_dir), SystemdQuote(tmpdir), send, SystemdQuote(csync2),
      send, SystemdQuote(csync2), SystemdQuote(touch), SystemdQuote(last_success_file));
}

std::string TimerUnit(std::int64_t interval) {
  return fmt::format(
      "[Unit]\n"
      "Description=Norvale csync2 cluster sync timer\n"
      "\n"
      "[Timer]\n"
      "OnBootSec=30s\n"
      "OnUnitActiveSec={}s\n"
      "AccuracySec=1s\n"
      "Persistent=true\n"
      "Unit={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      interval, kSyncUnit);
}

Result<bool> WriteCsync2Units(const Node& n, const std::string& csync2, std::int64_t interval,
                              const std::vector<std::string>& writable) {
  const std::string dir = paths::SystemdUnitDir();
  if (auto s = MkdirAll(dir, 0755); !s) return Fail(s.error());
  std::string touch = "/usr/bin/touch";
  for (const char* t : {"/usr/bin/touch", "/bin/touch"}) {
    if (FileExists(t)) {
      touch = t;
      break;
    }
  }
  const std::string csync2_dir = paths::Csync2Dir();
  const std::string tmpdir = n.host.places.state.empty() ? "" : n.host.places.state.front();
  const std::string listener = ListenerUnit(ThisProgram(), csync2, csync2_dir, writable, tmpdir);
  const auto old = ReadFile(UnitPath(kListenerUnit), 1 << 20);
  for (const auto& [name, text] :
       {std::pair{kListenerUnit, listener},
        std::pair{kSyncUnit, SyncUnit(ThisProgram(), csync2, csync2_dir, touch,
                                      n.p.Csync2LastSuccessFile(), writable, tmpdir)},
        std::pair{kTimerUnit, TimerUnit(interval)}}) {
    if (auto s = n.files.WriteAtomic(UnitPath(name), text, 0644); !s) return Fail(s.error());
  }
  ::unlink(UnitPath("csync2.service").c_str());
  ::unlink(UnitPath("multi-user.target.wants/csync2.service").c_str());
  return !old || *old != listener;
}

void RemoveCsync2Units() {
  for (auto name : {kListenerUnit, kSyncUnit, kTimerUnit}) ::unlink(UnitPath(name).c_str());
  ::unlink(UnitPath("csync2.service").c_str());
  ::unlink(UnitPath("multi-user.target.wants/csync2.service").c_str());
}

bool SystemdLive(const Context& ctx, const Node& n) { return n.host.systemd_live(ctx, n.runner); }

exec::Confinement ListenerConfinement(std::vector<std::string> writable,
                                      const std::string& csync2_dir) {
  // A link a peer synced is data: followed, it would carry a peer's write to
  // another of these places, csync2's database among them (whose rows say
  // what this node sends its peers).
  exec::Confinement c{std::move(writable), {}, /*writable_follow_no_links=*/true};
  for (const auto& cap : kListenerCapabilities) c.capabilities.push_back(cap.number);
  // csync2 matches a path a peer names against the includes by its text,
  // ".." and all, and sends back what it reads there: the kernel judges
  // where such a path leads.
  c.reads_only_listed = true;
  c.readable.push_back(csync2_dir);
  for (auto path : kListenerReads) c.readable.emplace_back(path);
  return c;
}

}  // namespace nv::clustersync::csync2

namespace nv::clustersync {

using namespace csync2;
using namespace std::chrono_literals;

Csync2Runtime::Impl::~Impl() {
  // An agent that ends (or restarts) leaves its listener serving the peers.
  std::lock_guard lk(listener_mu_);
  listener_.Release();
}

Status Csync2Runtime::Impl::StartRuntime(const Context& ctx, const std::string& csync2,
                                         std::int64_t interval, ListenerRestart restart,
                                         Detail& detail) {
  if (SystemdLive(ctx, node())) {
    if (auto s = EnableCsync2Units(ctx, runner_, detail); !s) return s;
    // "enable --now" leaves a running listener on what it read at its start
    // (its files, and its unit with the confinement).
    if (restart.files_changed || restart.unit_changed) {
      if (auto s = RestartListenerUnit(ctx, runner_, detail); !s) return s;
    }
    if (auto s = WriteManagedState(files_, p_, {true, interval, "systemd", 0, 0}); !s) return s;
    detail["runtime"] = "systemd";
    return {};
  }
  const pid_t pid = ReadPidFile(p_.Csync2ListenerPidFile());
  const bool alive = ListenerAlive(pid);
  // One an earlier agent started before it confined its listeners is
  // replaced once.
  if (restart.files_changed || restart.stale || !alive || !ListenerConfined(pid)) {
    if (auto s = StartListener(ctx, csync2); !s) {
      return Fail(Wrap(s.error(), "start csync2 listener (systemd is not active on this node)"));
    }
  }
  if (auto s = WriteManagedState(files_, p_, {true, interval, "managed", 0, 0}); !s) return s;
  detail["runtime"] = "managed";
  detail["systemd_hint"] =
      "systemd is not PID 1 on this node; running csync2 -ii as an agent-managed daemon and "
      "periodic csync2 -x from the agent";
  return {};
}

void Csync2Runtime::Impl::StopRuntime(const Context& ctx, Detail& detail) {
  StopListener(ctx);
  if (SystemdLive(ctx, node())) DisableCsync2Units(ctx, runner_, detail);
  ::unlink(p_.Csync2ManagedStateFile().c_str());
  ::unlink(p_.Csync2ListenerPidFile().c_str());
}

bool Csync2Runtime::Impl::ListenerAlive(pid_t pid) {
  {
    // A listener of ours that has exited is reaped here.
    std::lock_guard lk(listener_mu_);
    if (listener_.pid() != 0 && !listener_.Running()) listener_ = exec::Child();
  }
  return Csync2ProcessAlive(pid);
}

bool csync2::LauncherStarting(pid_t pid) {
  // A process that has ended (a zombie) has no command line.
  const auto cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16);
  const std::string mode = std::string(1, '\0') + std::string(kListenerLauncherMode) + '\0';
  return cmdline && cmdline->find(mode) != std::string::npos;
}

bool csync2::ListenerConfined(pid_t pid) {
  auto ns = [](const std::string& proc) {
    char buf[64] = {};
    const auto n = ::readlink((proc + "/ns/mnt").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string theirs = ns(proc);
  if (theirs.empty() || theirs == ns("/proc/self")) return false;
  // And under the path guard (a seccomp filter): one an earlier agent
  // confined without it is replaced once too.
  const auto status = ReadFile(proc + "/status", 1 << 16);
  return status && status->find("\nSeccomp:\t2\n") != std::string::npos;
}

bool Csync2Runtime::Impl::ListenerStartedAfterItsFiles() const {
  struct stat pid {};
  if (::stat(p_.Csync2ListenerPidFile().c_str(), &pid) != 0) return false;
  auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  for (const auto& file : {paths::Csync2Cfg(), paths::Csync2Key()}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && later(st.st_mtim, pid.st_mtim)) return false;
  }
  return true;
}

Status Csync2Runtime::Impl::StartListener(const Context& ctx, const std::string& csync2) {
  StopListener(ctx);
  if (auto s = MkdirAll(p_.StateDir(), 0755); !s) return s;
  const std::string log = p_.Csync2ListenerLogFile();
  // The places come from the configuration the listener is about to read.
  const std::string dir = paths::Csync2Dir();
  auto cfg = ReadFile(paths::Csync2Cfg(), 16 << 20);
  if (!cfg) return Fail(cfg.error());
  // Through the launcher, as the unit starts it: it confines itself, puts
  // csync2 under the path guard and becomes csync2.
  auto child = runner_.Start(
      {.argv = ListenerLauncherArgv(
           ThisProgram(), ListenerWritablePlaces(*cfg, WriteDenyList(p_, dir), host_.places),
           {csync2, "-ii", "-l"}),
       .env = ListenerEnv(ProcessEnv(), dir, host_.places),
       .log_file = log});
  if (!child) return Fail(child.error());
  const pid_t pid = child->pid();
  {
    std::lock_guard lk(listener_mu_);
    listener_ = std::move(*child);
  }
  if (auto s = files_.WriteAtomic(p_.Csync2ListenerPidFile(), std::to_string(pid) + "\n", 0644);
      !s) {
    std::lock_guard lk(listener_mu_);
    listener_ = exec::Child();  // killed: nothing would name it to the next agent
    return s;
  }
  // The launcher becomes csync2 once it has confined itself: real time
  // (whatever clock the agent keeps), bounded, since a loaded host may
  // take a while.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (LauncherStarting(pid) && !ctx.Done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // A listener that cannot bind its port or read its configuration ends at
  // once; one still there after this pause is taken to serve.
  (void)clock_.WaitFor(ctx, 150ms);
  if (ListenerAlive(pid)) return {};
  const auto text = ReadFile(log, 1 << 20);
  const std::string head = text ? commands::TrimAndCut(*text, 512) : "";
  if (head.empty()) return Fail(Errorf("csync2 -ii exited immediately (see {})", log));
  return Fail(Errorf("csync2 -ii exited immediately: {} (full log: {})", head, log));
}

void Csync2Runtime::Impl::StopListener(const Context& ctx) {
  const std::string pid_file = p_.Csync2ListenerPidFile();
  const pid_t pid = ReadPidFile(pid_file);
  ::unlink(pid_file.c_str());
  if (pid <= 1 || !ListenerAlive(pid)) return;
  // Ours, or one an earlier agent started: that one leads a group of its
  // own too, so the group is what is signalled either way.
  exec::Child child;
  {
    std::lock_guard lk(listener_mu_);
    if (listener_.pid() == pid) child = std::move(listener_);
  }
  // Our own child cannot be replaced by another process until it is reaped.
  const bool ours = child.pid() != 0;
  if (!ours) child = exec::Child(pid);
  auto wait_gone = [&](std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    const auto until = clock_.SteadyNow() + limit;
    while (Csync2ProcessAlive(pid)) {
      if (clock_.SteadyNow() >= until || clock_.WaitFor(ctx, step)) return false;
    }
    return true;
  };
  child.Signal(SIGTERM);
  if (wait_gone(2s, 50ms)) {
    // A process on its way out is no longer csync2 a moment before it is a
    // zombie: our own child is reaped, waiting for it; one this process
    // started earlier is given a moment to become reapable. A process that
    // is still there after that is no longer csync2 and is let be.
    if (ours) {
      child.Kill();
      return;
    }
    const auto until = clock_.SteadyNow() + 200ms;
    while (child.Running()) {
      if (clock_.SteadyNow() >= until || clock_.WaitFor(ctx, 10ms)) {
        child.Release();
        return;
      }
    }
    return;
  }
  child.Kill();
  (void)wait_gone(200ms, 10ms);
}

void Csync2Runtime::Impl::CancelSupervisorRun() {
  std::lock_guard lk(run_mu_);
  if (supervisor_run_) supervisor_run_->Cancel();
}

void Csync2Runtime::Tick(const Context& ctx, Logger& log) {
  Impl& m = *impl_;
  std::unique_lock lk(m.csync2_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  auto st = ReadManagedState(m.p_);
  if (!st || !st->enabled || st->runtime != "managed" || !FileExists(paths::Csync2Cfg())) return;
  auto bin = LookCsync2(m.node());
  if (!bin) return;
  if (SystemdLive(ctx, m.node())) {
    // An earlier agent took this host for one without systemd: the
    // listener and the periodic sync go to their units (written by every
    // ensure), never run in the agent's unit, to die with it.
    m.StopListener(ctx);
    Detail d;
    if (auto s = m.StartRuntime(ctx, *bin, st->interval_seconds, {}, d); !s) {
      log.Printf("csync2 managed runtime: moving to systemd: {}", s.error().message());
    }
    return;
  }
  if (const pid_t pid = ReadPidFile(m.p_.Csync2ListenerPidFile());
      !m.ListenerAlive(pid) || !ListenerConfined(pid)) {
    if (auto s = m.StartListener(ctx, *bin); !s) {
      log.Printf("csync2 managed listener: {}", s.error().message());
      return;
    }
  }
  const std::int64_t now = UnixSeconds(m.clock_.Now());
  const std::int64_t interval = st->interval_seconds > 0 ? st->interval_seconds : 60;
  if (st->last_periodic_unix > 0 && now - st->last_periodic_unix < interval) return;
  if (m.failures_ > 0 && m.clock_.SteadyNow() < m.retry_after_) return;
  // The run can be cancelled from a command (disable) while it lasts.
  const Context cancellable = ctx.WithCancel();
  {
    std::lock_guard g(m.run_mu_);
    m.supervisor_run_ = cancellable;
  }
  struct Unregister {
    Impl& impl;
    ~Unregister() {
      std::lock_guard g(impl.run_mu_);
      impl.supervisor_run_.reset();
    }
  } unregister{m};
  const Context run = cancellable.WithTimeout(120s);
  auto failed = [&](std::string_view what, const Error& e) {
    ++m.failures_;
    m.retry_after_ = m.clock_.SteadyNow() + Csync2RetryPause(m.failures_, interval);
    log.Printf("csync2 managed {}: {}", what, e.message());
  };
  if (auto r = RunCsync2(run, m.runner_, *bin, {"-cr", "/"}, m.p_, m.host_.places); r.error)
    return failed("check", *r.error);
  if (auto s =
          RefuseUncleanDirtyPaths(RunCsync2(run, m.runner_, *bin, {"-M"}, m.p_, m.host_.places));
      !s) {
    return failed("sync", s.error());
  }
  if (auto r = RunCsync2(run, m.runner_, *bin, {"-x"}, m.p_, m.host_.places); r.error)
    return failed("sync", *r.error);
  m.failures_ = 0;
  m.retry_after_ = {};
  WriteCsync2LastSuccess(m.node());
  st->last_periodic_unix = now;
  (void)WriteManagedState(m.files_, m.p_, *st);
}

void Csync2Runtime::Supervise(const Context& ctx, Logger& log) {
  const Clock& clock = impl_->clock_;
  // Ticks run to their end on this task, so they never overlap; ticks that
  // fell due meanwhile collapse into one that runs at once.
  constexpr auto kPeriod = 2s;
  auto next = clock.SteadyNow() + kPeriod;
  while (true) {
    if (next > clock.SteadyNow() && clock.WaitUntil(ctx, next)) return;
    if (ctx.Done()) return;
    Tick(ctx, log);
    next += kPeriod;
    if (const auto after = clock.SteadyNow(); next < after) next = after;
  }
}

std::int64_t Csync2Runtime::LastSuccessUnix() const {
  return Csync2LastSuccessUnix(impl_->p_.Csync2LastSuccessFile());
}

std::chrono::seconds Csync2RetryPause(int failures, std::int64_t interval_seconds) {
  constexpr std::int64_t kFirst = 10;
  const std::int64_t cap = std::max(kFirst, interval_seconds);
  std::int64_t pause = kFirst;
  for (int i = 1; i < failures && pause < cap; ++i) pause *= 2;
  return std::chrono::seconds(std::min(pause, cap));
}

Csync2Runtime::Csync2Runtime(paths::Paths p, const Host& os, ClusterSyncHost host)
    : impl_(std::make_unique<Impl>(std::move(p), os, std::move(host))) {}
Csync2Runtime::~Csync2Runtime() = default;

}  // namespace nv::clustersync
