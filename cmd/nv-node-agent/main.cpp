// nv-node-agent: the node's daemon. Takes no arguments; "version" prints the
// version, "--help" the usage, and "csync2-listener" is the csync2 listener
// unit's confined entry point. Holds the instance lock for its whole life
// and keeps an agent running until SIGINT or SIGTERM.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/daemon.h"
#include "base/host.h"
#include "base/log.h"
#include "base/text.h"
#include "bundle/bundle.h"
#include "clustersync/csync2_rules.h"
#include "enroll/enroll.h"
#include "paths/paths.h"
#include "version/version.h"

namespace {

constexpr std::string_view kUsage =
    "nv-node-agent - Norvale node agent\n"
    "\n"
    "Usage:\n"
    "  nv-node-agent            run the agent until SIGINT or SIGTERM\n"
    "  nv-node-agent version    print the version\n"
    "  nv-node-agent --help     print this help\n"
    "  nv-node-agent csync2-listener [--writable PLACE]... -- CSYNC2 ARG...\n"
    "                           the csync2 listener unit's entry point: csync2\n"
    "                           run confined, writing only in the places given\n"
    "                           and following no link inside them\n"
    "  nv-node-agent csync2-send -- CSYNC2 ARG...\n"
    "                           the csync2 sync unit's send: csync2 run only\n"
    "                           while its database marks clean paths alone\n"
    "\n"
    "The node's roots are NV_ETC_DIR (default /etc/norvale) and NV_VAR_DIR\n"
    "(default /var/lib/norvale); enrol the node with `nvctl endpoint enroll`.\n";

}  // namespace

int main(int argc, char** argv) {
  // Everything but a bare start answers here, before anything is created:
  // an operator asking for help must not get a daemon that takes the lock
  // and makes the node's directories on the machine it is typed on.
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "version" || a == "-version" || a == "--version") {
      std::printf("nv-node-agent %s\n", nv::version::Resolve(nv::version::kBuiltin).c_str());
      return 0;
    }
    if (a == nv::clustersync::csync2::kListenerLauncherMode) {
      const nv::Error e = nv::clustersync::csync2::RunListenerLauncher({argv + 2, argv + argc});
      std::fprintf(stderr, "nv-node-agent %s: %s\n", argv[1], e.message().c_str());
      return e.code() == nv::ErrorCode::kInvalid ? 2 : 1;
    }
    if (a == nv::clustersync::csync2::kGuardedSendMode) {
      const nv::Error e =
          nv::clustersync::csync2::RunGuardedSend(nv::RealHost().runner, {argv + 2, argv + argc});
      std::fprintf(stderr, "nv-node-agent %s: %s\n", argv[1], e.message().c_str());
      return e.code() == nv::ErrorCode::kInvalid ? 2 : 1;
    }
    if (a == "-h" || a == "--help" || a == "help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    std::fprintf(stderr, "nv-node-agent: unknown argument %s\n", nv::Quote(a).c_str());
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  nv::Logger log;
  const nv::paths::Paths p = nv::paths::Default();
  // The one place the daemon names the real host; everything below is handed it.
  const nv::Host& host = nv::RealHost();
  auto lock = nv::agent::AcquireInstanceLock(p.AgentLockFile());
  if (!lock) {
    log.Printf("fatal: {}", lock.error());
    return 1;
  }
  // Older versions left the store, which holds private keys, readable by all.
  if (auto secured = nv::bundle::SecureStore(p); !secured) {
    log.Printf("secure bundle store failed: {}", secured.error());
  }
  {
    // Before any other thread starts, so every thread keeps the two
    // signals blocked and only the listener receives them.
    nv::agent::StopSignals signals(host.clock, log);
    nv::agent::RestartLoop(
        signals.context(), log,
        [&]() -> nv::Result<std::unique_ptr<nv::agent::Runnable>> {
          // The node's identity, endpoint.yaml and agent.json are read only
          // whole: an enrolment cut short is finished first, one still
          // writing them is waited for, and none switches them while they
          // are read.
          auto enrolment = nv::enroll::HoldForReading(p);
          if (!enrolment) return nv::Fail(enrolment.error());
          switch (enrolment->recovered) {
            case nv::StagedRecovery::kBusy:
              return nv::Fail(nv::Error("an enrolment is writing the node's files"));
            case nv::StagedRecovery::kPutBack:
              log.Printf(
                  "an enrolment was cut short before it switched the node's files; the "
                  "earlier ones are back");
              break;
            case nv::StagedRecovery::kCompleted:
              log.Printf(
                  "an enrolment was cut short after it switched the node's files; they "
                  "stay");
              break;
            case nv::StagedRecovery::kNothing:
              break;
          }
          auto agent = nv::agent::Agent::New(p, log, host);
          if (!agent) return nv::Fail(agent.error());
          (*agent)->HoldEnrolledWith([&p, generation = enrolment->generation] {
            return nv::enroll::HoldIfUnchanged(p, generation);
          });
          return std::unique_ptr<nv::agent::Runnable>(std::move(*agent));
        },
        host.clock);
  }
  ::close(*lock);
  // A step left running at the stop may still use the host's runner and
  // clock: the process ends here without destroying them under it. The log
  // writes each line in one call, and nothing else is buffered.
  std::fflush(nullptr);
  ::_exit(0);
}
