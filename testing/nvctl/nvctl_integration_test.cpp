// nvctl endpoint enroll and endpoint status as an operator runs them: the
// built binary, a node root of its own, the fake control plane over TLS.
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/time.h"
#include "base/x509.h"
#include "bundle/bundle.h"
#include "config/config.h"
#include "endpoint/client.h"
#include "fakecp/server.h"
#include "identity/identity.h"
#include "state/state.h"
#include "testing/temp_root.h"

namespace nv {
namespace {

constexpr std::string_view kBundle = R"({"nginx":{"sites":[{"id":"a","enabled":true}]}})";

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran Nvctl(const std::vector<std::string>& args, std::string stdin_data = "") {
  exec::Spec spec;
  spec.argv = {NV_NVCTL_BIN};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.capture = exec::Capture::kSeparate;
  spec.stdin_data = std::move(stdin_data);
  exec::Output o = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(60)), spec);
  return Ran{o.exit_code, o.out, o.err_out};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every path below root, relative, sorted.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class NvctlEnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = fakecp::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    auto published = cp_->PublishBundle(kBundle);
    ASSERT_TRUE(published) << published.error().message();
    version_ = published->config_version;
    ca_file_ = root_.Write("server-ca.pem", cp_->ca().cert_pem());
    p_ = paths::Paths{root_.etc(), root_.var()};
  }

  std::vector<std::string> EnrollArgs(const std::string& token) {
    return {"endpoint",    "enroll", "--endpoint", cp_->URL(), "--token",      token,
            "--server-ca", ca_file_, "--hostname", "edge-7",   "--machine-id", "m-7"};
  }

  testing::TempRoot root_;
  std::unique_ptr<fakecp::FakeControlPlane> cp_;
  std::string version_, ca_file_;
  paths::Paths p_;
};

TEST_F(NvctlEnrollTest, EnrolsANodeThatTheAgentCanLoad) {
  cp_->AddEnrollToken("tok-1", "node-42");
  // The node keeps settings that enrolment does not own.
  root_.Write("etc/endpoint.yaml", "endpoint:\n  connect_interval_seconds: 3\n");

  Ran r = Nvctl(EnrollArgs("tok-1"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Enrolled successfully.\n  node_id:        node-42\n  config version: " +
                       version_ + "\n"),
            std::string::npos)
      << r.out;
  // No systemd here: the operator is told what to do, and it is not a failure.
  EXPECT_NE(r.out.find("start the agent manually: systemctl enable --now palisor-telemetry"),
            std::string::npos)
      << r.out << r.err;

  // What the control plane received.
  auto sent = cp_->RequestsTo("/v1/enroll");
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["hostname"], "edge-7");
  EXPECT_EQ(body["machine_id"], "m-7");
  EXPECT_EQ(body["token"], "tok-1");

  // Identity: the key matches the issued certificate, whose name is the node id.
  auto pair = identity::LoadClientCertificate(p_);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_TRUE(identity::HasIdentity(p_));
  auto pub = identity::LoadEndpointPublicKey(p_);
  ASSERT_TRUE(pub) << pub.error().message();

  struct Want {
    std::string path;
    mode_t mode;
  };
  for (const Want& w : std::vector<Want>{{p_.IdentityDir(), 0700},
                                         {p_.TrustDir(), 0700},
                                         {p_.NodeKey(), 0600},
                                         {p_.NodeCert(), 0644},
                                         {p_.CACert(), 0644},
                                         {p_.EndpointPub(), 0644},
                                         {p_.EndpointYAML(), 0644},
                                         {p_.StateFile(), 0644},
                                         {p_.CurrentBundle(), 0600},
                                         {bundle::VersionedPath(p_, version_), 0600}}) {
    EXPECT_EQ(Mode(w.path), w.mode) << w.path;
  }
  auto cert = ReadFile(p_.NodeCert());
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->back(), '\n');

  // The stored bundle still verifies with the stored trust key.
  auto current = bundle::LoadCurrent(p_);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_TRUE(bundle::Verify(current->config_version, current->bundle, current->signature,
                             current->issued_at, *pub));

  // endpoint.yaml reads back with the enrolment settings and the kept one.
  auto cfg = config::Load(p_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->endpoint.enabled);
  EXPECT_EQ(cfg->endpoint.url, cp_->URL());
  EXPECT_EQ(cfg->endpoint.server_ca, ca_file_);
  EXPECT_EQ(cfg->endpoint.trust_public_key, p_.EndpointPub());
  EXPECT_EQ(cfg->endpoint.connect_interval_seconds, 3);
  EXPECT_EQ(cfg->identity.key, p_.NodeKey());
  auto again = config::Parse(p_, config::Marshal(*cfg));
  ASSERT_TRUE(again);
  EXPECT_EQ(config::Marshal(*again), config::Marshal(*cfg));

  auto st = state::Load(p_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->NodeID, "node-42");
  EXPECT_EQ(st->DesiredVersion, version_);

  // No staging leftovers.
  for (const std::string& f : Tree(root_.path())) {
    EXPECT_EQ(f.find(".tmp-"), std::string::npos) << f;
  }

  // The status view reads it all back.
  Ran status = Nvctl({"endpoint", "status"});
  EXPECT_EQ(status.code, 0);
  for (const std::string& line :
       {std::string("enrolled: true\n"), std::string("endpoint.enabled: true\n"),
        "endpoint.url: " + cp_->URL() + "\n", std::string("connect_interval_seconds: 3\n"),
        std::string("node_id: node-42\n"), "desired_version: " + version_ + "\n",
        "current_bundle_version: " + version_ + "\n", std::string("cert_expires: ")}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out;
  }
  EXPECT_NE(status.out.find("(in 87"), std::string::npos) << status.out;  // 365 days = 8760h

  // The same in JSON, times in UTC.
  Ran js = Nvctl({"endpoint", "status", "--json"});
  EXPECT_EQ(js.code, 0) << js.err;
  ASSERT_TRUE(nlohmann::json::accept(js.out)) << js.out;
  auto doc = nlohmann::json::parse(js.out);
  EXPECT_EQ(doc["enrolled"], true);
  EXPECT_EQ(doc["endpoint_yaml_found"], true);
  EXPECT_EQ(doc["endpoint_enabled"], true);
  EXPECT_EQ(doc["endpoint_url"], cp_->URL());
  EXPECT_EQ(doc["connect_interval_seconds"], 3);
  EXPECT_EQ(doc["node_id"], "node-42");
  EXPECT_EQ(doc["desired_version"], version_);
  EXPECT_EQ(doc["current_bundle_version"], version_);
  auto expiry = identity::NodeCertExpiry(p_);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(doc["cert_expires"], FormatRFC3339(FromUnixSeconds(*expiry)));
  const std::int64_t left = doc["cert_expires_in_seconds"];
  EXPECT_GT(left, 364 * 86400);
  EXPECT_LE(left, 365 * 86400);
}

TEST_F(NvctlEnrollTest, TokenFromStandardInputOrFile) {
  cp_->AddEnrollToken("tok-stdin", "node-a");
  cp_->AddEnrollToken("tok-file", "node-b");
  auto args = EnrollArgs("-");
  ASSERT_EQ(Nvctl(args, "tok-stdin\n").code, 0);
  EXPECT_EQ(state::Load(p_)->NodeID, "node-a");

  const std::string file = root_.Write("token", "tok-file\n", 0600);
  args = {"endpoint",     "enroll", "--endpoint",  cp_->URL(),
          "--token-file", file,     "--server-ca", ca_file_};
  Ran r = Nvctl(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "a private token file gets no warning";
  EXPECT_EQ(state::Load(p_)->NodeID, "node-b");
}

// Failures leave the node as it was: at most the two identity directories.
TEST_F(NvctlEnrollTest, FailedEnrolmentsWriteNothingButTheTwoDirectories) {
  auto signed_bundle = cp_->CurrentBundle();
  ASSERT_TRUE(signed_bundle);
  fakecp::SignedBundle forged = *signed_bundle;
  forged.signature = signed_bundle->signature.substr(0, 4) == "AAAA"
                         ? "BBBB" + signed_bundle->signature.substr(4)
                         : "AAAA" + signed_bundle->signature.substr(4);
  auto pair = cp_->IssueNodeCertificate("node-x");
  ASSERT_TRUE(pair);
  const std::string forged_reply = nlohmann::json{
      {"node_id", "node-x"},
      {"node_certificate", pair->cert_pem},
      {"ca_certificate", cp_->ca().cert_pem()},
      {"endpoint_public_key",
       cp_->TrustPublicKeyPEM()}}.dump();
  const std::string with_bundle = forged_reply.substr(0, forged_reply.size() - 1) +
                                  ",\"initial_config\":" + forged.ToJson() + "}";

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> extra;  // replaces --server-ca when set
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"bad signature",
       [&] {
         cp_->ScriptReply("POST", "/v1/enroll",
                          fakecp::Reply::Text(201, with_bundle, "application/json"));
       },
       {},
       "nvctl: enrollment failed: enroll: initial config verification failed: bundle: signature"},
      {"error envelope",
       [&] {
         cp_->ScriptReply("POST", "/v1/enroll",
                          fakecp::Reply::Envelope(409, "node_exists", "node already enrolled"));
       },
       {},
       "nvctl: enrollment failed: endpoint: HTTP 409 node_exists: node already enrolled\n"},
      {"unknown token", [] {}, {}, "endpoint: HTTP 401 invalid_token"},
      {"untrusted server", [] {}, {"--server-ca", ""}, "SSL certificate problem"},
      {"plain http", [] {}, {"--endpoint", "http://127.0.0.1:1"}, "is not https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.etc());
    std::filesystem::remove_all(root_.var());
    c.arrange();
    auto args = EnrollArgs("tok-none");
    for (std::size_t i = 0; i + 1 < c.extra.size(); i += 2) {
      auto it = std::find(args.begin(), args.end(), c.extra[i]);
      ASSERT_NE(it, args.end());
      *(it + 1) = c.extra[i + 1];
    }
    Ran r = Nvctl(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
    EXPECT_EQ(Tree(root_.path()),
              (std::vector<std::string>{"etc", "etc/identity", "etc/trust", "server-ca.pem"}));
  }
}

TEST_F(NvctlEnrollTest, AFailedReEnrolmentKeepsTheEarlierIdentity) {
  cp_->AddEnrollToken("tok-1", "node-1");
  ASSERT_EQ(Nvctl(EnrollArgs("tok-1")).code, 0);
  auto key_before = ReadFile(p_.NodeKey());
  ASSERT_TRUE(key_before);
  // agent.json's directory is blocked: staging fails after the key was staged.
  std::filesystem::remove_all(p_.VarDir + "/state");
  ASSERT_TRUE(WriteFileInPlace(p_.VarDir + "/state", "x", 0644));
  cp_->AddEnrollToken("tok-2", "node-2");
  Ran r = Nvctl(EnrollArgs("tok-2"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("nvctl: enrollment failed: mkdir"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(p_.NodeKey()).value_or(""), *key_before);
  EXPECT_EQ(config::Load(p_)->endpoint.url, cp_->URL());
  for (const std::string& f : Tree(root_.path())) {
    EXPECT_EQ(f.find(".tmp-"), std::string::npos) << f;
  }
}

// Every path below root with its kind, mode and content, hashed: equal
// digests mean a byte-identical tree.
std::string TreeDigest(const std::string& root) {
  std::string all;
  for (const std::string& rel : Tree(root)) {
    const std::string path = root + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    all += fmt::format("{}\n{:o}\n", rel, st.st_mode);
    if (S_ISREG(st.st_mode)) all += ReadFile(path).value_or("<unreadable>") + "\n";
  }
  return crypto::Sha256Hex(all);
}

// A node moving to another control plane whose enrolment cannot put one of
// its files in place (endpoint.yaml or agent.json replaced by a directory):
// the command fails and the node keeps every earlier file, byte for byte,
// so its identity still works with the control plane it had.
TEST_F(NvctlEnrollTest, AMoveThatCannotSwitchEveryFileSwitchesNone) {
  auto other = fakecp::FakeControlPlane::Start();
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->PublishBundle(R"({"nginx":{"sites":[{"id":"b","enabled":true}]}})"));
  const std::string other_ca = root_.Write("other-ca.pem", (*other)->ca().cert_pem());
  for (const std::string& blocked : {p_.EndpointYAML(), p_.StateFile()}) {
    SCOPED_TRACE(blocked);
    std::filesystem::remove_all(root_.etc());
    std::filesystem::remove_all(root_.var());
    cp_->AddEnrollToken("tok-" + blocked, "node-1");
    ASSERT_EQ(Nvctl(EnrollArgs("tok-" + blocked)).code, 0);
    std::filesystem::remove(blocked);
    ASSERT_TRUE(MkdirAll(blocked, 0755));
    const std::string before = TreeDigest(root_.path());

    (*other)->AddEnrollToken("tok-move", "node-2");
    Ran r = Nvctl({"endpoint", "enroll", "--endpoint", (*other)->URL(), "--token", "tok-move",
                   "--server-ca", other_ca, "--hostname", "edge-7"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, "nvctl: enrollment failed: replace " + blocked + ": is a directory\n");
    EXPECT_EQ(TreeDigest(root_.path()), before);

    auto pair = identity::LoadClientCertificate(p_);
    ASSERT_TRUE(pair) << pair.error().message();
    auto roots = endpoint::ServerRoots(cp_->ca().cert_pem());
    ASSERT_TRUE(roots);
    auto who = endpoint::NewMTLSClient(cp_->URL(), *roots, *pair)
                   .Whoami(Context::Background().WithTimeout(std::chrono::seconds(30)));
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(who->node_id, "node-1");
  }
}

// The node certificate of an enrolment reply issued again for the same key
// and the reply's node id, valid from `from` to `to`, by signer with the
// subject of issuer.
void Reissue(nlohmann::json& m, int64_t from, int64_t to, const EVP_PKEY* signer,
             const X509* issuer) {
  auto cert = crypto::ParseCertificatePem(m["node_certificate"].get<std::string>());
  ASSERT_TRUE(cert);
  auto again = crypto::CreateCertificate({.common_name = m["node_id"].get<std::string>(),
                                          .not_before_unix = from,
                                          .not_after_unix = to,
                                          .digital_signature = true,
                                          .client_auth = true},
                                         X509_get0_pubkey(cert->get()), signer, issuer);
  ASSERT_TRUE(again) << again.error().message();
  m["node_certificate"] = *crypto::CertificatePem(again->get());
}

// A reply whose certificates the agent could not use fails the enrolment and
// leaves an enrolled node exactly as it was: the earlier identity keeps
// working.
TEST_F(NvctlEnrollTest, UnusableCertificatesLeaveTheNodeAsItWas) {
  cp_->AddEnrollToken("tok-first", "node-1");
  ASSERT_EQ(Nvctl(EnrollArgs("tok-first")).code, 0);
  const std::string before = TreeDigest(root_.path());

  auto foreign = cp_->IssueNodeCertificate("node-2");  // right CA, another key
  ASSERT_TRUE(foreign) << foreign.error().message();
  auto other_ca = fakecp::TestCA::Create("another authority");
  ASSERT_TRUE(other_ca) << other_ca.error().message();

  // Certificates out of their time, for the key of the reply's node
  // certificate, issued by the control plane's CA or by one made here.
  const int64_t now = std::time(nullptr);
  auto ca_key = crypto::ParsePrivateKeyPem(cp_->ca().key_pem());
  auto ca_cert = crypto::ParseCertificatePem(cp_->ca().cert_pem());
  ASSERT_TRUE(ca_key && ca_cert);
  struct Authority {
    crypto::Pkey key;
    crypto::X509Ptr cert;
    std::string pem;
  };
  auto authority = [&](const std::string& cn, int64_t from, int64_t to, bool under_cp) {
    Authority a;
    a.key = std::move(*crypto::GenerateEcP256());
    auto cert = crypto::CreateCertificate({.common_name = cn,
                                           .not_before_unix = from,
                                           .not_after_unix = to,
                                           .cert_sign = true,
                                           .is_ca = true},
                                          a.key.get(), under_cp ? ca_key->get() : nullptr,
                                          under_cp ? ca_cert->get() : nullptr);
    EXPECT_TRUE(cert) << cert.error().message();
    a.cert = std::move(*cert);
    a.pem = *crypto::CertificatePem(a.cert.get());
    return a;
  };
  const Authority intermediate = authority("old intermediate", now - 10 * 86400, now - 86400, true);
  const Authority of_2020 = authority("authority of 2020", 1577836800, 1609372800, false);
  using Members = nlohmann::json;
  auto at = [](int64_t t) { return FormatRFC3339(FromUnixSeconds(t)); };
  struct Case {
    std::string what;
    std::function<void(Members&)> edit;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"a CA valid only in 2020",
       [&](Members& m) {
         Reissue(m, now - 3600, now + 86400, of_2020.key.get(), of_2020.cert.get());
         m["ca_certificate"] = of_2020.pem;
       },
       "enroll: invalid CA certificate: x509: certificate has expired (not after "
       "2020-12-31T00:00:00Z)"},
      {"an expired node certificate",
       [&](Members& m) {
         Reissue(m, now - 10 * 86400, now - 86400, ca_key->get(), ca_cert->get());
       },
       "enroll: invalid node certificate: x509: certificate has expired (not after " +
           at(now - 86400) + ")"},
      {"a node certificate valid from an hour ahead",
       [&](Members& m) { Reissue(m, now + 3600, now + 86400, ca_key->get(), ca_cert->get()); },
       "enroll: invalid node certificate: x509: certificate is not yet valid (not before " +
           at(now + 3600) + ")"},
      {"an expired intermediate in the node's chain",
       [&](Members& m) {
         Reissue(m, now - 3600, now + 86400, intermediate.key.get(), intermediate.cert.get());
         m["node_certificate"] = m["node_certificate"].get<std::string>() + intermediate.pem;
       },
       "enroll: node certificate does not chain to the CA certificate: x509: CN=old "
       "intermediate: certificate has expired (not after " +
           at(now - 86400) + ")"},
      {"no node certificate", [](Members& m) { m.erase("node_certificate"); },
       "enroll: invalid node certificate: tls: failed to find any PEM data in certificate input"},
      {"not a certificate", [](Members& m) { m["node_certificate"] = "this is not a certificate"; },
       "enroll: invalid node certificate: tls: failed to find any PEM data in certificate input"},
      {"certificate for another key",
       [&](Members& m) { m["node_certificate"] = foreign->cert_pem; },
       "enroll: invalid node certificate: tls: private key does not match public key"},
      {"no CA certificate", [](Members& m) { m.erase("ca_certificate"); },
       "enroll: invalid CA certificate: x509: no PEM block"},
      {"CA not a certificate",
       [](Members& m) { m["ca_certificate"] = "this is not a certificate"; },
       "enroll: invalid CA certificate: x509: no PEM block"},
      {"another authority's CA", [&](Members& m) { m["ca_certificate"] = other_ca->cert_pem(); },
       "enroll: node certificate does not chain to the CA certificate: x509: unable to get local "
       "issuer certificate"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = "tok-bad-" + std::to_string(n++);
    cp_->AddEnrollToken(token, "node-bad");
    cp_->EditEnrollReplies(c.edit);
    Ran r = Nvctl(EnrollArgs(token));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "nvctl: enrollment failed: " + c.want_err + "\n");
    EXPECT_EQ(r.out.find("Enrolled successfully."), std::string::npos) << r.out;
    EXPECT_EQ(TreeDigest(root_.path()), before);
  }
  cp_->EditEnrollReplies(nullptr);
  auto pair = identity::LoadClientCertificate(p_);
  EXPECT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(state::Load(p_)->NodeID, "node-1");
}

// openssl with args, under faketime at `at` (its offset: "-730d") when one
// is given; what it printed when it failed, empty when it did not.
std::string RunOpenSSL(std::vector<std::string> args, const std::string& at = "") {
  exec::Spec spec;
  if (!at.empty()) spec.argv = {"faketime", "-f", at};
  spec.argv.push_back("openssl");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  exec::Output o = exec::Run(Context::Background().WithTimeout(std::chrono::seconds(30)), spec);
  return o.ok() ? "" : o.out + o.error->message();
}

// Certificate authorities and node certificates as openssl makes them, in a
// directory of their own.
class OpenSSLIdentities {
 public:
  struct CA {
    std::string key, cert;
  };
  // A self-signed CA: its key by openssl req's -newkey (and -pkeyopt), the
  // key usage given, issued at `at` (faketime) for `days`.
  CA MakeCA(const std::string& name, std::vector<std::string> key,
            const std::string& usage = "keyCertSign,cRLSign", const std::string& at = "",
            int days = 365, const std::string& constraints = "critical,CA:TRUE") {
    CA ca{dir_.Sub(name + ".key"), dir_.Sub(name + ".crt")};
    std::vector<std::string> args = {"req", "-x509", "-newkey"};
    args.insert(args.end(), key.begin(), key.end());
    for (std::string a : {"-nodes", "-keyout", ca.key.c_str(), "-out", ca.cert.c_str(), "-subj"}) {
      args.push_back(a);
    }
    args.insert(args.end(),
                {"/CN=" + name, "-days", std::to_string(days), "-addext",
                 "basicConstraints=" + constraints, "-addext", "keyUsage=critical," + usage});
    EXPECT_EQ(RunOpenSSL(args, at), "") << name;
    return ca;
  }
  // The request signed by ca for `usage` (extendedKeyUsage, none when
  // empty), with the digest given; `subject` replaces the request's when
  // not empty.
  Result<std::string> Sign(const std::string& csr_pem, const CA& ca,
                           const std::string& usage = "clientAuth",
                           const std::string& digest = "-sha256", const std::string& subject = "",
                           const std::string& extra =
                               "basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\n") {
    const std::string n = std::to_string(serial_.fetch_add(1));
    const std::string csr = dir_.Write("req" + n + ".csr", csr_pem);
    const std::string ext = dir_.Write(
        "ext" + n + ".cnf", extra + (usage.empty() ? "" : "extendedKeyUsage=" + usage + "\n"));
    const std::string out = dir_.Sub("node" + n + ".crt");
    std::vector<std::string> args = {"x509",   "-req",     "-in",  csr,           "-CA",  ca.cert,
                                     "-CAkey", ca.key,     "-out", out,           digest, "-days",
                                     "30",     "-extfile", ext,    "-set_serial", n};
    if (!subject.empty()) args.insert(args.end(), {"-subj", subject});
    if (auto failed = RunOpenSSL(args); !failed.empty()) return Fail(Error(failed));
    return ReadFile(out);
  }
  // A CA whose certificate parent signs.
  Result<CA> MakeIntermediate(const std::string& name, const CA& parent,
                              const std::string& digest = "-sha256") {
    // A control plane's handler may still be signing a request the client
    // gave up on when the next one comes: files of their own for each.
    const std::string n = std::to_string(serial_.fetch_add(1));
    CA ca{dir_.Sub(name + n + ".key"), dir_.Sub(name + n + ".crt")};
    const std::string csr = dir_.Sub(name + n + ".csr");
    if (auto failed =
            RunOpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", ca.key, "-subj", "/CN=" + name, "-out", csr});
        !failed.empty()) {
      return Fail(Error(failed));
    }
    auto cert = Sign(ReadFile(csr).value_or(""), parent, "clientAuth", digest, "",
                     "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    if (!cert) return Fail(cert.error());
    if (!WriteFileInPlace(ca.cert, *cert, 0644)) return Fail(Error("write " + ca.cert));
    return ca;
  }
  std::string Pem(const CA& ca) const { return ReadFile(ca.cert).value_or(""); }

 private:
  testing::TempDir dir_;
  std::atomic<int> serial_ = 1;
};

// Identities the agent could not use, as a control plane might sign them
// (each made by openssl): enrolment refuses each before anything is
// replaced, and the node keeps the identity it had; one that is sound (a
// chain of two) is taken, and after all of them a plain enrolment still
// gives an identity the control plane's TLS accepts.
TEST_F(NvctlEnrollTest, IdentitiesTheAgentCannotUseAreRefusedBeforeAnythingIsReplaced) {
  if (!exec::LookPath("faketime")) GTEST_SKIP() << "faketime is not installed";
  cp_->AddEnrollToken("tok-first", "node-1");
  ASSERT_EQ(Nvctl(EnrollArgs("tok-first")).code, 0);
  const std::string before = TreeDigest(root_.path());

  OpenSSLIdentities ossl;
  const std::vector<std::string> p256 = {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
  const auto good = ossl.MakeCA("good-ca", p256);
  const auto rsa1024 = ossl.MakeCA("rsa1024-ca", {"rsa:1024"});
  const auto p192 = ossl.MakeCA("p192-ca", {"ec", "-pkeyopt", "ec_paramgen_curve:P-192"});
  const auto encipher = ossl.MakeCA("encipher-ca", p256, "keyEncipherment");
  const auto expired = ossl.MakeCA("expired-ca", p256, "keyCertSign", "-730d", 30);
  const auto future = ossl.MakeCA("future-ca", p256, "keyCertSign", "+30d", 365);
  using Identity = fakecp::FakeControlPlane::EnrollIdentity;
  using Signer = std::function<Result<Identity>(const std::string&)>;
  auto by = [&](const OpenSSLIdentities::CA& ca, std::string usage = "clientAuth",
                std::string digest = "-sha256", std::string subject = "") -> Signer {
    return [&ossl, &ca, usage, digest, subject](const std::string& csr) -> Result<Identity> {
      auto cert = ossl.Sign(csr, ca, usage, digest, subject);
      if (!cert) return Fail(cert.error());
      return Identity{*cert, ossl.Pem(ca)};
    };
  };
  struct Case {
    std::string what;
    Signer sign;
    std::string want_err;  // within the error line; empty: enrolment goes through
  };
  const std::vector<Case> cases = {
      {"a node certificate signed with SHA-1", by(good, "clientAuth", "-sha1"),
       "enroll: the agent's TLS settings refuse the node certificate: endpoint: tls: client "
       "certificate: error:0A00018E:SSL routines::ca md too weak"},
      {"a node certificate for serverAuth only", by(good, "serverAuth"),
       "enroll: node certificate is not one a TLS server accepts from this node (security level "
       "2): x509: unsuitable certificate purpose"},
      {"a CA with a 1024-bit RSA key", by(rsa1024),
       "(security level 2): x509: CA certificate key too weak"},
      {"a CA on a curve below the security level", by(p192),
       "(security level 2): x509: CA certificate key too weak"},
      {"a CA for key encipherment only", by(encipher),
       "enroll: invalid CA certificate: not a certificate authority"},
      {"a CA equal to the node certificate",
       [&](const std::string& csr) -> Result<Identity> {
         auto cert = ossl.Sign(csr, good);
         if (!cert) return Fail(cert.error());
         return Identity{*cert, *cert};
       },
       "enroll: invalid CA certificate: not a certificate authority"},
      {"a node certificate for another name", by(good, "clientAuth", "-sha256", "/CN=other-node"),
       "enroll: invalid node certificate: issued for \"other-node\", neither the name the "
       "request asked for (\"edge-7\") nor the node id of the reply (\"node-bad\")"},
      {"an expired CA", by(expired),
       "enroll: invalid CA certificate: x509: certificate has expired"},
      {"a CA not valid yet", by(future),
       "enroll: invalid CA certificate: x509: certificate is not yet valid"},
      {"a chain of two",
       [&](const std::string& csr) -> Result<Identity> {
         auto inter = ossl.MakeIntermediate("intermediate", good);
         if (!inter) return Fail(inter.error());
         auto leaf = ossl.Sign(csr, *inter);
         if (!leaf) return Fail(leaf.error());
         return Identity{*leaf + ossl.Pem(*inter), ossl.Pem(good)};
       },
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = "tok-bad-" + std::to_string(n++);
    cp_->AddEnrollToken(token, "node-bad");
    cp_->SignEnrollCSRsWith(
        [&c](const std::string& csr, const std::string&) { return c.sign(csr); });
    Ran r = Nvctl(EnrollArgs(token));
    if (c.want_err.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(state::Load(p_)->NodeID, "node-bad");
      auto pair = identity::LoadClientCertificate(p_);
      ASSERT_TRUE(pair) << pair.error().message();
      EXPECT_EQ(pair->chain.size(), 2u);
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("nvctl: enrollment failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Enrolled successfully."), std::string::npos) << r.out;
    EXPECT_EQ(TreeDigest(root_.path()), before);
  }

  // The control plane's own CA again: the identity enrolment keeps is one
  // the control plane's TLS takes from this node.
  cp_->SignEnrollCSRsWith(nullptr);
  cp_->AddEnrollToken("tok-good", "node-good");
  ASSERT_EQ(Nvctl(EnrollArgs("tok-good")).code, 0);
  auto pair = identity::LoadClientCertificate(p_);
  ASSERT_TRUE(pair) << pair.error().message();
  auto roots = endpoint::ServerRoots(cp_->ca().cert_pem());
  ASSERT_TRUE(roots);
  endpoint::Client client = endpoint::NewMTLSClient(cp_->URL(), *roots, *pair);
  auto who = client.Whoami(Context::Background().WithTimeout(std::chrono::seconds(30)));
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->node_id, "node-good");
}

// Beside the forms above: identities whose name, path or purpose is told
// apart by other parts of the certificate. Each unusable one is refused
// before anything is replaced; a sound one is taken.
TEST_F(NvctlEnrollTest, NamesPathsAndPurposesAreJudgedWhereverTheyStand) {
  if (!exec::LookPath("faketime")) GTEST_SKIP() << "faketime is not installed";
  cp_->AddEnrollToken("tok-first", "node-1");
  ASSERT_EQ(Nvctl(EnrollArgs("tok-first")).code, 0);

  OpenSSLIdentities ossl;
  const std::vector<std::string> p256 = {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
  const auto good = ossl.MakeCA("good-ca", p256);
  const auto leaf_only =
      ossl.MakeCA("pathlen0-ca", p256, "keyCertSign", "", 365, "critical,CA:TRUE,pathlen:0");
  using Identity = fakecp::FakeControlPlane::EnrollIdentity;
  using Signer = std::function<Result<Identity>(const std::string&)>;
  auto through = [&](const OpenSSLIdentities::CA& root, const std::string& name,
                     const std::string& digest) -> Signer {
    return [&ossl, &root, name, digest](const std::string& csr) -> Result<Identity> {
      auto inter = ossl.MakeIntermediate(name, root, digest);
      if (!inter) return Fail(inter.error());
      auto leaf = ossl.Sign(csr, *inter);
      if (!leaf) return Fail(leaf.error());
      return Identity{*leaf + ossl.Pem(*inter), ossl.Pem(root)};
    };
  };
  // A node certificate signed by the good CA, with the subject, extended
  // key usage and alternative names given (none when empty).
  auto direct = [&](const std::string& subject, const std::string& usage,
                    const std::string& alt) -> Signer {
    return [&ossl, &good, subject, usage, alt](const std::string& csr) -> Result<Identity> {
      std::string extra = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n";
      if (!alt.empty()) extra += "subjectAltName=" + alt + "\n";
      auto cert = ossl.Sign(csr, good, usage, "-sha256", subject, extra);
      if (!cert) return Fail(cert.error());
      return Identity{*cert, ossl.Pem(good)};
    };
  };
  struct Case {
    std::string what;
    std::string node_id;  // what the reply names the node
    Signer sign;
    std::string want_err;  // within the error line; empty: enrolment goes through
  };
  const std::vector<Case> cases = {
      {"no common name, another host in its alternative names, a reply without a node id", "",
       direct("/O=Example", "clientAuth", "DNS:other-node"), "enroll: invalid node certificate"},
      {"neither a common name nor alternative names, a reply without a node id", "",
       direct("/O=Example", "clientAuth", ""),
       "enroll: invalid node certificate: issued for no name"},
      {"an intermediate under a CA that allows none", "node-bad",
       through(leaf_only, "inter-under-pathlen0", "-sha256"),
       "x509: path length constraint exceeded"},
      {"an intermediate signed with SHA-1", "node-bad", through(good, "inter-sha1", "-sha1"),
       "ca md too weak"},
      {"no common name, the requested host in its alternative names", "node-san",
       direct("/O=Example", "clientAuth", "DNS:edge-7"), ""},
      {"a node certificate without extended key usage", "node-any", direct("", "", ""), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = TreeDigest(root_.path());
    const std::string token = "tok-second-" + std::to_string(n++);
    cp_->AddEnrollToken(token, c.node_id);
    cp_->SignEnrollCSRsWith(
        [&c](const std::string& csr, const std::string&) { return c.sign(csr); });
    Ran r = Nvctl(EnrollArgs(token));
    if (c.want_err.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(state::Load(p_)->NodeID, c.node_id);
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
    EXPECT_EQ(TreeDigest(root_.path()), before);
  }
  cp_->SignEnrollCSRsWith(nullptr);
}

// A node certificate whose start lies a little ahead of this host's clock
// (the control plane's clock runs ahead) is the right one: enrolment goes on.
TEST_F(NvctlEnrollTest, ACertificateStartingMinutesAheadIsAccepted) {
  const int64_t now = std::time(nullptr);
  auto ca_key = crypto::ParsePrivateKeyPem(cp_->ca().key_pem());
  auto ca_cert = crypto::ParseCertificatePem(cp_->ca().cert_pem());
  ASSERT_TRUE(ca_key && ca_cert);
  cp_->EditEnrollReplies([&](nlohmann::json& m) {
    Reissue(m, now + 120, now + 86400, ca_key->get(), ca_cert->get());
  });
  cp_->AddEnrollToken("tok-ahead", "node-ahead");
  Ran r = Nvctl(EnrollArgs("tok-ahead"));
  EXPECT_EQ(r.code, 0) << r.err;
  auto pair = identity::LoadClientCertificate(p_);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(crypto::CertificateNotBeforeUnix(pair->chain[0].get()).value_or(0), now + 120);
}

TEST(NvctlEndpointStatusTest, NeverEnrolledNode) {
  testing::TempRoot root;
  Ran r = Nvctl({"endpoint", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "enrolled: false\nendpoint.yaml: not found\nnode_id: \napplied_version: \n"
            "desired_version: \n");
}

}  // namespace
}  // namespace nv

namespace nv {
namespace {

// A node with a current bundle of two sites, one acknowledged drift, and an
// active tree that holds every site in one file (changed by hand for shop,
// not yet rendered for blog, nor the node's own server blocks: the http
// level's and the sites' default blocks). The sites come from the bundle,
// never from the tree's file names.
class NvctlViewsTest : public ::testing::Test {
 protected:
  void WriteNode(bool valid) {
    const std::string second =
        valid ? R"({"enable":true,"id":"blog","name":"blog","server_names":["blog.example.test"]})"
              : R"({"enable":true,"id":"","name":"","server_names":["y.test"]})";
    root_.Write("var/bundles/current.json",
                R"({"config_version":"sha256:abc","bundle":{"sites":{"enable":true,"items":[)"
                R"({"enable":true,"id":"shop","name":"shop","server_names":["shop.example.test"],)"
                R"("listen":[80],"locations":[{"path":"/","upstream":"127.0.0.1:8080"}]},)" +
                    second + R"(]}},"signature":"x","issued_at":"2026-01-01T00:00:00Z"})");
    root_.Write("var/state/agent.json",
                R"({"node_id":"n1","drift_acknowledgements":{"drift-1b5a2fec78df5e01":)"
                R"({"action":"keep-live"}}})");
    root_.Write("var/active/generated/sites/norvale_sites.conf",
                "server {\n  listen 80;\n  server_name shop.example.test;\n"
                "  location / { proxy_pass http://127.0.0.1:8080; }\n}\n");
  }
  testing::TempRoot root_;
  testing::ScopedEnv nginx_root_{"NV_NGINX_CONFIG_ROOT", root_.Sub("nginx")};
};

TEST_F(NvctlViewsTest, EveryViewInBothFormsWithItsExitCode) {
  WriteNode(true);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> want;  // lines (text) or members (JSON) that must appear
  };
  const std::string missing = root_.Sub("no-such-dir");
  const std::vector<Case> cases = {
      {{"status"},
       0,
       {"enrolled: false\n", "node_id: n1\n", "current_bundle_version: sha256:abc\n",
        "active_generated: " + root_.var() + "/active/generated\n", "drift_entries: 4\n",
        "blocking_drift: true\n"}},
      {{"status", "--json"},
       0,
       {"\"drift_acknowledgements\": 1", "\"active_generated_mtime\": \"", "\"enrolled\": false"}},
      {{"validate"}, 0, {"valid: true\n"}},
      {{"validate", "--json"}, 0, {"\"valid\": true"}},
      {{"diff"},
       0,
       {"entries: 4\n",
        "- drift-1b5a2fec78df5e01 target=shop state=live_changed_manual_drift expected=",
        "- drift-d56e2a92ed1dc192 target=blog state=json_changed_pending_render expected=",
        " target=norvale_sites state=json_changed_pending_render expected="}},
      {{"diff", "--json"}, 0, {"\"generated_at\": \"", "\"target_id\": \"shop\""}},
      {{"diff", "--live-dir", missing}, 1, {}},
      {{"drift"},
       0,
       {"blocking: true\n", "acknowledgements: 1\n",
        "- drift-1b5a2fec78df5e01 target=shop state=live_changed_manual_drift ack=keep-live\n",
        "target=blog state=json_changed_pending_render ack=-\n"}},
      {{"drift", "--json"}, 0, {"\"acknowledged_action\": \"keep-live\"", "\"blocking\": true"}},
      {{"drift", "-live-dir=" + missing}, 1, {}},
      {{"vhosts"}, 0, {"source: ", "count: "}},
      {{"vhosts", "--json"}, 0, {"\"source\": \"", "\"count\": "}},
      {{"vhosts", "--bogus"}, 2, {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    Ran r = Nvctl(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const std::string& w : c.want)
      EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    const bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    if (json) {
      EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    }
  }
  // A live directory that cannot be read is named as the operator gave it.
  EXPECT_EQ(
      Nvctl({"diff", "--live-dir", missing}).err,
      "nvctl: diff: cannot read live directory \"" + missing + "\": no such file or directory\n");
  const std::string file = root_.Write("plain-file", "x");
  EXPECT_EQ(Nvctl({"diff", "--live-dir", file}).err,
            "nvctl: diff: cannot read live directory \"" + file + "\": not a directory\n");
  EXPECT_EQ(
      Nvctl({"drift", "--live-dir", missing}).err,
      "nvctl: drift: cannot read live directory \"" + missing + "\": no such file or directory\n");
}

TEST_F(NvctlViewsTest, AnInvalidModelFailsValidateInTextOnly) {
  WriteNode(false);
  Ran text = Nvctl({"validate"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "valid: false\n- [error] sites[1].id: id is required\n");
  Ran js = Nvctl({"validate", "--json"});
  EXPECT_EQ(js.code, 0);
  EXPECT_EQ(nlohmann::json::parse(js.out)["bundle"]["valid"], false);
}

// validate in text form gives the verdict of the JSON form: a site whose
// pair the apply would refuse makes the node invalid, with the reason.
TEST_F(NvctlViewsTest, ABrokenCertificatePairFailsValidate) {
  const int64_t now = std::time(nullptr);
  auto key = crypto::GenerateEd25519();
  auto other = crypto::GenerateEd25519();
  auto cert =
      crypto::SelfSignedCertificate(key->get(), "shop.example.test", now - 3600, now + 90 * 86400);
  const std::string crt = *crypto::CertificatePem(cert->get());
  struct Case {
    std::string name;
    const EVP_PKEY* key;
    mode_t key_mode;
    int code;
    std::string line;  // a line of the text form
    std::string status;
  };
  const std::vector<Case> cases = {
      {"good pair", key->get(), 0600, 0, "valid: true\n", "valid"},
      {"key of another certificate", other->get(), 0600, 1,
       "- [error] certs[shop]: key_mismatch: private key does not match certificate public key\n",
       "key_mismatch"},
      {"key readable by everyone", key->get(), 0644, 1,
       "- [error] certs[shop]: invalid_chain: private key permissions must not be group/world "
       "accessible: " +
           root_.etc() + "/certs/shop.key (mode 0644)\n",
       "invalid_chain"},
  };
  root_.Write("var/bundles/current.json",
              R"({"config_version":"sha256:abc","bundle":{"sites":{"enable":true,"items":[)"
              R"({"enable":true,"id":"shop","server_names":["shop.example.test"],"listen":[443],)"
              R"("tls":{"enable":true,"certificate":"shop"}}]}},"signature":"x"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write("etc/certs/shop.crt", crt);
    const std::string key_path = root_.etc() + "/certs/shop.key";
    std::filesystem::remove(key_path);
    ASSERT_TRUE(WriteFileAtomic(key_path, *crypto::PrivateKeyPem(c.key), c.key_mode));
    Ran text = Nvctl({"validate"});
    EXPECT_EQ(text.code, c.code) << text.out << text.err;
    EXPECT_EQ(text.out.rfind(c.code == 0 ? "valid: true\n" : "valid: false\n", 0), 0u) << text.out;
    EXPECT_NE(text.out.find(c.line), std::string::npos) << text.out;
    Ran js = Nvctl({"validate", "--json"});
    auto doc = nlohmann::json::parse(js.out);
    EXPECT_EQ(doc.value("cert_blocking", false), c.code != 0) << js.out;
    EXPECT_EQ(doc["certs"][0]["status"], c.status) << js.out;
  }
}

// A node root that is not there is an error naming it, not an empty node
// that passes.
TEST_F(NvctlViewsTest, AMissingNodeRootFailsValidate) {
  WriteNode(true);
  for (const char* var : {"NV_VAR_DIR", "NV_ETC_DIR"}) {
    SCOPED_TRACE(var);
    const std::string missing = root_.Sub(std::string("gone-") + var);
    testing::ScopedEnv env(var, missing);
    for (const char* form : {"", "--json"}) {
      std::vector<std::string> args = {"validate"};
      if (*form != '\0') args.push_back(form);
      Ran r = Nvctl(args);
      const std::string msg =
          "validate: node root: stat " + missing + ": no such file or directory";
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_EQ(r.out, *form != '\0' ? "{\n  \"error\": \"" + msg + "\"\n}\n" : "");
      EXPECT_EQ(r.err, "nvctl: " + msg + "\n");
    }
  }
}

// One table of node roots and commands: a node whose files cannot be read is
// said to be broken, with exit status 1, rather than passed as valid or
// shown as drift of every site; usage errors exit 2; help goes to standard
// output; under --json an error is a JSON object on standard output too.
TEST_F(NvctlViewsTest, BrokenNodesUsageAndHelpInOneTable) {
  const std::string current = root_.var() + "/bundles/current.json";
  const std::string yaml = root_.etc() + "/endpoint.yaml";
  const std::string state = root_.var() + "/state/agent.json";
  const std::string gone = root_.Sub("gone");
  enum class Root {
    kClean,
    kNoBundle,
    kGarbageBundle,
    kNoConfiguration,
    kBadPolicy,
    kGarbageYAML,
    kGarbageState,
    kNoVar,
    kNoEtc,
    kEtcIsAFile,
    kIdentityIsAFile,
    kBundlesIsAFile,
    kPasswordInURL
  };
  struct Case {
    Root root;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out, err;      // texts that must appear; {""}: must be empty
    std::vector<std::string> nowhere = {};  // texts that must appear in neither
  };
  const std::string etc = root_.etc();
  const std::string bundles = root_.var() + "/bundles";
  const std::string no_bundle = "no current bundle: " + current + " does not exist";
  const std::string unreadable = "current bundle " + current + " cannot be read: ";
  const std::vector<Case> cases = {
      {Root::kClean, {"validate"}, 0, {"valid: true\n"}, {""}},
      {Root::kClean, {"endpoint", "status"}, 0, {"endpoint.url: https://cp.example.test\n"}, {""}},
      {Root::kNoBundle,
       {"validate"},
       1,
       {""},
       {"nvctl: validate: " + no_bundle + "; the node has nothing to apply\n"}},
      {Root::kNoBundle,
       {"validate", "--json"},
       1,
       {"{\n  \"error\": \"validate: " + no_bundle + "; the node has nothing to apply\"\n}\n"},
       {"nvctl: validate: " + no_bundle}},
      {Root::kNoBundle,
       {"diff"},
       1,
       {""},
       {"nvctl: diff: " + no_bundle + "; nothing to compare the live tree with\n"}},
      {Root::kNoBundle,
       {"drift", "--json"},
       1,
       {"\"error\": \"drift: " + no_bundle},
       {"nvctl: drift: " + no_bundle}},
      {Root::kNoBundle, {"status"}, 0, {"plan_error: " + no_bundle}, {""}},
      {Root::kGarbageBundle, {"validate"}, 1, {""}, {"nvctl: validate: " + unreadable}},
      {Root::kGarbageBundle,
       {"diff", "--json"},
       1,
       {"\"error\": \"diff: " + unreadable},
       {"nvctl: diff: " + unreadable}},
      {Root::kGarbageBundle, {"drift"}, 1, {""}, {"nvctl: drift: " + unreadable}},
      {Root::kGarbageBundle,
       {"status", "--json"},
       1,
       {"\"plan_error\": \"" + unreadable, "\"current_bundle_error\": \""},
       {"nvctl: status: current.json: cannot be read: "}},
      {Root::kGarbageBundle,
       {"endpoint", "status"},
       1,
       {"current.json: cannot be read: "},
       {"nvctl: endpoint status: current.json: cannot be read: "}},
      {Root::kNoConfiguration,
       {"validate"},
       1,
       {""},
       {"nvctl: validate: current bundle " + current + " holds no configuration"}},
      {Root::kBadPolicy,
       {"drift"},
       1,
       {""},
       {"nvctl: drift: current bundle " + current + " holds a policy that cannot be read: "}},
      {Root::kGarbageYAML,
       {"endpoint", "status"},
       1,
       {"endpoint.yaml: cannot be parsed: config: " + yaml + ": yaml: line ", "node_id: n1\n"},
       {"nvctl: endpoint status: endpoint.yaml: cannot be parsed: config: " + yaml}},
      {Root::kGarbageYAML,
       {"endpoint", "status", "--json"},
       1,
       {"\"endpoint_yaml_found\": true", "\"endpoint_yaml_error\": \"config: " + yaml,
        "\"error\": \"endpoint.yaml: cannot be parsed: "},
       {"nvctl: endpoint status: endpoint.yaml: cannot be parsed: "}},
      {Root::kGarbageState,
       {"endpoint", "status"},
       1,
       {"agent.json: cannot be read: state: " + state},
       {"nvctl: endpoint status: agent.json: cannot be read: state: " + state}},
      // An unreadable agent.json is said, in its place and as the failure.
      {Root::kGarbageState,
       {"status"},
       1,
       {"enrolled: false\nagent.json: cannot be read: state: " + state,
        "current_bundle_version: sha256:abc\n"},
       {"nvctl: status: agent.json: cannot be read: state: " + state}},
      {Root::kGarbageState,
       {"status", "--json"},
       1,
       {"\"agent_json_error\": \"state: " + state, "\"error\": \"agent.json: cannot be read: "},
       {"nvctl: status: agent.json: cannot be read: "},
       {"\"node_id\""}},
      {Root::kGarbageState,
       {"drift"},
       1,
       {""},
       {"nvctl: drift: agent.json: cannot be read: state: " + state}},
      {Root::kGarbageBundle,
       {"status"},
       1,
       {"current.json: cannot be read: ", "plan_error: " + unreadable},
       {"nvctl: status: current.json: cannot be read: "}},
      // A file where a node root, or a directory of it, belongs is no node
      // without files.
      {Root::kEtcIsAFile,
       {"endpoint", "status"},
       1,
       {""},
       {"nvctl: endpoint status: node root: open " + etc + ": not a directory\n"},
       {"not found"}},
      {Root::kEtcIsAFile,
       {"status", "--json"},
       1,
       {"{\n  \"error\": \"status: node root: open " + etc + ": not a directory\"\n}\n"},
       {"nvctl: status: node root: open " + etc + ": not a directory\n"}},
      {Root::kIdentityIsAFile,
       {"endpoint", "status"},
       1,
       {"identity: cannot be examined: stat " + etc + "/identity/node.key: not a directory\n",
        "node_id: n1\n"},
       {"nvctl: endpoint status: identity: cannot be examined: "},
       {"enrolled:"}},
      {Root::kIdentityIsAFile,
       {"status", "--json"},
       1,
       {"\"identity_error\": \"stat " + etc + "/identity/node.key: not a directory\""},
       {"nvctl: status: identity: cannot be examined: "},
       {"\"enrolled\""}},
      {Root::kBundlesIsAFile,
       {"endpoint", "status"},
       1,
       {"current.json: cannot be read: open " + current + ": not a directory\n"},
       {"nvctl: endpoint status: current.json: cannot be read: "}},
      {Root::kBundlesIsAFile,
       {"validate"},
       1,
       {""},
       {"nvctl: validate: current bundle " + current + " cannot be read: open " + current +
        ": not a directory"}},
      // A password someone wrote into the endpoint's URL is not shown.
      {Root::kPasswordInURL,
       {"endpoint", "status"},
       0,
       {"endpoint.url: https://user:xxxxx@cp.example.test/api\n"},
       {""},
       {"s3cret"}},
      {Root::kPasswordInURL,
       {"endpoint", "status", "--json"},
       0,
       {"\"endpoint_url\": \"https://user:xxxxx@cp.example.test/api\""},
       {""},
       {"s3cret"}},
      {Root::kNoVar,
       {"status"},
       1,
       {""},
       {"nvctl: status: node root: stat " + gone + ": no such file or directory\n"}},
      {Root::kNoVar,
       {"status", "--json"},
       1,
       {"{\n  \"error\": \"status: node root: stat " + gone + ": no such file or directory\"\n}\n"},
       {"nvctl: status: node root: stat " + gone}},
      {Root::kNoVar,
       {"endpoint", "status"},
       1,
       {""},
       {"nvctl: endpoint status: node root: stat " + gone + ": no such file or directory\n"}},
      {Root::kNoEtc,
       {"endpoint", "status", "--json"},
       1,
       {"\"error\": \"endpoint status: node root: stat " + gone},
       {"nvctl: endpoint status: node root: stat " + gone}},
      {Root::kNoEtc, {"drift"}, 1, {""}, {"nvctl: drift: node root: stat " + gone}},
      // Usage: arguments after the flags, help on standard output with the
      // flags spelt as the usage text spells them.
      {Root::kClean,
       {"validate", "now"},
       2,
       {""},
       {"unexpected argument \"now\"\nUsage of validate:\n  --json\n"}},
      {Root::kClean,
       {"diff", "--json", "now"},
       2,
       {"{\n  \"error\": \"unexpected argument \\\"now\\\"\"\n}\n"},
       {"unexpected argument \"now\"\n"}},
      {Root::kClean, {"--help"}, 0, {"nvctl - Norvale node CLI\n", "  nvctl drift [--json]"}, {""}},
      {Root::kClean,
       {"drift", "--help"},
       0,
       {"Usage of drift:\n  --json\n    \temit JSON\n  --live-dir string\n"},
       {""}},
      {Root::kClean,
       {"endpoint", "enroll", "--token", "t"},
       2,
       {""},
       {"--endpoint URL is required", "Usage of endpoint enroll:\n"}},
  };
  for (const Case& c : cases) {
    std::string name = std::to_string(static_cast<int>(c.root)) + ":";
    for (const auto& a : c.args) name += " " + a;
    SCOPED_TRACE(name);
    std::filesystem::remove_all(root_.etc());
    std::filesystem::remove_all(root_.var());
    WriteNode(true);
    root_.Write("etc/endpoint.yaml",
                "endpoint:\n  enabled: true\n  url: https://cp.example.test\n");
    std::optional<testing::ScopedEnv> moved;
    switch (c.root) {
      case Root::kClean:
        break;
      case Root::kNoBundle:
        std::filesystem::remove(current);
        break;
      case Root::kGarbageBundle:
        root_.Write("var/bundles/current.json", "this is not a bundle");
        break;
      case Root::kNoConfiguration:
        root_.Write("var/bundles/current.json", R"({"config_version":"sha256:abc"})");
        break;
      case Root::kBadPolicy:
        root_.Write("var/bundles/current.json",
                    R"({"config_version":"sha256:abc","bundle":{"sites":{"items":5}}})");
        break;
      case Root::kGarbageYAML:
        root_.Write("etc/endpoint.yaml", "endpoint:\n  url: [unclosed\n");
        break;
      case Root::kGarbageState:
        root_.Write("var/state/agent.json", "{nope");
        break;
      case Root::kNoVar:
        moved.emplace("NV_VAR_DIR", gone);
        break;
      case Root::kNoEtc:
        moved.emplace("NV_ETC_DIR", gone);
        break;
      case Root::kEtcIsAFile:
        std::filesystem::remove_all(etc);
        root_.Write("etc", "not a directory");
        break;
      case Root::kIdentityIsAFile:
        root_.Write("etc/identity", "not a directory");
        break;
      case Root::kBundlesIsAFile:
        std::filesystem::remove_all(bundles);
        root_.Write("var/bundles", "not a directory");
        break;
      case Root::kPasswordInURL:
        root_.Write("etc/endpoint.yaml",
                    "endpoint:\n  enabled: true\n  url: https://user:s3cret@cp.example.test/api\n");
        break;
    }
    Ran r = Nvctl(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const auto& [got, wants] : {std::pair{&r.out, &c.out}, {&r.err, &c.err}}) {
      for (const std::string& w : *wants) {
        if (w.empty()) {
          EXPECT_EQ(*got, "");
        } else {
          EXPECT_NE(got->find(w), std::string::npos) << w << "\n---\n" << *got;
        }
      }
    }
    for (const std::string& w : c.nowhere) {
      EXPECT_EQ((r.out + r.err).find(w), std::string::npos) << w << "\n---\n" << r.out << r.err;
    }
    if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
      EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    }
  }
}

}  // namespace
}  // namespace nv
