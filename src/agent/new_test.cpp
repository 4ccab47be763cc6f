#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "fakecp/certs.h"
#include "testing/temp_root.h"

namespace nv::agent {
namespace {

using ::testing::StartsWith;

// A node root with every file an enrolled node has; each case spoils one.
class NewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.EtcDir = root_.Sub("etc");
    p_.VarDir = root_.Sub("var");
    auto ca = fakecp::TestCA::Create("test root");
    ASSERT_TRUE(ca) << ca.error().message();
    auto node = ca->IssueClient("node-1");
    ASSERT_TRUE(node) << node.error().message();
    root_.Write("etc/identity/node.crt", node->cert_pem);
    root_.Write("etc/identity/node.key", node->key_pem, 0600);
    root_.Write("etc/identity/ca.crt", ca->cert_pem());
    root_.Write("etc/trust/endpoint.pub",
                "-----BEGIN PUBLIC KEY-----\n"
                "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                "-----END PUBLIC KEY-----\n");
    server_ca_ = root_.Write("etc/server-ca.pem", ca->cert_pem());
  }
  void Endpoint(const std::string& extra) {
    root_.Write("etc/endpoint.yaml", "endpoint:\n  url: https://127.0.0.1:1\n" + extra);
  }

  testing::TempDir root_;
  paths::Paths p_;
  std::string server_ca_;
  Logger log_{"", [](std::string_view) {}};
};

TEST_F(NewTest, ConstructionRefusesWhatIsMissing) {
  struct Case {
    std::string what;
    std::function<void()> spoil;
    std::string want;   // beginning of the error; empty for success
    bool idle = false;  // the error leaves the node idle rather than retrying
  };
  const std::vector<Case> cases = {
      {"enrolled", [&] { Endpoint("  enabled: true\n  server_ca: " + server_ca_ + "\n"); }, ""},
      {"empty server_ca", [&] { Endpoint("  enabled: true\n  server_ca: \"\"\n"); }, ""},
      {"disabled", [&] { Endpoint("  enabled: false\n"); }, std::string(kEndpointDisabledMessage),
       true},
      {"enabled unset", [&] { Endpoint(""); }, std::string(kEndpointDisabledMessage), true},
      {"no trust key",
       [&] {
         Endpoint("  enabled: true\n");
         ::unlink(p_.EndpointPub().c_str());
       },
       std::string(kNotEnrolledMessage), true},
      {"missing server_ca file",
       [&] { Endpoint("  enabled: true\n  server_ca: " + root_.Sub("nope.pem") + "\n"); },
       "agent: read endpoint.server_ca \"" + root_.Sub("nope.pem") + "\": "},
      {"no endpoint.yaml", [&] { ::unlink(p_.EndpointYAML().c_str()); }, "open "},
      {"corrupt agent.json",
       [&] {
         Endpoint("  enabled: true\n");
         root_.Write("var/state/agent.json", "{not json");
       },
       "invalid character"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.spoil();
    auto agent = Agent::New(p_, log_);
    if (c.want.empty()) {
      EXPECT_TRUE(agent) << c.what << ": " << agent.error().message();
      continue;
    }
    ASSERT_FALSE(agent) << c.what;
    EXPECT_THAT(agent.error().message(), StartsWith(c.want)) << c.what;
    EXPECT_EQ(IsIdleError(agent.error()), c.idle) << c.what;
  }
}

}  // namespace
}  // namespace nv::agent
