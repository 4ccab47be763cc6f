#include "apply/certs.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "bundle/bundle.h"

namespace nv::apply {
namespace {

std::string WithNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') return std::string(s);
  return std::string(s) + "\n";
}

// An existing certificate file passes on its owner and mode; a link at path
// is replaced rather than written through.
Status WriteCertFile(FileWriter& files, const std::string& path, std::string_view pem) {
  WriteOptions opts;
  opts.mode = 0644;
  opts.keep_owner_and_mode = true;
  return files.WriteAtomic(path, WithNewline(pem), opts);
}

// Never readable by others, not even for a moment, whatever mode an earlier
// file had.
Status WriteKeyFile(FileWriter& files, const std::string& path, std::string_view pem) {
  return files.WriteAtomic(path, WithNewline(pem), 0600);
}

}  // namespace

Result<std::optional<certpolicy::Certificates>> loadCerts(const std::string& bundle_path) {
  auto raw = ReadFile(bundle_path);
  if (!raw) return Fail(Wrap(raw.error(), "read bundle {}", bundle_path));
  auto sc = bundle::Decode(*raw);
  if (!sc) return Fail(Wrap(sc.error(), "decode bundle {}", bundle_path));
  return certpolicy::Parse(sc->bundle);
}

Result<PriorEntry> notePrior(const std::string& path) {
  PriorEntry e;
  e.path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return e;
    return Fail(SysError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", path, errno));
    target.resize(static_cast<std::size_t>(n));
    e.kind = PriorEntry::Kind::kLink;
    e.bytes = std::move(target);
    return e;
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: neither a file nor a link", path));
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  e.kind = PriorEntry::Kind::kFile;
  e.bytes = std::move(*bytes);
  e.mode = static_cast<mode_t>(st.st_mode & 07777);
  return e;
}

Status restorePrior(FileWriter& files, const PriorEntry& prior, bool key) {
  switch (prior.kind) {
    case PriorEntry::Kind::kAbsent:
      return {};
    case PriorEntry::Kind::kFile:
      return files.WriteAtomic(prior.path, prior.bytes, key ? 0600 : prior.mode);
    case PriorEntry::Kind::kLink:
      break;
  }
  // The link itself comes back, made aside and renamed into place.
  // One writer at a time (the agent's main loop), so a fixed name will do.
  const std::string tmp = prior.path + ".restore-link";
  (void)::unlink(tmp.c_str());
  if (::symlink(prior.bytes.c_str(), tmp.c_str()) != 0) {
    return Fail(SysError("symlink", tmp, errno));
  }
  if (::rename(tmp.c_str(), prior.path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", prior.path, e));
  }
  return SyncDir(DirOf(prior.path));
}

Status writeCertPairSafely(FileWriter& files, const std::string& crt_path,
                           std::string_view cert_pem, const std::string& key_path,
                           std::string_view key_pem) {
  if (auto s = WriteCertFile(files, crt_path, cert_pem); !s) return s;
  return WriteKeyFile(files, key_path, key_pem);
}

Status CertUndo::Restore(FileWriter& files) {
  Status first;
  for (const Saved& s : saved_) {
    Status r = restorePrior(files, s.prior, s.key);
    if (!r && first) first = r;
  }
  saved_.clear();
  return first;
}

CertInstall installCerts(FileWriter& files, const std::string& certs_dir,
                         const std::optional<certpolicy::Certificates>& certs,
                         const CertUndoKeeper& keep) {
  CertInstall r;
  if (!certs || certs->items.empty()) return r;
  if (auto s = MkdirAll(certs_dir, 0755); !s) {
    r.error = s.error();
    return r;
  }
  // Everything the run will replace is noted before the first write, so
  // the undo can be kept somewhere a crash does not take it.
  std::set<std::string> noted;
  for (const auto& c : certs->items) {
    if (!c.Valid()) break;
    if (!noted.insert(c.name).second) continue;
    for (bool key : {false, true}) {
      auto prior = notePrior(JoinPath({certs_dir, c.name + (key ? ".key" : ".crt")}));
      if (!prior) {
        r.error = Wrap(prior.error(), "cert {}: note the file it replaces", Quote(c.name));
        return r;
      }
      r.undo.Add({std::move(*prior), key});
    }
  }
  if (keep && !r.undo.empty()) {
    if (auto s = keep(r.undo); !s) {
      r.error = Wrap(s.error(), "keep certificate undo");
      return r;
    }
  }
  for (const auto& c : certs->items) {
    if (!c.Valid()) {
      r.error = Errorf("cert {}: invalid or incomplete material", Quote(c.name));
      return r;
    }
    std::string crt = JoinPath({certs_dir, c.name + ".crt"});
    std::string key = JoinPath({certs_dir, c.name + ".key"});
    // What the certificate replaces now, which for a name met twice is the
    // earlier item's, not the one the undo holds.
    auto before = notePrior(crt);
    if (!before) {
      r.error = Wrap(before.error(), "cert {}: note the file it replaces", Quote(c.name));
      return r;
    }
    if (auto s = WriteCertFile(files, crt, c.cert_pem); !s) {
      r.error = Wrap(s.error(), "cert {}: write cert", Quote(c.name));
      return r;
    }
    if (auto s = WriteKeyFile(files, key, c.key_pem); !s) {
      r.error = Wrap(s.error(), "cert {}: write key", Quote(c.name));
      if (before->kind == PriorEntry::Kind::kAbsent) {
        r.cut = ::unlink(crt.c_str()) != 0 && errno != ENOENT;
      } else {
        r.cut = !restorePrior(files, *before, false);
      }
      return r;
    }
    r.installed.push_back(c.name);
  }
  return r;
}

}  // namespace nv::apply
