// A real OpenSSH sshd for the firewall's kernel tests, run inside the test's
// network namespace with everything of its own in a temporary directory: a
// throw-away host key, its configuration and pid file, and a throw-away user
// key that logs in as root (the peer's ssh client uses it). Nothing of the
// host's own sshd is read or touched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "testing/temp_root.h"

namespace nv::testing {

class TestSshd {
 public:
  // Whether sshd, ssh and ssh-keygen are installed.
  static bool Available();
  // sshd listening on each of ports (both families), and on each
  // "ADDR:PORT" of addresses, once it answers on them. The object's end
  // stops it and every sshd process of its connections in this network
  // namespace; the kernel stops the listener when the test's process dies
  // unwound.
  static Result<std::unique_ptr<TestSshd>> Start(const std::vector<int>& ports,
                                                 const std::vector<std::string>& addresses = {});
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  // The private key authorized to log in as root.
  std::string user_key() const { return dir_.Sub("user_key"); }
  // sshd's own log (its -e output), for a failure's message.
  std::string Log() const;

 private:
  TestSshd() = default;

  TempDir dir_;
  exec::Child child_;
};

}  // namespace nv::testing
