// OpenSSL 3 behind small owning handles: keys, certificates, PEM blocks,
// Ed25519 signatures, SHA-256 and random bytes. Nothing here throws; every
// failure is an nv::Error whose text carries OpenSSL's reason where it has one.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A read-only memory BIO over bytes that must outlive it.
BioPtr MemoryBio(std::string_view bytes);

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// ---- PEM ----

struct PemBlock {
  std::string type;   // the label between "BEGIN " and the dashes, whatever it is
  std::string bytes;  // the decoded body (DER for keys and certificates)
};

// The first PEM block in data, whatever its label; text before it is skipped.
// rest, when given, receives what follows the block. nullopt when there is
// no well-formed block.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest = nullptr);

// Every well-formed block of data in order.
std::vector<PemBlock> DecodeAllPem(std::string_view data);

// A block in PEM text with 64-column base64 lines.
std::string EncodePem(std::string_view type, std::string_view der);

// ---- keys ----

// A SubjectPublicKeyInfo (PKIX) public key from DER.
Result<Pkey> ParsePkixPublicKey(std::string_view der);
// A private key from DER in PKCS#8, or the algorithm's traditional form
// (PKCS#1 RSA, SEC 1 EC).
Result<Pkey> ParsePrivateKeyDer(std::string_view der);
// The first PEM block of pem parsed as a private key (any label).
Result<Pkey> ParsePrivateKeyPem(std::string_view pem);
// The first PEM block of pem parsed as a PKIX public key (any label).
Result<Pkey> ParsePublicKeyPem(std::string_view pem);

// A short name for the kind of key: "ed25519", "rsa", "ecdsa", "ed448",
// "x25519", "dsa", ... with " public key" or " private key" appended by
// KeyKindName.
std::string KeyAlgorithmName(const EVP_PKEY* key);
std::string KeyKindName(const EVP_PKEY* key, bool is_private);

bool IsEd25519(const EVP_PKEY* key);

// True when both keys hold the same public component (a private key matches
// its own public key).
bool KeysMatch(const EVP_PKEY* a, const EVP_PKEY* b);

// PKIX "PUBLIC KEY" PEM / PKCS#8 "PRIVATE KEY" PEM of a key.
Result<std::string> PublicKeyPem(const EVP_PKEY* key);
Result<std::string> PrivateKeyPem(const EVP_PKEY* key);

// ---- Ed25519 ----

Result<Pkey> GenerateEd25519();
// The private key whose RFC 8032 seed is seed (32 bytes).
Result<Pkey> Ed25519FromSeed(std::string_view seed);
// A public key from its 32 raw bytes.
Result<Pkey> Ed25519PublicFromRaw(std::string_view raw);
// The 32 raw public bytes of an Ed25519 key (public or private).
Result<std::string> Ed25519RawPublic(const EVP_PKEY* key);
// The 32-byte seed of an Ed25519 private key.
Result<std::string> Ed25519RawSeed(const EVP_PKEY* key);

// Pure Ed25519 (no pre-hash, no context) signature of msg.
Result<std::string> Ed25519Sign(const EVP_PKEY* private_key, std::string_view msg);
// Convenience for signers that keep the key as PEM (PKCS#8, any label).
Result<std::string> Ed25519SignPem(std::string_view private_key_pem, std::string_view msg);

// True only when sig is a valid 64-byte signature of msg by the 32-byte
// public key. A key or signature of the wrong size is simply not valid.
bool Ed25519Verify(std::string_view public_key, std::string_view msg, std::string_view sig);

// ---- certificates ----

Result<X509Ptr> ParseCertificateDer(std::string_view der);
// The first PEM block of pem parsed as a certificate (any label).
Result<X509Ptr> ParseCertificatePem(std::string_view pem);
// The end of the validity period in seconds since 1970-01-01 UTC.
Result<int64_t> CertificateNotAfterUnix(const X509* cert);
Result<int64_t> CertificateNotBeforeUnix(const X509* cert);
// PEM text ("CERTIFICATE") of a certificate.
Result<std::string> CertificatePem(const X509* cert);

// A certificate for key with subject and issuer CN=common_name, valid between
// the two Unix times, signed by signer (the key itself when null). For test
// fixtures and local placeholders; the serial number is random.
Result<X509Ptr> SelfSignedCertificate(const EVP_PKEY* key, std::string_view common_name,
                                      int64_t not_before_unix, int64_t not_after_unix,
                                      const EVP_PKEY* signer = nullptr);

// A certificate chain and its private key, as a TLS client presents them;
// the PEM texts are kept for libraries that take blobs.
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  Pkey key;
  std::string cert_pem;
  std::string key_pem;
};

// Loads a chain (every CERTIFICATE block) and a private key (the first block
// whose label is "PRIVATE KEY" or ends in " PRIVATE KEY") and checks that the
// key belongs to the first certificate.
Result<KeyPair> LoadX509KeyPair(std::string_view cert_pem, std::string_view key_pem);
// Its two halves, for callers that report which one failed: the chain, and
// the private key checked against the leaf.
Result<std::vector<X509Ptr>> LoadCertificateChain(std::string_view cert_pem);
Result<Pkey> LoadMatchingPrivateKey(const X509* leaf, std::string_view key_pem);

// Checks that cert is usable at now_unix (seconds since 1970): its end has
// not passed, and its start is at most skew_seconds ahead (a certificate
// issued a moment ago by a host whose clock runs ahead of ours is still the
// right one).
Status CheckValidAt(const X509* cert, int64_t now_unix, int64_t skew_seconds);

// Checks that chain[0] was issued by ca, through chain[1..] where it needs
// them: the signatures, each issuer's right to sign, and every certificate
// of the path (ca too) usable at now_unix as CheckValidAt says. ca is the
// anchor whether or not it signed itself. The error carries OpenSSL's
// reason, or the subject of the certificate out of its time.
Status VerifyChainTo(const std::vector<X509Ptr>& chain, const X509* ca, int64_t now_unix,
                     int64_t skew_seconds);

// ---- digests and randomness ----

std::string Sha256(std::string_view data);     // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex digits

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  std::string Final();  // 32 raw bytes; the hasher is reset afterwards

 private:
  EVP_MD_CTX* ctx_;
};

std::string HexLower(std::string_view bytes);

// n bytes from the operating system's generator.
Result<std::string> RandomBytes(std::size_t n);

// The last OpenSSL error queue entry as text (and the queue cleared);
// "unknown error" when the queue is empty.
std::string LastOpenSSLError();

}  // namespace nv::crypto
