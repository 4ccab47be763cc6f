#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/files.h"
#include "fakecp/certs.h"
#include "fakecp/server.h"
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
       "state: " + p_.StateFile() + ": invalid character"},
      {"server_ca without a certificate",
       [&] {
         root_.Write("etc/server-ca.pem", "not a certificate\n");
         Endpoint("  enabled: true\n  server_ca: " + server_ca_ + "\n");
       },
       "agent: endpoint.server_ca \"" + server_ca_ + "\": endpoint: invalid server CA PEM"},
      {"mistyped endpoint.yaml", [&] { Endpoint("  enabled: maybe\n"); },
       "config: " + p_.EndpointYAML() + ": line 3: endpoint.enabled: want a boolean"},
      {"enabled without a URL",
       [&] { root_.Write("etc/endpoint.yaml", "endpoint:\n  enabled: true\n"); },
       "config: " + p_.EndpointYAML() + ": endpoint.url: want an https:// URL"},
      {"corrupt node key",
       [&] {
         Endpoint("  enabled: true\n");
         root_.Write("etc/identity/node.key", "garbage\n", 0600);
       },
       "agent: node certificate " + p_.NodeCert() + " and key " + p_.NodeKey() + ": "},
      {"corrupt trust key",
       [&] {
         Endpoint("  enabled: true\n");
         root_.Write("etc/trust/endpoint.pub", "garbage\n");
       },
       "agent: trust key " + p_.EndpointPub() + ": identity: invalid endpoint public key PEM"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.spoil();
    auto agent = Agent::New(p_, log_, RealHost());
    if (c.want.empty()) {
      EXPECT_TRUE(agent) << c.what << ": " << agent.error().message();
      continue;
    }
    ASSERT_FALSE(agent) << c.what;
    EXPECT_THAT(agent.error().message(), StartsWith(c.want)) << c.what;
    EXPECT_EQ(IsIdleError(agent.error()), c.idle) << c.what;
  }
}

// The acknowledgement through the real client: the handler's detail goes out
// with its keys sorted, "<", ">", "&" and U+2028 escaped, an invalid byte of
// captured output as U+FFFD.
TEST(NewAgent, AcknowledgementBodyIsTheDetailAsBuilt) {
  auto cp = fakecp::FakeControlPlane::Start();
  ASSERT_TRUE(cp) << cp.error().message();
  testing::TempDir root;
  paths::Paths p;
  p.EtcDir = root.Sub("etc");
  p.VarDir = root.Sub("var");
  auto node = (*cp)->IssueNodeCertificate("node-1");
  ASSERT_TRUE(node) << node.error().message();
  root.Write("etc/identity/node.crt", node->cert_pem);
  root.Write("etc/identity/node.key", node->key_pem, 0600);
  root.Write("etc/identity/ca.crt", (*cp)->ca().cert_pem());
  root.Write("etc/trust/endpoint.pub", (*cp)->TrustPublicKeyPEM());
  const std::string server_ca = root.Write("etc/server-ca.pem", (*cp)->ca().cert_pem());
  root.Write("etc/endpoint.yaml", "endpoint:\n  enabled: true\n  url: " + (*cp)->URL() +
                                      "\n  server_ca: " + server_ca +
                                      "\nwebstats:\n  enabled: false\n");
  root.Write("var/state/agent.json", R"({"handled_commands":{"old":"done"}})");
  ASSERT_TRUE(MkdirAll(p.HooksDir(), 0755));
  ::chmod(p.HooksDir().c_str(), 0755);
  const std::string hook =
      root.Write("etc/hooks/tricky",
                 "#!/bin/sh\nprintf '<a&b>\\377\\342\\200\\250\\303\\251\\n'\nexit 3\n", 0755);
  // The output limit falls inside the two bytes of the last character.
  const std::string split =
      root.Write("etc/hooks/split",
                 "#!/bin/sh\nhead -c 4095 /dev/zero | tr '\\0' x\nprintf '\\303\\251'\n", 0755);
  Logger log{"", [](std::string_view) {}};
  auto agent = Agent::New(p, log, RealHost());
  ASSERT_TRUE(agent) << agent.error().message();

  (*agent)->handleCommand(Context(), {"c1", "tricky", "{}", std::nullopt});
  (*agent)->handleCommand(Context(), {"old", "tricky", "{}", std::nullopt});
  (*agent)->handleCommand(Context(), {"c2", "split", "{}", std::nullopt});
  auto acks = (*cp)->Acks();
  ASSERT_EQ(acks.size(), 3u);
  // The bad byte goes out as U+FFFD's own bytes, as it always has.
  EXPECT_EQ(acks[0].body,
            R"({"success":false,"detail":{"error":"exit status 3","hook":")" + hook +
                "\",\"output\":\"\\u003ca\\u0026b\\u003e\xef\xbf\xbd\\u2028\xc3\xa9\\n\"}}");
  EXPECT_EQ(acks[1].body, R"({"success":true,"detail":{"note":"already handled"}})");
  EXPECT_EQ(acks[2].body, R"({"success":true,"detail":{"hook":")" + split + R"(","output":")" +
                              std::string(4095, 'x') + "\xef\xbf\xbd...(truncated)\"}}");
  (*cp)->Close();
}

}  // namespace
}  // namespace nv::agent
