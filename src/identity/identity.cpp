#include "identity/identity.h"

#include <sys/stat.h>

#include "base/files.h"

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
