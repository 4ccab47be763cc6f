// A process whose title (/proc/PID/cmdline) reads as the test says: where a
// test needs the host's processes to say who holds a connection ("sshd:
// alice@notty" past authentication, "sshd: [accepted]" before it) without
// running the daemon. It sleeps until its object ends it, and the kernel
// ends it when the thread that started it dies unwound.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace nv::testing {

class TitledProcess {
 public:
  // uid: the user it runs as (root unless said).
  explicit TitledProcess(const std::string& title, uid_t uid = 0) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(126);
      char* const argv[] = {const_cast<char*>(title.c_str()), const_cast<char*>("600"), nullptr};
      execv("/bin/sleep", argv);
      _exit(127);
    }
    close(ready[1]);
    // The pipe closes on exec: from then on the title is the one asked for.
    char c;
    while (pid_ > 0 && read(ready[0], &c, 1) < 0) {
    }
    close(ready[0]);
  }
  ~TitledProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  TitledProcess(const TitledProcess&) = delete;
  TitledProcess& operator=(const TitledProcess&) = delete;

  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

}  // namespace nv::testing
