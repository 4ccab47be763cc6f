#include "agent/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/files.h"

namespace nv::agent {

Error EndpointDisabledError() { return Error(std::string(kEndpointDisabledMessage)); }
Error NotEnrolledError() { return Error(std::string(kNotEnrolledMessage)); }

bool IsIdleError(const Error& e) {
  return e.message() == kEndpointDisabledMessage || e.message() == kNotEnrolledMessage;
}

Result<int> AcquireInstanceLock(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (auto s = MkdirAll(dir.empty() ? "/" : dir, 0755); !s) {
    return Fail(Wrap(s.error(), "create lock dir"));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Wrap(SysError("open", path, errno), "open lock file"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error(fmt::format("another nv-node-agent instance is already running (lock {}): {}",
                                  path, ErrnoText(err)),
                      CodeForErrno(err), err));
  }
  return fd;
}

bool SleepOrDone(const Context& ctx, Context::Duration d) { return ctx.SleepFor(d); }

struct StopSignals::Impl {
  std::atomic<bool> leaving{false};
  std::thread waiter;
};

StopSignals::StopSignals() : ctx_(Context().WithCancel()), impl_(std::make_unique<Impl>()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Context ctx = ctx_;
  Impl* impl = impl_.get();
  impl_->waiter = std::thread([ctx, impl, set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      // The destructor wakes this thread with a signal of its own; only a
      // signal from outside ends the context.
      if (impl->leaving.load()) return;
      ctx.Cancel();
    }
  });
}

StopSignals::~StopSignals() {
  impl_->leaving.store(true);
  pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
}

void RestartLoop(const Context& stop, Logger& log,
                 const std::function<Result<std::unique_ptr<Runnable>>()>& construct,
                 RestartWaits waits) {
  while (!stop.Done()) {
    auto agent = construct();
    if (!agent) {
      if (IsIdleError(agent.error())) {
        log.Printf("idle: {} (re-checking in 30s; run `nvctl endpoint enroll`)", agent.error());
        if (SleepOrDone(stop, waits.idle)) return;
      } else {
        log.Printf("startup error: {} (retry in 30s)", agent.error());
        if (SleepOrDone(stop, waits.startup)) return;
      }
      continue;
    }
    Status st = (*agent)->Run(stop);
    agent->reset();
    if (stop.Done()) return;
    if (!st) {
      log.Printf("run error: {} (restart in 10s)", st.error());
      if (SleepOrDone(stop, waits.run)) return;
    }
  }
}

}  // namespace nv::agent
