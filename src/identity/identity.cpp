#include "identity/identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/text.h"

namespace nv::identity {

bool HasIdentity(const paths::Paths& p) {
  for (const std::string& path : {p.NodeKey(), p.NodeCert(), p.CACert(), p.EndpointPub()}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
  }
  return true;
}

Result<crypto::KeyPair> LoadClientCertificate(const paths::Paths& p) {
  auto cert = ReadFile(p.NodeCert());
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(p.NodeKey());
  if (!key) return Fail(key.error());
  return crypto::LoadX509KeyPair(*cert, *key);
}

Result<std::string> LoadEndpointPublicKey(const paths::Paths& p) {
  auto text = ReadFile(p.EndpointPub());
  return ParseEndpointPublicKeyPEM(text ? *text : std::string());
}

Result<std::string> ParseEndpointPublicKeyPEM(std::string_view pem) {
  auto block = crypto::DecodePem(pem);
  if (!block) {
    return Fail(Error("identity: invalid endpoint public key PEM", ErrorCode::kInvalid));
  }
  auto key = crypto::ParsePkixPublicKey(block->bytes);
  if (!key) return Fail(key.error());
  if (!crypto::IsEd25519(key->get())) {
    return Fail(Errorf(ErrorCode::kInvalid, "identity: endpoint public key is {}, want ed25519",
                       crypto::KeyKindName(key->get(), false)));
  }
  return crypto::Ed25519RawPublic(key->get());
}

Result<int64_t> NodeCertExpiry(const paths::Paths& p) {
  auto text = ReadFile(p.NodeCert());
  if (!text) return Fail(text.error());
  auto block = crypto::DecodePem(*text);
  if (!block) return Fail(Error("identity: invalid node certificate PEM", ErrorCode::kInvalid));
  auto cert = crypto::ParseCertificateDer(block->bytes);
  if (!cert) return Fail(cert.error());
  return crypto::CertificateNotAfterUnix(cert->get());
}

}  // namespace nv::identity

namespace nv::identity {

namespace {

std::string WithTrailingNewline(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

Status MkdirWithParents(const std::string& dir, mode_t mode) {
  std::string clean = std::filesystem::path(dir).lexically_normal().string();
  if (auto s = MkdirAll(clean, mode); !s) return Fail(Wrap(s.error(), "mkdir {}", clean));
  return {};
}

}  // namespace

Result<crypto::Pkey> GenerateKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) {
    return Fail(Errorf("identity: generate P-256 key: {}", crypto::LastOpenSSLError()));
  }
  return crypto::Pkey(key);
}

Result<std::string> MarshalPrivateKeyPEM(const EVP_PKEY* key) { return crypto::PrivateKeyPem(key); }

Result<std::string> CreateCSRPEM(const EVP_PKEY* key, std::string_view host_name) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req) return Fail(Errorf("identity: CSR: {}", crypto::LastOpenSSLError()));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  const std::string cn(host_name);
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // Organisation before common name: the order peers expect in the subject.
  if (X509_REQ_set_version(req.get(), 0) != 1 || !add("O", "Norvale Node") ||
      (!cn.empty() && !add("CN", cn)) ||
      X509_REQ_set_pubkey(req.get(), const_cast<EVP_PKEY*>(key)) != 1 ||
      X509_REQ_sign(req.get(), const_cast<EVP_PKEY*>(key), EVP_sha256()) <= 0) {
    return Fail(Errorf("identity: CSR: {}", crypto::LastOpenSSLError()));
  }
  crypto::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    return Fail(Errorf("identity: CSR: {}", crypto::LastOpenSSLError()));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

IdentityFile PrivateKeyFile(const paths::Paths& p, std::string key_pem) {
  return IdentityFile{p.NodeKey(), std::move(key_pem), 0600};
}

std::vector<IdentityFile> ServerMaterialFiles(const paths::Paths& p, std::string_view node_cert,
                                              std::string_view ca_cert,
                                              std::string_view endpoint_key) {
  return {{p.NodeCert(), WithTrailingNewline(node_cert), 0644},
          {p.CACert(), WithTrailingNewline(ca_cert), 0644},
          {p.EndpointPub(), WithTrailingNewline(endpoint_key), 0644}};
}

Status EnsureDirs(const paths::Paths& p) {
  for (const std::string& dir : {p.IdentityDir(), p.TrustDir()}) {
    if (auto s = MkdirWithParents(dir, 0700); !s) return s;
  }
  return {};
}

Status SavePrivateKey(FileWriter& files, const paths::Paths& p, std::string_view key_pem) {
  if (auto s = MkdirWithParents(p.IdentityDir(), 0700); !s) return s;
  IdentityFile f = PrivateKeyFile(p, std::string(key_pem));
  return files.WriteAtomic(f.path, f.bytes, f.mode);
}

Status SaveServerMaterial(FileWriter& files, const paths::Paths& p, std::string_view node_cert,
                          std::string_view ca_cert, std::string_view endpoint_key) {
  if (auto s = MkdirWithParents(p.IdentityDir(), 0700); !s) return s;
  if (auto s = MkdirWithParents(p.TrustDir(), 0755); !s) return s;
  for (const IdentityFile& f : ServerMaterialFiles(p, node_cert, ca_cert, endpoint_key)) {
    if (auto s = files.WriteAtomic(f.path, f.bytes, f.mode); !s) return s;
  }
  return {};
}

std::string MachineID(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    auto text = ReadFile(f, 4096);
    if (!text) continue;
    auto id = TrimSpace(*text);
    if (!id.empty()) return std::string(id);
  }
  auto random = crypto::RandomBytes(16);
  if (!random) return "unknown";
  return crypto::HexLower(*random);
}

}  // namespace nv::identity
