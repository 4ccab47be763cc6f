// A jail's action tokens and fail2ban's own report of them: Debian's
// fail2ban-server, private to the test (its configuration, socket and pid
// file in the test's root), reached by the agent through a fail2ban-client
// first on its PATH; the operator's slip in a jail's action makes
// fail2ban-client print the action's raw value, tokens included, with its
// line breaks written as "\n". The fail2ban_action acknowledgements carry
// that output to the fake control plane, and every byte it received is
// searched for the tokens.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
#include "base/json.h"
#include "testing/agent/agent_fixture.h"

namespace nv::agent_testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kCloudflareToken = "CFTOKEN-Zq7hQx4Lw9pV2mR";
constexpr const char* kAbuseKey = "ABUSEKEY-Zq7hQx4Lw9pV2mRk3j";

// fail2ban-server with the host's configuration copied under dir and one
// jail of the test's on a log file of its own; stopped when the object goes.
class Fail2banOfTest {
 public:
  Fail2banOfTest(const testing::TempDir& dir, std::string server, std::string client)
      : dir_(dir),
        conf_(dir.Sub("f2b/conf")),
        sock_(dir.Sub("f2b/f2b.sock")),
        client_(std::move(client)) {
    std::filesystem::create_directories(dir.Sub("f2b"));
    std::filesystem::copy("/etc/fail2ban", conf_, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(conf_ + "/jail.d");
    dir.Write("f2b/conf/fail2ban.local",
              "[DEFAULT]\nlogtarget = " + dir.Sub("f2b/server.log") + "\ndbfile = :memory:\n");
    dir.Write("f2b/auth.log", "");
    Jail("action =\n");
    // What the agent runs: the real client, pointed at this server.
    wrapper_ = dir.Write(
        "f2b/fail2ban-client",
        "#!/bin/sh\nexec '" + client_ + "' -c '" + conf_ + "' -s '" + sock_ + "' \"$@\"\n", 0755);
    started_ =
        exec::DefaultRunner().Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                                  exec::Spec{.argv = {std::move(server), "-b", "-c", conf_, "-s",
                                                      sock_, "-p", dir.Sub("f2b/f2b.pid")}});
  }
  ~Fail2banOfTest() { (void)Client({"stop"}); }

  // The test's jail, with the action lines given.
  void Jail(const std::string& action) {
    dir_.Write("f2b/conf/jail.local",
               "[DEFAULT]\nenabled = false\n\n[nvtest]\nenabled = true\nfilter = sshd\n"
               "backend = polling\nlogpath = " +
                   dir_.Sub("f2b/auth.log") + "\n" + action);
  }
  bool Ready() {
    if (!started_.ok()) return false;
    return Daemon::WaitFor([&] { return Client({"ping"}).ok(); }, std::chrono::seconds(20));
  }
  const std::string& wrapper() const { return wrapper_; }
  exec::Output Client(std::vector<std::string> args) {
    args.insert(args.begin(), {client_, "-c", conf_, "-s", sock_});
    exec::Spec spec{.argv = std::move(args)};
    spec.capture = exec::Capture::kCombined;
    return exec::DefaultRunner().Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                                     spec);
  }

 private:
  const testing::TempDir& dir_;
  std::string conf_, sock_, client_, wrapper_;
  exec::Output started_;
};

TEST_F(AgentIntegration, Fail2banActionTokensStayOnTheNode) {
  const auto server = exec::LookPath("fail2ban-server");
  const auto client = exec::LookPath("fail2ban-client");
  if (!server || !client) GTEST_SKIP() << "fail2ban is not installed";
  Fail2banOfTest f2b(root_, *server, *client);
  ASSERT_TRUE(f2b.Ready()) << ReadFile(root_.Sub("f2b/server.log")).value_or("");
  // The agent finds the test's client first on its PATH (put over the
  // stand-in the fixture leaves there).
  ASSERT_TRUE(MkdirAll(var_ + "/fake-bin", 0755));
  Daemon& d = Start({"/bin/sh", "-c", "cp \"$1\" \"$2\" && exec \"$3\"", "sh", f2b.wrapper(),
                     var_ + "/fake-bin/fail2ban-client"});
  ASSERT_TRUE(Daemon::WaitFor([&] { return !cp_->RequestsTo("/v1/heartbeat").empty(); }, 60s))
      << d.Log();
  // The operator's slip: an interpolation of an action that does not
  // exist, below two actions with tokens. fail2ban-client refuses the
  // configuration and prints the action's raw value.
  f2b.Jail(std::string("action = iptables-multiport[name=nvtest]\n") +
           "         cloudflare[cfuser=\"ops@example.com\", cftoken=\"" + kCloudflareToken +
           "\"]\n         abuseipdb[abuseipdb_apikey=\"" + kAbuseKey +
           "\"]\n         %(action_mwlx)s\n");
  const exec::Output direct = f2b.Client({"reload"});
  ASSERT_THAT(direct.out, HasSubstr(std::string("abuseipdb_apikey=\"") + kAbuseKey))
      << "fail2ban-client no longer prints the raw value: " << direct.out;
  cp_->QueueCommand({"f2b-reload", "fail2ban_action", R"({"action":"reload"})", std::nullopt});
  cp_->QueueCommand({"f2b-apply", "fail2ban_action",
                     R"({"action":"apply_config","config":{"enable":true,"jails":[]}})",
                     std::nullopt});
  ASSERT_TRUE(WaitForAck("f2b-reload")) << d.Log();
  ASSERT_TRUE(WaitForAck("f2b-apply")) << d.Log();

  const std::string received = EveryByteReceived();
  for (const std::string secret : {kCloudflareToken, kAbuseKey, "Zq7hQx4Lw9pV2mR"}) {
    const auto at = received.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << secret << " sent: " << received.substr(at < 300 ? 0 : at - 300, 600);
  }
  // The reports still went out, the tokens hidden in their place.
  for (const char* id : {"f2b-reload", "f2b-apply"}) {
    const std::string detail = AckFor(id)->detail;
    EXPECT_THAT(detail, HasSubstr("Raw value:")) << id << ": " << detail;
    EXPECT_THAT(detail, HasSubstr("abuseipdb_apikey=\\\"[REDACTED]\\\"")) << id << ": " << detail;
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << d.Log();
}

}  // namespace
}  // namespace nv::agent_testing
