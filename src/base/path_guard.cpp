#include "base/path_guard.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace nv::exec {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the path guard knows this architecture's system calls for x86_64 and aarch64 only"
#endif

// A system call and which of its arguments are paths (bit i: argument i).
// A link's target is data (what it says is read only when a path meets
// it), so symlink's first argument is not among them.
struct PathCall {
  long nr;
  unsigned args;
};

constexpr PathCall kPathCalls[] = {
#ifdef __NR_open
    {__NR_open, 1u << 0},
    {__NR_creat, 1u << 0},
    {__NR_mkdir, 1u << 0},
    {__NR_rmdir, 1u << 0},
    {__NR_unlink, 1u << 0},
    {__NR_rename, 1u << 0 | 1u << 1},
    {__NR_link, 1u << 0 | 1u << 1},
    {__NR_symlink, 1u << 1},
    {__NR_mknod, 1u << 0},
    {__NR_chmod, 1u << 0},
    {__NR_chown, 1u << 0},
    {__NR_lchown, 1u << 0},
    {__NR_stat, 1u << 0},
    {__NR_lstat, 1u << 0},
    {__NR_access, 1u << 0},
    {__NR_readlink, 1u << 0},
    {__NR_utime, 1u << 0},
    {__NR_utimes, 1u << 0},
    {__NR_futimesat, 1u << 1},
#endif
    {__NR_openat, 1u << 1},
    {__NR_openat2, 1u << 1},
    {__NR_mkdirat, 1u << 1},
    {__NR_unlinkat, 1u << 1},
    {__NR_renameat, 1u << 1 | 1u << 3},
    {__NR_renameat2, 1u << 1 | 1u << 3},
    {__NR_linkat, 1u << 1 | 1u << 3},
    {__NR_symlinkat, 1u << 2},
    {__NR_mknodat, 1u << 1},
    {__NR_fchmodat, 1u << 1},
#ifdef __NR_fchmodat2
    {__NR_fchmodat2, 1u << 1},
#endif
    {__NR_fchownat, 1u << 1},
    {__NR_newfstatat, 1u << 1},
    {__NR_statx, 1u << 1},
    {__NR_faccessat, 1u << 1},
    {__NR_faccessat2, 1u << 1},
    {__NR_readlinkat, 1u << 1},
    {__NR_utimensat, 1u << 1},
    {__NR_truncate, 1u << 0},
    {__NR_chdir, 1u << 0},
    {__NR_chroot, 1u << 0},
    {__NR_execve, 1u << 0},
    {__NR_execveat, 1u << 1},
    {__NR_setxattr, 1u << 0},
    {__NR_lsetxattr, 1u << 0},
    {__NR_getxattr, 1u << 0},
    {__NR_lgetxattr, 1u << 0},
    {__NR_listxattr, 1u << 0},
    {__NR_llistxattr, 1u << 0},
    {__NR_removexattr, 1u << 0},
    {__NR_lremovexattr, 1u << 0},
    {__NR_name_to_handle_at, 1u << 1},
    {__NR_open_tree, 1u << 1},
    {__NR_mount, 1u << 0 | 1u << 1},
    {__NR_umount2, 1u << 0},
    {__NR_pivot_root, 1u << 0 | 1u << 1},
    {__NR_swapon, 1u << 0},
    {__NR_acct, 1u << 0},
    {__NR_inotify_add_watch, 1u << 1},
    {__NR_fanotify_mark, 1u << 4},
    {__NR_statfs, 1u << 0},
    {__NR_quotactl, 1u << 1},
};

unsigned PathArgs(long nr) {
  for (const auto& c : kPathCalls) {
    if (c.nr == nr) return c.args;
  }
  return 0;
}

// Every path-taking call goes to the supervisor; another architecture's
// calls (x32's, a 32-bit entry) are refused outright, their numbers not
// being these.
// A filter that answers each call in `calls` with `action`: the caller's
// architecture checked first, the call's number then loaded.
std::vector<sock_filter> Program(std::span<const long> calls, std::uint32_t action,
                                 int foreign_errno) {
  std::vector<sock_filter> p;
  p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  p.push_back(
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(foreign_errno)));
#endif
  for (const long nr : calls) {
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return p;
}

// The NUL-ended string at addr in pid's memory, page by page (a path may
// end just before an unmapped page). Absent when unreadable or longer than
// a path can be.
std::optional<std::string> ReadString(pid_t pid, std::uint64_t addr) {
  constexpr std::size_t kMax = 4096;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string out;
  std::array<char, 4096> buf{};
  while (out.size() <= kMax) {
    const std::size_t want = std::min(buf.size(), page - (addr % page));
    iovec local{buf.data(), want};
    iovec remote{reinterpret_cast<void*>(addr), want};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) return std::nullopt;
    const auto* end = static_cast<const char*>(std::memchr(buf.data(), '\0', n));
    if (end != nullptr) return out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
    out.append(buf.data(), static_cast<std::size_t>(n));
    addr += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Whether the call may go on: each path argument read and free of "..".
// A null path (utimensat on a descriptor) names nothing.
bool Allowed(const seccomp_notif& req) {
  const unsigned args = PathArgs(req.data.nr);
  for (int i = 0; i < 6; ++i) {
    if ((args & (1u << i)) == 0 || req.data.args[i] == 0) continue;
    auto path = ReadString(static_cast<pid_t>(req.pid), req.data.args[i]);
    if (!path || HasParentStep(*path)) return false;
  }
  return true;
}

// One byte, with room beside it for the descriptor it carries.
struct FdMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// Answers until nothing runs under the filter.
void Serve(int fd) {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  std::vector<char> req_buf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> resp_buf(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* req = reinterpret_cast<seccomp_notif*>(req_buf.data());
  auto* resp = reinterpret_cast<seccomp_notif_resp*>(resp_buf.data());
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p.revents & POLLIN) == 0) return;  // POLLHUP: no process left under it
    std::memset(req_buf.data(), 0, req_buf.size());
    if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    const bool allowed = Allowed(*req);
    // The memory read belonged to the process that made the call (not one
    // that took its pid since): otherwise the answer goes nowhere.
    if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) != 0) continue;
    std::memset(resp_buf.data(), 0, resp_buf.size());
    resp->id = req->id;
    if (allowed) {
      // The caller resolves its own path: it is the program, not the party
      // that named the path, and nothing else writes its memory.
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      resp->error = -EACCES;
    }
    (void)::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, resp);
  }
}

}  // namespace

bool HasParentStep(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Result<UniqueFd> ForkPathGuard() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return Fail(SysError("path guard: socketpair", "", errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return Fail(SysError("path guard: fork", "", errno));
  }
  if (pid > 0) {
    ::close(sv[0]);
    return UniqueFd(sv[1]);
  }
  ::close(sv[1]);
  // A stop of the service signals every process of it; the supervisor
  // answers until the guarded ones are gone and need not take it.
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  FdMessage m;
  if (::recvmsg(sv[0], &m.msg, MSG_CMSG_CLOEXEC) <= 0) ::_exit(1);
  const cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
  if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS) ::_exit(1);
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  ::close(sv[0]);
  Serve(fd);
  ::_exit(0);
}

Status EnterPathGuard(UniqueFd to_supervisor) {
  std::vector<long> calls;
  for (const auto& c : kPathCalls) calls.push_back(c.nr);
  auto prog = Program(calls, SECCOMP_RET_USER_NOTIF, EPERM);
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  UniqueFd listener(static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog)));
  if (!listener.valid()) return Fail(SysError("path guard: seccomp", "", errno));
  FdMessage m;
  cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = listener.get();
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  if (::sendmsg(to_supervisor.get(), &m.msg, MSG_NOSIGNAL) != 1)
    return Fail(SysError("path guard: hand over", "", errno));
  return {};
}

Status DenyCalls(std::span<const long> calls, int err) {
  auto prog = Program(calls, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(err), err);
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return Fail(SysError("deny calls: no_new_privs", "", errno));
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0)
    return Fail(SysError("deny calls: seccomp", "", errno));
  return {};
}

}  // namespace nv::exec
