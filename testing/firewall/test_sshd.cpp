#include "testing/firewall/test_sshd.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "testing/wait.h"

namespace nv::testing {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

Status RunOk(const std::vector<std::string>& argv) {
  exec::Output out = exec::Run(Context::Background(), {.argv = argv});
  if (!out.ok()) return Fail(Errorf("{}: {} ({})", argv[0], out.error->message(), out.out));
  return {};
}

// The inode of a process's network namespace; 0 when it cannot be read.
ino_t NetnsOf(const std::string& pid) {
  struct stat st {};
  return stat(("/proc/" + pid + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
}

// The processes descended from root, as their parents say now.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = ReadFile("/proc/" + pid + "/stat", 4096);
    if (!stat) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
    parent_of.emplace_back(std::stoi(pid), ppid);
  }
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

// Every sshd process left in this network namespace but the caller (one
// that lost its parent while the tree was taken down). The namespace is
// the test's, so each of them is the test's.
void KillSshdsOfThisNamespace() {
  const ino_t mine = NetnsOf("self");
  if (mine == 0) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(pid) == getpid() || NetnsOf(pid) != mine) continue;
    auto comm = ReadFile("/proc/" + pid + "/comm", 64);
    if (comm && TrimSpace(*comm) == "sshd") kill(std::stoi(pid), SIGKILL);
  }
}

}  // namespace

bool TestSshd::Available() {
  return access(kSshd, X_OK) == 0 && exec::LookPath("ssh") && exec::LookPath("ssh-keygen");
}

Result<std::unique_ptr<TestSshd>> TestSshd::Start(const std::vector<int>& ports,
                                                  const std::vector<std::string>& addresses) {
  std::unique_ptr<TestSshd> s(new TestSshd());
  const std::string d = s->dir_.path();
  for (const char* key : {"host_key", "user_key"}) {
    if (auto st = RunOk(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "nv-test", "-f", d + "/" + key});
        !st) {
      return Fail(st.error());
    }
  }
  auto pub = ReadFile(d + "/user_key.pub");
  if (!pub) return Fail(pub.error());
  s->dir_.Write("authorized_keys", *pub, 0600);
  // Its own pid file, keys and authorized keys; no PAM; a password asked
  // for, as Debian's sshd does, though root's is never taken; a session
  // that ends soon after its client is gone.
  // With an address of its own, sshd takes no Port line: every listener is
  // named whole.
  std::string conf;
  std::vector<int> waits = ports;
  for (int port : ports) {
    conf += addresses.empty()
                ? fmt::format("Port {}\n", port)
                : fmt::format("ListenAddress 0.0.0.0:{0}\nListenAddress [::]:{0}\n", port);
  }
  for (const std::string& a : addresses) {
    conf += fmt::format("ListenAddress {}\n", a);
    waits.push_back(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  conf += fmt::format(
      "HostKey {0}/host_key\nPidFile {0}/sshd.pid\nAuthorizedKeysFile {0}/authorized_keys\n"
      "StrictModes no\nPermitRootLogin prohibit-password\nPubkeyAuthentication yes\n"
      "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n"
      "LoginGraceTime 60\nClientAliveInterval 3\nClientAliveCountMax 3\nMaxStartups 100\n",
      d);
  const std::string config = s->dir_.Write("sshd_config", conf);
  if (auto st = RunOk({kSshd, "-t", "-f", config}); !st) return Fail(st.error());
  auto child =
      exec::Start({.argv = {"setpriv", "--pdeathsig", "KILL", kSshd, "-D", "-e", "-f", config},
                   .log_file = d + "/sshd.log"});
  if (!child) return Fail(child.error());
  s->child_ = std::move(*child);
  const bool listening = Eventually(
      [&] {
        if (!s->child_.Running()) return true;
        for (int port : waits) {
          exec::Output ss =
              exec::Run(Context::Background(),
                        {.argv = {"ss", "-Htln", fmt::format("( sport = :{} )", port)}});
          if (!ss.ok() || TrimSpace(ss.out).empty()) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  if (!listening || !s->child_.Running()) {
    return Fail(Errorf("sshd did not come up: {}", s->Log()));
  }
  return s;
}

TestSshd::~TestSshd() {
  // Each connection's sshd leads a session of its own, and a session's
  // command may outlive its sshd: the listener stops forking, then its
  // whole tree ends with it.
  if (child_.pid() > 0) {
    kill(child_.pid(), SIGSTOP);
    for (pid_t pid : Descendants(child_.pid())) kill(pid, SIGKILL);
  }
  child_.Kill();
  KillSshdsOfThisNamespace();
}

std::string TestSshd::Log() const { return ReadFile(dir_.Sub("sshd.log")).value_or(""); }

}  // namespace nv::testing
