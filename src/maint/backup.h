// Backups of the node's configuration: one gzip-compressed tar archive of
// <etc> (without the node's identity) and of the current signed bundle, with
// a JSON manifest beside it in <var>/backups; the ten newest are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/host.h"
#include "base/time.h"
#include "commands/hooks.h"
#include "commands/host.h"
#include "paths/paths.h"

namespace nv::maint {

inline constexpr std::string_view kBackupIDPrefix = "norvale-backup-";
inline constexpr int kBackupsKept = 10;

// The JSON manifest <id>.json beside each archive, in this key order.
struct BackupManifest {
  std::string ID;
  std::string Name;                   // <id>.tar.gz
  std::string CreatedAt;              // RFC 3339 UTC, once the archive was complete
  std::int64_t Size = 0;              // the archive's bytes; 0 when it could not be read back
  std::vector<std::string> Contents;  // sources archived; written as null when none
  std::vector<std::string> Excluded;
};

struct BackupRestorePayload {
  std::string BackupID;
};

commands::CommandResult BackupRun(const Context& ctx, const paths::Paths& p,
                                  std::string_view command_id, std::string_view payload,
                                  const commands::Host& host);
commands::CommandResult BackupRestore(const Context& ctx, const paths::Paths& p,
                                      std::string_view command_id, std::string_view payload,
                                      const commands::Host& host);

Result<std::string> ParseBackupRestorePayload(std::string_view payload);

// Newest first by created_at; never fails (an unreadable directory gives an
// empty list). Manifests that cannot be read or decoded, or have no id, are
// left out.
std::vector<BackupManifest> ListBackups(const std::string& dir);

// The archive as a stream: sources in order, each walked depth-first in
// lexical order without following links below it; only directories and
// regular files become entries, named by their absolute path. The excluded
// paths and everything under them are left out. Returns the sources that
// existed; on error, the error. The archive is written under a temporary
// name and renamed to archive_path only when whole, never over a file that
// is there: on error nothing is left at archive_path.
// A regular file whose size or modification time changes while it is read
// stops the archive with "backup: PATH changed while it was archived" and
// `changed` set: the archive would otherwise hold a torn copy.
struct ArchiveOutcome {
  std::vector<std::string> archived;
  std::optional<Error> error;
  bool changed = false;
};
struct ArchiveOptions {
  // Called with a regular file's path after its header (with its size) is
  // written and before its content is read; for tests.
  std::function<void(const std::string&)> before_read;
};
ArchiveOutcome writeBackupArchive(FileWriter& files, const std::string& archive_path,
                                  const std::vector<std::string>& sources,
                                  const std::vector<std::string>& excluded,
                                  const ArchiveOptions& opts = {});

Status writeManifest(FileWriter& files, const std::string& manifest_path, const BackupManifest& m);

// Restores the archive's regular files and directories, and only at the
// places a backup takes them from: <etc> outside <etc>/identity, and the
// current bundle file. Entry names are checked as stored (absolute, no "..")
// before they are cleaned; no symbolic link on the way is followed (every
// step is opened under its parent's descriptor with O_NOFOLLOW), and each
// file is written to a temporary file and renamed into place. An existing
// file keeps its permission bits and owner; a new one gets the stored bits
// (under the umask). Returns the restored files in archive order, also on
// error (the ones written before it).
//
// A file is refused, before any of it is written, when the bytes restored so
// far and its own would pass max_total_bytes, or when writing it would leave
// less than min_free_bytes free on its file system: a backup of the
// configuration is small, and a restore must never fill the disk.
struct ExtractOutcome {
  std::vector<std::string> restored;
  std::optional<Error> error;
};
struct RestoreLimits {
  std::int64_t max_total_bytes = std::int64_t{1} << 30;
  std::int64_t min_free_bytes = std::int64_t{16} << 20;
};
ExtractOutcome extractBackupArchive(FileWriter& files, const std::string& archive_path,
                                    const paths::Paths& p, const RestoreLimits& limits = {});

// Removes every backup after the `keep` newest manifests: only the files
// <id>.tar.gz and <id>.json of a valid id in dir, never a path the manifest
// names. Returns the ids of which a file was removed, oldest last.
std::vector<std::string> pruneBackups(const std::string& dir, int keep);

// "norvale-backup-2026-12-13T19-06-55Z" for that instant.
std::string BackupID(TimePoint t);

// id when neither <id>.tar.gz nor <id>.json exists in dir, else the first
// free "<id>-2", "<id>-3", ...: two backups started in the same second keep
// apart, and no run replaces or removes a backup that exists.
Result<std::string> FreshBackupID(const std::string& dir, const std::string& id);

}  // namespace nv::maint
