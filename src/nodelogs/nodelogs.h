// Where the nginx logs of each site live, how their directories are made,
// and how the end of a log file is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace nv::nodelogs {

// Per-site directories that the generated nginx configuration writes into.
inline constexpr std::string_view kWebappLogsDir = "/var/log/nginx/webapps";
// Flat per-site files that readers fall back to; the system never writes here.
inline constexpr std::string_view kSiteLogsDir = "/var/log/nginx/sites";

inline constexpr std::size_t kTailWindowBytes = 65536;
inline constexpr std::size_t kTailMaxLines = 200;

// A text safe as one file-name component: [A-Za-z0-9._-] kept, every other
// code point (or invalid byte) becomes "_"; blank gives "unnamed"; "." and ".."
// become "_" and "__" so a slug never names a directory or its parent.
std::string SiteLogSlug(std::string_view text);

// site: the site's id, or its name when the id is empty.
std::string WebappAccessLogPath(std::string_view site);
std::string WebappErrorLogPath(std::string_view site);
// site: the site's name.
std::string SiteAccessLogPath(std::string_view site);
std::string SiteErrorLogPath(std::string_view site);

// The node-wide logs, in the order readers try them.
std::vector<std::string> StandardAccessLogPaths();
std::vector<std::string> StandardErrorLogPaths();

// Who owns what in the log tree. nginx's master opens the logs as root
// before it drops to the web server's user, so that user must not decide
// what stands where a log or a site's directory goes: the directories are
// kept as Debian keeps /var/log/nginx (root, group adm, 0755), and only the
// log files themselves are the web server's (www-data, group adm, 0640, as
// logrotate's create line makes them). An unknown id is left unchanged.
struct LogOwner {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};
struct LogTreeOwners {
  LogOwner dir;   // root; group adm, root's group where there is no adm
  LogOwner file;  // www-data; group adm, www-data where there is no adm
};

inline constexpr mode_t kLogDirMode = 0755;
inline constexpr mode_t kLogFileMode = 0640;

// Looks a user or group name up; nullopt when it does not exist.
using IdLookup = std::function<std::optional<unsigned>(const std::string& name)>;

LogTreeOwners ResolveLogTreeOwners(const IdLookup& users, const IdLookup& groups);
// ResolveLogTreeOwners over the host's user and group databases.
LogTreeOwners DefaultLogTreeOwners();

// Creates dir and its missing parents (kLogDirMode) and gives dir itself,
// new or old, owners.dir and kLogDirMode; then makes sure each of files
// in it is a plain file (regular, one name), created when missing, with
// owners.file and kLogFileMode. Nothing is followed where it could lead
// elsewhere: a symbolic link at dir or at a file, or one in a parent that
// anybody but root can write to, is refused with an error, since it could
// point the creation or the change anywhere on the host; so are a
// directory or a pipe where a file goes. A file with other names (hard
// links) is replaced by a new, empty one renamed over it, the others left
// as they are. A directory that stays writable by anybody but root once its
// owner was set is an error (and no file in it is touched).
Status ensureLogDir(const std::string& dir, const LogTreeOwners& owners,
                    std::initializer_list<std::string_view> files = {});
Status ensureLogDir(const std::string& dir);

// Removes the symbolic links among dir's entries that root did not make:
// the web server's user could plant them while the directories were its
// own, and the rotation, which runs as root, would follow one to rotate
// (and hand that user) the logs of another directory. dir must be a plain
// directory only root can change (ensureLogDir makes it so), or nothing is
// removed. Returns the paths removed.
Result<std::vector<std::string>> RemovePlantedLinks(const std::string& dir);

Status EnsureSiteLogsDir();
// The webapps directory, without the links planted among its entries.
Status EnsureWebappLogsDir();
// The site's directory with its access.log and error.log.
Status EnsureWebappSiteLogsDir(std::string_view site);

using Lines = std::vector<std::string>;

// The last kTailMaxLines non-blank lines of a window of log text (trailing
// newlines removed, split at "\n", lines kept as they stand); nullopt when no
// line is left.
std::optional<Lines> TailLines(std::string_view window);

// TailLines of the file's last kTailWindowBytes; nullopt when the file cannot
// be opened or read, or holds no non-blank line. A first line the window
// cuts (it began before the window) is left out.
// The file is opened with OpenRegularNoFollow: a link that the web server's
// user planted, a second name of another file, a pipe or a device gives
// nullopt.
std::optional<Lines> ReadTail(const std::string& path);
// ReadTail of the first path that yields lines.
std::optional<Lines> ReadTailFirst(const std::vector<std::string>& paths);

// What a TailReader keeps of unchanged logs' lines at most, in bytes.
inline constexpr std::size_t kTailKeepBytes = std::size_t{4} << 20;

// ReadTail for many logs, cycle after cycle. The directories on the way are
// walked once per run of paths that share them rather than from "/" for
// every file, with the same rule (nothing followed that is not a
// directory: a link on the way, or at the log, is left to ReadTail's
// walk, which judges it), and a log's tail is read again only when its
// identity, size, modification or change time moved since it was read; a
// log changed within the second before its read is read again next time,
// since a write in the same timestamp tick would not show. Not for
// concurrent use.
class TailReader {
 public:
  explicit TailReader(std::size_t keep_bytes = kTailKeepBytes) : keep_bytes_(keep_bytes) {}
  ~TailReader() { EndCycle(); }
  TailReader(const TailReader&) = delete;
  TailReader& operator=(const TailReader&) = delete;

  // What ReadTail(path) gives.
  std::optional<Lines> Read(const std::string& path);
  // Read of the first path that yields lines.
  std::optional<Lines> ReadFirst(const std::vector<std::string>& paths);
  // Closes the directories held open and forgets the logs not read since
  // the last call: a cycle's end.
  void EndCycle();

  // How many logs were read from their file, and how many given from what
  // was kept, since the reader was made.
  std::uint64_t reads() const { return reads_; }
  std::uint64_t kept() const { return kept_hits_; }

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Kept {
    Identity id;
    std::optional<Lines> lines;
    std::size_t bytes = 0;
    bool seen = false;  // read in this cycle
  };
  // The directory holding path, opened along the held chain; -1 when a
  // component is not a plain directory (or the path not a plain absolute
  // one), which leaves the path to ReadTail.
  int DirOf(std::string_view dir);
  void Keep(const std::string& path, const Identity& id, const std::optional<Lines>& lines);

  std::size_t keep_bytes_;
  std::size_t kept_bytes_ = 0;
  std::unordered_map<std::string, Kept> logs_;
  // The directories of the last path, outermost first: the components'
  // names and their descriptors.
  std::vector<std::string> chain_names_;
  std::vector<int> chain_fds_;
  std::uint64_t reads_ = 0, kept_hits_ = 0;
};

}  // namespace nv::nodelogs
