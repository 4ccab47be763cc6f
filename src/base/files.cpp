#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "base/text.h"

namespace nv {
namespace {

std::mutex hook_mu;
std::function<bool(const std::string&)> before_atomic_rename;

bool ContinueBeforeRename(const std::string& path) {
  std::lock_guard<std::mutex> lock(hook_mu);
  return !before_atomic_rename || before_atomic_rename(path);
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kAlnum[rng() % 36];
  return s;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", dir, errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(SysError("sync", dir, errno));
  return {};
}

namespace {

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary file beside its target, written, flushed and given its owner
// and mode, not yet renamed. Hidden (leading dot) and never named like the
// target, so readers of the directory pass over it; its name is bounded
// whatever the target's length.
class TempFile {
 public:
  ~TempFile() { Discard(); }

  Status Create(const std::string& path, const WriteOptions& opts) {
    path_ = path;
    name_ = BaseOf(path);
    if (opts.dir_fd >= 0) {
      dir_ = opts.dir_fd;
    } else {
      owned_dir_.reset(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!owned_dir_.valid()) return Fail(SysError("open", DirOf(path), errno));
      dir_ = owned_dir_.get();
    }
    struct stat old {};
    if (::fstatat(dir_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (opts.no_replace) return Fail(SysError("open", path, EEXIST));
      if (opts.keep_owner_and_mode && S_ISREG(old.st_mode)) kept_ = old;
    } else if (errno != ENOENT) {
      return Fail(SysError("lstat", path, errno));
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      temp_ = "." + name_.substr(0, 128) + ".tmp-" + RandomSuffix();
      shown_ = JoinPath({DirOf(path), temp_});
      fd_.reset(::openat(dir_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         0600));
      if (fd_.valid()) return {};
      if (errno != EEXIST) {
        temp_.clear();
        return Fail(SysError("open", shown_, errno));
      }
    }
    temp_.clear();
    return Fail(SysError("open", shown_, EEXIST));
  }

  int fd() const { return fd_.get(); }
  const std::string& shown() const { return shown_; }

  // Owner, mode and bytes on disk, then closed.
  Status Finish(const WriteOptions& opts) {
    mode_t mode = opts.mode;
    if (kept_) {
      mode = kept_->st_mode;
      // Without the privilege to give a file away the writer's own owner stays.
      if (::fchown(fd(), kept_->st_uid, kept_->st_gid) != 0 && errno != EPERM) {
        return Fail(SysError("chown", shown_, errno));
      }
    } else if (opts.group) {
      struct stat cur {};
      if (::fstat(fd(), &cur) != 0) return Fail(SysError("stat", shown_, errno));
      if (cur.st_gid != *opts.group && ::fchown(fd(), static_cast<uid_t>(-1), *opts.group) != 0) {
        return Fail(SysError("chown", shown_, errno));
      }
    }
    if (::fchmod(fd(), mode & 07777) != 0) return Fail(SysError("chmod", shown_, errno));
    if (!opts.defer_sync && ::fsync(fd()) != 0) return Fail(SysError("sync", shown_, errno));
    if (::close(fd_.release()) != 0) return Fail(SysError("close", shown_, errno));
    return {};
  }

  // Moves the file over its target; the directory is flushed by the caller.
  Status Rename(bool no_replace) {
    if (!ContinueBeforeRename(path_)) {
      return Fail(Error("write " + path_ + ": stopped before the rename", ErrorCode::kCancelled));
    }
    int rc = no_replace ? RenameNoReplace(dir_, temp_, dir_, name_)
                        : ::renameat(dir_, temp_.c_str(), dir_, name_.c_str());
    if (rc != 0) return Fail(SysError("rename", shown_ + " " + path_, errno));
    temp_.clear();
    return {};
  }

  const std::string& path() const { return path_; }

  Status SyncDirectory() {
    if (::fsync(dir_) != 0 && errno != EINVAL) return Fail(SysError("sync", DirOf(path_), errno));
    return {};
  }

  void Discard() {
    fd_.reset();
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
  }

 private:
  std::string path_, name_, temp_, shown_;
  UniqueFd owned_dir_;
  int dir_ = -1;
  UniqueFd fd_;
  std::optional<struct stat> kept_;
};

}  // namespace

int RenameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE);
}

Status WriteFileAtomicFrom(const std::string& path, const WriteOptions& opts, const FillFn& fill) {
  TempFile t;
  if (auto st = t.Create(path, opts); !st) return st;
  if (auto st = fill(t.fd(), t.shown()); !st) return st;
  if (auto st = t.Finish(opts); !st) return st;
  if (auto st = t.Rename(opts.no_replace); !st) return st;
  if (opts.defer_sync) return {};
  return t.SyncDirectory();
}

Status SyncFilesystem(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  if (::syncfs(fd.get()) != 0) return Fail(SysError("sync", path, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes, const WriteOptions& opts) {
  return WriteFileAtomicFrom(
      path, opts, [&](int fd, const std::string& tmp) { return WriteAll(fd, bytes, tmp); });
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  WriteOptions opts;
  opts.mode = mode;
  return WriteFileAtomic(path, bytes, opts);
}

struct StagedFiles::Entry {
  TempFile temp;
};

StagedFiles::StagedFiles() = default;
StagedFiles::~StagedFiles() = default;

Status StagedFiles::Add(const std::string& path, std::string_view bytes, const WriteOptions& opts) {
  if (opts.no_replace) {
    return Fail(Error("stage " + path + ": no-replace is not supported", ErrorCode::kUnsupported));
  }
  auto e = std::make_unique<Entry>();
  if (auto st = e->temp.Create(path, opts); !st) return st;
  if (auto st = WriteAll(e->temp.fd(), bytes, e->temp.shown()); !st) return st;
  if (auto st = e->temp.Finish(opts); !st) return st;
  entries_.push_back(std::move(e));
  return {};
}

Status StagedFiles::Commit() {
  std::vector<std::unique_ptr<Entry>> renamed;
  Status st;
  for (auto& e : entries_) {
    if (st = e->temp.Rename(false); !st) break;
    renamed.push_back(std::move(e));
  }
  // What was not renamed goes with the set; the directories of what was are
  // flushed whatever happened after.
  entries_.clear();
  std::set<std::string> synced;
  for (auto& e : renamed) {
    if (!synced.insert(DirOf(e->temp.path())).second) continue;
    if (auto s = e->temp.SyncDirectory(); !s && st) st = s;
  }
  return st;
}

Status WriteFileInPlace(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  if (auto st = WriteAll(fd.get(), bytes, path); !st) return st;
  if (::close(fd.release()) != 0) return Fail(SysError("close", path, errno));
  return {};
}

namespace {

Error NotRegular(const std::string& path) {
  return Error("open " + path + ": not a regular file", ErrorCode::kUnsupported);
}

// Reads what fd holds to its end; more than max_bytes is an error
// (kTooLarge). path names the file in errors.
Result<std::string> ReadWholeFd(int fd, const std::string& path, std::size_t max_bytes) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
      return Fail(Error("read " + path + ": file too large", ErrorCode::kTooLarge));
    }
    // A regular file is read straight into a string of its size: going
    // through a small buffer copied every byte once more.
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", path, errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (got < static_cast<std::size_t>(st.st_size)) return out;  // it shrank meanwhile
  }
  // What a file of unknown size holds, or what a file gained since fstat.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Fail(Error("read " + path + ": file too large", ErrorCode::kTooLarge));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  // Opening a FIFO for reading waits for a writer, and reading a device may
  // wait for ever: a node file replaced by either must not hang the agent's
  // start-up or an operator's command. O_NONBLOCK lets the open return so
  // the type can be checked; it is cleared before the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(SysError("fcntl", path, errno));
  }
  return ReadWholeFd(fd.get(), path, max_bytes);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  std::string clean = CleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", clean, ENOTDIR));
  }
  auto slash = clean.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(clean.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", clean, errno));
  }
  return {};
}

namespace {

// Who may have made a link and what it leads to: root, or this process's own
// user (the same in production, and it lets tests run unprivileged).
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The kernel's own limit on links met while resolving one path.
constexpr int kMaxLinks = 40;
// How often a walk that creates makes one component again.
constexpr int kMaxRemade = 8;

std::string JoinShown(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

std::string ParentShown(const std::string& dir) {
  if (dir == "/") return dir;
  std::size_t slash = dir.rfind('/');
  std::string_view last = dir;
  if (slash != std::string::npos) last.remove_prefix(slash + 1);
  if (dir.empty() || last == "..") return JoinShown(dir, "..");
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

// Puts the components of text before those already in rest, in order: rest
// is a stack whose back is the next component.
void PushComponents(std::string_view text, std::vector<std::string>* rest) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t slash = text.rfind('/', end - 1);
    std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) rest->emplace_back(text.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// openat and fstat of what it opened; path names the file in errors.
Result<UniqueFd> OpenStatAt(int dirfd, const std::string& name, int flags, const std::string& path,
                            struct stat* st, mode_t mode = 0) {
  UniqueFd fd(::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  if (::fstat(fd.get(), st) != 0) return Fail(SysError("stat", path, errno));
  return fd;
}

// The regular file at the end of a walk, in the directory that holds it.
struct Reached {
  UniqueFd dir;
  std::string name;
  UniqueFd node;  // an O_PATH descriptor, or the file just created
  struct stat st {};
};

// What a walk makes of a missing component: directories on the way, the
// file at the end; and where it tells what it made.
struct CreateModes {
  mode_t file;
  mode_t dir;
  MadeOnTheWay* made = nullptr;
};

// Resolves path to a regular file where a less trusted user may have written
// on the way: every component is opened under its parent's descriptor
// without following links, so the links checked are the links followed. A
// symbolic link is followed only when root (or this process's own user) made
// it and owns what it leads to. With create, a missing directory is made
// under its parent's descriptor and a missing file is created there without
// following anything; what appears there meanwhile is judged like what was
// found. A refusal's text ends with not_done ("not read").
Result<Reached> WalkNoFollow(const std::string& path, const CreateModes* create,
                             std::string_view not_done, bool dir_at_end = false,
                             LinkAtEnd link_at_end = LinkAtEnd::kTrusted) {
  if (path.empty()) return Fail(SysError("open", path, ENOENT));
  const bool absolute = path[0] == '/';
  UniqueFd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(SysError("open", path, errno));
  std::string shown = absolute ? "/" : "";
  std::vector<std::string> rest;
  PushComponents(path, &rest);
  // Links whose target must be checked once it is reached: the number of
  // components left at that point, and the link's path.
  std::vector<std::pair<std::size_t, std::string>> targets;
  int links = 0;
  // Times the component at hand was made and gone again before it could be
  // opened: one removed as often as it is made ends the walk.
  int remade = 0;
  auto refuse = [&](const std::string& link, const std::string& what) {
    return Error(link == path ? fmt::format("{} {} — {}", path, what, not_done)
                              : fmt::format("{}: {} {} — {}", path, link, what, not_done),
                 ErrorCode::kPermission);
  };
  // The targets that end at the object just reached, checked.
  auto check_targets = [&](const struct stat& st) -> Status {
    while (!targets.empty() && targets.back().first == rest.size()) {
      if (!TrustedOwner(st.st_uid)) {
        return Fail(
            refuse(targets.back().second,
                   fmt::format("is a symbolic link to {}, which is owned by uid {}, not root",
                               shown, st.st_uid)));
      }
      targets.pop_back();
    }
    return {};
  };
  auto dir_targets = [&]() -> Status {
    if (targets.empty() || targets.back().first != rest.size()) return {};
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return Fail(SysError("stat", shown, errno));
    return check_targets(st);
  };

  while (!rest.empty()) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == ".") {
      if (auto s = dir_targets(); !s) return Fail(s.error());
      continue;
    }
    struct stat st {};
    auto node = OpenStatAt(dir.get(), name, O_PATH | O_NOFOLLOW, path, &st);
    std::string here = name == ".." ? ParentShown(shown) : JoinShown(shown, name);
    if (!node) {
      if (create == nullptr || node.error().sys_errno() != ENOENT || ++remade > kMaxRemade) {
        return Fail(node.error());
      }
      if (!rest.empty()) {
        if (::mkdirat(dir.get(), name.c_str(), create->dir) == 0) {
          if (create->made != nullptr) create->made->dirs.push_back(here);
        } else if (errno != EEXIST) {
          return Fail(Wrap(SysError("mkdir", here, errno), "create {}", path));
        }
        // Opened like any directory found on the way.
        rest.push_back(std::move(name));
        continue;
      }
      node = OpenStatAt(dir.get(), name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK,
                        path, &st, create->file);
      if (!node && node.error().sys_errno() == EEXIST) {
        rest.push_back(std::move(name));
        continue;
      }
      if (!node) return Fail(node.error());
      if (create->made != nullptr) create->made->file = true;
    }
    remade = 0;
    if (S_ISLNK(st.st_mode)) {
      if (rest.empty() && link_at_end == LinkAtEnd::kRefused) {
        return Fail(refuse(here, "is a symbolic link"));
      }
      if (!TrustedOwner(st.st_uid)) {
        return Fail(
            refuse(here, fmt::format("is a symbolic link owned by uid {}, not root", st.st_uid)));
      }
      if (st.st_nlink > 1) {
        return Fail(refuse(
            here, fmt::format("is a symbolic link with {} names (a hard link)", st.st_nlink)));
      }
      if (++links > kMaxLinks) return Fail(SysError("open", path, ELOOP));
      // The link itself, through its descriptor: it cannot be swapped
      // between the owner check and this read.
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(node->get(), "", buf, sizeof(buf));
      if (n < 0 || n >= static_cast<ssize_t>(sizeof(buf))) {
        return Fail(SysError("readlink", here, n < 0 ? errno : ENAMETOOLONG));
      }
      std::string_view target(buf, static_cast<std::size_t>(n));
      targets.emplace_back(rest.size(), here);
      if (!target.empty() && target[0] == '/') {
        dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) return Fail(SysError("open", "/", errno));
        shown.assign(1, '/');  // not = "/": g++ 12 warns wrongly (-Wrestrict)
      }
      PushComponents(target, &rest);
      // A link to "/" or to its own directory ends here.
      if (auto s = dir_targets(); !s) return Fail(s.error());
      continue;
    }
    shown = std::move(here);
    if (auto s = check_targets(st); !s) return Fail(s.error());
    if (!rest.empty()) {
      if (!S_ISDIR(st.st_mode)) return Fail(SysError("open", path, ENOTDIR));
      dir = std::move(*node);
      continue;
    }
    if (!S_ISREG(st.st_mode) && !(dir_at_end && S_ISDIR(st.st_mode))) {
      return Fail(NotRegular(path));
    }
    return Reached{std::move(dir), std::move(name), std::move(*node), st};
  }
  // The path ended on a directory ("/", a trailing ".", a link to a directory).
  return Fail(NotRegular(path));
}

}  // namespace

Result<UniqueFd> OpenRegularNoFollow(const std::string& path) {
  return OpenRegularNoFollow(path, LinkAtEnd::kTrusted);
}

Result<UniqueFd> OpenRegularNoFollow(const std::string& path, LinkAtEnd link_at_end) {
  auto end = WalkNoFollow(path, nullptr, "not read", /*dir_at_end=*/false, link_at_end);
  if (!end) return Fail(end.error());
  if (end->st.st_nlink > 1) {
    return Fail(
        Error(fmt::format("{} has {} names (a hard link) — not read", path, end->st.st_nlink),
              ErrorCode::kPermission));
  }
  // Reopened by name for reading: the descriptor must be the very file
  // that was checked, not one put in its place meanwhile. O_NONBLOCK: a
  // pipe put there meanwhile must not hang the open.
  struct stat opened {};
  auto file =
      OpenStatAt(end->dir.get(), end->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, path, &opened);
  if (!file) return Fail(file.error());
  if (opened.st_dev != end->st.st_dev || opened.st_ino != end->st.st_ino) {
    return Fail(Error("open " + path + ": replaced while it was opened", ErrorCode::kPermission));
  }
  return file;
}

Result<std::string> ReadFileNoFollow(const std::string& path, std::size_t max_bytes,
                                     LinkAtEnd link_at_end) {
  auto fd = OpenRegularNoFollow(path, link_at_end);
  if (!fd) return Fail(fd.error());
  return ReadWholeFd(fd->get(), path, max_bytes);
}

Status EnsureRegularNoFollow(const std::string& path, mode_t mode, mode_t dir_mode,
                             MadeOnTheWay* made) {
  const CreateModes create{mode, dir_mode, made};
  auto end = WalkNoFollow(path, &create, "not followed");
  if (!end) return Fail(end.error());
  return {};
}

Status RemoveEmptyNoFollow(const std::string& path) {
  auto end = WalkNoFollow(path, nullptr, "not removed", /*dir_at_end=*/true);
  if (!end) {
    if (end.error().sys_errno() == ENOENT) return {};
    return Fail(end.error());
  }
  const bool dir = S_ISDIR(end->st.st_mode);
  // Something written since, or a second name, is not ours to take away.
  if (!dir && (end->st.st_size != 0 || end->st.st_nlink > 1)) return {};
  if (::unlinkat(end->dir.get(), end->name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT || (dir && (errno == ENOTEMPTY || errno == EEXIST))) return {};
    return Fail(SysError("remove", path, errno));
  }
  return {};
}

namespace testhooks {
void SetBeforeAtomicRename(std::function<bool(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(hook_mu);
  before_atomic_rename = std::move(hook);
}
}  // namespace testhooks

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace nv
