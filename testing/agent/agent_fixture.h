// The daemon as a child process with its own node root, talking mutual TLS to
// an in-process fake control plane on loopback with 1-second intervals: the
// fixture the agent's integration tests share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "fakecp/server.h"
#include "testing/temp_root.h"

extern char** environ;

namespace nv::agent_testing {

using namespace std::chrono_literals;

// One run of the daemon binary; its stdout and stderr go to a file.
class Daemon {
 public:
  // wrapper: a program and its arguments that start the daemon (which comes
  // last on the command line); empty runs the daemon directly.
  // jail_d: the fail2ban drop-in directory the agent is pointed at (whose
  // parent holds fail2ban's configuration); empty: one under var.
  Daemon(const std::string& etc, const std::string& var, const std::string& log_path,
         std::vector<std::string> wrapper = {}, const std::string& jail_d = "")
      : log_path_(log_path) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("NV_ETC_DIR=") || kv.starts_with("NV_VAR_DIR=") ||
          kv.starts_with("NV_WEBSTATS_RUN_DIR=") || kv.starts_with("NV_FAIL2BAN_JAIL_D=") ||
          kv.starts_with("PATH="))
        continue;
      env.emplace_back(kv);
    }
    env.push_back("NV_ETC_DIR=" + etc);
    env.push_back("NV_VAR_DIR=" + var);
    // The statistics engine's runtime files stay inside the test's root.
    env.push_back("NV_WEBSTATS_RUN_DIR=" + var + "/run-webstats");
    // So are the fail2ban drop-ins the agent seeds at start.
    env.push_back("NV_FAIL2BAN_JAIL_D=" + (jail_d.empty() ? var + "/fail2ban-jail.d" : jail_d));
    // The inventory's package and service listings would ask the host's apt
    // and systemctl on every 1-second cycle (apt takes seconds on a loaded
    // machine and holds the main loop), and the catalog seed would reload the
    // host's own fail2ban: stand-ins that answer "unavailable".
    const std::string bin = var + "/fake-bin";
    ::mkdir(bin.c_str(), 0755);
    for (const char* name : {"apt", "systemctl", "fail2ban-client"}) {
      (void)WriteFileAtomic(bin + "/" + name, "#!/bin/sh\nexit 1\n", 0755);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + bin + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    wrapper.push_back(NV_AGENT_BIN);
    std::vector<char*> argv;
    for (auto& a : wrapper) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  std::string Log() const { return ReadFile(log_path_).value_or(""); }

  // Waits until the log holds text; false after the timeout.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
  }
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status, or nullopt while it is still running after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class AgentIntegration : public ::testing::Test {
 protected:
  void SetUp() override { StartControlPlaneAndNode(); }
  // The fake control plane, and the node's files enrolled with it.
  void StartControlPlaneAndNode() {
    auto cp = fakecp::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    etc_ = root_.Sub("etc");
    var_ = root_.Sub("var");
    auto node = cp_->IssueNodeCertificate("node-7");
    ASSERT_TRUE(node) << node.error().message();
    root_.Write("etc/identity/node.crt", node->cert_pem, 0644);
    root_.Write("etc/identity/node.key", node->key_pem, 0600);
    root_.Write("etc/identity/ca.crt", cp_->ca().cert_pem(), 0644);
    root_.Write("etc/trust/endpoint.pub", cp_->TrustPublicKeyPEM(), 0644);
    server_ca_ = root_.Write("etc/server-ca.pem", cp_->ca().cert_pem(), 0644);
    WriteEndpoint(true);
    ASSERT_TRUE(MkdirAll(etc_ + "/hooks", 0755));
    ::chmod((etc_ + "/hooks").c_str(), 0755);
  }
  void TearDown() override {
    daemon_.reset();
    if (cp_) cp_->Close();
  }

  // extra: further sections of endpoint.yaml.
  void WriteEndpoint(bool enabled, const std::string& extra = "") {
    root_.Write("etc/endpoint.yaml",
                std::string("endpoint:\n  enabled: ") + (enabled ? "true" : "false") +
                    "\n  url: " + cp_->URL() + "\n  server_ca: " + server_ca_ +
                    "\n  connect_interval_seconds: 1\n  telemetry_interval_seconds: 1\n" + extra,
                0644);
  }

  Daemon& Start(std::vector<std::string> wrapper = {}, const std::string& jail_d = "") {
    daemon_ =
        std::make_unique<Daemon>(etc_, var_, root_.Sub("agent-" + std::to_string(++runs_) + ".log"),
                                 std::move(wrapper), jail_d);
    EXPECT_TRUE(daemon_->started());
    return *daemon_;
  }

  // The daemon in a private mount namespace with a tmpfs over
  // /var/log/nginx holding a copy of logs (owners, modes and links kept).
  Daemon& StartOverNginxLogs(const std::string& logs) {
    return Start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs tmpfs /var/log/nginx && cp -a \"$1\"/. /var/log/nginx/ && "
                  "exec \"$2\"",
                  "sh", logs});
  }
  // A /v1/logs request carried text.
  bool Shipped(std::string_view text) const {
    for (const auto& r : cp_->RequestsTo("/v1/logs")) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  }

  json::Json State() const {
    auto text = ReadFile(var_ + "/state/agent.json");
    if (!text) return json::Json();
    return json::Parse(*text).value_or(json::Json());
  }

  std::optional<fakecp::Ack> AckFor(const std::string& id, std::size_t nth = 0) const {
    std::size_t seen = 0;
    for (const auto& a : cp_->Acks()) {
      if (a.id == id && seen++ == nth) return a;
    }
    return std::nullopt;
  }
  bool WaitForAck(const std::string& id, std::size_t nth = 0) const {
    return Daemon::WaitFor([&] { return AckFor(id, nth).has_value(); }, 60s);
  }

  // Every byte the fake control plane received: targets, headers, bodies,
  // acknowledgements, and the audit records' base64 decoded.
  std::string EveryByteReceived() const {
    std::string received;
    for (const auto& r : cp_->Requests()) {
      received += r.target + "\n";
      for (const auto& [k, v] : r.headers) received += k + ": " + v + "\n";
      received += r.body + "\n";
      if (r.path != "/v1/modsecurity/events") continue;
      auto body = json::Parse(r.body);
      if (!body) continue;
      for (const auto& e : (*body)["events"]) {
        received += base64::Decode(e.value("raw_base64", "")).value_or("<bad base64>") + "\n";
      }
    }
    for (const auto& a : cp_->Acks()) received += a.id + " " + a.detail + "\n";
    return received;
  }

  testing::TempDir root_;
  std::unique_ptr<fakecp::FakeControlPlane> cp_;
  std::unique_ptr<Daemon> daemon_;
  std::string etc_, var_, server_ca_;
  int runs_ = 0;
};

}  // namespace nv::agent_testing
