// Paths with a ".." step, refused where the system call happens. A program
// that opens paths others name (a peer's, by their text) and must write
// places of its own that those paths could reach through ".." runs under a
// seccomp filter that hands each path-taking system call to a supervisor
// process; a path with a ".." step fails with EACCES before the kernel
// resolves it, and every other call goes on as it stands. What the program
// forks stays under the filter. The supervisor ends once nothing runs
// under the filter; while it is gone the calls fail (ENOSYS), never pass.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace nv::exec {

// Whether a path has a ".." step.
bool HasParentStep(std::string_view path);

// Forks the supervisor, which waits for the filter's descriptor on the
// returned socket. Call it before the confinement: the supervisor reads the
// guarded processes' memory, which their Landlock domain and dropped
// capabilities would refuse to a process inside them.
Result<UniqueFd> ForkPathGuard();

// Puts the calling thread (no_new_privs already set; a single-threaded
// process about to exec) under the filter and hands the filter's descriptor
// to the supervisor.
Status EnterPathGuard(UniqueFd to_supervisor);

// From now on each of `calls` (system call numbers) fails with err in the
// calling thread and what it forks; sets no_new_privs. Another
// architecture's calls (x32's) fail with err too, another audit arch kills.
Status DenyCalls(std::span<const long> calls, int err);

}  // namespace nv::exec
