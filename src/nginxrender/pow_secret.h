// The node's own proof-of-work secret, for bundles that give none: made once
// from the system's random generator and kept in a file only root can read,
// so a restart or a re-render keeps every issued pass valid.
#pragma once

#include <string>

#include "base/error.h"
#include "base/host.h"
#include "paths/paths.h"

namespace nv::nginxrender {

// "<var>/state/pow_secret".
std::string PowSecretFile(const paths::Paths& paths);

// The secret stored at path; when the file is missing or holds no secret, a
// new one (64 hex digits) is written there with mode 0600 first. An existing
// file is brought back to 0600. The secret never appears in an error text.
Result<std::string> EnsurePowSecret(FileWriter& files, const std::string& path);

}  // namespace nv::nginxrender
