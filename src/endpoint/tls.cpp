#include "endpoint/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/files.h"

namespace nv::endpoint {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr MemBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The most recent OpenSSL error as text, clearing the queue.
std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return reason;
}

// Every certificate of a PEM text, in order; other blocks are skipped.
std::vector<X509Ptr> ReadCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    std::string label = name;
    const unsigned char* p = data;
    if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE") {
      X509* x = label == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len)
                                               : d2i_X509(nullptr, &p, len);
      if (x != nullptr) out.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

std::string CertificatePEM(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string SystemRootsPEM() {
  const char* env = getenv(X509_get_default_cert_file_env());
  std::string file = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  auto text = ReadFile(file);
  return text ? *text : std::string();
}

}  // namespace

Result<std::optional<CertPool>> ServerRoots(std::string_view pem) {
  if (pem.empty()) return std::optional<CertPool>();
  auto certs = ReadCertificates(pem);
  if (certs.empty()) return Fail(Errorf(ErrorCode::kInvalid, "endpoint: invalid server CA PEM"));
  CertPool pool;
  pool.pem = SystemRootsPEM();
  if (!pool.pem.empty() && pool.pem.back() != '\n') pool.pem += '\n';
  for (auto& c : certs) {
    pool.pem += CertificatePEM(c.get());
    ++pool.added;
  }
  return std::optional<CertPool>(std::move(pool));
}

Status ConfigureSSLContext(const TLSConfig& config, SSL_CTX* ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Fail(Errorf("endpoint: tls: set minimum version: {}", OpenSSLReason()));
  }
  auto chain = ReadCertificates(config.cert_pem);
  if (chain.empty()) return Fail(Errorf("endpoint: tls: no client certificate"));
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1) {
    return Fail(Errorf("endpoint: tls: client certificate: {}", OpenSSLReason()));
  }
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return Fail(Errorf("endpoint: tls: client certificate chain: {}", OpenSSLReason()));
    }
  }
  BioPtr kb = MemBio(config.key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(Errorf("endpoint: tls: client key: {}", OpenSSLReason()));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(
        Errorf("endpoint: tls: client key does not match certificate: {}", OpenSSLReason()));
  }
  if (config.roots) {
    X509_STORE* store = X509_STORE_new();
    for (auto& c : ReadCertificates(config.roots->pem)) X509_STORE_add_cert(store, c.get());
    SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail(Errorf("endpoint: tls: system roots: {}", OpenSSLReason()));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  return {};
}

Status PrepareSSL(SSL* ssl, std::string_view host_view) {
  std::string host(host_view);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return {};
  ERR_clear_error();
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Fail(Errorf("endpoint: tls: server name {}: {}", host, OpenSSLReason()));
  }
  return {};
}

}  // namespace nv::endpoint
