#include "agent/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace nv::agent {

Error EndpointDisabledError() {
  return Error(std::string(kEndpointDisabledMessage), ErrorCode::kDisabled);
}
Error NotEnrolledError() { return Error(std::string(kNotEnrolledMessage), ErrorCode::kDisabled); }

bool IsIdleError(const Error& e) { return e.Is(ErrorCode::kDisabled); }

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

StopSignals::StopSignals() : ctx_(Context().WithCancel()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::jthread([ctx = ctx_, set](std::stop_token stop) {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      // The destructor wakes this thread with a signal of its own after
      // asking it to stop; only a signal from outside ends the context.
      if (stop.stop_requested()) return;
      ctx.Cancel();
    }
  });
}

StopSignals::~StopSignals() {
  // sigwait does not watch the stop token: the request is seen once the
  // signal below wakes the thread, which the jthread then joins.
  waiter_.request_stop();
  pthread_kill(waiter_.native_handle(), SIGTERM);
}

void RestartLoop(const Context& stop, Logger& log,
                 const std::function<Result<std::unique_ptr<Runnable>>()>& construct,
                 const Clock& clock, RestartWaits waits) {
  while (!stop.Done()) {
    auto agent = construct();
    if (!agent) {
      if (IsIdleError(agent.error())) {
        log.Printf("idle: {} (re-checking in 30s; run `nvctl endpoint enroll`)", agent.error());
        if (clock.WaitFor(stop, waits.idle)) return;
      } else {
        log.Printf("startup error: {} (retry in 30s)", agent.error());
        if (clock.WaitFor(stop, waits.startup)) return;
      }
      continue;
    }
    Status st = (*agent)->Run(stop);
    agent->reset();
    if (stop.Done()) return;
    if (!st) {
      log.Printf("run error: {} (restart in 10s)", st.error());
      if (clock.WaitFor(stop, waits.run)) return;
    }
  }
}

}  // namespace nv::agent
