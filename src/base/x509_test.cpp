/*
 * Tests building and reading certificates. The cases cover a CA-signed leaf checked with OpenSSL's
 * own calls, chain and time checks through VerifyChainTo and CheckValidAt, IP SAN encoding and
 * refusal, reading names and key algorithms back, and the SEC 1 key form. Every test generates
 * fresh keys, so serials and signatures differ between runs and only structure and outcomes are
 * compared.
 */
#include "base/x509.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

namespace nv::crypto {
namespace {

// Returns each iPAddress entry's raw bytes in certificate order. Without a SAN extension names is
// null, the loop never runs and the vector is empty.
std::vector<std::string> IPEntries(const X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_IPADD) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.iPAddress)),
                       ASN1_STRING_length(gn->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(X509, CASignedLeafVerifiesUnderItsIssuer) {
  auto ca_key = GenerateEcP256();
  auto leaf_key = GenerateEcP256();
  ASSERT_TRUE(ca_key && leaf_key);
  // The CA template sets only cert_sign and is_ca, so its key usage must equal KU_KEY_CERT_SIGN
  // exactly and X509_check_ca must see a CA. The leaf carries no basic constraints and must not.
  CertificateTemplate ca_t{.common_name = "test ca",
                           .not_before_unix = 1700000000,
                           .not_after_unix = 1900000000,
                           .cert_sign = true,
                           .is_ca = true};
  auto ca = CreateCertificate(ca_t, ca_key->get());
  ASSERT_TRUE(ca) << ca.error().message();
  CertificateTemplate leaf_t{.common_name = "client-1",
                             .not_before_unix = 1700000000,
                             .not_after_unix = 1800000000,
                             .digital_signature = true,
                             .client_auth = true};
  // Signed with ca_key and given ca's subject as issuer, so verifying against the leaf's own key
  // must fail and X509_check_issued must accept the pair.
  auto leaf = CreateCertificate(leaf_t, leaf_key->get(), ca_key->get(), ca->get());
  ASSERT_TRUE(leaf) << leaf.error().message();

  EXPECT_EQ(X509_verify(leaf->get(), ca_key->get()), 1);
  EXPECT_NE(X509_verify(leaf->get(), leaf_key->get()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf->get()), X509_get_subject_name(ca->get())), 0);
  EXPECT_EQ(X509_check_issued(ca->get(), leaf->get()), X509_V_OK);
  EXPECT_TRUE(KeysMatch(leaf_key->get(), X509_get0_pubkey(leaf->get())));
  // With only client_auth set, the extended key usage flags are exactly XKU_SSL_CLIENT.
  EXPECT_EQ(X509_get_extended_key_usage(leaf->get()), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_check_ca(ca->get()), 1);
  EXPECT_EQ(X509_check_ca(leaf->get()), 0);
  EXPECT_EQ(X509_get_key_usage(ca->get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN));
  // Without any SAN asked for, there is no SAN extension at all.
  EXPECT_EQ(X509_get_ext_by_NID(leaf->get(), NID_subject_alt_name, -1), -1);
}

// A root, an intermediate under it, a leaf under the intermediate, a
// stranger root with a leaf, and certificates out of their time, judged at
// 1700000000 with five minutes' allowance for a start ahead of the clock.
TEST(X509, VerifyChainTo) {
  struct Issued {
    Pkey key;
    X509Ptr cert;
  };
  // A CA gets keyCertSign and CA:TRUE, a leaf gets digitalSignature and clientAuth, and a null
  // issuer makes the certificate self-signed. ASSERT_* cannot be used in a lambda that returns a
  // value, so failures are reported with EXPECT_*.
  auto make = [](const std::string& cn, bool ca, const Issued* issuer, int64_t not_before,
                 int64_t not_after) {
    Issued out;
    auto key = GenerateEcP256();
    EXPECT_TRUE(key);
    out.key = std::move(*key);
    CertificateTemplate t{.common_name = cn,
                          .not_before_unix = not_before,
                          .not_after_unix = not_after,
                          .digital_signature = !ca,
                          .cert_sign = ca,
                          .client_auth = !ca,
                          .is_ca = ca};
    auto cert = CreateCertificate(t, out.key.get(), issuer ? issuer->key.get() : nullptr,
                                  issuer ? issuer->cert.get() : nullptr);
    EXPECT_TRUE(cert) << cert.error().message();
    out.cert = std::move(*cert);
    return out;
  };
  constexpr int64_t kNow = 1700000000, kSkew = 300;
  const Issued root = make("root", true, nullptr, 1600000000, 1900000000);
  const Issued mid = make("mid", true, &root, 1600000000, 1900000000);
  const Issued leaf = make("leaf", false, &mid, 1600000000, 1900000000);
  const Issued direct = make("direct", false, &root, 1600000000, 1900000000);
  const Issued stranger = make("stranger", true, nullptr, 1600000000, 1900000000);
  const Issued other = make("other", false, &stranger, 1600000000, 1900000000);
  // Limits around kNow: expired_leaf ends one second before kNow and old_mid sixty seconds before.
  // soon starts at exactly kNow + kSkew (1700000300) and must pass, while later starts one second
  // after that and must fail, so the allowance is inclusive.
  const Issued expired_leaf = make("expired-leaf", false, &root, 1600000000, kNow - 1);
  const Issued old_root = make("old-root", true, nullptr, 1577836800, 1609372800);  // 2020
  const Issued under_old = make("under-old", false, &old_root, 1600000000, 1900000000);
  const Issued old_mid = make("old-mid", true, &root, 1600000000, kNow - 60);
  const Issued under_old_mid = make("under-old-mid", false, &old_mid, 1600000000, 1900000000);
  const Issued soon = make("soon", false, &root, kNow + kSkew, 1900000000);
  const Issued later = make("later", false, &root, kNow + kSkew + 1, 1900000000);
  const Issued later_root = make("later-root", true, nullptr, kNow + 3600, 1900000000);
  const Issued under_later = make("under-later", false, &later_root, 1600000000, 1900000000);
  // Every case builds its chain from new X509_dup copies, since the chain holds owning X509Ptr
  // values and the Issued objects must keep their certificates for later cases.
  auto dup = [](const Issued& i) { return X509Ptr(X509_dup(i.cert.get())); };

  struct Case {
    std::string what;
    std::vector<const Issued*> chain;
    const Issued* ca;
    std::string error;  // "" when it verifies
  };
  // A failure names the first certificate at fault with its CN. A missing intermediate and a leaf
  // from another CA both fail with OpenSSL's local-issuer text after "x509: ". The anchor passed
  // as its own leaf verifies.
  const std::vector<Case> cases = {
      {"leaf signed by the CA", {&direct}, &root, ""},
      {"through an intermediate it carries", {&leaf, &mid}, &root, ""},
      {"the intermediate as the anchor", {&leaf}, &mid, ""},
      {"intermediate missing", {&leaf}, &root, "x509: unable to get local issuer certificate"},
      {"another CA's leaf", {&other}, &root, "x509: unable to get local issuer certificate"},
      {"the CA itself as the leaf", {&root}, &root, ""},
      {"an expired leaf",
       {&expired_leaf},
       &root,
       "x509: CN=expired-leaf: certificate has expired (not after 2023-11-14T22:13:19Z)"},
      {"an expired CA",
       {&under_old},
       &old_root,
       "x509: CN=old-root: certificate has expired (not after 2020-12-31T00:00:00Z)"},
      {"an expired intermediate",
       {&under_old_mid, &old_mid},
       &root,
       "x509: CN=old-mid: certificate has expired (not after 2023-11-14T22:12:20Z)"},
      {"a start within the allowance", {&soon}, &root, ""},
      {"a start past the allowance",
       {&later},
       &root,
       "x509: CN=later: certificate is not yet valid (not before 2023-11-14T22:18:21Z)"},
      {"a CA not valid yet",
       {&under_later},
       &later_root,
       "x509: CN=later-root: certificate is not yet valid (not before 2023-11-14T23:13:20Z)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<X509Ptr> chain;
    for (const Issued* i : c.chain) chain.push_back(dup(*i));
    Status got = VerifyChainTo(chain, c.ca->cert.get(), kNow, kSkew);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // An empty chain must fail.
  EXPECT_FALSE(VerifyChainTo({}, root.cert.get(), kNow, kSkew));

  // One certificate on its own, at the ends of its validity.
  struct One {
    const Issued* cert;
    int64_t now;
    std::string error;
  };
  // direct's not_after is 1900000000: CheckValidAt accepts that exact second and rejects
  // 1900000001, so the end is inclusive. Unlike VerifyChainTo's messages, these carry no CN.
  for (const One& o : std::vector<One>{
           {&direct, 1900000000, ""},
           {&direct, 1900000001, "x509: certificate has expired (not after 2030-03-17T17:46:40Z)"},
           {&soon, kNow, ""},
           {&later, kNow, "x509: certificate is not yet valid (not before 2023-11-14T22:18:21Z)"},
       }) {
    SCOPED_TRACE(o.now);
    Status got = CheckValidAt(o.cert->cert.get(), o.now, kSkew);
    EXPECT_EQ(got ? "" : got.error().message(), o.error);
  }
}

TEST(X509, IPAddressEntries) {
  auto key = GenerateEcP256();
  ASSERT_TRUE(key);
  // An IPv4-mapped IPv6 address must be stored in its 4-byte form and "::1" in 16 bytes. A
  // three-part address, a leading zero octet, brackets and a zone suffix must each make
  // CreateCertificate fail with the "is not an IP address" message.
  struct Case {
    const char* text;
    std::string bytes;  // empty: refused
  } cases[] = {
      {"127.0.0.1", std::string("\x7f\0\0\x01", 4)},
      {"::ffff:10.0.0.1", std::string("\x0a\0\0\x01", 4)},
      {"::1", std::string(15, '\0') + "\x01"},
      {"1.2.3", ""},
      {"010.0.0.1", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Self-signed with a minimal template, so the IP entry is the only SAN content.
    CertificateTemplate t{.common_name = "x", .not_before_unix = 0, .not_after_unix = 100};
    t.ip_addresses = {c.text};
    auto cert = CreateCertificate(t, key->get());
    if (c.bytes.empty()) {
      ASSERT_FALSE(cert);
      EXPECT_NE(cert.error().message().find("is not an IP address"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_EQ(IPEntries(cert->get()), std::vector<std::string>{c.bytes});
  }
}

// What the inventory reads back from a certificate: names in RFC 2253 form
// with UTF-8 kept, the DNS entries alone and in order, the key's algorithm.
TEST(X509, ReadsNamesAndKeyAlgorithm) {
  auto ca_key = GenerateEcP256();
  ASSERT_TRUE(ca_key);
  // The CA name holds a comma and a non-ASCII letter, so the expected issuer text has the comma
  // escaped with a backslash and the letter kept as UTF-8.
  auto ca = CreateCertificate({.common_name = "Prüf-CA, intern",
                               .not_before_unix = 0,
                               .not_after_unix = 100,
                               .cert_sign = true,
                               .is_ca = true},
                              ca_key->get());
  ASSERT_TRUE(ca) << ca.error().message();
  auto ec = GenerateEcP256();
  auto ed = GenerateEd25519();
  ASSERT_TRUE(ec && ed);
  struct Case {
    const char* name;
    const EVP_PKEY* key;
    std::vector<std::string> dns, ips;
    bool self_signed;
    std::string issuer, algorithm;
  };
  // "b.test" comes before "a.test" to show that CertificateDNSNames keeps certificate order rather
  // than sorting. The IP-only case has a SAN extension with no DNS entries, so its result is
  // empty.
  const Case cases[] = {
      {"ECDSA leaf under the CA",
       ec->get(),
       {"b.test", "a.test"},
       {"192.0.2.1"},
       false,
       "CN=Prüf-CA\\, intern",
       "ECDSA"},
      {"Ed25519 self-signed, no names", ed->get(), {}, {}, true, "CN=leaf", "Ed25519"},
      {"only an IP entry", ec->get(), {}, {"::1"}, true, "CN=leaf", "ECDSA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateTemplate t{.common_name = "leaf", .not_before_unix = 0, .not_after_unix = 100};
    t.dns_names = c.dns;
    t.ip_addresses = c.ips;
    // Self-signed cases name themselves as issuer, so their issuer text is the subject "CN=leaf".
    auto cert = c.self_signed ? CreateCertificate(t, c.key)
                              : CreateCertificate(t, c.key, ca_key->get(), ca->get());
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_EQ(CertificateSubject(cert->get()), "CN=leaf");
    EXPECT_EQ(CertificateIssuer(cert->get()), c.issuer);
    EXPECT_EQ(CertificateDNSNames(cert->get()), c.dns);
    EXPECT_EQ(CertificateKeyAlgorithm(cert->get()), c.algorithm);
  }
}

TEST(X509, EcKeyInSec1FormReadsBack) {
  auto key = GenerateEcP256();
  ASSERT_TRUE(key);
  auto der = EcPrivateKeySec1Der(key->get());
  ASSERT_TRUE(der);
  // The DER must parse back to a key that matches the original.
  auto back = ParsePrivateKeyDer(*der);
  ASSERT_TRUE(back);
  EXPECT_TRUE(KeysMatch(back->get(), key->get()));
  // SEC 1 ECPrivateKey: SEQUENCE { INTEGER 1, OCTET STRING (32 bytes) ... }.
  ASSERT_GT(der->size(), 7u);
  // The offsets assume a one-byte length after the SEQUENCE tag, so the version INTEGER starts at
  // offset 2.
  EXPECT_EQ(static_cast<unsigned char>((*der)[0]), 0x30);
  EXPECT_EQ(der->substr(2, 5), std::string("\x02\x01\x01\x04\x20", 5));

  auto ed = GenerateEd25519();
  ASSERT_TRUE(ed);
  // An Ed25519 key is refused by the SEC 1 encoder yet still signs a certificate, and X509_verify
  // with the same key must accept that signature.
  EXPECT_FALSE(EcPrivateKeySec1Der(ed->get()));
  // Ed25519 signs without a digest.
  CertificateTemplate t{.common_name = "ed", .not_before_unix = 0, .not_after_unix = 100};
  auto cert = CreateCertificate(t, ed->get());
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(X509_verify(cert->get(), ed->get()), 1);
}

}  // namespace
}  // namespace nv::crypto
