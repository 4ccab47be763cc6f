#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/text.h"

namespace nv {
namespace {

std::mutex hook_mu;
std::function<bool(const std::string&)> before_atomic_rename;
testhooks::StepHook at_step;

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

std::optional<std::string_view> AtomicWriteTarget(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kSuffix = 10;
  if (name.size() < 1 + kMark.size() + kSuffix || name.front() != '.') return std::nullopt;
  for (char c : name.substr(name.size() - kSuffix)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix);
  if (!rest.ends_with(kMark)) return std::nullopt;
  rest.remove_suffix(kMark.size());
  if (rest.empty()) return std::nullopt;
  return rest;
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

  // before_create, when given, learns each name before a file is made
  // under it, so that a crash leaves no file nobody knows of.
  Status Create(const std::string& path, const WriteOptions& opts,
                const std::function<Status(const std::string& temp_name)>& before_create = {}) {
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
      if (before_create) {
        if (auto st = before_create(temp_); !st) {
          temp_.clear();
          return st;
        }
      }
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
    if (auto st = testhooks::AtStep("rename", path_); !st) return st;
    int rc = no_replace ? RenameNoReplace(dir_, temp_, dir_, name_)
                        : ::renameat(dir_, temp_.c_str(), dir_, name_.c_str());
    if (rc != 0) return Fail(SysError("rename", shown_ + " " + path_, errno));
    temp_.clear();
    return {};
  }

  const std::string& path() const { return path_; }
  const std::string& temp_name() const { return temp_; }
  int dir() const { return dir_; }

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

// ---- StagedFiles ----
//
// The journal, rewritten whole at each change of state:
//   {"state": "staging" | "switching" | "committed",
//    "files": [{"path": target, "temp": name, "aside": name, "existed": bool}]}
// temp and aside are names in the target's directory. While "staging", only
// temporary files exist; "switching" is written once the names of the old
// files' second names are chosen and before any is made; "committed" once
// every staged file is in place. Recovery reads the state and the file
// system: a temporary file gone means its rename happened.

namespace {

struct StagedEntry {
  std::string path, temp, aside;
  bool existed = false;
};

Status WriteStagedJournal(const std::string& journal, std::string_view state,
                          const std::vector<StagedEntry>& files) {
  json::OrderedJson doc = json::OrderedJson::object();
  doc["state"] = state;
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& f : files) {
    list.push_back(json::OrderedJson{
        {"path", f.path}, {"temp", f.temp}, {"aside", f.aside}, {"existed", f.existed}});
  }
  doc["files"] = std::move(list);
  auto text = json::Encode(doc);
  if (!text) return Fail(text.error());
  return WriteFileAtomic(journal, *text + "\n", 0600);
}

Result<std::pair<std::string, std::vector<StagedEntry>>> ReadStagedJournal(
    const std::string& journal) {
  auto text = ReadFile(journal);
  if (!text) return Fail(text.error());
  auto bad = [&](std::string_view why) {
    return Fail(
        Error(fmt::format("staged files journal {}: {}", journal, why), ErrorCode::kInvalid));
  };
  auto doc = json::Parse(*text);
  if (!doc) return bad(doc.error().message());
  if (!doc->is_object()) return bad("not an object");
  auto state = doc->find("state");
  auto files = doc->find("files");
  if (state == doc->end() || !state->is_string()) return bad("state is not a string");
  if (files == doc->end() || !files->is_array()) return bad("files is not a list");
  std::vector<StagedEntry> out;
  // A name is one component: a journal must not lead the recovery to
  // rename or remove anything but the target and the files beside it.
  auto plain_name = [](const std::string& n) {
    return n.empty() || (n.find('/') == std::string::npos && n != "." && n != "..");
  };
  for (const auto& f : *files) {
    if (!f.is_object() || !f.value("path", json::Json()).is_string() ||
        !f.value("temp", json::Json()).is_string() || !f.value("aside", json::Json()).is_string() ||
        !f.value("existed", json::Json()).is_boolean()) {
      return bad("malformed entry");
    }
    StagedEntry e{f["path"].get<std::string>(), f["temp"].get<std::string>(),
                  f["aside"].get<std::string>(), f["existed"].get<bool>()};
    if (e.path.empty() || e.path.back() == '/' || !plain_name(e.temp) || !plain_name(e.aside)) {
      return bad("entry names a place outside its directory");
    }
    out.push_back(std::move(e));
  }
  return std::make_pair(state->get<std::string>(), std::move(out));
}

bool ExistsAt(int dir, const std::string& name) {
  struct stat st {};
  return !name.empty() && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes name in dir when it is there; path names it in errors.
Status RemoveAt(int dir, const std::string& name, const std::string& path, std::string_view step) {
  if (!ExistsAt(dir, name)) return {};
  if (auto st = testhooks::AtStep(step, path); !st) return st;
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(SysError("remove", path, errno));
  }
  return {};
}

Status RemoveJournal(const std::string& journal) {
  if (auto st = testhooks::AtStep("drop", journal); !st) return st;
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
    return Fail(SysError("remove", journal, errno));
  }
  return SyncDir(DirOf(journal));
}

// Finishes the change a journal in state describes, from what stands on
// disk; the journal goes once every file is settled. Every step can be
// taken again: a crash while this runs leaves a journal that still says
// what to do.
Result<StagedRecovery> SettleStaged(const std::string& journal, std::string_view state,
                                    const std::vector<StagedEntry>& files) {
  const bool committed = state == "committed";
  const bool switching = state == "switching";
  if (!committed && !switching && state != "staging") {
    return Fail(
        Error(fmt::format("staged files journal {}: unknown state {}", journal, Quote(state)),
              ErrorCode::kInvalid));
  }
  std::set<std::string> dirs;
  std::optional<Error> first;
  // Last added first: a path staged twice would otherwise end with the
  // wrong one of its old bytes.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const StagedEntry& f = *it;
    const std::string dir_path = DirOf(f.path);
    UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
      // A directory gone holds nothing of the change any more.
      if (errno == ENOENT) continue;
      if (!first) first = SysError("open", dir_path, errno);
      continue;
    }
    const std::string name = BaseOf(f.path);
    const std::string temp = JoinPath({dir_path, f.temp});
    const std::string aside = JoinPath({dir_path, f.aside});
    Status st;
    if (switching) {
      if (f.existed && ExistsAt(dir.get(), f.aside)) {
        st = testhooks::AtStep("restore", f.path);
        if (st && ::renameat(dir.get(), f.aside.c_str(), dir.get(), name.c_str()) != 0) {
          st = Fail(SysError("rename", aside + " " + f.path, errno));
        }
      } else if (!f.existed && !ExistsAt(dir.get(), f.temp) && ExistsAt(dir.get(), name)) {
        // Its temporary file was renamed into place: the target is the
        // change's own, where there was nothing before.
        st = RemoveAt(dir.get(), name, f.path, "remove");
      }
    }
    if (st) st = RemoveAt(dir.get(), f.temp, temp, "remove");
    // Committed, the old file's second name is all that is left of it; put
    // back, it may still stand where a rename over the same file did nothing.
    if (st) st = RemoveAt(dir.get(), f.aside, aside, "forget");
    if (!st && !first) first = st.error();
    dirs.insert(dir_path);
  }
  for (const auto& d : dirs) {
    if (auto st = SyncDir(d); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  if (auto st = RemoveJournal(journal); !st) return Fail(st.error());
  if (committed) return StagedRecovery::kCompleted;
  return StagedRecovery::kPutBack;
}

// A lock on the journal's lock file (op: LOCK_EX for a writer, LOCK_SH for
// a reader), or kUnavailable while another holder keeps it from being taken
// for wait. A holder with a journal standing is a writer, whose set is not
// waited for.
Result<UniqueFd> LockJournal(const std::string& journal, bool create_dir, int op,
                             std::chrono::milliseconds wait = {}) {
  if (create_dir) {
    if (auto st = MkdirAll(DirOf(journal), 0755); !st) return Fail(st.error());
  }
  const std::string path = journal + ".lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  constexpr auto kPoll = std::chrono::milliseconds(20);
  for (auto waited = std::chrono::milliseconds(0);; waited += kPoll) {
    if (::flock(fd.get(), op | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) return Fail(SysError("lock", path, errno));
    struct stat st {};
    if (waited >= wait || ::lstat(journal.c_str(), &st) == 0) break;
    std::this_thread::sleep_for(kPoll);
  }
  return Fail(Error(fmt::format("{}: another change of these files is under way", journal),
                    ErrorCode::kUnavailable));
}

// The generation of the sets, kept in the lock file: readers compare it to
// learn whether a set was switched since they read the files.
std::string ReadGeneration(int lock_fd) {
  char buf[64];
  const ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A new generation, written by the holder of the exclusive lock before it
// changes any file of a set.
Status NewGeneration(int lock_fd, const std::string& journal) {
  const std::string g = RandomSuffix() + RandomSuffix();
  if (::pwrite(lock_fd, g.data(), g.size(), 0) != static_cast<ssize_t>(g.size()) ||
      ::ftruncate(lock_fd, static_cast<off_t>(g.size())) != 0) {
    return Fail(SysError("write", journal + ".lock", errno));
  }
  return {};
}

// How long a writer waits for readers of the files (they hold them only
// while they read) before it gives up.
constexpr std::chrono::seconds kReadersWait(5);

}  // namespace

struct StagedFiles::Entry {
  TempFile temp;
  std::string aside;
  bool existed = false;

  StagedEntry Record() const { return {temp.path(), temp.temp_name(), aside, existed}; }
};

StagedFiles::StagedFiles(std::string journal) : journal_(std::move(journal)) {}

StagedFiles::~StagedFiles() { (void)Abandon(); }

Status StagedFiles::Lock() {
  if (lock_.valid()) return {};
  auto fd = LockJournal(journal_, /*create_dir=*/true, LOCK_EX, kReadersWait);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::lstat(journal_.c_str(), &st) == 0) {
    return Fail(
        Error(fmt::format("{} is still there: a change cut short awaits its recovery", journal_),
              ErrorCode::kExists));
  }
  lock_ = std::move(*fd);
  return {};
}

Status StagedFiles::Keep(std::string_view state) {
  std::vector<StagedEntry> files;
  for (const auto& e : entries_) files.push_back(e->Record());
  return WriteStagedJournal(journal_, state, files);
}

Status StagedFiles::Abandon() {
  if (!lock_.valid()) return {};
  // Nothing was renamed: the temporary files and the journal go.
  for (auto& e : entries_) e->temp.Discard();
  entries_.clear();
  Status st = RemoveJournal(journal_);
  lock_.reset();
  return st;
}

Status StagedFiles::Add(const std::string& path, std::string_view bytes, const WriteOptions& opts) {
  if (opts.no_replace || opts.dir_fd >= 0 || opts.defer_sync) {
    return Fail(Error("stage " + path +
                          ": no-replace, a directory descriptor and a deferred "
                          "flush are not supported",
                      ErrorCode::kUnsupported));
  }
  for (const auto& e : entries_) {
    if (e->temp.path() == path) {
      return Fail(Error("stage " + path + ": staged twice", ErrorCode::kInvalid));
    }
  }
  if (auto st = Lock(); !st) return st;
  auto e = std::make_unique<Entry>();
  Entry* added = e.get();
  entries_.push_back(std::move(e));
  // The journal names each temporary file before it is made.
  Status st = added->temp.Create(path, opts, [&](const std::string& temp_name) {
    std::vector<StagedEntry> files;
    for (const auto& x : entries_) {
      files.push_back({x.get() == added ? path : x->temp.path(),
                       x.get() == added ? temp_name : x->temp.temp_name(), "", false});
    }
    return WriteStagedJournal(journal_, "staging", files);
  });
  if (st) st = WriteAll(added->temp.fd(), bytes, added->temp.shown());
  if (st) st = added->temp.Finish(opts);
  if (!st) {
    added->temp.Discard();
    entries_.pop_back();
    return st;
  }
  return {};
}

Status StagedFiles::Commit() {
  if (!lock_.valid()) return {};  // nothing staged
  // What stands at each target now; a directory cannot be replaced by a
  // file, and nothing has changed yet.
  for (auto& e : entries_) {
    const std::string name = BaseOf(e->temp.path());
    struct stat st {};
    if (::fstatat(e->temp.dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        Error err = SysError("replace", e->temp.path(), EISDIR);
        (void)Abandon();
        return Fail(err);
      }
      e->existed = true;
      e->aside = "." + name.substr(0, 128) + ".old-" + RandomSuffix();
    } else if (errno != ENOENT) {
      Error err = SysError("lstat", e->temp.path(), errno);
      (void)Abandon();
      return Fail(err);
    }
  }
  // Readers that hold what they read learn the files changed under them.
  if (auto st = NewGeneration(lock_.get(), journal_); !st) {
    (void)Abandon();
    return st;
  }
  // From here a crash puts the old files back.
  if (auto st = Keep("switching"); !st) {
    (void)Abandon();
    return st;
  }
  std::set<std::string> dirs;
  auto settle_back = [&](Error why) -> Status {
    std::vector<StagedEntry> files;
    for (const auto& e : entries_) files.push_back(e->Record());
    auto back = SettleStaged(journal_, "switching", files);
    // The temporary files were settled with the rest.
    for (auto& e : entries_) e->temp.Discard();
    entries_.clear();
    lock_.reset();
    if (!back) {
      return Fail(Error(fmt::format("{} (putting the old files back failed: {}; {} keeps what is "
                                    "left to do)",
                                    why.message(), back.error().message(), journal_),
                        why.code()));
    }
    return Fail(why);
  };
  // Each old file keeps a second name until the new one stands.
  for (auto& e : entries_) {
    dirs.insert(DirOf(e->temp.path()));
    if (!e->existed) continue;
    const std::string name = BaseOf(e->temp.path());
    if (auto st = testhooks::AtStep("aside", e->temp.path()); !st) return settle_back(st.error());
    if (::linkat(e->temp.dir(), name.c_str(), e->temp.dir(), e->aside.c_str(), 0) != 0) {
      return settle_back(SysError("link", e->temp.path(), errno));
    }
  }
  for (const auto& d : dirs) {
    if (auto st = SyncDir(d); !st) return settle_back(st.error());
  }
  for (auto& e : entries_) {
    if (auto st = e->temp.Rename(false); !st) return settle_back(st.error());
  }
  for (const auto& d : dirs) {
    if (auto st = SyncDir(d); !st) return settle_back(st.error());
  }
  // The switch is made: from here on the new files stay, and what is left
  // to do (forget the old ones, drop the journal) a recovery can finish.
  if (auto st = Keep("committed"); !st) return settle_back(st.error());
  std::vector<StagedEntry> files;
  for (const auto& e : entries_) files.push_back(e->Record());
  entries_.clear();
  (void)SettleStaged(journal_, "committed", files);
  lock_.reset();
  return {};
}

Result<StagedRecovery> RecoverStagedFiles(const std::string& journal) {
  // A write of the journal itself cut short leaves its temporary file
  // (as WriteFileAtomic names it), even before there is a journal.
  const std::string dir = DirOf(journal);
  auto leftovers = [&] {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    while (const dirent* e = d ? ::readdir(d.get()) : nullptr) {
      if (AtomicWriteTarget(e->d_name) == std::string_view(BaseOf(journal)).substr(0, 128)) {
        names.emplace_back(e->d_name);
      }
    }
    return names;
  };
  struct stat st {};
  const bool there = ::lstat(journal.c_str(), &st) == 0;
  if (!there && errno != ENOENT) return Fail(SysError("lstat", journal, errno));
  if (!there && leftovers().empty()) return StagedRecovery::kNothing;
  auto lock = LockJournal(journal, /*create_dir=*/false, LOCK_EX);
  if (!lock) {
    if (lock.error().Is(ErrorCode::kUnavailable)) return StagedRecovery::kBusy;
    return Fail(lock.error());
  }
  for (const auto& name : leftovers()) {
    const std::string path = JoinPath({dir, name});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Fail(SysError("remove", path, errno));
  }
  // Its writer may have finished between the look and the lock.
  if (::lstat(journal.c_str(), &st) != 0) {
    if (errno == ENOENT) return StagedRecovery::kNothing;
    return Fail(SysError("lstat", journal, errno));
  }
  auto read = ReadStagedJournal(journal);
  if (!read) return Fail(read.error());
  // A reader that started before the cut (an agent still running) must not
  // take the files for the ones it read; the files are settled even where
  // this cannot be written (a full disk).
  (void)NewGeneration(lock->get(), journal);
  return SettleStaged(journal, read->first, read->second);
}

Result<StagedReadHold> HoldStagedFilesForReading(const std::string& journal) {
  StagedReadHold hold;
  // A writer that dies between the recovery and the hold leaves a change
  // cut short again: it is finished on the next round.
  for (int round = 0; round < 3; ++round) {
    auto recovered = RecoverStagedFiles(journal);
    if (!recovered) return Fail(recovered.error());
    hold.recovered = *recovered;
    if (*recovered == StagedRecovery::kBusy) return hold;
    auto lock = LockJournal(journal, /*create_dir=*/true, LOCK_SH);
    if (!lock) {
      if (!lock.error().Is(ErrorCode::kUnavailable)) return Fail(lock.error());
      hold.recovered = StagedRecovery::kBusy;
      return hold;
    }
    struct stat st {};
    if (::lstat(journal.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(SysError("lstat", journal, errno));
      hold.generation = ReadGeneration(lock->get());
      hold.lock = std::move(*lock);
      return hold;
    }
  }
  hold.recovered = StagedRecovery::kBusy;
  return hold;
}

Result<std::optional<UniqueFd>> HoldStagedFilesUnchanged(const std::string& journal,
                                                         const std::string& generation) {
  auto lock = LockJournal(journal, /*create_dir=*/true, LOCK_SH);
  if (!lock) return Fail(lock.error());
  // A journal standing with the lock free is a change cut short: what it
  // left is not what was read either.
  struct stat st {};
  if (::lstat(journal.c_str(), &st) == 0) return std::optional<UniqueFd>();
  if (errno != ENOENT) return Fail(SysError("lstat", journal, errno));
  if (ReadGeneration(lock->get()) != generation) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(*lock));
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

void SetAtStep(StepHook hook) {
  std::lock_guard<std::mutex> lock(hook_mu);
  at_step = std::move(hook);
}

Status AtStep(std::string_view step, const std::string& path) {
  StepHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mu);
    hook = at_step;
  }
  if (!hook || hook(step, path)) return {};
  return Fail(
      Error(fmt::format("{} {}: stopped before this step", step, path), ErrorCode::kCancelled));
}
}  // namespace testhooks

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string ReadBootID(const std::string& file) {
  auto id = ReadFile(file, 4096);
  return id ? std::string(TrimSpace(*id)) : std::string();
}

}  // namespace nv
