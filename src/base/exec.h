// Running outside programs: argument vectors only, a clean child (no inherited
// descriptors beyond 0/1/2, default signals, own process group), a deadline
// from the Context that kills the whole group, and capped output capture.
// Failures read as the system's messages expect: "exit status 1",
// "signal: killed", `exec: "nft": executable file not found in $PATH`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nv::exec {

enum class Capture {
  kCombined,  // stdout and stderr into one buffer (Output::out), in the order written
  kSeparate,  // stdout into Output::out, stderr into Output::err_out
  kDiscard,   // both to /dev/null
};

struct Spec {
  // argv[0] names the program: a name with a slash is used as is, otherwise
  // it is looked up on PATH (LookPath). The child sees argv[0] as given.
  std::vector<std::string> argv{};
  // Entries "K=V" added to the environment; a later entry wins over an
  // earlier one and over the inherited value.
  std::vector<std::string> env_extra{};
  // When set, the child's whole environment (before env_extra) instead of
  // this process's environment.
  std::optional<std::vector<std::string>> env{};
  // Bytes fed to the child's stdin; /dev/null when absent.
  std::optional<std::string> stdin_data{};
  // Working directory of the child; this process's when empty.
  std::string dir{};
  Capture capture = Capture::kCombined;
  // Bytes kept per capture buffer; the rest is read and dropped.
  std::size_t max_output = 1 << 20;
  // After the deadline (or cancellation) kills the process group, or after the
  // child exits while something else still holds its output open, output is
  // read for at most this long before Run returns.
  std::chrono::milliseconds drain = std::chrono::seconds(2);
};

struct Output {
  std::string out;      // stdout, or stdout+stderr with Capture::kCombined
  std::string err_out;  // stderr with Capture::kSeparate
  bool out_truncated = false;
  bool err_out_truncated = false;
  pid_t pid = 0;       // the child's pid (also its process group), 0 when it never started
  int exit_code = -1;  // the exit status when the child exited normally
  int signal = 0;      // the signal that ended the child
  // Absent on success (exit status 0). Otherwise "exit status N", "signal:
  // killed", a start failure, or the Context's error when it had ended before
  // the start. The code is kTimeout when the Context's deadline ended the run
  // and kCancelled when it was cancelled; the captured output is kept either way.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  Status status() const;
};

// Runs the program and waits for it. Never throws.
Output Run(const Context& ctx, const Spec& spec);

// Finds an executable regular file. A name with a slash is checked directly;
// otherwise each absolute directory of PATH is searched (empty and relative
// elements are skipped, so the current directory is never searched).
Result<std::string> LookPath(std::string_view name);

// "killed", "terminated", ... as Go names signals; "signal N" when unknown.
std::string SignalName(int sig);

// The environment with duplicates removed, the last value of a key winning;
// entries without "=" are dropped.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// What packages that run programs take, so tests can substitute it.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Output Run(const Context& ctx, const Spec& spec) = 0;
};

// The runner that executes real programs; lives for the whole process.
Runner& DefaultRunner();

}  // namespace nv::exec
