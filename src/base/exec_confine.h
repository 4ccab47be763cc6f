// The confinement of a started child (exec::Confinement), kept apart from
// the spawning it wraps.
#pragma once

#include <sys/types.h>

#include <functional>

#include "base/error.h"
#include "base/exec.h"

namespace nv::exec {

// Runs spawn on a thread of its own that first enters the confinement: a
// mount namespace of the thread's own (the process's other threads keep
// theirs), read-only but for c.writable, and a capability bounding set of
// c.capabilities with no_new_privs. A child spawned there inherits all of
// it; the thread ends with spawn. Needs CAP_SYS_ADMIN and CAP_SETPCAP.
Result<pid_t> SpawnConfined(const Confinement& c, const std::function<Result<pid_t>()>& spawn);

// The calling thread enters the confinement itself; in a process with no
// other thread (a launcher about to exec its program) that is the whole
// process, and what it execs keeps it. Needs CAP_SYS_ADMIN and CAP_SETPCAP.
Status Confine(const Confinement& c);

}  // namespace nv::exec
