#include "agent/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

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

namespace {

// Never destroyed: a task left running at the end may still leave it.
struct InFlightSet {
  std::mutex mu;  // guards the two below
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::string> names;
};
InFlightSet& InFlightNow() {
  static auto* set = new InFlightSet();
  return *set;
}

}  // namespace

InFlight::InFlight(std::string what) {
  auto& set = InFlightNow();
  std::lock_guard lk(set.mu);
  id_ = set.next++;
  set.names.emplace(id_, std::move(what));
}

InFlight::~InFlight() {
  auto& set = InFlightNow();
  std::lock_guard lk(set.mu);
  set.names.erase(id_);
}

std::vector<std::string> InFlight::Now() {
  auto& set = InFlightNow();
  std::lock_guard lk(set.mu);
  std::vector<std::string> out;
  for (const auto& [id, name] : set.names) out.push_back(name);
  return out;
}

StopSignals::StopSignals() : StopSignals(nullptr, nullptr, {}) {}

StopSignals::StopSignals(const Clock& clock, Logger& log, Context::Duration backstop)
    : StopSignals(&clock, &log, backstop) {}

StopSignals::StopSignals(const Clock* clock, Logger* log, Context::Duration backstop)
    : ctx_(Context().WithCancel()), finished_(Context().WithCancel()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::jthread(
      [ctx = ctx_, finished = finished_, set, clock, log, backstop](std::stop_token stop) {
        int sig = 0;
        while (sigwait(&set, &sig) == 0) {
          // The destructor wakes this thread with a signal of its own after
          // asking it to stop; only a signal from outside ends the context.
          if (stop.stop_requested()) return;
          ctx.Cancel();
          if (clock == nullptr) continue;
          if (clock->WaitFor(finished, backstop)) return;
          // Whatever holds the stop (a call that cannot be cut short) would
          // hold it for good; the log line is written in one call.
          std::string left;
          for (const auto& name : InFlight::Now()) left += (left.empty() ? "" : ", ") + name;
          log->Printf("nv-node-agent: stop did not finish within {}s; still running: {}; exiting",
                      std::chrono::duration_cast<std::chrono::seconds>(backstop).count(),
                      left.empty() ? "nothing named" : left);
          ::_exit(kStopBackstopExit);
        }
      });
}

StopSignals::~StopSignals() {
  // sigwait does not watch the stop token: the request is seen once the
  // signal below wakes the thread, which the jthread then joins. A thread
  // waiting out the backstop returns on finished_.
  finished_.Cancel();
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
