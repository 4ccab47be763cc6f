/*
 * Builds X.509 v3 certificates and P-256 EC keys through OpenSSL, turns keys and certificates into
 * DER, and reads names, DNS entries and the key algorithm back from a certificate.
 * CreateCertificate fills a new X509 from a CertificateTemplate in a fixed order: version, random
 * serial, subject CN, issuer, validity, public key, then each optional extension. It signs last,
 * so the signature covers every field set before it. OpenSSL objects allocated here are held in
 * unique_ptr with the small deleter structs, so every early error return frees them. OpenSSL
 * failures become kInvalid errors that carry OpenSSL's own error text through SslError.
 */
#include "base/x509.h"
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <optional>

#include "base/text.h"

namespace nv::crypto {
namespace {

// Appends LastOpenSSLError's text after the context, as in "x509: serial number: <openssl text>",
// and tags the result kInvalid, so every OpenSSL failure in this file reports the same error code.
Error SslError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, LastOpenSSLError()), ErrorCode::kInvalid);
}

// Deleters that let std::unique_ptr free each OpenSSL type with its matching free function;
// PkeyCtxFree does the same for the key-generation context.
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct ExtKeyUsageFree {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
struct BitStringFree {
  void operator()(ASN1_BIT_STRING* p) const { ASN1_BIT_STRING_free(p); }
};
struct BasicConstraintsFree {
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// 4 bytes for IPv4 (also for an IPv4-mapped IPv6 address), 16 for IPv6.
std::optional<std::string> IPBytes(const std::string& text) {
  // Text that ParseIP rejects yields nullopt, which CreateCertificate turns into an "is not an IP
  // address" error; otherwise the raw address bytes become the iPAddress SAN value.
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  if (ip->IsV4()) return std::string(reinterpret_cast<const char*>(ip->V4()), 4);
  return std::string(reinterpret_cast<const char*>(ip->bytes.data()), 16);
}

// Until GENERAL_NAME_set0_value runs, gn and s are freed separately on failure; after it, s
// belongs to gn, so only gn is freed when the push fails, and after a successful push the stack
// owns gn. dNSName values use an IA5String and every other type an OCTET STRING, which is what
// iPAddress takes.
Status AddGeneralName(GENERAL_NAMES* names, int type, std::string_view bytes) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_STRING* s = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
  if (gn == nullptr || s == nullptr ||
      ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_STRING_free(s);
    return Fail(SslError("x509: subject alternative name"));
  }
  GENERAL_NAME_set0_value(gn, type, s);
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return Fail(SslError("x509: subject alternative name"));
  }
  return {};
}

Status AddExtension(X509* cert, int nid, void* value, bool critical) {
  // X509_add1_ext_i2d encodes value into the certificate, so the caller keeps ownership of value
  // and must free it; X509V3_ADD_DEFAULT makes adding an extension that is already present fail.
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail(SslError(fmt::format("x509: add extension {}", OBJ_nid2sn(nid))));
  }
  return {};
}

Status SetRandomSerial(X509* cert) {
  // The 16 random bytes form a big-endian 128-bit integer; forcing the first byte's top bit off
  // and its low bit on makes, for example, a first byte of 0x80 become 0x01.
  auto serial = RandomBytes(16);
  if (!serial) return Fail(serial.error());
  // Positive and never zero.
  (*serial)[0] = static_cast<char>(((*serial)[0] & 0x7f) | 0x01);
  // BN_to_ASN1_INTEGER writes into the serial the certificate already owns, and the temporary
  // BIGNUM is freed on both the success and the failure path.
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()),
                         static_cast<int>(serial->size()), nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  if (!ok) return Fail(SslError("x509: serial number"));
  return {};
}

Status SetSubjectCN(X509* cert, const std::string& cn) {
  // Written as a UTF8String directly: the MBSTRING path would enforce the
  // 64-character upper bound, which real host names can exceed.
  X509_NAME* name = X509_get_subject_name(cert);
  // X509_NAME_add_entry stores its own copy, appended as a new RDN (position -1, set 0), so e is
  // freed whether or not the add succeeded.
  X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(
      nullptr, NID_commonName, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(cn.data()),
      static_cast<int>(cn.size()));
  bool ok = e != nullptr && X509_NAME_add_entry(name, e, -1, 0) == 1;
  X509_NAME_ENTRY_free(e);
  if (!ok) return Fail(SslError("x509: subject name"));
  return {};
}

}  // namespace

Result<Pkey> GenerateEcP256() {
  // ctx is freed on every path; only a successful EVP_PKEY_keygen leaves a key that Pkey takes
  // over.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    return Fail(SslError("ecdsa: generate P-256 key"));
  }
  return Pkey(key);
}

Result<std::string> EcPrivateKeySec1Der(const EVP_PKEY* key) {
  // A null key and any key whose base type is not EC, such as Ed25519, are refused before any
  // encoding.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return Fail(Error("ecdsa: not an EC private key", ErrorCode::kInvalid));
  }
  // i2d_PrivateKey writes the algorithm's traditional form: SEC 1 for EC.
  unsigned char* der = nullptr;
  // With a null output pointer i2d_PrivateKey allocates the buffer itself; its bytes are copied
  // into the string and the buffer released with OPENSSL_free.
  int n = i2d_PrivateKey(const_cast<EVP_PKEY*>(key), &der);
  if (n <= 0) return Fail(SslError("ecdsa: marshal private key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> CertificateDer(const X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return Fail(SslError("x509: marshal certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<X509Ptr> CreateCertificate(const CertificateTemplate& tmpl, const EVP_PKEY* subject_key,
                                  const EVP_PKEY* signer, const X509* issuer) {
  // Only subject_key is required: signer falls back to subject_key and issuer to the new
  // certificate itself, so both null give a self-signed certificate.
  if (subject_key == nullptr) return Fail(Error("x509: no subject key", ErrorCode::kInvalid));
  X509Ptr cert(X509_new());
  if (!cert) return Fail(SslError("x509: new certificate"));
  // The value 2 encodes X.509 version 3, which the extensions below need.
  if (X509_set_version(cert.get(), 2) != 1) return Fail(SslError("x509: version"));
  if (auto st = SetRandomSerial(cert.get()); !st) return Fail(st.error());
  if (auto st = SetSubjectCN(cert.get(), tmpl.common_name); !st) return Fail(st.error());
  // The issuer name is taken from issuer's subject so that the new certificate chains to it by
  // name; nothing checks that signer is the key certified by issuer.
  X509_NAME* issuer_name =
      issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get());
  // Validity times come from the template's Unix seconds as given, with no check that not_before
  // precedes not_after.
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(tmpl.not_before_unix)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(tmpl.not_after_unix)) ||
      X509_set_pubkey(cert.get(), const_cast<EVP_PKEY*>(subject_key)) != 1) {
    return Fail(SslError("x509: build certificate"));
  }

  // KeyUsage is only added when at least one flag is set. Bit 0 is digitalSignature, bit 2
  // keyEncipherment and bit 5 keyCertSign, so cert_sign alone yields exactly the keyCertSign bit.
  if (tmpl.digital_signature || tmpl.key_encipherment || tmpl.cert_sign) {
    std::unique_ptr<ASN1_BIT_STRING, BitStringFree> ku(ASN1_BIT_STRING_new());
    bool ok = ku != nullptr;
    // Bit numbers of RFC 5280 KeyUsage.
    if (ok && tmpl.digital_signature) ok = ASN1_BIT_STRING_set_bit(ku.get(), 0, 1) == 1;
    if (ok && tmpl.key_encipherment) ok = ASN1_BIT_STRING_set_bit(ku.get(), 2, 1) == 1;
    if (ok && tmpl.cert_sign) ok = ASN1_BIT_STRING_set_bit(ku.get(), 5, 1) == 1;
    if (!ok) return Fail(SslError("x509: key usage"));
    if (auto st = AddExtension(cert.get(), NID_key_usage, ku.get(), true); !st) {
      return Fail(st.error());
    }
  }
  if (tmpl.server_auth || tmpl.client_auth) {
    // With both flags set, the extension lists serverAuth and then clientAuth.
    std::unique_ptr<EXTENDED_KEY_USAGE, ExtKeyUsageFree> eku(sk_ASN1_OBJECT_new_null());
    bool ok = eku != nullptr;
    if (ok && tmpl.server_auth)
      ok = sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) > 0;
    if (ok && tmpl.client_auth)
      ok = sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) > 0;
    if (!ok) return Fail(SslError("x509: extended key usage"));
    // The objects are OpenSSL's static ones: free only the stack.
    EXTENDED_KEY_USAGE* raw = eku.release();
    auto st = AddExtension(cert.get(), NID_ext_key_usage, raw, false);
    // The stack is freed whether or not the extension was added, before st is checked.
    sk_ASN1_OBJECT_free(raw);
    if (!st) return Fail(st.error());
  }
  if (tmpl.is_ca) {
    // Only ca is set, so no pathLenConstraint is encoded and chain depth below this CA is not
    // limited.
    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> bc(BASIC_CONSTRAINTS_new());
    if (!bc) return Fail(SslError("x509: basic constraints"));
    bc->ca = 1;
    if (auto st = AddExtension(cert.get(), NID_basic_constraints, bc.get(), true); !st) {
      return Fail(st.error());
    }
  }
  // One SAN extension holds all DNS entries in the given order, followed by all IP entries; both
  // lists empty leave the extension out.
  if (!tmpl.dns_names.empty() || !tmpl.ip_addresses.empty()) {
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
    if (!names) return Fail(SslError("x509: subject alternative name"));
    for (const auto& dns : tmpl.dns_names) {
      // Any byte above 0x7f rejects the whole certificate instead of being escaped. Entries
      // already pushed are freed along with the stack by names. DNS names get no other check, so
      // an empty string is accepted.
      for (unsigned char c : dns) {
        if (c > 0x7f) {
          return Fail(Error(
              fmt::format("x509: SAN dNSName {} cannot be encoded as an IA5String", Quote(dns)),
              ErrorCode::kInvalid));
        }
      }
      if (auto st = AddGeneralName(names.get(), GEN_DNS, dns); !st) return Fail(st.error());
    }
    for (const auto& ip : tmpl.ip_addresses) {
      auto bytes = IPBytes(ip);
      if (!bytes) {
        return Fail(Error(fmt::format("x509: SAN iPAddress {} is not an IP address", Quote(ip)),
                          ErrorCode::kInvalid));
      }
      if (auto st = AddGeneralName(names.get(), GEN_IPADD, *bytes); !st) return Fail(st.error());
    }
    if (auto st = AddExtension(cert.get(), NID_subject_alt_name, names.get(), false); !st) {
      return Fail(st.error());
    }
  }

  // The signing key decides the digest: Ed25519 and Ed448 must sign with a null digest, and every
  // other key type, such as ECDSA or RSA, signs with SHA-256.
  EVP_PKEY* sk = const_cast<EVP_PKEY*>(signer ? signer : subject_key);
  int id = EVP_PKEY_get_base_id(sk);
  const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), sk, md) <= 0) return Fail(SslError("x509: sign certificate"));
  return cert;
}

// ---- reading ----

namespace {

// The distinguished name in RFC 2253 form, UTF-8 kept as it is.
std::string NameText(const X509_NAME* name) {
  // Empty on a null name, a failed BIO or a print error. Clearing ASN1_STRFLGS_ESC_MSB keeps bytes
  // above 0x7f as they are, so a CN of "Prüf-CA, intern" prints as CN=Prüf-CA\, intern, with only
  // the comma escaped.
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return "";
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return "";
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the string before bio is freed on
  // return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string CertificateSubject(const X509* cert) { return NameText(X509_get_subject_name(cert)); }

std::string CertificateIssuer(const X509* cert) { return NameText(X509_get_issuer_name(cert)); }

std::vector<std::string> CertificateDNSNames(const X509* cert) {
  std::vector<std::string> out;
  // X509_get_ext_d2i decodes a separate copy that must be freed here, or returns null when the
  // extension is absent. Entries other than dNSName, such as iPAddress, are skipped, and the order
  // of the rest is kept.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CertificateKeyAlgorithm(const X509* cert) {
  ASN1_OBJECT* alg = nullptr;
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  // X509_PUBKEY_get0_param gives the algorithm OID without decoding the key. A missing public key,
  // Ed448 and any unlisted OID all give an empty string.
  if (pub == nullptr || X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) != 1)
    return "";
  switch (OBJ_obj2nid(alg)) {
    case NID_rsaEncryption:
      return "RSA";
    case NID_dsa:
      return "DSA";
    case NID_X9_62_id_ecPublicKey:
      return "ECDSA";
    case NID_ED25519:
      return "Ed25519";
    default:
      return "";
  }
}

}  // namespace nv::crypto
