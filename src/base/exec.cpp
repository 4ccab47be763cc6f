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

Output Run(const Context& ctx, const Spec& spec) {
  Output res;
  if (auto err = ctx.Err()) {
    res.error = *err;
    return res;
  }
  if (spec.argv.empty()) {
    res.error = Error("exec: no command", ErrorCode::kInvalid);
    return res;
  }

  auto path = LookPath(spec.argv[0]);
  if (!path) {
    // A name with a slash is not looked up: it fails at the start itself.
    if (spec.argv[0].find('/') == std::string::npos) {
      res.error = path.error();
      return res;
    }
    path = spec.argv[0];
  }

  auto start_error = [&](int errnum) {
    return Error(fmt::format("fork/exec {}: {}", *path, ErrnoText(errnum)), CodeForErrno(errnum),
                 errnum);
  };

  // A missing working directory reads better than the spawn's bare errno.
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) {
      res.error = SysError("chdir", spec.dir, errno);
      return res;
    }
  }

  // argv and environment as C arrays; a NUL inside would silently cut them.
  std::vector<std::string> env = spec.env ? *spec.env : std::vector<std::string>{};
  if (!spec.env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  env.insert(env.end(), spec.env_extra.begin(), spec.env_extra.end());
  env = DedupEnv(env);
  std::vector<char*> argv_c, env_c;
  for (const auto& a : spec.argv) {
    if (HasNul(a)) {
      res.error = start_error(EINVAL);
      return res;
    }
    argv_c.push_back(const_cast<char*>(a.c_str()));
  }
  argv_c.push_back(nullptr);
  for (const auto& e : env) {
    if (HasNul(e)) {
      res.error = Error("exec: environment variable contains NUL", ErrorCode::kInvalid);
      return res;
    }
    env_c.push_back(const_cast<char*>(e.c_str()));
  }
  env_c.push_back(nullptr);

  // Pipes: ours are close-on-exec; the child gets its ends through dup2.
  Pipe in_pipe, out_pipe, err_pipe;
  bool feed_stdin = spec.stdin_data.has_value();
  bool capture = spec.capture != Capture::kDiscard;
  bool separate = spec.capture == Capture::kSeparate;
  auto make = [&](Pipe& p) -> bool {
    auto r = MakePipe();
    if (!r) {
      res.error = r.error();
      return false;
    }
    p = std::move(*r);
    return true;
  };
  if (feed_stdin && !make(in_pipe)) return res;
  if (capture && !make(out_pipe)) return res;
  if (separate && !make(err_pipe)) return res;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  if (feed_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, separate ? err_pipe.write.get() : out_pipe.write.get(),
                                     STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing but 0/1/2 crosses into the child, whatever flags the parent's
  // descriptors carry (a lock file opened without O_CLOEXEC included).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  AddInternalSignals(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_USEVFORK);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv_c.data(), env_c.data());
  if (rc != 0) {
    res.error = start_error(rc);
    return res;
  }
  res.pid = pid;
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  CancelWake wake(ctx);
  UniqueFd pidfd(PidfdOpen(pid));

  Sink out_sink{&res.out, &res.out_truncated, spec.max_output};
  Sink err_sink{&res.err_out, &res.err_out_truncated, spec.max_output};
  std::string_view to_write;
  if (feed_stdin) {
    to_write = *spec.stdin_data;
    ::fcntl(in_pipe.write.get(), F_SETFL, O_NONBLOCK);
    if (to_write.empty()) in_pipe.write.reset();
  }

  bool reaped = false;
  int wait_status = 0;
  std::optional<Error> ctx_error;  // the Context ended while the child ran
  std::optional<Error> io_error;
  // Set once the child is gone or killed: from then on output is read only
  // until this point, so a grandchild holding the pipe cannot hold us.
  std::optional<SteadyClock::time_point> drain_until;

  auto reap = [&](int flags) {
    if (reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      // ECHILD: somebody else reaped it (SIGCHLD ignored in this process);
      // its status is lost.
      if (r < 0) io_error = SysError("wait", "", ECHILD);
      reaped = true;
      wait_status = st;
      if (!drain_until) drain_until = SteadyClock::now() + spec.drain;
    }
  };
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    // The child may have left the group (setsid); it goes too.
    if (!reaped) ::kill(pid, SIGKILL);
  };

  std::array<char, 64 * 1024> buf;
  for (;;) {
    // Once the child has exited on its own, the Context no longer matters:
    // what is left is the bounded drain.
    if (!ctx_error && !reaped) {
      if (auto err = ctx.Err()) {
        ctx_error = *err;
        kill_group();
        auto until = SteadyClock::now() + spec.drain;
        if (!drain_until || until < *drain_until) drain_until = until;
      }
    }
    reap(WNOHANG);
    bool pipes_open = out_pipe.read.valid() || err_pipe.read.valid();
    if (reaped && !pipes_open) break;
    if (drain_until && SteadyClock::now() >= *drain_until) break;

    std::vector<pollfd> pfds;
    enum Kind { kOut, kErr, kIn, kWake, kPid };
    std::vector<Kind> kinds;
    auto add = [&](int fd, short events, Kind k) {
      if (fd < 0) return;
      pfds.push_back({fd, events, 0});
      kinds.push_back(k);
    };
    add(out_pipe.read.get(), POLLIN, kOut);
    add(err_pipe.read.get(), POLLIN, kErr);
    add(in_pipe.write.get(), POLLOUT, kIn);
    if (!ctx_error && !reaped) add(wake.fd(), POLLIN, kWake);
    if (!reaped) add(pidfd.get(), POLLIN, kPid);

    int timeout_ms;
    {
      auto until = SteadyClock::time_point::max();
      if (drain_until) until = *drain_until;
      if (!ctx_error && !reaped) {
        auto left = ctx.Remaining();
        if (left != Context::Duration::max()) until = std::min(until, SteadyClock::now() + left);
      }
      timeout_ms = until == SteadyClock::time_point::max() ? 60 * 60 * 1000 : PollTimeoutMs(until);
      // Without a pidfd the child's exit is noticed by polling.
      if (!reaped && !pidfd.valid()) timeout_ms = std::min(timeout_ms, 20);
    }
    int n = ::poll(pfds.data(), pfds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      io_error = SysError("poll", "", errno);
      kill_group();
      break;
    }
    for (std::size_t i = 0; i < pfds.size(); ++i) {
      if (pfds[i].revents == 0) continue;
      switch (kinds[i]) {
        case kOut:
        case kErr: {
          UniqueFd& fd = kinds[i] == kOut ? out_pipe.read : err_pipe.read;
          Sink& sink = kinds[i] == kOut ? out_sink : err_sink;
          ssize_t r = ::read(fd.get(), buf.data(), buf.size());
          if (r > 0) {
            sink.Append(buf.data(), static_cast<std::size_t>(r));
          } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
          }
          break;
        }
        case kIn: {
          ssize_t w = WriteNoSigpipe(in_pipe.write.get(), to_write.data(), to_write.size());
          if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
          // A child that stops reading simply does not get the rest.
          if (to_write.empty() || (w < 0 && errno != EINTR && errno != EAGAIN)) {
            in_pipe.write.reset();
          }
          break;
        }
        case kWake:
        case kPid:
          break;  // handled at the top of the loop
      }
    }
  }

  out_pipe.read.reset();
  err_pipe.read.reset();
  in_pipe.write.reset();
  if (!reaped) {
    // Only reachable after SIGKILL (or a poll failure): the child dies
    // promptly unless the kernel holds it, and it must not stay a zombie.
    kill_group();
    reap(0);
  }

  if (WIFEXITED(wait_status)) res.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) res.signal = WTERMSIG(wait_status);
  bool exited_ok = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  if (io_error) {
    res.error = *io_error;
  } else if (ctx_error) {
    // The message is what the wait reports ("signal: killed"); the code says
    // why the child was killed. A child that slipped out with status 0 just
    // before the kill still did not finish within the Context.
    res.error = exited_ok ? *ctx_error
                          : Error(ExitError(wait_status).message(), ctx_error->code(),
                                  ctx_error->sys_errno());
  } else if (!exited_ok) {
    res.error = ExitError(wait_status);
  }
  return res;
}

namespace {
class RealRunner : public Runner {
 public:
  Output Run(const Context& ctx, const Spec& spec) override { return exec::Run(ctx, spec); }
};
}  // namespace

Runner& DefaultRunner() {
  static RealRunner r;
  return r;
}

}  // namespace nv::exec
