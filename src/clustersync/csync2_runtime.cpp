// csync2's runtime: the systemd units, or the agent-run listener and the
// supervisor that keeps it and the periodic sync going.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "clustersync/csync2_internal.h"
#include "clustersync/csync2_status.h"

namespace nv::clustersync::csync2 {

namespace {

constexpr std::string_view kListenerUnit = "nv-csync2.service";
constexpr std::string_view kSyncUnit = "nv-cluster-sync.service";
constexpr std::string_view kTimerUnit = "nv-cluster-sync.timer";

std::string UnitPath(std::string_view name) { return JoinPath({paths::SystemdUnitDir(), name}); }

// The listener this process started, until it is stopped or gone. Never
// destroyed: an agent that exits leaves its listener running, as the pid
// file tells the next one.
struct OwnListener {
  std::mutex mu;
  exec::Child child;  // guarded by mu
};
OwnListener& Own() {
  static auto* own = new OwnListener;
  return *own;
}

// Reaps the listener of ours once it has exited.
void ReapOwn() {
  auto& own = Own();
  std::lock_guard lk(own.mu);
  if (own.child.pid() != 0 && !own.child.Running()) own.child = exec::Child();
}

bool ListenerAlive(pid_t pid) {
  ReapOwn();
  return clustersync::Csync2ProcessAlive(pid);
}

// SIGTERM, or SIGKILL: the whole group of a listener of ours, else the pid.
void SignalListener(pid_t pid, int sig) {
  auto& own = Own();
  std::lock_guard lk(own.mu);
  if (own.child.pid() == pid) {
    if (sig == SIGKILL) {
      own.child.Kill();
      own.child = exec::Child();
    } else {
      own.child.Signal(sig);
    }
    return;
  }
  ::kill(pid, sig);
}

exec::Output Systemctl(const Context& ctx, exec::Runner& runner, const std::string& systemctl,
                       std::vector<std::string> args) {
  exec::Spec spec;
  spec.argv = {systemctl};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return runner.Run(ctx, spec);
}

}  // namespace

std::string SystemdQuote(std::string_view v) {
  if (v.empty() || v.find_first_of(" \t\"'\\") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ListenerUnit(const std::string& csync2, const std::string& csync2_dir) {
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
      "ExecStart={} -ii -l\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      SystemdQuote(csync2_dir), SystemdQuote(csync2));
}

std::string SyncUnit(const std::string& csync2, const std::string& csync2_dir,
                     const std::string& touch, const std::string& last_success_file) {
  return fmt::format(
      "[Unit]\n"
      "Description=Norvale csync2 cluster sync\n"
      "After={}\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "Environment=CSYNC2_SYSTEM_DIR={}\n"
      "ExecStart={} -cr /\n"
      "ExecStart={} -x\n"
      "ExecStartPost={} {}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kListenerUnit, SystemdQuote(csync2_dir), SystemdQuote(csync2), SystemdQuote(csync2),
      SystemdQuote(touch), SystemdQuote(last_success_file));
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

Status WriteCsync2Units(const paths::Paths& p, const std::string& csync2, std::int64_t interval) {
  const std::string dir = paths::SystemdUnitDir();
  if (auto s = MkdirAll(dir, 0755); !s) return s;
  std::string touch = "/usr/bin/touch";
  for (const char* t : {"/usr/bin/touch", "/bin/touch"}) {
    if (FileExists(t)) {
      touch = t;
      break;
    }
  }
  const std::string csync2_dir = paths::Csync2Dir();
  for (const auto& [name, text] :
       {std::pair{kListenerUnit, ListenerUnit(csync2, csync2_dir)},
        std::pair{kSyncUnit, SyncUnit(csync2, csync2_dir, touch, p.Csync2LastSuccessFile())},
        std::pair{kTimerUnit, TimerUnit(interval)}}) {
    if (auto s = WriteFileAtomic(UnitPath(name), text, 0644); !s) return s;
  }
  ::unlink(UnitPath("csync2.service").c_str());
  ::unlink(UnitPath("multi-user.target.wants/csync2.service").c_str());
  return {};
}

void RemoveCsync2Units() {
  for (auto name : {kListenerUnit, kSyncUnit, kTimerUnit}) ::unlink(UnitPath(name).c_str());
  ::unlink(UnitPath("csync2.service").c_str());
  ::unlink(UnitPath("multi-user.target.wants/csync2.service").c_str());
}

bool DetectSystemdLive(const Context& ctx, exec::Runner& runner) {
  struct stat st {};
  if (::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto systemctl = runner.Find("systemctl");
  if (!systemctl) return false;
  auto out = Systemctl(ctx.WithTimeout(std::chrono::seconds(3)), runner, *systemctl, {"is-system-running"});
  const auto state = TrimSpace(out.out);
  return state == "running" || state == "degraded";
}

Status EnableCsync2Units(const Context& ctx, exec::Runner& runner, Detail& detail) {
  auto systemctl = runner.Find("systemctl");
  if (!systemctl) {
    return Fail(
        Error("systemctl not found on this node (cannot enable nv-csync2.service / "
              "nv-cluster-sync.timer)"));
  }
  const Context c = ctx.WithTimeout(std::chrono::seconds(30));
  Systemctl(c, runner, *systemctl, {"disable", "--now", "--", "csync2.socket"});
  Systemctl(c, runner, *systemctl, {"stop", "--", "csync2.service"});
  auto reload = Systemctl(c, runner, *systemctl, {"daemon-reload"});
  detail["daemon_reload"] = commands::TrimAndCut(reload.out, 1024);
  if (reload.error) {
    return Fail(Errorf("systemctl daemon-reload: {}: {}", reload.error->message(),
                       commands::TrimAndCut(reload.out, 512)));
  }
  for (const auto& [unit, key] :
       {std::pair{kListenerUnit, "csync2_service"}, std::pair{kTimerUnit, "csync2_timer"}}) {
    auto out = Systemctl(c, runner, *systemctl, {"enable", "--now", "--", std::string(unit)});
    detail[key] = commands::TrimAndCut(out.out, 1024);
    if (out.error) {
      return Fail(Errorf("systemctl enable --now {}: {}: {}", unit, out.error->message(),
                         commands::TrimAndCut(out.out, 512)));
    }
  }
  return {};
}

Status RestartListenerUnit(const Context& ctx, exec::Runner& runner, Detail& detail) {
  auto systemctl = runner.Find("systemctl");
  if (!systemctl) return Fail(Error("systemctl not found on this node"));
  auto out = Systemctl(ctx.WithTimeout(std::chrono::seconds(30)), runner, *systemctl,
                       {"restart", "--", std::string(kListenerUnit)});
  detail["csync2_service_restart"] = commands::TrimAndCut(out.out, 1024);
  if (out.error) {
    return Fail(Errorf("systemctl restart {}: {}: {}", kListenerUnit, out.error->message(),
                       commands::TrimAndCut(out.out, 512)));
  }
  return {};
}

void DisableCsync2Units(const Context& ctx, exec::Runner& runner, Detail& detail) {
  auto systemctl = runner.Find("systemctl");
  if (!systemctl) {
    detail["systemd_hint"] = "systemctl not found; listener may still be running";
    return;
  }
  const Context c = ctx.WithTimeout(std::chrono::seconds(30));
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

bool SystemdLive(const Context& ctx, const ClusterSyncHost& host) {
  return host.systemd_live ? host.systemd_live(ctx) : DetectSystemdLive(ctx, host.Runner());
}

Status StartListener(const paths::Paths& p, const ClusterSyncHost& host,
                     const std::string& csync2) {
  return host.start_listener ? host.start_listener(p, csync2)
                             : StartManagedCsync2Listener(p, csync2, host.Runner());
}

Status StartCsync2Runtime(const Context& ctx, const paths::Paths& p, const ClusterSyncHost& host,
                          const std::string& csync2, std::int64_t interval, ListenerRestart restart,
                          Detail& detail) {
  exec::Runner& runner = host.Runner();
  if (SystemdLive(ctx, host)) {
    if (auto s = EnableCsync2Units(ctx, runner, detail); !s) return s;
    // "enable --now" leaves a running listener on what it read at its start.
    if (restart.files_changed) {
      if (auto s = RestartListenerUnit(ctx, runner, detail); !s) return s;
    }
    if (auto s = WriteManagedState(p, {true, interval, "systemd", 0, 0}); !s) return s;
    detail["runtime"] = "systemd";
    return {};
  }
  const bool alive = ListenerAlive(ReadPidFile(p.Csync2ListenerPidFile()));
  if (restart.files_changed || restart.stale || !alive) {
    if (auto s = StartListener(p, host, csync2); !s) {
      return Fail(Wrap(s.error(), "start csync2 listener (systemd is not active on this node)"));
    }
  }
  if (auto s = WriteManagedState(p, {true, interval, "managed", 0, 0}); !s) return s;
  detail["runtime"] = "managed";
  detail["systemd_hint"] =
      "systemd is not PID 1 on this node; running csync2 -ii as an agent-managed daemon and "
      "periodic csync2 -x from the agent";
  return {};
}

void StopCsync2Runtime(const Context& ctx, const paths::Paths& p, const ClusterSyncHost& host,
                       Detail& detail) {
  host.stop_listener(p);
  if (SystemdLive(ctx, host)) DisableCsync2Units(ctx, host.Runner(), detail);
  ClearManagedState(p);
  ::unlink(p.Csync2ListenerPidFile().c_str());
}

pid_t ReadPidFile(const std::string& path) {
  auto b = ReadFile(path, 64);
  if (!b) return 0;
  const auto t = TrimSpace(*b);
  auto v = ParseDigits<std::int64_t>(t);
  if (!v || *v <= 1 || *v > INT32_MAX) return 0;
  return static_cast<pid_t>(*v);
}

bool ListenerStartedAfterItsFiles(const paths::Paths& p) {
  struct stat pid {};
  if (::stat(p.Csync2ListenerPidFile().c_str(), &pid) != 0) return false;
  auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  for (const auto& file : {paths::Csync2Cfg(), paths::Csync2Key()}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && later(st.st_mtim, pid.st_mtim)) return false;
  }
  return true;
}

Status StartManagedCsync2Listener(const paths::Paths& p, const std::string& csync2,
                                  exec::Runner& runner) {
  StopManagedCsync2Listener(p);
  if (auto s = MkdirAll(p.StateDir(), 0755); !s) return s;
  const std::string log = p.Csync2ListenerLogFile();
  auto child = runner.Start({.argv = {csync2, "-ii", "-l"},
                             .env = WithCsync2Env(ProcessEnv(), paths::Csync2Dir()),
                             .log_file = log});
  if (!child) return Fail(child.error());
  const pid_t pid = child->pid();
  {
    auto& own = Own();
    std::lock_guard lk(own.mu);
    own.child = std::move(*child);
  }
  if (auto s = WriteFileInPlace(p.Csync2ListenerPidFile(), std::to_string(pid) + "\n", 0644); !s) {
    SignalListener(pid, SIGKILL);
    return s;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  if (ListenerAlive(pid)) return {};
  const auto text = ReadFile(log, 1 << 20);
  const std::string head = text ? commands::TrimAndCut(*text, 512) : "";
  if (head.empty()) return Fail(Errorf("csync2 -ii exited immediately (see {})", log));
  return Fail(Errorf("csync2 -ii exited immediately: {} (full log: {})", head, log));
}

void StopManagedCsync2Listener(const paths::Paths& p) {
  const std::string pid_file = p.Csync2ListenerPidFile();
  const pid_t pid = ReadPidFile(pid_file);
  ::unlink(pid_file.c_str());
  if (pid <= 1 || !ListenerAlive(pid)) return;
  SignalListener(pid, SIGTERM);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ListenerAlive(pid)) return;
  }
  SignalListener(pid, SIGKILL);
  for (int i = 0; i < 20 && ListenerAlive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status WriteManagedState(const paths::Paths& p, const ManagedState& s) {
  json::OrderedJson doc = {
      {"enabled", s.enabled}, {"interval_seconds", s.interval_seconds}, {"runtime", s.runtime}};
  if (s.listener_pid != 0) doc["listener_pid"] = s.listener_pid;
  if (s.last_periodic_unix != 0) doc["last_periodic_unix"] = s.last_periodic_unix;
  auto text = json::Encode(doc, 2);
  if (!text) return Fail(text.error());
  if (auto st = MkdirAll(p.StateDir(), 0755); !st) return st;
  return WriteFileAtomic(p.Csync2ManagedStateFile(), *text, 0644);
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

void ClearManagedState(const paths::Paths& p) { ::unlink(p.Csync2ManagedStateFile().c_str()); }

}  // namespace nv::clustersync::csync2

namespace nv::clustersync {

namespace {

std::mutex supervisor_run_mu;
std::optional<Context> supervisor_run;  // guarded by supervisor_run_mu

// Makes the run cancellable from CancelSupervisorCsync2Run while it lasts.
class RegisteredRun {
 public:
  explicit RegisteredRun(const Context& ctx) : ctx_(ctx.WithCancel()) {
    std::lock_guard lk(supervisor_run_mu);
    supervisor_run = ctx_;
  }
  ~RegisteredRun() {
    std::lock_guard lk(supervisor_run_mu);
    supervisor_run.reset();
  }
  RegisteredRun(const RegisteredRun&) = delete;
  RegisteredRun& operator=(const RegisteredRun&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
};

}  // namespace

std::chrono::seconds Csync2RetryPause(int failures, std::int64_t interval_seconds) {
  constexpr std::int64_t kFirst = 10;
  const std::int64_t cap = std::max(kFirst, interval_seconds);
  std::int64_t pause = kFirst;
  for (int i = 1; i < failures && pause < cap; ++i) pause *= 2;
  return std::chrono::seconds(std::min(pause, cap));
}

void CancelSupervisorCsync2Run() {
  std::lock_guard lk(supervisor_run_mu);
  if (supervisor_run) supervisor_run->Cancel();
}

void TickManagedCsync2(const Context& ctx, const paths::Paths& p, Logger& log,
                       const ClusterSyncHost& host, Csync2SupervisorState& state) {
  using namespace csync2;
  std::unique_lock lk(Csync2Mutex(), std::try_to_lock);
  if (!lk.owns_lock()) return;
  auto st = ReadManagedState(p);
  if (!st || !st->enabled || st->runtime != "managed" || !FileExists(paths::Csync2Cfg())) return;
  auto bin = LookCsync2(host);
  if (!bin) return;
  if (!ListenerAlive(ReadPidFile(p.Csync2ListenerPidFile()))) {
    if (auto s = StartListener(p, host, *bin); !s) {
      log.Printf("csync2 managed listener: {}", s.error().message());
      return;
    }
  }
  const Clock& clock = host.clock != nullptr ? *host.clock : WallClock();
  const std::int64_t now = UnixSeconds(clock.Now());
  const std::int64_t interval = st->interval_seconds > 0 ? st->interval_seconds : 60;
  if (st->last_periodic_unix > 0 && now - st->last_periodic_unix < interval) return;
  if (state.failures > 0 && clock.SteadyNow() < state.retry_after) return;
  const RegisteredRun reg(ctx);
  const Context run = reg.ctx().WithTimeout(std::chrono::seconds(120));
  auto failed = [&](std::string_view what, const Error& e) {
    ++state.failures;
    const auto pause = Csync2RetryPause(state.failures, interval);
    state.retry_after = clock.SteadyNow() + pause;
    log.Printf("csync2 managed {}: {}", what, e.message());
  };
  if (auto r = RunCsync2(run, host.Runner(), *bin, {"-cr", "/"}); r.error) return failed("check", *r.error);
  if (auto r = RunCsync2(run, host.Runner(), *bin, {"-x"}); r.error) return failed("sync", *r.error);
  state = {};
  WriteCsync2LastSuccess(p);
  st->last_periodic_unix = now;
  (void)WriteManagedState(p, *st);
}

void SuperviseManagedCsync2(const Context& ctx, const paths::Paths& p, Logger& log,
                            const ClusterSyncHost& host) {
  // Ticks run to their end on this task, so they never overlap; ticks that
  // fell due meanwhile collapse into one that runs at once.
  constexpr auto kPeriod = std::chrono::seconds(2);
  const Clock& clock = host.clock != nullptr ? *host.clock : WallClock();
  auto next = clock.SteadyNow() + kPeriod;
  Csync2SupervisorState state;
  while (true) {
    if (next > clock.SteadyNow() && clock.WaitUntil(ctx, next)) return;
    if (ctx.Done()) return;
    TickManagedCsync2(ctx, p, log, host, state);
    next += kPeriod;
    if (const auto after = clock.SteadyNow(); next < after) next = after;
  }
}

void SuperviseManagedCsync2(const Context& ctx, const paths::Paths& p, Logger& log) {
  SuperviseManagedCsync2(ctx, p, log, DefaultClusterSyncHost());
}

std::timed_mutex& Csync2Mutex() {
  static std::timed_mutex mu;
  return mu;
}

}  // namespace nv::clustersync
