#include "base/exec_confine.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace nv::exec {

namespace {

// The writable directories once each: cleaned, and one below another left
// out (the outer one's copy already holds it).
std::vector<std::string> OutermostPlaces(const std::vector<std::string>& writable) {
  std::vector<std::string> all;
  for (const auto& w : writable) all.push_back(CleanPath(w));
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (const auto& w : all) {
    const bool inside = std::any_of(out.begin(), out.end(), [&](const std::string& o) {
      return w == o || w.starts_with(o == "/" ? o : o + "/");
    });
    if (!inside) out.push_back(w);
  }
  return out;
}

// A directory opened without following a link in any part of its path.
Result<UniqueFd> OpenPlace(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno == ELOOP)
      return Fail(Errorf("confine: writable place {} passes through a link", path));
    return Fail(SysError("confine: open", path, errno));
  }
  return UniqueFd(static_cast<int>(fd));
}

Status DropCapabilities(const std::vector<int>& keep) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail(SysError("confine: prctl", "no_new_privs", errno));
  }
  // Up to the last capability this kernel knows: PR_CAPBSET_READ fails past it.
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (std::find(keep.begin(), keep.end(), cap) != keep.end()) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      return Fail(SysError("confine: drop capability", std::to_string(cap), errno));
    }
  }
  return {};
}

// The file access rights Landlock restricts here, by the running kernel's
// version (0 where it has none). Later rights (truncating, device ioctls)
// are left to the read-only mounts.
std::uint64_t KnownAccess(long version) {
  if (version < 1) return 0;
  std::uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
  if (version >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
  return all;
}

Status Allow(int ruleset, int dir_fd, std::uint64_t access, const std::string& path) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access;
  rule.parent_fd = dir_fd;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return Fail(SysError("confine: allow", path, errno));
  return {};
}

// What the thread (and its children) may open, list or run: the writable
// places (already mounted, by their own descriptors) with every right, the
// readable paths and /dev/null to read. Judged on what a path reaches, so
// ".." or a link in a path a child is handed cannot leave the list.
Status RestrictReads(const Confinement& c, const std::vector<int>& writable_fds,
                     const std::vector<std::string>& writable_paths) {
  const long version =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  const std::uint64_t all = KnownAccess(version);
  if (all == 0) return Fail(SysError("confine: restrict reads", "landlock", errno));
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = all;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return Fail(SysError("confine: restrict reads", "landlock", errno));
  for (std::size_t i = 0; i < writable_fds.size(); ++i) {
    if (auto s = Allow(ruleset.get(), writable_fds[i], all, writable_paths[i]); !s) return s;
  }
  const std::uint64_t read =
      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE;
  auto readable = c.readable;
  readable.push_back("/dev/null");
  for (const auto& path : readable) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;
      return Fail(SysError("confine: open", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(SysError("confine: stat", path, errno));
    // A file takes only the rights that apply to files.
    std::uint64_t access = S_ISDIR(st.st_mode) ? read : read & ~LANDLOCK_ACCESS_FS_READ_DIR;
    if (path == "/dev/null") access |= LANDLOCK_ACCESS_FS_WRITE_FILE;
    if (auto s = Allow(ruleset.get(), fd.get(), access, path); !s) return s;
  }
  for (const auto& path : c.listable) {
    auto dir = OpenPlace(path);
    if (!dir) return Fail(dir.error());
    if (auto s = Allow(ruleset.get(), dir->get(), LANDLOCK_ACCESS_FS_READ_DIR, path); !s) return s;
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    return Fail(SysError("confine: restrict reads", "landlock", errno));
  return {};
}

}  // namespace

// The calling thread's view becomes the confinement's. Each writable place
// is copied (with its submounts, keeping their own flags) before everything
// is made read-only, and put back on its own directory after: so the copy
// is as writable as the place was and never more.
Status Confine(const Confinement& c) {
  if (::unshare(CLONE_NEWNS) != 0)
    return Fail(SysError("confine: unshare", "mount namespace", errno));
  // Nothing mounted here may reach the host's namespace, and nothing the
  // host mounts later (writable) may reach this one.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(SysError("confine: make private", "/", errno));
  }
  struct Place {
    std::string path;
    UniqueFd dir, tree;
  };
  std::vector<Place> places;
  for (const auto& path : OutermostPlaces(c.writable)) {
    auto dir = OpenPlace(path);
    if (!dir) {
      if (dir.error().sys_errno() == ENOENT) continue;
      return Fail(dir.error());
    }
    UniqueFd tree(::open_tree(dir->get(), "",
                              OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
    if (!tree.valid()) return Fail(SysError("confine: copy", path, errno));
    if (c.writable_follow_no_links) {
      mount_attr no_links{};
      no_links.attr_set = MOUNT_ATTR_NOSYMFOLLOW;
      if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &no_links,
                          sizeof no_links) != 0) {
        return Fail(SysError("confine: follow no links in", path, errno));
      }
    }
    places.push_back({path, std::move(*dir), std::move(tree)});
  }
  mount_attr ro{};
  ro.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &ro, sizeof ro) != 0) {
    return Fail(SysError("confine: make read-only", "/", errno));
  }
  for (const auto& p : places) {
    if (::move_mount(p.tree.get(), "", p.dir.get(), "",
                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      return Fail(SysError("confine: mount", p.path, errno));
    }
  }
  if (auto s = DropCapabilities(c.capabilities); !s) return s;
  if (!c.reads_only_listed) return {};
  std::vector<int> fds;
  std::vector<std::string> paths;
  for (const auto& p : places) {
    fds.push_back(p.tree.get());
    paths.push_back(p.path);
  }
  return RestrictReads(c, fds, paths);
}

Result<pid_t> SpawnConfined(const Confinement& c, const std::function<Result<pid_t>()>& spawn) {
  Result<pid_t> out = Fail(Error("confine: not run"));
  // A thread of its own: the namespace and the dropped capabilities are the
  // thread's, and go with it, while the child keeps them.
  std::thread t([&] {
    if (auto s = Confine(c); !s) {
      out = Fail(s.error());
      return;
    }
    out = spawn();
  });
  t.join();
  return out;
}

}  // namespace nv::exec
