#include "vhostctl/live/directory_reader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "base/files.h"
#include "base/text.h"

namespace nv::vhostctl::live {

namespace {

// The directives the vhost model knows; any other line of a block is
// reported as unknown.
const std::set<std::string_view>& KnownDirectives() {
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fn(path);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) return Fail(SysError("open", path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return Fail(SysError("readdirent", path, errno));
  d.reset();
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto s = Walk(JoinPath({path, name}), fn); !s) return s;
  }
  return {};
}

}  // namespace

std::string resolveSiteID(const std::map<std::string, std::string>& id_by_server_name,
                          const nginxvhosts::VHost& vhost) {
  for (const auto& name : vhost.ServerNames) {
    auto it = id_by_server_name.find(LowerASCII(name));
    if (it != id_by_server_name.end() && !it->second.empty()) return it->second;
  }
  std::string base = BaseName(vhost.File);
  if (EndsWith(base, ".conf")) base.resize(base.size() - 5);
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
      std::string_view word = line.substr(0, line.find_first_of(" \t\r\n\v\f"));
      if (!word.empty() && word.back() == ';') word.remove_suffix(1);
      if (KnownDirectives().count(word) == 0) out.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<Snapshot> DirectoryReader::Read(const Context&) {
  Snapshot snap;
  snap.CollectedAt = clock_.Now();
  if (Root.empty()) return snap;
  auto walked = Walk(Root, [&](const std::string& path) -> Status {
    if (!EndsWith(BaseName(path), ".conf")) return {};
    auto text = ReadFile(path);
    if (!text) return Fail(text.error());
    for (const auto& v : nginxvhosts::ParseConfigText(*text, path)) {
      SiteSnapshot s;
      s.ID = resolveSiteID(IDByServerName, v);
      s.Hash = v.Hash.substr(std::string_view("sha256:").size());
      s.File = path;
      s.UnknownDirectives = extractUnknownDirectives(v.ContentExcerpt);
      s.ServerNames = v.ServerNames;
      s.Managed = true;
      snap.Sites[s.ID] = std::move(s);
    }
    return {};
  });
  if (!walked) return Fail(Wrap(walked.error(), "vhostctl/live: walk"));
  return snap;
}

}  // namespace nv::vhostctl::live
