// csync2.cfg checks, the deny list, the include and backup directories, the
// configuration and key files, and the hosts block.
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <cerrno>

#include "base/files.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "commands/csync2_internal.h"

namespace nv::commands::csync2 {

namespace {

// Fixed places, whatever the node's roots are set to.
constexpr std::string_view kFixedDeny[] = {
    "/etc/norvale/identity",
    "/etc/norvale/node.yaml",
    "/etc/machine-id",
    "/var/log",
    "/var/spool",
    "/run",
    "/tmp",
    "/etc/csync2",
    "/var/lib/norvale/bundles",
    "/var/lib/norvale/active",
    "/var/lib/norvale/pending",
    "/var/lib/norvale/rollback",
    "/var/lib/norvale/spool",
    "/var/lib/norvale/state",
};

// Compiled once on first use and shared. The case-insensitive class before "action" keeps a name
// such as "myaction {" from matching, and (?s) lets \s* span a line break, so "action\n{" is still
// refused.
const RE2& ActionBlockRE() {
  // An action block runs its exec line as root on every peer; refused
  // wherever it stands, also after other statements on the same line.
  static const RE2 re(R"((?is)(?:^|[^a-z0-9_])action\s*\{)");
  return re;
}

const RE2& BackupDirRE() {
  // With (?m), ^ and $ work per line. The lazy capture leaves out a trailing ";", so
  // "backup-directory /srv/bak;" captures "/srv/bak". A value with inner spaces does not match.
  static const RE2 re(R"((?im)^\s*backup-directory\s+(\S+?)\s*;?\s*$)");
  return re;
}

const RE2& PeerNameRE() {
  static const RE2 re(R"(^[A-Za-z0-9._-]+$)");
  return re;
}

}  // namespace

// The whole name must be letters, digits, '.', '_' or '-'. An empty name fails because the pattern
// needs at least one character.
bool ValidPeerName(std::string_view name) { return RE2::FullMatch(name, PeerNameRE()); }

bool IsUnspecifiedIP(const IPAddr& ip) {
  for (std::size_t i = ip.IsV4() ? 12 : 0; i < 16; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return true;
}

bool IsLoopbackIP(const IPAddr& ip) {
  if (ip.IsV4()) return ip.V4()[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

bool IsMulticastIP(const IPAddr& ip) {
  return ip.IsV4() ? (ip.V4()[0] & 0xf0) == 0xe0 : ip.bytes[0] == 0xff;
}

// The limit counts bytes, and a cut string ends up longer than the limit by the marker's length.
std::string Cut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  return std::string(s.substr(0, limit)) + std::string(kTruncatedMarker);
}

std::string TrimCut(std::string_view s, std::size_t limit) { return Cut(TrimSpace(s), limit); }

// The fixed entries come first, then csync2_dir, then the paths under the node's roots. Empty
// entries are skipped, so an unset root adds nothing.
std::vector<std::string> DenyList(const paths::Paths& p, const std::string& csync2_dir) {
  std::vector<std::string> out(std::begin(kFixedDeny), std::end(kFixedDeny));
  if (!csync2_dir.empty()) out.push_back(csync2_dir);
  for (auto s : {p.IdentityDir(), p.HooksDir(), p.TrustDir(), p.CertsDir(), p.EndpointYAML(),
                 JoinPath({p.EtcDir, "node.yaml"}), p.VarDir}) {
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Appending '/' keeps "/var/logs" from matching "/var/log", while "/var/log/x" still matches.
bool PathHasPrefix(std::string_view path, std::string_view dir) {
  const std::string p = CleanPath(path);
  std::string d = CleanPath(dir);
  if (p == d) return true;
  if (!d.ends_with('/')) d += '/';
  return p.starts_with(d);
}

// With ancestors set, a path that contains a denied entry is refused too: include "/var" covers
// "/var/log". The first match ends the loop.
Status RejectDeniedPath(std::string_view path, const std::vector<std::string>& deny,
                        bool ancestors) {
  for (const auto& d : deny) {
    if (PathHasPrefix(path, d) || (ancestors && PathHasPrefix(d, path))) {
      return Fail(Errorf("commands: path {} is denylisted", Quote(path)));
    }
  }
  return {};
}

// The action check runs over the whole text first. Then each include must pass the wildcard,
// absolute-path and deny checks in that order, and the first failure is returned.
Status ValidateCsync2Cfg(std::string_view text, const std::vector<std::string>& deny) {
  if (RE2::PartialMatch(text, ActionBlockRE())) {
    return Fail(
        Error("csync2 action blocks are not allowed (runtime apply stays on nv-node-agent)"));
  }
  for (const auto& inc : nodeops::ParseCsync2Cfg(text).includes) {
    if (inc.find_first_of("*?[]") != std::string::npos) {
      return Fail(Errorf("wildcard include {} is not allowed", Quote(inc)));
    }
    if (!inc.starts_with('/')) {
      return Fail(Errorf("include {} must be an absolute path", Quote(inc)));
    }
    if (auto s = RejectDeniedPath(inc, deny, true); !s) return s;
  }
  return {};
}

// Only the first backup-directory line counts, and the fixed default applies when there is none.
std::string Csync2BackupDir(std::string_view text) {
  std::string dir;
  if (RE2::PartialMatch(text, BackupDirRE(), &dir)) return dir;
  return "/var/backups/csync2";
}

// The backup directory joins the includes, so it gets the same deny check. Blank or relative
// entries are skipped without an error. A failure stops the loop, and directories already made
// stay.
Status EnsureCsync2Dirs(const std::vector<std::string>& includes, std::string_view text,
                        const std::vector<std::string>& deny) {
  std::vector<std::string> dirs = includes;
  dirs.push_back(Csync2BackupDir(text));
  for (const auto& raw : dirs) {
    const std::string d(TrimSpace(raw));
    if (d.empty() || !d.starts_with('/')) continue;
    if (auto s = RejectDeniedPath(d, deny, true); !s) return s;
    if (auto s = MkdirAll(d, 0755); !s)
      return Fail(Wrap(s.error(), "create csync2 directory {}", d));
  }
  return {};
}

Status WriteCsync2File(const std::string& path, std::string_view bytes, mode_t mode) {
  if (auto s = MkdirAll(DirOf(path), 0755); !s) return s;
  return WriteFileAtomic(path, bytes, mode);
}

// A host is written only when its name is valid and its address parses and is neither unspecified
// nor multicast. Loopback passes. The address is written as given, and an empty list still yields
// both markers.
std::string RenderHostsBlock(const std::vector<nodeops::Csync2Host>& hosts) {
  std::string b = std::string(kHostsBegin) + "\n";
  for (const auto& h : hosts) {
    if (h.name.empty() || h.address.empty() || !ValidPeerName(h.name)) continue;
    auto ip = ParseIP(h.address);
    if (!ip || IsUnspecifiedIP(*ip) || IsMulticastIP(*ip)) continue;
    b += h.address + " " + h.name + "\n";
  }
  return b + std::string(kHostsEnd) + "\n";
}

// Only the first marker pair is replaced, along with one newline after the end marker. For
// example, "a\nBEGIN\nx\nEND\nb" becomes "a\n" + block + "b". With no marker, an empty block
// leaves the text unchanged.
Result<std::string> ReplaceHostsBlock(std::string_view text, std::string_view block) {
  const auto begin = text.find(kHostsBegin);
  if (begin == std::string_view::npos) {
    if (block.empty()) return std::string(text);
    std::string out(text);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    return out + std::string(block);
  }
  auto end = text.find(kHostsEnd, begin + kHostsBegin.size());
  if (end == std::string_view::npos) {
    return Fail(Errorf("hosts file has {} without {} (refusing to drop the rest of the file)",
                       Quote(kHostsBegin), Quote(kHostsEnd)));
  }
  end += kHostsEnd.size();
  if (end < text.size() && text[end] == '\n') ++end;
  return std::string(text.substr(0, begin)) + std::string(block) + std::string(text.substr(end));
}

namespace {

// The hosts file through a temporary file and a rename, keeping its mode;
// in place where the rename cannot work (a file bind-mounted into a
// container cannot be replaced).
Status WriteHostsFile(const std::string& file, const std::string& text) {
  mode_t mode = 0644;
  struct stat st {};
  // The mode defaults to 0644 when the file is absent. 07777 keeps the setuid, setgid and sticky
  // bits as well as the permissions.
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto s = MkdirAll(DirOf(file), 0755); !s) return s;
  auto s = WriteFileAtomic(file, text, mode);
  if (s) return s;
  const int e = s.error().sys_errno();
  // If the in-place write also fails, the atomic write's error is what gets returned.
  if (e == EBUSY || e == EXDEV || e == EPERM || e == EACCES || e == EROFS) {
    if (auto in_place = WriteFileInPlace(file, text, mode); in_place) return in_place;
  }
  return s;
}

}  // namespace

// A missing file is treated as empty, so the new file holds only the block. Any other read error
// fails.
Status UpsertHostsBlock(const std::string& file, const std::vector<nodeops::Csync2Host>& hosts) {
  std::string text;
  if (auto b = ReadFile(file); b) {
    text = std::move(*b);
  } else if (!b.error().Is(ErrorCode::kNotFound)) {
    return Fail(b.error());
  }
  auto next = ReplaceHostsBlock(text, RenderHostsBlock(hosts));
  if (!next) return Fail(next.error());
  return WriteHostsFile(file, *next);
}

Status RemoveHostsBlock(const std::string& file) {
  auto b = ReadFile(file);
  if (!b) {
    if (b.error().Is(ErrorCode::kNotFound)) return {};
    return Fail(b.error());
  }
  auto next = ReplaceHostsBlock(*b, "");
  if (!next) return Fail(next.error());
  // No block found means the text is unchanged, so the file is not rewritten.
  if (*next == *b) return {};
  return WriteHostsFile(file, *next);
}

}  // namespace nv::commands::csync2
