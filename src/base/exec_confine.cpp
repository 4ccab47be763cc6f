#include "base/exec_confine.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
  return DropCapabilities(c.capabilities);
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
