#include "enroll/enroll.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exec_fake.h"
#include "testing/temp_root.h"

namespace nv::enroll {
namespace {

using Args = std::vector<std::string>;

TEST(RestartAgentTest, SaysWhatHappenedAndWhatTheOperatorMustDo) {
  testing::TempDir dir;
  const std::string unit = kAgentUnit;
  struct Case {
    std::string name;
    bool installed = true;
    bool systemd = true;
    std::map<std::string, std::pair<std::string, Status>> answers;
    bool restarted, manual, error;
    std::string message;
    std::vector<Args> calls;
  };
  const Status failed = Fail(Error("exit status 1"));
  const std::vector<Case> cases = {
      {"no systemctl",
       false,
       true,
       {},
       false,
       true,
       false,
       "systemctl not found; start the agent manually: systemctl enable --now palisor-telemetry",
       {}},
      {"no systemd",
       true,
       false,
       {},
       false,
       true,
       false,
       "systemd not running; start the agent manually: systemctl enable --now palisor-telemetry",
       {}},
      {"unit missing, output shown",
       true,
       true,
       {{"cat", {"  No files found for x.service.\n", failed}}},
       false,
       true,
       false,
       "unit " + unit +
           " not found (No files found for x.service.); install palisor-telemetry or "
           "start the agent manually",
       {{"cat", "--", unit}}},
      {"unit missing, no output",
       true,
       true,
       {{"cat", {"", failed}}},
       false,
       true,
       false,
       "unit " + unit +
           " not found (exit status 1); install palisor-telemetry or start the agent "
           "manually",
       {{"cat", "--", unit}}},
      {"restart fails",
       true,
       true,
       {{"enable", {"", failed}}, {"restart", {"Job failed.\n", failed}}},
       false,
       false,
       true,
       "warning: failed to restart " + unit +
           " (Job failed.); run: systemctl restart "
           "palisor-telemetry",
       {{"cat", "--", unit}, {"enable", "--", unit}, {"restart", "--", unit}}},
      {"restarted",
       true,
       true,
       {},
       true,
       false,
       false,
       "restarted " + unit + " (loaded new mTLS identity)",
       {{"cat", "--", unit}, {"enable", "--", unit}, {"restart", "--", unit}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // systemctl as the restart sees it: answers per subcommand.
    exec::FakeRunner fake;
    if (c.installed) fake.Install("systemctl", "/usr/bin/systemctl");
    for (const auto& [sub, answer] : c.answers) {
      fake.Answer("/usr/bin/systemctl " + sub,
                  exec::FakeRunner::Exited(answer.second ? 0 : 1, answer.first));
    }
    RestartResult r =
        RestartAgent(Context::Background(), fake, {c.systemd ? dir.path() : dir.Sub("missing")});
    EXPECT_EQ(r.restarted, c.restarted);
    EXPECT_EQ(r.manual, c.manual);
    EXPECT_EQ(r.error.has_value(), c.error);
    EXPECT_EQ(r.message, c.message);
    std::vector<Args> calls;
    for (const auto& call : fake.Calls()) {
      EXPECT_EQ(call.spec.argv.at(0), "/usr/bin/systemctl");
      calls.emplace_back(call.spec.argv.begin() + 1, call.spec.argv.end());
    }
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(ApplyEnrollConfigTest, SetsTheEnrolmentSettingsAndNothingElse) {
  paths::Paths p{"/e", "/v"};
  config::Config before = config::Default(p);
  before.endpoint.connect_interval_seconds = 7;
  before.endpoint.server_ca = "/old-ca.pem";
  before.nginx.bin = "/opt/nginx";

  Options o{p, "https://cp.example/api//", "t", "", "", "", ""};
  config::Config after = ApplyEnrollConfig(o, before);
  EXPECT_TRUE(after.endpoint.enabled);
  EXPECT_EQ(after.endpoint.url, "https://cp.example/api//");
  EXPECT_EQ(after.endpoint.trust_public_key, p.EndpointPub());
  EXPECT_EQ(after.endpoint.server_ca, "/old-ca.pem") << "kept without a new one";
  EXPECT_EQ(after.identity.cert, p.NodeCert());
  EXPECT_EQ(after.identity.key, p.NodeKey());
  EXPECT_EQ(after.identity.ca, p.CACert());
  EXPECT_EQ(after.endpoint.connect_interval_seconds, 7);
  EXPECT_EQ(after.nginx.bin, "/opt/nginx");

  o.server_ca_path = "/new-ca.pem";
  EXPECT_EQ(ApplyEnrollConfig(o, before).endpoint.server_ca, "/new-ca.pem");
}

TEST(RunTest, RefusesWithoutURLOrTokenBeforeTouchingTheDisk) {
  testing::TempDir dir;
  for (const auto& [url, token] :
       std::vector<std::pair<std::string, std::string>>{{"", "t"}, {"https://x", ""}}) {
    Options o{paths::Paths{dir.Sub("etc"), dir.Sub("var")}, url, token, "", "", "", ""};
    auto r = enroll::Run(Context::Background(), o, WallClock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "enroll: endpoint URL and token are required");
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("etc")));
  }
}

}  // namespace
}  // namespace nv::enroll
