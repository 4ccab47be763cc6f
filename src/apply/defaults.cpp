/*
 * Installs the bundle's default index and status error pages into the OpenResty directories,
 * saving each differing page first. applyOpenRestyDefaults validates every page in order, maps it
 * to a file through ManagedDefaultPages and hands it to writeManagedDefaultPage. That function
 * refuses links and directories, skips a page whose bytes already match, and otherwise writes a
 * uniquely named backup through WriteBackup before the atomic replacement. The first failure stops
 * the run, and pages written before it stay.
 */
#include "apply/defaults.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"

namespace nv::apply {
namespace {

// The text after the last slash; a path without a slash is returned whole.
std::string Base(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// yyyymmddThhmmssZ in UTC.
std::string CompactUTC(TimePoint t) {
  // gmtime_r fills tm in UTC whatever the local time zone is. The 16-character stamp plus its
  // terminator fits well within the 32-byte buffer.
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A new backup file; an earlier backup made within the same second is never
// overwritten.
Result<std::string> WriteBackup(FileWriter& files, const std::string& dir, const std::string& file,
                                const std::string& bytes, const Clock& clock) {
  if (auto s = MkdirAll(dir, 0700); !s) return Fail(s.error());
  const std::string stamp = CompactUTC(clock.Now());
  WriteOptions opts;
  opts.mode = 0600;
  opts.no_replace = true;
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? fmt::format("{}.{}.bak", file, stamp)
                              : fmt::format("{}.{}.{}.bak", file, stamp, n);
    std::string path = JoinPath({dir, name});
    auto s = files.WriteAtomic(path, bytes, opts);
    if (s) return path;
    if (!s.error().Is(ErrorCode::kExists)) return Fail(s.error());
  }
  return Fail(Errorf("backup {}: too many backups within one second", file));
}

}  // namespace

const std::map<std::string, std::string>& ManagedDefaultPages() {
  static const std::map<std::string, std::string> kPages = {
      {"index", "index.html"}, {"403", "403.html"}, {"404", "404.html"}, {"500", "500.html"},
      {"502", "502.html"},     {"503", "503.html"}, {"504", "504.html"},
  };
  return kPages;
}

Result<PageWrite> writeManagedDefaultPage(FileWriter& files, const std::string& target,
                                          const std::string& backup_dir, const std::string& body,
                                          const Clock& clock) {
  // A bare name without a slash passes. A path containing a slash must already be in clean form,
  // so "a//b" or "a/../b" is rejected before anything is touched.
  if (target.empty() || (target.find('/') != std::string::npos && CleanPath(target) != target)) {
    return Fail(Errorf(ErrorCode::kInvalid, "invalid managed default page target"));
  }
  if (TrimSpace(backup_dir).empty()) {
    return Fail(Errorf(ErrorCode::kInvalid, "missing managed default page backup dir"));
  }
  PageWrite r;
  struct stat st {};
  // lstat does not follow a link, so a link is seen as itself here. ENOENT just means there is
  // nothing to back up, and the write below creates the page.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysError("lstat", target, errno));
  } else if (S_ISLNK(st.st_mode)) {
    return Fail(Errorf("refusing to replace symlink {}", target));
  } else if (S_ISDIR(st.st_mode)) {
    return Fail(Errorf("refusing to replace directory {}", target));
  } else {
    auto old = ReadFile(target);
    if (!old) return Fail(old.error());
    // An identical body returns changed=false with no backup and no write, which keeps repeated
    // applies from piling up backups.
    if (*old == body) return r;
    auto backup = WriteBackup(files, backup_dir, Base(target), *old, clock);
    if (!backup) return Fail(backup.error());
    r.backup = *backup;
  }
  if (auto s = files.WriteAtomic(target, body, 0644); !s) {
    return Fail(Wrap(s.error(), "replace default OpenResty page {}", target));
  }
  r.changed = true;
  return r;
}

Result<nlohmann::json> applyOpenRestyDefaults(FileWriter& files, const paths::Paths& p,
                                              const nginxpolicy::Policy& policy,
                                              const Clock& clock) {
  const auto& section = policy.openresty_defaults;
  // A disabled or absent section returns early, before any directory is created.
  if (!section || !section->enable) return nlohmann::json{{"enabled", false}, {"changed", false}};
  const std::string fallback_dir = paths::OpenRestyDefaultErrorDir();
  const std::string status_dir = paths::OpenRestyStatusErrorDir();
  // Both directories are created even when the section lists no pages.
  for (const std::string& d : {fallback_dir, status_dir}) {
    if (auto s = MkdirAll(d, 0755); !s) {
      return Fail(Wrap(s.error(), "create default OpenResty error dir {}", d));
    }
  }
  const std::string backup_dir = p.OpenRestyDefaultBackupsDir();
  const auto& table = ManagedDefaultPages();
  nlohmann::json written = nlohmann::json::array();
  nlohmann::json backups = nlohmann::json::array();
  std::set<std::string> seen;
  for (const auto& page : nginxpolicy::Items(section->pages)) {
    std::string_view type = TrimSpace(page.content_type);
    // The comparison runs after trimming but is case-sensitive, so "text/html; charset=UTF-8" is
    // rejected while " text/html " is accepted.
    if (type != "text/html" && type != "text/html; charset=utf-8") {
      return Fail(
          Errorf(ErrorCode::kInvalid, "page {} content_type must be text/html", Quote(page.name)));
    }
    if (page.body.size() > kMaxDefaultPageBytes) {
      return Fail(Errorf(ErrorCode::kInvalid, "page {} body exceeds {} bytes", Quote(page.name),
                         kMaxDefaultPageBytes));
    }
    std::string key;
    // A status, when given, chooses the key and the name is ignored. Without one the trimmed,
    // lowercased name is the key, and "default" or "fallback" both become "index".
    if (page.status) {
      key = std::to_string(*page.status);
      if (!table.contains(key)) {
        return Fail(
            Errorf(ErrorCode::kInvalid, "unsupported default OpenResty status page {}", key));
      }
    } else {
      key = LowerASCII(TrimSpace(page.name));
      if (key == "default" || key == "fallback") key = "index";
    }
    auto it = table.find(key);
    if (it == table.end()) {
      return Fail(
          Errorf(ErrorCode::kInvalid, "unsupported default OpenResty page {}", Quote(page.name)));
    }
    const std::string& file = it->second;
    // Duplicates are caught by file name rather than by page name. For example, "index" and
    // "fallback" both map to index.html, and a status 502 and a name "502" collide the same way.
    // The first of the pair has already been written by then.
    if (!seen.insert(file).second) {
      return Fail(Errorf(ErrorCode::kInvalid, "duplicate default OpenResty page target {}", file));
    }
    auto w = writeManagedDefaultPage(files, paths::OpenRestyDefaultPagePath(key, file), backup_dir,
                                     page.body, clock);
    if (!w) return Fail(w.error());
    // Only pages actually replaced are listed, and a backup is listed only when an earlier
    // differing page existed.
    if (w->changed) {
      written.push_back(file);
      if (!w->backup.empty()) backups.push_back(w->backup);
    }
  }
  return nlohmann::json{
      {"enabled", true},          {"fallback_dir", fallback_dir}, {"status_dir", status_dir},
      {"backup_dir", backup_dir}, {"changed", !written.empty()},  {"written", written},
      {"backups", backups}};
}

}  // namespace nv::apply
