#include "enroll/enroll.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exec_fake.h"
#include "base/files.h"
#include "base/text.h"
#include "bundle/bundle.h"
#include "config/config.h"
#include "endpoint/client.h"
#include "endpoint/tls.h"
#include "fakecp/server.h"
#include "identity/identity.h"
#include "state/state.h"
#include "testing/crash_points.h"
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

// A node enrolled with one control plane moves to another: the switch of
// files of the second enrolment is made to fail at each of its steps, and
// killed at each of them with the recovery run as the next start runs it.
// Every time the node ends with all its earlier files, byte for byte (an
// identity the first control plane answers), or all the new ones (one the
// second answers), with nothing of the change left beside them.
class EnrolmentSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* cp : {&first_, &second_}) {
      auto started = fakecp::FakeControlPlane::Start();
      ASSERT_TRUE(started) << started.error().message();
      *cp = std::move(*started);
    }
    auto v1 = first_->PublishBundle(R"({"nginx":{"sites":[{"id":"a","enabled":true}]}})");
    auto v2 = second_->PublishBundle(R"({"nginx":{"sites":[{"id":"b","enabled":true}]}})");
    ASSERT_TRUE(v1 && v2);
    v1_ = v1->config_version;
    v2_ = v2->config_version;
    first_->AddEnrollToken("tok-first", "node-1");
    auto r = enroll::Run(Context::Background().WithTimeout(std::chrono::seconds(30)),
                         OptionsFor(*first_, "tok-first"), WallClock());
    ASSERT_TRUE(r) << r.error().message();
    old_ = Files();
    ASSERT_EQ(WhoAt(*first_), "node-1");
    for (const char* d : {"etc", "var"}) {
      std::filesystem::copy(root_.Sub(d), saved_.Sub(d), std::filesystem::copy_options::recursive);
    }

    // The second control plane's reply, for a key made here, installed
    // once whole: what "all new" is.
    auto key = identity::GenerateKey();
    ASSERT_TRUE(key);
    key_pem_ = identity::MarshalPrivateKeyPEM(key->get()).value_or("");
    auto csr = identity::CreateCSRPEM(key->get(), "edge-7");
    ASSERT_TRUE(csr);
    second_->AddEnrollToken("tok-move", "node-2");
    move_ = OptionsFor(*second_, "tok-move");
    auto client = endpoint::NewEnrollClient(move_.url, move_.server_ca_pem);
    ASSERT_TRUE(client);
    auto reply = client->Enroll(Context::Background().WithTimeout(std::chrono::seconds(30)),
                                {move_.token, *csr, "edge-7", "m-7"});
    ASSERT_TRUE(reply) << reply.error().message();
    reply_ = *reply;
    ASSERT_TRUE(Install(move_, reply_, key_pem_));
    new_ = Files();
    ASSERT_EQ(WhoAt(*second_), "node-2");
    ASSERT_EQ(config::Load(p_).value_or(config::Config{}).endpoint.url, second_->URL());
    ASSERT_EQ(state::Load(p_).value_or(state::State{}).NodeID, "node-2");
    for (const auto& [path, bytes] : new_) {
      if (path == bundle::VersionedPath(p_, v1_)) continue;  // an earlier version's, kept
      ASSERT_NE(bytes, old_.at(path)) << path;
    }
  }

  Options OptionsFor(fakecp::FakeControlPlane& cp, const std::string& token) {
    const std::string ca =
        root_.Write(&cp == first_.get() ? "ca-1.pem" : "ca-2.pem", cp.ca().cert_pem());
    return Options{p_, cp.URL(), token, "edge-7", "m-7", cp.ca().cert_pem(), ca};
  }

  void Reset() {
    for (const char* d : {"etc", "var"}) {
      std::filesystem::remove_all(root_.Sub(d));
      std::filesystem::copy(saved_.Sub(d), root_.Sub(d), std::filesystem::copy_options::recursive);
    }
  }

  // Every file an enrolment writes, with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const std::string& f : {p_.NodeKey(), p_.NodeCert(), p_.CACert(), p_.EndpointPub(),
                                 p_.EndpointYAML(), p_.StateFile(), p_.CurrentBundle(),
                                 bundle::VersionedPath(p_, v1_), bundle::VersionedPath(p_, v2_)}) {
      out[f] = ReadFile(f).value_or("<absent>");
    }
    return out;
  }

  // Which node the identity on disk is, asked of cp over mutual TLS.
  std::string WhoAt(fakecp::FakeControlPlane& cp) const {
    auto pair = identity::LoadClientCertificate(p_);
    if (!pair) return pair.error().message();
    auto roots = endpoint::ServerRoots(cp.ca().cert_pem());
    if (!roots) return roots.error().message();
    auto who = endpoint::NewMTLSClient(cp.URL(), *roots, *pair)
                   .Whoami(Context::Background().WithTimeout(std::chrono::seconds(30)));
    return who ? who->node_id : who.error().message();
  }

  // The node once recovered: all old or all new (true), nothing else.
  bool Whole(const std::string& how) {
    const auto now = Files();
    EXPECT_TRUE(now == old_ || now == new_) << how;
    EXPECT_FALSE(FileExists(JournalPath(p_))) << how;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
      const std::string f = e.path().string();
      EXPECT_EQ(f.find(".tmp-"), std::string::npos) << how << ": " << f;
      EXPECT_EQ(f.find(".old-"), std::string::npos) << how << ": " << f;
    }
    return now == new_;
  }

  // The files lie in memory: the steps are the same, and the many flushes
  // of a sweep cost nothing there.
  testing::ScopedEnv in_memory_{
      "TMPDIR", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nv::Getenv("TMPDIR")};
  testing::TempDir root_, saved_;
  paths::Paths p_{root_.Sub("etc"), root_.Sub("var")};
  std::unique_ptr<fakecp::FakeControlPlane> first_, second_;
  std::string v1_, v2_;
  std::map<std::string, std::string> old_, new_;
  Options move_;
  endpoint::EnrollResponse reply_;
  std::string key_pem_;
};

TEST_F(EnrolmentSwitch, AllOldOrAllNewWhereverItStops) {
  int steps = 0;
  bool saw_old = false, saw_new = false;
  for (int k = 0;; ++k) {
    SCOPED_TRACE(fmt::format("step {}", k));
    Reset();
    int seen = 0;
    testhooks::SetAtStep([&](std::string_view, const std::string&) { return seen++ != k; });
    Status st = Install(move_, reply_, key_pem_);
    testhooks::SetAtStep(nullptr);
    if (seen <= k) {
      ASSERT_TRUE(st) << st.error().message();
      steps = k;
      break;
    }
    auto recovered = RecoverInterrupted(p_);  // the agent's next start
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(Whole("failed"), st.has_value()) << (st ? "" : st.error().message());

    Reset();
    ASSERT_TRUE(testing::KilledAtStep(k, [&] { (void)Install(move_, reply_, key_pem_); }))
        << "the switch never reached the step";
    recovered = RecoverInterrupted(p_);
    ASSERT_TRUE(recovered) << recovered.error().message();
    (Whole("killed") ? saw_new : saw_old) = true;
  }
  EXPECT_GT(steps, 20);
  EXPECT_TRUE(saw_old && saw_new);
}

}  // namespace
}  // namespace nv::enroll
