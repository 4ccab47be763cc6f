#include <dirent.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <unordered_set>

#include "base/files.h"
#include "base/listing.h"
#include "base/text.h"
#include "base/time.h"
#include "nginxrender/nginx_runner.h"
#include "nginxvhosts/nginxvhosts.h"

namespace nv::nginxvhosts {

namespace {

bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

bool Wanted(std::string_view name) {
  return EndsWith(name, ".conf") || EndsWith(name, ".nginx") ||
         name.find('.') == std::string_view::npos;
}

// Matches of a file-name pattern in sorted order; a malformed pattern or no
// match gives none. Like a shell glob, except that "*" also matches names
// beginning with a dot.
std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

template <typename J>
J LocationJson(const Location& l) {
  J o = J::object();
  o["path"] = l.Path;
  o["handler"] = l.Handler;
  if (!l.Target.empty()) o["target"] = l.Target;
  return o;
}

template <typename J>
J VHostJson(const VHost& v) {
  J o = J::object();
  o["id"] = v.ID;
  o["server_names"] = v.ServerNames;
  J listen = J::array();
  for (const auto& l : v.Listen) {
    J e = J::object();
    e["port"] = l.Port;
    e["ssl"] = l.SSL;
    e["default_server"] = l.DefaultServer;
    listen.push_back(std::move(e));
  }
  o["listen"] = std::move(listen);
  o["file"] = v.File;
  o["managed"] = v.Managed;
  if (!v.TLSCertificate.empty()) o["tls_certificate"] = v.TLSCertificate;
  J locations = J::array();
  for (const auto& l : v.Locations) locations.push_back(LocationJson<J>(l));
  o["locations"] = std::move(locations);
  o["hash"] = v.Hash;
  o["content_excerpt"] = v.ContentExcerpt;
  o["excerpt_truncated"] = v.ExcerptTruncated;
  return o;
}

template <typename J>
J SectionJson(const Section& s) {
  J o = J::object();
  o["source"] = s.Source;
  o["available"] = s.Available;
  o["readable"] = s.Readable;
  o["parse_error"] = s.ParseError;
  o["config_root"] = s.ConfigRoot;
  o["collected_at"] = s.CollectedAt;
  o["count"] = s.Count;
  o["truncated"] = s.Truncated;
  if (!s.Error.empty()) o["error"] = s.Error;
  J list = J::array();
  for (const auto& v : s.VHosts) list.push_back(VHostJson<J>(v));
  o["vhosts"] = std::move(list);
  return o;
}

}  // namespace

json::OrderedJson VHost::ToJson() const { return VHostJson<json::OrderedJson>(*this); }
json::OrderedJson Section::ToJson() const { return SectionJson<json::OrderedJson>(*this); }
json::Json Section::ToMap() const { return SectionJson<json::Json>(*this); }

std::pair<std::vector<VHost>, std::optional<Error>> WalkDirs(const std::vector<std::string>& dirs) {
  std::vector<VHost> out;
  std::unordered_set<std::string> seen;
  auto parse_into = [&out](const std::string& text, const std::string& file) {
    auto part = ParseConfigText(text, file);
    std::move(part.begin(), part.end(), std::back_inserter(out));
  };
  for (const std::string& dir : dirs) {
    auto entries = ReadDirSorted(dir);
    if (!entries) {
      if (entries.error().sys_errno() == ENOENT) continue;
      return {std::move(out), entries.error()};
    }
    for (const DirEntry& e : *entries) {
      if (e.is_dir || !Wanted(e.name)) continue;
      std::string path = JoinPath({dir, e.name});
      if (!seen.insert(Resolved(path)).second) continue;
      auto text = ReadFile(path);
      if (!text) continue;
      parse_into(*text, path);
      for (const std::string& inc : extractIncludes(*text)) {
        std::string pattern = !inc.empty() && inc.front() == '/' ? inc : JoinPath({dir, inc});
        for (const std::string& match : Glob(pattern)) {
          if (!seen.insert(match).second) continue;
          auto included = ReadFile(match);
          if (!included) continue;
          parse_into(*included, match);
        }
      }
    }
  }
  return {std::move(out), std::nullopt};
}

std::vector<VHost> DedupByID(std::vector<VHost> vhosts) {
  std::unordered_set<std::string> ids;
  std::vector<VHost> out;
  out.reserve(vhosts.size());
  for (auto& v : vhosts) {
    if (ids.insert(v.ID).second) out.push_back(std::move(v));
  }
  return out;
}

bool isManaged(const std::string& file, const std::vector<std::string>& prefixes) {
  if (file.empty()) return false;
  auto contains = [&file](std::string_view s) { return file.find(s) != std::string::npos; };
  for (const std::string& prefix : prefixes) {
    if (prefix.empty()) continue;
    std::string base = prefix;
    if (!base.empty() && base.back() == '/') base.pop_back();
    if (file == prefix || file.rfind(base + "/", 0) == 0 || contains("norvale_sites") ||
        contains("norvale_server")) {
      return true;
    }
  }
  return contains("/norvale/") || contains("norvale_sites");
}

Section Collect(const Context& ctx, const CollectOptions& opts, exec::Runner& runner,
                const Clock& clock) {
  Section s;
  s.ConfigRoot = opts.ConfigRoot;
  s.CollectedAt = FormatRFC3339(clock.Now());

  auto run = nginxrender::RunNginx(ctx, opts.NginxBin, {"-T"}, runner);
  const bool found = !run.Skipped;
  std::vector<VHost> vhosts;
  if (found && !run.Err && !TrimSpace(run.Output).empty()) {
    s.Available = s.Readable = true;
    s.Source = "nginx -T";
    vhosts = ParseNginxTDump(run.Output);
  } else {
    s.Available = found;
    if (found && run.Err) s.Error = run.Output.empty() ? run.Err->message() : run.Output;
    auto [walked, err] = WalkDirs(opts.Dirs);
    if (err) {
      s.Error = err->message();
      s.Readable = false;
      return s;
    }
    if (!walked.empty() || !opts.Dirs.empty()) {
      s.Readable = true;
      s.Source = "walk";
      if (!s.Available) {
        s.Available = std::any_of(opts.Dirs.begin(), opts.Dirs.end(),
                                  [](const std::string& d) { return !d.empty(); });
      }
    }
    if (!found && walked.empty()) s.Source = "none";
    vhosts = std::move(walked);
  }
  vhosts = DedupByID(std::move(vhosts));
  for (auto& v : vhosts) v.Managed = isManaged(v.File, opts.ManagedPrefixes);
  s.Truncated = vhosts.size() > kMaxVHosts;
  if (s.Truncated) vhosts.resize(kMaxVHosts);
  s.Count = vhosts.size();
  s.VHosts = std::move(vhosts);
  if (s.Source == "none" && s.Count == 0) s.Readable = false;
  return s;
}

}  // namespace nv::nginxvhosts
