// csync2.cfg checks, the deny list, the include and backup directories, the
// configuration and key files, and the hosts block.
#include <fcntl.h>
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

std::vector<std::string> WriteDenyList(const paths::Paths& p, const std::string& csync2_dir) {
  auto out = DenyList(p, csync2_dir);
  for (auto s :
       {p.EtcDir, paths::NginxConfigRoot(), paths::OpenRestyStatusErrorDir(),
        paths::OpenRestyDefaultErrorDir(), paths::SystemdUnitDir(), paths::HostsFile(),
        paths::WebStatsRuntimeDir(), paths::Fail2banJailDir(), paths::Fail2banFilterDir()}) {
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

bool PlainPath(std::string_view path) {
  for (char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kCsync2PathPunctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A path as csync2 reads it, so that it means to csync2 what it means to
// the checks below. csync2 matches includes with fnmatch, where a
// backslash, "*", "?" or "[" would widen a path that looks harmless; its
// lexer ends a path at "#", ";" or a quote and refuses "@" or a
// parenthesis; and it compares names as text, where a check that resolves
// "." and ".." would judge another path than the one csync2 uses. So:
// absolute, of characters csync2 reads as themselves, and clean. what
// names the statement in the messages ("include", "backup-directory", ...).
Status CheckPathText(std::string_view what, const std::string& path) {
  if (path.find_first_of("*?[]") != std::string::npos) {
    return Fail(Errorf("wildcard {} {} is not allowed", what, Quote(path)));
  }
  if (!path.starts_with('/'))
    return Fail(Errorf("{} {} must be an absolute path", what, Quote(path)));
  if (!PlainPath(path)) {
    return Fail(Errorf("{} {} may hold only letters, digits and {}", what, Quote(path),
                       Quote(kCsync2PathPunctuation)));
  }
  if (CleanPath(path) != path) {
    return Fail(
        Errorf("{} {} must be a clean path (no empty, \".\" or \"..\" element, no "
               "trailing \"/\")",
               what, Quote(path)));
  }
  return {};
}

// A place csync2 writes to: a clean path in or under one of roots, clear of
// the deny list (which also holds inside the roots: the node's own
// directories may lie there).
Status CheckPlace(std::string_view what, const std::string& path,
                  const std::vector<std::string>& roots, const std::vector<std::string>& deny) {
  if (auto s = CheckPathText(what, path); !s) return s;
  if (auto s = RejectDeniedPath(path, deny, true); !s) return s;
  for (const auto& r : roots) {
    if (PathHasPrefix(path, r)) return {};
  }
  std::string listed;
  for (const auto& r : roots) listed += (listed.empty() ? "" : ", ") + r;
  return Fail(Errorf("{} {} is outside the places csync2 may write to here ({})", what, Quote(path),
                     listed));
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The statements the configuration may hold, as csync2 reads them (its
// keywords are lower case): those whose every path the checks below judge,
// and those that name no path, each where csync2 takes it (in a group or
// outside one) and, for a path, as many as it takes. Anything else (action,
// prefix, config, a statement a later csync2 may add) is refused, and so is
// what csync2 would refuse as a syntax error: a configuration the check
// passes must be one csync2 reads, or ensure succeeds and every sync after
// it fails.
enum class PathKind { kNone, kInclude, kBackup, kTemp, kDatabase, kKey };
struct StatementRule {
  std::string_view keyword;
  bool in_group;
  PathKind paths;
  bool one_path = true;
};
constexpr StatementRule kStatements[] = {
    {"group", false, PathKind::kNone},
    {"nossl", false, PathKind::kNone},
    {"ignore", false, PathKind::kNone},
    {"lock-timeout", false, PathKind::kNone},
    {"tempdir", false, PathKind::kTemp},
    {"database", false, PathKind::kDatabase},
    {"host", true, PathKind::kNone},
    {"exclude", true, PathKind::kNone},  // takes files out of what includes name
    {"auto", true, PathKind::kNone},
    {"backup-generations", true, PathKind::kNone},
    {"include", true, PathKind::kInclude, false},
    {"backup-directory", true, PathKind::kBackup},
    {"key", true, PathKind::kKey},
};

}  // namespace

Status ValidateCsync2Cfg(std::string_view text, const std::vector<std::string>& deny,
                         const std::string& csync2_dir, const Csync2Places& places) {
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
  // csync2 sends the first line of the key file in every exchange: a key
  // naming any other file would hand that line to the peers.
  std::vector<std::string> key_deny;
  for (const auto& d : deny) {
    if (!PathHasPrefix(csync2_dir, d)) key_deny.push_back(d);
  }
  const auto backup_roots = Concat(places.data, places.backups);
  const auto temp_roots = Concat(places.data, places.state);
  auto check_path = [&](PathKind kind, std::string_view what, const std::string& path) -> Status {
    switch (kind) {
      case PathKind::kInclude:
        return CheckPlace(what, path, places.data, deny);
      // csync2 writes peers' files into every backup directory and its
      // transfers into the temporary one.
      case PathKind::kBackup:
        return CheckPlace(what, path, backup_roots, deny);
      case PathKind::kTemp:
        return CheckPlace(what, path, temp_roots, deny);
      case PathKind::kDatabase:
        return CheckPlace(what, path, places.state, deny);
      case PathKind::kKey:
        if (auto s = CheckPathText(what, path); !s) return s;
        if (csync2_dir.empty() || !PathHasPrefix(path, csync2_dir) ||
            CleanPath(path) == CleanPath(csync2_dir)) {
          return Fail(Errorf("key {} must be a file in {}", Quote(path), csync2_dir));
        }
        return RejectDeniedPath(path, key_deny, false);
      case PathKind::kNone:
        break;
    }
    return {};
  };
  // Statement by statement, as the reader splits them: a statement ends at
  // ";", a group's opens at "{" and the group ends at "}".
  using Token = clustersync::Csync2Token;
  std::vector<const Token*> stmt;
  bool in_group = false;
  auto rule_of = [&]() -> Result<const StatementRule*> {
    const auto& head = *stmt.front();
    for (const auto& r : kStatements) {
      if (head.kind == Token::kWord && r.keyword == head.text) {
        if (r.in_group != in_group) {
          return Fail(Errorf("csync2 reads {} only {} a group", Quote(head.text),
                             r.in_group ? "inside" : "outside"));
        }
        return &r;
      }
    }
    return Fail(Errorf("csync2 statement {} is not allowed", Quote(head.text)));
  };
  // What csync2's lexer reads otherwise than as a plain word, in any
  // statement: a word ending in ":" is a prefix's "on HOST:", and "@" or a
  // parenthesis belongs to a host's forms ("name@address", "(name)"). A
  // statement holding one fails to parse, so that ensure would succeed and
  // every sync after it fail.
  auto check_words = [&](const StatementRule& rule) -> Status {
    for (std::size_t i = 1; i < stmt.size(); ++i) {
      if (stmt[i]->kind != Token::kWord) continue;
      const std::string& word = stmt[i]->text;
      if (word.ends_with(':')) {
        return Fail(Errorf("csync2 cannot read the word {}: it ends with \":\"", Quote(word)));
      }
      if (rule.keyword != "host" && word.find_first_of("@()") != std::string::npos) {
        return Fail(Errorf("csync2 cannot read {} in {}: \"@\" and parentheses belong to host",
                           Quote(word), rule.keyword));
      }
    }
    return {};
  };
  auto check_statement = [&](const StatementRule& rule) -> Status {
    if (rule.paths == PathKind::kNone) return check_words(rule);
    if (stmt.size() < 2) return Fail(Errorf("{} without a path", rule.keyword));
    if (rule.one_path && stmt.size() > 2) return Fail(Errorf("{} takes one path", rule.keyword));
    for (std::size_t i = 1; i < stmt.size(); ++i) {
      if (auto s = check_path(rule.paths, rule.keyword, stmt[i]->text); !s) return s;
    }
    return check_words(rule);
  };
  for (const auto& t : tokens) {
    if (t.kind == Token::kWord || t.kind == Token::kString) {
      stmt.push_back(&t);
      continue;
    }
    if (t.kind == Token::kClose) {
      if (!stmt.empty()) {
        return Fail(Errorf("csync2 statement {} must end with \";\"", Quote(stmt.front()->text)));
      }
      if (!in_group) return Fail(Error("csync2 configuration has a \"}\" without its group"));
      in_group = false;
      continue;
    }
    if (stmt.empty()) {
      return Fail(Errorf("csync2 configuration has an empty statement before {}", Quote(t.text)));
    }
    auto rule = rule_of();
    if (!rule) return Fail(rule.error());
    if (t.kind == Token::kOpen) {
      if ((*rule)->keyword != "group" || stmt.size() > 2) {
        return Fail(Errorf("csync2 statement {} opens no block", Quote(stmt.front()->text)));
      }
      if (auto s = check_words(**rule); !s) return s;
      in_group = true;
    } else if ((*rule)->keyword == "group") {
      return Fail(Error("csync2 group without its block"));
    } else if (auto s = check_statement(**rule); !s) {
      return s;
    }
    stmt.clear();
  }
  if (!stmt.empty()) {
    return Fail(Errorf("csync2 statement {} must end with \";\"", Quote(stmt.front()->text)));
  }
  if (in_group) return Fail(Error("csync2 configuration has a group without its \"}\""));
  return {};
}

std::vector<std::string> Csync2BackupDirs(std::string_view text) {
  auto dirs = clustersync::ParseCsync2Cfg(text).backup_dirs;
  if (dirs.empty()) dirs.push_back("/var/backups/csync2");
  return dirs;
}

namespace {

// Walks path from "/" one directory at a time without following a link,
// making the missing ones with mode when create is set. A link anywhere on
// the way is refused: what csync2 writes there would land where the link
// leads, and csync2 itself syncs links from its peers. Without create the
// walk only looks for links: it stops quietly where it cannot go on.
Status WalkPlaceNoFollow(std::string_view what, const std::string& path, bool create, mode_t mode) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return create ? Fail(SysError("open", "/", errno)) : Status{};
  std::string at;
  std::size_t start = 1;
  while (start < path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(start, slash - start);
    at += "/" + name;
    start = slash + 1;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(SysError("mkdir", at, errno));
      }
      fd = ::openat(dir.get(), name.c_str(), flags);
    }
    if (fd < 0) {
      const int e = errno;
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Fail(Errorf("{} {} passes through the link {}", what, Quote(path), at));
      }
      return create ? Fail(SysError("open", at, e)) : Status{};
    }
    dir = UniqueFd(fd);
  }
  return {};
}

struct PlaceWritten {
  std::string_view what;  // the statement that names it
  std::string path;
};

// Every place the configuration has csync2 write to, the default backup
// directory when none is named.
std::vector<PlaceWritten> PlacesWritten(std::string_view text) {
  const auto cfg = clustersync::ParseCsync2Cfg(text);
  std::vector<PlaceWritten> out;
  for (const auto& p : cfg.includes) out.push_back({"include", p});
  for (const auto& p : Csync2BackupDirs(text)) out.push_back({"backup-directory", p});
  for (const auto& p : cfg.tempdirs) out.push_back({"tempdir", p});
  for (const auto& p : cfg.databases) out.push_back({"database", p});
  return out;
}

}  // namespace

std::vector<std::string> ListenerWritablePlaces(std::string_view text,
                                                const std::vector<std::string>& deny,
                                                const Csync2Places& places) {
  std::vector<std::string> out = places.state;
  const auto backup_roots = Concat(places.data, places.backups);
  const auto temp_roots = Concat(places.data, places.state);
  for (const auto& [what, path] : PlacesWritten(text)) {
    const auto& roots = what == "include"            ? places.data
                        : what == "backup-directory" ? backup_roots
                        : what == "tempdir"          ? temp_roots
                                                     : places.state;
    // A place the rules refuse stays read-only: the listener's set is
    // built from what is allowed, never from what the file names.
    if (CheckPlace(what, path, roots, deny)) out.push_back(path);
  }
  return out;
}

Status CheckCsync2PlacesOnDisk(std::string_view text) {
  for (const auto& [what, path] : PlacesWritten(text)) {
    if (auto s = WalkPlaceNoFollow(what, path, false, 0); !s) return s;
  }
  return {};
}

Status EnsureCsync2Dirs(std::string_view text, const std::vector<std::string>& deny,
                        const Csync2Places& places) {
  const auto backup_roots = Concat(places.data, places.backups);
  for (const auto& [what, path] : PlacesWritten(text)) {
    if (what != "include" && what != "backup-directory") continue;
    if (auto s = CheckPlace(what, path, what == "include" ? places.data : backup_roots, deny); !s)
      return s;
    if (auto s = WalkPlaceNoFollow(what, path, true, 0755); !s)
      return Fail(Wrap(s.error(), "create csync2 directory {}", path));
  }
  return {};
}

Status WriteCsync2File(FileWriter& files, const std::string& path, std::string_view bytes,
                       mode_t mode) {
  if (auto s = MkdirAll(DirOf(path), 0755); !s) return s;
  return files.WriteAtomic(path, bytes, mode);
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
Status WriteHostsFile(FileWriter& files, const std::string& file, const std::string& text) {
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto s = MkdirAll(DirOf(file), 0755); !s) return s;
  auto s = files.WriteAtomic(file, text, mode);
  if (s) return s;
  const int e = s.error().sys_errno();
  if (e == EBUSY || e == EXDEV || e == EPERM || e == EACCES || e == EROFS) {
    if (auto in_place = WriteFileInPlace(file, text, mode); in_place) return in_place;
  }
  return s;
}

}  // namespace

Status UpsertHostsBlock(FileWriter& files, const std::string& file,
                        const std::vector<clustersync::Csync2Host>& hosts) {
  std::string text;
  if (auto b = ReadFile(file); b) {
    text = std::move(*b);
  } else if (!b.error().Is(ErrorCode::kNotFound)) {
    return Fail(b.error());
  }
  auto next = ReplaceHostsBlock(text, RenderHostsBlock(hosts));
  if (!next) return Fail(next.error());
  return WriteHostsFile(files, file, *next);
}

Status RemoveHostsBlock(FileWriter& files, const std::string& file) {
  auto b = ReadFile(file);
  if (!b) {
    if (b.error().Is(ErrorCode::kNotFound)) return {};
    return Fail(b.error());
  }
  auto next = ReplaceHostsBlock(*b, "");
  if (!next) return Fail(next.error());
  if (*next == *b) return {};
  return WriteHostsFile(files, file, *next);
}

}  // namespace nv::clustersync::csync2
