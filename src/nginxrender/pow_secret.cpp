#include "nginxrender/pow_secret.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace nv::nginxrender {

std::string PowSecretFile(const paths::Paths& paths) {
  return JoinPath({paths.StateDir(), "pow_secret"});
}

Result<std::string> EnsurePowSecret(FileWriter& files, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
      return Fail(SysError("nginxrender: chmod", path, errno));
    }
    auto text = ReadFile(path);
    if (!text) return Fail(Wrap(text.error(), "nginxrender: read proof-of-work secret"));
    std::string secret(TrimSpace(*text));
    if (!secret.empty()) return secret;
  } else if (errno != ENOENT) {
    return Fail(SysError("nginxrender: stat", path, errno));
  }
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return Fail(Wrap(bytes.error(), "nginxrender: proof-of-work secret"));
  std::string secret = crypto::HexLower(*bytes);
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) {
    if (auto st2 = MkdirAll(dir, 0700); !st2) {
      return Fail(Wrap(st2.error(), "nginxrender: proof-of-work secret directory"));
    }
  }
  if (auto w = files.WriteAtomic(path, secret + "\n", 0600); !w) {
    return Fail(Wrap(w.error(), "nginxrender: write proof-of-work secret"));
  }
  return secret;
}

}  // namespace nv::nginxrender
