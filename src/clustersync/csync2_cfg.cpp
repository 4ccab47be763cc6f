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

namespace {

// The characters a path may hold besides ASCII letters and digits. csync2
// matches paths with fnmatch: a backslash escapes the next character, so
// "/\tmp" means "/tmp" to csync2 and something else to any prefix check;
// what is not in this set is refused rather than interpreted.
constexpr std::string_view kPathPunctuation = "/._-+@,:=~";

bool PlainPath(std::string_view path) {
  for (char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kPathPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// what names the statement in the messages ("include", "backup-directory").
Status CheckPlainAbsolute(std::string_view what, const std::string& path) {
  if (path.find_first_of("*?[]") != std::string::npos) {
    return Fail(Errorf("wildcard {} {} is not allowed", what, Quote(path)));
  }
  if (!path.starts_with('/')) return Fail(Errorf("{} {} must be an absolute path", what, Quote(path)));
  if (!PlainPath(path)) {
    return Fail(Errorf("{} {} may hold only letters, digits and {}", what, Quote(path),
                       Quote(kPathPunctuation)));
  }
  return {};
}

}  // namespace

Status ValidateCsync2Cfg(std::string_view text, const std::vector<std::string>& deny,
                         const std::string& csync2_dir) {
  // Read as csync2 reads it: a check that splits tokens differently from
  // csync2 can be walked around with a quote, a comment or a line break.
  const auto tokens = clustersync::LexCsync2Cfg(text);
  for (const auto& t : tokens) {
    if (t.kind != clustersync::Csync2Token::kWord) continue;
    const std::string w = LowerASCII(t.text);
    // An action block runs its exec line as root on every peer; the word
    // is refused wherever it stands, whatever follows it.
    // ("action{" is one word to csync2, which cannot read it; refused all
    // the same.)
    if (w == "action" || w.starts_with("action{")) {
      return Fail(
          Error("csync2 action blocks are not allowed (runtime apply stays on nv-node-agent)"));
    }
    // "config FILE" pulls in a file this check never sees (one that a peer
    // could have synced in); csync2 acts on the word wherever it stands,
    // also in the middle of a statement.
    if (w == "config") return Fail(Error("csync2 config statements are not allowed"));
  }
  const auto cfg = clustersync::ParseCsync2Cfg(text);
  for (const auto& inc : cfg.includes) {
    if (auto s = CheckPlainAbsolute("include", inc); !s) return s;
    if (auto s = RejectDeniedPath(inc, deny, true); !s) return s;
  }
  // csync2 writes peers' files into every backup directory, so each one is
  // held to the include rules before the configuration is written.
  for (const auto& dir : cfg.backup_dirs) {
    if (auto s = CheckPlainAbsolute("backup-directory", dir); !s) return s;
    if (auto s = RejectDeniedPath(dir, deny, true); !s) return s;
  }
  // csync2 sends the first line of the key file in every exchange: a key
  // naming any other file would hand that line to the peers.
  std::vector<std::string> key_deny;
  for (const auto& d : deny) {
    if (!PathHasPrefix(csync2_dir, d)) key_deny.push_back(d);
  }
  for (const auto& key : cfg.keys) {
    if (auto s = CheckPlainAbsolute("key", key); !s) return s;
    if (csync2_dir.empty() || !PathHasPrefix(key, csync2_dir) ||
        CleanPath(key) == CleanPath(csync2_dir)) {
      return Fail(Errorf("key {} must be a file in {}", Quote(key), csync2_dir));
    }
    if (auto s = RejectDeniedPath(key, key_deny, false); !s) return s;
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
