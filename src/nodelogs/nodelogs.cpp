#include "nodelogs/nodelogs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace nv::nodelogs {
namespace {

bool SlugByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// A symbolic link in a directory that only root (or we) can write to was put
// there by the administrator, not planted by the web server's user.
bool OnlyAdminCanWrite(int dirfd) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return false;
  bool trusted_owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  return trusted_owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsSymlinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::optional<unsigned> LookupUser(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return pw.pw_uid;
  }
}

std::optional<unsigned> LookupGroup(const std::string& name) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct group gr {};
  struct group* found = nullptr;
  while (true) {
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

}  // namespace

std::string SiteLogSlug(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return "unnamed";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (SlugByte(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t n = 1;
    DecodeRune(s, i, &n);  // an invalid byte counts as one character of its own
    out += '_';
    i += n;
  }
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return out;
}

std::string WebappAccessLogPath(std::string_view site) {
  return Join(Join(kWebappLogsDir, SiteLogSlug(site)), "access.log");
}
std::string WebappErrorLogPath(std::string_view site) {
  return Join(Join(kWebappLogsDir, SiteLogSlug(site)), "error.log");
}
std::string SiteAccessLogPath(std::string_view site) {
  return Join(kSiteLogsDir, SiteLogSlug(site) + ".access.log");
}
std::string SiteErrorLogPath(std::string_view site) {
  return Join(kSiteLogsDir, SiteLogSlug(site) + ".error.log");
}

std::vector<std::string> StandardAccessLogPaths() {
  return {"/var/log/nginx/access.log", "/var/log/nginx/default-access.log"};
}
std::vector<std::string> StandardErrorLogPaths() {
  return {"/var/log/nginx/error.log", "/var/log/nginx/default-error.log"};
}

LogTreeOwners ResolveLogTreeOwners(const IdLookup& users, const IdLookup& groups) {
  LogTreeOwners o;
  o.dir.uid = 0;
  o.dir.gid = 0;
  if (auto uid = users("www-data")) o.file.uid = *uid;
  if (auto gid = groups("adm")) {
    o.dir.gid = *gid;
    o.file.gid = *gid;
  } else if (auto wgid = groups("www-data")) {
    o.file.gid = *wgid;
  }
  return o;
}

LogTreeOwners DefaultLogTreeOwners() { return ResolveLogTreeOwners(LookupUser, LookupGroup); }

namespace {

void Own(int fd, const LogOwner& owner, mode_t mode) {
  if (owner.uid || owner.gid) {
    const uid_t uid = owner.uid ? *owner.uid : static_cast<uid_t>(-1);
    const gid_t gid = owner.gid ? *owner.gid : static_cast<gid_t>(-1);
    while (::fchown(fd, uid, gid) != 0 && errno == EINTR) {
    }
  }
  ::fchmod(fd, mode);
}

// A new, empty file renamed over name in the directory at dirfd, which
// only root can change: nothing comes between the two steps.
Result<UniqueFd> ReplaceWithNewFile(int dirfd, const std::string& dir, const std::string& name) {
  const std::string fresh = "." + name + ".new";
  if (::unlinkat(dirfd, fresh.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(SysError("remove", Join(dir, fresh), errno));
  }
  UniqueFd file(::openat(dirfd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         kLogFileMode));
  if (!file.valid()) return Fail(SysError("create", Join(dir, fresh), errno));
  if (::renameat(dirfd, fresh.c_str(), dirfd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dirfd, fresh.c_str(), 0);
    return Fail(SysError("rename", Join(dir, name), e));
  }
  return file;
}

// The log file name in the directory at dirfd as a plain file: created when
// missing, refused when anything else stands there (looked at before it is
// opened, so a device is never opened); given owner and mode. The directory
// is root's by now: nothing can be put in the file's place meanwhile.
Status EnsureLogFile(int dirfd, const std::string& dir, std::string_view name,
                     const LogOwner& owner) {
  const std::string path = Join(dir, name);
  const std::string n(name);
  struct stat st {};
  UniqueFd file;
  if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(SysError("stat", path, errno));
    file = UniqueFd(::openat(dirfd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kLogFileMode));
    if (!file.valid()) return Fail(SysError("create", path, errno));
  } else if (S_ISLNK(st.st_mode)) {
    return Fail(Errorf(ErrorCode::kPermission, "nodelogs: refusing log {}: a symbolic link", path));
  } else if (!S_ISREG(st.st_mode)) {
    return Fail(
        Errorf(ErrorCode::kUnsupported, "nodelogs: refusing log {}: not a regular file", path));
  } else if (st.st_nlink > 1) {
    // Another name of the file (a hard link the web server's user made, or
    // one to a file that is not a log): setting this one's owner would set
    // the other's, and leaving the site out would hand its requests to
    // another block. The log gets a file of its own; nginx opens it at its
    // next reload, and the other name keeps what it held.
    auto fresh = ReplaceWithNewFile(dirfd, dir, n);
    if (!fresh) return Fail(fresh.error());
    file = std::move(*fresh);
  } else {
    file = UniqueFd(::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return Fail(SysError("open", path, errno));
  }
  Own(file.get(), owner, kLogFileMode);
  return {};
}

}  // namespace

Status ensureLogDir(const std::string& dir, const LogTreeOwners& owners,
                    std::initializer_list<std::string_view> files) {
  std::string clean = CleanPath(dir);
  bool absolute = !clean.empty() && clean[0] == '/';
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) parts.emplace_back(clean.substr(i, j - i));
    i = j + 1;
  }

  UniqueFd cur(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return Fail(SysError("open", absolute ? "/" : ".", errno));
  std::string walked;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    bool last = i + 1 == parts.size();
    walked = walked.empty() ? (absolute ? "/" : "") + name : Join(walked, name);

    bool created = false;
    int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.get(), name.c_str(), kLogDirMode) != 0 && errno != EEXIST) {
        return Fail(SysError("mkdir", walked, errno));
      }
      created = true;
      fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && IsSymlinkAt(cur.get(), name)) {
      if (last || !OnlyAdminCanWrite(cur.get())) {
        return Fail(Errorf(ErrorCode::kPermission,
                           "nodelogs: refusing log directory {}: {} is a symbolic link", clean,
                           walked));
      }
      fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return Fail(SysError("mkdir", walked, errno));
    UniqueFd next(fd);
    // mkdir's mode passes through the umask; the log tree's mode must not.
    if (created) ::fchmod(next.get(), kLogDirMode);
    cur = std::move(next);
  }

  // Set on the descriptor opened without following anything, so an
  // existing directory (one the web server's user was given before) is
  // taken back as it stands.
  Own(cur.get(), owners.dir, kLogDirMode);
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0) return Fail(SysError("stat", clean, errno));
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(
        Errorf(ErrorCode::kPermission,
               "nodelogs: log directory {} stays writable by others (owner {}, mode {:04o})", clean,
               st.st_uid, st.st_mode & 07777));
  }
  for (std::string_view name : files) {
    if (auto s = EnsureLogFile(cur.get(), clean, name, owners.file); !s) return s;
  }
  return {};
}

Status ensureLogDir(const std::string& dir) { return ensureLogDir(dir, DefaultLogTreeOwners()); }

Result<std::vector<std::string>> RemovePlantedLinks(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", dir, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", dir, errno));
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Errorf(ErrorCode::kPermission,
                       "nodelogs: {} is writable by others: its links are left alone", dir));
  }
  const int listing = ::dup(fd.get());
  if (listing < 0) return Fail(SysError("dup", dir, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listing), ::closedir);
  if (!d) {
    const int e = errno;
    ::close(listing);
    return Fail(SysError("open", dir, e));
  }
  std::vector<std::string> removed;
  while (const dirent* e = ::readdir(d.get())) {
    struct stat link {};
    if (::fstatat(fd.get(), e->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISLNK(link.st_mode) || link.st_uid == 0) continue;
    if (::unlinkat(fd.get(), e->d_name, 0) != 0) {
      return Fail(SysError("remove", Join(dir, e->d_name), errno));
    }
    removed.push_back(Join(dir, e->d_name));
  }
  return removed;
}

Status EnsureSiteLogsDir() { return ensureLogDir(std::string(kSiteLogsDir)); }
Status EnsureWebappLogsDir() {
  const std::string dir(kWebappLogsDir);
  if (auto s = ensureLogDir(dir); !s) return s;
  auto removed = RemovePlantedLinks(dir);
  if (!removed) return Fail(removed.error());
  return {};
}
Status EnsureWebappSiteLogsDir(std::string_view site) {
  return ensureLogDir(Join(kWebappLogsDir, SiteLogSlug(site)), DefaultLogTreeOwners(),
                      {"access.log", "error.log"});
}

std::optional<Lines> TailLines(std::string_view window) {
  while (!window.empty() && window.back() == '\n') window.remove_suffix(1);
  Lines lines;
  std::size_t start = 0;
  while (start <= window.size()) {
    std::size_t end = window.find('\n', start);
    if (end == std::string_view::npos) end = window.size();
    std::string_view line = window.substr(start, end - start);
    if (!TrimSpace(line).empty()) lines.emplace_back(line);
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  if (lines.size() > kTailMaxLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kTailMaxLines));
  }
  return lines;
}

namespace {

// The tail of an open regular file whose status is st.
std::optional<Lines> ReadTailOf(int fd, const struct stat& st) {
  // Read only what was there when we looked: a log that grows while we read
  // must not make the window (or our memory) grow with it.
  auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  std::uint64_t offset = size > kTailWindowBytes ? size - kTailWindowBytes : 0;
  // The byte before the window is read too: it tells whether the window's
  // first line is whole. A line cut at its start ("ssword=<secret>") shows
  // a value without the name that says what it is, and a key's lines
  // without their BEGIN line: it is dropped, never shipped.
  const bool before = offset > 0;
  if (before) --offset;
  std::string buf(static_cast<std::size_t>(size - offset), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  std::string_view window = buf;
  if (before) {
    const std::size_t eol = window.find('\n');
    window.remove_prefix(eol == std::string_view::npos ? window.size() : eol + 1);
  }
  return TailLines(window);
}

std::int64_t Nanoseconds(const timespec& ts) {
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The kernel's real time, read on purpose instead of an injected clock: it
// is compared with the times the kernel stamps on files.
std::int64_t KernelRealtimeNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Nanoseconds(ts);
}

}  // namespace

std::optional<Lines> ReadTail(const std::string& path) {
  // The web server's user can write the log directories: a link planted at
  // a log must not make root read the file it names.
  auto fd = OpenRegularNoFollow(path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  return ReadTailOf(fd->get(), st);
}

std::optional<Lines> ReadTailFirst(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (auto lines = ReadTail(p)) return lines;
  }
  return std::nullopt;
}

int TailReader::DirOf(std::string_view dir) {
  if (dir.empty() || dir[0] != '/') return -1;
  std::vector<std::string_view> names;
  for (std::size_t at = 1; at < dir.size();) {
    const std::size_t slash = std::min(dir.find('/', at), dir.size());
    const std::string_view name = dir.substr(at, slash - at);
    // "." and ".." (and doubled slashes) are the full walk's to resolve.
    if (name.empty() || name == "." || name == "..") return -1;
    names.push_back(name);
    at = slash + 1;
  }
  std::size_t same = 0;
  while (same < names.size() && same < chain_names_.size() && names[same] == chain_names_[same]) {
    ++same;
  }
  while (chain_fds_.size() > same + 1) {
    ::close(chain_fds_.back());
    chain_fds_.pop_back();
    chain_names_.pop_back();
  }
  if (chain_fds_.empty()) {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    chain_fds_.push_back(root);
  }
  // chain_fds_[i + 1] is the directory of names[i]; chain_fds_[0] is "/".
  while (chain_names_.size() < names.size()) {
    const std::string name(names[chain_names_.size()]);
    const int fd = ::openat(chain_fds_.back(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    chain_fds_.push_back(fd);
    chain_names_.push_back(name);
  }
  return chain_fds_.back();
}

void TailReader::Keep(const std::string& path, const Identity& id,
                      const std::optional<Lines>& lines) {
  auto it = logs_.find(path);
  if (it != logs_.end()) {
    kept_bytes_ -= it->second.bytes;
    logs_.erase(it);
  }
  // A write within the second before now may share its modification time
  // with a later one of the same size. (A write moves the modification time
  // to now: one older than that second is moved by any later write.)
  if (id.mtime_ns >= KernelRealtimeNs() - 1'000'000'000) return;
  std::size_t bytes = path.size();
  if (lines) {
    for (const auto& l : *lines) bytes += l.size() + sizeof(std::string);
  }
  if (kept_bytes_ + bytes > keep_bytes_) return;
  kept_bytes_ += bytes;
  logs_.emplace(path, Kept{id, lines, bytes, true});
}

std::optional<Lines> TailReader::Read(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const int dir = slash == std::string::npos ? -1 : DirOf(std::string_view(path).substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (dir < 0 || name.empty() || name == "." || name == "..") {
    ++reads_;
    return ReadTail(path);
  }
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    ++reads_;
    return ReadTail(path);
  }
  // A link, a second name, a pipe or a device: ReadTail's to judge, never
  // opened here.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ++reads_;
    return ReadTail(path);
  }
  const Identity id{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim),
                    Nanoseconds(st.st_ctim)};
  if (auto it = logs_.find(path); it != logs_.end() && it->second.id == id) {
    it->second.seen = true;
    ++kept_hits_;
    return it->second.lines;
  }
  ++reads_;
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) return std::nullopt;
  // Put in its place since it was looked at: the full walk judges it.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode) ||
      opened.st_nlink > 1) {
    return ReadTail(path);
  }
  std::optional<Lines> lines = ReadTailOf(fd.get(), opened);
  Keep(path,
       Identity{opened.st_dev, opened.st_ino, opened.st_size, Nanoseconds(opened.st_mtim),
                Nanoseconds(opened.st_ctim)},
       lines);
  return lines;
}

std::optional<Lines> TailReader::ReadFirst(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (auto lines = Read(p)) return lines;
  }
  return std::nullopt;
}

void TailReader::EndCycle() {
  for (const int fd : chain_fds_) ::close(fd);
  chain_fds_.clear();
  chain_names_.clear();
  for (auto it = logs_.begin(); it != logs_.end();) {
    if (!it->second.seen) {
      kept_bytes_ -= it->second.bytes;
      it = logs_.erase(it);
    } else {
      it->second.seen = false;
      ++it;
    }
  }
}

}  // namespace nv::nodelogs
