#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>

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

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string dir = DirOf(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = JoinPath({dir, "." + base + ".tmp-" + RandomSuffix()});
    int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f >= 0) {
      fd.reset(f);
      break;
    }
    if (errno != EEXIST) return Fail(SysError("open", tmp, errno));
  }
  if (fd.get() < 0) return Fail(SysError("open", tmp, EEXIST));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto st = WriteAll(fd.get(), bytes, tmp); !st) {
    cleanup();
    return st;
  }
  if (::fchmod(fd.get(), mode) != 0) {
    int e = errno;
    cleanup();
    return Fail(SysError("chmod", tmp, e));
  }
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    cleanup();
    return Fail(SysError("sync", tmp, e));
  }
  if (::close(fd.release()) != 0) {
    int e = errno;
    cleanup();
    return Fail(SysError("close", tmp, e));
  }
  if (!ContinueBeforeRename(path)) {
    cleanup();
    return Fail(Error("write " + path + ": stopped before the rename", ErrorCode::kCancelled));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return Fail(SysError("rename", tmp + " " + path, e));
  }
  return SyncDir(dir);
}

Status WriteFileInPlace(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  if (auto st = WriteAll(fd.get(), bytes, path); !st) return st;
  if (::close(fd.release()) != 0) return Fail(SysError("close", path, errno));
  return {};
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
      return Fail(Error("read " + path + ": file too large", ErrorCode::kTooLarge));
    }
    // A regular file is read straight into a string of its size: going
    // through a small buffer copied every byte once more.
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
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
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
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
