// Where the nginx logs of each site live, how their directories are made,
// and how the end of a log file is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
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

// The owner handed the log directories; an unknown id is left unchanged.
struct LogDirOwner {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// Looks a user or group name up; nullopt when it does not exist.
using IdLookup = std::function<std::optional<unsigned>(const std::string& name)>;

// www-data for the user; adm for the group, www-data when adm does not exist.
LogDirOwner ResolveLogDirOwner(const IdLookup& users, const IdLookup& groups);
// ResolveLogDirOwner over the host's user and group databases.
LogDirOwner DefaultLogDirOwner();

// Creates dir and its missing parents (mode 0750) and hands dir itself to
// owner. Never follows a symbolic link at dir itself, nor one in a parent
// that anybody but root can write to: such a link is refused with an error,
// since it could point the chown (or the creation) anywhere on the host.
// Failures to change the owner are ignored.
Status ensureLogDir(const std::string& dir, const LogDirOwner& owner);
Status ensureLogDir(const std::string& dir);

Status EnsureSiteLogsDir();
Status EnsureWebappLogsDir();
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
