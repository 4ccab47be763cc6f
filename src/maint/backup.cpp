#include "maint/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/handler.h"
#include "commands/payloads.h"
#include "commands/tables.h"

namespace nv::maint {

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

bool UnderOrAt(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

Error ArchiveError(archive* a, std::string_view op, std::string_view path) {
  const char* msg = archive_error_string(a);
  return Errorf("{} {}: {}", op, path, msg != nullptr ? msg : "archive error");
}

// ---- writing ----

// Owner and group names of the entries, looked up once per id.
class OwnerNames {
 public:
  const std::string& User(uid_t uid) {
    auto [it, added] = users_.try_emplace(uid);
    if (added) {
      std::array<char, 4096> buf{};
      passwd pw{};
      passwd* found = nullptr;
      if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        it->second = found->pw_name;
      }
    }
    return it->second;
  }
  const std::string& Group(gid_t gid) {
    auto [it, added] = groups_.try_emplace(gid);
    if (added) {
      std::array<char, 4096> buf{};
      group gr{};
      group* found = nullptr;
      if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        it->second = found->gr_name;
      }
    }
    return it->second;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

class TreeArchiver {
 public:
  TreeArchiver(archive* a, std::string archive_path, const std::vector<std::string>& excluded,
               const ArchiveOptions& opts)
      : a_(a), archive_path_(std::move(archive_path)), entry_(archive_entry_new()), opts_(opts) {
    for (const std::string& x : excluded) excluded_.push_back(CleanPath(x));
  }

  // Whether the walk stopped at a file that changed while it was read.
  bool changed() const { return changed_; }

  // Walks one source whose top (a link included) is the already opened fd.
  Status Walk(const std::string& path, int fd, const struct stat& st) {
    if (Excluded(path)) return {};
    if (S_ISDIR(st.st_mode)) {
      if (auto s = Header(path, st); !s) return s;
      return WalkDir(path, fd);
    }
    if (S_ISREG(st.st_mode)) {
      if (auto s = Header(path, st); !s) return s;
      return Content(path, fd, st);
    }
    return {};  // links, devices, sockets and pipes are left out
  }

 private:
  bool Excluded(std::string_view path) const {
    return std::any_of(excluded_.begin(), excluded_.end(),
                       [&](const std::string& x) { return UnderOrAt(path, x); });
  }

  Status Header(const std::string& path, const struct stat& st) {
    archive_entry_clear(entry_.get());
    archive_entry_copy_pathname(entry_.get(), path.c_str());
    archive_entry_set_filetype(entry_.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry_.get(), st.st_mode & 07777);
    archive_entry_set_uid(entry_.get(), st.st_uid);
    archive_entry_set_gid(entry_.get(), st.st_gid);
    archive_entry_copy_uname(entry_.get(), names_.User(st.st_uid).c_str());
    archive_entry_copy_gname(entry_.get(), names_.Group(st.st_gid).c_str());
    archive_entry_set_mtime(entry_.get(), st.st_mtime, 0);
    archive_entry_set_size(entry_.get(), S_ISREG(st.st_mode) ? st.st_size : 0);
    if (archive_write_header(a_, entry_.get()) != ARCHIVE_OK) {
      return Fail(ArchiveError(a_, "write", archive_path_));
    }
    return {};
  }

  // The header already promised st.st_size bytes: a file that is shorter by
  // then, longer, or rewritten (another modification time) would go into the
  // archive torn, so it stops the walk instead.
  Status Content(const std::string& path, int fd, const struct stat& st) {
    if (opts_.before_read) opts_.before_read(path);
    std::vector<char> buf(kCopyBuffer);
    off_t left = st.st_size;
    while (left > 0) {
      const ssize_t n =
          ::read(fd, buf.data(), static_cast<std::size_t>(std::min<off_t>(left, kCopyBuffer)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", path, errno));
      }
      if (n == 0) return Changed(path);
      if (archive_write_data(a_, buf.data(), static_cast<std::size_t>(n)) < 0) {
        return Fail(ArchiveError(a_, "write", archive_path_));
      }
      left -= n;
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0) return Fail(SysError("stat", path, errno));
    if (now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
      return Changed(path);
    }
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) {
      return Fail(ArchiveError(a_, "write", archive_path_));
    }
    return {};
  }

  Status Changed(const std::string& path) {
    changed_ = true;
    return Fail(Errorf("backup: {} changed while it was archived", path));
  }

  Status WalkDir(const std::string& path, int dir_fd) {
    // fdopendir owns the descriptor it is given: hand it a copy.
    const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Fail(SysError("open", path, errno));
    DIR* d = ::fdopendir(dup_fd);
    if (d == nullptr) {
      const int e = errno;
      ::close(dup_fd);
      return Fail(SysError("open", path, e));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    if (errno != 0) return Fail(SysError("readdirent", path, errno));
    dir.reset();
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
      const std::string child = path == "/" ? "/" + name : path + "/" + name;
      if (Excluded(child)) continue;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return Fail(SysError("lstat", child, errno));
      }
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      // O_NONBLOCK: should the name have become a pipe since, opening it
      // must not hang the backup.
      UniqueFd fd(::openat(dir_fd, name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (!fd.valid()) {
        if (errno == ENOENT) continue;
        return Fail(SysError("open", child, errno));
      }
      if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", child, errno));
      if (auto s = Walk(child, fd.get(), st); !s) return s;
    }
    return {};
  }

  archive* a_;
  std::string archive_path_;
  std::vector<std::string> excluded_;
  std::unique_ptr<archive_entry, EntryDeleter> entry_;
  const ArchiveOptions& opts_;
  bool changed_ = false;
  OwnerNames names_;
};

// ---- restoring ----

// One place a backup may write to: an open directory and the cleaned path
// that names it. Descends by single names under descriptors, never through a
// symbolic link; remembers the last directory reached, since archive entries
// come grouped by directory.
class RestoreRoot {
 public:
  explicit RestoreRoot(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // The directory rel (relative to the root, "" for the root itself),
  // created with mode where missing.
  Result<int> Dir(const std::string& rel, mode_t mode) {
    if (auto s = OpenRoot(mode); !s) return Fail(s.error());
    if (rel.empty()) return root_.get();
    if (last_.valid() && rel == last_rel_) return last_.get();
    UniqueFd cur;
    int at = root_.get();
    std::string walked = dir_;
    std::size_t pos = 0;
    while (pos <= rel.size()) {
      std::size_t slash = rel.find('/', pos);
      if (slash == std::string::npos) slash = rel.size();
      const std::string name = rel.substr(pos, slash - pos);
      walked += "/" + name;
      auto next = OpenDirAt(at, name, walked, mode);
      if (!next) return Fail(next.error());
      cur = std::move(*next);
      at = cur.get();
      pos = slash + 1;
    }
    last_ = std::move(cur);
    last_rel_ = rel;
    return last_.get();
  }

  // Flushes what was written below the root.
  void Sync() {
    if (root_.valid()) ::syncfs(root_.get());
  }

 private:
  Status OpenRoot(mode_t mode) {
    if (root_.valid()) return {};
    // The root itself may be a link the operator set up (a configuration
    // root on another volume); below it nothing is followed.
    UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
      if (auto s = MkdirAll(DirOf(dir_), 0755); !s) return s;
      if (::mkdir(dir_.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(SysError("mkdir", dir_, errno));
      }
      fd.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd.valid()) return Fail(SysError("open", dir_, errno));
    root_ = std::move(fd);
    return {};
  }

  static Result<UniqueFd> OpenDirAt(int at, const std::string& name, const std::string& path,
                                    mode_t mode) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(at, name.c_str(), kFlags));
    if (!fd.valid() && errno == ENOENT) {
      if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(SysError("mkdir", path, errno));
      }
      fd.reset(::openat(at, name.c_str(), kFlags));
    }
    if (!fd.valid()) return Fail(SysError("open", path, errno));
    return fd;
  }

  std::string dir_;
  UniqueFd root_;
  UniqueFd last_;
  std::string last_rel_;
};

// Replaces name (path in errors) with the entry's data. An existing regular
// file keeps its mode and owner: restoring does not change owners.
Status RestoreFile(FileWriter& files, archive* a, int dir_fd, const std::string& name,
                   const std::string& path, mode_t perm, off_t max_size) {
  struct stat old {};
  if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return Fail(SysError("open", path, EISDIR));
  } else if (errno != ENOENT) {
    return Fail(SysError("lstat", path, errno));
  }
  WriteOptions opts;
  opts.mode = perm;
  opts.dir_fd = dir_fd;
  opts.keep_owner_and_mode = true;
  return files.WriteAtomicFrom(path, opts, [&](int fd, const std::string&) -> Status {
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    off_t written = 0;
    for (;;) {
      const int r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) return {};
      if (r != ARCHIVE_OK) return Fail(Errorf("read {}: {}", path, archive_error_string(a)));
      if (offset + static_cast<la_int64_t>(size) > max_size) {
        return Fail(Errorf(ErrorCode::kTooLarge, "backup: {} holds more than its {} bytes", path,
                           max_size));
      }
      if (offset > written) {
        // A sparse region: leave a hole of the right size.
        if (::ftruncate(fd, offset) != 0) return Fail(SysError("write", path, errno));
        if (::lseek(fd, offset, SEEK_SET) < 0) return Fail(SysError("write", path, errno));
        written = offset;
      }
      if (auto s = WriteAll(fd, {static_cast<const char*>(buf), size}, path); !s) return s;
      written += static_cast<off_t>(size);
    }
  });
}

Error UnsafeEntry(std::string_view raw) {
  return Errorf(ErrorCode::kInvalid, "backup: unsafe archive entry {}", Quote(raw));
}

json::Json StringList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return v;
}

}  // namespace

Result<std::string> FreshBackupID(const std::string& dir, const std::string& id) {
  for (int n = 1; n <= 1000; ++n) {
    std::string candidate = n == 1 ? id : fmt::format("{}-{}", id, n);
    bool taken = false;
    for (const char* ext : {".tar.gz", ".json"}) {
      struct stat st {};
      const std::string path = dir + "/" + candidate + ext;
      if (::lstat(path.c_str(), &st) == 0) {
        taken = true;
      } else if (errno != ENOENT) {
        return Fail(SysError("lstat", path, errno));
      }
    }
    if (!taken) return candidate;
  }
  return Fail(Errorf("backup: no free backup id after {}", id));
}

std::string BackupID(TimePoint t) {
  const std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}Z", kBackupIDPrefix, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

ArchiveOutcome writeBackupArchive(FileWriter& files, const std::string& archive_path,
                                  const std::vector<std::string>& sources,
                                  const std::vector<std::string>& excluded,
                                  const ArchiveOptions& opts) {
  ArchiveOutcome out;
  // The archive takes its name only once whole and on disk: one cut short
  // never stands beside the others, and an archive already at the name is
  // never replaced.
  WriteOptions wopts;
  wopts.mode = 0600;
  wopts.no_replace = true;
  auto written =
      files.WriteAtomicFrom(archive_path, wopts, [&](int fd, const std::string&) -> Status {
        std::unique_ptr<archive, ArchiveWriteDeleter> a(archive_write_new());
        if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
            archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
            archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
          return Fail(ArchiveError(a.get(), "open", archive_path));
        }
        TreeArchiver tree(a.get(), archive_path, excluded, opts);
        for (const std::string& raw : sources) {
          const std::string src = CleanPath(raw);
          struct stat st {};
          if (::stat(src.c_str(), &st) != 0) continue;  // a missing source is skipped
          out.archived.push_back(src);
          if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
          UniqueFd sfd(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
          if (!sfd.valid() || ::fstat(sfd.get(), &st) != 0)
            return Fail(SysError("open", src, errno));
          if (auto s = tree.Walk(src, sfd.get(), st); !s) {
            out.changed = tree.changed();
            return s;
          }
        }
        // An archive whose end did not reach the disk cannot be restored: the
        // finishing steps count like the rest.
        if (archive_write_close(a.get()) != ARCHIVE_OK) {
          return Fail(ArchiveError(a.get(), "write", archive_path));
        }
        return {};
      });
  if (!written) out.error = written.error();
  return out;
}

Status writeManifest(FileWriter& files, const std::string& manifest_path, const BackupManifest& m) {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["id"] = m.ID;
  doc["name"] = m.Name;
  doc["created_at"] = m.CreatedAt;
  doc["size"] = m.Size;
  doc["contents"] = m.Contents.empty() ? json::OrderedJson(nullptr) : json::OrderedJson(m.Contents);
  doc["excluded"] = m.Excluded;
  auto text = json::Encode(doc, 2);
  if (!text) return Fail(text.error());
  WriteOptions opts;
  opts.mode = 0600;
  opts.no_replace = true;
  return files.WriteAtomic(manifest_path, *text, opts);
}

std::vector<BackupManifest> ListBackups(const std::string& dir) {
  std::vector<BackupManifest> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d.get())) {
    std::string_view n = de->d_name;
    if (n.size() >= 5 && n.ends_with(".json")) names.emplace_back(n);
  }
  d.reset();
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto text = ReadFile(path, 1 << 20);
    if (!text) continue;
    auto doc = json::Parse(*text);
    if (!doc || !doc->is_object()) continue;
    BackupManifest m;
    json::ObjectReader r(*doc, "BackupManifest");
    Status s = r.Get("id", &m.ID);
    if (s) s = r.Get("name", &m.Name);
    if (s) s = r.Get("created_at", &m.CreatedAt);
    if (s) s = r.Get("size", &m.Size);
    if (s) s = r.Get("contents", &m.Contents);
    if (s) s = r.Get("excluded", &m.Excluded);
    if (!s || m.ID.empty()) continue;
    out.push_back(std::move(m));
  }
  // Equal times fall back to the id so that a listing is repeatable.
  std::sort(out.begin(), out.end(), [](const BackupManifest& a, const BackupManifest& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID > b.ID;
  });
  return out;
}

std::vector<std::string> pruneBackups(const std::string& dir, int keep) {
  std::vector<std::string> removed;
  std::vector<BackupManifest> all = ListBackups(dir);
  if (keep < 0) keep = 0;
  if (all.size() <= static_cast<std::size_t>(keep)) return removed;
  for (std::size_t i = static_cast<std::size_t>(keep); i < all.size(); ++i) {
    const std::string& id = all[i].ID;
    // The manifest is outside input as far as removal goes: only names built
    // from a well-formed id, inside dir, are ever removed.
    if (!commands::kBackupIDPattern.Matches(id)) continue;
    // A manifest kept under another file name than its id names files that
    // may not exist: it counts only when something was removed.
    const bool archive_gone = ::unlink((dir + "/" + id + ".tar.gz").c_str()) == 0;
    const bool manifest_gone = ::unlink((dir + "/" + id + ".json").c_str()) == 0;
    if (archive_gone || manifest_gone) removed.push_back(id);
  }
  return removed;
}

ExtractOutcome extractBackupArchive(FileWriter& files, const std::string& archive_path,
                                    const paths::Paths& p, const RestoreLimits& limits) {
  ExtractOutcome out;
  std::int64_t total = 0;
  const std::string etc = CleanPath(p.EtcDir);
  const std::string identity = CleanPath(p.IdentityDir());
  const std::string bundle = CleanPath(p.CurrentBundle());
  RestoreRoot etc_root(etc);
  RestoreRoot bundle_root(DirOf(bundle));

  std::unique_ptr<archive, ArchiveReadDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kCopyBuffer) != ARCHIVE_OK) {
    out.error = ArchiveError(a.get(), "open", archive_path);
    return out;
  }
  auto finish = [&](std::optional<Error> e) {
    etc_root.Sync();
    bundle_root.Sync();
    out.error = std::move(e);
    return std::move(out);
  };
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return finish(ArchiveError(a.get(), "read", archive_path));
    }
    const char* raw_c = archive_entry_pathname(e);
    const std::string raw = raw_c != nullptr ? raw_c : "";
    // The stored name is judged before cleaning could hide anything.
    if (!raw.starts_with('/') || raw.find("..") != std::string::npos) {
      return finish(UnsafeEntry(raw));
    }
    const std::string clean = CleanPath(raw);
    const bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
    const bool is_file =
        archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
    RestoreRoot* root = nullptr;
    if (UnderOrAt(clean, etc) && !UnderOrAt(clean, identity)) {
      root = &etc_root;
    } else if (clean == bundle && !is_dir) {
      root = &bundle_root;
    } else {
      return finish(UnsafeEntry(raw));
    }
    if (!is_dir && !is_file) continue;  // links, devices, pipes: never restored

    const mode_t perm = archive_entry_perm(e) & 07777;
    const std::string rel = clean == root->dir() ? "" : clean.substr(root->dir().size() + 1);
    if (is_dir) {
      if (auto d = root->Dir(rel, perm); !d) return finish(d.error());
      continue;
    }
    const std::size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto dir_fd = root->Dir(parent, 0755);
    if (!dir_fd) return finish(dir_fd.error());
    // Judged on the size the entry declares, before a byte of it is written.
    const std::int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (size < 0 || size > limits.max_total_bytes - total) {
      return finish(Errorf(ErrorCode::kTooLarge,
                           "backup: {} is {} bytes: the restore would pass its limit of {} bytes",
                           clean, size, limits.max_total_bytes));
    }
    struct statvfs fs {};
    if (::fstatvfs(*dir_fd, &fs) == 0) {
      const auto free_bytes = static_cast<std::int64_t>(
          std::min<unsigned long long>(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize,
                                       std::numeric_limits<std::int64_t>::max()));
      if (free_bytes - size < limits.min_free_bytes) {
        return finish(Errorf(ErrorCode::kTooLarge,
                             "backup: {} is {} bytes: restoring it would leave less than {} "
                             "bytes free ({} free)",
                             clean, size, limits.min_free_bytes, free_bytes));
      }
    }
    total += size;
    if (auto s = RestoreFile(files, a.get(), *dir_fd, name, clean, perm, static_cast<off_t>(size));
        !s) {
      return finish(s.error());
    }
    out.restored.push_back(clean);
  }
  return finish(std::nullopt);
}

Result<std::string> ParseBackupRestorePayload(std::string_view payload) {
  auto doc = commands::ParseRequiredPayload("backup_restore", payload);
  if (!doc) return Fail(doc.error());
  BackupRestorePayload v;
  json::ObjectReader r(*doc, "BackupRestorePayload");
  if (auto s = r.Get("backup_id", &v.BackupID); !s) {
    return Fail(Wrap(s.error(), "commands: invalid backup_restore payload"));
  }
  if (!commands::kBackupIDPattern.Matches(v.BackupID)) {
    return Fail(Errorf("commands: invalid backup_id {}", Quote(v.BackupID)));
  }
  return v.BackupID;
}

commands::CommandResult BackupRun(const Context& ctx, const paths::Paths& p,
                                  std::string_view command_id, std::string_view payload,
                                  const commands::Host& host) {
  commands::Handling h(ctx, p, {"backup_run", command_id, payload}, host.Runner());
  if (h.TakenOver()) return h.Outcome();
  const std::string dir = p.BackupsDir();
  if (auto s = MkdirAll(dir, 0700); !s) return commands::Failure(s.error().message());

  auto fresh = FreshBackupID(dir, BackupID(host.Time().Now()));
  if (!fresh) return commands::Failure(fresh.error().message());
  const std::string id = *fresh;
  const std::string name = id + ".tar.gz";
  const std::string archive_path = dir + "/" + name;
  const std::string excluded = CleanPath(p.IdentityDir());
  const ArchiveOptions opts{.before_read = host.backup_before_read};
  ArchiveOutcome wrote = writeBackupArchive(host.os.files, archive_path,
                                            {p.EtcDir, p.CurrentBundle()}, {excluded}, opts);
  if (wrote.error && wrote.changed) {
    // A file caught while being rewritten is most likely whole a moment
    // later: one more pass before giving up.
    wrote = writeBackupArchive(host.os.files, archive_path, {p.EtcDir, p.CurrentBundle()},
                               {excluded}, opts);
  }
  if (wrote.error) {
    // Nothing to remove: a failed archive never took its name.
    return commands::Report().Fail("archive", *wrote.error);
  }
  struct stat st {};
  const std::int64_t size = ::stat(archive_path.c_str(), &st) == 0 ? st.st_size : 0;
  BackupManifest m{.ID = id,
                   .Name = name,
                   .CreatedAt = FormatRFC3339(host.Time().Now()),
                   .Size = size,
                   .Contents = wrote.archived,
                   .Excluded = {excluded}};
  if (auto s = writeManifest(host.os.files, dir + "/" + id + ".json", m); !s) {
    // An archive without its manifest is neither listed nor ever pruned:
    // it goes with the failed run.
    (void)::unlink(archive_path.c_str());
    return commands::Report().Fail("manifest", s.error());
  }
  std::vector<std::string> pruned = pruneBackups(dir, kBackupsKept);

  commands::Report d = commands::Report::Builtin();
  d["backup_id"] = id;
  d["name"] = name;
  d["path"] = archive_path;
  d["size"] = size;
  d["contents"] = StringList(wrote.archived);
  d["excluded"] = json::Json::array({excluded});
  d["pruned"] = StringList(pruned);
  return d.Result(true);
}

commands::CommandResult BackupRestore(const Context& ctx, const paths::Paths& p,
                                      std::string_view command_id, std::string_view payload,
                                      const commands::Host& host) {
  commands::Handling h(ctx, p, {"backup_restore", command_id, payload}, host.Runner());
  auto id = h.Payload(ParseBackupRestorePayload);
  if (!id || h.TakenOver({"NV_BACKUP_ID=" + *id})) return h.Outcome();
  commands::Report d;
  d["backup_id"] = *id;
  const std::string archive_path = p.BackupsDir() + "/" + *id + ".tar.gz";
  struct stat st {};
  if (::stat(archive_path.c_str(), &st) != 0) {
    return d.Fail(fmt::format("backup {} not found on this node", Quote(*id)));
  }
  ExtractOutcome got = extractBackupArchive(host.os.files, archive_path, p);
  // What is already back in place stays there: the control plane must know.
  d["restored"] = StringList(got.restored);
  if (got.error) return d.Fail("extract", *got.error);
  d["engine"] = "builtin";
  return d.Result(true);
}

}  // namespace nv::maint
