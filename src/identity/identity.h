// The node's credentials in their fixed places under the configuration root:
// its private key and certificate chain for mutual TLS, the certificate's
// expiry, and the control plane's Ed25519 key that every bundle is verified
// with. Enrolment writes them; the agent only reads them, and the paths in
// endpoint.yaml are not consulted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/host.h"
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

// ---- What enrolment creates ----

// A new ECDSA P-256 key from the system's secure random source.
Result<crypto::Pkey> GenerateKey();

// The key as PKCS #8 in a PEM block "PRIVATE KEY".
Result<std::string> MarshalPrivateKeyPEM(const EVP_PKEY* key);

// A PEM "CERTIFICATE REQUEST" signed with key (ECDSA with SHA-256): subject
// organisation "Norvale Node" and common name host_name, nothing else.
Result<std::string> CreateCSRPEM(const EVP_PKEY* key, std::string_view host_name);

// One file of the node's identity: where it goes, its bytes and the mode it
// gets when it is created.
struct IdentityFile {
  std::string path;
  std::string bytes;
  mode_t mode = 0644;
};

// node.key (0600) for the PEM of a private key.
IdentityFile PrivateKeyFile(const paths::Paths& p, std::string key_pem);

// node.crt, ca.crt and trust/endpoint.pub (0644 each), in that order, each
// ended by a newline (an empty text becomes a single newline).
std::vector<IdentityFile> ServerMaterialFiles(const paths::Paths& p, std::string_view node_cert,
                                              std::string_view ca_cert,
                                              std::string_view endpoint_key);

// Creates <etc>/identity, then <etc>/trust (0700, missing parents too);
// "mkdir DIR: ..." on failure.
Status EnsureDirs(const paths::Paths& p);

// Writes node.key (0600, replaced whole) after creating <etc>/identity (0700).
Status SavePrivateKey(FileWriter& files, const paths::Paths& p, std::string_view key_pem);

// Writes the ServerMaterialFiles after creating <etc>/identity (0700) and
// <etc>/trust (0755) when missing; the first failure is returned.
Status SaveServerMaterial(FileWriter& files, const paths::Paths& p, std::string_view node_cert,
                          std::string_view ca_cert, std::string_view endpoint_key);

// The machine id: the first of files whose content, trimmed, is not empty;
// else 32 random lower-case hex digits; "unknown" when randomness fails.
std::string MachineID(const std::vector<std::string>& files = {"/etc/machine-id",
                                                               "/var/lib/dbus/machine-id"});

}  // namespace nv::identity
