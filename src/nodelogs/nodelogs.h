// Where the nginx logs of each site live, how their directories are made,
// and how the end of a log file is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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
// directory, a pipe or a second name where a file goes. A directory that
// stays writable by anybody but root once its owner was set is an error too.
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
// be opened or read, or holds no non-blank line. The first line may be cut.
// The file is opened with OpenRegularNoFollow: a link that the web server's
// user planted, a second name of another file, a pipe or a device gives
// nullopt.
std::optional<Lines> ReadTail(const std::string& path);
// ReadTail of the first path that yields lines.
std::optional<Lines> ReadTailFirst(const std::vector<std::string>& paths);

}  // namespace nv::nodelogs
