// Creating X.509 certificates and EC keys with OpenSSL 3, for the node's own
// self-signed pairs, and reading the names and key type of a parsed one.
// Parsing, validity times and PEM live in crypto.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace nv::crypto {

// A new ECDSA key on the P-256 curve from the system's secure generator.
Result<Pkey> GenerateEcP256();

// The SEC 1 (RFC 5915) DER form of an EC private key, the body of an
// "EC PRIVATE KEY" PEM block.
Result<std::string> EcPrivateKeySec1Der(const EVP_PKEY* key);

// The DER form of a certificate.
Result<std::string> CertificateDer(const X509* cert);

// What a new certificate says. The serial number is always random (128 bits),
// so two certificates of one issuer never share one.
struct CertificateTemplate {
  std::string common_name;  // subject CN; written as a UTF8String of any length
  int64_t not_before_unix = 0;
  int64_t not_after_unix = 0;
  // Subject alternative names; none means no extension. IP addresses are in
  // their text form (IPv4 dotted quad or IPv6) and fail when they do not parse.
  std::vector<std::string> dns_names{};
  std::vector<std::string> ip_addresses{};
  // Key usage (a critical extension, left out when no bit is set).
  bool digital_signature = false;
  bool key_encipherment = false;
  bool cert_sign = false;
  // Extended key usage (left out when neither is set).
  bool server_auth = false;
  bool client_auth = false;
  // basicConstraints CA:TRUE, critical; otherwise no basic constraints at all.
  bool is_ca = false;
};

// A version 3 certificate for subject_key, signed by signer (subject_key
// itself when null) with the subject name of issuer as its issuer (its own
// subject when null): ECDSA and RSA sign with SHA-256, Ed25519 without a
// digest.
Result<X509Ptr> CreateCertificate(const CertificateTemplate& tmpl, const EVP_PKEY* subject_key,
                                  const EVP_PKEY* signer = nullptr, const X509* issuer = nullptr);

// ---- reading ----

// The subject or issuer name in RFC 2253 form, UTF-8 kept as it is; empty
// when it cannot be printed.
std::string CertificateSubject(const X509* cert);
std::string CertificateIssuer(const X509* cert);

// The DNS entries of the subject alternative names, in certificate order.
std::vector<std::string> CertificateDNSNames(const X509* cert);

// The certified key's algorithm: "RSA", "DSA", "ECDSA" or "Ed25519"; empty
// for any other.
std::string CertificateKeyAlgorithm(const X509* cert);

}  // namespace nv::crypto
