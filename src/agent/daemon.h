// The daemon's outer shell: the single-instance lock, stop signals and the
// restart loop that keeps an agent running until the process is told to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace nv::agent {

// The two construction failures that leave the node idle rather than broken;
// they carry ErrorCode::kDisabled, which is what IsIdleError looks at.
inline constexpr std::string_view kEndpointDisabledMessage =
    "agent: endpoint is disabled in endpoint.yaml";
inline constexpr std::string_view kNotEnrolledMessage =
    "agent: node is not enrolled (missing identity)";
Error EndpointDisabledError();
Error NotEnrolledError();
bool IsIdleError(const Error& e);

// An exclusive, non-blocking flock on path (its directory created first).
// The returned descriptor holds the lock until it is closed; it is opened
// close-on-exec so no child ever inherits it.
Result<int> AcquireInstanceLock(const std::string& path);

// What the agent is busy with while one lives, by name: what a stop that
// does not finish names as still running.
class InFlight {
 public:
  explicit InFlight(std::string what);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // Everything in flight now, in the order begun.
  static std::vector<std::string> Now();

 private:
  std::uint64_t id_;
};

// How long an orderly stop may take before the process ends without it,
// and the status it then exits with.
inline constexpr std::chrono::seconds kStopBackstop{10};
inline constexpr int kStopBackstopExit = 1;

// A context that is cancelled on SIGINT or SIGTERM. Blocks both signals in
// the calling thread (call it before any other thread starts, so every
// thread inherits the mask) and waits for them on a thread of its own.
class StopSignals {
 public:
  StopSignals();
  // With a backstop: a stop that has not finished (this object destroyed)
  // within backstop on clock after the signal is logged with what is still
  // in flight, and the process exits with kStopBackstopExit, so that the
  // service manager's stop does not depend on every piece returning.
  StopSignals(const Clock& clock, Logger& log, Context::Duration backstop = kStopBackstop);
  ~StopSignals();  // stops listening and joins the thread
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  const Context& context() const { return ctx_; }

 private:
  StopSignals(const Clock* clock, Logger* log, Context::Duration backstop);
  Context ctx_;
  Context finished_;  // ended by the destructor: the orderly stop is done
  std::jthread waiter_;
};

// One constructed agent, as the restart loop sees it.
class Runnable {
 public:
  virtual ~Runnable() = default;
  // Returns only when ctx has ended (with its error) or on a run error.
  virtual Status Run(const Context& ctx) = 0;
};

struct RestartWaits {
  Context::Duration idle = std::chrono::seconds(30);
  Context::Duration startup = std::chrono::seconds(30);
  Context::Duration run = std::chrono::seconds(10);
};

// Constructs a fresh agent per pass and runs it until stop ends.
void RestartLoop(const Context& stop, Logger& log,
                 const std::function<Result<std::unique_ptr<Runnable>>()>& construct,
                 const Clock& clock, RestartWaits waits = {});

}  // namespace nv::agent
