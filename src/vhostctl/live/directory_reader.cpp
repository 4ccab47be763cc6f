/*
 * Reads the nginx .conf files under a root into a snapshot of sites, each with a hash, a file,
 * server names and unrecognised directive lines. The walk visits entries in sorted order without
 * following links, so the order of blocks, and with it any combined hash, is stable.
 * DirectoryReader keys each block by resolveSiteID and stores it alone. TreeReader first gathers
 * the files and lets SnapshotOfTree group blocks by app id, server name or file. It then drops the
 * unknown directives that the expected snapshot also has.
 */
#include "vhostctl/live/directory_reader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/listing.h"
#include "base/text.h"

namespace nv::vhostctl::live {

namespace {

// The directives the vhost model knows; any other line of a block is
// reported as unknown.
const std::set<std::string_view>& KnownDirectives() {
  // Built once, on the first call. The views point at string literals, so they never dangle.
  // Lookups compare the first word of a line.
  static const std::set<std::string_view> known = {
      "listen",
      "server_name",
      "ssl_certificate",
      "ssl_certificate_key",
      "location",
      "proxy_pass",
      "root",
      "alias",
      "return",
      "include",
      "set",
      "if",
      "rewrite",
      "access_log",
      "error_log",
      "ssl_protocols",
      "ssl_ciphers",
      "client_max_body_size",
      "modsecurity",
      "modsecurity_rules_file",
      "proxy_set_header",
      "proxy_http_version",
      "proxy_read_timeout",
      "proxy_send_timeout",
      "proxy_connect_timeout",
      "add_header",
      "try_files",
  };
  return known;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lexical order, directories entered (links are not followed); fn gets every
// path that is not a directory. The first error ends the walk.
Status Walk(const std::string& path, const std::function<Status(const std::string&)>& fn) {
  // lstat reports a link itself, so a link to a directory reaches fn as a path instead of being
  // entered.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fn(path);
  auto entries = ReadDirSorted(path);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    // The first failing status is returned at once, and the rest of the tree is skipped.
    if (auto s = Walk(JoinPath({path, e.name}), fn); !s) return s;
  }
  return {};
}

}  // namespace

std::string resolveSiteID(const std::map<std::string, std::string>& id_by_server_name,
                          const nginxvhosts::VHost& vhost) {
  // The first server name in block order whose lower-cased form maps to a non-empty id wins. Names
  // are not trimmed before the lookup.
  for (const auto& name : vhost.ServerNames) {
    auto it = id_by_server_name.find(LowerASCII(name));
    if (it != id_by_server_name.end() && !it->second.empty()) return it->second;
  }
  std::string base = BaseName(vhost.File);
  if (EndsWith(base, ".conf")) base.resize(base.size() - 5);
  // Those two base names are never taken as site ids, so their blocks fall back to the block's own
  // id. A block in "/etc/nginx/shop.conf" with no known name gives "shop".
  if (!base.empty() && base != "norvale_sites" && base != "norvale_server") return base;
  return vhost.ID;
}

std::vector<std::string> extractUnknownDirectives(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    bool skip = line.empty() || line.front() == '#' || line.front() == '}' || line.front() == '{' ||
                line.substr(0, 7) == "server " || line == "server {" || line == "server{";
    if (!skip) {
      // The word ends at the first whitespace, and a trailing semicolon is dropped, so "gzip on;"
      // checks "gzip". The whole trimmed line is what gets reported.
      std::string_view word = line.substr(0, line.find_first_of(" \t\r\n\v\f"));
      if (!word.empty() && word.back() == ';') word.remove_suffix(1);
      if (KnownDirectives().count(word) == 0) out.emplace_back(line);
    }
    // The text after the last newline is handled before the loop ends, so a final line without a
    // newline is not lost.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string blockAppID(std::string_view block) {
  constexpr std::string_view kVar = "$norvale_app_id";
  std::size_t at = 0;
  // Each occurrence is checked in turn, so a use of the variable in another directive, such as an
  // if condition, is passed over.
  while ((at = block.find(kVar, at)) != std::string_view::npos) {
    // The directive's name before the variable must be "set".
    std::string_view before = TrimSpace(block.substr(0, at));
    const std::size_t line = before.find_last_of("\n;{");
    std::string_view word = TrimSpace(before.substr(line == std::string_view::npos ? 0 : line + 1));
    at += kVar.size();
    if (word != "set") continue;
    std::string_view rest = block.substr(at);
    const std::size_t semi = rest.find(';');
    // The value runs to the next semicolon, or to the end of the block if there is none. One pair
    // of matching quotes is removed: `set $norvale_app_id 'shop';` gives "shop".
    std::string_view value = TrimSpace(rest.substr(0, semi));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return "";
}

Snapshot SnapshotOfTree(const std::vector<TreeFile>& files, const TreeKeys& keys,
                        TimePoint collected_at) {
  Snapshot snap;
  snap.CollectedAt = collected_at;
  std::map<std::string, std::string> joined;  // key -> the blocks' hashes in order
  for (const auto& f : files) {
    if (!EndsWith(BaseName(f.path), ".conf")) continue;
    for (const auto& v : nginxvhosts::ParseConfigText(f.content, f.path)) {
      std::string key = blockAppID(v.ContentExcerpt);
      // An app id wins over server names. An app id missing from AppIDs is used as the key as it
      // stands.
      if (!key.empty()) {
        if (auto a = keys.AppIDs.find(key); a != keys.AppIDs.end()) key = a->second;
      } else {
        key = resolveSiteID(keys.SiteByName, v);
        if (key == v.ID) {  // neither a known name nor a file of its own
          // This is also reached for the two shared file names, so "norvale_sites.conf" gives
          // "norvale_sites". The five characters dropped are ".conf", which the filter above
          // guarantees.
          key = BaseName(f.path);
          key.resize(key.size() - 5);
        }
      }
      // operator[] creates the entry. The first block to reach a key fixes its id and file, so a
      // site spread over several files keeps the first one in walk order.
      SiteSnapshot& s = snap.Sites[key];
      if (s.ID.empty()) {
        s.ID = key;
        s.File = f.path;
        s.Managed = true;
      }
      // Each block's hash, ending in a newline, is appended in walk order, and the whole string is
      // hashed at the end. Reordering, adding or changing any block therefore changes the site's
      // hash.
      joined[key] += v.Hash + "\n";
      for (const auto& n : v.ServerNames) {
        if (std::find(s.ServerNames.begin(), s.ServerNames.end(), n) == s.ServerNames.end()) {
          s.ServerNames.push_back(n);
        }
      }
      for (auto& d : extractUnknownDirectives(v.ContentExcerpt)) {
        s.UnknownDirectives.push_back(std::move(d));
      }
    }
  }
  for (auto& [key, s] : snap.Sites) s.Hash = crypto::Sha256Hex(joined[key]);
  return snap;
}

Result<Snapshot> TreeReader::Read(const Context&) {
  std::vector<TreeFile> files;
  auto walked = Walk(Root, [&](const std::string& path) -> Status {
    if (!EndsWith(BaseName(path), ".conf")) return {};
    auto text = ReadFile(path);
    if (!text) return Fail(text.error());
    files.push_back({path, std::move(*text)});
    return {};
  });
  if (!walked) return Fail(Wrap(walked.error(), "vhostctl/live: walk"));
  Snapshot snap = SnapshotOfTree(files, Keys, clock_.Now());
  for (auto& [key, s] : snap.Sites) {
    auto e = Expected.Sites.find(key);
    if (e == Expected.Sites.end()) continue;
    // Each directive the rendering has counts once against the live ones.
    std::vector<std::string> expected = e->second.UnknownDirectives;
    std::vector<std::string> added;
    for (auto& d : s.UnknownDirectives) {
      auto it = std::find(expected.begin(), expected.end(), d);
      if (it != expected.end()) {
        expected.erase(it);
      } else {
        added.push_back(std::move(d));
      }
    }
    s.UnknownDirectives = std::move(added);
  }
  return snap;
}

Result<Snapshot> DirectoryReader::Read(const Context&) {
  Snapshot snap;
  snap.CollectedAt = clock_.Now();
  // An empty root yields a stamped, empty snapshot without touching the file system.
  if (Root.empty()) return snap;
  auto walked = Walk(Root, [&](const std::string& path) -> Status {
    if (!EndsWith(BaseName(path), ".conf")) return {};
    auto text = ReadFile(path);
    if (!text) return Fail(text.error());
    for (const auto& v : nginxvhosts::ParseConfigText(*text, path)) {
      SiteSnapshot s;
      s.ID = resolveSiteID(IDByServerName, v);
      // Drops as many leading characters as "sha256:" has, unlike SnapshotOfTree, which hashes the
      // full block hashes.
      s.Hash = v.Hash.substr(std::string_view("sha256:").size());
      s.File = path;
      s.UnknownDirectives = extractUnknownDirectives(v.ContentExcerpt);
      s.ServerNames = v.ServerNames;
      s.Managed = true;
      // This is an assignment, so a later block with the same id replaces the earlier one instead
      // of merging with it.
      snap.Sites[s.ID] = std::move(s);
    }
    return {};
  });
  if (!walked) return Fail(Wrap(walked.error(), "vhostctl/live: walk"));
  return snap;
}

}  // namespace nv::vhostctl::live
