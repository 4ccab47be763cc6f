// csync2.cfg checks, the deny list, the include and backup directories, the
// configuration and key files, and the hosts block.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "clustersync/csync2_internal.h"
#include "commands/tables.h"

namespace nv::clustersync::csync2 {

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

}  // namespace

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

std::vector<std::string> DenyList(const paths::Paths& p, const std::string& csync2_dir) {
  std::vector<std::string> out(std::begin(kFixedDeny), std::end(kFixedDeny));
  if (!csync2_dir.empty()) out.push_back(csync2_dir);
  for (auto s : {p.IdentityDir(), p.HooksDir(), p.TrustDir(), p.CertsDir(), p.EndpointYAML(),
                 JoinPath({p.EtcDir, "node.yaml"}), p.VarDir}) {
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

bool PathHasPrefix(std::string_view path, std::string_view dir) {
  const std::string p = CleanPath(path);
  std::string d = CleanPath(dir);
  if (p == d) return true;
  if (!d.ends_with('/')) d += '/';
  return p.starts_with(d);
}

Status RejectDeniedPath(std::string_view path, const std::vector<std::string>& deny,
                        bool ancestors) {
  for (const auto& d : deny) {
    if (PathHasPrefix(path, d) || (ancestors && PathHasPrefix(d, path))) {
      return Fail(Errorf("commands: path {} is denylisted", Quote(path)));
    }
  }
  return {};
}

Status ValidateCsync2Cfg(std::string_view text, const std::vector<std::string>& deny) {
  // Read as csync2 reads it: a check that splits tokens differently from
  // csync2 can be walked around with a quote, a comment or a line break.
  const auto tokens = clustersync::LexCsync2Cfg(text);
  bool statement_start = true;
  for (const auto& t : tokens) {
    // An action block runs its exec line as root on every peer; the word
    // is refused wherever it stands, whatever follows it.
    // ("action{" is one word to csync2, which cannot read it; refused all
    // the same.)
    if (const std::string w = LowerASCII(t.text);
        t.kind == clustersync::Csync2Token::kWord && (w == "action" || w.starts_with("action{"))) {
      return Fail(
          Error("csync2 action blocks are not allowed (runtime apply stays on nv-node-agent)"));
    }
    // "config FILE" pulls in a file this check never sees (one that a peer
    // could have synced in).
    if (statement_start && t.kind == clustersync::Csync2Token::kWord &&
        LowerASCII(t.text) == "config") {
      return Fail(Error("csync2 config statements are not allowed"));
    }
    statement_start =
        t.kind != clustersync::Csync2Token::kWord && t.kind != clustersync::Csync2Token::kString;
  }
  const auto cfg = clustersync::ParseCsync2Cfg(text);
  for (const auto& inc : cfg.includes) {
    if (inc.find_first_of("*?[]") != std::string::npos) {
      return Fail(Errorf("wildcard include {} is not allowed", Quote(inc)));
    }
    if (!inc.starts_with('/')) {
      return Fail(Errorf("include {} must be an absolute path", Quote(inc)));
    }
    if (auto s = RejectDeniedPath(inc, deny, true); !s) return s;
  }
  // csync2 writes peers' files into every backup directory, so each one is
  // held to the include rules before the configuration is written.
  for (const auto& dir : cfg.backup_dirs) {
    if (!dir.starts_with('/')) {
      return Fail(Errorf("backup-directory {} must be an absolute path", Quote(dir)));
    }
    if (auto s = RejectDeniedPath(dir, deny, true); !s) return s;
  }
  return {};
}

std::vector<std::string> Csync2BackupDirs(std::string_view text) {
  auto dirs = clustersync::ParseCsync2Cfg(text).backup_dirs;
  if (dirs.empty()) dirs.push_back("/var/backups/csync2");
  return dirs;
}

Status EnsureCsync2Dirs(const std::vector<std::string>& includes, std::string_view text,
                        const std::vector<std::string>& deny) {
  std::vector<std::string> dirs = includes;
  for (auto& b : Csync2BackupDirs(text)) dirs.push_back(std::move(b));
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

std::string RenderHostsBlock(const std::vector<clustersync::Csync2Host>& hosts) {
  std::string b = std::string(kHostsBegin) + "\n";
  for (const auto& h : hosts) {
    if (h.name.empty() || h.address.empty() || !commands::kPeerNamePattern.Matches(h.name))
      continue;
    auto ip = ParseIP(h.address);
    if (!ip || IsUnspecifiedIP(*ip) || IsMulticastIP(*ip)) continue;
    b += h.address + " " + h.name + "\n";
  }
  return b + std::string(kHostsEnd) + "\n";
}

namespace {

struct LineSpan {
  std::size_t begin, end;  // end: after the line's newline, if any
};

// The first line at or after from that is exactly marker (a CR or blanks
// after it allowed): a marker as a part of a longer line, such as another
// tool's "-legacy" block, is not ours.
std::optional<LineSpan> FindMarkerLine(std::string_view text, std::string_view marker,
                                       std::size_t from) {
  std::size_t start = from;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    const std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, stop - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line == marker) return LineSpan{start, nl == std::string_view::npos ? stop : nl + 1};
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> ReplaceHostsBlock(std::string_view text, std::string_view block) {
  const auto begin = FindMarkerLine(text, kHostsBegin, 0);
  if (!begin) {
    if (block.empty()) return std::string(text);
    std::string out(text);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    return out + std::string(block);
  }
  const auto end = FindMarkerLine(text, kHostsEnd, begin->end);
  if (!end) {
    return Fail(Errorf("hosts file has {} without {} (refusing to drop the rest of the file)",
                       Quote(kHostsBegin), Quote(kHostsEnd)));
  }
  return std::string(text.substr(0, begin->begin)) + std::string(block) +
         std::string(text.substr(end->end));
}

namespace {

// The hosts file through a temporary file and a rename, keeping its mode;
// in place where the rename cannot work (a file bind-mounted into a
// container cannot be replaced).
Status WriteHostsFile(const std::string& file, const std::string& text) {
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto s = MkdirAll(DirOf(file), 0755); !s) return s;
  auto s = WriteFileAtomic(file, text, mode);
  if (s) return s;
  const int e = s.error().sys_errno();
  if (e == EBUSY || e == EXDEV || e == EPERM || e == EACCES || e == EROFS) {
    if (auto in_place = WriteFileInPlace(file, text, mode); in_place) return in_place;
  }
  return s;
}

}  // namespace

Status UpsertHostsBlock(const std::string& file, const std::vector<clustersync::Csync2Host>& hosts) {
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
  if (*next == *b) return {};
  return WriteHostsFile(file, *next);
}

}  // namespace nv::clustersync::csync2
