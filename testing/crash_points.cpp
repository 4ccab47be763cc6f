#include "testing/crash_points.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"

namespace nv::testing {

bool KilledAtStep(int n, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int seen = 0;
    testhooks::SetAtStep([&](std::string_view, const std::string&) {
      if (seen++ == n) ::raise(SIGKILL);
      return true;
    });
    body();
    ::_exit(0);
  }
  if (child < 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace nv::testing
