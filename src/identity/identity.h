// The node's credentials in their fixed places under the configuration root:
// its private key and certificate chain for mutual TLS, the certificate's
// expiry, and the control plane's Ed25519 key that every bundle is verified
// with. Enrolment writes them; the agent only reads them, and the paths in
// endpoint.yaml are not consulted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "paths/paths.h"

namespace nv::identity {

// True when node.key, node.crt, ca.crt and trust/endpoint.pub all exist
// (checked in that order; a directory in a file's place counts as present).
bool HasIdentity(const paths::Paths& p);

// The TLS key pair from node.crt (the node's certificate first) and node.key;
// the key must belong to the first certificate.
Result<crypto::KeyPair> LoadClientCertificate(const paths::Paths& p);

// The control plane's 32-byte Ed25519 key from trust/endpoint.pub. A file
// that cannot be read counts as empty content.
Result<std::string> LoadEndpointPublicKey(const paths::Paths& p);

// The first PEM block of pem, whatever its label, as a PKIX Ed25519 key.
Result<std::string> ParseEndpointPublicKeyPEM(std::string_view pem);

// The not-after time of the first certificate in node.crt, Unix seconds.
Result<int64_t> NodeCertExpiry(const paths::Paths& p);

}  // namespace nv::identity
