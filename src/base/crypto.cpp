/*
 * Wraps OpenSSL for PEM framing, key loading and encoding, Ed25519 keys and signatures, X.509
 * certificate building and checking, SHA-256 and random bytes. DecodePem splits PEM text into
 * typed DER blocks, which the Parse functions pass to OpenSSL's d2i readers; the encoders take the
 * reverse path through EncodePem. Failures become Error values that carry the most recent queued
 * OpenSSL error, and paths that absorb a failure clear the queue so it cannot appear in a later
 * message. Chain verification leaves certificate times to ValidityProblem, which applies them with
 * an allowance for clock skew.
 */
#include "base/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <ctime>

#include "base/time.h"
#include "base/x509.h"

namespace nv::crypto {

void BioFree::operator()(BIO* p) const { BIO_free(p); }

BioPtr MemoryBio(std::string_view bytes) {
  // BIO_new_mem_buf reads the caller's bytes in place without copying them, so those bytes must
  // outlive the BIO.
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string LastOpenSSLError() {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

namespace {

Error SslError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, LastOpenSSLError()), ErrorCode::kInvalid);
}

// These four characters are the only ones DecodePemBody drops before decoding.
bool IsB64Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with padding, white space ignored; nullopt on any other
// irregularity.
std::optional<std::string> DecodePemBody(std::string_view body) {
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (!IsB64Space(c)) clean.push_back(c);
  }
  // Once white space is removed, the text must form whole four-character quanta, so padding is
  // required.
  if (clean.size() % 4 != 0) return std::nullopt;
  if (clean.empty()) return std::string();
  std::string out(clean.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts 3 bytes for every quantum, including zero bytes that come from padding;
  // for example, "Zg==" gives n = 3 and pad = 2, so 1 byte is kept.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (clean.back() == '=') ++pad;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
  // "=" is only allowed as the final padding.
  if (clean.find('=') < clean.size() - pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The line starting at pos (without its line end) and the position after it.
std::string_view LineAt(std::string_view data, std::size_t pos, std::size_t* next) {
  // A last line with no '\n' runs to the end of the data, and next is set to data.size().
  std::size_t end = data.find('\n', pos);
  if (end == std::string_view::npos) {
    *next = data.size();
    end = data.size();
  } else {
    *next = end + 1;
  }
  std::string_view line = data.substr(pos, end - pos);
  // Trailing CR, spaces and tabs are dropped, so CRLF files and trailing blanks still match the
  // BEGIN and END lines.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest) {
  std::size_t search = 0;
  while (true) {
    std::size_t at = data.find(kBegin, search);
    if (at == std::string_view::npos) return std::nullopt;
    search = at + 1;
    // BEGIN counts only at the start of a line; because search has already moved to at + 1, any
    // rejected candidate is passed over on the next find.
    if (at != 0 && data[at - 1] != '\n') continue;
    std::size_t pos = 0;
    std::string_view first = LineAt(data, at, &pos);
    // The line must end in five dashes and be long enough to hold both markers; the type is
    // whatever lies between them and may be empty.
    if (first.size() < kBegin.size() + kDashes.size() ||
        first.substr(first.size() - 5) != kDashes) {
      continue;
    }
    std::string_view type =
        first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size());
    // Optional "Key: value" headers end at a blank line.
    std::size_t body_start = pos;
    {
      std::size_t p = pos;
      bool saw_header = false;
      while (p < data.size()) {
        std::size_t next = 0;
        std::string_view line = LineAt(data, p, &next);
        // A line containing a colon that does not start with dashes counts as a header; the body
        // moves past the headers only when a blank line closes them, and otherwise it starts right
        // after the BEGIN line.
        if (line.find(':') != std::string_view::npos && line.substr(0, 5) != kDashes) {
          saw_header = true;
          p = next;
          continue;
        }
        if (saw_header && line.empty()) body_start = next;
        break;
      }
    }
    // The first line starting with "-----END " decides the block: if it names a different type,
    // the block fails, and the search resumes just past this BEGIN.
    std::string end_line = fmt::format("{}{}{}", kEnd, type, kDashes);
    std::size_t end_at = body_start;
    bool found = false;
    while (end_at <= data.size()) {
      std::size_t next = 0;
      if (end_at == data.size()) break;
      std::string_view line = LineAt(data, end_at, &next);
      if (line.substr(0, kEnd.size()) == kEnd) {
        found = line == end_line;
        break;
      }
      end_at = next;
    }
    // A block without its END line, or with a body that does not decode, is skipped rather than
    // reported, so a later valid block can still be returned.
    if (!found) continue;
    auto body = DecodePemBody(data.substr(body_start, end_at - body_start));
    if (!body) continue;
    std::size_t after = 0;
    LineAt(data, end_at, &after);
    // rest begins on the line after END, which lets the caller resume from there.
    if (rest) *rest = data.substr(after);
    return PemBlock{std::string(type), std::move(*body)};
  }
}

std::vector<PemBlock> DecodeAllPem(std::string_view data) {
  std::vector<PemBlock> out;
  std::string_view rest = data;
  while (auto block = DecodePem(rest, &rest)) out.push_back(std::move(*block));
  return out;
}

std::string EncodePem(std::string_view type, std::string_view der) {
  // EVP_EncodeBlock writes a trailing NUL and returns the length without it; for example, 4 bytes
  // need 8 characters plus 1, and n is 8.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  // Lines are wrapped at 64 characters; append with a count of 64 clips at the end of the string,
  // so the last line may be shorter.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

// ---- keys ----

Result<Pkey> ParsePkixPublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return Fail(SslError("parse public key"));
  return Pkey(key);
}

Result<Pkey> ParsePrivateKeyDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return Fail(SslError("parse private key"));
  return Pkey(key);
}

Result<Pkey> ParsePrivateKeyPem(std::string_view pem) {
  // Only the first valid PEM block is used, whatever its type; the DER parser then decides whether
  // it is a key.
  auto block = DecodePem(pem);
  if (!block) return Fail(Error("parse private key: no PEM block", ErrorCode::kInvalid));
  return ParsePrivateKeyDer(block->bytes);
}

Result<Pkey> ParsePublicKeyPem(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return Fail(Error("parse public key: no PEM block", ErrorCode::kInvalid));
  return ParsePkixPublicKey(block->bytes);
}

std::string KeyAlgorithmName(const EVP_PKEY* key) {
  if (key == nullptr) return "nil";
  // RSA-PSS reports as "rsa" and DHX as "dh"; key types not listed fall back to OpenSSL's own type
  // name, or "unknown".
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return "ed25519";
    case EVP_PKEY_ED448:
      return "ed448";
    case EVP_PKEY_X25519:
      return "x25519";
    case EVP_PKEY_X448:
      return "x448";
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "rsa";
    case EVP_PKEY_EC:
      return "ecdsa";
    case EVP_PKEY_DSA:
      return "dsa";
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
      return "dh";
    default:
      break;
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  return name ? std::string(name) : std::string("unknown");
}

std::string KeyKindName(const EVP_PKEY* key, bool is_private) {
  return KeyAlgorithmName(key) + (is_private ? " private key" : " public key");
}

bool IsEd25519(const EVP_PKEY* key) {
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
}

bool KeysMatch(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (a == nullptr || b == nullptr) return false;
  // EVP_PKEY_eq returns 1 only for equal keys, while mismatches and unsupported comparisons give
  // other values and may queue errors, so the queue is cleared and only 1 counts as a match.
  int r = EVP_PKEY_eq(a, b);
  ERR_clear_error();
  return r == 1;
}

Result<std::string> PublicKeyPem(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With *der set to null, i2d_PUBKEY allocates the output itself, and that buffer is released
  // with OPENSSL_free below.
  int n = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &der);
  if (n <= 0) return Fail(SslError("encode public key"));
  std::string out = EncodePem("PUBLIC KEY", std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> PrivateKeyPem(const EVP_PKEY* key) {
  // The key is written as PKCS#8 PrivateKeyInfo, which is why the PEM label is the generic
  // "PRIVATE KEY".
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (p8 == nullptr) return Fail(SslError("encode private key"));
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return Fail(SslError("encode private key"));
  std::string out = EncodePem("PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), n));
  // The DER buffer holds the secret key, so it is wiped before it is freed.
  OPENSSL_cleanse(der, static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// ---- Ed25519 ----

Result<Pkey> GenerateEd25519() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return Fail(SslError("generate ed25519 key"));
  return Pkey(key);
}

Result<Pkey> Ed25519FromSeed(std::string_view seed) {
  // An Ed25519 private key is built from its raw seed, which must be exactly kEd25519SeedSize
  // bytes long.
  if (seed.size() != kEd25519SeedSize) {
    return Fail(Errorf(ErrorCode::kInvalid, "ed25519: bad seed length: {}", seed.size()));
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (key == nullptr) return Fail(SslError("ed25519 private key"));
  return Pkey(key);
}

Result<Pkey> Ed25519PublicFromRaw(std::string_view raw) {
  if (raw.size() != kEd25519PublicKeySize) {
    return Fail(Errorf(ErrorCode::kInvalid, "ed25519: bad public key length: {}", raw.size()));
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (key == nullptr) return Fail(SslError("ed25519 public key"));
  return Pkey(key);
}

Result<std::string> Ed25519RawPublic(const EVP_PKEY* key) {
  if (!IsEd25519(key)) return Fail(Error("ed25519: not an ed25519 key", ErrorCode::kInvalid));
  std::string out(kEd25519PublicKeySize, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return Fail(SslError("ed25519 public key"));
  }
  return out;
}

Result<std::string> Ed25519RawSeed(const EVP_PKEY* key) {
  if (!IsEd25519(key)) return Fail(Error("ed25519: not an ed25519 key", ErrorCode::kInvalid));
  std::string out(kEd25519SeedSize, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kEd25519SeedSize) {
    return Fail(SslError("ed25519 private key"));
  }
  return out;
}

namespace {
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
}  // namespace

Result<std::string> Ed25519Sign(const EVP_PKEY* private_key, std::string_view msg) {
  if (!IsEd25519(private_key)) {
    return Fail(Error("ed25519: not an ed25519 key", ErrorCode::kInvalid));
  }
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 signs the message in a single pass; EVP_DigestSign
  // is called once with the whole message.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr,
                                 const_cast<EVP_PKEY*>(private_key)) != 1) {
    return Fail(SslError("ed25519 sign"));
  }
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return Fail(SslError("ed25519 sign"));
  }
  return sig;
}

Result<std::string> Ed25519SignPem(std::string_view private_key_pem, std::string_view msg) {
  auto key = ParsePrivateKeyPem(private_key_pem);
  if (!key) return Fail(key.error());
  return Ed25519Sign(key->get(), msg);
}

bool Ed25519Verify(std::string_view public_key, std::string_view msg, std::string_view sig) {
  // Inputs of the wrong size are rejected before any OpenSSL call is made.
  if (public_key.size() != kEd25519PublicKeySize || sig.size() != kEd25519SignatureSize) {
    return false;
  }
  auto key = Ed25519PublicFromRaw(public_key);
  if (!key) {
    // A failure here is reported only as false, so its queued OpenSSL error is cleared rather than
    // left for a later message.
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

// ---- certificates ----

Result<X509Ptr> ParseCertificateDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return Fail(SslError("x509: parse certificate"));
  return X509Ptr(cert);
}

Result<X509Ptr> ParseCertificatePem(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return Fail(Error("x509: no PEM block", ErrorCode::kInvalid));
  return ParseCertificateDer(block->bytes);
}

namespace {
Result<int64_t> AsnTimeUnix(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Fail(SslError("x509: bad time"));
  // timegm reads the broken-down time as UTC, matching the UTC times that ASN.1 certificate fields
  // hold.
  return static_cast<int64_t>(timegm(&tm));
}
}  // namespace

Result<int64_t> CertificateNotAfterUnix(const X509* cert) {
  return AsnTimeUnix(X509_get0_notAfter(cert));
}
Result<int64_t> CertificateNotBeforeUnix(const X509* cert) {
  return AsnTimeUnix(X509_get0_notBefore(cert));
}

Result<std::string> CertificatePem(const X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return Fail(SslError("x509: encode certificate"));
  std::string out = EncodePem("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return out;
}

Result<X509Ptr> SelfSignedCertificate(const EVP_PKEY* key, std::string_view common_name,
                                      int64_t not_before_unix, int64_t not_after_unix,
                                      const EVP_PKEY* signer) {
  X509Ptr cert(X509_new());
  if (!cert) return Fail(SslError("x509: new certificate"));
  auto serial = RandomBytes(16);
  if (!serial) return Fail(serial.error());
  (*serial)[0] = static_cast<char>((*serial)[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()),
                         static_cast<int>(serial->size()), nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(common_name);
  // Version value 2 means X.509 v3, since versions count from zero; the subject name is also set
  // as the issuer, even when a separate signer is given.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 &&
       ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before_unix)) &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after_unix)) &&
       X509_set_pubkey(cert.get(), const_cast<EVP_PKEY*>(key)) == 1;
  if (!ok) return Fail(SslError("x509: build certificate"));
  // With a null signer the certificate is signed by its own key.
  EVP_PKEY* sk = const_cast<EVP_PKEY*>(signer ? signer : key);
  // Ed25519 and Ed448 sign without a separate digest.
  int id = EVP_PKEY_get_base_id(sk);
  const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), sk, md) <= 0) return Fail(SslError("x509: sign certificate"));
  return cert;
}

Result<std::vector<X509Ptr>> LoadCertificateChain(std::string_view cert_pem) {
  std::vector<X509Ptr> chain;
  bool any_block = false;
  std::string_view rest = cert_pem;
  while (auto block = DecodePem(rest, &rest)) {
    any_block = true;
    // Blocks of other types are skipped, and the first certificate in the input becomes the leaf
    // at chain.front().
    if (block->type != "CERTIFICATE") continue;
    auto cert = ParseCertificateDer(block->bytes);
    if (!cert) return Fail(cert.error());
    chain.push_back(std::move(*cert));
  }
  // The two messages tell input with no PEM at all apart from PEM that holds no certificate.
  if (chain.empty()) {
    if (any_block) {
      return Fail(Error("tls: failed to find \"CERTIFICATE\" PEM block in certificate input",
                        ErrorCode::kInvalid));
    }
    return Fail(
        Error("tls: failed to find any PEM data in certificate input", ErrorCode::kInvalid));
  }
  return chain;
}

Result<Pkey> LoadMatchingPrivateKey(const X509* leaf, std::string_view key_pem) {
  bool any_block = false;
  std::string_view rest = key_pem;
  std::optional<PemBlock> key_block;
  while (auto block = DecodePem(rest, &rest)) {
    any_block = true;
    std::string_view t = block->type;
    // Accepts "PRIVATE KEY" and any type ending in " PRIVATE KEY", such as "EC PRIVATE KEY"; the
    // first such block is used, and the size test rules out a type that is only " PRIVATE KEY".
    if (t == "PRIVATE KEY" || (t.size() > 12 && t.substr(t.size() - 12) == " PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
  }
  if (!key_block) {
    if (any_block) {
      return Fail(Error("tls: found a certificate rather than a key in the PEM for the private key",
                        ErrorCode::kInvalid));
    }
    return Fail(Error("tls: failed to find any PEM data in key input", ErrorCode::kInvalid));
  }
  auto key = ParsePrivateKeyDer(key_block->bytes);
  // The decoded key bytes are wiped whether or not parsing succeeded.
  OPENSSL_cleanse(key_block->bytes.data(), key_block->bytes.size());
  if (!key) return Fail(Error("tls: failed to parse private key", ErrorCode::kInvalid));
  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf);
  if (leaf_key == nullptr) {
    ERR_clear_error();
    return Fail(Error("tls: failed to parse certificate public key", ErrorCode::kInvalid));
  }
  // Comparing the key types first gives its own message for, say, an RSA key paired with an
  // Ed25519 certificate.
  if (EVP_PKEY_get_base_id(leaf_key) != EVP_PKEY_get_base_id(key->get())) {
    return Fail(Error("tls: private key type does not match public key type", ErrorCode::kInvalid));
  }
  if (!KeysMatch(leaf_key, key->get())) {
    return Fail(Error("tls: private key does not match public key", ErrorCode::kInvalid));
  }
  return std::move(*key);
}

Result<KeyPair> LoadX509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  pair.cert_pem = std::string(cert_pem);
  pair.key_pem = std::string(key_pem);
  auto chain = LoadCertificateChain(cert_pem);
  if (!chain) return Fail(chain.error());
  pair.chain = std::move(*chain);
  // LoadCertificateChain fails on an empty chain, so front() here is always the first certificate
  // in the input.
  auto key = LoadMatchingPrivateKey(pair.chain.front().get(), key_pem);
  if (!key) return Fail(key.error());
  pair.key = std::move(*key);
  return pair;
}

// ---- digests and randomness ----

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // The high nibble is written first; for example, byte 0x3a becomes "3a".
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0f];
  }
  return out;
}

namespace {

// The digest of data into out (32 bytes).
void Sha256Into(std::string_view data, unsigned char* out) {
  // Fetched once: with OpenSSL 3, EVP_sha256() makes every digest look the
  // algorithm up again, which costs more than hashing a short input. A
  // context of the thread's own is kept for the same reason (EVP_Digest
  // makes and frees one per call).
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Each thread keeps one digest context, freed when the thread exits.
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx local;
  unsigned int len = 0;
  // If the fetch at startup failed, the built-in SHA-256 descriptor is used instead.
  const EVP_MD* algo = md != nullptr ? md : EVP_sha256();
  if (local.ctx == nullptr || EVP_DigestInit_ex(local.ctx, algo, nullptr) != 1 ||
      EVP_DigestUpdate(local.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(local.ctx, out, &len) != 1) {
    // If the thread's context is missing or fails, the digest is computed in one call instead.
    EVP_Digest(data.data(), data.size(), out, &len, algo, nullptr);
  }
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  Sha256Into(data, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) {
  // Straight from a digest on the stack: hashes are named by the million.
  unsigned char digest[32];
  Sha256Into(data, digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }
void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(ctx_, data.data(), data.size());
}
// Final starts a fresh digest afterwards, so the hasher can be reused; for example, Update("a"),
// Final(), Update("b"), Final() returns the digest of "b" alone.
std::string Sha256Hasher::Final() {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len);
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return out;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes returns an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(SslError("random bytes"));
  }
  return out;
}

namespace {

// What makes cert unusable at now_unix: its end has passed, or its start
// is more than skew_seconds ahead. Empty when it is usable.
Result<std::string> ValidityProblem(const X509* cert, int64_t now_unix, int64_t skew_seconds) {
  auto not_after = CertificateNotAfterUnix(cert);
  if (!not_after) return Fail(not_after.error());
  auto not_before = CertificateNotBeforeUnix(cert);
  if (!not_before) return Fail(not_before.error());
  // A certificate stays valid through its not-after second, and skew is applied only to the start;
  // for example, with not-before 1000 and skew 300, now 800 passes (1100 ≥ 1000) while now 600
  // fails (900 < 1000).
  if (now_unix > *not_after) {
    return fmt::format("certificate has expired (not after {})",
                       FormatRFC3339(FromUnixSeconds(*not_after)));
  }
  if (now_unix + skew_seconds < *not_before) {
    return fmt::format("certificate is not yet valid (not before {})",
                       FormatRFC3339(FromUnixSeconds(*not_before)));
  }
  return std::string();
}

}  // namespace

// There are three outcomes: unreadable times pass their own error through, a validity problem
// fails with its text, and an empty problem means the certificate is usable.
Status CheckValidAt(const X509* cert, int64_t now_unix, int64_t skew_seconds) {
  auto problem = ValidityProblem(cert, now_unix, skew_seconds);
  if (!problem) return Fail(problem.error());
  if (!problem->empty()) return Fail(Error("x509: " + *problem, ErrorCode::kInvalid));
  return {};
}

Status VerifyChainTo(const std::vector<X509Ptr>& chain, const X509* ca, int64_t now_unix,
                     int64_t skew_seconds) {
  // Both a chain and a CA are required; an empty chain has no leaf to verify.
  if (chain.empty() || ca == nullptr) {
    return Fail(Error("x509: no certificate to verify", ErrorCode::kInvalid));
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  // The stack only borrows the certificates: freed without them.
  auto free_stack = [](STACK_OF(X509) * sk) { sk_X509_free(sk); };
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> untrusted(sk_X509_new_null(), free_stack);
  if (!store || !ctx || !untrusted) return Fail(SslError("x509: verify"));
  // The CA is the only trust anchor, and X509_V_FLAG_PARTIAL_CHAIN below lets it be an
  // intermediate rather than a self-signed root.
  if (X509_STORE_add_cert(store.get(), const_cast<X509*>(ca)) != 1) {
    return Fail(SslError("x509: verify"));
  }
  // chain[0] is the leaf being verified, and the remaining certificates are offered as untrusted
  // intermediates.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (sk_X509_push(untrusted.get(), chain[i].get()) == 0) return Fail(SslError("x509: verify"));
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get()) != 1) {
    return Fail(SslError("x509: verify"));
  }
  // The path is built and its signatures checked without the times, which
  // are judged below with the allowance for a clock that runs behind the
  // issuer's; OpenSSL knows one time for both ends.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  if (X509_verify_cert(ctx.get()) != 1) {
    // The message is built from the verification error code, and the queue is cleared so no stale
    // entry follows.
    ERR_clear_error();
    return Fail(Error(
        fmt::format("x509: {}", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))),
        ErrorCode::kInvalid));
  }
  // The path OpenSSL built runs from the leaf to the anchor; each certificate on it is checked in
  // order, and the first one that fails is named by its subject.
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(path); ++i) {
    const X509* cert = sk_X509_value(path, i);
    auto problem = ValidityProblem(cert, now_unix, skew_seconds);
    if (!problem) return Fail(problem.error());
    if (!problem->empty()) {
      return Fail(Error(fmt::format("x509: {}: {}", CertificateSubject(cert), *problem),
                        ErrorCode::kInvalid));
    }
  }
  return {};
}

}  // namespace nv::crypto
