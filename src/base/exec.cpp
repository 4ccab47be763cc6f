#include "base/exec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/exec_confine.h"
#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace nv::exec {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A buffer that keeps at most cap bytes and counts the rest as dropped.
struct Sink {
  std::string* buf = nullptr;
  bool* truncated = nullptr;
  std::size_t cap = 0;

  void Append(const char* p, std::size_t n) {
    std::size_t room = buf->size() < cap ? cap - buf->size() : 0;
    if (n > room) {
      *truncated = true;
      n = room;
    }
    buf->append(p, n);
  }
};

// Wakes the I/O loop when the Context is cancelled. The eventfd lives in a
// shared block so a callback already running when the loop ends stays safe.
class CancelWake {
 public:
  explicit CancelWake(const Context& ctx) : ctx_(ctx) {
    auto fd = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    fd_ = fd;
    if (!fd->valid()) return;
    id_ = ctx_.OnDone([fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd->get(), &one, sizeof one);
    });
  }
  ~CancelWake() {
    if (id_ != 0) ctx_.RemoveOnDone(id_);
  }
  int fd() const { return fd_->get(); }

 private:
  Context ctx_;
  std::shared_ptr<UniqueFd> fd_;
  std::uint64_t id_ = 0;
};

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Writes to a pipe whose reader may be gone without the process-wide SIGPIPE:
// the signal is blocked on this thread and a pending one consumed.
ssize_t WriteNoSigpipe(int fd, const char* p, std::size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t r = ::write(fd, p, n);
  int saved = errno;
  if (r < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return r;
}

// glibc's sigfillset leaves out the signals it reserves for itself (32 and
// 33); posix_spawn then leaves them ignored in the child, and an ignored
// signal survives exec. Setting their bits directly gives them the default
// disposition like every other signal.
void AddInternalSignals(sigset_t* set) {
#if defined(__GLIBC__)
  constexpr int kBits = 8 * sizeof(set->__val[0]);
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
    set->__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
#else
  (void)set;
#endif
}

int PollTimeoutMs(SteadyClock::time_point until) {
  auto left = until - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

Error ExitError(int status) {
  if (WIFEXITED(status)) return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    std::string msg = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) msg += " (core dumped)";
    return Error(msg);
  }
  return Error(fmt::format("exit status unknown ({:#x})", status));
}

}  // namespace

Status Output::status() const {
  if (error) return Fail(*error);
  return {};
}

std::string SignalName(int sig) {
  static const std::unordered_map<int, const char*> kNames = {
      {SIGABRT, "aborted"},
      {SIGALRM, "alarm clock"},
      {SIGBUS, "bus error"},
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGFPE, "floating point exception"},
      {SIGHUP, "hangup"},
      {SIGILL, "illegal instruction"},
      {SIGINT, "interrupt"},
      {SIGIO, "I/O possible"},
      {SIGKILL, "killed"},
      {SIGPIPE, "broken pipe"},
      {SIGPROF, "profiling timer expired"},
      {SIGPWR, "power failure"},
      {SIGQUIT, "quit"},
      {SIGSEGV, "segmentation fault"},
      {SIGSTKFLT, "stack fault"},
      {SIGSTOP, "stopped (signal)"},
      {SIGSYS, "bad system call"},
      {SIGTERM, "terminated"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGUSR1, "user defined signal 1"},
      {SIGUSR2, "user defined signal 2"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGWINCH, "window changed"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
  };
  auto it = kNames.find(sig);
  if (it != kNames.end()) return it->second;
  return fmt::format("signal {}", sig);
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  // Walk backwards so the last entry of each key is the one kept, then
  // restore the original order of the kept entries.
  std::vector<std::string> out;
  std::unordered_map<std::string_view, bool> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto eq = it->find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view key(it->data(), eq);
    if (!seen.emplace(key, true).second) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// nullopt when file is an executable regular file, else the reason.
std::optional<Error> CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return SysError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return Error(ErrnoText(EISDIR), ErrorCode::kPermission, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(ErrnoText(EACCES), ErrorCode::kPermission, EACCES);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0)
    return Error(ErrnoText(EACCES), ErrorCode::kPermission, EACCES);
  return std::nullopt;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  auto wrap = [&n](const Error& e) {
    return Error("exec: " + Quote(n) + ": " + e.message(), e.code(), e.sys_errno());
  };
  if (n.find('/') != std::string::npos) {
    if (auto err = CheckExecutable(n)) return Fail(wrap(*err));
    return n;
  }
  if (!n.empty()) {
    std::string path = Getenv("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t colon = path.find(':', start);
      if (colon == std::string::npos) colon = path.size();
      std::string dir = path.substr(start, colon - start);
      start = colon + 1;
      // Empty and relative elements would search the working directory.
      if (dir.empty() || dir[0] != '/') continue;
      std::string file = dir + (dir.back() == '/' ? "" : "/") + n;
      if (!CheckExecutable(file)) return file;
    }
  }
  return Fail(wrap(Error("executable file not found in $PATH", ErrorCode::kNotFound, ENOENT)));
}

namespace {

Error StartError(const std::string& path, int errnum) {
  return Error(fmt::format("fork/exec {}: {}", path, ErrnoText(errnum)), CodeForErrno(errnum),
               errnum);
}

// The file to execute. A name with a slash is not looked up: when it is
// missing it fails at the start itself, with the spawn's error.
Result<std::string> ResolveProgram(const std::string& name) {
  auto path = LookPath(name);
  if (path || name.find('/') == std::string::npos) return path;
  return name;
}

// A missing working directory reads better than the spawn's bare errno.
std::optional<Error> CheckDir(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SysError("chdir", dir, errno);
  return std::nullopt;
}

// argv and environment as the NULL-terminated C arrays posix_spawn takes.
// They point into the caller's argument list and into this object, so the
// object stays where it is.
class ChildArgs {
 public:
  ChildArgs() = default;
  ChildArgs(const ChildArgs&) = delete;
  ChildArgs& operator=(const ChildArgs&) = delete;

  // A NUL inside an argument or a variable would silently cut it.
  std::optional<Error> Build(const Spec& spec, const std::string& path) {
    env_ = spec.env ? *spec.env : std::vector<std::string>{};
    if (!spec.env) {
      for (char** e = environ; e && *e; ++e) env_.emplace_back(*e);
    }
    env_.insert(env_.end(), spec.env_extra.begin(), spec.env_extra.end());
    env_ = DedupEnv(env_);
    for (const auto& a : spec.argv) {
      if (HasNul(a)) return StartError(path, EINVAL);
      argv_.push_back(const_cast<char*>(a.c_str()));
    }
    argv_.push_back(nullptr);
    for (const auto& e : env_) {
      if (HasNul(e)) return Error("exec: environment variable contains NUL", ErrorCode::kInvalid);
      envp_.push_back(const_cast<char*>(e.c_str()));
    }
    envp_.push_back(nullptr);
    return std::nullopt;
  }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> env_;
  std::vector<char*> argv_, envp_;
};

// Ours are close-on-exec; the child gets its ends through dup2. A pipe that
// the run does not ask for (no input, no capture) stays closed (-1).
struct Pipes {
  Pipe in, out, err;

  // Once the child holds them: its own copies keep the pipes alive.
  void CloseChildEnds() {
    in.read.reset();
    out.write.reset();
    err.write.reset();
  }
};

Result<Pipes> MakePipes(const Spec& spec) {
  Pipes p;
  auto make = [](bool wanted, Pipe& pipe) -> Status {
    if (!wanted) return {};
    auto r = MakePipe();
    if (!r) return Fail(r.error());
    pipe = std::move(*r);
    return {};
  };
  if (auto s = make(spec.stdin_data.has_value(), p.in); !s) return Fail(s.error());
  if (auto s = make(spec.capture != Capture::kDiscard, p.out); !s) return Fail(s.error());
  if (auto s = make(spec.capture == Capture::kSeparate, p.err); !s) return Fail(s.error());
  return p;
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0/1/2 from the pipes or /dev/null; nothing else crosses into the child.
  void AddDescriptors(const Spec& spec, const Pipes& pipes) {
    if (spec.stdin_data) {
      posix_spawn_file_actions_adddup2(&actions_, pipes.in.read.get(), STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (spec.capture != Capture::kDiscard) {
      int err_fd =
          spec.capture == Capture::kSeparate ? pipes.err.write.get() : pipes.out.write.get();
      posix_spawn_file_actions_adddup2(&actions_, pipes.out.write.get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Whatever flags the parent's descriptors carry (a lock file opened
    // without O_CLOEXEC included).
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, spec.dir.c_str());
  }

  // A long-lived child: stdin from /dev/null, stdout and stderr to log_fd.
  void AddStartDescriptors(const Spec& spec, int log_fd) {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, log_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, spec.dir.c_str());
  }

  // An empty signal mask, every signal at its default, an own process group;
  // with session, a session of its own too, so a long-lived child keeps no
  // controlling terminal of ours.
  void SetAttributes(bool session = false) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    AddInternalSignals(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK;
    if (session) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }

  Result<pid_t> Spawn(const std::string& path, const ChildArgs& args) {
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, args.argv(), args.envp());
    if (rc != 0) return Fail(StartError(path, rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Result<pid_t> Spawn(const std::string& path, const Spec& spec, const Pipes& pipes,
                    const ChildArgs& args) {
  SpawnSetup setup;
  setup.AddDescriptors(spec, pipes);
  setup.SetAttributes();
  return setup.Spawn(path, args);
}

// A started child: feeds its stdin, collects its output into the Output and
// waits for it, killing its group when the Context ends, then reads what is
// left for the bounded drain.
class Supervisor {
 public:
  Supervisor(const Context& ctx, const Spec& spec, pid_t pid, Pipes pipes, Output& res)
      : ctx_(ctx),
        spec_(spec),
        pid_(pid),
        pipes_(std::move(pipes)),
        wake_(ctx),
        pidfd_(PidfdOpen(pid)),
        out_sink_{&res.out, &res.out_truncated, spec.max_output},
        err_sink_{&res.err_out, &res.err_out_truncated, spec.max_output} {
    if (spec.stdin_data) {
      to_write_ = *spec.stdin_data;
      ::fcntl(pipes_.in.write.get(), F_SETFL, O_NONBLOCK);
      if (to_write_.empty()) pipes_.in.write.reset();
    }
  }

  // Until the child is gone and its output read, or the drain is over.
  void Pump() {
    for (;;) {
      WatchContext();
      Reap(WNOHANG);
      if (Done()) return;
      PollSet set = Watched();
      int n = ::poll(set.fds.data(), set.fds.size(), PollTimeout());
      if (n < 0) {
        if (errno == EINTR) continue;
        io_error_ = SysError("poll", "", errno);
        KillGroup();
        return;
      }
      Serve(set);
    }
  }

  // Closes our ends; a child still there is killed and reaped.
  void Finish() {
    pipes_.out.read.reset();
    pipes_.err.read.reset();
    pipes_.in.write.reset();
    if (!reaped_) {
      // Only reachable after SIGKILL (or a poll failure): the child dies
      // promptly unless the kernel holds it, and it must not stay a zombie.
      KillGroup();
      Reap(0);
    }
  }

  // The exit status or signal, and the error that goes with them.
  void Report(Output& res) const {
    if (WIFEXITED(wait_status_)) res.exit_code = WEXITSTATUS(wait_status_);
    if (WIFSIGNALED(wait_status_)) res.signal = WTERMSIG(wait_status_);
    bool exited_ok = WIFEXITED(wait_status_) && WEXITSTATUS(wait_status_) == 0;
    if (io_error_) {
      res.error = *io_error_;
    } else if (ctx_error_) {
      // The message is what the wait reports ("signal: killed"); the code says
      // why the child was killed. A child that slipped out with status 0 just
      // before the kill still did not finish within the Context.
      res.error = exited_ok ? *ctx_error_
                            : Error(ExitError(wait_status_).message(), ctx_error_->code(),
                                    ctx_error_->sys_errno());
    } else if (!exited_ok) {
      res.error = ExitError(wait_status_);
    }
  }

 private:
  enum Kind { kOut, kErr, kIn, kWake, kPid };
  struct PollSet {
    std::vector<pollfd> fds;
    std::vector<Kind> kinds;
    void Add(int fd, short events, Kind k) {
      if (fd < 0) return;
      fds.push_back({fd, events, 0});
      kinds.push_back(k);
    }
  };

  // Once the child has exited on its own, the Context no longer matters:
  // what is left is the bounded drain.
  void WatchContext() {
    if (ctx_error_ || reaped_) return;
    auto err = ctx_.Err();
    if (!err) return;
    ctx_error_ = *err;
    KillGroup();
    auto until = SteadyClock::now() + spec_.drain;
    if (!drain_until_ || until < *drain_until_) drain_until_ = until;
  }

  void Reap(int flags) {
    if (reaped_) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      // ECHILD: somebody else reaped it (SIGCHLD ignored in this process);
      // its status is lost.
      if (r < 0) io_error_ = SysError("wait", "", ECHILD);
      reaped_ = true;
      wait_status_ = st;
      if (!drain_until_) drain_until_ = SteadyClock::now() + spec_.drain;
    }
  }

  void KillGroup() {
    ::kill(-pid_, SIGKILL);
    // The child may have left the group (setsid); it goes too.
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  bool Done() const {
    bool pipes_open = pipes_.out.read.valid() || pipes_.err.read.valid();
    if (reaped_ && !pipes_open) return true;
    return drain_until_ && SteadyClock::now() >= *drain_until_;
  }

  PollSet Watched() const {
    PollSet set;
    set.Add(pipes_.out.read.get(), POLLIN, kOut);
    set.Add(pipes_.err.read.get(), POLLIN, kErr);
    set.Add(pipes_.in.write.get(), POLLOUT, kIn);
    if (!ctx_error_ && !reaped_) set.Add(wake_.fd(), POLLIN, kWake);
    if (!reaped_) set.Add(pidfd_.get(), POLLIN, kPid);
    return set;
  }

  // Until the drain ends or the Context's deadline, whichever comes first.
  int PollTimeout() const {
    auto until = SteadyClock::time_point::max();
    if (drain_until_) until = *drain_until_;
    if (!ctx_error_ && !reaped_) {
      auto left = ctx_.Remaining();
      if (left != Context::Duration::max()) until = std::min(until, SteadyClock::now() + left);
    }
    int timeout_ms =
        until == SteadyClock::time_point::max() ? 60 * 60 * 1000 : PollTimeoutMs(until);
    // Without a pidfd the child's exit is noticed by polling.
    if (!reaped_ && !pidfd_.valid()) timeout_ms = std::min(timeout_ms, 20);
    return timeout_ms;
  }

  void Serve(const PollSet& set) {
    for (std::size_t i = 0; i < set.fds.size(); ++i) {
      if (set.fds[i].revents == 0) continue;
      switch (set.kinds[i]) {
        case kOut:
          ReadInto(pipes_.out.read, out_sink_);
          break;
        case kErr:
          ReadInto(pipes_.err.read, err_sink_);
          break;
        case kIn:
          WriteStdin();
          break;
        case kWake:
        case kPid:
          break;  // handled at the top of the loop
      }
    }
  }

  void ReadInto(UniqueFd& fd, Sink& sink) {
    ssize_t r = ::read(fd.get(), buf_.data(), buf_.size());
    if (r > 0) {
      sink.Append(buf_.data(), static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  }

  void WriteStdin() {
    UniqueFd& fd = pipes_.in.write;
    ssize_t w = WriteNoSigpipe(fd.get(), to_write_.data(), to_write_.size());
    if (w > 0) to_write_.remove_prefix(static_cast<std::size_t>(w));
    // A child that stops reading simply does not get the rest.
    if (to_write_.empty() || (w < 0 && errno != EINTR && errno != EAGAIN)) fd.reset();
  }

  const Context& ctx_;
  const Spec& spec_;
  const pid_t pid_;
  Pipes pipes_;
  CancelWake wake_;
  UniqueFd pidfd_;
  Sink out_sink_, err_sink_;
  std::string_view to_write_;

  bool reaped_ = false;
  int wait_status_ = 0;
  std::optional<Error> ctx_error_;  // the Context ended while the child ran
  std::optional<Error> io_error_;
  // Set once the child is gone or killed: from then on output is read only
  // until this point, so a grandchild holding the pipe cannot hold us.
  std::optional<SteadyClock::time_point> drain_until_;
  std::array<char, 64 * 1024> buf_;
};

// A confinement as the child gets it: it may always run the program it
// is started as.
std::optional<Confinement> ReadsOf(std::optional<Confinement> c, const std::string& program) {
  if (c && c->reads_only_listed) c->readable.push_back(program);
  return c;
}

}  // namespace

Output Run(const Context& ctx, const Spec& spec) {
  Output res;
  auto fail = [&res](Error e) {
    res.error = std::move(e);
    return res;
  };
  if (auto err = ctx.Err()) return fail(*err);
  if (spec.argv.empty()) return fail(Error("exec: no command", ErrorCode::kInvalid));
  auto path = ResolveProgram(spec.argv[0]);
  if (!path) return fail(path.error());
  if (auto err = CheckDir(spec.dir)) return fail(*err);
  ChildArgs args;
  if (auto err = args.Build(spec, *path)) return fail(*err);
  auto pipes = MakePipes(spec);
  if (!pipes) return fail(pipes.error());
  auto confine = ReadsOf(spec.confine, *path);
  auto pid = confine ? SpawnConfined(*confine, [&] { return Spawn(*path, spec, *pipes, args); })
                     : Spawn(*path, spec, *pipes, args);
  if (!pid) return fail(pid.error());

  res.pid = *pid;
  pipes->CloseChildEnds();
  Supervisor child(ctx, spec, *pid, std::move(*pipes), res);
  child.Pump();
  child.Finish();
  child.Report(res);
  return res;
}

namespace {

constexpr std::string_view kNft[] = {"nft", "/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"};
constexpr std::string_view kIpset[] = {"ipset", "/usr/sbin/ipset", "/sbin/ipset"};
constexpr std::string_view kIptables[] = {"iptables", "/usr/sbin/iptables", "/sbin/iptables"};
constexpr std::string_view kIp6tables[] = {"ip6tables", "/usr/sbin/ip6tables", "/sbin/ip6tables"};
constexpr std::string_view kIptablesLegacy[] = {"iptables-legacy", "/usr/sbin/iptables-legacy",
                                                "/sbin/iptables-legacy"};
constexpr std::string_view kIp6tablesLegacy[] = {"ip6tables-legacy", "/usr/sbin/ip6tables-legacy",
                                                 "/sbin/ip6tables-legacy"};
constexpr std::string_view kAuditctl[] = {"auditctl", "/usr/sbin/auditctl", "/sbin/auditctl"};
constexpr std::string_view kFail2banClient[] = {"fail2ban-client", "/usr/bin/fail2ban-client",
                                                "/usr/sbin/fail2ban-client"};
constexpr std::string_view kSs[] = {"ss", "/usr/sbin/ss", "/usr/bin/ss", "/bin/ss"};
constexpr std::string_view kCsync2[] = {"csync2", "/usr/sbin/csync2", "/sbin/csync2"};
// Builds that ship nginx under another name or prefix count as nginx.
constexpr std::string_view kNginx[] = {"nginx",
                                       "openresty",
                                       "/usr/local/openresty/bin/openresty",
                                       "/usr/local/sbin/openresty",
                                       "/usr/local/openresty/nginx/sbin/nginx",
                                       "/usr/sbin/nginx",
                                       "/usr/bin/nginx"};

constexpr Program kPrograms[] = {
    {"nft", kNft},
    {"ipset", kIpset},
    {"iptables", kIptables},
    {"ip6tables", kIp6tables},
    {"iptables-legacy", kIptablesLegacy},
    {"ip6tables-legacy", kIp6tablesLegacy},
    {"auditctl", kAuditctl},
    {"fail2ban-client", kFail2banClient},
    {"ss", kSs},
    {"csync2", kCsync2},
    {"nginx", kNginx},
};

}  // namespace

std::span<const Program> Programs() { return kPrograms; }

std::optional<std::string> FindProgram(std::string_view program, std::span<const Program> table) {
  if (program.find('/') == std::string_view::npos) {
    for (const Program& p : table) {
      if (p.name != program) continue;
      for (std::string_view c : p.candidates) {
        if (auto path = LookPath(c)) return *path;
      }
      return std::nullopt;
    }
  }
  if (auto path = LookPath(program)) return *path;
  return std::nullopt;
}

std::optional<std::string> FindProgram(std::string_view program) {
  return FindProgram(program, kPrograms);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  pid_t r;
  do {
    r = ::waitpid(pid_, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD: reaped by somebody else (SIGCHLD ignored).
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return !reaped_;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

void Child::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  // The child may have moved to another group; it goes too.
  ::kill(pid_, SIGKILL);
  pid_t r;
  do {
    r = ::waitpid(pid_, nullptr, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
}

void Child::Release() {
  pid_ = 0;
  reaped_ = false;
}

Result<Child> Start(const Spec& spec) {
  if (spec.argv.empty()) return Fail(Error("exec: no command", ErrorCode::kInvalid));
  if (spec.stdin_data) {
    return Fail(Error("exec: a started child reads no input", ErrorCode::kInvalid));
  }
  auto path = ResolveProgram(spec.argv[0]);
  if (!path) return Fail(path.error());
  if (auto err = CheckDir(spec.dir)) return Fail(*err);
  ChildArgs args;
  if (auto err = args.Build(spec, *path)) return Fail(*err);
  const std::string log = spec.log_file.empty() ? "/dev/null" : spec.log_file;
  UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log_fd.valid()) return Fail(SysError("open", log, errno));
  SpawnSetup setup;
  setup.AddStartDescriptors(spec, log_fd.get());
  setup.SetAttributes(/*session=*/true);
  auto confine = ReadsOf(spec.confine, *path);
  auto pid = confine ? SpawnConfined(*confine, [&] { return setup.Spawn(*path, args); })
                     : setup.Spawn(*path, args);
  if (!pid) return Fail(pid.error());
  return Child(*pid);
}

namespace {
class RealRunner : public Runner {
 public:
  Output Run(const Context& ctx, const Spec& spec) override { return exec::Run(ctx, spec); }
  std::optional<std::string> Find(std::string_view program) override {
    return FindProgram(program);
  }
  Result<Child> Start(const Spec& spec) override { return exec::Start(spec); }
};
}  // namespace

Runner& DefaultRunner() {
  static RealRunner r;
  return r;
}

}  // namespace nv::exec
