#include "nginxrender/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "nginxrender/tree_internal.h"

namespace nv::nginxrender {
namespace {

std::atomic<SwitchStepHook> g_step_hook{nullptr};

void Step(std::string_view what, const std::string& path) {
  if (auto hook = g_step_hook.load()) hook(what, path);
}

// Files that can carry the proof-of-work secret. nginx's master reads them,
// as root, before it starts the workers, which inherit what it loaded; no
// other account may read them, the workers' included, so that neither a link
// to them nor a worker serving files can hand them out.
bool CarriesSecret(std::string_view rel) {
  return rel == "lua-policy/policy.json" || rel == "lua-policy/pow_gatekeeper_config.lua";
}
constexpr mode_t kSecretMode = 0600;

struct Names {
  explicit Names(const paths::Paths& p)
      : pending(p.PendingGeneratedDir()),
        active(p.ActiveGeneratedDir()),
        old(active + ".old"),
        stash(active + ".validate-stash"),
        absent(active + ".validate-absent") {}
  std::string pending, active, old, stash;
  // Stands in for the stash while a validation runs with no live tree.
  std::string absent;
};

constexpr std::string_view kDiscardSuffix = ".discard";
constexpr std::string_view kCopySuffix = ".copying";

// 0: exists, ENOENT: missing, other: the inspection failed.
int Inspect(const std::string& path, struct stat* st = nullptr) {
  struct stat tmp {};
  if (::lstat(path.c_str(), st ? st : &tmp) == 0) return 0;
  return errno;
}

// Sets owner and group (only where they differ, so an unprivileged writer
// copying its own files needs no privilege), then the permission bits: in
// this order because a change of owner clears set-id bits.
Status SetOwnerAndMode(int fd, const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  struct stat cur {};
  if (::fstat(fd, &cur) != 0) return Fail(SysError("stat", path, errno));
  if (cur.st_uid != uid || cur.st_gid != gid) {
    if (::fchown(fd, uid, gid) != 0) return Fail(SysError("chown", path, errno));
  }
  if (::fchmod(fd, mode & 07777) != 0) return Fail(SysError("chmod", path, errno));
  return {};
}

Result<std::vector<std::string>> SortedEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

Status CopyFile(const std::string& src, const std::string& dst, bool durable) {
  Step("create", dst);
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Fail(SysError("open", src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(SysError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("copy {}: not a regular file", src), ErrorCode::kUnsupported));
  }
  // Created private and exclusive: the bytes are written only after owner,
  // group and mode are those of the source, so a secret is never readable by
  // more accounts than in the source, not even for a moment.
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::open(dst.c_str(), flags, 0600));
  if (out.get() < 0 && errno == EEXIST) {
    if (::unlink(dst.c_str()) != 0) return Fail(SysError("remove", dst, errno));
    out.reset(::open(dst.c_str(), flags, 0600));
  }
  if (out.get() < 0) return Fail(SysError("open", dst, errno));
  if (auto s = SetOwnerAndMode(out.get(), dst, st.st_uid, st.st_gid, st.st_mode); !s) return s;
  Step("write", dst);
  Status copied;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copied = Fail(SysError("read", src, errno));
      break;
    }
    if (n == 0) break;
    copied = WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), dst);
    if (!copied) break;
  }
  if (copied && durable && ::fsync(out.get()) != 0) copied = Fail(SysError("sync", dst, errno));
  // The copy's error goes before the close's.
  int rc = ::close(out.release());
  int close_errno = errno;
  if (!copied) return copied;
  if (rc != 0) return Fail(SysError("close", dst, close_errno));
  return {};
}

Status MakeDirLike(const std::string& dst, const struct stat& src) {
  Step("mkdir", dst);
  if (::mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", dst, errno));
  UniqueFd fd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", dst, errno));
  return SetOwnerAndMode(fd.get(), dst, src.st_uid, src.st_gid, src.st_mode);
}

Status CopyTreeAt(const std::string& src, const std::string& dst, bool durable) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return Fail(SysError("lstat", src, errno));
  if (S_ISREG(st.st_mode)) return CopyFile(src, dst, durable);
  if (!S_ISDIR(st.st_mode)) {
    // Links could point out of the tree; nothing the renderer writes is one.
    return Fail(Error(fmt::format("copy {}: not a regular file or directory", src),
                      ErrorCode::kUnsupported));
  }
  if (auto s = MakeDirLike(dst, st); !s) return s;
  auto names = SortedEntries(src);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    if (auto s = CopyTreeAt(src + "/" + n, dst + "/" + n, durable); !s) return s;
  }
  if (durable) return SyncDir(dst);
  return {};
}

// Removal that cannot leave half a tree under the name: the tree is renamed
// aside first, so after a crash the name holds the whole tree or nothing.
Status DiscardTree(const std::string& path) {
  std::string trash = path + std::string(kDiscardSuffix);
  if (auto s = removeAll(trash); !s) return s;
  Step("rename", path);
  if (::rename(path.c_str(), trash.c_str()) == 0) return removeAll(trash);
  if (errno == ENOENT) return {};
  return removeAll(path);
}

bool Exists(const std::string& path) { return Inspect(path) == 0; }

// Leftovers that can never be the live tree: half-removed and half-copied trees.
Status RemoveTemporaries(const Names& n) {
  for (const std::string* base : {&n.pending, &n.active, &n.old, &n.stash}) {
    for (std::string_view suffix : {kDiscardSuffix, kCopySuffix}) {
      if (auto s = removeAll(*base + std::string(suffix)); !s) return s;
    }
  }
  return {};
}

// Puts back what an interrupted validation or activation left parked. These
// states never exist between two operations that ran to their end, so every
// operation may repair them before it starts. Returns whether the live tree
// was replaced.
Result<bool> RecoverParked(const Names& n) {
  if (auto s = RemoveTemporaries(n); !s) return Fail(s.error());
  if (Exists(n.stash)) {
    // The live path holds a candidate under validation, or nothing.
    if (auto s = removeAll(n.active); !s) return Fail(s.error());
    if (auto s = renameDir(n.stash, n.active); !s) return Fail(s.error());
    if (auto s = removeAll(n.absent); !s) return Fail(s.error());
    return true;
  }
  if (Exists(n.absent)) {
    if (auto s = removeAll(n.active); !s) return Fail(s.error());
    if (auto s = removeAll(n.absent); !s) return Fail(s.error());
    return true;
  }
  int a = Inspect(n.active);
  if (a == ENOENT && Exists(n.old)) {
    // Cut short between parking the live tree and moving the new one in.
    if (auto s = renameDir(n.old, n.active); !s) return Fail(s.error());
    return true;
  }
  return false;
}

// The mode is set before the file takes its name, so a secret is never
// readable by more accounts than meant, not even for a moment.
Status WriteOne(FileWriter& files, const std::string& path, std::string_view content, mode_t mode,
                bool defer_sync = false) {
  Step("create", path);
  Step("write", path);
  WriteOptions opts;
  opts.mode = mode;
  opts.defer_sync = defer_sync;
  return files.WriteAtomic(path, content, opts);
}

bool SafeRelPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

void SetSwitchStepHook(SwitchStepHook hook) { g_step_hook.store(hook); }

Status removeAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto names = SortedEntries(path);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      if (auto s = removeAll(path + "/" + n); !s) return s;
    }
    Step("remove", path);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
      return Fail(SysError("unlinkat", path, errno));
    return {};
  }
  Step("remove", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(SysError("unlinkat", path, errno));
  return {};
}

Status copyTree(const std::string& src, const std::string& dst, bool durable) {
  return CopyTreeAt(src, dst, durable);
}

Status renameDir(const std::string& src, const std::string& dst) {
  Step("rename", src);
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  int err = errno;
  if (err != EXDEV) return Fail(SysError("rename", src + " " + dst, err));
  // Across file systems: a complete copy under a temporary name, renamed into
  // place, so dst never holds part of a tree.
  std::string tmp = dst + std::string(kCopySuffix);
  if (auto s = removeAll(tmp); !s) return s;
  if (auto s = copyTree(src, tmp, true); !s) {
    (void)removeAll(tmp);
    return s;
  }
  Step("rename", tmp);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    (void)removeAll(tmp);
    return Fail(SysError("rename", tmp + " " + dst, e));
  }
  (void)SyncDir(dst.substr(0, dst.rfind('/')));
  return DiscardTree(src);
}

Status WritePending(FileWriter& files, const paths::Paths& paths, const Artifacts& artifacts) {
  std::string pending = paths.PendingGeneratedDir();
  if (auto s = DiscardTree(pending); !s) return Fail(Wrap(s.error(), "nginxrender: clear pending"));
  for (const auto& f : artifacts.Files) {
    if (!SafeRelPath(f.Path)) {
      return Fail(
          Errorf(ErrorCode::kInvalid, "nginxrender: write {}: path leaves the tree", f.Path));
    }
    std::string path = pending + "/" + f.Path;
    if (auto s = MkdirAll(path.substr(0, path.rfind('/')), 0755); !s) return s;
    // One flush for the whole tree below instead of two per file: the tree
    // only counts once the switch renames it in.
    auto s = WriteOne(files, path, f.Content, CarriesSecret(f.Path) ? kSecretMode : 0644, true);
    if (!s) return Fail(Wrap(s.error(), "nginxrender: write {}", f.Path));
  }
  if (auto s = SyncFilesystem(pending); !s)
    return Fail(Wrap(s.error(), "nginxrender: flush pending"));
  return {};
}

Status WithPendingIncludes(FileWriter& files, const paths::Paths& paths,
                           const std::function<Status()>& check) {
  if (!check) return Fail(Errorf(ErrorCode::kInvalid, "nginxrender: WithPendingIncludes nil fn"));
  Names n(paths);
  if (int e = Inspect(n.pending); e != 0) {
    return Fail(
        Wrap(SysError("lstat", n.pending, e), "nginxrender: no pending artifacts to validate"));
  }
  // An earlier validation cut short left the live tree parked: it goes back
  // first, never discarded.
  if (auto r = RecoverParked(n); !r) {
    return Fail(Wrap(r.error(), "nginxrender: stash active for validate"));
  }
  bool had_active = Exists(n.active);
  if (had_active) {
    if (auto s = renameDir(n.active, n.stash); !s) {
      return Fail(Wrap(s.error(), "nginxrender: stash active for validate"));
    }
  } else {
    // Marks the live path as holding only a candidate until it is removed.
    if (auto s = MkdirAll(paths.ActiveDir(), 0755); !s) {
      return Fail(Wrap(s.error(), "nginxrender: stash active for validate"));
    }
    if (auto s = WriteOne(files, n.absent, "", 0600); !s) {
      return Fail(Wrap(s.error(), "nginxrender: stash active for validate"));
    }
  }
  auto put_back = [&]() -> Status {
    if (auto s = removeAll(n.active); !s) return s;
    if (had_active) return renameDir(n.stash, n.active);
    return removeAll(n.absent);
  };
  if (auto s = copyTree(n.pending, n.active, false); !s) {
    (void)put_back();
    return Fail(Wrap(s.error(), "nginxrender: expose pending for validate"));
  }
  Status checked = check();
  Status restored = put_back();
  if (!checked) return checked;
  if (!restored) return Fail(Wrap(restored.error(), "nginxrender: restore active after validate"));
  return {};
}

Status Activate(const paths::Paths& paths) {
  Names n(paths);
  if (int e = Inspect(n.pending); e != 0) {
    return Fail(
        Wrap(SysError("lstat", n.pending, e), "nginxrender: no pending artifacts to activate"));
  }
  if (auto s = MkdirAll(paths.ActiveDir(), 0755); !s) return s;
  if (auto r = RecoverParked(n); !r) return Fail(Wrap(r.error(), "nginxrender: stash active"));
  (void)DiscardTree(n.old);
  bool had_active = Exists(n.active);
  if (had_active) {
    if (auto s = renameDir(n.active, n.old); !s)
      return Fail(Wrap(s.error(), "nginxrender: stash active"));
  }
  if (auto s = renameDir(n.pending, n.active); !s) {
    // Whatever stands at the live path now is not the previous tree.
    (void)DiscardTree(n.active);
    if (had_active) (void)renameDir(n.old, n.active);
    return Fail(Wrap(s.error(), "nginxrender: activate"));
  }
  return {};
}

Status CommitActivate(const paths::Paths& paths) {
  Names n(paths);
  if (auto s = DiscardTree(n.old); !s) return Fail(Wrap(s.error(), "nginxrender: commit activate"));
  return {};
}

Result<bool> RestorePreviousActive(const paths::Paths& paths) {
  Names n(paths);
  if (int e = Inspect(n.old); e != 0) {
    if (e == ENOENT) return false;
    return Fail(Wrap(SysError("lstat", n.old, e), "nginxrender: restore previous"));
  }
  (void)DiscardTree(n.active);
  if (auto s = renameDir(n.old, n.active); !s) {
    return Fail(Wrap(s.error(), "nginxrender: restore previous"));
  }
  return true;
}

Result<bool> RecoverInterruptedSwitch(const paths::Paths& paths, bool live_committed) {
  Names n(paths);
  auto parked = RecoverParked(n);
  if (!parked) return Fail(Wrap(parked.error(), "nginxrender: recover switch"));
  if (live_committed) {
    if (auto s = CommitActivate(paths); !s)
      return Fail(Wrap(s.error(), "nginxrender: recover switch"));
    return *parked;
  }
  // An activation that was never committed: the previous tree is the last
  // one that was.
  auto restored = RestorePreviousActive(paths);
  if (!restored) return Fail(Wrap(restored.error(), "nginxrender: recover switch"));
  return *parked || *restored;
}

}  // namespace nv::nginxrender
