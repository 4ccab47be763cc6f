#include "apply/certs.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "bundle/bundle.h"

namespace nv::apply {
namespace {

std::string WithNewline(const std::string& s) {
  if (!s.empty() && s.back() == '\n') return s;
  return s + "\n";
}

}  // namespace

Result<std::optional<certpolicy::Certificates>> loadCerts(const std::string& bundle_path) {
  auto raw = ReadFile(bundle_path);
  if (!raw) return Fail(Wrap(raw.error(), "read bundle {}", bundle_path));
  auto sc = bundle::Decode(*raw);
  if (!sc) return Fail(Wrap(sc.error(), "decode bundle {}", bundle_path));
  return certpolicy::Parse(sc->bundle);
}

void CertInstall::Remember(const std::string& path, bool key) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto bytes = ReadFile(path);
  if (!bytes) return;
  undo.saved_.push_back({path, std::move(*bytes), static_cast<mode_t>(st.st_mode & 07777), key});
}

Status CertUndo::Restore() {
  Status first;
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    Status s = it->key ? WriteFileAtomic(it->path, it->bytes, 0600)
                       : WriteFileAtomic(it->path, it->bytes, it->mode);
    if (!s && first) first = s;
  }
  saved_.clear();
  return first;
}

CertInstall installCerts(const std::string& certs_dir,
                         const std::optional<certpolicy::Certificates>& certs) {
  CertInstall r;
  if (!certs || certs->items.empty()) return r;
  if (auto s = MkdirAll(certs_dir, 0755); !s) {
    r.error = s.error();
    return r;
  }
  for (const auto& c : certs->items) {
    if (!c.Valid()) {
      r.error = Errorf("cert {}: invalid or incomplete material", Quote(c.name));
      return r;
    }
    std::string crt = JoinPath({certs_dir, c.name + ".crt"});
    std::string key = JoinPath({certs_dir, c.name + ".key"});
    r.Remember(crt, false);
    if (auto s = WriteFileInPlace(crt, WithNewline(c.cert_pem), 0644); !s) {
      r.error = Wrap(s.error(), "cert {}: write cert", Quote(c.name));
      return r;
    }
    r.Remember(key, true);
    if (auto s = WriteFileAtomic(key, WithNewline(c.key_pem), 0600); !s) {
      r.error = Wrap(s.error(), "cert {}: write key", Quote(c.name));
      return r;
    }
    r.installed.push_back(c.name);
  }
  return r;
}

}  // namespace nv::apply
