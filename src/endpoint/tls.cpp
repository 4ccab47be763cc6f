#include "endpoint/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/crypto.h"
#include "base/files.h"

namespace nv::endpoint {
namespace {

// The certificates of a PEM text in order, as a pool takes them: blocks
// labelled CERTIFICATE that parse; everything else is skipped.
std::vector<crypto::X509Ptr> ReadCertificates(std::string_view pem) {
  std::vector<crypto::X509Ptr> out;
  for (auto& block : crypto::DecodeAllPem(pem)) {
    if (block.type != "CERTIFICATE") continue;
    if (auto cert = crypto::ParseCertificateDer(block.bytes)) out.push_back(std::move(*cert));
  }
  ERR_clear_error();
  return out;
}

std::string CertificatePEM(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return "";
  std::string out =
      crypto::EncodePem("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return out;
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
    return Fail(Errorf("endpoint: tls: set minimum version: {}", crypto::LastOpenSSLError()));
  }
  auto pair = crypto::LoadX509KeyPair(config.cert_pem, config.key_pem);
  if (!pair) return Fail(Wrap(pair.error(), "endpoint: tls: client certificate"));
  if (SSL_CTX_use_certificate(ctx, pair->chain[0].get()) != 1) {
    return Fail(Errorf("endpoint: tls: client certificate: {}", crypto::LastOpenSSLError()));
  }
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < pair->chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, pair->chain[i].get()) != 1) {
      return Fail(
          Errorf("endpoint: tls: client certificate chain: {}", crypto::LastOpenSSLError()));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair->key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(Errorf("endpoint: tls: client key: {}", crypto::LastOpenSSLError()));
  }
  if (config.roots) {
    X509_STORE* store = X509_STORE_new();
    for (auto& c : ReadCertificates(config.roots->pem)) X509_STORE_add_cert(store, c.get());
    SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail(Errorf("endpoint: tls: system roots: {}", crypto::LastOpenSSLError()));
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
    return Fail(Errorf("endpoint: tls: server name {}: {}", host, crypto::LastOpenSSLError()));
  }
  return {};
}

}  // namespace nv::endpoint
