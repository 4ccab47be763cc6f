/*
 * Runs a test body in a forked child that unshares a new network namespace, and optionally a mount
 * namespace, and can also start a peer in a namespace of its own joined to this one by a veth
 * pair. RunInNamespace forks and sends the child's stdout and stderr into a pipe. The child, in
 * ChildMain, sets up the namespaces, brings loopback up, runs the body and reports through its
 * exit status: 0 passed, 1 gtest failures, 2 set-up failed, 3 uncaught exception. The parent reads
 * up to 1 MiB of that output until a deadline, reaps the child and turns the status into an
 * AssertionResult. RunOutsidePeer uses two pipes so the veth pair is made only after the child
 * holds its namespace.
 */
#include "testing/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"

namespace nv::testing {

namespace {

// Output beyond this cap is still read but dropped, so the child never blocks on a full pipe.
constexpr std::size_t kMaxChildOutput = 1 << 20;

// CanUnshare probes with the same flags ChildMain later passes to unshare.
int Flags(bool mount) { return CLONE_NEWNET | (mount ? CLONE_NEWNS : 0); }

// Brings the namespace's loopback up; the only interface a new one has.
bool LoopbackUp(std::string* why) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = "socket: " + ErrnoText(errno);
    return false;
  }
  struct ifreq ifr {};
  // Copying at most IFNAMSIZ - 1 bytes leaves the zero-initialised last byte as the terminator.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // The current flags are read first and the up bits ORed in, so the set call keeps every other
  // flag.
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) *why = "bring lo up: " + ErrnoText(errno);
  ::close(s);
  return ok;
}

// The child's side: set up the namespaces, run the body, report by exit status.
[[noreturn]] void ChildMain(const std::function<void()>& body, bool mount, int before) {
  std::string why;
  // The unshare happens in the forked child, so the test process itself stays in the host's
  // namespaces.
  if (::unshare(Flags(mount)) != 0) {
    std::fprintf(stderr, "unshare: %s\n", ErrnoText(errno).c_str());
    std::fflush(stderr);
    ::_exit(2);
  }
  // Without MS_PRIVATE, mounts made by the body could propagate back to the host through shared
  // mounts; MS_REC applies this to the whole tree under /.
  if (mount && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "make / private: %s\n", ErrnoText(errno).c_str());
    std::fflush(stderr);
    ::_exit(2);
  }
  if (!LoopbackUp(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    ::_exit(2);
  }
  // An exception must not leave this frame, because the child would unwind into its copy of the
  // gtest runner; exit status 3 reports it instead.
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "uncaught exception: %s\n", e.what());
    std::fflush(nullptr);
    ::_exit(3);
  } catch (...) {
    std::fprintf(stderr, "uncaught exception\n");
    std::fflush(nullptr);
    ::_exit(3);
  }
  bool failed = false;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    const ::testing::TestResult* r = info->result();
    // Parts recorded before the fork are already in the parent's result, so only those from index
    // `before` on decide the exit status.
    for (int i = before; i < r->total_part_count(); ++i) {
      if (r->GetTestPartResult(i).failed()) failed = true;
    }
  }
  // _exit does not flush stdio, so buffered output is flushed here or it never reaches the pipe.
  std::fflush(nullptr);
  ::_exit(failed ? 1 : 0);
}

bool RunIp(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return exec::Run(Context::Background(), {.argv = argv}).ok();
}

// Waits until the interface reports a carrier: the other end is up too.
void AwaitCarrier(const std::string& name) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Up to 250 checks 20 ms apart, about 5 seconds; it returns quietly either way, and at once if
  // the socket cannot be made.
  for (int i = 0; s >= 0 && i < 250; ++i) {
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (s >= 0) ::close(s);
}

}  // namespace

// The child unshares and writes 'y' or 'n' on `ready`; the parent then creates the pair, moving
// the peer end into the child's namespace by pid, and writes 'g' on `go`. The child configures its
// end only after reading that byte.
int RunOutsidePeer(const OutsidePeer& link, const std::function<int()>& peer,
                   const std::function<void()>& meanwhile) {
  int ready[2], go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    // The namespace must exist before the parent runs `ip link add ... netns <pid>`, hence the
    // unshare comes before the report.
    char c = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    if (c != 'y' || ::read(go[0], &c, 1) != 1) ::_exit(250);
    if (!RunIp({"link", "set", "lo", "up"}) ||
        !RunIp({"addr", "add", "10.0.0.2/24", "dev", link.peer_if}) ||
        !RunIp({"addr", "add", "fd00::2/64", "dev", link.peer_if, "nodad"}) ||
        !RunIp({"link", "set", link.peer_if, "up"})) {
      ::_exit(251);
    }
    // Without the carrier, the first packets the peer sends could be lost.
    AwaitCarrier(link.peer_if);
    ::_exit(peer() & 0xff);
  }
  ::close(ready[1]);
  ::close(go[0]);
  if (pid < 0) {
    ::close(ready[0]);
    ::close(go[1]);
    return -1;
  }
  char c = 0;
  const bool linked = ::read(ready[0], &c, 1) == 1 && c == 'y' &&
                      RunIp({"link", "add", link.host_if, "type", "veth", "peer", "name",
                             link.peer_if, "netns", std::to_string(pid)}) &&
                      RunIp({"addr", "add", "10.0.0.1/24", "dev", link.host_if}) &&
                      RunIp({"addr", "add", "fd00::1/64", "dev", link.host_if, "nodad"}) &&
                      RunIp({"link", "set", link.host_if, "up"});
  c = 'g';
  // When linking failed, nothing is written; closing go[1] makes the child's read hit end of file,
  // so it exits 250.
  if (linked) (void)!::write(go[1], &c, 1);
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  // With `meanwhile`, the child is polled with WNOHANG and `meanwhile` runs between polls until
  // the child is reaped.
  if (meanwhile) {
    while (::waitpid(pid, &status, WNOHANG) != pid) meanwhile();
  } else {
    ::waitpid(pid, &status, 0);
  }
  // This runs even when linking failed; its result is ignored.
  RunIp({"link", "del", link.host_if});
  if (!linked || !WIFEXITED(status)) return -1;
  // 250 and 251: the child could not set up its side.
  return WEXITSTATUS(status) >= 250 ? -1 : WEXITSTATUS(status);
}

// One cached answer per mount flag, guarded by the mutex; the probe runs in a forked child so this
// process's namespaces never change. A failed fork counts as no and is cached too.
bool CanUnshare(bool mount) {
  static std::mutex mu;
  static int known[2] = {-1, -1};  // -1 unknown, 0 no, 1 yes
  std::lock_guard lk(mu);
  int& k = known[mount ? 1 : 0];
  if (k >= 0) return k == 1;
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(Flags(mount)) == 0 ? 0 : 1);
  int st = 0;
  bool ok = pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  k = ok ? 1 : 0;
  return ok;
}

::testing::AssertionResult RunInNamespace(const std::function<void()>& body,
                                          NamespaceOptions opts) {
  int before = 0;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    // The number of parts recorded before the fork; ChildMain counts only the ones after it.
    before = info->result()->total_part_count();
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return ::testing::AssertionFailure() << "pipe: " << ErrnoText(errno);
  }
  // What is still buffered would otherwise be written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return ::testing::AssertionFailure() << "fork: " << ErrnoText(e);
  }
  // Both streams go to the pipe, and the child leads its own process group, so on a timeout
  // kill(-pid) reaches everything it started.
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::setpgid(0, 0);
    ChildMain(body, opts.mount, before);
  }
  ::close(fds[1]);

  std::string output;
  bool timed_out = false;
  bool reaped = false;
  int st = 0;
  auto until = std::chrono::steady_clock::now() + opts.timeout;
  char buf[16384];
  for (;;) {
    // After the child is reaped, the deadline shrinks to one more second of reading.
    if (!reaped && ::waitpid(pid, &st, WNOHANG) == pid) {
      reaped = true;
      // Something the body started may still hold the pipe: read what is
      // there for a moment, not until it ends.
      until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = !reaped;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    // Each poll waits at most 100 ms, so waitpid runs at least that often.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // every holder of the pipe is gone
    // Example: with 1048000 bytes kept and 16384 read, room is 576, so only 576 bytes are
    // appended.
    std::size_t room = kMaxChildOutput - std::min(output.size(), kMaxChildOutput);
    output.append(buf, std::min(static_cast<std::size_t>(r), room));
  }
  ::close(fds[0]);
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // A blocking wait is retried when a signal interrupts it.
  if (!reaped) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }

  // Success needs a normal exit with status 0 and no timeout; the branches below map the other
  // exit statuses to ChildMain's meanings.
  if (!timed_out && WIFEXITED(st) && WEXITSTATUS(st) == 0) return ::testing::AssertionSuccess();
  auto fail = ::testing::AssertionFailure();
  if (timed_out) {
    fail << "namespace child timed out after " << opts.timeout.count() << "ms";
  } else if (WIFSIGNALED(st)) {
    fail << "namespace child killed by signal " << WTERMSIG(st) << " (" << strsignal(WTERMSIG(st))
         << ")";
  } else if (WEXITSTATUS(st) == 1) {
    fail << "assertions failed inside the namespace";
  } else if (WEXITSTATUS(st) == 2) {
    fail << "namespace set-up failed";
  } else {
    fail << "namespace child exited with status " << WEXITSTATUS(st);
  }
  return fail << "\n--- child output ---\n" << output;
}

}  // namespace nv::testing
