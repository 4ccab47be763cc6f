// Running outside programs: argument vectors only, a clean child (no inherited
// descriptors beyond 0/1/2, default signals, own process group), a deadline
// from the Context that kills the whole group, and capped output capture.
// Failures read as the system's messages expect: "exit status 1",
// "signal: killed", `exec: "nft": executable file not found in $PATH`.
// Host programs are found through one table of candidates (FindProgram), and
// long-lived children are started under the same rules (Start). Packages run
// programs only through a Runner their caller hands them; tests hand them the
// FakeRunner (base/exec_fake.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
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

// What a started child may change beyond reading. It runs in a mount
// namespace of its own in which every file system is read-only but the
// writable directories, each with what is mounted below it: a directory is
// reached without following a link (one whose path holds a link fails the
// start), and one that is missing stays read-only. With
// writable_follow_no_links, a link inside them leads nowhere (ELOOP): the
// child can still make, read and remove links there, but never open a path
// through one. Mounts the host makes after the start do not reach the
// child. It keeps only the capabilities listed (CAP_* numbers) and cannot
// gain privileges through exec. The kernel enforces it where each write
// happens, whatever paths the child follows. With reads_only_listed, the
// child opens, lists and runs nothing but what lies below the writable
// places, the readable paths (directories or files; a missing one is left
// out), the program it is started as and /dev/null, wherever a path it opens leads (".." included);
// a kernel that cannot hold it fails the start.
struct Confinement {
  std::vector<std::string> writable{};
  std::vector<int> capabilities{};
  bool writable_follow_no_links = false;
  bool reads_only_listed = false;
  std::vector<std::string> readable{};
  // Directories whose entries (at any depth) it may list, reading no file.
  std::vector<std::string> listable{};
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
  // Start only (Run ignores it): standard output and error appended to this
  // file, created 0644 when missing; /dev/null when empty.
  std::string log_file{};
  // The child runs confined (Run and Start). The log file is
  // opened before, so it need not be writable.
  std::optional<Confinement> confine{};
};

struct Output {
  std::string out{};      // stdout, or stdout+stderr with Capture::kCombined
  std::string err_out{};  // stderr with Capture::kSeparate
  bool out_truncated = false;
  bool err_out_truncated = false;
  pid_t pid = 0;       // the child's pid (also its process group), 0 when it never started
  int exit_code = -1;  // the exit status when the child exited normally
  int signal = 0;      // the signal that ended the child
  // Absent on success (exit status 0). Otherwise "exit status N", "signal:
  // killed", a start failure, or the Context's error when it had ended before
  // the start. The code is kTimeout when the Context's deadline ended the run
  // and kCancelled when it was cancelled; the captured output is kept either way.
  std::optional<Error> error{};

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

// Where a host program is looked for, in order: a bare candidate through
// PATH, a path as it stands. Daemons under systemd and operators' shells see
// different PATHs, so the usual install places follow the bare name.
struct Program {
  std::string_view name;
  std::span<const std::string_view> candidates;
};

// The host programs the system runs (nft, ipset, iptables, ip6tables and
// their -legacy forms, auditctl, fail2ban-client, ss, csync2, nginx).
std::span<const Program> Programs();

// The executable for program: a name with a slash when it is an executable
// file; a name of the table through its candidates, the first executable
// file winning; any other name through PATH alone. nullopt when none is.
std::optional<std::string> FindProgram(std::string_view program);
std::optional<std::string> FindProgram(std::string_view program, std::span<const Program> table);

// A long-lived child from Start. The child leads a session (so a process
// group) of its own; dropping the handle kills that group and reaps the
// child, so nothing it started outlives it and no zombie is left. Not
// thread-safe; move it where it is owned.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  // The child's pid (also its group's id); 0 for an empty handle.
  pid_t pid() const { return pid_; }
  // True while the child runs; an exited child is reaped here.
  bool Running();
  // Sends sig to the child's whole group while the child runs.
  void Signal(int sig);
  // Kills the group and reaps the child; nothing once it has been reaped.
  void Kill();
  // Lets go of the child without killing it, for a child meant to outlive
  // its owner; the handle is empty afterwards.
  void Release();

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

// Starts spec as a long-lived child: stdin from /dev/null, output to
// spec.log_file (or /dev/null), the clean state of Run, a session of its
// own. A name without a slash is looked up on PATH. Refuses stdin_data.
Result<Child> Start(const Spec& spec);

// What packages that run programs take from their caller, so tests can
// substitute it.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Output Run(const Context& ctx, const Spec& spec) = 0;
  // FindProgram, for the programs this runner can run.
  virtual std::optional<std::string> Find(std::string_view program) = 0;
  virtual Result<Child> Start(const Spec& spec) = 0;
};

// The runner that executes real programs; lives for the whole process.
Runner& DefaultRunner();

}  // namespace nv::exec
