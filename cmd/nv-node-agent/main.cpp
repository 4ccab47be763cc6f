// nv-node-agent: the node's daemon. Takes no arguments; "version" prints the
// version. Holds the instance lock for its whole life and keeps an agent
// running until SIGINT or SIGTERM.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "agent/agent.h"
#include "agent/daemon.h"
#include "base/host.h"
#include "base/log.h"
#include "bundle/bundle.h"
#include "paths/paths.h"
#include "version/version.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "version" || a == "-version" || a == "--version") {
      std::printf("nv-node-agent %s\n", nv::version::Resolve(nv::version::kBuiltin).c_str());
      return 0;
    }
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
          auto agent = nv::agent::Agent::New(p, log, host);
          if (!agent) return nv::Fail(agent.error());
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
