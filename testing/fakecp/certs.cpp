/*
 * Builds throw-away certificates with OpenSSL. NewKey makes P-256 keys, and Build fills and signs
 * an X.509 v3 certificate from a Spec, adding the CA or leaf extensions through AddExt. TestCA
 * keeps only PEM text, so each issuing call parses the CA certificate and key again and passes
 * them to Build as the issuer. Create self-signs a new root, and FromPEM checks that a stored pair
 * matches. IssueServer and IssueClient turn their arguments into a Spec. SignCSR checks a
 * request's signature and certifies the request's own public key.
 */
#include "fakecp/certs.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace nv::fakecp {
namespace {

using crypto::Pkey;
using crypto::X509Ptr;

Result<Pkey> NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return Fail(Errorf("fakecp: generate key: {}", crypto::LastOpenSSLError()));
  return Pkey(k);
}

// The value uses OpenSSL config syntax such as "critical,CA:TRUE"; the context needs both subject
// and issuer so "hash" and "keyid:always" can compute key identifiers. X509_add_ext stores a copy,
// so the local extension is freed.
Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) {
    return Fail(Errorf("fakecp: extension {}: {}", value, crypto::LastOpenSSLError()));
  }
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

// valid_days counts from now; ext_key_usage is only used for non-CA certificates.
struct Spec {
  std::string common_name;
  int valid_days = 365;
  bool is_ca = false;
  std::string ext_key_usage;  // "serverAuth", "clientAuth"
  std::string san;            // "DNS:localhost,IP:127.0.0.1"
};

// Builds and signs a certificate for pub; a null issuer means self-signed.
Result<X509Ptr> Build(const Spec& spec, EVP_PKEY* pub, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  // Version numbers start at 0, so 2 means v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit random serial positive once DER-encoded as an INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back keeps the certificate valid for a verifier whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 365 days gives 31,536,000 seconds; the multiply is done in long.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.valid_days) * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("nv test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate names its own subject as issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), pub);
  // For self-signing the certificate acts as its own issuer in the extension context.
  X509* iss = issuer != nullptr ? issuer : cert.get();
  Status s;
  if (spec.is_ca) {
    if (s = AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE"); !s)
      return Fail(s.error());
    if (s = AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign"); !s)
      return Fail(s.error());
  } else {
    if (s = AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE"); !s)
      return Fail(s.error());
    if (s = AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature"); !s)
      return Fail(s.error());
    if (s = AddExt(cert.get(), iss, NID_ext_key_usage, spec.ext_key_usage); !s)
      return Fail(s.error());
  }
  if (s = AddExt(cert.get(), iss, NID_subject_key_identifier, "hash"); !s) return Fail(s.error());
  // keyid:always copies the issuer's subject key identifier, which Build gives every certificate
  // it makes, including the root.
  if (issuer != nullptr) {
    if (s = AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always"); !s)
      return Fail(s.error());
  }
  if (!spec.san.empty()) {
    if (s = AddExt(cert.get(), iss, NID_subject_alt_name, spec.san); !s) return Fail(s.error());
  }
  // Without an issuer key the certificate is signed with the key it certifies; this works because
  // NewKey's key object also holds the private half.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : pub, EVP_sha256()) == 0) {
    return Fail(Errorf("fakecp: sign certificate: {}", crypto::LastOpenSSLError()));
  }
  return cert;
}

std::string CertPem(X509* cert) {
  unsigned char* der = nullptr;
  // With *der null, i2d_X509 allocates the buffer, which is then freed with OPENSSL_free.
  int n = i2d_X509(cert, &der);
  std::string out =
      crypto::EncodePem("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<TestCA> TestCA::Create(const std::string& common_name) {
  auto key = NewKey();
  if (!key) return Fail(key.error());
  // The root gets 3650 days, the CA extensions, and no SAN.
  Spec spec{common_name, 3650, true, "", ""};
  auto cert = Build(spec, key->get(), nullptr, nullptr);
  if (!cert) return Fail(cert.error());
  auto kp = crypto::PrivateKeyPem(key->get());
  if (!kp) return Fail(kp.error());
  TestCA ca;
  ca.cert_pem_ = CertPem(cert->get());
  ca.key_pem_ = *kp;
  return ca;
}

Result<TestCA> TestCA::FromPEM(const std::string& cert_pem, const std::string& key_pem) {
  // The pair is loaded only to check it; the original texts are kept.
  auto pair = crypto::LoadX509KeyPair(cert_pem, key_pem);
  if (!pair) return Fail(Wrap(pair.error(), "fakecp: CA"));
  TestCA ca;
  ca.cert_pem_ = cert_pem;
  ca.key_pem_ = key_pem;
  return ca;
}

namespace {

Result<IssuedPair> Issue(const TestCA& ca, const Spec& spec) {
  // TestCA holds PEM only, so each issue parses the CA certificate and key again.
  auto issuer = crypto::ParseCertificatePem(ca.cert_pem());
  if (!issuer) return Fail(issuer.error());
  auto issuer_key = crypto::ParsePrivateKeyPem(ca.key_pem());
  if (!issuer_key) return Fail(issuer_key.error());
  auto key = NewKey();
  if (!key) return Fail(key.error());
  auto cert = Build(spec, key->get(), issuer->get(), issuer_key->get());
  if (!cert) return Fail(cert.error());
  auto kp = crypto::PrivateKeyPem(key->get());
  if (!kp) return Fail(kp.error());
  return IssuedPair{CertPem(cert->get()), *kp};
}

}  // namespace

Result<IssuedPair> TestCA::IssueServer(const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& ip_addresses) const {
  std::string san;
  for (auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::string cn =
      !dns_names.empty() ? dns_names[0] : (ip_addresses.empty() ? "" : ip_addresses[0]);
  return Issue(*this, Spec{cn, 365, false, "serverAuth", san});
}

Result<IssuedPair> TestCA::IssueClient(const std::string& common_name, int valid_days) const {
  return Issue(*this, Spec{common_name, valid_days, false, "clientAuth", ""});
}

Result<std::string> TestCA::SignCSR(const std::string& csr_pem, const std::string& common_name,
                                    int valid_days) const {
  crypto::BioPtr bio = crypto::MemoryBio(csr_pem);
  X509_REQ* req = PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr);
  if (req == nullptr) return Fail(Errorf("fakecp: parse CSR: {}", crypto::LastOpenSSLError()));
  // Owns the parsed request so every return below frees it.
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> owned(req, X509_REQ_free);
  // A get0 pointer belongs to the request and is not freed separately.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  // A valid self-signature shows the requester holds the private key for pub.
  if (pub == nullptr || X509_REQ_verify(req, pub) != 1) {
    return Fail(Errorf("fakecp: CSR signature invalid: {}", crypto::LastOpenSSLError()));
  }
  std::string cn = common_name;
  if (cn.empty()) {
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (idx >= 0) {
      ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, data);
      // A negative length means conversion failed and cn stays empty; on success the buffer from
      // ASN1_STRING_to_UTF8 is freed below.
      if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), n);
      OPENSSL_free(utf8);
    }
  }
  auto issuer = crypto::ParseCertificatePem(cert_pem_);
  if (!issuer) return Fail(issuer.error());
  auto issuer_key = crypto::ParsePrivateKeyPem(key_pem_);
  if (!issuer_key) return Fail(issuer_key.error());
  // No private key is made here, so only the certificate is returned.
  auto cert =
      Build(Spec{cn, valid_days, false, "clientAuth", ""}, pub, issuer->get(), issuer_key->get());
  if (!cert) return Fail(cert.error());
  return CertPem(cert->get());
}

}  // namespace nv::fakecp
