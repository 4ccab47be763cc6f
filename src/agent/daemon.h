// The daemon's outer shell: the single-instance lock, stop signals and the
// restart loop that keeps an agent running until the process is told to stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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

// A context that is cancelled on SIGINT or SIGTERM. Blocks both signals in
// the calling thread (call it before any other thread starts, so every
// thread inherits the mask) and waits for them on a thread of its own.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();  // stops listening and joins the thread
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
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
