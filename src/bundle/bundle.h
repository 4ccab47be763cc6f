// The configuration bundle as the control plane sends it and as the node
// keeps it: the check that it is genuine (an Ed25519 signature over its
// canonical JSON, and a version that is the digest of the same bytes) and the
// files under <var>/bundles holding every accepted version and the one in
// force. Nothing here applies anything.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/host.h"
#include "paths/paths.h"

namespace nv::bundle {

// The wire form in the configuration reply and the file form on disk.
struct SignedConfig {
  std::string config_version;  // "sha256:" + 64 lower-case hex digits of the canonical bytes
  std::string bundle;          // the document's raw JSON text; empty when absent
  std::string signature;       // standard base64 of the 64-byte Ed25519 signature
  std::string issued_at;       // carried and stored, neither signed nor checked
};

// Nil when the bundle is genuine. The checks run in this order and the first
// failure is returned: canonical form ("bundle: canonicalize: ..."),
// signature encoding ("bundle: bad signature encoding: ..."), the signature
// itself ("bundle: signature verification failed"), the version ("bundle:
// config_version mismatch: got X, computed Y"). public_key is the 32-byte
// Ed25519 key; issued_at is ignored.
Status Verify(std::string_view config_version, std::string_view bundle, std::string_view signature,
              std::string_view issued_at, std::string_view public_key);

// Decodes a SignedConfig document, keeping the bundle's bytes as received.
Result<SignedConfig> Decode(std::string_view json);

// The stored form: indented by two spaces, members in the record's order,
// the bundle re-indented with its key order, numbers and values untouched
// (so its canonical form, signature and version still hold). No trailing
// line feed.
Result<std::string> Encode(const SignedConfig& sc);

// <var>/bundles/ + the version with every ":" and "/" replaced by "_" + ".json".
std::string VersionedPath(const paths::Paths& p, std::string_view version);

// Bundles carry private keys (certificates[].key_pem): the store is root's
// alone, the directory 0700 and every file in it 0600.
inline constexpr mode_t kStoreDirMode = 0700;
inline constexpr mode_t kStoreFileMode = 0600;

// Writes the versioned file, then current.json, each replaced through a
// temporary file so that a reader (or a crash) never leaves one
// half-written; returns the versioned path. A failed versioned write leaves
// current.json untouched.
Result<std::string> Store(FileWriter& files, const paths::Paths& p, const SignedConfig& sc);

// True when the version is valid and its versioned file exists and is not a
// directory; an empty version is false without touching the disk.
bool HasVersion(const paths::Paths& p, std::string_view version);

// Makes a stored version the current one (same bytes), once the stored
// file has decoded, holds that version and verified against public_key (the
// control plane's 32-byte Ed25519 key); otherwise current.json stays.
Status Restore(FileWriter& files, const paths::Paths& p, std::string_view version,
               std::string_view public_key);

// Brings a store that older versions left readable to the private modes: the
// directory and every regular file in it (links are not followed). A missing
// store is no error; every file is tried and the first error is returned.
Status SecureStore(const paths::Paths& p);

// Reads and decodes current.json; it does not verify it.
Result<SignedConfig> LoadCurrent(const paths::Paths& p);

}  // namespace nv::bundle
