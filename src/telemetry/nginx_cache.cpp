#include "telemetry/nginx_cache.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace nv::telemetry {
namespace {

constexpr std::string_view kMarker = "# configuration file ";

// Directives whose paths nginx writes or serves while it runs, or that name
// request paths rather than files: a log grows with every request and a web
// root changes with its site's content, while loading only opens or creates
// them. A directive missing here costs runs (its path counts whole), never a
// stale answer.
bool NamesRunTimePath(std::string_view directive) {
  static constexpr std::string_view kRunTime[] = {"access_log",
                                                  "error_log",
                                                  "pid",
                                                  "lock_file",
                                                  "working_directory",
                                                  "client_body_temp_path",
                                                  "proxy_temp_path",
                                                  "fastcgi_temp_path",
                                                  "uwsgi_temp_path",
                                                  "scgi_temp_path",
                                                  "proxy_cache_path",
                                                  "fastcgi_cache_path",
                                                  "uwsgi_cache_path",
                                                  "scgi_cache_path",
                                                  "root",
                                                  "alias",
                                                  "location",
                                                  "try_files",
                                                  "index",
                                                  "error_page",
                                                  "return",
                                                  "rewrite",
                                                  "auth_basic_user_file"};
  return std::find(std::begin(kRunTime), std::end(kRunTime), directive) != std::end(kRunTime);
}

// What loading reads whatever the configuration says: name resolution for
// upstream and proxy names, and the account of the workers' user.
constexpr const char* kHostFiles[] = {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf",
                                      "/etc/passwd", "/etc/group"};

// How far the files ModSecurity rules include are followed.
constexpr int kModSecurityDepth = 8;
constexpr std::size_t kModSecurityFiles = 4096;
constexpr std::size_t kModSecurityFileBytes = std::size_t{4} << 20;

std::string Dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Calls f(words) for each statement of a configuration text: a statement
// ends at ';' or at '{' (the words before a block); '}' drops what came
// since the last end. Quotes and '#' comments hold within a line only, so
// the Lua of a *_by_lua_block, which nginx does not read as directives,
// cannot carry an open quote over the directives after it.
template <class F>
void ForEachStatement(std::string_view text, F&& f) {
  std::vector<std::string> words;
  ForEachLine(text, [&](std::string_view line) {
    std::string word;
    bool in_word = false;
    char quote = 0;
    auto end_word = [&] {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (c == '\\' && i + 1 < line.size()) {
          word += line[++i];
        } else if (c == quote) {
          quote = 0;
        } else {
          word += c;
        }
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        in_word = true;
      } else if (c == '#' && !in_word) {
        break;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        end_word();
      } else if (c == ';' || c == '{' || c == '}') {
        end_word();
        if (c != '}' && !words.empty()) f(words);
        words.clear();
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
        in_word = true;
      } else {
        word += c;
        in_word = true;
      }
    }
    if (quote != 0) {
      words.clear();
      return;
    }
    end_word();
  });
}

// Matches of a glob pattern; none when it matches nothing or fails.
std::vector<std::string> Glob(const std::string& pattern, bool only_dirs) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), only_dirs ? GLOB_ONLYDIR : 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      struct stat st {};
      if (::stat(g.gl_pathv[i], &st) != 0) continue;
      if (only_dirs && !S_ISDIR(st.st_mode)) continue;
      out.emplace_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The inputs being gathered from the disk.
class InputsOnDisk {
 public:
  // An existing path and its directory.
  void Take(const std::string& path) {
    if (!Exists(path)) return;
    read_.insert(path);
    read_.insert(Dir(path));
  }
  void TakePresent(const std::string& path) {
    if (Exists(path)) present_.insert(path);
  }
  // The directory where the pattern's wildcards start (a directory added
  // there changes its time) and every directory its wildcard components
  // match (a file added in one of them changes that one's).
  void TakePatternDirs(const std::string& pattern) {
    const std::string clean = CleanPath(pattern);
    std::vector<std::string_view> parts;
    for (std::string_view rest = clean; !rest.empty();) {
      const auto slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    std::string prefix = clean.starts_with('/') ? "" : ".";
    bool wild = false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      if (!wild && HasWildcard(parts[i])) {
        wild = true;
        Take(prefix.empty() ? "/" : prefix);
      }
      prefix += "/";
      prefix += parts[i];
      if (!wild) continue;
      for (const std::string& d : Glob(prefix, true)) read_.insert(d);
    }
    if (!wild) Take(prefix.empty() ? "/" : prefix);
  }
  // A ModSecurity rules file, the files it includes (their own includes
  // followed), and the directories of all of them, where the data files
  // their rules load (relative to the rules file) live. Include paths are
  // taken from the directory of the file that includes them.
  void TakeModSecurity(const std::string& first) {
    std::deque<std::pair<std::string, int>> queue{{first, 0}};
    std::set<std::string> seen;
    while (!queue.empty() && seen.size() < kModSecurityFiles) {
      const std::string file = std::move(queue.front().first);
      const int depth = queue.front().second;
      queue.pop_front();
      if (!seen.insert(file).second) continue;
      Take(file);
      auto text = ReadFile(file, kModSecurityFileBytes);
      if (!text || depth >= kModSecurityDepth) continue;
      ForEachLine(*text, [&](std::string_view raw) {
        const std::string_view line = TrimSpace(raw);
        constexpr std::string_view kInclude = "include";
        const std::size_t n = kInclude.size();
        if (line.size() <= n || !EqualFoldASCII(line.substr(0, n), kInclude) ||
            (line[n] != ' ' && line[n] != '\t')) {
          return;
        }
        std::string arg(TrimSpace(line.substr(n)));
        if (arg.size() >= 2 && (arg.front() == '"' || arg.front() == '\'') &&
            arg.back() == arg.front()) {
          arg = arg.substr(1, arg.size() - 2);
        }
        if (arg.empty()) return;
        if (!arg.starts_with('/')) arg = JoinPath({Dir(file), arg});
        if (!HasWildcard(arg)) {
          queue.emplace_back(std::move(arg), depth + 1);
          return;
        }
        TakePatternDirs(arg);
        for (std::string& f : Glob(arg, false)) queue.emplace_back(std::move(f), depth + 1);
      });
    }
  }
  void TakeHostFiles() {
    for (const char* f : kHostFiles) read_.insert(f);
  }

  NginxInputs Done() && {
    return {{read_.begin(), read_.end()}, {present_.begin(), present_.end()}};
  }

 private:
  std::set<std::string> read_, present_;
};

}  // namespace

NginxDumpNames NginxDumpPaths(std::string_view dump) {
  std::set<std::string> read, present, patterns, modsecurity;
  std::string prefix;
  // The dump holds each file after its marker line: split there, so that
  // an unfinished statement never runs into the next file.
  std::string_view rest = dump;
  auto section = [&](std::string_view text) {
    ForEachStatement(text, [&](const std::vector<std::string>& words) {
      const std::string& name = words.front();
      for (std::size_t i = 1; i < words.size(); ++i) {
        std::string arg = words[i];
        // A variable's value is known only per request.
        if (arg.empty() || arg.find('$') != std::string::npos) continue;
        if (arg.starts_with('/')) {
          arg = CleanPath(arg);
        } else if (prefix.empty()) {
          continue;
        } else {
          arg = JoinPath({prefix, arg});
        }
        if (name == "include" && HasWildcard(arg)) {
          patterns.insert(std::move(arg));
        } else if (NamesRunTimePath(name)) {
          present.insert(std::move(arg));
        } else {
          if (name == "modsecurity_rules_file") modsecurity.insert(arg);
          read.insert(std::move(arg));
        }
      }
    });
  };
  std::size_t text_start = 0;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    const auto nl = rest.find('\n', pos);
    const std::string_view line = TrimSpace(
        rest.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line.starts_with(kMarker) && line.size() > kMarker.size() && line.back() == ':') {
      section(rest.substr(text_start, pos - text_start));
      std::string file(TrimSpace(line.substr(kMarker.size(), line.size() - kMarker.size() - 1)));
      if (!file.empty()) {
        if (prefix.empty()) prefix = Dir(file);
        read.insert(Dir(file));
        read.insert(std::move(file));
      }
      text_start = nl == std::string_view::npos ? rest.size() : nl + 1;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  section(rest.substr(text_start));
  return {{read.begin(), read.end()},
          {present.begin(), present.end()},
          {patterns.begin(), patterns.end()},
          {modsecurity.begin(), modsecurity.end()}};
}

NginxInputs NginxDumpInputs(std::string_view dump) {
  const NginxDumpNames names = NginxDumpPaths(dump);
  InputsOnDisk disk;
  for (const std::string& p : names.read) disk.Take(p);
  for (const std::string& p : names.present) disk.TakePresent(p);
  for (const std::string& p : names.patterns) disk.TakePatternDirs(p);
  for (const std::string& p : names.modsecurity) disk.TakeModSecurity(p);
  disk.TakeHostFiles();
  return std::move(disk).Done();
}

nodeops::InputStamp NginxCaches::ReadFiles(const std::string& bin, exec::Runner& runner) const {
  nodeops::InputStamp s;
  auto [path, found] = nginxrender::ResolveBin(bin, runner);
  s.AddValue("bin", found ? path : "");
  if (found) s.AddFile(path);
  for (const std::string& f : inputs_->read) s.AddFile(f);
  for (const std::string& f : inputs_->present) s.AddPresence(f);
  return s;
}

std::optional<nodeops::InputStamp> NginxCaches::Stamp(const std::string& bin,
                                                      const std::vector<std::string>& args,
                                                      exec::Runner& runner) const {
  if (!inputs_) return std::nullopt;
  nodeops::InputStamp s;
  for (const std::string& a : args) s.AddValue("arg", a);
  if (!in_cycle_) {
    s.Add(ReadFiles(bin, runner));
    return s;
  }
  if (!files_ || files_->first != bin) files_.emplace(bin, ReadFiles(bin, runner));
  s.Add(files_->second);
  return s;
}

void NginxCaches::SetDump(const std::optional<std::string>& dump) {
  files_.reset();
  if (dump) {
    inputs_ = NginxDumpInputs(*dump);
  } else {
    inputs_.reset();
  }
}

void NginxCaches::NewCycle() {
  in_cycle_ = true;
  files_.reset();
  pacer.NewCycle();
}

}  // namespace nv::telemetry
