/*
 * Moves nginx site files that the generated configuration does not own out of the site directories
 * into a quarantine directory named by UTC second, then runs nginx's configuration test and keeps
 * the result only if it passes. RetireUnmanagedVhosts drives the flow. The payload is parsed and
 * every path is checked against the generated trees and the three roots. Each parent is reached by
 * OpenParentBelow. A regular file is renamed into quarantine; a link is unlinked and its target
 * text kept. Every retired entry is recorded so Undo can replay them newest first when any later
 * step fails.
 */
#include "maint/retire.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "commands/handler.h"
#include "commands/payloads.h"
#include "nginxrender/nginx_runner.h"

namespace nv::maint {

namespace {

// A prefix only counts at a slash boundary, so "/n/sites-enabled-old/a" is not under
// "/n/sites-enabled" but "/n/sites-enabled" itself is.
bool UnderOrAt(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// Gives a compact UTC stamp such as 20261213T190655Z. Two runs in the same second therefore share
// one quarantine directory, which is why the renames below must not replace existing files.
std::string QuarantineStamp(TimePoint t) {
  const std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The directory that holds path (cleaned, strictly below root), reached from
// the root by single names under O_NOFOLLOW: a link on the way is refused
// rather than followed out of the root.
Result<UniqueFd> OpenParentBelow(const std::string& root, const std::string& path) {
  UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return Fail(SysError("open", root, errno));
  // The caller guarantees path is strictly below root, so rel is the part after "root/". For
  // example "jump/victim.conf" opens only "jump"; the last name is never opened.
  const std::string rel = path.substr(root.size() + 1);
  std::string walked = root;
  std::size_t pos = 0;
  // Only names followed by a slash are opened. A path directly in the root returns the root
  // descriptor itself.
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', pos)) {
    const std::string name = rel.substr(pos, slash - pos);
    walked += "/" + name;
    UniqueFd next(
        ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Fail(SysError("open", walked, errno));
    cur = std::move(next);
    pos = slash + 1;
  }
  return cur;
}

// Walks newest first. Failures are ignored so that every entry is still attempted.
void Undo(const std::vector<retiredEntry>& done, int quarantine_fd) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const std::string name = it->src.substr(it->src.rfind('/') + 1);
    // Recreates the link with the exact target text it had, through the parent descriptor saved at
    // retirement. The loop retries only on EINTR.
    if (it->wasSymlink) {
      while (::symlinkat(it->linkTarget.c_str(), it->parent->get(), name.c_str()) != 0 &&
             errno == EINTR) {
      }
    } else {
      const std::string qname = it->dst.substr(it->dst.rfind('/') + 1);
      // Never over a file that has appeared at the old place since.
      (void)RenameNoReplace(quarantine_fd, qname, it->parent->get(), name);
    }
  }
}

}  // namespace

// Rejects an empty or null payload, a missing or empty "files" list, and the first path in list
// order that does not begin with '/'. Paths are returned uncleaned.
Result<std::vector<std::string>> ParseRetireUnmanagedVhostsPayload(std::string_view payload) {
  if (commands::IsEmptyPayload(payload)) {
    return Fail(Error("commands: retire_unmanaged_vhosts requires files"));
  }
  auto doc = commands::ParsePayloadObject(payload);
  if (!doc) return Fail(Wrap(doc.error(), "commands: invalid retire_unmanaged_vhosts payload"));
  RetireUnmanagedVhostsPayload v;
  json::ObjectReader r(*doc, "RetireUnmanagedVhostsPayload");
  if (auto s = r.Get("files", &v.Files); !s) {
    return Fail(Wrap(s.error(), "commands: invalid retire_unmanaged_vhosts payload"));
  }
  if (v.Files.empty()) {
    return Fail(Error("commands: retire_unmanaged_vhosts requires at least one file"));
  }
  for (const std::string& f : v.Files) {
    if (!f.starts_with('/')) {
      return Fail(Errorf("commands: retire path must be absolute: {}", Quote(f)));
    }
  }
  return v.Files;
}

std::vector<std::string> allowedRetireRoots(const paths::Paths&) {
  return {paths::NginxSitesEnabledDir(), paths::NginxSitesAvailableDir(), paths::NginxConfDDir()};
}

// Both sides are cleaned, so "conf.d/../sites-available/x" counts as under sites-available and
// "sites-enabled/../nginx.conf" counts as under no root.
bool underAnyRoot(std::string_view path, const std::vector<std::string>& roots) {
  const std::string clean = CleanPath(path);
  for (const std::string& root : roots) {
    if (UnderOrAt(clean, CleanPath(root))) return true;
  }
  return false;
}

bool underGenerated(std::string_view path, const paths::Paths& p) {
  const std::string clean = CleanPath(path);
  if (UnderOrAt(clean, CleanPath(p.ActiveGeneratedDir())) ||
      UnderOrAt(clean, CleanPath(p.PendingGeneratedDir()))) {
    return true;
  }
  // These are plain substring tests on the whole path, so "conf.d/my_norvale_server.conf" is
  // refused too.
  return clean.find("/norvale/") != std::string::npos ||
         clean.find("norvale_sites") != std::string::npos ||
         clean.find("norvale_server") != std::string::npos;
}

commands::CommandResult RetireUnmanagedVhosts(const Context& ctx, const paths::Paths& p,
                                              const config::Config* cfg,
                                              std::string_view command_id, std::string_view payload,
                                              const commands::Host& host) {
  commands::Handling h(ctx, p, {"retire_unmanaged_vhosts", command_id, payload}, host.Runner());
  // A command hook runs before the payload is even parsed and before any quarantine directory is
  // created.
  if (h.TakenOver()) return h.Outcome();
  auto files = h.Payload(ParseRetireUnmanagedVhostsPayload);
  if (!files) return h.Outcome();

  std::vector<std::string> roots = allowedRetireRoots(p);
  // Roots are cleaned once so that the comparisons below and OpenParentBelow's root.size()+1
  // offset line up with the cleaned paths.
  for (std::string& r : roots) r = CleanPath(r);
  const std::string qdir =
      JoinPath({p.UnmanagedVhostsQuarantineDir(), QuarantineStamp(host.Time().Now())});
  commands::Report d;
  // Created before the loop, so every file in one run shares one directory, with mode 0750.
  if (auto s = MkdirAll(qdir, 0750); !s) return d.Fail(s.error());
  UniqueFd qfd(::open(qdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!qfd.valid()) return d.Fail(SysError("open", qdir, errno));

  // Every way out before the check puts back what was moved so far.
  std::vector<retiredEntry> done;
  std::vector<std::string> skipped;
  // The hook captures done by reference, so it sees every entry appended after this point,
  // including those present when the nginx test fails.
  d.OnFailure([&] { Undo(done, qfd.get()); });
  for (const std::string& raw : *files) {
    const std::string path = CleanPath(raw);
    if (underGenerated(path, p)) {
      return d.Fail(fmt::format("refusing to retire Norvale-generated path {}", path));
    }
    if (!underAnyRoot(path, roots)) {
      return d.Fail(fmt::format("path outside sites-enabled/available/conf.d: {}", path));
    }
    const std::string* root = nullptr;
    for (const std::string& r : roots) {
      // Only a path strictly longer than a root can select it. A path equal to a root passes
      // underAnyRoot but leaves root null.
      if (path.size() > r.size() && UnderOrAt(path, r)) root = &r;
    }
    if (root == nullptr) {
      return d.Fail(fmt::format("refusing to retire a site directory itself: {}", path));
    }
    auto parent = OpenParentBelow(*root, path);
    if (!parent) {
      // A missing parent or a missing file is reported under "skipped" rather than failing the
      // run.
      if (parent.error().sys_errno() == ENOENT) {
        skipped.push_back(path);
        continue;
      }
      return d.Fail(parent.error().message());
    }
    // Shared so that each entry keeps the directory open until Undo, even after later entries
    // replace parent.
    auto parent_fd = std::make_shared<UniqueFd>(std::move(*parent));
    const std::string name = path.substr(path.rfind('/') + 1);
    struct stat st {};
    if (::fstatat(parent_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        skipped.push_back(path);
        continue;
      }
      return d.Fail(SysError("lstat", path, errno).message());
    }
    retiredEntry e{.src = path, .parent = parent_fd};
    if (S_ISLNK(st.st_mode)) {
      // When lstat reports a size of 0 the buffer falls back to 4096 bytes. The extra byte sits
      // beyond any expected target.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlinkat(parent_fd->get(), name.c_str(), target.data(), target.size());
      if (n < 0) return d.Fail(SysError("readlink", path, errno).message());
      target.resize(static_cast<std::size_t>(n));
      if (::unlinkat(parent_fd->get(), name.c_str(), 0) != 0) {
        return d.Fail(SysError("remove", path, errno).message());
      }
      e.wasSymlink = true;
      e.linkTarget = std::move(target);
      done.push_back(std::move(e));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      return d.Fail(fmt::format("refusing to retire {}: not a regular file or symbolic link", path));
    }
    std::string qname = name;
    // The first try keeps the name. On EEXIST there is exactly one retry with a suffix equal to
    // the number of entries already done. For example, the third entry in a run named old.conf
    // becomes old.conf.2, and any further clash fails the run.
    int rc = RenameNoReplace(parent_fd->get(), name, qfd.get(), qname);
    if (rc != 0 && errno == EEXIST) {
      qname = fmt::format("{}.{}", name, done.size());
      rc = RenameNoReplace(parent_fd->get(), name, qfd.get(), qname);
    }
    if (rc != 0) return d.Fail(SysError("rename", path, errno).message());
    // Only the basename of dst is used by Undo, together with the quarantine descriptor.
    e.dst = qdir + "/" + qname;
    done.push_back(std::move(e));
  }

  std::string bin = "nginx";
  std::vector<std::string> args{"-t"};
  // Without a config the defaults are "nginx -t". Each configured value replaces its default only
  // when non-empty.
  if (cfg != nullptr) {
    config::Nginx n = cfg->ResolvedNginx(p);
    if (!n.bin.empty()) bin = n.bin;
    if (!n.validate_args.empty()) args = n.validate_args;
  }
  nginxrender::NginxRunResult test = nginxrender::RunNginxTest(ctx, bin, args, host.Runner());
  // A skipped test, such as when no binary is found, counts as a pass. This failure return also
  // runs the undo hook.
  if (!test.Skipped && test.Err) {
    d["output"] = test.Output;
    d["nginx"] = test.Err->message();
    d["command"] = std::string(command_id);
    return d.Fail("nginx -t failed after retire; restored files");
  }

  json::Json quarantined = json::Json::array();
  for (const retiredEntry& e : done) {
    // A link is reported as its source with the remembered target; a file is reported as its
    // quarantine path.
    quarantined.push_back(
        e.wasSymlink ? fmt::format("{} (symlink removed → {})", e.src, e.linkTarget) : e.dst);
  }
  d["quarantine_dir"] = qdir;
  d["quarantined"] = std::move(quarantined);
  // An empty skip list is reported as null rather than [].
  d["skipped"] = skipped.empty() ? json::Json(nullptr) : json::Json(skipped);
  d["nginx_skipped"] = test.Skipped;
  d["nginx_output"] = test.Output;
  return d.Result(true);
}

}  // namespace nv::maint
