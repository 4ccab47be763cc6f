#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "testing/temp_root.h"

namespace nv::identity {
namespace {

crypto::Pkey Rsa() {
  return crypto::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
}
crypto::Pkey Ec() { return crypto::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// A node as enrolment leaves it: CA, node key and chain, trust key.
struct Node {
  testing::TempRoot root;
  paths::Paths p = paths::Default();
  crypto::Pkey ca_key = *crypto::GenerateEd25519();
  crypto::Pkey node_key = Ec();
  crypto::Pkey trust_key = *crypto::GenerateEd25519();

  Node() {
    auto ca = crypto::SelfSignedCertificate(ca_key.get(), "ca", 1700000000, 2000000000);
    auto leaf =
        crypto::SelfSignedCertificate(node_key.get(), "node", 1700000000, 1900000000, ca_key.get());
    root.Write("etc/identity/node.crt",
               *crypto::CertificatePem(leaf->get()) + *crypto::CertificatePem(ca->get()));
    root.Write("etc/identity/node.key", *crypto::PrivateKeyPem(node_key.get()), 0600);
    root.Write("etc/identity/ca.crt", *crypto::CertificatePem(ca->get()));
    root.Write("etc/trust/endpoint.pub", *crypto::PublicKeyPem(trust_key.get()));
  }
};

TEST(Identity, HasIdentityNeedsAllFourFiles) {
  Node n;
  EXPECT_TRUE(HasIdentity(n.p));
  for (const std::string& f : {n.p.CACert(), n.p.NodeKey(), n.p.EndpointPub()}) {
    std::string saved = *ReadFile(f);
    ASSERT_EQ(::unlink(f.c_str()), 0);
    EXPECT_FALSE(HasIdentity(n.p)) << f;
    ASSERT_EQ(::symlink("/nonexistent/target", f.c_str()), 0);  // dangling
    EXPECT_FALSE(HasIdentity(n.p)) << f;
    ASSERT_EQ(::unlink(f.c_str()), 0);
    ASSERT_TRUE(MkdirAll(f, 0755));  // a directory in the file's place counts
    EXPECT_TRUE(HasIdentity(n.p)) << f;
    ASSERT_EQ(::rmdir(f.c_str()), 0);
    n.root.Write(f.substr(n.root.path().size() + 1), saved);
  }
  EXPECT_TRUE(HasIdentity(n.p));
}

TEST(Identity, ClientCertificateAndExpiry) {
  Node n;
  auto pair = LoadClientCertificate(n.p);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->chain.size(), 2u);
  EXPECT_TRUE(crypto::KeysMatch(pair->key.get(), n.node_key.get()));
  // The first certificate's expiry, not the CA's.
  EXPECT_EQ(*NodeCertExpiry(n.p), 1900000000);

  n.root.Write("etc/identity/node.key", *crypto::PrivateKeyPem(Ec().get()));
  auto mismatch = LoadClientCertificate(n.p);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "tls: private key does not match public key");

  n.root.Write("etc/identity/node.crt", "no certificate here\n");
  auto none = NodeCertExpiry(n.p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "identity: invalid node certificate PEM");
  ASSERT_EQ(::unlink(n.p.NodeCert().c_str()), 0);
  auto missing = NodeCertExpiry(n.p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + n.p.NodeCert() + ": no such file or directory");
  EXPECT_EQ(LoadClientCertificate(n.p).error().message(), missing.error().message());
}

TEST(Identity, EndpointPublicKey) {
  Node n;
  auto key = LoadEndpointPublicKey(n.p);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, *crypto::Ed25519RawPublic(n.trust_key.get()));

  std::string ed_pem = *crypto::PublicKeyPem(n.trust_key.get());
  std::string relabelled = ed_pem;
  relabelled.replace(relabelled.find("BEGIN PUBLIC KEY"), 16, "BEGIN SOMETHING ELSE");
  relabelled.replace(relabelled.find("END PUBLIC KEY"), 14, "END SOMETHING ELSE");
  struct Case {
    std::string name, pem, want;  // want empty: accepted
  } cases[] = {
      {"other label", "comment line\n" + relabelled, ""},
      {"rsa", *crypto::PublicKeyPem(Rsa().get()),
       "identity: endpoint public key is rsa public key, want ed25519"},
      {"ecdsa", *crypto::PublicKeyPem(Ec().get()),
       "identity: endpoint public key is ecdsa public key, want ed25519"},
      {"no block", "ssh-ed25519 AAAA...", "identity: invalid endpoint public key PEM"},
      {"empty", "", "identity: invalid endpoint public key PEM"},
  };
  for (const auto& c : cases) {
    auto r = ParseEndpointPublicKeyPEM(c.pem);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), 32u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // A block that is not a PKIX key fails with the parser's own error.
  auto garbage = ParseEndpointPublicKeyPEM(crypto::EncodePem("PUBLIC KEY", "not der"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().rfind("parse public key: ", 0), 0u);

  ASSERT_EQ(::unlink(n.p.EndpointPub().c_str()), 0);
  auto missing = LoadEndpointPublicKey(n.p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "identity: invalid endpoint public key PEM");
}

TEST(Identity, CSRCarriesOnlyOrganisationAndHostNameAndIsSignedByTheKey) {
  auto key = GenerateKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(crypto::KeyAlgorithmName(key->get()), "ecdsa");
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 256);

  auto pem = MarshalPrivateKeyPEM(key->get());
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto back = crypto::ParsePrivateKeyPem(*pem);
  ASSERT_TRUE(back);
  EXPECT_TRUE(crypto::KeysMatch(back->get(), key->get()));

  auto csr = CreateCSRPEM(key->get(), "edge-1.example");
  ASSERT_TRUE(csr) << csr.error().message();
  EXPECT_EQ(csr->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  crypto::BioPtr bio = crypto::MemoryBio(*csr);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
      PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req.get(), key->get()), 1);
  char subject[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), subject, sizeof subject);
  EXPECT_STREQ(subject, "/O=Norvale Node/CN=edge-1.example");
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0) << "no extensions requested";
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
}

TEST(Identity, ServerMaterialEndsEachFileWithOneNewline) {
  paths::Paths p{"/e", "/v"};
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"PEM", "PEM\n"}, {"PEM\n", "PEM\n"}, {"", "\n"}, {"PEM\n\n", "PEM\n\n"}}) {
    auto files = ServerMaterialFiles(p, c.in, c.in, c.in);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, p.NodeCert());
    EXPECT_EQ(files[1].path, p.CACert());
    EXPECT_EQ(files[2].path, p.EndpointPub());
    for (const IdentityFile& f : files) {
      EXPECT_EQ(f.bytes, c.want) << f.path;
      EXPECT_EQ(f.mode, 0644u);
    }
  }
  EXPECT_EQ(PrivateKeyFile(p, "K").mode, 0600u);
}

TEST(Identity, MachineIDTakesTheFirstNonEmptyFileElseRandomHex) {
  testing::TempDir dir;
  const std::string empty = dir.Write("empty", " \n");
  const std::string dbus = dir.Write("dbus", "  abc123\n");
  const std::string missing = dir.Sub("missing");
  EXPECT_EQ(MachineID({missing, empty, dbus}), "abc123");
  const std::string a = MachineID({missing, empty});
  const std::string b = MachineID({missing});
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(Identity, EnsureDirsCreatesBothPrivateDirectoriesAndNamesAFailure) {
  testing::TempDir dir;
  paths::Paths p{dir.Sub("etc"), dir.Sub("var")};
  ASSERT_TRUE(EnsureDirs(p));
  for (const std::string& d : {p.EtcDir, p.IdentityDir(), p.TrustDir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  paths::Paths blocked{dir.Write("file", "x") + "/etc", dir.Sub("var")};
  auto s = EnsureDirs(blocked);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("mkdir " + blocked.IdentityDir() + ": ", 0), 0u)
      << s.error().message();
}

}  // namespace
}  // namespace nv::identity
